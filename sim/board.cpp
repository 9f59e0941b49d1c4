/*
 * Simulates one USB capture board for the hosted driver. It keeps a link state (Detached,
 * Attached, Gone) and a firmware state (Boot, Starting, Running, Held), each changed through one
 * guarded function. It answers standard and vendor control requests and takes firmware images and
 * commands on the bulk-out pipe. A capture thread times each slot's frames and fires scheduled
 * firmware, hang and disconnect events. Bulk-in reads drain one packet at a time, responses before
 * frames, in whole 16 KiB blocks. All state sits under mutex_; waiters park per-call events in
 * transfer_waiters_ or engine_waiters_, and attach_generation_ turns any wait that spans a detach
 * into a disconnect.
 */
#include "board.h"

#include <ntddk.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <string>
#include <thread>

#include "firmware.h"
#include "hosted_kernel.h"

namespace sim {

using hosted::usb::SetupPacket;
using hosted::usb::TransferStatus;

namespace {

// Caps on the received-block log and on each slot's list of sent frame numbers; past them the
// oldest entry is dropped, so a long run keeps only the newest 65536 of each.
constexpr size_t kReceivedLogLimit = 65536;
constexpr size_t kSentNumbersLimit = 65536;
// Descriptor type codes matched in GetDescriptor and written as the second byte of each descriptor
// built here.
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescString = 3;
constexpr uint8_t kDescQualifier = 6;
constexpr uint8_t kDescOtherSpeed = 7;
constexpr uint16_t kLanguageUsEnglish = 0x0409;

// Builds a string descriptor: a length of 2 plus two bytes per character, the type, then each
// character as its low byte followed by a zero byte; e.g. "ab" gives 6, kDescString, 'a', 0, 'b',
// 0.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), kDescString};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// The same bytes serve the current-speed configuration and the other-speed one, told apart only by
// type; packet is the bulk endpoints' maximum packet size, stored low byte first in both endpoint
// entries.
std::vector<uint8_t> ConfigurationDescriptor(uint8_t type, uint16_t packet) {
  const uint8_t lo = static_cast<uint8_t>(packet);
  const uint8_t hi = static_cast<uint8_t>(packet >> 8);
  return {
      // configuration: 32 bytes in all, one interface, value 1, self-powered, 100 mA
      9, type, 32, 0, 1, wire::kConfigurationValue, 0, 0xC0, 50,
      // interface 0, alternate 0, two endpoints, vendor specific
      9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,
      // pipe 0: bulk out
      7, 5, wire::kEndpointOut, 2, lo, hi, 0,
      // pipe 1: bulk in
      7, 5, wire::kEndpointIn, 2, lo, hi, 0,
  };
}

bool IsMarkerFree(uint8_t byte) { return byte != 0x48; }

}  // namespace

// Names used in bug-check messages; "?" comes back only for a value outside the enumerators.
const char* FirmwareStateName(FirmwareState state) {
  switch (state) {
    case FirmwareState::Boot: return "Boot";
    case FirmwareState::Starting: return "Starting";
    case FirmwareState::Running: return "Running";
    case FirmwareState::Held: return "Held";
  }
  return "?";
}

const char* OutVerdictName(OutVerdict verdict) {
  switch (verdict) {
    case OutVerdict::Firmware: return "Firmware";
    case OutVerdict::FirmwareNotReady: return "FirmwareNotReady";
    case OutVerdict::FirmwareRejected: return "FirmwareRejected";
    case OutVerdict::Command: return "Command";
    case OutVerdict::NoFirmware: return "NoFirmware";
    case OutVerdict::CpuHeld: return "CpuHeld";
    case OutVerdict::BadLength: return "BadLength";
    case OutVerdict::BadMagic: return "BadMagic";
    case OutVerdict::BadSlot: return "BadSlot";
    case OutVerdict::BadCommand: return "BadCommand";
    case OutVerdict::NonZeroRest: return "NonZeroRest";
    case OutVerdict::BadBlockSize: return "BadBlockSize";
    case OutVerdict::Hung: return "Hung";
  }
  return "?";
}

// ---- Construction and lifecycle ------------------------------------------------------------

Board::Board(BoardOptions options)
    : options_(options),
      serial_(options.serial.value_or(kDefaultSerialBase + options.board_number)),
      full_speed_(options.full_speed),
      attached_full_speed_(options.full_speed),
      bandwidth_(options.bandwidth_model),
      high_speed_rate_(std::min(options.bus_rate ? *options.bus_rate : DrawBusRate(),
                                kHighSpeedBytesPerSecond)),
      video_status_aux_((kHardwareRevision << 16) | (options.board_number & 0xFFFF)),
      boot_time_(options.boot_time),
      ready_step_(options.ready_step) {
  // Factory EEPROM: an FX2 boot header naming our ids, erased cells, and the serial record.
  eeprom_.fill(0xFF);
  // The serial is options.serial or kDefaultSerialBase plus the board number, the high-speed rate
  // is the given or drawn rate capped at kHighSpeedBytesPerSecond, and the status aux word holds
  // kHardwareRevision above the low 16 bits of the board number. The boot header goes at offset 0
  // of an EEPROM erased to 0xFF, each id low byte first.
  const uint8_t boot[8] = {0xC2,
                           static_cast<uint8_t>(wire::kVendorId), wire::kVendorId >> 8,
                           static_cast<uint8_t>(wire::kProductId), wire::kProductId >> 8,
                           static_cast<uint8_t>(wire::kDeviceRelease), wire::kDeviceRelease >> 8,
                           0x00};
  std::memcpy(eeprom_.data(), boot, sizeof boot);
  // The serial record: four signature bytes, the model text, the revision byte, then the serial
  // most significant byte first, placed at kSerialRecordAddress where REQ_EEPROM_READ can return
  // it.
  const uint8_t record[16] = {
      wire::kSerialSignature[0], wire::kSerialSignature[1], wire::kSerialSignature[2],
      wire::kSerialSignature[3], 'Z', '4', '8', '1', '7', 'E', 'V',
      static_cast<uint8_t>(kHardwareRevision), static_cast<uint8_t>(serial_ >> 24),
      static_cast<uint8_t>(serial_ >> 16), static_cast<uint8_t>(serial_ >> 8),
      static_cast<uint8_t>(serial_)};
  std::memcpy(eeprom_.data() + wire::kSerialRecordAddress, record, sizeof record);
  // A slot gets options.signals[n] when signals are given, otherwise a signal drawn through the
  // schedule.
  for (uint32_t n = 0; n < wire::kSlots; ++n) {
    slots_[n].signal = options.signals ? (*options.signals)[n] : DrawSlotSignal();
  }
}

// Detach runs for a board that is Attached or Gone, since Detach is the only way out of Gone. When
// the disconnect handler detached the board from the capture thread itself, thread_ still holds
// that thread and is joined here.
Board::~Board() {
  bool attached;
  {
    Lock lock(mutex_);
    attached = link_ != Link::Detached;
  }
  if (attached) Detach();
  thread_.reset();
}

// The link moves only Detached to Attached, Attached to Detached or Gone, and Gone to Detached;
// anything else, such as attaching twice or going Gone while detached, is a bug check naming both
// states.
void Board::MoveLink(Link to) {
  const bool ok = (link_ == Link::Detached && to == Link::Attached) ||
                  (link_ == Link::Attached && (to == Link::Detached || to == Link::Gone)) ||
                  (link_ == Link::Gone && to == Link::Detached);
  if (!ok) {
    static const char* const names[] = {"Detached", "Attached", "Gone"};
    hosted::BugCheck("sim::Board link", std::string("invalid transition ") +
                                            names[static_cast<int>(link_)] + " -> " +
                                            names[static_cast<int>(to)]);
  }
  link_ = to;
}

void Board::MoveFirmware(FirmwareState to) {
  // A CPU held in reset runs nothing, so it cannot start capture firmware; firmware runs
  // only after it has started.
  if (firmware_ == FirmwareState::Held &&
      (to == FirmwareState::Running || to == FirmwareState::Starting)) {
    hosted::BugCheck("sim::Board firmware", std::string("invalid transition ") +
                                                FirmwareStateName(firmware_) + " -> " +
                                                FirmwareStateName(to));
  }
  // Leaving Starting in any direction drops the pending boot end and every slot's ready time, so
  // an abandoned boot sends no FW_READY.
  if (to != FirmwareState::Starting) CancelBootLocked();
  // A reset ends a hang that is on; one still to come stays armed.
  if (to != FirmwareState::Running && HungLocked(hosted::Now())) EndHangLocked();
  firmware_ = to;
  // Every state but Running reports the boot firmware's version; a move to Running leaves the
  // version to the caller, as StartFirmwareLocked sets it right after.
  if (to != FirmwareState::Running) firmware_version_ = kBootFirmwareVersion;
}

// The old capture thread is joined with the mutex released, because it takes mutex_ again to leave
// its loop; only then is the new attachment set up and a new thread started.
void Board::Attach() {
  std::unique_ptr<hosted::Thread> old;
  {
    Lock lock(mutex_);
    if (link_ != Link::Detached) MoveLink(Link::Attached);  // plugged in twice: a bug check
    old = std::move(thread_);  // a capture thread that unplugged the board from its handler
  }
  old.reset();
  {
    Lock lock(mutex_);
    MoveLink(Link::Attached);
    attached_full_speed_ = full_speed_;
    // A new generation makes any transfer still waiting from an earlier attachment end as
    // disconnected.
    ++attach_generation_;
    PowerOnLocked();
    // Cleared before the new thread starts; otherwise CaptureThread would leave its loop at once.
    stopping_ = false;
  }
  // Created without the lock and stored under it; the thread runs until the next Detach sets
  // stopping_.
  auto thread = std::make_unique<hosted::Thread>(
      "sim board " + std::to_string(options_.board_number) + " capture",
      [this] { CaptureThread(); });
  Lock lock(mutex_);
  thread_ = std::move(thread);
}

// The link, engine, packet, configuration, bulk-in queue and firmware are all reset under the
// lock, and every waiter of both kinds is woken, so transfers return Disconnected and the capture
// thread sees stopping_. The join happens after the lock is dropped, since the thread needs the
// mutex to finish. The firmware is back in Boot, so the next attachment needs a new image.
void Board::Detach() {
  std::unique_ptr<hosted::Thread> thread;
  {
    Lock lock(mutex_);
    MoveLink(Link::Detached);
    stopping_ = true;
    ++attach_generation_;
    StopEngineLocked();
    CutPacketLocked();
    configuration_ = 0;
    in_queue_.clear();
    MoveFirmware(FirmwareState::Boot);
    NotifyLocked(transfer_waiters_);
    NotifyLocked(engine_waiters_);
    // The disconnect handler may unplug the board from the capture thread itself; that thread
    // leaves its loop as soon as the handler returns and is joined at the next Attach.
    if (capture_thread_id_ != std::this_thread::get_id()) thread = std::move(thread_);
  }
  thread.reset();
}

// Bug-checks when already unpowered. A board that is not attached only records the flag; on an
// attached one the engine, the packet in flight, delayed answers, the firmware and slot modes are
// lost, while the configuration and halts stay. Until PowerUp, control and bulk-out transfers
// answer NoResponse and bulk-in reads wait.
void Board::PowerDown() {
  Lock lock(mutex_);
  if (!powered_) hosted::BugCheck("sim::Board power", "PowerDown on an unpowered board");
  powered_ = false;
  if (link_ != Link::Attached) return;
  // Everything the capture firmware held goes with the supply; a hang or boot under way ends.
  StopEngineLocked();
  CutPacketLocked();
  late_answers_.clear();
  MoveFirmware(FirmwareState::Boot);
  for (Slot& s : slots_) s.mode = wire::Mode{};
  NotifyLocked(transfer_waiters_);
  NotifyLocked(engine_waiters_);
}

// Re-arms both endpoints and moves bus_free_at_ to now, so bus time booked before the loss of
// power does not delay new transfers; the firmware is not restarted here.
void Board::PowerUp() {
  Lock lock(mutex_);
  if (powered_) hosted::BugCheck("sim::Board power", "PowerUp on a powered board");
  powered_ = true;
  if (link_ != Link::Attached) return;
  in_halted_ = false;
  out_halted_ = false;
  bus_free_at_ = hosted::Now();
  NotifyLocked(transfer_waiters_);
  NotifyLocked(engine_waiters_);
}

bool Board::Powered() const {
  Lock lock(mutex_);
  return powered_;
}

// Called by Attach with the lock held: the board comes up unconfigured, in the boot firmware, with
// both endpoints armed, no queued reads, no engine and default slot modes.
void Board::PowerOnLocked() {
  powered_ = true;  // plugging in powers the board, whatever happened to it before
  MoveFirmware(FirmwareState::Boot);
  configuration_ = 0;
  in_halted_ = false;
  out_halted_ = false;
  in_queue_.clear();
  StopEngineLocked();
  CutPacketLocked();
  for (Slot& s : slots_) s.mode = wire::Mode{};
  bus_free_at_ = hosted::Now();
}

// Stops every slot, counts its waiting frames as discarded and drops responses not yet sent;
// delayed answers in late_answers_ stay.
void Board::StopEngineLocked() {
  for (Slot& s : slots_) {
    s.acquiring = false;
    DiscardWaitingLocked(s);
  }
  responses_.clear();
}

void Board::DiscardWaitingLocked(Slot& slot) {
  slot.counters.discarded += slot.waiting.size();
  slot.waiting.clear();
}

// A frame cut mid-flight counts as discarded in its slot, a response is dropped uncounted; either
// way a replayable frame's buffer goes back to its slot.
void Board::CutPacketLocked() {
  if (packet_ && packet_->kind == PacketKind::Frame) ++slots_[packet_->slot].counters.discarded;
  ReleasePacketLocked();
}

// Keeps the bytes of a replayable frame, so ReplayFrameLocked can reuse the buffer for the slot's
// next frame in the same mode instead of drawing it again.
void Board::ReleasePacketLocked() {
  if (packet_ && packet_->replayable) {
    Slot& s = slots_[packet_->slot];
    s.replay = std::move(packet_->bytes);
    s.replay_mode = packet_->mode;
    s.replay_info = packet_->info;
    s.replay_image_bytes = packet_->image_bytes;
  }
  packet_.reset();
}

// A new image ends a hang in progress, empties the engine and resets slot modes. With no boot time
// and no ready step the firmware runs at once and every slot's FW_READY is queued immediately;
// otherwise the board starts and reports later.
void Board::StartFirmwareLocked(uint16_t version) {
  if (HungLocked(hosted::Now())) EndHangLocked();
  StopEngineLocked();
  CutPacketLocked();
  for (Slot& s : slots_) s.mode = wire::Mode{};
  ++counters_.firmware_started;
  if (boot_time_ == 0 && ready_step_ == 0) {
    MoveFirmware(FirmwareState::Running);
    firmware_version_ = version;
    for (uint32_t slot = 0; slot < wire::kSlots; ++slot) {
      QueueResponseLocked(slot, wire::RESP_FW_READY, 0, 0);
    }
    return;
  }
  // The image boots for a while; then each slot's capture engine reports in its own time.
  MoveFirmware(FirmwareState::Starting);
  const int64_t now = hosted::Now();
  booting_version_ = version;
  boot_end_ = now + boot_time_;
  for (uint32_t slot = 0; slot < wire::kSlots; ++slot) {
    // Each slot reports at the boot end plus its kReadyOrder place times the step: e.g. with
    // boot_time_ 100, ready_step_ 10 and kReadyOrder[slot] of 2, that slot reports at now + 120.
    ready_at_[slot] = now + boot_time_ + kReadyOrder[slot] * ready_step_;
  }
  // Wakes the capture thread so the new boot end becomes its next deadline.
  NotifyLocked(engine_waiters_);
}

void Board::CancelBootLocked() {
  boot_end_.reset();
  for (auto& at : ready_at_) at.reset();
}

// A hang covers hang_from_ up to hang_from_ + hang_span_, or from hang_from_ on for kForeverSpan;
// before its start it is armed but not in effect. E.g. from 1000 with span 50: hung at 1000 to
// 1049, not at 1050.
bool Board::HungLocked(int64_t now) const {
  if (!hang_from_ || now < *hang_from_) return false;
  return hang_span_ == kForeverSpan || now - *hang_from_ < hang_span_;
}

// Same window rule as HungLocked; silence only holds back bulk-in data in EnsurePacketLocked,
// while the engine keeps capturing and commands still execute.
bool Board::SilentLocked(int64_t now) const {
  if (!silence_from_ || now < *silence_from_) return false;
  return silence_span_ == kForeverSpan || now - *silence_from_ < silence_span_;
}

// Clearing hung_seen_ lets a later hang discard the engine's contents again when it begins.
void Board::EndHangLocked() {
  hang_from_.reset();
  hung_seen_ = false;
}

// Called by the capture thread under the lock: it applies every firmware event due at now and
// returns the earliest time of one still to come, or nothing when none is pending, which the
// thread uses as its wait deadline.
std::optional<int64_t> Board::FirmwareEventsLocked(int64_t now) {
  std::optional<int64_t> next;
  const auto consider = [&](int64_t t) { if (!next || t < *next) next = t; };
  if (firmware_ == FirmwareState::Starting && boot_end_) {
    if (now >= *boot_end_) {
      boot_end_.reset();
      // Set directly instead of through MoveFirmware, which would cancel the slots' ready times
      // still pending.
      firmware_ = FirmwareState::Running;  // Starting -> Running, keeping the reports due
      firmware_version_ = booting_version_;
    } else {
      consider(*boot_end_);
    }
  }
  for (uint32_t slot = 0; slot < wire::kSlots; ++slot) {
    if (!ready_at_[slot]) continue;
    // A report is queued only once the firmware runs; one not yet due, or due while still
    // Starting, stays a deadline.
    if (firmware_ == FirmwareState::Running && now >= *ready_at_[slot]) {
      ready_at_[slot].reset();
      QueueResponseLocked(slot, wire::RESP_FW_READY, 0, 0);
    } else {
      consider(*ready_at_[slot]);
    }
  }
  if (hang_from_) {
    if (HungLocked(now)) {
      if (!hung_seen_) {
        // The firmware stops where it stands: the packet in flight and waiting frames stay
        // unsent for good.
        hung_seen_ = true;
        for (Slot& s : slots_) DiscardWaitingLocked(s);
        CutPacketLocked();
        responses_.clear();
        late_answers_.clear();
      }
      // No captures while hung: the engine's timing starts over when it comes back.
      for (Slot& s : slots_) {
        if (s.acquiring) RebaseSlotLocked(s, now);
      }
      // The hang's end is a deadline, so the thread wakes to clear it and release the bulk-in
      // readers.
      if (hang_span_ != kForeverSpan) consider(*hang_from_ + hang_span_);
    } else if (now < *hang_from_) {
      consider(*hang_from_);
    } else {
      // A hang past its span is cleared and bulk-in transfers waiting for data are woken.
      EndHangLocked();
      NotifyLocked(transfer_waiters_);
    }
  }
  if (silence_from_) {
    if (SilentLocked(now)) {
      if (silence_span_ != kForeverSpan) consider(*silence_from_ + silence_span_);
    } else if (now < *silence_from_) {
      consider(*silence_from_);
    } else {
      silence_from_.reset();
      NotifyLocked(transfer_waiters_);
    }
  }
  // Delayed answers move to responses_ from the front while due; the front's time is the next
  // deadline, so an entry behind a later one waits for it.
  while (!late_answers_.empty() && late_answers_.front().first <= now) {
    responses_.push_back(late_answers_.front().second);
    late_answers_.pop_front();
    NotifyLocked(transfer_waiters_);
  }
  if (!late_answers_.empty()) consider(late_answers_.front().first);
  return next;
}

// The cable is pulled: the link goes Gone, the engine and packet are dropped, both disconnect
// triggers are disarmed, and the handler is marked to run once the caller has released the lock.
void Board::GoneLocked() {
  MoveLink(Link::Gone);
  StopEngineLocked();
  CutPacketLocked();
  disconnect_time_.reset();
  disconnect_transfer_ = 0;
  disconnect_pending_ = true;
  NotifyLocked(transfer_waiters_);
  NotifyLocked(engine_waiters_);
}

// Runs the handler at most once per GoneLocked, outside the lock, so the handler may call Detach
// or any member that locks mutex_; with no disconnect pending it does nothing.
void Board::RunDisconnectHandler() {
  std::function<void()> handler;
  {
    Lock lock(mutex_);
    if (!disconnect_pending_) return;
    disconnect_pending_ = false;
    handler = disconnect_handler_;
  }
  if (handler) handler();
}

// ---- Waiting -------------------------------------------------------------------------------

void Board::WaitLocked(Lock& lock, std::optional<int64_t> deadline, std::vector<_KEVENT*>& list) {
  // The event is in the list before the lock is released, so a Notify between unlock and wait
  // leaves it signalled and the wake is not lost. With no deadline the wait lasts until notified;
  // a deadline already past returns at once; the timeout is negative, which the kernel takes as
  // relative, in 100-ns units. Callers loop and re-check their condition, since a wake does not
  // mean it holds.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  list.push_back(&event);
  lock.unlock();
  if (!deadline) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  } else {
    const int64_t span = *deadline - hosted::Now();
    if (span > 0) {
      LARGE_INTEGER timeout;
      timeout.QuadPart = -span;
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    }
  }
  lock.lock();
  std::erase(list, &event);
}

