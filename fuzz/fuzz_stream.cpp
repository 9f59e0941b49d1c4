// The bulk-in stream parser and the frame hand-off, driven as the read completion and a pin
// drive them: the input sets up the four slots (acquiring, paused, the mode that gives the
// frame limit, a pin or none, frame memory missing) and then plays a script of blocks fed to
// ParseStream, frames taken, held and released as a pin's processing does it, and the slot
// changes that starts, stops, pauses, resumes and mode changes make. After every step the
// slots' bookkeeping is checked whole: positions in range, buffer states valid, each complete
// buffer either queued once or held by the pin, nothing held that the parser touched.
#include <array>
#include <memory>

#include "acquisition/acquisition.h"
#include "protocol/protocol.h"
#include "support/fuzz_support.h"

namespace {

// Wire words the script writes into blocks; the parser must recognise them by its own names.
constexpr uint32_t kFrameMarker = 0x4817DA4A;
constexpr uint32_t kResponseMarker = 0x4817ACAC;
// Enough blocks for a few of the largest frames (50 blocks each) per input.
constexpr ULONG kBlockBudget = 200;

struct World {
  Board board;
  DeviceExtension device;
  KSPIN_LOCK lock = 0;
  KIRQL lock_irql = 0;
  std::array<std::array<FrameQueueEntry, FRAME_QUEUE_CAPACITY>, CHANNEL_COUNT> entries{};
  std::array<std::array<std::unique_ptr<UCHAR[]>, FRAME_BUFFER_COUNT>, CHANNEL_COUNT> memory;
  std::array<uint64_t, CHANNEL_COUNT> pin_tokens{};
  std::unique_ptr<UCHAR[]> block;
  // By slot: the buffer the pin holds (taken, not yet released), or -1.
  std::array<LONG, CHANNEL_COUNT> held{};
  // By slot: the frame number of the last frame the pin took since the slot's start.
  std::array<ULONG, CHANNEL_COUNT> last_taken{};
  // Blocks parsed for this input: a budget keeps one input to a few frames' worth.
  ULONG blocks = 0;
};

World& TheWorld() {
  static World* world = [] {
    World* w = new World();
    for (auto& slot : w->memory) {
      for (auto& buffer : slot) buffer = std::make_unique<UCHAR[]>(FRAME_BUFFER_BYTES);
    }
    w->block = std::make_unique<UCHAR[]>(TRANSFER_BYTES);
    return w;
  }();
  return *world;
}

ULONG LimitFromMode(fuzz::Input& in) {
  ChannelMode mode = {};
  mode.format = in.Byte() % 4;
  mode.scale = in.Byte() % 6;
  mode.color = in.Byte() & 1 ? MODE_COLOR_GREY : 2;
  return FrameTransferSize(&mode);
}

// The Board as BoardInit and the slot starts leave it, shaped by the input's first bytes.
void SetUp(World& w, fuzz::Input& in) {
  std::memset(&w.board, 0, sizeof(w.board));
  std::memset(&w.device, 0, sizeof(w.device));
  w.board.lock = &w.lock;
  w.board.lock_irql = &w.lock_irql;
  w.board.device = &w.device;
  w.device.board = &w.board;
  KeInitializeSpinLock(&w.lock);
  KeInitializeEvent(&w.device.ready_event, NotificationEvent, FALSE);
  for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
    KeInitializeEvent(&w.device.mode_events[slot], NotificationEvent, FALSE);
    KeInitializeEvent(&w.device.status_events[slot], NotificationEvent, FALSE);
    uint8_t flags = in.Byte();
    w.board.acquiring[slot] = flags & 1;
    w.board.paused[slot] = (flags >> 1) & 1;
    w.board.frame_limit[slot] = LimitFromMode(in);
    w.board.rings[slot].buffer_count = FRAME_BUFFER_COUNT;
    for (ULONG i = 0; i < FRAME_BUFFER_COUNT; ++i) {
      w.board.rings[slot].buffers[i].data = w.memory[slot][i].get();
    }
    // Frame memory that is gone (freed buffers): the parser must refuse to copy into it.
    if (flags & 4) w.board.rings[slot].buffers[(flags >> 4) % FRAME_BUFFER_COUNT].data = nullptr;
    w.board.queues[slot].capacity = FRAME_QUEUE_CAPACITY;
    w.board.queues[slot].entries = w.entries[slot].data();
    KeInitializeSpinLock(&w.board.queues[slot].queue_lock);
    w.board.pins[slot] = (flags & 8) ? nullptr : reinterpret_cast<PVOID>(&w.pin_tokens[slot]);
    w.held[slot] = -1;
    w.last_taken[slot] = 0;
  }
  w.board.need_header = 1;
  w.blocks = 0;
  // The parser repairs a stream slot out of range at entry; let the input try it.
  w.board.stream_slot = in.Byte() % 6;
  PipeTransfer& transfer = w.board.in_transfers[0];
  transfer.length = TRANSFER_BYTES;
  transfer.transferred = TRANSFER_BYTES;
  transfer.capacity = TRANSFER_BYTES;
  transfer.buffer = w.block.get();
  transfer.board = &w.board;
  transfer.device = &w.device;
  transfer.on_complete = ParseStream;
}

