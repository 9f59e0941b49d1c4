// Board core: the per-board acquisition record, the per-device record, the channel modes and
// the settings that shape them.
#pragma once

#include "platform.h"

// ---- Pool tags ----------------------------------------------------------------------------

#define BOARD_POOL_TAG 0x636C6C61    // "allc": the Board and everything it owns
#define QUEUE_POOL_TAG 0x6669666F    // "ofif": frame queue storage
#define CONTEXT_POOL_TAG 0x774E434B  // "KCNw": device, filter and pin contexts

// ---- Sizes ----------------------------------------------------------------------------------

#define CHANNEL_COUNT 4
#define FRAME_BUFFER_COUNT 6
#define FRAME_BUFFER_BYTES 1260544
#define FRAME_QUEUE_CAPACITY 7
#define TRANSFER_BYTES 16384
#define MODE_FILE_BYTES 176
#define MODE_FILE_BOARDS 8
#define URB_BULK_LENGTH 0x80

// ---- Channel modes --------------------------------------------------------------------------

// A channel's capture mode. Stored as is in the mode file and sent as is in the set-mode
// command block, so its layout is the wire's: 11 little-endian 32-bit words.
struct ChannelMode {
  ULONG format;              // 1 NTSC, 2 PAL
  ULONG scale;               // 1 full, 2 half height, 3 half size, 4 full de-interlaced
  ULONG color;               // colour code in the low byte (4 grey, 0x3205 JPEG, ...)
  ULONG fdec;                // one frame in fdec is delivered
  ULONG bright;              // signed, -127..127
  ULONG contrast;            // 0..255
  ULONG saturation;          // 0..255
  ULONG hue;                 // signed, -64..64
  ULONG reset_first_buffer;  // StartAcquire also frees the first frame buffer
  ULONG block_size;          // transfer block size; 16384 whenever acknowledgement is asked
  ULONG restart;             // 1: the board must acknowledge the change
};
static_assert(sizeof(ChannelMode) == 44, "ChannelMode is 44 bytes on the wire");

#define MODE_FORMAT_NTSC 1
#define MODE_FORMAT_PAL 2
#define MODE_COLOR_GREY 4
#define MODE_COLOR_JPEG 0x3205

// Board slots number the inputs the other way round from channels.
extern const ULONG ChannelSlot[CHANNEL_COUNT];
extern const ULONG SlotChannel[CHANNEL_COUNT];

// ---- Frame memory ---------------------------------------------------------------------------

#define FRAME_FREE 0
#define FRAME_FILLING 1
#define FRAME_COMPLETE 2

struct FrameBuffer {
  ULONG state;     // guarded by the Board's lock; FRAME_FREE, FRAME_FILLING or FRAME_COMPLETE
  PUCHAR data;     // FRAME_BUFFER_BYTES of frame memory from BoardInit to shutdown; may be null
  ULONG received;  // guarded by the Board's lock; image bytes counted into data so far
};

struct FrameRing {
  ULONG buffer_count;                         // always FRAME_BUFFER_COUNT
  FrameBuffer buffers[FRAME_BUFFER_COUNT];
};

struct FrameQueueEntry {
  LONG buffer_index;   // the complete FrameBuffer
  ULONG image_bytes;   // the header's image bytes field at completion
  ULONG frame_number;  // the slot's frame_number after this frame was counted
};

struct FrameQueue {
  LONG read_pos;              // guarded by queue_lock; oldest entry
  LONG write_pos;             // guarded by queue_lock; next free position
  LONG capacity;              // FRAME_QUEUE_CAPACITY
  FrameQueueEntry *entries;   // capacity entries, tag QUEUE_POOL_TAG
  KSPIN_LOCK queue_lock;      // taken after the Board's lock where both are held
};

// ---- Pipe transfers ---------------------------------------------------------------------------

struct Board;
struct PipeTransfer;
struct DeviceExtension;

typedef VOID (*PipeCompleteRoutine)(Board *board, PipeTransfer *transfer);

// A read record's `active` and `length` are changed by stops and mode changes while its
// completion (at DISPATCH_LEVEL, without the Board's lock) reads them, and any request may
// find the device gone and clear `connected` while others read it: every access to these
// three goes through the interlocked accessors.
static inline ULONG ReadShared(ULONG volatile *field) {
  return (ULONG)InterlockedCompareExchange((LONG volatile *)field, 0, 0);
}
static inline VOID WriteShared(ULONG volatile *field, ULONG value) {
  InterlockedExchange((LONG volatile *)field, (LONG)value);
}

