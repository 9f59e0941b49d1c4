// The simulated four-input capture board: the device side of the hosted USB cable.
//
// Life of a board: constructed with its options (board number, serial number, speed),
// plugged in with Attach (power-on: boot firmware running, no capture firmware, not
// configured), driven by the bus through the hosted::usb::Device calls, unplugged with Detach
// (or by itself, when a disconnect knob fires). The EEPROM survives unplugging; everything the
// capture firmware held (modes, acquisition, queued packets) does not.
//
// Time is the hosted kernel's clock: the board's capture thread and every blocking call wait
// in platform waits, so the board runs in virtual time in tests. All public members are
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hosted/usb/usb_device.h"
#include "picture.h"
#include "wire.h"

struct _KEVENT;

namespace hosted {
class Thread;
}

namespace sim {

// How long the capture firmware takes to come up after its image arrived, and how far apart
// the four slots then report ready (slot s reports after boot_time + kReadyOrder[s] *
// ready_step, 100 ns units). Both 0: the firmware runs and all four report the moment the
// image arrives.
inline constexpr int64_t kDefaultBootTime = 250 * 10000;  // 250 ms
inline constexpr int64_t kDefaultReadyStep = 15 * 10000;  // 15 ms
inline constexpr uint32_t kReadyOrder[4] = {1, 3, 0, 2};

// An EEPROM page write programs the cells for the part's write cycle; meanwhile the part does
// not acknowledge its bus address, so the boot firmware can neither read nor write it. 5 ms is
// the maximum write cycle time (t_WC) of the 24-series I2C EEPROMs (24LC64 and its kin), the
// figure firmware that polls the part must allow for.
inline constexpr int64_t kDefaultEepromWriteCycle = 5 * 10000;  // 5 ms

// When the boot firmware ends the control transfer of an EEPROM write (request 0x23).
enum class EepromAck {
  AfterCycle,  // it polls the part and ends the transfer once the write cycle is over
  AtOnce,      // it ends the transfer as soon as the part has the data; the cycle runs on
};

// One input's video signal as its capture engine sees it. Capture k after a start (or a
// timing restart) is taken at phase + FrameTime(k) x (1 + drift_ppm / 10^6) + a jitter in
// [0, jitter] drawn for that capture; without a signal nothing is captured and the status word
// says so.
struct SlotSignal {
  bool present = true;
  int64_t phase = 0;       // 100 ns units, at least 0
  int32_t drift_ppm = 0;   // the source's frame clock against the board's, parts per million
  int64_t jitter = 0;      // 100 ns units, at least 0 and below a frame period
};

// Real inputs are fed by sources that are neither locked to each other nor to the board: each
// slot's frames start anywhere in a frame period, its source's clock runs a little fast or slow,
// and a capture lands a little late now and then. DrawSlotSignal() draws a present signal with a
// phase, a drift and a jitter among these, each at its own schedule point.
inline constexpr int64_t kSlotPhaseChoices[] = {0, 4 * 10000, 11 * 10000, 19 * 10000, 27 * 10000};
inline constexpr int32_t kSlotDriftChoices[] = {-100, -25, 0, 25, 100};  // ppm
inline constexpr int64_t kSlotJitterChoices[] = {0, 2000, 10000};        // 0, 0.2 and 1 ms
inline constexpr char kSlotPhase[] = "sim board slot signal phase";
inline constexpr char kSlotDrift[] = "sim board slot signal drift";
inline constexpr char kSlotJitter[] = "sim board slot signal jitter";
SlotSignal DrawSlotSignal();

struct BoardOptions {
  uint32_t board_number = 0;      // drawn in the picture; picks the default serial number
  std::optional<uint32_t> serial; // default: kDefaultSerialBase + board_number
  bool full_speed = false;        // attach at USB 1.1 full speed (64-byte bulk packets)
  bool bandwidth_model = true;    // bulk transfers take their time on the bus
  // What the bus carries at high speed, bytes per second (at most the ceiling,
  // kHighSpeedBytesPerSecond); nullopt: drawn by DrawBusRate(), a realistic rate below it.
  std::optional<uint64_t> bus_rate;
  // The four inputs' signals; nullopt: each drawn by DrawSlotSignal().
  std::optional<std::array<SlotSignal, wire::kSlots>> signals;
  int64_t boot_time = kDefaultBootTime;
  int64_t ready_step = kDefaultReadyStep;
};

inline constexpr uint32_t kDefaultSerialBase = 20260001;
inline constexpr uint16_t kBootFirmwareVersion = 0x0100;  // request 0x30 before an image runs
inline constexpr uint32_t kHardwareRevision = 2;
// Bus throughput of the bandwidth model, bytes per second.
inline constexpr uint64_t kHighSpeedBytesPerSecond = 53'248'000;
inline constexpr uint64_t kFullSpeedBytesPerSecond = 1'216'000;
// kHighSpeedBytesPerSecond is the ceiling (13 bulk packets of 512 bytes in every 125 us
// microframe); real host controller and FX2 pairs carry less, commonly 35 to 45 MB/s.
// DrawBusRate() draws one of these at the schedule point kBusRate.
inline constexpr uint64_t kBusRateChoices[] = {35'000'000, 40'000'000, 45'000'000};
inline constexpr char kBusRate[] = "sim board high-speed bus rate";
uint64_t DrawBusRate();
// Captured frames a slot keeps while they wait for the bus; a further capture overwrites the
// oldest waiting one (counted as dropped).
inline constexpr size_t kFramesWaitingPerSlot = 2;
inline constexpr uint64_t kForever = UINT64_MAX;
// The schedule point that draws how many old-mode frames outlive a restart (0, 1 or 2).
inline constexpr char kOldFramesAfterModeAck[] = "sim board frames of the old mode after its mode acknowledgement";
inline constexpr int64_t kForeverSpan = INT64_MAX;

enum class FirmwareState {
  Boot,     // the boot firmware (from the EEPROM) runs and waits for a capture image
  Starting, // a capture image was taken and boots: no commands are served yet
  Running,  // the capture firmware runs: command blocks are served, frames flow
  Held,     // the CPU is held in reset (request 0x40, value 1)
};
const char* FirmwareStateName(FirmwareState state);

// What the board made of one bulk-out transfer, in arrival order.
enum class OutVerdict {
  Firmware,          // a recognised image: the capture firmware (re)started
  FirmwareNotReady,  // a recognised image that did not come up (firmware-ready knob)
  FirmwareRejected,  // the boot firmware found no valid image in the transfer
  Command,           // a valid command block, executed
  NoFirmware,        // a command block while no capture firmware runs
  CpuHeld,           // anything while the CPU is held in reset
  BadLength,         // not 512 bytes and not an image, while the capture firmware runs
  BadMagic,
  BadSlot,
  BadCommand,
  NonZeroRest,       // unused bytes not zero
  BadBlockSize,      // CMD_SET_MODE asking for an acknowledgement with a block size not 16384
  Hung,              // a command block while the capture firmware hangs (ignored)
};
const char* OutVerdictName(OutVerdict verdict);

struct ReceivedBlock {
  int64_t time = 0;  // platform clock when the board took the transfer
  OutVerdict verdict = OutVerdict::BadLength;
  uint32_t length = 0;
  uint32_t magic = 0;    // first three words as received (0 when shorter)
  uint32_t slot = 0;
  uint32_t command = 0;
  wire::Mode mode{};     // the payload of a CMD_SET_MODE block as received
};

struct Counters {
  uint64_t control_transfers = 0;  // GetDescriptor, SetConfiguration and Control calls
  uint64_t control_stalls = 0;
  uint64_t bulk_out_transfers = 0;
  uint64_t bulk_in_transfers = 0;
  uint64_t firmware_images = 0;    // recognised images received (every attempt)
  uint64_t firmware_rejected = 0;  // transfers that carried no valid image in the boot firmware
  uint64_t firmware_started = 0;   // times the capture firmware came up and reported ready
  uint64_t commands_executed = 0;
  uint64_t commands_without_firmware = 0;
  uint64_t blocks_rejected = 0;    // bad length, magic, slot, code or unused bytes
  uint64_t transfers_while_held = 0;
  uint64_t responses_sent = 0;
  uint64_t blocks_sent = 0;        // 16 KiB stream blocks fully handed to the host
  uint64_t garbage_blocks_sent = 0;
  uint64_t eeprom_reads = 0;
  uint64_t eeprom_writes = 0;
  uint64_t unanswered_while_unpowered = 0;  // control and bulk-out transfers while unpowered
  uint64_t eeprom_busy_refusals = 0;        // EEPROM requests stalled during a write cycle
  uint64_t bytes_lost_to_failed_reads = 0;  // stream bytes sent in bulk-ins that then failed
};

struct SlotCounters {
  uint64_t captured = 0;   // frames the engine captured while acquiring
  uint64_t sent = 0;       // frame packets whose last block reached the host
  uint64_t dropped = 0;    // captured frames overwritten while they waited for the bus
  uint64_t discarded = 0;  // frames lost to stop, restart, resets and cut packets
  uint64_t truncated = 0;  // frame packets sent short on purpose (truncation knob)
  uint32_t last_sent_number = 0;
};

// Damage done to frame packets, for the next `frames` frame packets (kForever: until reset).
struct FrameFaults {
  uint32_t oversize_bytes = 0;   // added to the header's size field
  uint32_t truncate_blocks = 0;  // blocks cut from the end of the packet (the first one stays)
  uint32_t header_offset = 0;    // the header starts this far into its block (zero filler first)
  uint32_t garbage_blocks = 0;   // blocks of noise sent before the packet
  uint64_t frames = kForever;
  // The noise holds marker words, as any noise may: every other garbage block begins with one
  // (frame and response marker in turn) and every block carries both somewhere inside.
  bool garbage_markers = true;
};

enum class TransferKind { Any, Control, BulkOut, BulkIn };

// When a frame left the board, for latency measurements: its capture time on the platform
// clock and the host's monotonic clock (std::chrono::steady_clock, ns) when the bulk-in that
// carried its last block was handed to the bus.
struct FrameTiming {
  uint32_t slot = 0;
  uint32_t number = 0;
  int64_t capture_time = 0;
  int64_t last_block_steady_ns = 0;
};

class Board final : public hosted::usb::Device {
 public:
  explicit Board(BoardOptions options = {});
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // ---- hosted::usb::Device ----
  void Attach() override;
  void Detach() override;
  bool HighSpeed() const override;
  std::vector<uint8_t> GetDescriptor(uint8_t type, uint8_t index, uint16_t language) override;
  hosted::usb::TransferStatus SetConfiguration(uint8_t value) override;
  hosted::usb::TransferStatus Control(const hosted::usb::SetupPacket& setup,
                                      std::vector<uint8_t>& data) override;
  hosted::usb::TransferStatus BulkOut(uint8_t endpoint, const uint8_t* data,
                                      uint32_t length) override;
  hosted::usb::TransferStatus BulkIn(uint8_t endpoint, uint8_t* data, uint32_t* length) override;
  // Ends every waiting bulk-in with Cancelled (an abort or a cancel). A transfer whose data
  // was on the bus loses the whole packets already sent: the FIFO moved on by them, and the
  // next bulk-in starts after them, inside the block.
  void CancelIn(uint8_t endpoint) override;
  void ClearHalt(uint8_t endpoint) override;
  void ResetPort() override;
  // The port is suspended for a low-power state (the host's D3) and the board's supply with
  // it: the capture firmware, the slot modes, acquisition and everything queued are gone, as
  // at power-on; the EEPROM keeps its contents. While unpowered the board answers nothing:
  // control and bulk-out transfers are never taken (NoResponse), bulk-ins wait. PowerUp (the
  // return to D0) resumes the port with the boot firmware running; the hub driver restores the
  // configuration as part of the resume, so the configuration selected before stays, with
  // both endpoints re-armed. Either call twice in a row is a bug check.
  void PowerDown();
  void PowerUp();
  bool Powered() const;
  // Called once, outside the board's lock, when the board drops off the bus by itself (a
  // disconnect knob); the bus marks the port empty and calls Detach.
  void SetDisconnectHandler(std::function<void()> handler) override;

