// The smallest world for the stream parser and the frame queue: a kernel, a hand-made Board
// with its four slots acquiring at NTSC colour size, the events of its device record, one
// bulk-in transfer record whose 16 KiB buffer the tests fill block by block, and a stand-in
// pin per slot. No bus and no board behind it: every block is crafted by the test, and the
// parser runs on the test thread as it would in a read completion.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "hosted_kernel.h"
#include "ks_recorder.h"
#include "support/kernel_test.h"

namespace acquisition_test {

constexpr ULONG kBlock = 16384;
constexpr ULONG kNtscColourLimit = 622592;
constexpr ULONG kFrameMarker = 0x4817DA4A;
constexpr ULONG kResponseMarker = 0x4817ACAC;
constexpr ULONG kModeAck = 0x01;
constexpr ULONG kFirmwareReady = 0x10;
constexpr ULONG kVideoStatus = 0x20;

// One 16 KiB block of the stream as the board would send it.
class Block {
 public:
  Block() : bytes_(kBlock, 0) {}
  // Fills the block with a pattern that tells blocks and offsets apart.
  Block& Pattern(uint32_t seed) {
    for (ULONG i = 0; i < kBlock; ++i) bytes_[i] = uint8_t((seed * 131 + i * 7 + (i >> 8)) & 0xFF);
    return *this;
  }
  Block& Word(ULONG offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      if (offset + i < kBlock) bytes_[offset + i] = uint8_t(value >> (8 * i));
    }
    return *this;
  }
  Block& FrameHeader(ULONG offset, uint32_t slot, int32_t size, uint32_t image_bytes = 0) {
    return Word(offset, kFrameMarker).Word(offset + 4, slot).Word(offset + 12, uint32_t(size))
        .Word(offset + 16, image_bytes);
  }
  Block& Response(ULONG offset, uint32_t slot, uint32_t kind, uint32_t status = 0,
                  uint32_t aux = 0) {
    return Word(offset, kResponseMarker).Word(offset + 4, slot).Word(offset + 8, kind)
        .Word(offset + 12, status).Word(offset + 16, aux);
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class ParserWorld : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::memset(&board_, 0, sizeof(board_));
    std::memset(&device_, 0, sizeof(device_));
    board_.lock = &lock_;
    board_.lock_irql = &lock_irql_;
    board_.device = &device_;
    device_.board = &board_;
    KeInitializeSpinLock(&lock_);
    KeInitializeEvent(&device_.ready_event, NotificationEvent, FALSE);
    for (ULONG slot = 0; slot < CHANNEL_COUNT; ++slot) {
      KeInitializeEvent(&device_.mode_events[slot], NotificationEvent, FALSE);
      KeInitializeEvent(&device_.status_events[slot], NotificationEvent, FALSE);
      board_.frame_limit[slot] = kNtscColourLimit;
      board_.acquiring[slot] = 1;
      board_.rings[slot].buffer_count = FRAME_BUFFER_COUNT;
      for (ULONG i = 0; i < FRAME_BUFFER_COUNT; ++i) {
        memory_[slot][i] = std::make_unique<UCHAR[]>(FRAME_BUFFER_BYTES);
        board_.rings[slot].buffers[i].data = memory_[slot][i].get();
      }
      board_.queues[slot].capacity = FRAME_QUEUE_CAPACITY;
      board_.queues[slot].entries = entries_[slot].data();
      KeInitializeSpinLock(&board_.queues[slot].queue_lock);
      board_.pins[slot] = Pin(slot);
    }
    // As after BoardOpen: the first block must bring a header.
    board_.need_header = 1;
    block_ = std::make_unique<UCHAR[]>(kBlock);
    PipeTransfer& transfer = board_.in_transfers[0];
    transfer.length = kBlock;
    transfer.transferred = kBlock;
    transfer.capacity = kBlock;
    transfer.buffer = block_.get();
    transfer.board = &board_;
    transfer.device = &device_;
    transfer.on_complete = ParseStream;
    hosted::ks::ResetAttemptProcessing();
    hosted::dbglog::Clear();
  }

  // A stand-in pin for the slot: only its address is used.
  PKSPIN Pin(ULONG slot) { return reinterpret_cast<PKSPIN>(&pin_tokens_[slot]); }

  void Feed(const Block& block) {
    std::memcpy(block_.get(), block.Bytes().data(), kBlock);
    ParseStream(&board_, &board_.in_transfers[0]);
  }

  // Feeds a whole frame packet of `size` bytes for `slot`, header at the start of its first
  // block, and returns the image bytes it carried as the board sent them.
  std::vector<uint8_t> FeedFrame(uint32_t slot, ULONG size, uint32_t seed,
                                 uint32_t image_bytes = 0) {
    std::vector<uint8_t> image;
    ULONG blocks = size / kBlock;
    for (ULONG b = 0; b < blocks; ++b) {
      Block block;
      block.Pattern(seed * 1000 + b);
      if (b == 0) block.FrameHeader(0, slot, int32_t(size), image_bytes);
      ULONG from = b == 0 ? 512 : 0;
      image.insert(image.end(), block.Bytes().begin() + from, block.Bytes().end());
      Feed(block);
    }
    return image;
  }

  std::vector<std::string> Messages() { return hosted::dbglog::Messages(); }

  bool Signalled(KEVENT& event) { return KeReadStateEvent(&event) != 0; }

  // The queue's entries, oldest first, read straight from the record.
  std::vector<FrameQueueEntry> Queued(ULONG slot) {
    std::vector<FrameQueueEntry> out;
    const FrameQueue& q = board_.queues[slot];
    for (LONG pos = q.read_pos; pos != q.write_pos; pos = (pos + 1) % q.capacity) {
      out.push_back(q.entries[pos]);
    }
    return out;
  }

  const FrameBuffer& Buffer(ULONG slot, ULONG index) { return board_.rings[slot].buffers[index]; }

  bool BufferHolds(ULONG slot, ULONG index, const std::vector<uint8_t>& image) {
    return std::memcmp(Buffer(slot, index).data, image.data(), image.size()) == 0;
  }

  Board board_;
  DeviceExtension device_;
  KSPIN_LOCK lock_ = 0;
  KIRQL lock_irql_ = 0;
  std::array<std::array<FrameQueueEntry, FRAME_QUEUE_CAPACITY>, CHANNEL_COUNT> entries_{};
  std::array<std::array<std::unique_ptr<UCHAR[]>, FRAME_BUFFER_COUNT>, CHANNEL_COUNT> memory_;
  std::array<uint64_t, CHANNEL_COUNT> pin_tokens_{};
  std::unique_ptr<UCHAR[]> block_;
};

}  // namespace acquisition_test

// Entries are plain records of the driver; tests compare and print them whole.
inline bool operator==(const FrameQueueEntry& a, const FrameQueueEntry& b) {
  return a.buffer_index == b.buffer_index && a.image_bytes == b.image_bytes &&
         a.frame_number == b.frame_number;
}

inline std::ostream& operator<<(std::ostream& out, const FrameQueueEntry& e) {
  return out << "{buffer " << e.buffer_index << ", image " << e.image_bytes << ", number "
             << e.frame_number << "}";
}