struct PipeTransfer {
  ULONG length;                  // bytes per read, never above capacity; ReadShared/WriteShared
  ULONG capacity;                // size of buffer
  ULONG transferred;             // bytes the last completed read carried (its URB's length
                                 // after completion); set by the read completion for the parser
  PUCHAR buffer;                 // TRANSFER_BYTES of data
  ULONG transfer_flags;          // USB transfer flags of the reads (device to host, short OK)
  ULONG active;                  // 1 while completed reads are resubmitted; ReadShared/WriteShared
  ULONG stopping;                // 1 while a stop waits for the outstanding read
  USHORT urb_length;             // size of the request block
  USBD_PIPE_HANDLE pipe;         // pipe 0 for out_transfers, pipe 1 for in_transfers
  PVOID urb;                     // this record's read request block, from ReadStream to the
                                 // stop, or past it until a read the stop could not end is back
  PKEVENT done;                  // signalled when the record's read loop ends
  PipeCompleteRoutine on_complete;  // ParseStream for in_transfers, else null
  DeviceExtension *device;       // fixed at BoardInit
  Board *board;                  // fixed at BoardInit
  ULONG errors;                  // consecutive failed reads
  PIO_WORKITEM work_item;        // runs the recovery of a failed read
  PIRP failed_request;           // the failed read, held by recovery
  ULONG recovery_pipe;           // pipe that recovery aborts and resets (1)
  LONG resubmitting;             // completions and recoveries between their look at `active`
                                 // and their next read's submission; interlocked
  ULONG on_pipe;                 // 1 from a read's hand-over to the bus to its completion;
                                 // ReadShared/WriteShared
  ULONG ended_by_abort;          // 1 when a read of the still active record was cancelled by a
                                 // recovery's abort and waits to be restarted; ReadShared/WriteShared
};

// ---- The Board --------------------------------------------------------------------------------

struct Board {
  ULONG index;                         // board number, fixed at BoardInit; selects the mode file
  ULONG open[CHANNEL_COUNT];           // guarded by lock; per slot, 1 while a client has it open
  PKSPIN_LOCK lock;                    // board-wide spin lock, separately allocated
  PKMUTEX config_mutex;                // serialises mode-file writes
  PKIRQL lock_irql;                    // written by lock's holder: the level to restore
  DeviceExtension *device;             // fixed at BoardInit
  PipeTransfer out_transfers[CHANNEL_COUNT];  // bound to pipe 0; carry no transfers
  PipeTransfer in_transfers[CHANNEL_COUNT];   // bound to pipe 1; the read loop
  ULONG reads_held;                    // 1 while a recovery aborts and resets pipe 1: reads due
                                       // then are left to it; ReadShared/WriteShared
  KEVENT pipe_moved;                   // set while reads are held, whenever a read leaves
                                       // pipe 1 or a submission in progress ends: wakes the
                                       // recovery waiting for the pipe to settle
  FrameRing rings[CHANNEL_COUNT];      // per slot; buffer states under lock
  ChannelMode modes[CHANNEL_COUNT];    // guarded by lock; per slot, the mode file's image
  LONG fill_index[CHANNEL_COUNT];      // guarded by lock; buffer receiving the next data
  ULONG acquiring[CHANNEL_COUNT];      // guarded by lock; 1 between start and stop
  ULONG stream_slot;                   // guarded by lock; slot of the last accepted header
  ULONG need_header;                   // guarded by lock; search for a header first
  ULONG frame_limit[CHANNEL_COUNT];    // guarded by lock; FrameTransferSize of the mode
  LONG payload_bytes[CHANNEL_COUNT];   // guarded by lock; size field of the last header
  ULONG image_bytes[CHANNEL_COUNT];    // guarded by lock; image bytes field of the last header
  ULONG frame_number[CHANNEL_COUNT];   // guarded by lock; frames completed while not paused
  PVOID pins[CHANNEL_COUNT];           // per slot, the capture pin (a PKSPIN)
  ULONG ready_mask;                    // guarded by lock; slots that reported ready
  ULONG paused[CHANNEL_COUNT];         // guarded by lock; per slot, 1 while paused after running
  FrameQueue queues[CHANNEL_COUNT];    // per slot; positions and entries under queue_lock
  ULONG video_status[CHANNEL_COUNT];   // guarded by lock; last video status per slot
  ULONG video_status_aux;              // guarded by lock; board-wide status word
  PKEVENT reload_done;                 // signalled by the firmware reload thread
  ULONG powered_down;                  // 1 after a low-power state, until the next reload
  ULONG mode_lost[CHANNEL_COUNT];      // guarded by lock; per slot, 1 while the board may not
                                       // hold the slot's mode: from a firmware reload (which
                                       // restarts every slot in the firmware's own mode), or
                                       // a mode change the board did not acknowledge in time,
                                       // until the mode is sent again or acknowledged late
  LONGLONG last_block_time;            // guarded by lock; time since boot of the last block
  LONGLONG last_frame_time[CHANNEL_COUNT];  // guarded by lock; per slot, time since boot of
                                       // the last completed frame (0: none since the start)
  ULONG stall_seen[CHANNEL_COUNT];     // guarded by lock; per slot, 1 from the watchdog's first
                                       // step for a frozen stream until the next frame, which
                                       // counts the frames the board never sent as missed
  LONGLONG first_block_time;           // guarded by lock; the first block parsed since the
                                       // watchdog cleared it (0: none yet)
  KEVENT watchdog_wake;                // signalled to end the stream watchdog
  KEVENT watchdog_gone;                // signalled by the watchdog thread as its last act
  PVOID watchdog_thread;               // the watchdog's thread object, referenced while it runs
  ULONG watchdog_running;              // 1 while the watchdog thread exists; at passive level
                                       // by DeviceStart and BoardShutdown only
  LONG references;                     // interlocked; the owner's one from BoardInit to
                                       // BoardShutdown, and one per read IRP with the bus
                                       // (from its submission to the end of its completion
                                       // or recovery): the last one out frees the Board
  KEVENT reads_ended;                  // signalled when only the owner's reference is left
};