  // ---- Knobs (any time; each applies from the next event it concerns) ----
  void SetFullSpeed(bool full_speed);          // takes effect at the next Attach
  void SetBandwidthModel(bool on);
  // Bytes per second the bus carries at high speed from the next transfer (at most the
  // ceiling kHighSpeedBytesPerSecond; 0 or more: the ceiling).
  void SetBusRate(uint64_t bytes_per_second);
  uint64_t BusRate() const;
  // The n-th recognised image from now starts the firmware (1: the next one, the default);
  // the images before it are taken but never report ready. 0: no image ever comes up.
  void SetFirmwareReadyAttempt(uint32_t n);
  void SetModeAcknowledge(bool on);            // answer CMD_SET_MODE with restart (default on)
  void SetStatusAnswer(bool on);               // answer CMD_GET_STATUS (default on)
  // The n-th bulk-in from now stalls pipe 1, after `packets` whole packets of its data went
  // over the bus (0: at once). Those packets are lost with the failed transfer: the FIFO has
  // moved on by them.
  void StallBulkIn(uint64_t nth, uint32_t packets = 0);
  void StallBulkOut(uint64_t nth);             // the n-th bulk-out from now stalls pipe 0
  // The n-th bulk-in from now ends short after `packets` whole packets of the attached speed
  // (0: a zero-length packet), fewer than its block holds: the FIFO moves by whole packets,
  // so the rest of the block stays in it and starts the next bulk-in. 0 disarms.
  void EndBulkInShort(uint64_t nth, uint32_t packets);
  // Bulk-outs nth .. nth + count - 1 from now are never taken (NoResponse).
  void IgnoreBulkOut(uint64_t nth, uint64_t count = 1);
  // The board drops off the bus at platform time `time` (absolute, 100 ns units) or when the
  // n-th transfer of `kind` from now starts (that transfer already finds it gone).
  void DisconnectAt(int64_t time);
  void DisconnectAtTransfer(uint64_t nth, TransferKind kind = TransferKind::Any);
  void SetFrameFaults(const FrameFaults& faults);
  void SetVideoStatusAux(uint32_t aux);
  // The input signal of a slot (default: BoardOptions::signals).
  void SetSlotSignal(uint32_t slot, const SlotSignal& signal);
  // Frames a slot captured before a CMD_SET_MODE with restart and still holds may yet go out
  // after the acknowledgement, in their old mode: at most `n` of them survive the restart
  // (the oldest are dropped first). nullopt (the default): each restart draws 0, 1 or 2 from
  // the seeded schedule.
  void SetOldFramesAfterModeAck(std::optional<uint32_t> n);
  // The planar and luma pictures carry luma rows that spell both stream markers (default on;
  // see sim::FrameImage).
  void SetMarkerRows(bool on);
  // Capture firmware boot: time after the image and spacing of the ready reports (see
  // BoardOptions); from the next image on.
  void SetFirmwareBoot(int64_t boot_time, int64_t ready_step);
  // The capture firmware hangs at platform time `at` (absolute) for `span` (kForeverSpan: until
  // the CPU is reset or a new image arrives): no frames, no answers, command blocks are taken
  // and ignored, the stream stops without an error. A CPU reset or a new image ends it early.
  void FirmwareHangAt(int64_t at, int64_t span);
  // Pipe 1 carries nothing from `at` for `span`: the engine keeps capturing (frames waiting
  // too long are overwritten), commands are served, their answers wait.
  void SilenceAt(int64_t at, int64_t span);
  // Answers to commands (mode acknowledgement, video status) leave `delay` after the command.
  void SetAnswerDelay(int64_t delay);
  // Each EEPROM write keeps the part busy for `cycle` (100 ns units, default
  // kDefaultEepromWriteCycle); an EEPROM read or write that arrives while it is busy stalls.
  // `ack` says whether the write's transfer lasts the cycle (the default) or ends before it.
  void SetEepromWrite(int64_t cycle, EepromAck ack);

