// The driver comes up: driver entry, device start and stop, channel open and close, power,
// shutdown, the four filters with their pins, descriptors and contexts, on the hosted machine
// with simulated boards, in virtual time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The board's headers come first (through the machine): the driver names its wire codes with
// macros, the board with constants of the same names, so the board's are taken here, before
// the driver's headers are seen.
#include "machine.h"
#include "sim/board.h"
#include "sim/wire.h"

namespace {
constexpr uint32_t kWireStart = sim::wire::CMD_START;
constexpr uint32_t kWireStop = sim::wire::CMD_STOP;
}  // namespace

#include "hosted_io.h"
#include "hosted_kernel.h"
#include "ks_client.h"
#include "support/kernel_test.h"
#include "support/usb_schedule.h"
#include "board/board.h"
#include "formats/formats.h"
#include "protocol/protocol.h"
#include "streaming/streaming.h"

namespace {

using z4817::machine::BoardSetup;
using z4817::machine::BoardState;
using z4817::machine::Machine;
using z4817::machine::MachineOptions;
using z4817::client::Filter;
using z4817::client::Pin;

constexpr int64_t kMs = 10000;
const std::u16string kReferences[CHANNEL_COUNT] = {u"z4817ev_chan1", u"z4817ev_chan2",
                                                  u"z4817ev_chan3", u"z4817ev_chan4"};
constexpr ULONG kTagAvs0 = 0x30535641;   // "AVS0"
constexpr ULONG kTagKcnw = 0x774E434B;   // "KCNw"

size_t PoolBlocks(ULONG tag) {
  size_t count = 0;
  for (const hosted::verifier::Allocation& allocation : hosted::verifier::Outstanding()) {
    if (allocation.tag == tag) count++;
  }
  return count;
}

// The bytes of one catalogue entry, as a client would read them.
std::vector<uint8_t> EntryBytes(const PKSDATARANGE range) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(range);
  return std::vector<uint8_t>(bytes, bytes + range->FormatSize);
}

// A client format for one catalogue entry: the range's header and its video info header.
std::vector<uint8_t> FormatFor(const PKSDATARANGE range) {
  const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat = video->DataRange;
  format.DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
  format.VideoInfoHeader = video->VideoInfoHeader;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&format);
  return std::vector<uint8_t>(bytes, bytes + sizeof(format));
}

class DeviceTest : public KernelTest {
 protected:
  virtual MachineOptions MachineSetup() { return {}; }

  static BoardSetup Quiet(uint32_t number = 0) {
    BoardSetup setup;
    setup.board.board_number = number;
    setup.board.bandwidth_model = false;
    setup.board.boot_time = 0;
    setup.board.ready_step = 0;
    setup.port = hosted::testing::GentleOrder();
    return setup;
  }

  void SetUp() override {
    KernelTest::SetUp();
    machine_ = std::make_unique<Machine>(MachineSetup());
  }

  void TearDown() override {
    machine_.reset();
    KernelTest::TearDown();
  }

  // One started board; the log and the bus record start empty after it.
  void StartOne(BoardSetup setup = Quiet()) {
    size_t index = machine_->Plug(setup);
    ASSERT_EQ(machine_->BringUp(index), STATUS_SUCCESS);
    hosted::DrainDeferredWork();
    hosted::dbglog::Clear();
    machine_->Port(index).ClearRequests();
  }

  Board* board(size_t index = 0) { return machine_->DriverBoard(index); }
  DeviceExtension* extension(size_t index = 0) { return machine_->Extension(index); }

  std::vector<std::vector<uint8_t>> Ranges(size_t index, ULONG channel) {
    Filter filter;
    std::vector<std::vector<uint8_t>> ranges;
    EXPECT_EQ(Filter::Open(machine_->Device(index), kReferences[channel], &filter),
              STATUS_SUCCESS);
    if (filter.IsOpen()) EXPECT_EQ(filter.DataRanges(0, &ranges), STATUS_SUCCESS);
    return ranges;
  }

  static std::vector<std::vector<uint8_t>> ListBytes(const PKSDATARANGE* list) {
    std::vector<std::vector<uint8_t>> bytes;
    for (int i = 0; i < RANGE_COUNT; i++) bytes.push_back(EntryBytes(list[i]));
    return bytes;
  }

  // The command blocks the board executed with `command`, by slot, in arrival order.
  std::vector<uint32_t> CommandSlots(size_t index, uint32_t command) {
    std::vector<uint32_t> slots;
    for (const sim::ReceivedBlock& block : machine_->SimBoard(index).ReceivedBlocks()) {
      if (block.verdict == sim::OutVerdict::Command && block.command == command) {
        slots.push_back(block.slot);
      }
    }
    return slots;
  }

  std::unique_ptr<Machine> machine_;
};

// ---- Start -------------------------------------------------------------------------------

