// The stream watchdog: a board whose firmware hangs, or a read the bus never completes, stops
// the video without any error reaching the driver. While a channel acquires and no block has
// come for well over the slowest frame interval, the watchdog recovers in steps: first it
// ends and restarts the four reads (abort and reset of pipe 1), then, if blocks still do not
// come, it reloads the firmware and gives every acquiring channel its mode and its start
// again. After a bounded number of such rounds it gives up and says so; the device stays
// stoppable throughout. Frames the board never sent show to the client as a gap in the frame
// numbers, that is as dropped frames.
#include "board/board.h"
#include "protocol/protocol.h"
#include "usb/usb_layer.h"

// How often the watchdog looks: 250 ms.
#define WATCHDOG_PERIOD_100NS (-2500000LL)
// A stream without a block for this long is frozen: 1.5 s, seven times the slowest frame
// interval (PAL at one frame in five, 200 ms). The same time is given to each recovery step.
#define WATCHDOG_STALL_100NS 15000000LL
// Rounds of (read restart, firmware reload) before the watchdog gives up.
#define WATCHDOG_ROUNDS 3
// Times a mode the board did not confirm is sent again before the watchdog leaves it be.
#define MODE_RESENDS 3
#define FRAME_INTERVAL_NTSC 333667LL
#define FRAME_INTERVAL_PAL 400000LL
#define HUNDRED_NS_PER_MS 10000LL

// Any IRQL. Time since boot in 100 ns units, from the performance counter: unlike the system
// time it never jumps when the clock is set, so the span between two readings is what passed.
LONGLONG MonotonicTime(VOID) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER ticks = KeQueryPerformanceCounter(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  return (ticks.QuadPart / frequency.QuadPart) * 10000000LL +
         (ticks.QuadPart % frequency.QuadPart) * 10000000LL / frequency.QuadPart;
}

LONGLONG FrameInterval(const ChannelMode *mode) {
  LONGLONG interval = mode->format == MODE_FORMAT_PAL ? FRAME_INTERVAL_PAL : FRAME_INTERVAL_NTSC;
  return interval * (mode->fdec != 0 ? (LONGLONG)mode->fdec : 1);
}

// PASSIVE_LEVEL; takes the Board's lock. Marks every acquiring slot as frozen: its next
// frame, whenever the stream brings it, counts the frames its mode would have brought since the
// slot's last one as missed, so the frame numbers jump by what the board never sent and the
// client's drop count grows by it. Counted at that frame and not here: the frame numbers are
// the parser's, and a count taken at a step would miss the span up to the first new frame, or
// land on frames already numbered. Returns nothing.
static VOID MarkStall(Board *board) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  KIRQL irql;
  ULONG slot;
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  for (slot = 0; slot < CHANNEL_COUNT; slot++) {
    if (board->acquiring[slot] && !board->paused[slot]) board->stall_seen[slot] = 1;
  }
  KeReleaseSpinLock(board->lock, irql);
}

// PASSIVE_LEVEL; takes the command_mutex. The first step: the four reads are ended and put
// on the pipe again (a read the bus lost, a halted or wedged pipe). Returns nothing.
static VOID RestartReads(DeviceExtension *device) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  KeWaitForSingleObject(&device->command_mutex, Executive, KernelMode, FALSE, nullptr);
  StopReadPipe(device);
  (void)ReadStream(device);
  KeReleaseMutex(&device->command_mutex, FALSE);
}

// PASSIVE_LEVEL, no locks held. The second step: the firmware is downloaded again, which
// also restarts the reads, then each channel that still acquires gets its mode and its start
// again, since the new firmware knows neither. Returns nothing.
static VOID ReloadAndResume(Board *board) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ChannelMode mode;
  ULONG acquiring[CHANNEL_COUNT];
  ULONG channel;
  KIRQL irql;
  if (LoadFirmware(board->device) != STATUS_SUCCESS) {
    DbgPrint("[z4817ev] watchdog: firmware reload failed\n");
    return;
  }
  // Every slot came back in the firmware's own mode, also those of channels that are open
  // but not acquiring: their start must send their mode first.
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  for (channel = 0; channel < CHANNEL_COUNT; channel++) board->mode_lost[channel] = 1;
  KeReleaseSpinLock(board->lock, irql);
  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    acquiring[channel] = board->acquiring[ChannelSlot[channel]];
    mode = board->modes[ChannelSlot[channel]];
    KeReleaseSpinLock(board->lock, irql);
    if (!acquiring[channel]) continue;
    mode.restart = 1;
    (void)SetMode(board, (LONG)channel, &mode);
    (void)ResumeAcquire(board, channel);
  }
}