  // ---- Observation ----
  Counters GetCounters() const;
  SlotCounters GetSlotCounters(uint32_t slot) const;
  // Frame numbers of the slot's packets that reached the host, oldest first (at most the last
  // 65,536).
  std::vector<uint32_t> SentFrameNumbers(uint32_t slot) const;
  std::vector<ReceivedBlock> ReceivedBlocks() const;
  // Records a FrameTiming for every frame packet that reaches the host whole, from now until
  // turned off (off by default). TakeFrameTimings returns and forgets those recorded so far.
  void RecordFrameTimings(bool on);
  std::vector<FrameTiming> TakeFrameTimings();
  wire::Mode SlotMode(uint32_t slot) const;
  bool Acquiring(uint32_t slot) const;
  FirmwareState GetFirmwareState() const;
  uint16_t FirmwareVersion() const;  // what request 0x30 answers now
  bool Attached() const;             // plugged in and not gone
  uint8_t Configuration() const;
  bool InHalted() const;
  bool OutHalted() const;
  std::vector<uint8_t> EepromImage() const;
  void LoadEepromImage(const std::vector<uint8_t>& image);  // at most 8192 bytes, from 0
  uint32_t BoardNumber() const { return options_.board_number; }
  uint32_t SerialNumber() const { return serial_; }