TEST_F(DeviceTest, StartCreatesFourFiltersLoadsFirmwareAndOffersTheNtscList) {
  size_t index = machine_->Plug(Quiet());
  ASSERT_EQ(machine_->BringUp(index), STATUS_SUCCESS);
  EXPECT_EQ(machine_->State(index), BoardState::Started);
  // The board answers at once: no wait of the start ran into its time-out.
  EXPECT_EQ(Elapsed(), 0);

  std::vector<std::u16string> references = hosted::ks::FilterReferences(machine_->Device(index));
  EXPECT_EQ(references, std::vector<std::u16string>(std::begin(kReferences), std::end(kReferences)));
  EXPECT_EQ(LogCount("create filter 0\n"), 1u);
  EXPECT_EQ(LogCount("could not create filter\n"), 0u);
  EXPECT_EQ(LogCount("[z4817ev] firmware load pass\n"), 1u);
  EXPECT_EQ(machine_->SimBoard(index).GetFirmwareState(), sim::FirmwareState::Running);
  ASSERT_NE(board(), nullptr);
  EXPECT_EQ(board()->device, extension());
  EXPECT_EQ(extension()->ks_device, machine_->KsDevice(index));
  EXPECT_EQ(ReadShared(&extension()->connected), 1u);
  EXPECT_EQ(extension()->full_speed, 0);
  EXPECT_NE(extension()->interface_info, nullptr);
  EXPECT_EQ(extension()->lower_device, machine_->Port(index).LowerDevice());
  EXPECT_EQ(extension()->functional_device, machine_->KsDevice(index)->FunctionalDeviceObject);

  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    SCOPED_TRACE(channel);
    std::vector<std::vector<uint8_t>> ranges = Ranges(index, channel);
    ASSERT_EQ(ranges.size(), size_t(RANGE_COUNT));
    EXPECT_EQ(ranges, ListBytes(NtscRangeList));
    for (const std::vector<uint8_t>& bytes : ranges) {
      // Every entry admits exactly one size.
      ASSERT_EQ(bytes.size(), sizeof(KS_DATARANGE_VIDEO));
      KS_DATARANGE_VIDEO range;
      std::memcpy(&range, bytes.data(), sizeof(range));
      const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
      EXPECT_EQ(caps.MinOutputSize.cx, caps.MaxOutputSize.cx);
      EXPECT_EQ(caps.MinOutputSize.cy, caps.MaxOutputSize.cy);
      EXPECT_EQ(caps.OutputGranularityX, caps.MinOutputSize.cx);
      EXPECT_EQ(caps.OutputGranularityY, caps.MinOutputSize.cy);
      EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biWidth, caps.MinOutputSize.cx);
      EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biHeight, caps.MinOutputSize.cy);
    }
  }
}

// The telling rows of the catalogue, as a started channel's pin offers them.
struct TellingRow {
  bool pal;
  int index;
  uint32_t compression;  // FOURCC or 0
  LONG width;
  LONG height;
  uint32_t size_image;
  uint32_t min_bits;
  uint32_t max_bits;
};

