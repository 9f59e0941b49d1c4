// The firmware download against the simulated board: one write when the board comes up at
// once, six attempts with the board's restart sequence between them when it never does, the
// padded image, the missing file, a device gone in the middle, and the reload on a system
// thread after a low-power state.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_world.h"

namespace protocol_test {
namespace {

using hosted::usb::RequestKind;

class FirmwareTest : public ProtocolWorld {};

const std::string kReadErrorTail =
    ".\nThis version of driver requires f4817usb.bin WINDOWS\\system32\\drivers\n";

std::string ReadError(long code) {
  return "[R4817].  Firmware file read error " + std::to_string(code) + kReadErrorTail;
}

// Whether `log` holds `wanted` as a contiguous run of messages.
bool HasRun(const std::vector<std::string>& log, const std::vector<std::string>& wanted) {
  return std::search(log.begin(), log.end(), wanted.begin(), wanted.end()) != log.end();
}

// The steps of one failed attempt whose image went out at `at` and whose wait for the ready
// reports lasted `wait_ms`: the write, then the board's restart sequence with its pauses.
std::vector<Step> FailedAttempt(int64_t at, int64_t wait_ms) {
  int64_t recover = at + wait_ms * kMs;
  return {
      {RequestKind::BulkOut, 0, -1, -1, at},
      {RequestKind::AbortPipe, 0, -1, -1, recover},
      {RequestKind::ResetPipe, 0, -1, -1, recover},
      {RequestKind::AbortPipe, 1, -1, -1, recover},  // the reads stop
      {RequestKind::ResetPipe, 1, -1, -1, recover},
      {RequestKind::VendorRequest, -1, 0x40, 1, recover},
      {RequestKind::VendorRequest, -1, 0x50, 0, recover + 15 * kMs},
      {RequestKind::VendorRequest, -1, 0x10, 0, recover + 615 * kMs},
  };
}

TEST_F(FirmwareTest, BoardReadyAtOnceTakesOneWriteAndReportsRetries0) {
  std::vector<uint8_t> image = InstallFirmware();

  EXPECT_EQ(LoadFirmware(&device_), STATUS_SUCCESS);

  std::vector<Step> steps = Steps();
  ASSERT_EQ(steps.size(), 1u) << ::testing::PrintToString(steps);
  EXPECT_EQ(steps[0].kind, RequestKind::BulkOut);
  std::vector<sim::ReceivedBlock> images = Received(sim::OutVerdict::Firmware);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].length, (image.size() / 512 + 1) * 512);
  // Four reads were on the pipe before the image went out, so the ready reports were heard.
  std::vector<hosted::usb::RequestRecord> reads = Requests(RequestKind::BulkIn);
  ASSERT_GE(reads.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_LT(reads[i].sequence, Requests(RequestKind::BulkOut)[0].sequence);

  EXPECT_TRUE(HasRun(Log(), {"wait fwready_to\n",
                             "[R4817]: firmware downloaded successfully, retries 0\n"}))
      << LogText();
  EXPECT_EQ(LogCount("R4817: firmware failed. max retries\n"), 0u);
  EXPECT_LT(Elapsed(), 900 * kMs);
  // The event is cleared for the next download, the reads keep running for the stream.
  EXPECT_EQ(KeReadStateEvent(&device_.ready_event), 0);
  hosted::DrainDeferredWork();
  EXPECT_EQ(port_->Outstanding(1), 4u);
}

TEST_F(FirmwareTest, BoardNeverReadyGivesUpAfterSixAttemptsIn21390ms) {
  InstallFirmware();
  board_->SetFirmwareReadyAttempt(0);

  EXPECT_EQ(LoadFirmware(&device_), STATUS_UNSUCCESSFUL);

  // Three 900 ms and three 5000 ms waits, each followed by 615 ms of restart.
  const int64_t waits[6] = {900, 900, 900, 5000, 5000, 5000};
  std::vector<Step> expected;
  int64_t at = start_;
  for (int64_t wait : waits) {
    for (const Step& step : FailedAttempt(at, wait)) expected.push_back(step);
    at += (wait + 615) * kMs;
  }
  EXPECT_EQ(Steps(), expected);
  EXPECT_EQ(Elapsed(), 21390 * kMs);
  // The four reads go on the pipe before the first image and again at the end of every
  // restart, and at no other time: nothing comes back from a board that never starts.
  std::vector<int64_t> read_times;
  for (const hosted::usb::RequestRecord& read : Requests(RequestKind::BulkIn)) {
    read_times.push_back(read.time);
  }
  std::vector<int64_t> expected_reads(4, start_);
  at = start_;
  for (int64_t wait : waits) {
    at += (wait + 615) * kMs;
    for (int i = 0; i < 4; i++) expected_reads.push_back(at);
  }
  EXPECT_EQ(read_times, expected_reads);
  EXPECT_EQ(Received(sim::OutVerdict::FirmwareNotReady).size(), 6u);

  std::vector<std::string> wanted;
  for (int attempt = 0; attempt < 6; attempt++) {
    std::string n = std::to_string(attempt);
    wanted.push_back("wait fwready_to\n");
    wanted.push_back("R4817: firmware download timed out. no response\n, retries " + n);
    wanted.push_back("R4817: FW load error[0].  Retrying. number retries " + n + "\n");
    wanted.push_back("r4817: stopping read pipe\n");
  }
  // The download's own messages and the stops of the read loop, in order; the transport's
  // and the file routine's messages are theirs.
  std::vector<std::string> log;
  for (const std::string& message : Log()) {
    if (message.rfind("wait fwready_to", 0) == 0 || message.rfind("R4817:", 0) == 0 ||
        message.rfind("[R4817]", 0) == 0 || message == "r4817: stopping read pipe\n") {
      log.push_back(message);
    }
  }
  wanted.push_back("R4817: firmware failed. max retries\n");
  EXPECT_EQ(log, wanted);
  // The reads were restarted after the last attempt as well.
  hosted::DrainDeferredWork();
  EXPECT_EQ(port_->Outstanding(1), 4u);
}

TEST_F(FirmwareTest, BoardReadyAtFourthAttemptReportsRetries3) {
  InstallFirmware();
  board_->SetFirmwareReadyAttempt(4);

  EXPECT_EQ(LoadFirmware(&device_), STATUS_SUCCESS);

  EXPECT_EQ(Requests(RequestKind::BulkOut).size(), 4u);
  EXPECT_EQ(Received(sim::OutVerdict::FirmwareNotReady).size(), 3u);
  EXPECT_EQ(Received(sim::OutVerdict::Firmware).size(), 1u);
  EXPECT_EQ(LogCount("[R4817]: firmware downloaded successfully, retries 3\n"), 1u);
  EXPECT_EQ(LogCount("R4817: FW load error[0].  Retrying. number retries 2\n"), 1u);
  EXPECT_EQ(LogCount("R4817: FW load error[0].  Retrying. number retries 3\n"), 0u);
  // Three failed attempts of 900 + 615 ms went before the fourth write.
  EXPECT_EQ(Requests(RequestKind::BulkOut)[3].time - start_, 3 * 1515 * kMs);
  EXPECT_LT(Elapsed(), (3 * 1515 + 5000) * kMs);
}

// An image is sent up to the next whole 512-byte packet, always with at least one filler
// byte, at every attempt.
TEST_F(FirmwareTest, ImageIsPaddedToTheNextWholePacket) {
  struct Case {
    size_t file_bytes;
    uint32_t sent_bytes;
  };
  const Case cases[] = {
      {1000, 1024},
      {1024, 1536},
      {1023, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_bytes);
    port_->ClearRequests();
    // A cut image never brings the board up: all six attempts go out.
    InstallFirmware(c.file_bytes);

    EXPECT_EQ(LoadFirmware(&device_), STATUS_UNSUCCESSFUL);

    std::vector<hosted::usb::RequestRecord> writes = Requests(RequestKind::BulkOut);
    ASSERT_EQ(writes.size(), 6u);
    for (const hosted::usb::RequestRecord& write : writes) {
      EXPECT_EQ(write.transfer_length, c.sent_bytes);
      EXPECT_EQ(write.transferred, c.sent_bytes);
    }
  }
}

TEST_F(FirmwareTest, MissingFileFailsWithItsStatusAndSendsNothing) {
  EXPECT_EQ(LoadFirmware(&device_), STATUS_UNSUCCESSFUL);

  std::vector<std::string> expected = {
      "query firmware failed\n",
      ReadError(long(STATUS_OBJECT_NAME_NOT_FOUND)),
  };
  EXPECT_EQ(Log(), expected);
  EXPECT_EQ(port_->Requests().size(), 0u);
  EXPECT_EQ(Elapsed(), 0);
}

// The device drops off the bus while the first attempt waits: the transport clears
// `connected` at the first request that finds it gone, the vendor requests are no longer
// sent, the pauses still run.
TEST_F(FirmwareTest, DeviceGoneBeforeRecoverySkipsVendorRequestsKeepsDelays) {
  InstallFirmware();
  board_->SetFirmwareReadyAttempt(0);
  hosted::Thread unplug("unplug", [&] {
    hosted::Sleep(500 * kMs);
    port_->Unplug();
  });

  EXPECT_EQ(LoadFirmware(&device_), STATUS_UNSUCCESSFUL);
  unplug.Join();

  EXPECT_EQ(ReadShared(&device_.connected), 0u);
  EXPECT_EQ(Requests(RequestKind::VendorRequest).size(), 0u);
  EXPECT_EQ(Requests(RequestKind::BulkOut).size(), 1u);
  // 900 ms of waiting, then six restarts of 615 ms each; the later writes fail at once.
  EXPECT_EQ(Elapsed(), (900 + 6 * 615) * kMs) << LogText() << ::testing::PrintToString(Steps());
  EXPECT_EQ(LogCount("R4817: firmware failed. max retries\n"), 1u);
  for (int attempt = 1; attempt < 6; attempt++) {
    EXPECT_EQ(LogCount("R4817: FW load error[" + std::to_string(long(STATUS_INVALID_PARAMETER)) +
                       "].  Retrying. number retries " + std::to_string(attempt) + "\n"),
              1u);
  }
}

// A reload finds the reads of the previous download still on the pipe: they are stopped
// before the records are submitted again, so no record ever has two reads outstanding.
TEST_F(FirmwareTest, ReloadStopsTheRunningReadsBeforeRestartingThem) {
  LoadFirmwareOnce();
  ASSERT_EQ(port_->Outstanding(1), 4u);

  EXPECT_EQ(LoadFirmware(&device_), STATUS_SUCCESS);

  std::vector<Step> steps = Steps();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[0], (Step{RequestKind::AbortPipe, 1, -1, -1, steps[0].time}));
  EXPECT_EQ(steps[1], (Step{RequestKind::ResetPipe, 1, -1, -1, steps[0].time}));
  EXPECT_EQ(steps[2].kind, RequestKind::BulkOut);
  EXPECT_EQ(LogCount("r4817: stopping read pipe\n"), 1u);
  // Four reads, not eight: each record was submitted again only after its read had ended.
  hosted::DrainDeferredWork();
  EXPECT_EQ(port_->Outstanding(1), 4u);
  EXPECT_EQ(LogCount("[R4817]: firmware downloaded successfully, retries 0\n"), 1u);
}