// Sets every waiter's event; each waiter removes its own entry, so the list holds only threads
// still waiting.
void Board::NotifyLocked(std::vector<_KEVENT*>& list) {
  for (KEVENT* event : list) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Counts the transfer overall and by kind, then checks both disconnect triggers; false means the
// board went Gone on this very transfer, which the caller reports as disconnected. E.g. after
// DisconnectAtTransfer(2, BulkIn) with 10 bulk-in transfers counted, the target is 12 and the 12th
// bulk-in transfer finds the cable pulled.
bool Board::CountTransferLocked(TransferKind kind) {
  ++transfers_any_;
  uint64_t of_kind = 0;
  switch (kind) {
    case TransferKind::Control: of_kind = ++counters_.control_transfers; break;
    case TransferKind::BulkOut: of_kind = ++counters_.bulk_out_transfers; break;
    case TransferKind::BulkIn: of_kind = ++counters_.bulk_in_transfers; break;
    case TransferKind::Any: break;
  }
  if (disconnect_transfer_ != 0) {
    const uint64_t count = disconnect_kind_ == TransferKind::Any ? transfers_any_ : of_kind;
    if (disconnect_kind_ == TransferKind::Any || disconnect_kind_ == kind) {
      if (count >= disconnect_transfer_) {
        GoneLocked();
        return false;
      }
    }
  }
  if (disconnect_time_ && hosted::Now() >= *disconnect_time_) {
    GoneLocked();
    return false;
  }
  return true;
}

// Books the bytes after whatever is already booked and returns when they finish; with the
// bandwidth model off it returns now. The span is in 100-ns ticks, rounded up: e.g. 16384 bytes at
// 32,000,000 bytes per second take 5120 ticks, 512 µs.
int64_t Board::BusTimeLocked(uint64_t bytes) {
  const int64_t now = hosted::Now();
  if (!bandwidth_) return now;
  const uint64_t rate = attached_full_speed_ ? kFullSpeedBytesPerSecond : high_speed_rate_;
  const int64_t span = static_cast<int64_t>((bytes * 10'000'000 + rate - 1) / rate);
  bus_free_at_ = std::max(now, bus_free_at_) + span;
  return bus_free_at_;
}

// ---- Standard requests ---------------------------------------------------------------------

bool Board::HighSpeed() const {
  // True when the board attached at high speed; a later SetFullSpeed does not change it until the
  // next Attach.
  Lock lock(mutex_);
  return !attached_full_speed_;
}

// An empty result means gone, unpowered, or no such descriptor, and only the last counts a stall.
// The configuration uses the packet size of the current speed, the other-speed one that of the
// other speed; string index 0 lists the languages, and strings 1 to 3 exist only for US English.
std::vector<uint8_t> Board::GetDescriptor(uint8_t type, uint8_t index, uint16_t language) {
  std::vector<uint8_t> d;
  {
    Lock lock(mutex_);
    if (link_ != Link::Attached || !CountTransferLocked(TransferKind::Control)) {
      // nothing: the device is gone
    } else if (!powered_) {
      ++counters_.unanswered_while_unpowered;
    } else {
      const bool hs = !attached_full_speed_;
      const uint16_t packet = hs ? wire::kHighSpeedPacket : wire::kFullSpeedPacket;
      if (type == kDescDevice && index == 0) {
        d = {18, kDescDevice, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
             static_cast<uint8_t>(wire::kVendorId), wire::kVendorId >> 8,
             static_cast<uint8_t>(wire::kProductId), wire::kProductId >> 8,
             static_cast<uint8_t>(wire::kDeviceRelease), wire::kDeviceRelease >> 8,
             1, 2, 3, 1};
      } else if (type == kDescConfiguration && index == 0) {
        d = ConfigurationDescriptor(kDescConfiguration, packet);
      } else if (type == kDescOtherSpeed && index == 0) {
        d = ConfigurationDescriptor(kDescOtherSpeed,
                                    hs ? wire::kFullSpeedPacket : wire::kHighSpeedPacket);
      } else if (type == kDescQualifier && index == 0) {
        d = {10, kDescQualifier, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 1, 0};
      } else if (type == kDescString && index == 0) {
        d = {4, kDescString, static_cast<uint8_t>(kLanguageUsEnglish), kLanguageUsEnglish >> 8};
      } else if (type == kDescString && language == kLanguageUsEnglish && index >= 1 && index <= 3) {
        if (index == 1) d = StringDescriptor("z4817ev");
        if (index == 2) d = StringDescriptor("Z4817 four-input video capture (simulated)");
        // The serial is sent as decimal text.
        if (index == 3) d = StringDescriptor(std::to_string(serial_));
      }
      if (d.empty()) ++counters_.control_stalls;
    }
  }
  RunDisconnectHandler();
  return d;
}

// Value 0 deconfigures, after which both bulk pipes stall until a configuration is set again; any
// value other than 0 and kConfigurationValue stalls.
TransferStatus Board::SetConfiguration(uint8_t value) {
  TransferStatus status = TransferStatus::Ok;
  {
    Lock lock(mutex_);
    if (link_ != Link::Attached || !CountTransferLocked(TransferKind::Control)) {
      status = TransferStatus::Disconnected;
    } else if (!powered_) {
      ++counters_.unanswered_while_unpowered;
      status = TransferStatus::NoResponse;
    } else if (value != 0 && value != wire::kConfigurationValue) {
      ++counters_.control_stalls;
      status = TransferStatus::Stall;
    } else {
      // Selecting a configuration resets the bulk endpoints: halts go, the FIFO starts over.
      configuration_ = value;
      in_halted_ = false;
      out_halted_ = false;
      CutPacketLocked();
      NotifyLocked(transfer_waiters_);
    }
  }
  RunDisconnectHandler();
  return status;
}

// Does nothing and reports nothing when the board is gone or unpowered or the endpoint is neither
// bulk endpoint.
void Board::ClearHalt(uint8_t endpoint) {
  {
    Lock lock(mutex_);
    if (link_ != Link::Attached || !CountTransferLocked(TransferKind::Control) || !powered_) {
      // gone, or not answering
    } else if (endpoint == wire::kEndpointIn) {
      in_halted_ = false;
    } else if (endpoint == wire::kEndpointOut) {
      out_halted_ = false;
    }
  }
  RunDisconnectHandler();
}

// Counts no transfer, so a transfer-count disconnect is never triggered here.
void Board::ResetPort() {
  Lock lock(mutex_);
  if (link_ != Link::Attached || !powered_) return;
  // A bus reset re-arms the endpoints and loses the packet in flight; the firmware and its
  // acquisition carry on. The reset also deconfigures the device, but the platform's hub
  // driver selects the configuration again before the reset request completes, so what the
  // host sees afterwards is the same configuration: the board models the pair as one step.
  in_halted_ = false;
  out_halted_ = false;
  CutPacketLocked();
  NotifyLocked(transfer_waiters_);
}

// status starts as Stall, so any request no branch takes stalls and is counted. Vendor requests
// (type bits 0x40) go to VendorLocked; the others served are device GET_STATUS, GET_CONFIGURATION,
// endpoint GET_STATUS and CLEAR_FEATURE of an endpoint halt.
TransferStatus Board::Control(const SetupPacket& setup, std::vector<uint8_t>& data) {
  TransferStatus status = TransferStatus::Stall;
  {
    Lock lock(mutex_);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    if (link_ != Link::Attached || !CountTransferLocked(TransferKind::Control)) {
      status = TransferStatus::Disconnected;
    } else if (!powered_) {
      ++counters_.unanswered_while_unpowered;
      status = TransferStatus::NoResponse;
    } else if ((setup.bmRequestType & 0x60) == 0x40) {
      const uint64_t writes = counters_.eeprom_writes;
      status = VendorLocked(setup, data);
      // Only a write that was made raises eeprom_writes, so only it can hold the status stage; a
      // refusal while the part is busy returns at once.
      if (counters_.eeprom_writes != writes && eeprom_ack_ == EepromAck::AfterCycle) {
        // The firmware polls the part and holds the status stage until the cycle is over.
        const uint64_t generation = attach_generation_;
        const int64_t end = eeprom_busy_until_;
        while (hosted::Now() < end && link_ == Link::Attached && generation == attach_generation_) {
          WaitLocked(lock, end, transfer_waiters_);
        }
        // A detach, or a detach and reattach, during the cycle ends the request as disconnected
        // although the write itself was made.
        if (link_ != Link::Attached || generation != attach_generation_) {
          status = TransferStatus::Disconnected;
        }
      }
    } else if (setup.bmRequestType == 0x80 && setup.bRequest == 0x00 && setup.wValue == 0 &&
               setup.wIndex == 0 && setup.wLength >= 2) {
      data = {0x01, 0x00};  // GET_STATUS: self-powered
      status = TransferStatus::Ok;
    } else if (setup.bmRequestType == 0x80 && setup.bRequest == 0x08 && setup.wLength >= 1) {
      data = {configuration_};
      status = TransferStatus::Ok;
    } else if (setup.bmRequestType == 0x82 && setup.bRequest == 0x00 && setup.wLength >= 2 &&
               (setup.wIndex == wire::kEndpointIn || setup.wIndex == wire::kEndpointOut)) {
      const bool halted = setup.wIndex == wire::kEndpointIn ? in_halted_ : out_halted_;
      data = {static_cast<uint8_t>(halted ? 1 : 0), 0x00};
      status = TransferStatus::Ok;
    } else if (setup.bmRequestType == 0x02 && setup.bRequest == 0x01 && setup.wValue == 0 &&
               setup.wLength == 0) {
      if (setup.wIndex == wire::kEndpointIn) {
        in_halted_ = false;
        status = TransferStatus::Ok;
      } else if (setup.wIndex == wire::kEndpointOut) {
        out_halted_ = false;
        status = TransferStatus::Ok;
      }
    }
    if (status == TransferStatus::Stall) ++counters_.control_stalls;
    // An IN request that fails returns no data.
    if (status != TransferStatus::Ok && in) data.clear();
  }
  RunDisconnectHandler();
  return status;
}

// ---- Vendor requests -----------------------------------------------------------------------

TransferStatus Board::VendorLocked(const SetupPacket& setup, std::vector<uint8_t>& data) {
  // Requests that move no data need the vendor-out type, wLength 0, wIndex 0 and empty data. A
  // request matching no case, or failing its checks, falls through to Stall; all but CPU reset and
  // reboot also need the CPU out of reset.
  const bool out_no_data = setup.bmRequestType == wire::kVendorOut && setup.wLength == 0 &&
                           data.empty() && setup.wIndex == 0;
  const bool cpu_runs = firmware_ != FirmwareState::Held;
  switch (setup.bRequest) {
    case wire::REQ_CPU_RESET:
      if (!out_no_data || setup.wValue > 1) break;
      // wValue 1 puts the CPU in reset and drops the engine; 0 releases a held CPU into the boot
      // firmware, and on a CPU not held changes nothing yet still succeeds.
      if (setup.wValue == 1) {
        StopEngineLocked();
        CutPacketLocked();
        MoveFirmware(FirmwareState::Held);
      } else if (firmware_ == FirmwareState::Held) {
        MoveFirmware(FirmwareState::Boot);
      }
      NotifyLocked(transfer_waiters_);
      NotifyLocked(engine_waiters_);
      return TransferStatus::Ok;

    // Reboot returns to the boot firmware from any state, Held included, so the capture image must
    // be downloaded again.
    case wire::REQ_REBOOT:
      if (!out_no_data || setup.wValue != 0) break;
      StopEngineLocked();
      CutPacketLocked();
      MoveFirmware(FirmwareState::Boot);
      NotifyLocked(transfer_waiters_);
      NotifyLocked(engine_waiters_);
      return TransferStatus::Ok;

    case wire::REQ_REARM_ENDPOINTS:
      if (!out_no_data || setup.wValue != 0 || !cpu_runs) break;
      in_halted_ = false;
      out_halted_ = false;
      CutPacketLocked();
      NotifyLocked(transfer_waiters_);
      return TransferStatus::Ok;

    case wire::REQ_EEPROM_READ: {
      // The read must lie inside the part: wIndex + wLength may reach kEepromBytes but not pass
      // it, and wLength runs from 1 to kEepromReadMax.
      if (setup.bmRequestType != wire::kVendorIn || setup.wValue != wire::kEepromBusAddress ||
          setup.wLength == 0 || setup.wLength > wire::kEepromReadMax ||
          uint32_t{setup.wIndex} + setup.wLength > wire::kEepromBytes || !cpu_runs) {
        break;
      }
      if (hosted::Now() < eeprom_busy_until_) {
        ++counters_.eeprom_busy_refusals;  // the part does not answer its address
        break;
      }
      data.assign(eeprom_.begin() + setup.wIndex, eeprom_.begin() + setup.wIndex + setup.wLength);
      ++counters_.eeprom_reads;
      return TransferStatus::Ok;
    }

    case wire::REQ_EEPROM_WRITE: {
      if (setup.bmRequestType != wire::kVendorOut || setup.wValue != wire::kEepromBusAddress ||
          setup.wIndex != wire::kEepromBusAddress || data.size() != setup.wLength ||
          data.size() < 3 || data.size() > 2 + wire::kEepromWriteMax || !cpu_runs) {
        break;
      }
      // The first two data bytes are the address, high byte first; the rest are the bytes to
      // write, from 1 up to kEepromWriteMax of them.
      const uint32_t address = uint32_t{data[0]} << 8 | data[1];
      if (address >= wire::kEepromBytes) break;
      if (hosted::Now() < eeprom_busy_until_) {
        ++counters_.eeprom_busy_refusals;
        break;
      }
      // The part then refuses reads and writes, which stall and count as busy refusals, until
      // eeprom_cycle_ has passed.
      eeprom_busy_until_ = hosted::Now() + eeprom_cycle_;
      // Like the 24xx64 it models, a write that runs past its 32-byte page wraps to the page's
      // start instead of spilling into the next page.
      const uint32_t page = address & ~(wire::kEepromPageBytes - 1);
      for (size_t i = 2; i < data.size(); ++i) {
        // E.g. address 0x1E with four bytes and 32-byte pages writes 0x1E, 0x1F, 0x00, 0x01.
        const uint32_t at = page | ((address + static_cast<uint32_t>(i - 2)) & (wire::kEepromPageBytes - 1));
        eeprom_[at] = data[i];
      }
      ++counters_.eeprom_writes;
      return TransferStatus::Ok;
    }

    case wire::REQ_FIRMWARE_VERSION:
      if (setup.bmRequestType != wire::kVendorIn || setup.wValue != 0 || setup.wIndex != 0 ||
          setup.wLength == 0 || !cpu_runs) {
        break;
      }
      // Low byte first and cut to wLength, so a one-byte request gets the low byte only.
      data = {static_cast<uint8_t>(firmware_version_), static_cast<uint8_t>(firmware_version_ >> 8)};
      data.resize(std::min<size_t>(data.size(), setup.wLength));
      return TransferStatus::Ok;

    default:
      break;
  }
  return TransferStatus::Stall;
}

// ---- Pipe 0 --------------------------------------------------------------------------------

TransferStatus Board::BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length) {
  // The checks run in order: gone, unpowered, wrong endpoint or unconfigured or halted (stall),
  // the injected stall on the chosen transfer (which also halts the endpoint until cleared), then
  // the ignored range, which answers NoResponse without the board ever seeing the data. Only then
  // does it wait out the bus time and hand the bytes over.
  TransferStatus status = TransferStatus::Ok;
  {
    Lock lock(mutex_);
    const uint64_t generation = attach_generation_;
    if (link_ != Link::Attached || !CountTransferLocked(TransferKind::BulkOut)) {
      status = TransferStatus::Disconnected;
    } else if (!powered_) {
      ++counters_.unanswered_while_unpowered;
      status = TransferStatus::NoResponse;
    } else if (endpoint != wire::kEndpointOut || configuration_ == 0 || out_halted_) {
      status = TransferStatus::Stall;
    } else if (stall_out_at_ != 0 && counters_.bulk_out_transfers == stall_out_at_) {
      out_halted_ = true;
      status = TransferStatus::Stall;
    } else if (counters_.bulk_out_transfers >= ignore_out_from_ &&
               counters_.bulk_out_transfers < ignore_out_to_) {
      status = TransferStatus::NoResponse;
    } else {
      const int64_t end = BusTimeLocked(length);
      // The generation check ends the transfer as disconnected when the board was detached and
      // reattached during the wait, instead of delivering the bytes to the new attachment.
      while (hosted::Now() < end && link_ == Link::Attached && generation == attach_generation_) {
        WaitLocked(lock, end, transfer_waiters_);
      }
      if (link_ != Link::Attached || generation != attach_generation_) {
        status = TransferStatus::Disconnected;
      } else {
        HandleOutLocked(data, length);
      }
    }
  }
  RunDisconnectHandler();
  return status;
}