constexpr uint32_t FourCc(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

const TellingRow kTellingRows[] = {
    {false, 0, FourCc("UYVY"), 640, 480, 614400, 29491200, 147456000},
    {false, 5, FourCc("MJPG"), 640, 480, 921600, 44236800, 221184000},
    {false, 20, FourCc("Y800"), 320, 240, 76800, 3686400, 18432000},
    {true, 0, FourCc("UYVY"), 704, 576, 811008, 32440320, 162201600},
    {true, 2, 0, 704, 576, 1622016, 64880640, 324403200},
    {true, 14, FourCc("UYVY"), 352, 288, 202752, 8110080, 40550400},
};

TEST_F(DeviceTest, StartedChannelsOfferTheTellingRowsOfTheirStandard) {
  // Board 0 starts NTSC; board 1 starts PAL (registry default) and so repoints every channel.
  for (bool pal : {false, true}) {
    SCOPED_TRACE(pal ? "PAL" : "NTSC");
    if (pal) hosted::SetServiceDword("z4817ev\\Parameters", "PALDefault", 1);
    size_t index = machine_->Plug(Quiet(pal ? 1 : 0));
    ASSERT_EQ(machine_->BringUp(index), STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ranges = Ranges(index, 3);
    ASSERT_EQ(ranges.size(), size_t(RANGE_COUNT));
    const LONGLONG interval = pal ? 400000 : 333667;
    const ULONG standard = pal ? 0x10 : 0x1;
    for (const TellingRow& row : kTellingRows) {
      if (row.pal != pal) continue;
      SCOPED_TRACE(row.index);
      KS_DATARANGE_VIDEO range;
      ASSERT_EQ(ranges[row.index].size(), sizeof(range));
      std::memcpy(&range, ranges[row.index].data(), sizeof(range));
      EXPECT_EQ(range.DataRange.FormatSize, 296u);
      EXPECT_EQ(range.DataRange.SampleSize, row.size_image);
      EXPECT_EQ(range.ConfigCaps.VideoStandard, standard);
      EXPECT_EQ(range.ConfigCaps.MinFrameInterval, interval);
      EXPECT_EQ(range.ConfigCaps.MaxFrameInterval, 640000000);
      EXPECT_EQ(range.ConfigCaps.MinBitsPerSecond, LONG(row.min_bits));
      EXPECT_EQ(range.ConfigCaps.MaxBitsPerSecond, LONG(row.max_bits));
      EXPECT_EQ(range.VideoInfoHeader.AvgTimePerFrame, interval);
      EXPECT_EQ(range.VideoInfoHeader.dwBitRate, row.max_bits);
      const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
      EXPECT_EQ(bitmap.biWidth, row.width);
      EXPECT_EQ(bitmap.biHeight, row.height);
      EXPECT_EQ(bitmap.biCompression, row.compression);
      EXPECT_EQ(bitmap.biSizeImage, row.size_image);
    }
  }
}

TEST_F(DeviceTest, FullSpeedAttachIsRefusedWithoutBoardOrFirmwareWrite) {
  BoardSetup setup = Quiet();
  setup.board.full_speed = true;
  size_t index = machine_->Plug(setup);
  ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
  ASSERT_EQ(machine_->AddDevice(index), STATUS_SUCCESS);

  EXPECT_EQ(machine_->StartDevice(index), STATUS_UNSUCCESSFUL);

  EXPECT_EQ(LogCount("[R4817].  USB 1.0 or USB 1.1 not supported.\n"), 1u);
  EXPECT_EQ(machine_->State(index), BoardState::Added);
  EXPECT_EQ(board(), nullptr);
  EXPECT_EQ(extension()->full_speed, 1);
  EXPECT_EQ(extension()->interface_info, nullptr);  // given back by the refused start
  EXPECT_EQ(machine_->SimBoard(index).GetCounters().firmware_images, 0u);
  EXPECT_EQ(machine_->SimBoard(index).GetCounters().bulk_out_transfers, 0u);
  for (const hosted::usb::RequestRecord& record : machine_->Port(index).Requests()) {
    EXPECT_NE(record.kind, hosted::usb::RequestKind::BulkOut);
    EXPECT_NE(record.kind, hosted::usb::RequestKind::VendorRequest);
  }
  // The factories created before the refusal stay, as the framework keeps them.
  EXPECT_EQ(hosted::ks::FilterReferences(machine_->Device(index)).size(), 4u);
  EXPECT_EQ(LogCount("[z4817ev] firmware load pass\n") + LogCount("[z4817ev] firmware load failed\n"),
            0u);
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

class NoFirmwareTest : public DeviceTest {
 protected:
  MachineOptions MachineSetup() override {
    MachineOptions options;
    options.install_firmware = false;
    return options;
  }
};

TEST_F(NoFirmwareTest, MissingFirmwareFileStillStartsAndOffersFormats) {
  size_t index = machine_->Plug(Quiet());
  ASSERT_EQ(machine_->BringUp(index), STATUS_SUCCESS);

  EXPECT_FALSE(SystemFileExists(z4817::machine::kFirmwarePath));
  // Without a file there is nothing to retry.
  EXPECT_EQ(Elapsed(), 0);
  EXPECT_EQ(LogCount("[z4817ev] firmware load failed\n"), 1u);
  EXPECT_EQ(LogCount("[z4817ev] firmware load pass\n"), 0u);
  EXPECT_EQ(machine_->SimBoard(index).GetFirmwareState(), sim::FirmwareState::Boot);
  EXPECT_EQ(machine_->SimBoard(index).GetCounters().firmware_images, 0u);
  ASSERT_NE(board(), nullptr);
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(Ranges(index, channel), ListBytes(NtscRangeList));
  }
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

// ---- Open and close ----------------------------------------------------------------------

TEST_F(DeviceTest, OpenMarksTheChannelsSlotAndRefusesASecondOpen) {
  StartOne();
  Board* b = board();
  b->frame_number[3] = 17;
  b->need_header = 0;

  ASSERT_EQ(BoardOpen(b, 0), 0);
  EXPECT_EQ(std::vector<ULONG>(b->open, b->open + 4), (std::vector<ULONG>{0, 0, 0, 1}));
  EXPECT_EQ(b->need_header, 1u);
  EXPECT_EQ(b->frame_number[3], 0u);

  EXPECT_EQ(BoardOpen(b, 0), -1);
  EXPECT_EQ(Log(), std::vector<std::string>{"r4817: board already open\n"});
  EXPECT_EQ(std::vector<ULONG>(b->open, b->open + 4), (std::vector<ULONG>{0, 0, 0, 1}));

  EXPECT_EQ(BoardOpen(b, 4), -1);
  EXPECT_EQ(BoardClose(b, 4), -1);
  hosted::dbglog::Clear();
  EXPECT_EQ(BoardOpen(nullptr, 0), -1);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].rfind("R4817: board open: failed! ", 0), 0u) << Log()[0];
  EXPECT_EQ(Log()[0].find('\n'), std::string::npos);

  hosted::dbglog::Clear();
  EXPECT_EQ(BoardClose(b, 0), 0);
  EXPECT_EQ(b->open[3], 0u);
  EXPECT_EQ(BoardClose(b, 0), -1);
  EXPECT_EQ(Log(), std::vector<std::string>{"not open\n"});
  // Nothing went to the board: neither open nor close of an idle channel commands it.
  EXPECT_TRUE(CommandSlots(0, kWireStop).empty());
}

TEST_F(DeviceTest, CloseOfAnAcquiringSlotSendsTheStopFirst) {
  StartOne();
  Board* b = board();
  ASSERT_EQ(BoardOpen(b, 1), 0);
  ASSERT_EQ(StartAcquire(b, 1), 0);
  ASSERT_EQ(b->acquiring[2], 1u);
  EXPECT_TRUE(machine_->SimBoard(0).Acquiring(2));

  EXPECT_EQ(BoardClose(b, 1), 0);

  EXPECT_EQ(CommandSlots(0, kWireStart), std::vector<uint32_t>{2});
  EXPECT_EQ(CommandSlots(0, kWireStop), std::vector<uint32_t>{2});
  EXPECT_FALSE(machine_->SimBoard(0).Acquiring(2));
  EXPECT_EQ(b->acquiring[2], 0u);
  EXPECT_EQ(b->open[2], 0u);
}

// A second session of the channel (another filter instance) that tries to open it while the
// close of the first is still stopping the board is refused, and once the close is through
// its open and start hold: nothing of the close falls on the session it did not start.
TEST_F(DeviceTest, ReopenDuringACloseWaitsForItAndKeepsItsOwnStart) {
  StartOne();
  Board* b = board();
  ASSERT_EQ(BoardOpen(b, 0), 0);
  ASSERT_EQ(StartAcquire(b, 0), 0);
  // A mode change the board never acknowledges holds the command_mutex for 900 ms, so the
  // close's stop waits inside the close.
  machine_->SimBoard(0).SetModeAcknowledge(false);
  ChannelMode mode;
  ASSERT_EQ(GetChannelMode(b, 1, &mode), 0);
  mode.restart = 1;
  LONG reopened = 1;
  LONG started = 1;
  LONG closed = 1;
  {
    hosted::Thread changer("mode change", [&] { (void)SetMode(b, 1, &mode); });
    hosted::Sleep(100 * kMs);
    hosted::Thread closer("close", [&] { closed = BoardClose(b, 0); });
    hosted::Sleep(100 * kMs);
    hosted::dbglog::Clear();

    reopened = BoardOpen(b, 0);
    if (reopened == 0) started = StartAcquire(b, 0);
  }
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(reopened, -1);
  EXPECT_EQ(LogCount("r4817: board already open\n"), 1u);
  EXPECT_EQ(started, 1) << "the second session started while the close was still ending the first";

  ASSERT_EQ(BoardOpen(b, 0), 0);
  ASSERT_EQ(StartAcquire(b, 0), 0);
  EXPECT_EQ(b->open[3], 1u);
  EXPECT_EQ(b->acquiring[3], 1u);
  EXPECT_TRUE(machine_->SimBoard(0).Acquiring(3));
  std::string order;
  for (const sim::ReceivedBlock& block : machine_->SimBoard(0).ReceivedBlocks()) {
    if (block.verdict != sim::OutVerdict::Command || block.slot != 3) continue;
    if (block.command == kWireStart) order += "S";
    if (block.command == kWireStop) order += "T";
  }
  EXPECT_EQ(order, "STS");
}

// ---- Power -------------------------------------------------------------------------------

TEST_F(DeviceTest, OpenAfterD3ReloadsTheFirmwareOnceOnItsOwnThread) {
  StartOne();
  Board* b = board();
  uint64_t images = machine_->SimBoard(0).GetCounters().firmware_images;

  machine_->SetPower(0, PowerDeviceD3);
  EXPECT_EQ(Log(), (std::vector<std::string>{"set power TO:4 FROM:1\n", "to power down\n"}));
  EXPECT_EQ(b->powered_down, 1u);
  machine_->SetPower(0, PowerDeviceD0);
  EXPECT_EQ(b->powered_down, 1u);  // the way back does nothing: the reload is lazy
  hosted::dbglog::Clear();

  ASSERT_EQ(BoardOpen(b, 0), 0);
  EXPECT_EQ(LogCount("r4817: board powered down or sleep mode, reloading firmware\n"), 1u);
  EXPECT_EQ(LogCount("[r4817]. firmware load failed\n"), 0u);
  EXPECT_EQ(machine_->SimBoard(0).GetCounters().firmware_images, images + 1);
  EXPECT_EQ(b->powered_down, 0u);
  EXPECT_EQ(b->reload_done, nullptr);
  EXPECT_EQ(b->open[3], 1u);

  ASSERT_EQ(BoardOpen(b, 1), 0);
  EXPECT_EQ(LogCount("r4817: board powered down or sleep mode, reloading firmware\n"), 1u);
  EXPECT_EQ(machine_->SimBoard(0).GetCounters().firmware_images, images + 1);
  EXPECT_EQ(b->open[2], 1u);
}

TEST_F(DeviceTest, PowerTransitionsToD1AndD2) {
  StartOne();
  machine_->SetPower(0, PowerDeviceD1);
  EXPECT_EQ(Log(), std::vector<std::string>{"set power TO:2 FROM:1\n"});
  EXPECT_EQ(board()->powered_down, 0u);
  hosted::dbglog::Clear();
  machine_->SetPower(0, PowerDeviceD2);
  EXPECT_EQ(Log(), (std::vector<std::string>{"set power TO:3 FROM:2\n", "to power down\n"}));
  EXPECT_EQ(board()->powered_down, 1u);
}

// Mended: an open used to wait for a reload thread that never started.
TEST_F(DeviceTest, OpenFailsWithoutWaitingWhenTheReloadThreadCannotStart) {
  StartOne();
  Board* b = board();
  uint64_t images = machine_->SimBoard(0).GetCounters().firmware_images;
  machine_->SetPower(0, PowerDeviceD3);
  machine_->SetPower(0, PowerDeviceD0);  // an unpowered board answers nothing at all
  hosted::dbglog::Clear();
  int64_t before = hosted::Now();

  hosted::verifier::FailThreadCreation(1);
  EXPECT_EQ(BoardOpen(b, 0), -1);

  EXPECT_EQ(hosted::Now(), before);
  EXPECT_EQ(LogCount("r4817: firmware reload thread not started, board open failed\n"), 1u);
  EXPECT_EQ(b->open[3], 0u);
  EXPECT_EQ(b->powered_down, 1u);
  EXPECT_EQ(b->reload_done, nullptr);
  EXPECT_EQ(machine_->SimBoard(0).GetCounters().firmware_images, images);

  // The next open tries the reload again, and this time gets it.
  EXPECT_EQ(BoardOpen(b, 0), 0);
  EXPECT_EQ(b->powered_down, 0u);
  EXPECT_EQ(machine_->SimBoard(0).GetCounters().firmware_images, images + 1);
}

// ---- Shutdown ----------------------------------------------------------------------------

TEST_F(DeviceTest, ShutdownSavesFiveTimesAndStopsOnlyAcquiringChannels) {
  StartOne();
  Board* b = board();
  ASSERT_EQ(BoardOpen(b, 0), 0);
  ASSERT_EQ(BoardOpen(b, 2), 0);
  ASSERT_EQ(StartAcquire(b, 0), 0);
  ASSERT_EQ(StartAcquire(b, 2), 0);
  hosted::dbglog::Clear();
  size_t stops_before = CommandSlots(0, kWireStop).size();
  DeviceExtension* device = extension();

  machine_->StopDevice(0);

  EXPECT_EQ(LogCount("save config\n"), 5u);
  char shutdown[64];
  // The platform prints a pointer as sixteen upper-case hex digits.
  std::snprintf(shutdown, sizeof(shutdown), "board shutdown pdx %016llX\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(device)));
  ASSERT_FALSE(Log().empty());
  EXPECT_EQ(Log()[0], shutdown);
  std::vector<uint32_t> stops = CommandSlots(0, kWireStop);
  stops.erase(stops.begin(), stops.begin() + stops_before);
  EXPECT_EQ(stops, (std::vector<uint32_t>{3, 1}));  // channels 0 and 2, in channel order
  EXPECT_FALSE(machine_->Port(0).Configured());
  EXPECT_EQ(device->board, nullptr);
  EXPECT_EQ(device->interface_info, nullptr);
  EXPECT_EQ(device->remove_lock.Common.IoCount, 1);
  EXPECT_EQ(hosted::io::OutstandingIrps(), 0u);
  EXPECT_EQ(LogCount("sx4817: "), 0u);
  // The modes are in the board's file.
  EXPECT_EQ(ReadSystemFile(u"\\SystemRoot\\system32\\drivers\\r4817dev0.bin").size(), 176u);
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

// A device that does not take the deconfiguration, refusing it or never answering (500 ms),
// is still shut down whole: the Board and the interface information go, the message says why.
TEST_F(DeviceTest, ShutdownGoesOnWhenTheDeconfigurationFails) {
  struct Case {
    const char* name;
    hosted::usb::Fault::Action action;
    int64_t duration;
  };
  const Case cases[] = {
      {"refused", hosted::usb::Fault::Action::Fail, 0},
      {"never answered", hosted::usb::Fault::Action::NoResponse, 500 * kMs},
  };
  // The stop's time is asserted exactly: no thread is preempted at a signal.
  hosted::schedule::Force(hosted::schedule::kPreemptAfterSetEvent, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOne();
    DeviceExtension* device = extension();
    machine_->Port(0).InjectFault({hosted::usb::RequestKind::Deconfigure, 1, c.action});
    int64_t before = hosted::Now();

    machine_->StopDevice(0);

    EXPECT_EQ(hosted::Now() - before, c.duration);
    EXPECT_EQ(LogCount("Failed to deconfigure device\n"), 1u);
    std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"sx4817: ", "Failed to deconfigure device\n"}));
    EXPECT_TRUE(machine_->Port(0).Configured()) << "the device kept its configuration";
    EXPECT_EQ(device->board, nullptr);
    EXPECT_EQ(device->interface_info, nullptr);
    EXPECT_EQ(PoolBlocks(0x636C6C61), 0u);  // nothing of the Board is left
    EXPECT_EQ(machine_->UnloadDriver(), "");
    machine_ = std::make_unique<Machine>(MachineSetup());
  }
}