void PutWord(UCHAR* block, ULONG offset, uint32_t value) {
  for (ULONG i = 0; i < 4 && offset + i < TRANSFER_BYTES; ++i) block[offset + i] = UCHAR(value >> (8 * i));
}

// One block (or a run of plain data blocks) of the stream, described by the input.
void FeedBlocks(World& w, fuzz::Input& in) {
  uint8_t kind = in.Byte();
  UCHAR* block = w.block.get();
  std::memset(block, in.Byte(), TRANSFER_BYTES);
  ULONG offset = (kind & 0x10) ? in.U16() % TRANSFER_BYTES : 0;
  ULONG repeat = 1;
  switch (kind & 3) {
    case 0: {  // a frame header
      uint32_t slot = in.Byte();
      if (slot < 0x80) slot %= 4;
      uint8_t how = in.Byte();
      int64_t size;
      if ((how & 3) == 0) {
        size = int32_t(in.U32());
      } else if ((how & 3) == 1) {
        size = int64_t(w.board.frame_limit[slot % 4]) + int8_t(in.Byte());
      } else {
        size = int64_t(in.Byte()) * TRANSFER_BYTES;
      }
      PutWord(block, offset, kFrameMarker);
      PutWord(block, offset + FRAME_HEADER_SLOT, slot);
      PutWord(block, offset + FRAME_HEADER_SIZE, uint32_t(size));
      PutWord(block, offset + FRAME_HEADER_IMAGE_BYTES, in.U32());
      break;
    }
    case 1:  // image data, possibly many blocks of it
      repeat = 1 + in.Byte() % 64;
      break;
    case 2: {  // a response packet
      uint32_t slot = in.Byte();
      if (slot < 0x80) slot %= 4;
      PutWord(block, offset, kResponseMarker);
      PutWord(block, offset + RESPONSE_SLOT, slot);
      PutWord(block, offset + RESPONSE_KIND, in.Byte());
      PutWord(block, offset + RESPONSE_STATUS, in.U32());
      PutWord(block, offset + RESPONSE_STATUS_AUX, in.U32());
      break;
    }
    default: {  // whatever the device sends
      std::span<const uint8_t> raw = in.Bytes(in.U16() % (TRANSFER_BYTES + 1));
      std::memcpy(block + offset, raw.data(), std::min<size_t>(raw.size(), TRANSFER_BYTES - offset));
      break;
    }
  }
  // Short reads: a read that carried less than the full block.
  w.board.in_transfers[0].transferred =
      (kind & 0x20) ? in.U16() % (TRANSFER_BYTES + 1) : TRANSFER_BYTES;
  for (ULONG i = 0; i < repeat && w.blocks < kBlockBudget; ++i, ++w.blocks) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ParseStream(&w.board, &w.board.in_transfers[0]);
    KeLowerIrql(irql);
  }
}

bool Queued(const FrameQueue& q, LONG index) {
  for (LONG pos = q.read_pos; pos != q.write_pos; pos = (pos + 1) % q.capacity) {
    if (q.entries[pos].buffer_index == index) return true;
  }
  return false;
}