 private:
  enum class Link { Detached, Attached, Gone };
  enum class PacketKind { Frame, Response };

  struct PendingFrame {
    uint32_t number;
    int64_t time;
    wire::Mode mode;
  };
  struct Slot {
    wire::Mode mode;
    bool acquiring = false;
    uint32_t frame_number = 0;  // last captured
    int64_t base_time = 0;      // timing origin (start or timing change)
    uint64_t captures_since_base = 0;
    SlotSignal signal;
    std::deque<PendingFrame> waiting;
    SlotCounters counters;
    std::deque<uint32_t> sent_numbers;
    // The last whole, undamaged planar or luma frame packet that went out, kept to be drawn
    // over for the next frame of the same picture (RedrawFrameNumber) instead of rendered
    // afresh; empty when there is none.
    std::vector<uint8_t> replay;
    wire::Mode replay_mode;
    PictureInfo replay_info;
    uint32_t replay_image_bytes = 0;
  };
  struct Packet {
    uint64_t id = 0;
    PacketKind kind = PacketKind::Response;
    uint32_t slot = 0;
    uint32_t frame_number = 0;
    int64_t capture_time = 0;
    bool truncated = false;
    bool damaged = false;          // packets of it went to a transfer that failed
    bool replayable = false;       // a frame without faults in a planar or luma layout
    wire::Mode mode;               // replayable: what it was drawn for
    PictureInfo info;
    uint32_t image_bytes = 0;
    size_t first_frame_block = 0;  // blocks of garbage in front of a frame
    std::vector<uint8_t> bytes;    // whole blocks
    size_t offset = 0;             // bytes already handed to the host
  };
  struct Response {
    uint32_t slot;
    uint32_t kind;
    uint32_t status;
    uint32_t aux;
  };
  using Lock = std::unique_lock<std::mutex>;