// Without memory for the deconfiguration's request block the shutdown says so and frees
// everything else; the device is left configured.
TEST_F(DeviceTest, ShutdownWithoutMemoryForTheDeconfigurationSaysSoAndFreesTheRest) {
  // The request block is the stop's last allocation: count the stop's allocations once.
  StartOne();
  uint64_t first = hosted::verifier::AllocationCount();
  machine_->StopDevice(0);
  uint64_t allocations = hosted::verifier::AllocationCount() - first;
  ASSERT_EQ(machine_->UnloadDriver(), "");
  ASSERT_GT(allocations, 0u);
  machine_ = std::make_unique<Machine>(MachineSetup());

  StartOne();
  DeviceExtension* device = extension();
  hosted::verifier::FailAllocation(allocations);
  machine_->StopDevice(0);

  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"sx4817: ", "Failed to allocate urb\n"}));
  for (const hosted::usb::RequestRecord& record : machine_->Port(0).Requests()) {
    EXPECT_NE(record.kind, hosted::usb::RequestKind::Deconfigure);
  }
  EXPECT_TRUE(machine_->Port(0).Configured());
  EXPECT_EQ(device->board, nullptr);
  EXPECT_EQ(device->interface_info, nullptr);
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

TEST_F(DeviceTest, StoppedDeviceRestartsWithANewBoardAndFirmware) {
  StartOne();
  uint64_t images = machine_->SimBoard(0).GetCounters().firmware_images;
  machine_->StopDevice(0);
  EXPECT_EQ(PoolBlocks(0x636C6C61), 0u);  // nothing of the Board is left

  ASSERT_EQ(machine_->StartDevice(0), STATUS_SUCCESS);
  ASSERT_NE(board(), nullptr);
  EXPECT_EQ(board()->index, 0u);
  EXPECT_EQ(LogCount("[z4817ev] firmware load pass\n"), 1u);
  EXPECT_EQ(machine_->SimBoard(0).GetCounters().firmware_images, images + 1);
  EXPECT_EQ(hosted::ks::FilterReferences(machine_->Device(0)).size(), 4u);
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

TEST_F(DeviceTest, SurpriseUnplugOfAStartedBoardLeavesNothingBehind) {
  StartOne();
  ASSERT_EQ(BoardOpen(board(), 0), 0);
  ASSERT_EQ(StartAcquire(board(), 0), 0);

  machine_->Unplug(0);

  EXPECT_EQ(machine_->State(0), BoardState::Removed);
  EXPECT_EQ(machine_->Extension(0), nullptr);
  EXPECT_EQ(hosted::io::OutstandingIrps(), 0u);
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

// ---- Two boards --------------------------------------------------------------------------

TEST_F(DeviceTest, PalBoardStartedAfterNtscBoardSwitchesBothBoardsChannel0) {
  size_t ntsc = machine_->Plug(Quiet(0));
  ASSERT_EQ(machine_->BringUp(ntsc), STATUS_SUCCESS);
  ASSERT_EQ(Ranges(ntsc, 0), ListBytes(NtscRangeList));

  // The second board's file makes its channel 0 (slot 3) PAL and leaves the others NTSC.
  ChannelMode modes[CHANNEL_COUNT];
  ASSERT_EQ(sizeof(modes), size_t(MODE_FILE_BYTES));
  for (ULONG slot = 0; slot < CHANNEL_COUNT; slot++) {
    GetChannelMode(board(ntsc), SlotChannel[slot], &modes[slot]);
  }
  modes[3].format = MODE_FORMAT_PAL;
  std::vector<uint8_t> file(MODE_FILE_BYTES);
  std::memcpy(file.data(), modes, MODE_FILE_BYTES);
  WriteSystemFile(u"\\SystemRoot\\system32\\drivers\\r4817dev1.bin", file);

  size_t pal = machine_->Plug(Quiet(1));
  ASSERT_EQ(machine_->BringUp(pal), STATUS_SUCCESS);
  ASSERT_EQ(board(pal)->index, 1u);

  // One pin descriptor per channel number serves every board.
  EXPECT_EQ(Ranges(pal, 0), ListBytes(PalRangeList));
  EXPECT_EQ(Ranges(ntsc, 0), ListBytes(PalRangeList));
  for (ULONG channel = 1; channel < CHANNEL_COUNT; channel++) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(Ranges(pal, channel), ListBytes(NtscRangeList));
    EXPECT_EQ(Ranges(ntsc, channel), ListBytes(NtscRangeList));
  }
  EXPECT_EQ(machine_->UnloadDriver(), "");
}

// ---- Filters and pins --------------------------------------------------------------------

TEST_F(DeviceTest, FilterOfChan1ServesChannel0WithItsContext) {
  StartOne();
  for (ULONG channel = 0; channel < CHANNEL_COUNT; channel++) {
    SCOPED_TRACE(channel);
    Filter filter;
    ASSERT_EQ(Filter::Open(machine_->Device(0), kReferences[channel], &filter), STATUS_SUCCESS);
    PKSFILTER ks_filter = hosted::ks::FilterOf(filter.File());
    ASSERT_NE(ks_filter, nullptr);
    auto* context = static_cast<FilterContext*>(ks_filter->Context);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->channel, channel);
    EXPECT_EQ(context->saved_color, 0u);
    EXPECT_EQ(context->filter, ks_filter);
    EXPECT_TRUE(IsEqualGUID(*ks_filter->Descriptor->ReferenceGuid, FilterReferenceGuids[channel]));
    EXPECT_EQ(ks_filter->Descriptor->CategoriesCount, 2u);
    EXPECT_EQ(ks_filter->Descriptor->PinDescriptorsCount, 1u);
    // The driver's own table: in a driver image, found through its link map.
    const KSPIN_DESCRIPTOR_EX* pins = &CapturePinDescriptors[0];
    if (const hosted::loader::Image* image = machine_->DriverImage()) {
      pins = static_cast<const KSPIN_DESCRIPTOR_EX*>(image->Symbol("CapturePinDescriptors"));
      ASSERT_NE(pins, nullptr);
    }
    EXPECT_EQ(ks_filter->Descriptor->PinDescriptors, &pins[channel]);
  }
  EXPECT_EQ(PoolBlocks(kTagKcnw), 1u);  // only the device's context is left
}