// Every block that reaches here is logged with its time, length and, from 12 bytes up, magic, slot
// and command. The verdict is decided in a fixed order: CPU held, hung (commands only), firmware
// image, boot or starting firmware, then the command checks of running firmware.
void Board::HandleOutLocked(const uint8_t* data, uint32_t length) {
  const std::span<const uint8_t> bytes(data, length);
  ReceivedBlock rec;
  rec.time = hosted::Now();
  rec.length = length;
  if (length >= 12) {
    rec.magic = wire::Get32(bytes, wire::kCommandMagicOffset);
    rec.slot = wire::Get32(bytes, wire::kCommandSlotOffset);
    rec.command = wire::Get32(bytes, wire::kCommandCodeOffset);
  }
  if (length >= wire::kSetModeEnd && rec.command == wire::CMD_SET_MODE) {
    rec.mode = wire::ModeFromBytes(bytes.subspan(wire::kCommandPayloadOffset));
  }

  // The boot firmware takes an image only as whole 512-byte packets: a transfer that ends in
  // a short packet ends the download before the image is complete, whatever it carries.
  const auto image = length % wire::kImagePacket == 0 ? firmware::Recognise(bytes) : std::nullopt;
  if (firmware_ == FirmwareState::Held) {
    rec.verdict = OutVerdict::CpuHeld;
    ++counters_.transfers_while_held;
  } else if (!image && HungLocked(rec.time)) {
    rec.verdict = OutVerdict::Hung;
  } else if (image) {
    // The capture firmware hands an image back to the boot firmware, so a reload needs no
    // reset sequence first.
    ++counters_.firmware_images;
    // With ready_attempt_ N, images from the Nth since SetFirmwareReadyAttempt on start the
    // firmware; earlier ones, and every image while N is 0, leave the board in Boot with
    // FirmwareNotReady. E.g. N 3: images one and two fail, the third starts.
    ++images_since_ready_knob_;
    if (ready_attempt_ != 0 && images_since_ready_knob_ >= ready_attempt_) {
      StartFirmwareLocked(image->version);
      rec.verdict = OutVerdict::Firmware;
    } else {
      StopEngineLocked();
      MoveFirmware(FirmwareState::Boot);
      rec.verdict = OutVerdict::FirmwareNotReady;
    }
  } else if (firmware_ == FirmwareState::Boot || firmware_ == FirmwareState::Starting) {
    // A well-formed command before the firmware runs, or anything sent while it starts, is
    // NoFirmware; other data that is not an image counts as a rejected download.
    if (firmware_ == FirmwareState::Starting ||
        (length == wire::kCommandBytes && rec.magic == wire::kCommandMagic)) {
      rec.verdict = OutVerdict::NoFirmware;
      ++counters_.commands_without_firmware;
    } else {
      rec.verdict = OutVerdict::FirmwareRejected;
      ++counters_.firmware_rejected;
    }
  } else {
    const bool known = rec.command == wire::CMD_SET_MODE || rec.command == wire::CMD_START ||
                       rec.command == wire::CMD_STOP || rec.command == wire::CMD_GET_STATUS;
    // The first failing check names the verdict, so a block of wrong length and wrong magic is
    // BadLength.
    if (length != wire::kCommandBytes) {
      rec.verdict = OutVerdict::BadLength;
    } else if (rec.magic != wire::kCommandMagic) {
      rec.verdict = OutVerdict::BadMagic;
    } else if (rec.slot >= wire::kSlots) {
      rec.verdict = OutVerdict::BadSlot;
    } else if (!known) {
      rec.verdict = OutVerdict::BadCommand;
    } else if (rec.command == wire::CMD_SET_MODE && rec.mode.restart != 0 &&
               rec.mode.block_size != wire::kBlockBytes) {
      // A restart sets the stream up afresh in 16 KiB blocks; any other block size would cut
      // packets where the host does not read them.
      rec.verdict = OutVerdict::BadBlockSize;
    } else {
      // The bytes after the payload must be zero: from kSetModeEnd for SET_MODE, from
      // kCommandPayloadOffset for the other commands.
      const size_t rest = rec.command == wire::CMD_SET_MODE ? wire::kSetModeEnd : wire::kCommandPayloadOffset;
      const bool clean = std::all_of(bytes.begin() + rest, bytes.end(), [](uint8_t b) { return b == 0; });
      rec.verdict = clean ? OutVerdict::Command : OutVerdict::NonZeroRest;
    }
    if (rec.verdict == OutVerdict::Command) {
      ++counters_.commands_executed;
      ExecuteCommandLocked(rec.slot, rec.command, rec.mode);
    } else {
      ++counters_.blocks_rejected;
    }
  }
  // Keeps only the newest kReceivedLogLimit blocks.
  if (received_.size() >= kReceivedLogLimit) received_.erase(received_.begin());
  received_.push_back(rec);
  NotifyLocked(transfer_waiters_);
  NotifyLocked(engine_waiters_);
}