// Each download waits for ready reports that answer its own image. Once the four slots have
// reported, a reload must not count the reports of an earlier download: a board whose new
// image never comes up is retried six times and reported as failed, not as ready at once.
TEST_F(FirmwareTest, ReloadWaitsForReadyReportsOfItsOwnImage) {
  // A board as hardware is: the image boots 250 ms, then the slots report 15 ms apart.
  board_->SetFirmwareBoot(250 * kMs, 15 * kMs);
  LoadFirmwareOnce();
  ASSERT_EQ(LoadFirmware(&device_), STATUS_SUCCESS) << "a second download, all four reporting";
  // The slots that report after the download has returned are heard as well.
  hosted::Sleep(100 * kMs);
  hosted::dbglog::Clear();
  const int64_t start = hosted::Now();
  board_->SetFirmwareReadyAttempt(0);

  EXPECT_EQ(LoadFirmware(&device_), STATUS_UNSUCCESSFUL);

  EXPECT_EQ(hosted::Now() - start, 21390 * kMs);
  EXPECT_EQ(LogCount("[R4817]: firmware downloaded successfully, retries 0\n"), 0u);
  EXPECT_EQ(LogCount("R4817: firmware failed. max retries\n"), 1u);
  EXPECT_EQ(Received(sim::OutVerdict::FirmwareNotReady).size(), 6u);
}