// A filter whose descriptor names no channel, by another reference GUID or none, gets no
// context: its creation fails with the message and takes no memory.
TEST_F(DeviceTest, FilterWithAnUnknownReferenceGuidIsRefused) {
  GUID other = FilterReferenceGuids[0];
  other.Data1 ^= 1;
  const GUID* references[] = {&other, nullptr};
  for (const GUID* reference : references) {
    SCOPED_TRACE(reference == nullptr ? "no GUID" : "another GUID");
    KSFILTER_DESCRIPTOR descriptor = *CaptureFilterDescriptors[0];
    descriptor.ReferenceGuid = reference;
    KSFILTER filter{};
    filter.Descriptor = &descriptor;
    hosted::dbglog::Clear();
    uint64_t allocations = hosted::verifier::AllocationCount();

    EXPECT_EQ(CreateCaptureFilter(&filter, nullptr), STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(Log(), std::vector<std::string>{"invalid GUID reference\n"});
    EXPECT_EQ(filter.Context, nullptr);
    EXPECT_EQ(hosted::verifier::AllocationCount(), allocations);
  }
}

TEST_F(DeviceTest, Y800PinGetsPrivateFramingOfSixFramesOf76800Bytes) {
  StartOne();
  Filter filter;
  ASSERT_EQ(Filter::Open(machine_->Device(0), kReferences[0], &filter), STATUS_SUCCESS);
  Pin pin;
  ASSERT_EQ(filter.CreatePin(0, FormatFor(NtscRangeList[20]), &pin), STATUS_SUCCESS);
  PKSPIN ks_pin = hosted::ks::PinOf(pin.File());
  ASSERT_NE(ks_pin, nullptr);

  auto* context = static_cast<PinContext*>(ks_pin->Context);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->channel, 0u);
  EXPECT_EQ(context->pin, ks_pin);
  EXPECT_EQ(context->device, extension());
  EXPECT_EQ(context->color_output, 1u);
  EXPECT_EQ(context->preview_mode, 0u);
  ASSERT_NE(context->saved_format, nullptr);
  EXPECT_EQ(context->saved_format->bmiHeader.biSizeImage, 76800u);
  EXPECT_EQ(ks_pin->StreamHeaderSize, 128u);
  EXPECT_EQ(extension()->pin_open[0], 1);

  // The pin's own copies, under the channel's tag; the shared tables stay as they were.
  ASSERT_NE(ks_pin->Descriptor, &CapturePinDescriptors[0]);
  const KSALLOCATOR_FRAMING_EX* framing = ks_pin->Descriptor->AllocatorFraming;
  ASSERT_NE(framing, &CaptureFramings[0]);
  const KS_FRAMING_ITEM& item = framing->FramingItem[0];
  EXPECT_EQ(item.Frames, 6u);
  EXPECT_EQ(item.PhysicalRange.MinFrameSize, 76800u);
  EXPECT_EQ(item.PhysicalRange.MaxFrameSize, 76800u);
  EXPECT_EQ(item.PhysicalRange.Stepping, 0u);
  EXPECT_EQ(item.FramingRange.Range.MinFrameSize, 76800u);
  EXPECT_EQ(item.FramingRange.Range.MaxFrameSize, 76800u);
  EXPECT_EQ(item.FramingRange.Range.Stepping, 0u);
  EXPECT_EQ(item.Flags, 0x80000002u);
  EXPECT_EQ(CaptureFramings[0].FramingItem[0].Frames, 2u);
  EXPECT_EQ(CaptureFramings[0].FramingItem[0].FramingRange.Range.MinFrameSize, 8192u);
  EXPECT_EQ(CaptureFramings[0].FramingItem[0].PhysicalRange.MaxFrameSize, 0xFFFFFFFFu);
  EXPECT_EQ(ks_pin->Descriptor->Flags, 0x00010020u);
  EXPECT_EQ(ks_pin->Descriptor->InstancesPossible, 1u);
  EXPECT_EQ(PoolBlocks(kTagAvs0), 3u);  // the saved format, the descriptor and the framing

  pin.Close();
  EXPECT_EQ(extension()->pin_open[0], 0);
  EXPECT_EQ(PoolBlocks(kTagAvs0), 0u);
}