void Board::ExecuteCommandLocked(uint32_t slot_number, uint32_t command, const wire::Mode& mode) {
  Slot& slot = slots_[slot_number];
  const int64_t now = hosted::Now();
  switch (command) {
    case wire::CMD_SET_MODE: {
      // A change of format or fdec changes the frame clock, so the slot's timing starts over even
      // without a restart.
      const bool timing = mode.format != slot.mode.format || mode.fdec != slot.mode.fdec;
      slot.mode = mode;
      if (slot.acquiring && mode.restart != 0) {
        // The engine restarts, but frames it already handed to the USB side are in the FIFO's
        // queue and may still go out, after the acknowledgement, in the mode they were taken.
        const uint32_t keep = old_frames_after_ack_.value_or(
            uint32_t(hosted::schedule::Choose(kOldFramesAfterModeAck, 3)));
        // E.g. keep 1 with three frames waiting: the two oldest are discarded and the newest may
        // still go out, in the old mode, after the acknowledgement.
        while (slot.waiting.size() > keep) {
          slot.waiting.pop_front();
          ++slot.counters.discarded;
        }
      }
      if (slot.acquiring && (mode.restart != 0 || timing)) RebaseSlotLocked(slot, now);
      // The acknowledgement is queued only for a restart and only while mode_ack_ is on.
      if (mode.restart != 0 && mode_ack_) QueueResponseLocked(slot_number, wire::RESP_MODE_ACK, 0, 0);
      break;
    }
    case wire::CMD_START:
      // A START while acquiring changes nothing; a fresh start numbers frames from 1, since each
      // capture increments frame_number before using it.
      if (!slot.acquiring) {
        slot.acquiring = true;
        slot.frame_number = 0;
        RebaseSlotLocked(slot, now);
      }
      break;
    case wire::CMD_STOP:
      if (slot.acquiring) {
        slot.acquiring = false;
        DiscardWaitingLocked(slot);
      }
      break;
    case wire::CMD_GET_STATUS:
      // With status_answer_ off, GET_STATUS executes but is never answered.
      if (status_answer_) {
        QueueResponseLocked(slot_number, wire::RESP_VIDEO_STATUS, VideoStatusLocked(slot_number),
                            video_status_aux_);
      }
      break;
    default:
      break;
  }
}

