// The world of the pin tests: a hosted machine with simulated boards plugged in and the driver
// brought up on them, clients that open a channel's filter, pick a format from its ranges and
// create its capture pin, and helpers that say what the board drew for a frame.
#pragma once

// The board's headers come before the driver's: the driver names its wire codes with macros,
// the board with constants of the same names.
#include "sim/board.h"
#include "sim/picture.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ks_client.h"
#include "framework.h"
#include "machine.h"
#include "support/kernel_test.h"
#include "support/usb_schedule.h"

#include "acquisition/acquisition.h"
#include "board/board.h"
#include "streaming/streaming.h"

namespace pipeline_test {

using z4817::client::Buffer;
using z4817::client::Filter;
using z4817::client::Pin;

constexpr int64_t kMs = 10'000;
constexpr int64_t kSecond = 10'000'000;
constexpr LONGLONG kNtscInterval = 333667;
constexpr LONGLONG kPalInterval = 400000;

constexpr DWORD kUyvy = 0x59565955;
constexpr DWORD kYuy2 = 0x32595559;
constexpr DWORD kYv16 = 0x36315659;
constexpr DWORD kMjpg = 0x47504A4D;
constexpr DWORD kY800 = 0x30303859;
constexpr DWORD kRgb = 0;  // with biBitCount 24 or 32

// What a client asks for: a compression (with the bit count for RGB), a size and a frame
// interval. A negative height asks for a top-down RGB image.
struct ClientFormat {
  DWORD compression;
  WORD bit_count;
  LONG width;
  LONG height;
  LONGLONG interval;
};

inline const char* FormatName(const ClientFormat& format) {
  switch (format.compression) {
    case kUyvy: return "UYVY";
    case kYuy2: return "YUY2";
    case kYv16: return "YV16";
    case kMjpg: return "MJPG";
    case kY800: return "Y800";
    default: return format.bit_count == 24 ? "RGB24" : "RGB32";
  }
}

// The client's format record (KS_DATAFORMAT_VIDEOINFOHEADER) built from the pin's range of
// the same compression and bit count; sizes and interval are the client's own, so a client
// may ask for what no range offers.
inline std::vector<uint8_t> MakeFormat(const std::vector<std::vector<uint8_t>>& ranges,
                                       const ClientFormat& want) {
  const LONG height = want.height < 0 ? -want.height : want.height;
  // The range of the kind with the size asked for, else the first range of the kind.
  std::optional<KS_DATARANGE_VIDEO> chosen;
  for (const std::vector<uint8_t>& bytes : ranges) {
    if (bytes.size() < sizeof(KS_DATARANGE_VIDEO)) continue;
    KS_DATARANGE_VIDEO range;
    std::memcpy(&range, bytes.data(), sizeof(range));
    const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
    if (bitmap.biCompression != want.compression || bitmap.biBitCount != want.bit_count) continue;
    bool same_size = bitmap.biWidth == want.width && bitmap.biHeight == height;
    if (!chosen || same_size) chosen = range;
    if (same_size) break;
  }
  if (!chosen) return {};
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat = chosen->DataRange;
  format.DataFormat.FormatSize = sizeof(format);
  format.VideoInfoHeader = chosen->VideoInfoHeader;
  KS_BITMAPINFOHEADER& bitmap = format.VideoInfoHeader.bmiHeader;
  bitmap.biWidth = want.width;
  bitmap.biHeight = want.height;
  bitmap.biSizeImage = ULONG(want.width) * ULONG(height) * want.bit_count / 8;
  format.DataFormat.SampleSize = bitmap.biSizeImage;
  format.VideoInfoHeader.AvgTimePerFrame = want.interval;
  std::vector<uint8_t> out(sizeof(format));
  std::memcpy(out.data(), &format, sizeof(format));
  return out;
}

class PipelineWorld : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    machine_ = std::make_unique<z4817::machine::Machine>();
  }

  void TearDown() override {
    // Clients go first (their pins walk down to stop), then the machine with the driver.
    pins_.clear();
    filters_.clear();
    machine_.reset();
    KernelTest::TearDown();
  }

  // Plugs a board drawn as board `number` and brings the driver up on it.
  size_t AddBoard(uint32_t number = 0) {
    z4817::machine::BoardSetup setup;
    setup.board.board_number = number;
    size_t index = machine_->Plug(setup);
    NTSTATUS status = machine_->BringUp(index);
    EXPECT_EQ(status, STATUS_SUCCESS) << "bring-up of board " << index;
    return index;
  }

  // Opens channel `channel` (0..3: "z4817ev_chan1".."z4817ev_chan4") of a board; the filter
  // stays open until the test ends.
  Filter& OpenFilter(size_t board, ULONG channel) {
    auto filter = std::make_unique<Filter>();
    std::u16string reference = hosted::Wide("z4817ev_chan" + std::to_string(channel + 1));
    NTSTATUS status = Filter::Open(machine_->Device(board), reference, filter.get());
    EXPECT_EQ(status, STATUS_SUCCESS) << "opening channel " << channel;
    filters_.push_back(std::move(filter));
    return *filters_.back();
  }

  // Creates the filter's capture pin with the client's format; the status goes to *status.
  Pin& CreatePin(Filter& filter, const ClientFormat& want, NTSTATUS* status = nullptr) {
    std::vector<std::vector<uint8_t>> ranges;
    EXPECT_EQ(filter.DataRanges(0, &ranges), STATUS_SUCCESS);
    std::vector<uint8_t> format = MakeFormat(ranges, want);
    EXPECT_FALSE(format.empty()) << "no range of the kind " << FormatName(want);
    auto pin = std::make_unique<Pin>();
    NTSTATUS result = filter.CreatePin(0, format, pin.get());
    if (status != nullptr) {
      *status = result;
    } else {
      EXPECT_EQ(result, STATUS_SUCCESS) << "creating a " << FormatName(want) << " pin";
    }
    pins_.push_back(std::move(pin));
    return *pins_.back();
  }

  PinContext* ContextOf(Pin& pin) {
    PKSPIN ks_pin = hosted::ks::PinOf(pin.File());
    return ks_pin != nullptr ? static_cast<PinContext*>(ks_pin->Context) : nullptr;
  }

  // Waits for a queued buffer; fails the test when it does not come back within `timeout`.
  ::testing::AssertionResult Delivered(Pin& pin, Buffer& buffer, int64_t timeout = 2 * kSecond) {
    NTSTATUS status = pin.Wait(buffer, timeout);
    if (status != STATUS_SUCCESS || buffer.Status() != STATUS_SUCCESS) {
      return ::testing::AssertionFailure()
             << "buffer not delivered: wait " << std::hex << status << ", status "
             << buffer.Status();
    }
    return ::testing::AssertionSuccess();
  }

  // Sleeps in virtual time until `done` holds, polling every millisecond; false after `limit`.
  template <typename Done>
  bool WaitUntil(Done done, int64_t limit = 5 * kSecond) {
    for (int64_t waited = 0; !done(); waited += kMs) {
      if (waited >= limit) return false;
      hosted::Sleep(kMs);
    }
    return true;
  }

  sim::Board& SimBoard(size_t board) { return machine_->SimBoard(board); }
  ::Board* DriverBoard(size_t board) { return machine_->DriverBoard(board); }
  // A frame buffer's state, read under the Board's lock as the driver writes it.
  ULONG FrameState(size_t board, ULONG slot, ULONG index) {
    ::Board* b = DriverBoard(board);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(b->lock);
    ULONG state = b->rings[slot].buffers[index].state;
    KeReleaseSpinLock(b->lock, irql);
    return state;
  }
  // The frames the parser has completed for a slot, read under the Board's lock.
  ULONG FramesCompleted(size_t board, ULONG slot) {
    ::Board* b = DriverBoard(board);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(b->lock);
    ULONG frames = b->frame_number[slot];
    KeReleaseSpinLock(b->lock, irql);
    return frames;
  }
  DeviceExtension* Extension(size_t board) { return machine_->Extension(board); }

  // The picture the board drew as its frame `sent_index` (0: the first it got onto the bus)
  // for a slot.
  sim::PictureInfo Drawn(size_t board, ULONG slot, size_t sent_index) {
    sim::Board& sim = SimBoard(board);
    std::vector<uint32_t> sent = sim.SentFrameNumbers(slot);
    sim::PictureInfo info{sim.BoardNumber(), slot, 0, sim::ControlsOfMode(sim.SlotMode(slot))};
    if (sent_index < sent.size()) info.frame_number = sent[sent_index];
    return info;
  }

  std::unique_ptr<z4817::machine::Machine> machine_;
  std::vector<std::unique_ptr<Pin>> pins_;
  std::vector<std::unique_ptr<Filter>> filters_;
};

}  // namespace pipeline_test