// Mended: pin_open was one flag per channel, so closing either of two pins of a channel
// unlocked the decoder's standard under the other, live one.
TEST_F(DeviceTest, ChannelClaimCountsEveryPinOfTheChannel) {
  StartOne();
  Filter first;
  Filter second;
  ASSERT_EQ(Filter::Open(machine_->Device(0), kReferences[0], &first), STATUS_SUCCESS);
  ASSERT_EQ(Filter::Open(machine_->Device(0), kReferences[0], &second), STATUS_SUCCESS);
  Pin pin_a;
  Pin pin_b;
  ASSERT_EQ(first.CreatePin(0, FormatFor(NtscRangeList[0]), &pin_a), STATUS_SUCCESS);
  ASSERT_EQ(second.CreatePin(0, FormatFor(NtscRangeList[0]), &pin_b), STATUS_SUCCESS);
  EXPECT_EQ(extension()->pin_open[0], 2);

  KSPROPERTY_VIDEODECODER_S pal{};
  pal.Value = KS_AnalogVideo_PAL_B;
  pin_a.Close();
  EXPECT_EQ(extension()->pin_open[0], 1);
  // The other pin lives on: its format came from the NTSC list, the standard stays locked.
  EXPECT_EQ(second.Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, pal),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Ranges(0, 0), ListBytes(NtscRangeList));

  pin_b.Close();
  EXPECT_EQ(extension()->pin_open[0], 0);
  EXPECT_EQ(second.Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, pal),
            STATUS_SUCCESS);
  EXPECT_EQ(Ranges(0, 0), ListBytes(PalRangeList));
}