// FW_READY is never delayed. With answer_delay_ set, other answers go to late_answers_ and the
// capture thread is woken to take their due time as a deadline; immediate answers wake the bulk-in
// readers instead.
void Board::QueueResponseLocked(uint32_t slot, uint32_t kind, uint32_t status, uint32_t aux) {
  if (answer_delay_ > 0 && kind != wire::RESP_FW_READY) {
    late_answers_.push_back({hosted::Now() + answer_delay_, Response{slot, kind, status, aux}});
    NotifyLocked(engine_waiters_);
    return;
  }
  responses_.push_back(Response{slot, kind, status, aux});
  NotifyLocked(transfer_waiters_);
}

// The word holds the signal and acquiring flags, the 50 Hz flag when the mode's format is 2, and
// the frame number's low 16 bits above kStatusFrameShift; e.g. frame 70000 reports 4464.
uint32_t Board::VideoStatusLocked(uint32_t slot_number) const {
  const Slot& slot = slots_[slot_number];
  return (slot.signal.present ? wire::kStatusSignal : 0) |
         (slot.acquiring ? wire::kStatusAcquiring : 0) |
         (slot.mode.format == 2 ? wire::kStatus50Hz : 0) |
         ((slot.frame_number & 0xFFFF) << wire::kStatusFrameShift);
}

// ---- The capture engine --------------------------------------------------------------------

void Board::RebaseSlotLocked(Slot& slot, int64_t now) {
  // Captures after a rebase are timed 1, 2, ... frame times from the new base.
  slot.base_time = now;
  slot.captures_since_base = 0;
}

// Capture n lands at the base plus the phase plus FrameTime(n) scaled by the drift: e.g. nominal
// 400000 at 50 ppm gives 400020. __int128 keeps nominal times a million from overflowing.
int64_t Board::CaptureTimeLocked(const Slot& slot, uint32_t slot_number, uint64_t n) const {
  const SlotSignal& sig = slot.signal;
  const __int128 nominal = FrameTime(slot.mode, n);
  int64_t t = slot.base_time + sig.phase +
              static_cast<int64_t>(nominal * (1'000'000 + sig.drift_ppm) / 1'000'000);
  if (sig.jitter > 0) {
    // The same capture always gets the same jitter, so asking twice agrees.
    uint64_t x = n * 0x9E3779B97F4A7C15ull ^ (uint64_t{slot_number} << 56) ^
                 uint64_t(slot.base_time);
    // The value depends only on n, the slot and the base time, and the remainder modulo jitter + 1
    // adds 0 to jitter ticks, so NextCaptureLocked and CaptureDueLocked compute the same time.
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    t += static_cast<int64_t>(x % uint64_t(sig.jitter + 1));
  }
  return t;
}

// Earliest next capture among slots that acquire and have a signal; nothing when there is none, so
// the thread's deadline then comes from other events only.
std::optional<int64_t> Board::NextCaptureLocked() const {
  std::optional<int64_t> next;
  for (uint32_t n = 0; n < wire::kSlots; ++n) {
    const Slot& s = slots_[n];
    if (!s.acquiring || !s.signal.present) continue;
    const int64_t t = CaptureTimeLocked(s, n, s.captures_since_base + 1);
    if (!next || t < *next) next = t;
  }
  return next;
}