void CheckSlots(World& w) {
  for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
    const FrameQueue& q = w.board.queues[slot];
    const FrameRing& ring = w.board.rings[slot];
    FUZZ_CHECK(q.capacity == FRAME_QUEUE_CAPACITY && q.entries == w.entries[slot].data());
    FUZZ_CHECK(q.read_pos >= 0 && q.read_pos < q.capacity);
    FUZZ_CHECK(q.write_pos >= 0 && q.write_pos < q.capacity);
    FUZZ_CHECK(w.board.fill_index[slot] >= 0 && w.board.fill_index[slot] < FRAME_BUFFER_COUNT);
    // Repaired by the first parse; before it the set-up's value stands.
    if (w.blocks > 0) FUZZ_CHECK(w.board.stream_slot < CHANNEL_COUNT);
    if (!w.board.acquiring[slot]) {
      // Stopped: nothing is delivered until the next start, which empties the queue; the
      // parser must not complete a frame meanwhile.
      FUZZ_CHECK(w.held[slot] < 0);
      for (const FrameBuffer& b : ring.buffers) FUZZ_CHECK(b.state == FRAME_FREE);
      continue;
    }
    std::array<int, FRAME_BUFFER_COUNT> seen{};
    ULONG previous_number = 0;
    for (LONG pos = q.read_pos; pos != q.write_pos; pos = (pos + 1) % q.capacity) {
      const FrameQueueEntry& e = q.entries[pos];
      FUZZ_CHECK(e.buffer_index >= 0 && e.buffer_index < FRAME_BUFFER_COUNT);
      FUZZ_CHECK(seen[e.buffer_index] == 0);
      seen[e.buffer_index] = 1;
      FUZZ_CHECK(ring.buffers[e.buffer_index].state == FRAME_COMPLETE);
      FUZZ_CHECK(e.buffer_index != w.held[slot]);
      // Frames wait in the order they arrived, each counted once.
      FUZZ_CHECK(e.frame_number > previous_number);
      FUZZ_CHECK(e.frame_number <= w.board.frame_number[slot]);
      previous_number = e.frame_number;
    }
    for (LONG i = 0; i < FRAME_BUFFER_COUNT; ++i) {
      const FrameBuffer& b = ring.buffers[i];
      FUZZ_CHECK(b.state == FRAME_FREE || b.state == FRAME_FILLING || b.state == FRAME_COMPLETE);
      // A complete frame is waiting for the pin or in the pin's hands, never lost.
      if (b.state == FRAME_COMPLETE) FUZZ_CHECK(seen[i] == 1 || w.held[slot] == i);
      // Only the buffer at the fill position receives data.
      if (b.state == FRAME_FILLING) FUZZ_CHECK(w.board.fill_index[slot] == i);
      if (b.data != nullptr) FUZZ_CHECK(b.data == w.memory[slot][i].get());
    }
    if (w.held[slot] >= 0) FUZZ_CHECK(ring.buffers[w.held[slot]].state == FRAME_COMPLETE);
  }
}

// The pin's processing: takes the oldest frame of the channel and keeps it.
void TakeOne(World& w, ULONG channel) {
  ULONG slot = ChannelSlot[channel];
  // The pin processes only while running.
  if (w.held[slot] >= 0 || !w.board.acquiring[slot] || w.board.paused[slot]) return;
  ULONG image_bytes = 0;
  ULONG number = 0;
  LONG index = TakeFrame(&w.board, channel, &image_bytes, &number);
  if (index < 0) return;
  FUZZ_CHECK(index < FRAME_BUFFER_COUNT);
  FUZZ_CHECK(w.board.rings[slot].buffers[index].state == FRAME_COMPLETE);
  FUZZ_CHECK(number > w.last_taken[slot]);
  w.last_taken[slot] = number;
  PUCHAR data = GetFrameData(&w.board, channel, index);
  FUZZ_CHECK(data == w.board.rings[slot].buffers[index].data);
  // A frame is only completed in memory that exists.
  FUZZ_CHECK(data != nullptr);
  w.held[slot] = index;
}