  // Lifecycle (one transition function each; a wrong move is a bug check).
  void MoveLink(Link to);
  void MoveFirmware(FirmwareState to);

  void PowerOnLocked();
  void StopEngineLocked();         // acquisition off, waiting frames and responses gone
  void CutPacketLocked();          // the rest of the packet in flight is lost
  void StartFirmwareLocked(uint16_t version);
  void GoneLocked();               // the knob-driven disconnect
  void RunDisconnectHandler();

  bool CountTransferLocked(TransferKind kind);  // false: the board just went away
  void DisconnectIfDueLocked();
  int64_t BusTimeLocked(uint64_t bytes);        // end of a transfer of `bytes` on the bus
  uint32_t PacketBytesLocked() const;           // the bulk packet size at the attached speed
  // A bulk-in that had `n` bytes of the packet in flight on the bus from `begin` to `end`
  // failed at `now`: the whole packets that went over are lost.
  void LoseSentPacketsLocked(uint64_t id, size_t at, uint32_t n, int64_t begin, int64_t end,
                             int64_t now);
  // Waits outside the lock, in a platform wait, until an event of `list` is notified or
  // `deadline` (platform time) passes.
  void WaitLocked(Lock& lock, std::optional<int64_t> deadline, std::vector<_KEVENT*>& list);
  void NotifyLocked(std::vector<_KEVENT*>& list);