TEST_F(DeviceTest, StopAndUnloadAfterStreamingObjectsLeaveNothingBehind) {
  StartOne();
  Filter filter;
  ASSERT_EQ(Filter::Open(machine_->Device(0), kReferences[1], &filter), STATUS_SUCCESS);
  Pin pin;
  ASSERT_EQ(filter.CreatePin(0, FormatFor(NtscRangeList[20]), &pin), STATUS_SUCCESS);
  DeviceExtension* device = extension();

  // The framework closes the pin and the filter under the client.
  machine_->StopDevice(0);
  EXPECT_EQ(device->pin_open[1], 0);
  EXPECT_EQ(device->remove_lock.Common.IoCount, 1);
  EXPECT_EQ(hosted::io::OutstandingIrps(), 0u);
  EXPECT_EQ(PoolBlocks(0x31535641), 0u);  // "AVS1"
  pin.Close();
  filter.Close();
  EXPECT_EQ(machine_->UnloadDriver(), "");
  EXPECT_EQ(hosted::io::OutstandingIrps(), 0u);
}

// ---- Allocation failures -----------------------------------------------------------------

// Every pool allocation the way up reaches, failed in turn: each run ends without a leak, an
// outstanding IRP or a crash, whatever the start made of it.
TEST_F(DeviceTest, EveryAllocationFailureOnTheWayUpEndsWithoutALeak) {
  uint64_t before = hosted::verifier::AllocationCount();
  {
    Machine machine;
    size_t index = machine.Plug(Quiet());
    ASSERT_EQ(machine.BringUp(index), STATUS_SUCCESS);
    hosted::DrainDeferredWork();
  }
  uint64_t reached = hosted::verifier::AllocationCount() - before;
  ASSERT_GT(reached, 10u);
  ASSERT_EQ(hosted::verifier::LeakReport(), "");

  size_t failed_starts = 0;
  for (uint64_t n = 1; n <= reached; n++) {
    SCOPED_TRACE(n);
    hosted::dbglog::Clear();
    Machine machine;
    size_t index = machine.Plug(Quiet());
    hosted::verifier::FailAllocation(n);
    NTSTATUS status = machine.BringUp(index);
    hosted::verifier::FailAllocation(0);
    if (!NT_SUCCESS(status)) failed_starts++;
    if (machine.State(index) == BoardState::Started) machine.StopDevice(index);
    if (machine.Extension(index) != nullptr) {
      // Only the bias is left (none when the start ended before the lock was set up).
      EXPECT_LE(machine.Extension(index)->remove_lock.Common.IoCount, 1);
      EXPECT_EQ(machine.DriverBoard(index), nullptr);
    }
    if (machine.DriverLoaded()) {
      EXPECT_EQ(machine.UnloadDriver(), "");
    }
    EXPECT_EQ(hosted::io::OutstandingIrps(), 0u);
    if (HasFailure()) break;
  }
  EXPECT_GT(failed_starts, 0u);
}