// ---- The device -------------------------------------------------------------------------------

// The per-device record hung on the framework's device object.
struct DeviceExtension {
  PDEVICE_OBJECT lower_device;        // target of every USB request
  PDEVICE_OBJECT functional_device;   // work items are allocated for it
  IO_REMOVE_LOCK remove_lock;         // held by every asynchronous USB request
  PUSBD_INTERFACE_INFORMATION interface_info;  // selected interface with the pipe handles
  ULONG connected;                    // 1 from start until a request finds the device gone;
                                      // ReadShared/WriteShared only
  Board *board;                       // null before start and after stop
  UCHAR full_speed;                   // the device runs at USB 1.x speed
  KEVENT ready_event;                 // firmware ready
  KEVENT mode_events[CHANNEL_COUNT];  // per channel, mode acknowledged
  KEVENT status_events[CHANNEL_COUNT];  // per channel, video status received
  KMUTEX command_mutex;               // serialises every bulk-out write
  PKSDEVICE ks_device;                // the framework's device object
  LONG open_count[CHANNEL_COUNT];     // interlocked; per channel, claims at acquire
  LONG pin_open[CHANNEL_COUNT];       // interlocked; per channel, capture pins that exist
  // Per channel since acquire, written by pin processing while the dropped-frames property
  // reads them: both go through ReadShared and WriteShared.
  ULONG drop_count[CHANNEL_COUNT];      // dropped frames
  ULONG picture_number[CHANNEL_COUNT];  // pictures
};

// ---- board_init.cpp ---------------------------------------------------------------------------

// Board indexes: a new board takes the lowest index that no running board holds, so indexes
// 0..MODE_FILE_BOARDS-1 (the ones with a mode file) are never shared by two running boards.
// Indexes from BOARD_INDEX_LIMIT on are not tracked; such boards have no file either.
#define BOARD_INDEX_LIMIT 64