// After a low-power state, the first mode change reloads the firmware on a system thread and
// waits for it before its block goes out.
TEST_F(FirmwareTest, SetModeAfterPowerDownReloadsFirmwareFirst) {
  LoadFirmwareOnce();
  board()->powered_down = 1;
  ChannelMode mode = board()->modes[3];
  mode.restart = 0;

  EXPECT_EQ(SetMode(board(), 0, &mode), 0);

  EXPECT_EQ(board()->powered_down, 0u);
  EXPECT_EQ(board()->reload_done, nullptr);
  std::vector<sim::ReceivedBlock> blocks = ReceivedSinceLoad();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].verdict, sim::OutVerdict::Firmware);
  EXPECT_EQ(blocks[1].verdict, sim::OutVerdict::Command);
  EXPECT_EQ(blocks[1].command, CMD_SET_MODE);
  EXPECT_EQ(LogCount("r4817: board powered down or sleep mode, reloading firmware\n"), 1u);
  EXPECT_EQ(LogCount("[R4817]: firmware downloaded successfully, retries 0\n"), 1u);
  EXPECT_EQ(LogCount("[r4817]. firmware load failed\n"), 0u);
}

// The reload thread signals its event and may then be preempted while still in the driver's
// code: the request that started it returns only once the thread has ended, so a device stop
// and driver unload right after it never pull the code from under the thread.
TEST_F(FirmwareTest, ReloadReturnsOnlyAfterItsThreadHasEnded) {
  LoadFirmwareOnce();
  hosted::schedule::Force(hosted::schedule::kPreemptAfterSetEvent, 2);
  board()->powered_down = 1;
  ChannelMode mode = board()->modes[3];
  mode.restart = 0;

  EXPECT_EQ(SetMode(board(), 0, &mode), 0);

  EXPECT_EQ(board()->powered_down, 0u);
  EXPECT_EQ(hosted::verifier::RunningSystemThreads(), std::vector<std::string>{});
  EXPECT_EQ(hosted::verifier::HandleReport(), "");
}