// Catches up every capture due by now, so after a long wait several frames per slot appear at
// once. Frame numbers count dropped frames as well, so a gap in the sent numbers shows a drop.
void Board::CaptureDueLocked(int64_t now) {
  bool captured = false;
  for (uint32_t n = 0; n < wire::kSlots; ++n) {
    Slot& s = slots_[n];
    while (s.acquiring && s.signal.present) {
      const int64_t t = CaptureTimeLocked(s, n, s.captures_since_base + 1);
      if (t > now) break;
      ++s.captures_since_base;
      ++s.frame_number;
      ++s.counters.captured;
      if (s.waiting.size() >= kFramesWaitingPerSlot) {
        // The engine keeps the freshest pictures: the oldest waiting frame is overwritten.
        s.waiting.pop_front();
        ++s.counters.dropped;
      }
      s.waiting.push_back(PendingFrame{s.frame_number, t, s.mode});
      captured = true;
    }
  }
  if (captured) NotifyLocked(transfer_waiters_);
}

// The thread holds the lock except while it waits or runs the disconnect handler. Each round it
// fires a due timed disconnect; otherwise it applies firmware events and due captures and waits
// until the earliest of the next capture, firmware event and disconnect time. With none, or while
// not attached, it waits until notified; it leaves once Detach sets stopping_.
void Board::CaptureThread() {
  Lock lock(mutex_);
  // The id lets Detach recognise a call from the disconnect handler on this thread and not join
  // the thread from itself.
  capture_thread_id_ = std::this_thread::get_id();
  while (!stopping_) {
    const int64_t now = hosted::Now();
    if (link_ == Link::Attached && disconnect_time_ && now >= *disconnect_time_) {
      GoneLocked();
      lock.unlock();
      RunDisconnectHandler();
      lock.lock();
      continue;
    }
    std::optional<int64_t> deadline;
    if (link_ == Link::Attached) {
      std::optional<int64_t> event = FirmwareEventsLocked(now);
      CaptureDueLocked(now);
      deadline = NextCaptureLocked();
      if (event && (!deadline || *event < *deadline)) deadline = event;
      if (disconnect_time_ && (!deadline || *disconnect_time_ < *deadline)) deadline = disconnect_time_;
    }
    WaitLocked(lock, deadline, engine_waiters_);
  }
  capture_thread_id_ = std::thread::id();
}

// ---- Pipe 1 --------------------------------------------------------------------------------

bool Board::EnsurePacketLocked() {
  // True when packet_ has bytes left to send. A hang or silence sends nothing; an unfinished
  // packet goes on; otherwise responses go before any frame, then frames one slot at a time.
  const int64_t now = hosted::Now();
  if (HungLocked(now) || SilentLocked(now)) return false;
  if (packet_ && packet_->offset < packet_->bytes.size()) return true;
  ReleasePacketLocked();
  if (!responses_.empty()) {
    const Response r = responses_.front();
    responses_.pop_front();
    BuildResponseLocked(r);
    return true;
  }
  // The slots take turns: when the bus cannot carry every capture, each slot still gets its
  // share instead of the slot whose captures happen to fall later starving.
  Slot* oldest = nullptr;
  uint32_t oldest_slot = 0;
  for (uint32_t k = 0; k < wire::kSlots; ++k) {
    // E.g. next_slot_ 2 with frames waiting only in slots 0 and 3: slot 3 is served and next_slot_
    // becomes (3 + 1) % kSlots.
    const uint32_t n = (next_slot_ + k) % wire::kSlots;
    if (!slots_[n].waiting.empty()) {
      oldest = &slots_[n];
      oldest_slot = n;
      break;
    }
  }
  if (oldest == nullptr) return false;
  next_slot_ = (oldest_slot + 1) % wire::kSlots;
  const PendingFrame frame = oldest->waiting.front();
  oldest->waiting.pop_front();
  BuildFrameLocked(oldest_slot, frame);
  return true;
}

// Ids grow with every packet, so BulkIn can tell whether the packet it was sending is still the
// one in flight.
Board::Packet Board::FramePacketLocked(uint32_t slot, const PendingFrame& frame) {
  Packet p;
  p.id = ++next_packet_id_;
  p.kind = PacketKind::Frame;
  p.slot = slot;
  p.frame_number = frame.number;
  p.capture_time = frame.time;
  return p;
}

// A response fills one whole block, zero apart from the marker and its four fields.
void Board::BuildResponseLocked(const Response& r) {
  Packet p;
  p.id = ++next_packet_id_;
  p.kind = PacketKind::Response;
  p.slot = r.slot;
  p.bytes.assign(wire::kBlockBytes, 0);
  wire::Put32(p.bytes, wire::kResponseMarkerOffset, wire::kResponseMarker);
  wire::Put32(p.bytes, wire::kResponseSlot, r.slot);
  wire::Put32(p.bytes, wire::kResponseKind, r.kind);
  wire::Put32(p.bytes, wire::kResponseStatus, r.status);
  wire::Put32(p.bytes, wire::kResponseAux, r.aux);
  packet_ = std::move(p);
}

// Takes the current fault set while frames remain in faults_; kForever applies it to every frame.
// A clean frame first tries the replay buffer. Otherwise the image is drawn and laid out as
// garbage blocks, then the header at header_offset (at most one block less a byte) into the first
// frame block, padded to whole blocks.
void Board::BuildFrameLocked(uint32_t slot, const PendingFrame& frame) {
  FrameFaults f{0, 0, 0, 0, 0};
  if (faults_.frames > 0) {
    f = faults_;
    if (faults_.frames != kForever) --faults_.frames;
  }
  const PictureInfo info{options_.board_number, slot, frame.number, ControlsOfMode(frame.mode),
                         marker_rows_};
  const bool clean = f.oversize_bytes == 0 && f.truncate_blocks == 0 && f.header_offset == 0 &&
                     f.garbage_blocks == 0;
  if (clean && ReplayFrameLocked(slot, frame, info)) return;
  const std::vector<uint8_t> image = FrameImage(frame.mode, info);
  const FrameFormat format = FormatOfMode(frame.mode);
  // E.g. header and image of 20000 bytes in 16384-byte blocks give size 32768; with offset 100,
  // frame_bytes rounds 32868 up to 49152.
  const uint32_t size = wire::RoundUpToBlock(uint64_t{wire::kFrameHeaderBytes} + image.size());
  const uint32_t offset = std::min(f.header_offset, wire::kBlockBytes - 1);

  Packet p = FramePacketLocked(slot, frame);
  p.first_frame_block = f.garbage_blocks;
  const size_t garbage = size_t{f.garbage_blocks} * wire::kBlockBytes;
  const size_t frame_bytes = wire::RoundUpToBlock(uint64_t{offset} + size);
  p.bytes.assign(garbage + frame_bytes, 0);
  for (size_t i = 0; i < garbage; ++i) {
    // The noise is a shift-xor sequence whose state garbage_seed_ carries from frame to frame.
    garbage_seed_ ^= garbage_seed_ << 13;
    garbage_seed_ ^= garbage_seed_ >> 17;
    garbage_seed_ ^= garbage_seed_ << 5;
    const uint8_t b = static_cast<uint8_t>(garbage_seed_);
    // Every marker has 0x48 as its last byte, so noise without that byte holds none; the
    // marker words below are put in on purpose.
    p.bytes[i] = IsMarkerFree(b) ? b : 0x49;
  }
  if (f.garbage_markers) {
    for (size_t block = 0; block < f.garbage_blocks; ++block) {
      const std::span<uint8_t> g = std::span(p.bytes).subspan(block * wire::kBlockBytes, wire::kBlockBytes);
      const uint64_t n = garbage_blocks_built_++;
      // Counting garbage blocks across all frames, even ones start with a marker word, a frame
      // marker when the count divides by 4 and a response marker otherwise; every block also holds
      // a frame marker at a word-aligned place in its first half and a response marker half a
      // block further on.
      if (n % 2 == 0) wire::Put32(g, 0, n % 4 == 0 ? wire::kFrameMarker : wire::kResponseMarker);
      garbage_seed_ ^= garbage_seed_ << 13;
      garbage_seed_ ^= garbage_seed_ >> 17;
      garbage_seed_ ^= garbage_seed_ << 5;
      const size_t inside = 4 + (garbage_seed_ % (wire::kBlockBytes / 8 - 1)) * 4;  // 4 .. 8188
      wire::Put32(g, inside, wire::kFrameMarker);
      wire::Put32(g, inside + wire::kBlockBytes / 2, wire::kResponseMarker);
    }
  }
  const std::span<uint8_t> header = std::span(p.bytes).subspan(garbage + offset);
  wire::Put32(header, wire::kHeaderMarker, wire::kFrameMarker);
  wire::Put32(header, wire::kHeaderSlot, slot);
  wire::Put32(header, wire::kHeaderFrameNumber, frame.number);
  // The size field adds oversize_bytes, so an oversize fault claims more bytes than are sent.
  wire::Put32(header, wire::kHeaderSize, size + f.oversize_bytes);
  wire::Put32(header, wire::kHeaderImageBytes, static_cast<uint32_t>(image.size()));
  wire::Put32(header, wire::kHeaderColor, frame.mode.color);
  wire::Put32(header, wire::kHeaderWidth, format.width);
  wire::Put32(header, wire::kHeaderHeight, format.height);
  wire::Put64(header, wire::kHeaderCaptureTime, static_cast<uint64_t>(frame.time));
  std::memcpy(header.data() + wire::kFrameHeaderBytes, image.data(), image.size());
  if (f.truncate_blocks > 0) {
    const size_t blocks = frame_bytes / wire::kBlockBytes;
    // Truncation keeps at least one block: e.g. 3 blocks with truncate_blocks 5 keep 1, with 1
    // keep 2; truncated is set only when something was cut.
    const size_t keep = blocks > f.truncate_blocks ? blocks - f.truncate_blocks : 1;
    p.truncated = keep < blocks;
    p.bytes.resize(garbage + keep * wire::kBlockBytes);
  }
  // Only clean frames outside the JPEG layout are kept for replay.
  p.replayable = clean && format.layout != Layout::Jpeg;
  p.mode = frame.mode;
  p.info = info;
  p.image_bytes = static_cast<uint32_t>(image.size());
  packet_ = std::move(p);
}