// PASSIVE_LEVEL. The new Board with its index held, or null (everything released).
Board *BoardInit(DeviceExtension *device);
// <= DISPATCH_LEVEL, no locks. Gives the board's index back; called once, after the board's last
// SaveConfig, by the owner of a Board that BoardInit returned.
VOID BoardReleaseIndex(ULONG index);
// <= DISPATCH_LEVEL, no locks. Frees the Board and everything it owns (locks, transfer
// buffers, events and request blocks, frame memory, queue storage); does not release its
// index. No read may be with the bus any more.
VOID BoardFree(Board *board);
// <= DISPATCH_LEVEL, no locks. One more read IRP goes to the bus and keeps the Board.
VOID BoardReference(Board *board);
// <= DISPATCH_LEVEL, no locks. Drops one reference; the last one frees the Board (BoardFree).
// Returns TRUE when this call freed it. The caller must not touch the Board afterwards.
BOOLEAN BoardRelease(Board *board);
LONG GetChannelMode(Board *board, ULONG channel, ChannelMode *mode);
ULONG FrameTransferSize(const ChannelMode *mode);
LONG FreeFrameBuffers(Board *board, ULONG channel);

// ---- settings.cpp -----------------------------------------------------------------------------

PCWSTR ModeFilePath(ULONG index);
ULONG ReadRegistryDword(PCWSTR name);
ULONG GetDeinterlaceDefault(VOID);
LONG ReadFileToBuffer(PCWSTR path, PVOID buffer, PULONG size);
LONG WriteBufferToFile(PCWSTR path, PVOID buffer);
LONG SaveConfig(DeviceExtension *device, ULONG index, ChannelMode *modes);

// ---- firmware.cpp -----------------------------------------------------------------------------

// PASSIVE_LEVEL; takes and holds the command_mutex through every attempt (may block for more
// than 20 s). Downloads the firmware image and restarts the bulk-in reads. Returns 0 when the
// board reported ready, else STATUS_UNSUCCESSFUL.
NTSTATUS LoadFirmware(DeviceExtension *device);
// PASSIVE_LEVEL, a system thread; the context is the Board. Runs LoadFirmware on the Board's
// device and signals the Board's reload_done.
KSTART_ROUTINE FirmwareReloadThread;
// PASSIVE_LEVEL, no locks held. Reloads the firmware on a system thread if the Board is still
// powered_down and waits for it; concurrent callers wait for one reload. Returns 0 (reloaded,
// or no reload needed), else the status of the failed thread creation (nothing waited for,
// powered_down stays set). The reload's own outcome is printed, not returned.
NTSTATUS ReloadFirmware(Board *board);

// ---- watchdog.cpp -----------------------------------------------------------------------------

// PASSIVE_LEVEL, at device start. Starts the thread that brings a frozen stream back; returns
// the status of the thread creation.
NTSTATUS WatchdogStart(Board *board);
// Any IRQL. Time since boot in 100 ns units; it never jumps when the clock is set.
LONGLONG MonotonicTime(VOID);
// Any IRQL. The time between two frames of a slot's mode, 100 ns units.
LONGLONG FrameInterval(const ChannelMode *mode);
// PASSIVE_LEVEL, at shutdown before the channels stop. Ends the watchdog thread and waits for
// it (a recovery step under way finishes first).
VOID WatchdogStop(Board *board);

// ---- device_start.cpp -------------------------------------------------------------------------

// PASSIVE_LEVEL. Registers the device descriptor with the framework; returns its status.
extern "C" DRIVER_INITIALIZE DriverEntry;
// PASSIVE_LEVEL, the framework's start and stop callbacks.
NTSTATUS NTAPI DeviceStart(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated,
                     PCM_RESOURCE_LIST untranslated);
VOID NTAPI DeviceStop(PKSDEVICE device, PIRP irp);
// PASSIVE_LEVEL, no locks held; takes the Board's lock. Marks the channel's slot open, first
// reloading the firmware after a low-power state. 0, or -1 (bad channel, no Board, already
// open, reload thread not started).
LONG BoardOpen(Board *board, ULONG channel);
// PASSIVE_LEVEL, no locks held; takes the Board's lock. Releases the channel's slot, stopping
// it first if it still acquires. 0, or -1 (bad channel, not open).
LONG BoardClose(Board *board, ULONG channel);
// PASSIVE_LEVEL, no pin streaming. Saves the modes, stops every channel and the reads,
// deconfigures the device and frees the Board. 0, or -1 without a Board.
LONG BoardShutdown(Board *board);