// PASSIVE_LEVEL, no locks held. A channel that acquires while the board may not hold its mode
// (the mode went out while the firmware hung, or was dropped by a reload) gets its mode and
// its start again: frames in the firmware's own mode would be refused one by one while blocks
// keep coming, so the stall steps would never see it. Each slot is tried `MODE_RESENDS` times
// until the board acknowledges; `resends` counts per slot. Returns nothing.
static VOID ResendLostModes(Board *board, ULONG *resends) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  ChannelMode mode;
  ULONG channel;
  ULONG slot;
  BOOLEAN lost;
  KIRQL irql;
  for (channel = 0; channel < CHANNEL_COUNT; channel++) {
    slot = ChannelSlot[channel];
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    lost = board->acquiring[slot] && !board->paused[slot] && board->mode_lost[slot];
    mode = board->modes[slot];
    KeReleaseSpinLock(board->lock, irql);
    if (!lost) {
      resends[slot] = 0;
      continue;
    }
    if (resends[slot] >= MODE_RESENDS) continue;
    resends[slot]++;
    DbgPrint("[z4817ev] watchdog: channel %lu has no confirmed mode, sending it again\n",
             channel);
    mode.restart = 1;
    (void)SetMode(board, (LONG)channel, &mode);
    (void)ResumeAcquire(board, channel);
  }
}