// Reuses the slot's saved packet when mode, board, slot and marker rows match and it holds the
// whole image; RedrawFrameNumber updates the picture in place, then the frame number and capture
// time are patched. Taking the buffer empties the slot's replay until this packet is released
// again.
bool Board::ReplayFrameLocked(uint32_t slot, const PendingFrame& frame, const PictureInfo& info) {
  Slot& s = slots_[slot];
  const PictureInfo& was = s.replay_info;
  if (s.replay.empty() || !(s.replay_mode == frame.mode) || was.board != info.board ||
      was.slot != info.slot || was.marker_rows != info.marker_rows ||
      s.replay.size() < uint64_t{wire::kFrameHeaderBytes} + s.replay_image_bytes) {
    return false;
  }
  const std::span<uint8_t> image =
      std::span(s.replay).subspan(wire::kFrameHeaderBytes, s.replay_image_bytes);
  // The controls come from the mode, which matched; the rest of the packet (header fields
  // but two, zero padding) is the same for every frame of the mode.
  if (!RedrawFrameNumber(frame.mode, info, image)) return false;
  Packet p = FramePacketLocked(slot, frame);
  p.bytes = std::move(s.replay);
  s.replay.clear();
  wire::Put32(p.bytes, wire::kHeaderFrameNumber, frame.number);
  wire::Put64(p.bytes, wire::kHeaderCaptureTime, static_cast<uint64_t>(frame.time));
  p.replayable = true;
  p.mode = frame.mode;
  p.info = info;
  p.image_bytes = s.replay_image_bytes;
  packet_ = std::move(p);
  return true;
}

// Called when the last byte has left or been lost. A damaged frame counts as discarded, a
// truncated one as truncated, and only a whole one as sent, its number kept (newest
// kSentNumbersLimit) and, when recording, its host clock time stored next to its simulated capture
// time.
void Board::FinishPacketLocked() {
  if (packet_->kind == PacketKind::Response) {
    ++counters_.responses_sent;
  } else {
    Slot& s = slots_[packet_->slot];
    if (packet_->damaged) {
      ++s.counters.discarded;  // part of it went to a failed transfer: the host never has it whole
    } else if (packet_->truncated) {
      ++s.counters.truncated;
    } else {
      ++s.counters.sent;
      s.counters.last_sent_number = packet_->frame_number;
      if (s.sent_numbers.size() >= kSentNumbersLimit) s.sent_numbers.pop_front();
      s.sent_numbers.push_back(packet_->frame_number);
      if (record_timings_) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        timings_.push_back(
            FrameTiming{packet_->slot, packet_->frame_number, packet_->capture_time,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()});
      }
    }
  }
  ReleasePacketLocked();
}

// *length drops to 0 first, so every failure returns no data. The transfer takes a ticket, waits
// for its turn, power, a configuration and a packet, then moves at most the rest of the current
// block: e.g. offset 16000 in a 16384-byte block with room 65536 sends 384 bytes, so no transfer
// crosses a block boundary.
TransferStatus Board::BulkIn(uint8_t endpoint, uint8_t* data, uint32_t* length) {
  TransferStatus status = TransferStatus::Ok;
  const uint32_t room = *length;
  *length = 0;
  {
    Lock lock(mutex_);
    const uint64_t generation = attach_generation_;
    const uint64_t cancel = in_cancel_generation_;
    const auto gone = [&] { return link_ != Link::Attached || generation != attach_generation_; };
    if (link_ != Link::Attached || !CountTransferLocked(TransferKind::BulkIn)) {
      status = TransferStatus::Disconnected;
    } else if (endpoint != wire::kEndpointIn || configuration_ == 0 || in_halted_) {
      status = TransferStatus::Stall;
    } else if (stall_in_at_ != 0 && counters_.bulk_in_transfers == stall_in_at_ &&
               stall_in_packets_ == 0) {
      // A stall with no packets halts the endpoint before any data; with packets, the transfer
      // sends that many and stalls further down.
      in_halted_ = true;
      status = TransferStatus::Stall;
    } else {
      // Transfers are served in the order they were started, as a host controller works
      // through one endpoint's queue: the oldest waiting transfer owns the endpoint.
      const uint64_t number = counters_.bulk_in_transfers;
      // Tickets keep the start order: only the front of in_queue_ may build a packet or send from
      // it.
      const uint64_t ticket = ++in_tickets_;
      in_queue_.push_back(ticket);
      for (;;) {
        // An unpowered board NAKs: the read waits for the power to come back.
        while (!gone() && cancel == in_cancel_generation_ && !in_halted_ && configuration_ != 0 &&
               (!powered_ || in_queue_.empty() || in_queue_.front() != ticket ||
                !EnsurePacketLocked())) {
          WaitLocked(lock, std::nullopt, transfer_waiters_);
        }
        if (gone()) { status = TransferStatus::Disconnected; break; }
        if (cancel != in_cancel_generation_) { status = TransferStatus::Cancelled; break; }
        if (in_halted_ || configuration_ == 0) { status = TransferStatus::Stall; break; }

        const uint64_t id = packet_->id;
        const size_t at = packet_->offset;
        const size_t block_left = wire::kBlockBytes - at % wire::kBlockBytes;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, block_left));
        // number is this transfer's own count, fixed at entry, so the injected short end and stall
        // hit exactly the chosen transfer.
        if (short_in_at_ != 0 && number == short_in_at_) {
          n = std::min<uint32_t>(n, short_in_packets_ * PacketBytesLocked());
        }
        const bool stalls = stall_in_at_ != 0 && number == stall_in_at_;
        if (stalls) n = std::min<uint32_t>(n, stall_in_packets_ * PacketBytesLocked());
        // begin is when this transfer's data starts on the bus, after earlier booked time, so a
        // cancel measures its loss from there.
        const int64_t begin = bandwidth_ ? std::max(hosted::Now(), bus_free_at_) : hosted::Now();
        const int64_t end = BusTimeLocked(n);
        while (hosted::Now() < end && !gone() && cancel == in_cancel_generation_) {
          WaitLocked(lock, end, transfer_waiters_);
        }
        if (gone()) { status = TransferStatus::Disconnected; break; }
        if (cancel != in_cancel_generation_) {
          // A cancel during the bus time loses the whole packets already on the bus and leaves the
          // frame damaged.
          LoseSentPacketsLocked(id, at, n, begin, end, hosted::Now());
          status = TransferStatus::Cancelled;
          break;
        }
        // A reset of the endpoint while the data was on its way took the packet with it:
        // start over with whatever the FIFO holds now.
        if (!packet_ || packet_->id != id || packet_->offset != at) continue;
        if (stalls) {
          // All of a stalling transfer's packets reached the bus and are lost to the host.
          LoseSentPacketsLocked(id, at, n, begin, end, end);
          in_halted_ = true;
          status = TransferStatus::Stall;
          break;
        }

        Packet& packet = *packet_;
        std::memcpy(data, packet.bytes.data() + at, n);
        packet.offset += n;
        *length = n;
        if (packet.offset % wire::kBlockBytes == 0) {
          ++counters_.blocks_sent;
          // Blocks up to first_frame_block are garbage blocks of a faulted frame.
          if (packet.offset / wire::kBlockBytes <= packet.first_frame_block) ++counters_.garbage_blocks_sent;
        }
        if (packet.offset == packet.bytes.size()) FinishPacketLocked();
        break;
      }
      // Leaving the queue and notifying starts the next transfer's turn.
      std::erase(in_queue_, ticket);
      NotifyLocked(transfer_waiters_);
    }
  }
  RunDisconnectHandler();
  return status;
}

uint32_t Board::PacketBytesLocked() const {
  return attached_full_speed_ ? wire::kFullSpeedPacket : wire::kHighSpeedPacket;
}

// Does nothing when the packet changed since the transfer began or no time passed. Bytes on the
// bus grow evenly from begin to end and only whole packets count: e.g. n 16384, begin 0, end 1000,
// now 510 with 512-byte packets gives on_bus 8355 and loses 8192, 16 packets.
void Board::LoseSentPacketsLocked(uint64_t id, size_t at, uint32_t n, int64_t begin,
                                  int64_t end, int64_t now) {
  if (!packet_ || packet_->id != id || packet_->offset != at || n == 0 || now <= begin) return;
  // The packets leave the FIFO one after the other over the transfer's bus time; a packet is
  // gone once it is wholly on the bus.
  const uint64_t on_bus = end <= begin || now >= end
                              ? n
                              : uint64_t{n} * uint64_t(now - begin) / uint64_t(end - begin);
  const uint32_t packet = PacketBytesLocked();
  const uint32_t lost = static_cast<uint32_t>(std::min<uint64_t>(n, on_bus / packet * packet));
  if (lost == 0) return;
  packet_->offset += lost;
  packet_->damaged = true;
  counters_.bytes_lost_to_failed_reads += lost;
  if (packet_->offset == packet_->bytes.size()) FinishPacketLocked();
}

// Every bulk-in transfer under way sees its generation change and ends Cancelled; transfers
// started later take the new value and are unaffected.
void Board::CancelIn(uint8_t endpoint) {
  Lock lock(mutex_);
  if (endpoint != wire::kEndpointIn) return;
  ++in_cancel_generation_;
  NotifyLocked(transfer_waiters_);
}

// ---- Knobs ---------------------------------------------------------------------------------