  void HandleOutLocked(const uint8_t* data, uint32_t length);
  void ExecuteCommandLocked(uint32_t slot, uint32_t command, const wire::Mode& mode);
  void QueueResponseLocked(uint32_t slot, uint32_t kind, uint32_t status, uint32_t aux);
  uint32_t VideoStatusLocked(uint32_t slot) const;
  hosted::usb::TransferStatus VendorLocked(const hosted::usb::SetupPacket& setup,
                                           std::vector<uint8_t>& data);

  bool HungLocked(int64_t now) const;
  bool SilentLocked(int64_t now) const;
  void EndHangLocked();
  void CancelBootLocked();  // pending boot and ready reports dropped (reset, new image)
  // The firmware's timed events due by `now`; returns the next one's time.
  std::optional<int64_t> FirmwareEventsLocked(int64_t now);

  void CaptureThread();
  void CaptureDueLocked(int64_t now);
  std::optional<int64_t> NextCaptureLocked() const;
  void RebaseSlotLocked(Slot& slot, int64_t now);
  int64_t CaptureTimeLocked(const Slot& slot, uint32_t slot_number, uint64_t n) const;
  void DiscardWaitingLocked(Slot& slot);

  bool EnsurePacketLocked();  // a packet with bytes left is in flight
  void BuildFrameLocked(uint32_t slot, const PendingFrame& frame);
  void BuildResponseLocked(const Response& response);
  void FinishPacketLocked();
  void ReleasePacketLocked();  // packet_ gone; its bytes kept for the slot's next frame
  bool ReplayFrameLocked(uint32_t slot, const PendingFrame& frame, const PictureInfo& info);
  // A frame packet of `slot` without its bytes: the next id, the frame's number and time.
  Packet FramePacketLocked(uint32_t slot, const PendingFrame& frame);

  const BoardOptions options_;
  const uint32_t serial_;