// PASSIVE_LEVEL, the watchdog's system thread; the context is the Board. Looks at the stream
// every 250 ms until WatchdogStop wakes it, recovering a frozen stream in steps. Signals
// watchdog_gone as its last touch of the Board.
static VOID NTAPI WatchdogThread(PVOID context) {
  Board *board = (Board *)context;
  LARGE_INTEGER period;
  LARGE_INTEGER now;
  LONGLONG last_block;
  LONGLONG first_block;
  LONGLONG stalled_since = 0;  // last block before the stall the steps are for
  LONGLONG step_time = 0;      // when the last step ended
  LONGLONG watch_from = 0;     // the stream is watched from here (no channel acquired before)
  ULONG steps = 0;             // steps taken for this stall
  LONGLONG resent_at = 0;      // when lost modes were last sent again
  ULONG resends[CHANNEL_COUNT] = {0, 0, 0, 0};  // per slot, resends of a mode not confirmed
  BOOLEAN gave_up = FALSE;
  BOOLEAN any;
  ULONG slot;
  KIRQL irql;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  for (;;) {
    period.QuadPart = WATCHDOG_PERIOD_100NS;
    if (KeWaitForSingleObject(&board->watchdog_wake, Executive, KernelMode, FALSE, &period) ==
        STATUS_SUCCESS) {
      break;
    }
    now.QuadPart = MonotonicTime();
    any = FALSE;
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    for (slot = 0; slot < CHANNEL_COUNT; slot++) {
      if (board->acquiring[slot] && !board->paused[slot]) any = TRUE;
    }
    // A board gone from the bus or put to sleep has no stream to bring back.
    if (board->powered_down || !ReadShared(&board->device->connected)) any = FALSE;
    last_block = board->last_block_time;
    first_block = board->first_block_time;
    KeReleaseSpinLock(board->lock, irql);

    if (steps != 0 && last_block > step_time) {
      // Blocks come again: the frames of the silent span, up to the first block after the
      // last step, were never sent.
      if (first_block < step_time) first_block = last_block;
      DbgPrint("[z4817ev] watchdog: video back after %lu ms\n",
               (ULONG)((first_block - stalled_since) / HUNDRED_NS_PER_MS));
      steps = 0;
      gave_up = FALSE;
    }
    if (!any) {
      steps = 0;
      gave_up = FALSE;
      watch_from = now.QuadPart;
      continue;
    }
    if (steps == 0 && now.QuadPart - resent_at >= WATCHDOG_STALL_100NS) {
      // At most once per stall time: a board that answers late has its acknowledgement
      // arrive in between.
      ResendLostModes(board, resends);
      resent_at = now.QuadPart;
    }
    if (steps == 0) {
      // A stream that just started is judged from its start, not from the last block of
      // the stream before it.
      if (last_block < watch_from) last_block = watch_from;
      if (now.QuadPart - last_block < WATCHDOG_STALL_100NS) continue;
      stalled_since = last_block;
    } else if (now.QuadPart - step_time < WATCHDOG_STALL_100NS) {
      continue;
    }
    if (steps >= 2 * WATCHDOG_ROUNDS) {
      if (!gave_up) {
        DbgPrint("[z4817ev] watchdog: no video for %lu ms after %lu recovery rounds, giving up\n",
                 (ULONG)((now.QuadPart - stalled_since) / HUNDRED_NS_PER_MS),
                 (ULONG)WATCHDOG_ROUNDS);
        gave_up = TRUE;
      }
      continue;
    }
    if (steps == 0) MarkStall(board);
    if (steps % 2 == 0) {
      DbgPrint("[z4817ev] watchdog: no video for %lu ms, restarting the reads (round %lu)\n",
               (ULONG)((now.QuadPart - stalled_since) / HUNDRED_NS_PER_MS), steps / 2 + 1);
      RestartReads(board->device);
    } else {
      DbgPrint("[z4817ev] watchdog: still no video, reloading the firmware (round %lu)\n",
               steps / 2 + 1);
      ReloadAndResume(board);
    }
    steps++;
    now.QuadPart = MonotonicTime();
    step_time = now.QuadPart;
    // Blocks that came during the step (the firmware's ready reports, the mode
    // acknowledgements) are not the video: the next block is.
    irql = KeAcquireSpinLockRaiseToDpc(board->lock);
    if (board->last_block_time > step_time) step_time = board->last_block_time;
    board->first_block_time = 0;
    KeReleaseSpinLock(board->lock, irql);
  }
  KeSetEvent(&board->watchdog_gone, 1, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL, once per Board after BoardInit. Starts the watchdog thread. Returns the
// status of the thread creation; without the thread a frozen stream stays frozen.
NTSTATUS WatchdogStart(Board *board) {
  NTSTATUS status;
  OBJECT_ATTRIBUTES attributes;
  HANDLE thread = nullptr;
  LARGE_INTEGER now;
  KIRQL irql;

  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  KeInitializeEvent(&board->watchdog_wake, NotificationEvent, FALSE);
  KeInitializeEvent(&board->watchdog_gone, NotificationEvent, FALSE);
  now.QuadPart = MonotonicTime();
  irql = KeAcquireSpinLockRaiseToDpc(board->lock);
  board->last_block_time = now.QuadPart;
  KeReleaseSpinLock(board->lock, irql);
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                WatchdogThread, board);
  if (NT_SUCCESS(status)) {
    // The event tells when the thread is done with the Board, but the thread still runs this
    // driver's code until it ends: WatchdogStop also waits on the thread itself, so an unload
    // that follows never pulls the code from under it.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, KernelMode,
                                              &board->watchdog_thread, nullptr))) {
      board->watchdog_thread = nullptr;
    }
    ZwClose(thread);
    board->watchdog_running = 1;
  } else {
    DbgPrint("[z4817ev] watchdog not started %x\n", status);
  }
  return status;
}

// PASSIVE_LEVEL, no locks held. Wakes the watchdog thread and waits until it has ended.
// Returns nothing.
VOID WatchdogStop(Board *board) {
  ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  if (board->watchdog_running) {
    KeSetEvent(&board->watchdog_wake, 1, FALSE);
    KeWaitForSingleObject(&board->watchdog_gone, Executive, KernelMode, FALSE, nullptr);
    if (board->watchdog_thread != nullptr) {
      KeWaitForSingleObject(board->watchdog_thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(board->watchdog_thread);
      board->watchdog_thread = nullptr;
    }
    board->watchdog_running = 0;
  }
}