// Every pool allocation of a filter open and a pin creation, failed in turn: a refused pin
// leaves no claim on its channel's standard and no private copy behind.
TEST_F(DeviceTest, EveryAllocationFailureOfFilterAndPinCreationLeavesNoClaim) {
  StartOne();
  auto open_and_create = [&](NTSTATUS* filter_status, NTSTATUS* pin_status) {
    Filter filter;
    Pin pin;
    *filter_status = Filter::Open(machine_->Device(0), kReferences[0], &filter);
    *pin_status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(*filter_status)) {
      *pin_status = filter.CreatePin(0, FormatFor(NtscRangeList[20]), &pin);
    }
    hosted::verifier::FailAllocation(0);
    if (NT_SUCCESS(*pin_status)) {
      EXPECT_EQ(extension()->pin_open[0], 1);
      EXPECT_EQ(PoolBlocks(kTagAvs0), 3u);
    } else {
      EXPECT_EQ(extension()->pin_open[0], 0);
    }
  };
  uint64_t before = hosted::verifier::AllocationCount();
  NTSTATUS filter_status;
  NTSTATUS pin_status;
  open_and_create(&filter_status, &pin_status);
  ASSERT_EQ(filter_status, STATUS_SUCCESS);
  ASSERT_EQ(pin_status, STATUS_SUCCESS);
  uint64_t reached = hosted::verifier::AllocationCount() - before;
  ASSERT_GT(reached, 4u);

  size_t refused = 0;
  for (uint64_t n = 1; n <= reached; n++) {
    SCOPED_TRACE(n);
    hosted::verifier::FailAllocation(n);
    open_and_create(&filter_status, &pin_status);
    if (!NT_SUCCESS(pin_status)) refused++;
    EXPECT_EQ(extension()->pin_open[0], 0);
    EXPECT_EQ(PoolBlocks(kTagAvs0), 0u);
    EXPECT_EQ(PoolBlocks(kTagKcnw), 1u);  // the device's context only
    if (HasFailure()) break;
  }
  // The mode command that format selection sends may fail without refusing the pin.
  EXPECT_GT(refused, 0u);
}

}  // namespace