  mutable std::mutex mutex_;  // guards everything below
  Link link_ = Link::Detached;
  bool powered_ = true;              // false between PowerDown and PowerUp
  bool full_speed_ = false;          // the speed of the current (or next) attach
  bool attached_full_speed_ = false;
  bool bandwidth_ = true;
  uint64_t high_speed_rate_ = kHighSpeedBytesPerSecond;
  FirmwareState firmware_ = FirmwareState::Boot;
  uint16_t firmware_version_ = kBootFirmwareVersion;
  uint8_t configuration_ = 0;
  bool in_halted_ = false;
  bool out_halted_ = false;
  uint64_t in_cancel_generation_ = 0;
  uint64_t in_tickets_ = 0;
  uint32_t next_slot_ = 0;  // the slot whose waiting frame goes out first next time
  std::deque<uint64_t> in_queue_;    // bulk-ins in the order they started; the first owns pipe 1
  int64_t bus_free_at_ = 0;
  std::array<uint8_t, wire::kEepromBytes> eeprom_{};
  std::array<Slot, wire::kSlots> slots_;
  std::deque<Response> responses_;
  std::optional<Packet> packet_;
  uint64_t frame_packets_built_ = 0;
  uint32_t garbage_seed_ = 0x2545F491u;
  uint64_t garbage_blocks_built_ = 0;
  bool marker_rows_ = true;
  std::optional<uint32_t> old_frames_after_ack_;  // nullopt: drawn per restart
  uint32_t video_status_aux_;

  int64_t boot_time_;
  int64_t ready_step_;
  std::optional<int64_t> boot_end_;                  // Starting: when the firmware runs
  uint16_t booting_version_ = 0;
  std::array<std::optional<int64_t>, wire::kSlots> ready_at_{};  // due ready reports
  std::optional<int64_t> hang_from_;
  int64_t hang_span_ = 0;
  std::optional<int64_t> silence_from_;
  int64_t silence_span_ = 0;
  int64_t answer_delay_ = 0;
  int64_t eeprom_cycle_ = kDefaultEepromWriteCycle;
  EepromAck eeprom_ack_ = EepromAck::AfterCycle;
  int64_t eeprom_busy_until_ = 0;   // platform time the current write cycle ends
  std::deque<std::pair<int64_t, Response>> late_answers_;  // answers and when they leave
  bool hung_seen_ = false;  // the engine has acted on the hang that is on now

  uint32_t ready_attempt_ = 1;
  uint64_t images_since_ready_knob_ = 0;
  bool mode_ack_ = true;
  bool status_answer_ = true;
  uint64_t stall_in_at_ = 0;         // bulk-in count that stalls; 0: none
  uint32_t stall_in_packets_ = 0;    // whole packets that bulk-in moves before it stalls
  uint64_t stall_out_at_ = 0;
  uint64_t short_in_at_ = 0;         // bulk-in count that ends short; 0: none
  uint32_t short_in_packets_ = 0;    // whole packets that bulk-in carries
  uint64_t ignore_out_from_ = 0;
  uint64_t ignore_out_to_ = 0;       // exclusive
  std::optional<int64_t> disconnect_time_;
  uint64_t disconnect_transfer_ = 0;  // transfer count of `disconnect_kind_` that disconnects
  TransferKind disconnect_kind_ = TransferKind::Any;
  uint64_t transfers_any_ = 0;
  uint64_t transfers_control_ = 0;
  FrameFaults faults_{0, 0, 0, 0, 0};
  std::function<void()> disconnect_handler_;
  bool disconnect_pending_ = false;

  Counters counters_;
  std::vector<ReceivedBlock> received_;
  bool record_timings_ = false;
  std::vector<FrameTiming> timings_;
  std::vector<_KEVENT*> transfer_waiters_;  // bulk transfers waiting for data or bus time
  std::vector<_KEVENT*> engine_waiters_;    // the capture thread waiting for its next deadline
  uint64_t attach_generation_ = 0;          // a transfer that sees it change was unplugged
  uint64_t next_packet_id_ = 0;
  bool stopping_ = false;                   // the capture thread must end
  std::thread::id capture_thread_id_;
  std::unique_ptr<hosted::Thread> thread_; // the capture engine, while attached
};

// Puts the default capture firmware image at "\SystemRoot\system32\drivers\f4817usb.bin" of
// the running hosted kernel unless a file is already there. Returns true when it wrote one.
bool InstallFirmware();

}  // namespace sim