void Board::SetFullSpeed(bool full_speed) {
  // Takes effect at the next Attach, which copies full_speed_ into attached_full_speed_.
  Lock lock(mutex_);
  full_speed_ = full_speed;
}

void Board::SetBandwidthModel(bool on) {
  Lock lock(mutex_);
  bandwidth_ = on;
}

// 0, or anything above kHighSpeedBytesPerSecond, means the full high-speed rate; the rate applies
// only while attached at high speed.
void Board::SetBusRate(uint64_t bytes_per_second) {
  Lock lock(mutex_);
  high_speed_rate_ = bytes_per_second == 0 || bytes_per_second > kHighSpeedBytesPerSecond
                         ? kHighSpeedBytesPerSecond
                         : bytes_per_second;
}

uint64_t Board::BusRate() const {
  Lock lock(mutex_);
  return high_speed_rate_;
}

// Restarts the image count, so N counts images from this call.
void Board::SetFirmwareReadyAttempt(uint32_t n) {
  Lock lock(mutex_);
  ready_attempt_ = n;
  images_since_ready_knob_ = 0;
}

// Takes effect at the next firmware start; a boot already under way keeps its times.
void Board::SetFirmwareBoot(int64_t boot_time, int64_t ready_step) {
  Lock lock(mutex_);
  boot_time_ = boot_time;
  ready_step_ = ready_step;
}

// at is in hosted::Now time and replaces any earlier hang; hung_seen_ is cleared so the new hang
// discards the engine when it begins, and the thread is woken to take the start as a deadline.
void Board::FirmwareHangAt(int64_t at, int64_t span) {
  Lock lock(mutex_);
  hang_from_ = at;
  hang_span_ = span;
  hung_seen_ = false;
  NotifyLocked(engine_waiters_);
}

void Board::SilenceAt(int64_t at, int64_t span) {
  Lock lock(mutex_);
  silence_from_ = at;
  silence_span_ = span;
  NotifyLocked(engine_waiters_);
}

// Applies to answers queued from now on; delayed ones keep their times.
void Board::SetAnswerDelay(int64_t delay) {
  Lock lock(mutex_);
  answer_delay_ = delay;
}

// With EepromAck::AfterCycle, Control holds a successful write until eeprom_cycle_ has passed.
void Board::SetEepromWrite(int64_t cycle, EepromAck ack) {
  Lock lock(mutex_);
  eeprom_cycle_ = cycle;
  eeprom_ack_ = ack;
}

void Board::SetModeAcknowledge(bool on) {
  Lock lock(mutex_);
  mode_ack_ = on;
}

void Board::SetStatusAnswer(bool on) {
  Lock lock(mutex_);
  status_answer_ = on;
}

// nth counts from now: 1 is the next bulk-in transfer and 0 disarms; with packets 0 the endpoint
// halts before any data.
void Board::StallBulkIn(uint64_t nth, uint32_t packets) {
  Lock lock(mutex_);
  stall_in_at_ = nth == 0 ? 0 : counters_.bulk_in_transfers + nth;
  stall_in_packets_ = packets;
}

// Same counting as StallBulkIn; the chosen transfer ends after at most packets whole packets,
// without a halt.
void Board::EndBulkInShort(uint64_t nth, uint32_t packets) {
  Lock lock(mutex_);
  short_in_at_ = nth == 0 ? 0 : counters_.bulk_in_transfers + nth;
  short_in_packets_ = packets;
}

void Board::StallBulkOut(uint64_t nth) {
  Lock lock(mutex_);
  stall_out_at_ = nth == 0 ? 0 : counters_.bulk_out_transfers + nth;
}

// E.g. with 7 bulk-out transfers counted, nth 2 and count 3 ignore transfers 9, 10 and 11; the end
// saturates at UINT64_MAX.
void Board::IgnoreBulkOut(uint64_t nth, uint64_t count) {
  Lock lock(mutex_);
  if (nth == 0 || count == 0) {
    ignore_out_from_ = ignore_out_to_ = 0;
    return;
  }
  ignore_out_from_ = counters_.bulk_out_transfers + nth;
  ignore_out_to_ = count > UINT64_MAX - ignore_out_from_ ? UINT64_MAX : ignore_out_from_ + count;
}

// The time is absolute; the capture thread wakes to take it as a deadline, and each transfer
// checks it as well.
void Board::DisconnectAt(int64_t time) {
  Lock lock(mutex_);
  disconnect_time_ = time;
  NotifyLocked(engine_waiters_);
}

void Board::DisconnectAtTransfer(uint64_t nth, TransferKind kind) {
  Lock lock(mutex_);
  disconnect_kind_ = kind;
  uint64_t base = transfers_any_;
  if (kind == TransferKind::Control) base = counters_.control_transfers;
  if (kind == TransferKind::BulkOut) base = counters_.bulk_out_transfers;
  if (kind == TransferKind::BulkIn) base = counters_.bulk_in_transfers;
  // The target counts from the current total of the chosen kind, or of all transfers for Any; nth
  // 0 disarms.
  disconnect_transfer_ = nth == 0 ? 0 : base + nth;
}

void Board::SetFrameFaults(const FrameFaults& faults) {
  Lock lock(mutex_);
  faults_ = faults;
}

void Board::SetOldFramesAfterModeAck(std::optional<uint32_t> n) {
  Lock lock(mutex_);
  // nullopt goes back to the number drawn through the schedule at each restart.
  old_frames_after_ack_ = n;
}

void Board::SetMarkerRows(bool on) {
  Lock lock(mutex_);
  marker_rows_ = on;
}

void Board::SetSlotSignal(uint32_t slot, const SlotSignal& signal) {
  Lock lock(mutex_);
  // A slot out of range throws from at().
  Slot& s = slots_.at(slot);
  // A signal that comes back starts the slot's frame clock over from now.
  if (signal.present && !s.signal.present && s.acquiring) RebaseSlotLocked(s, hosted::Now());
  s.signal = signal;
  NotifyLocked(engine_waiters_);
}

void Board::SetVideoStatusAux(uint32_t aux) {
  Lock lock(mutex_);
  video_status_aux_ = aux;
}

void Board::SetDisconnectHandler(std::function<void()> handler) {
  Lock lock(mutex_);
  // The handler runs after a GoneLocked, outside the lock, on whichever thread made the board go.
  disconnect_handler_ = std::move(handler);
}

// ---- Observation ---------------------------------------------------------------------------

Counters Board::GetCounters() const {
  // Observers return copies taken under the lock.
  Lock lock(mutex_);
  return counters_;
}

SlotCounters Board::GetSlotCounters(uint32_t slot) const {
  Lock lock(mutex_);
  return slots_.at(slot).counters;
}

std::vector<uint32_t> Board::SentFrameNumbers(uint32_t slot) const {
  Lock lock(mutex_);
  const auto& numbers = slots_.at(slot).sent_numbers;
  return {numbers.begin(), numbers.end()};
}

std::vector<ReceivedBlock> Board::ReceivedBlocks() const {
  Lock lock(mutex_);
  return received_;
}

void Board::RecordFrameTimings(bool on) {
  Lock lock(mutex_);
  record_timings_ = on;
}

std::vector<FrameTiming> Board::TakeFrameTimings() {
  Lock lock(mutex_);
  // Hands over the timings recorded so far and leaves the list empty.
  return std::exchange(timings_, {});
}

wire::Mode Board::SlotMode(uint32_t slot) const {
  Lock lock(mutex_);
  return slots_.at(slot).mode;
}

bool Board::Acquiring(uint32_t slot) const {
  Lock lock(mutex_);
  return slots_.at(slot).acquiring;
}

FirmwareState Board::GetFirmwareState() const {
  Lock lock(mutex_);
  return firmware_;
}

uint16_t Board::FirmwareVersion() const {
  Lock lock(mutex_);
  return firmware_version_;
}

bool Board::Attached() const {
  Lock lock(mutex_);
  return link_ == Link::Attached;
}

uint8_t Board::Configuration() const {
  Lock lock(mutex_);
  return configuration_;
}

bool Board::InHalted() const {
  Lock lock(mutex_);
  return in_halted_;
}

bool Board::OutHalted() const {
  Lock lock(mutex_);
  return out_halted_;
}

std::vector<uint8_t> Board::EepromImage() const {
  Lock lock(mutex_);
  return {eeprom_.begin(), eeprom_.end()};
}

void Board::LoadEepromImage(const std::vector<uint8_t>& image) {
  Lock lock(mutex_);
  // A shorter image overwrites only the start of the part; a longer one is cut to its size.
  std::copy_n(image.begin(), std::min(image.size(), eeprom_.size()), eeprom_.begin());
}

uint64_t DrawBusRate() {
  // Picks one of kBusRateChoices through the schedule's kBusRate choice, so schedule exploration
  // varies the rate.
  return kBusRateChoices[hosted::schedule::Choose(kBusRate, int(std::size(kBusRateChoices)))];
}

SlotSignal DrawSlotSignal() {
  using hosted::schedule::Choose;
  // Each field comes from its own schedule choice, so phase, drift and jitter vary independently
  // between runs.
  return {.present = true,
          .phase = kSlotPhaseChoices[Choose(kSlotPhase, int(std::size(kSlotPhaseChoices)))],
          .drift_ppm = kSlotDriftChoices[Choose(kSlotDrift, int(std::size(kSlotDriftChoices)))],
          .jitter = kSlotJitterChoices[Choose(kSlotJitter, int(std::size(kSlotJitterChoices)))]};
}

bool InstallFirmware() {
  // Writes the default firmware image at the host location of the same system path that machine.h
  // names as kFirmwarePath, returning InstallImage's result.
  return firmware::InstallImage(hosted::HostPath(u"\\SystemRoot\\system32\\drivers\\f4817usb.bin"));
}

}  // namespace sim
