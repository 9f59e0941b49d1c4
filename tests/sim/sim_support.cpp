/*
 * Turns the board's bulk-in stream into whole packets. ReadBlock makes one 16 KiB transfer, which
 * can be bounded by a watchdog that cancels it at a platform time. TryNextPacket sorts the first
 * block into a response, a frame header or garbage, then calls ReadBlock until the frame's
 * declared size is gathered. A cancelled or failed read comes back as nullopt, and a broken format
 * is recorded as a non-fatal gtest failure.
 */
#include "sim_support.h"

#include "hosted_kernel.h"

namespace simtest {

std::optional<std::vector<uint8_t>> SimTest::ReadBlock(std::optional<int64_t> limit,
                                                       TransferStatus* status) {
  std::vector<uint8_t> block(kBlock);
  uint32_t length = kBlock;
  TransferStatus result;
  if (limit) {
    // A watchdog thread cancels the read at the limit unless the read ends first.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    sim::Board* board = board_.get();
    const int64_t at = *limit;
    hosted::Thread watchdog("read watchdog", [&done, board, at] {
      // With a limit already reached, span is not positive and the read is cancelled at once.
      const int64_t span = at - hosted::Now();
      if (span > 0) {
        LARGE_INTEGER timeout;
        // A negative timeout is relative, in 100 ns units.
        timeout.QuadPart = -span;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) return;
      }
      board->CancelIn(0x86);
    });
    result = board_->BulkIn(0x86, block.data(), &length);
    // Setting the event before Join wakes the watchdog at once, so it returns without cancelling a
    // read that has already ended.
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    watchdog.Join();
  } else {
    result = board_->BulkIn(0x86, block.data(), &length);
  }
  if (status) *status = result;
  if (result != TransferStatus::Ok) {
    EXPECT_EQ(length, 0u) << "a failed transfer carries no data";
    return std::nullopt;
  }
  EXPECT_EQ(length, kBlock) << "the board serves whole blocks";
  block.resize(length);
  return block;
}

std::optional<Packet> SimTest::TryNextPacket(std::optional<int64_t> limit) {
  std::optional<std::vector<uint8_t>> first = ReadBlock(limit);
  if (!first) return std::nullopt;
  const std::vector<uint8_t>& b = *first;
  Packet p;
  p.arrival = hosted::Now();
  p.blocks = 1;
  // A response is recognised only at offset 0, and every byte after its five words must be zero.
  if (Le32(b, 0) == 0x4817ACAC) {
    p.kind = Packet::Response;
    p.slot = Le32(b, 4);
    p.response_kind = Le32(b, 8);
    p.status = Le32(b, 12);
    p.aux = Le32(b, 16);
    for (size_t i = 20; i < b.size(); ++i) {
      if (b[i] != 0) {
        ADD_FAILURE() << "response block byte " << i << " is not zero";
        break;
      }
    }
    return p;
  }
  size_t at = 0;
  while (at + 4 <= b.size() && Le32(b, at) != 0x4817DA4A) ++at;
  // A block without the frame marker is returned as a one-block Garbage packet.
  if (at + 4 > b.size()) return p;  // garbage
  p.kind = Packet::Frame;
  p.header_offset = static_cast<uint32_t>(at);
  std::vector<uint8_t> bytes(b.begin() + at, b.end());
  p.slot = Le32(bytes, 4);
  p.frame_number = Le32(bytes, 8);
  p.size = Le32(bytes, 12);
  p.image_bytes = Le32(bytes, 16);
  p.color = Le32(bytes, 20);
  p.width = Le32(bytes, 24);
  p.height = Le32(bytes, 28);
  p.capture_time = static_cast<int64_t>(uint64_t{Le32(bytes, 32)} | uint64_t{Le32(bytes, 36)} << 32);
  // Blocks spanned counting the bytes before the header: at 0 with size 163840 this is 10, one of
  // them already read.
  const uint64_t total = (uint64_t{at} + p.size + kBlock - 1) / kBlock;
  while (p.blocks < total) {
    std::optional<std::vector<uint8_t>> next = ReadBlock(limit);
    // A failed later block discards the partial frame.
    if (!next) return std::nullopt;
    bytes.insert(bytes.end(), next->begin(), next->end());
    ++p.blocks;
  }
  p.arrival = hosted::Now();
  if (p.image_bytes <= bytes.size() - 512) {
    p.image.assign(bytes.begin() + 512, bytes.begin() + 512 + p.image_bytes);
  } else {
    ADD_FAILURE() << "image bytes " << p.image_bytes << " beyond the packet";
  }
  return p;
}

}  // namespace simtest