void ReleaseHeld(World& w, ULONG channel) {
  ULONG slot = ChannelSlot[channel];
  if (w.held[slot] < 0) return;
  FUZZ_CHECK(ReleaseFrame(&w.board, channel, w.held[slot]) == 0);
  w.held[slot] = -1;
}

// The slot changes of the pin's states and the board commands, as they change the Board.
// The pin's processing never runs across a state change, so a held frame goes back first.
void StartSlot(World& w, ULONG channel, bool reset_first) {
  ULONG slot = ChannelSlot[channel];
  ReleaseHeld(w, channel);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(w.board.lock);
  if (!w.board.acquiring[slot]) {
    w.board.frame_number[slot] = 0;
    w.board.fill_index[slot] = 0;
    w.board.acquiring[slot] = 1;
    KeAcquireSpinLockAtDpcLevel(&w.board.queues[slot].queue_lock);
    w.board.queues[slot].read_pos = 0;
    w.board.queues[slot].write_pos = 0;
    KeReleaseSpinLockFromDpcLevel(&w.board.queues[slot].queue_lock);
    if (reset_first) {
      w.board.rings[slot].buffers[0].state = FRAME_FREE;
      w.board.rings[slot].buffers[0].received = 0;
    }
    w.board.paused[slot] = 0;
    w.last_taken[slot] = 0;
  }
  KeReleaseSpinLock(w.board.lock, irql);
}

void StopSlot(World& w, ULONG channel) {
  ULONG slot = ChannelSlot[channel];
  ReleaseHeld(w, channel);
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(w.board.lock);
  if (w.board.acquiring[slot]) {
    w.board.acquiring[slot] = 0;
    if (w.board.stream_slot == slot) w.board.need_header = 1;
    for (ULONG i = 0; i < FRAME_BUFFER_COUNT; ++i) {
      w.board.rings[slot].buffers[i].state = FRAME_FREE;
      w.board.rings[slot].buffers[i].received = 0;
    }
  }
  KeReleaseSpinLock(w.board.lock, irql);
}

void ResumeSlot(World& w, ULONG channel) {
  ULONG slot = ChannelSlot[channel];
  ReleaseHeld(w, channel);
  FrameQueue* queue = &w.board.queues[slot];
  while (!QueueIsEmpty(queue)) {
    FrameQueueEntry entry = QueuePop(queue);
    if (entry.buffer_index >= 0) (void)ReleaseFrame(&w.board, channel, entry.buffer_index);
  }
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(w.board.lock);
  LONG fill = w.board.fill_index[slot];
  if ((ULONG)fill < FRAME_BUFFER_COUNT && w.board.rings[slot].buffers[fill].state == FRAME_COMPLETE) {
    w.board.need_header = 1;
  }
  w.board.paused[slot] = 0;
  KeReleaseSpinLock(w.board.lock, irql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  World& w = TheWorld();
  fuzz::Input in(data, size);
  SetUp(w, in);
  for (int step = 0; step < 400 && !in.Empty(); ++step) {
    uint8_t op = in.Byte();
    ULONG channel = (op >> 4) % CHANNEL_COUNT;
    switch (op & 0xF) {
      case 0: case 1: case 2: case 3: case 4:
        FeedBlocks(w, in);
        break;
      case 5: case 6:
        TakeOne(w, channel);
        break;
      case 7: case 8:
        ReleaseHeld(w, channel);
        break;
      case 9:
        StartSlot(w, channel, op & 0x40);
        break;
      case 10:
        StopSlot(w, channel);
        break;
      case 11:
        w.board.paused[ChannelSlot[channel]] = 1;
        break;
      case 12:
        ResumeSlot(w, channel);
        break;
      case 13: {
        ULONG limit = LimitFromMode(in);
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(w.board.lock);
        w.board.frame_limit[ChannelSlot[channel]] = limit;
        KeReleaseSpinLock(w.board.lock, irql);
        break;
      }
      default: {  // the pin's processing: take, (parser may run), release
        TakeOne(w, channel);
        ReleaseHeld(w, channel);
        break;
      }
    }
    CheckSlots(w);
  }
  return 0;
}