TEST_F(FirmwareTest, FailedReloadIsReportedByTheReloadThread) {
  LoadFirmwareOnce();
  std::filesystem::remove(hosted::HostPath(kFirmwarePath));
  board()->powered_down = 1;
  ChannelMode mode = board()->modes[3];
  mode.restart = 0;

  EXPECT_EQ(SetMode(board(), 0, &mode), 0);

  EXPECT_EQ(board()->powered_down, 0u);
  EXPECT_EQ(LogCount("query firmware failed\n"), 1u);
  EXPECT_EQ(LogCount("[r4817]. firmware load failed\n"), 1u);
  EXPECT_EQ(Received(sim::OutVerdict::Command).size(), 1u);
}

// Without a reload thread nothing would ever signal the event: the mode change must not wait
// for it, and the board stays marked for the next try.
TEST_F(FirmwareTest, ReloadThreadNotCreatedIsNotWaitedFor) {
  LoadFirmwareOnce();
  board()->powered_down = 1;
  ChannelMode mode = board()->modes[3];
  mode.restart = 0;
  hosted::verifier::FailThreadCreation(1);

  EXPECT_EQ(SetMode(board(), 0, &mode), 0);

  EXPECT_EQ(board()->powered_down, 1u);
  EXPECT_EQ(board()->reload_done, nullptr);
  EXPECT_EQ(LogCount("r4817: firmware reload not started c000009a\n"), 1u);
  EXPECT_EQ(Received(sim::OutVerdict::Firmware).size(), 0u);
  EXPECT_EQ(Received(sim::OutVerdict::Command).size(), 1u);
  EXPECT_EQ(Elapsed(), 0);
}

// Two requests on different channels meet a powered-down board at once: one reload serves
// both, and neither waits on an event that the other's reload would never signal.
TEST_F(FirmwareTest, ConcurrentReloadRequestsShareOneReload) {
  LoadFirmwareOnce();
  board()->powered_down = 1;
  // The reload takes two attempts, so the second request certainly arrives while it runs.
  board_->SetFirmwareReadyAttempt(2);
  ChannelMode first = board()->modes[3];
  ChannelMode second = board()->modes[2];
  first.restart = 0;
  second.restart = 0;
  LONG second_result = -99;

  {
    hosted::Thread other("second", [&] { second_result = SetMode(board(), 1, &second); });
    EXPECT_EQ(SetMode(board(), 0, &first), 0);
  }

  EXPECT_EQ(second_result, 0);
  EXPECT_EQ(Received(sim::OutVerdict::FirmwareNotReady).size(), 1u);
  EXPECT_EQ(Received(sim::OutVerdict::Firmware).size(), 1u);
  EXPECT_EQ(Received(sim::OutVerdict::Command).size(), 2u);
  EXPECT_EQ(LogCount("r4817: board powered down or sleep mode, reloading firmware\n"), 1u);
  EXPECT_EQ(board()->powered_down, 0u);
}

}  // namespace
}  // namespace protocol_test
