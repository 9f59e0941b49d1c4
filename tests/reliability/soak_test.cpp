// A seeded soak: several boards with all their channels streaming for a long stretch of
// virtual time, with random control changes, pause and run cycles, pins stopped and started
// again, power transitions (D3 and back, with the reload at the next open) and recoverable bus
// faults (a failed read, a stalled read, garbage, truncated packets), and a board that misbehaves
// (its firmware hangs for a while or for good, its answers come late). Throughout, every
// channel that runs keeps delivering (a hang for good within the watchdog's recovery time);
// at the end every buffer is home and nothing is left behind.
//
//   Z4817_SOAK_SEED   the seed (default 4817); a failure prints it and the same seed replays
//                     the same run
//   Z4817_SOAK_HOURS  virtual hours (default 0.03: about two virtual minutes, for CI)
//
// A longer run, e.g. eight virtual hours on a fresh seed:
//   Z4817_SOAK_HOURS=8 Z4817_SOAK_SEED=$RANDOM build/tests/test_reliability --gtest_filter='Soak*'
#include "reliability_world.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>

namespace reliability_test {
namespace {

constexpr size_t kBoards = 2;
constexpr int64_t kStep = 20 * kMs;           // the client loop's tick
constexpr int64_t kEventEvery = 500 * kMs;    // one random event this often
constexpr int64_t kLiveWithin = 3 * kSecond;  // a running channel delivers at least this often
// What a hang for good adds: the watchdog's two stall limits and the reload take about 3.5 s,
// the channels' mode changes after the reload up to 900 ms each when answers come late, and
// the watchdog's thread may be preempted for a second at a signal it gives (the kernel's
// schedule draws that for one signal of a system thread in a hundred; a reload gives dozens).
constexpr int64_t kHangRecovery = 3500 * kMs + 4 * 900 * kMs + 1000 * kMs;
// What a hang that ends by itself adds beyond its span: a read restart the watchdog may have
// begun just before the firmware came back.
constexpr int64_t kHangTail = 1000 * kMs;

constexpr ClientFormat kFormats[] = {
    {pipeline_test::kY800, 8, 320, 240, pipeline_test::kNtscInterval},
    {pipeline_test::kYuy2, 16, 320, 240, 666667},
    {pipeline_test::kUyvy, 16, 320, 240, 1000000},
    {pipeline_test::kY800, 8, 320, 240, 1666667},
};

uint64_t EnvSeed() {
  const char* text = std::getenv("Z4817_SOAK_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 4817;
}

double EnvHours() {
  const char* text = std::getenv("Z4817_SOAK_HOURS");
  return text != nullptr ? std::strtod(text, nullptr) : 0.03;
}

struct Channel {
  size_t board = 0;
  ULONG channel = 0;
  std::unique_ptr<Stream> stream;
  KSSTATE state = KSSTATE_STOP;
  int64_t last_delivery = 0;  // virtual time of the last delivery, or of the last run
  uint64_t delivered_before = 0;
};

class Soak : public KernelTest {};

TEST_F(Soak, SeededHoursOfStreamingControlsPowerAndFaultsStayLiveAndClean) {
  const uint64_t seed = EnvSeed();
  const double hours = EnvHours();
  const int64_t span = int64_t(hours * 3600.0 * double(kSecond));
  SCOPED_TRACE("Z4817_SOAK_SEED=" + std::to_string(seed) + " Z4817_SOAK_HOURS=" + std::to_string(hours));
  std::printf("soak: seed %llu, %.3f virtual hours, %zu boards\n",
              static_cast<unsigned long long>(seed), hours, kBoards);
  std::mt19937_64 random(seed);
  auto pick = [&](uint64_t n) { return size_t(random() % n); };

  Machine machine;
  for (size_t b = 0; b < kBoards; ++b) {
    BoardSetup setup;
    setup.board.board_number = uint32_t(b);
    machine.Plug(setup);
    ASSERT_EQ(machine.BringUp(b), STATUS_SUCCESS);
  }
  std::vector<Channel> channels;
  for (size_t b = 0; b < kBoards; ++b) {
    for (ULONG ch = 0; ch < 4; ++ch) channels.push_back({b, ch});
  }
  auto start = [&](Channel& c) {
    if (!c.stream) {
      c.stream = std::make_unique<Stream>();
      ASSERT_EQ(c.stream->Open(machine.Device(c.board), c.channel, kFormats[c.channel]),
                STATUS_SUCCESS);
    }
    ASSERT_EQ(c.stream->pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // As a client does, the buffers go down with the run: the next channel's start may block
    // for long (a mode answered late), and this one must not wait without any.
    (void)c.stream->QueueAll();
    c.state = KSSTATE_RUN;
    c.last_delivery = hosted::Now();
  };
  auto stop = [&](Channel& c) {
    if (!c.stream) return;
    c.stream->Close();
    EXPECT_TRUE(c.stream->AllHome()) << "board " << c.board << " channel " << c.channel;
    c.delivered_before += c.stream->delivered;
    c.stream.reset();
    c.state = KSSTATE_STOP;
  };
  for (Channel& c : channels) start(c);

  uint64_t events[10] = {};
  // Per board: the board is hung until then, or the watchdog is bringing it back; the liveness
  // bound counts from there.
  std::array<int64_t, kBoards> grace_until{};
  const int64_t begin = hosted::Now();
  int64_t next_event = begin + kEventEvery;
  while (hosted::Now() - begin < span && !HasFailure()) {
    for (Channel& c : channels) {
      if (!c.stream) continue;
      const uint64_t before = c.stream->delivered;
      c.stream->Collect();
      if (c.state == KSSTATE_RUN) (void)c.stream->QueueAll();
      if (c.stream->delivered != before || c.state != KSSTATE_RUN) c.last_delivery = hosted::Now();
      // The bound counts from the end of the board's grace, also when the loop was held up
      // in a call past that end.
      if (grace_until[c.board] > c.last_delivery) {
        c.last_delivery = std::min(hosted::Now(), grace_until[c.board]);
      }
      EXPECT_LT(hosted::Now() - c.last_delivery, kLiveWithin)
          << "board " << c.board << " channel " << c.channel << " stopped delivering at "
          << hosted::Now() / kMs << " ms";
    }
    if (hosted::Now() >= next_event) {
      next_event += kEventEvery;
      Channel& c = channels[pick(channels.size())];
      const size_t kind = pick(10);
      events[kind]++;
      switch (kind) {
        case 0:  // a picture control
          if (c.stream) {
            static const ULONG ids[] = {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
                                        KSPROPERTY_VIDEOPROCAMP_CONTRAST,
                                        KSPROPERTY_VIDEOPROCAMP_HUE,
                                        KSPROPERTY_VIDEOPROCAMP_SATURATION};
            static const LONG low[] = {-127, 0, -64, 0};
            static const LONG high[] = {127, 255, 64, 255};
            const size_t which = pick(4);
            const LONG value = low[which] + LONG(pick(uint64_t(high[which] - low[which] + 1)));
            EXPECT_EQ(SetProcamp(c.stream->filter, ids[which], value), STATUS_SUCCESS);
          }
          break;
        case 1:  // pause and run again
          if (c.stream && c.state == KSSTATE_RUN) {
            EXPECT_EQ(c.stream->pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            hosted::Sleep(int64_t(pick(300)) * kMs);
            EXPECT_EQ(c.stream->pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
            c.last_delivery = hosted::Now();
          }
          break;
        case 2:  // stop and start again
          stop(c);
          start(c);
          break;
        case 3: {  // the board goes to D3 and back; its channels open again after it
          const size_t board = c.board;
          for (Channel& other : channels) {
            if (other.board == board) stop(other);
          }
          machine.SetPower(board, pick(2) ? PowerDeviceD3 : PowerDeviceD2);
          hosted::Sleep(int64_t(pick(1000)) * kMs);
          machine.SetPower(board, PowerDeviceD0);
          for (Channel& other : channels) {
            if (other.board == board) start(other);
          }
          break;
        }
        case 4:  // one failed read
          machine.Port(c.board).InjectFault(
              {hosted::usb::RequestKind::BulkIn, uint32_t(1 + pick(20)),
               hosted::usb::Fault::Action::Fail});
          break;
        case 5:  // one stalled read
          machine.SimBoard(c.board).StallBulkIn(1 + pick(20));
          break;
        case 6: {  // damaged packets for a few frames
          sim::FrameFaults faults;
          switch (pick(3)) {
            case 0: faults.garbage_blocks = 1 + uint32_t(pick(3)); break;
            case 1: faults.truncate_blocks = 1; break;
            default: faults.header_offset = 512 * (1 + uint32_t(pick(8))); break;
          }
          faults.frames = 1 + pick(4);
          machine.SimBoard(c.board).SetFrameFaults(faults);
          break;
        }
        case 7: {  // the firmware hangs for up to 2 s and comes back by itself
          const int64_t hang = int64_t(1 + pick(2000)) * kMs;
          machine.SimBoard(c.board).FirmwareHangAt(hosted::Now(), hang);
          grace_until[c.board] = std::max(grace_until[c.board], hosted::Now() + hang + kHangTail);
          break;
        }
        case 8:  // the firmware hangs for good: the watchdog reloads it
          machine.SimBoard(c.board).FirmwareHangAt(hosted::Now(), sim::kForeverSpan);
          grace_until[c.board] = std::max(grace_until[c.board], hosted::Now() + kHangRecovery);
          break;
        case 9:  // answers come late from now on, up to past the driver's 900 ms, or on time
          machine.SimBoard(c.board).SetAnswerDelay(pick(2) ? int64_t(pick(1200)) * kMs : 0);
          break;
      }
    }
    hosted::Sleep(kStep);
  }

  uint64_t delivered = 0;
  for (Channel& c : channels) {
    stop(c);
    delivered += c.delivered_before;
  }
  for (size_t b = 0; b < kBoards; ++b) machine.StopDevice(b);
  EXPECT_EQ(LeftBehind(machine), "");
  std::printf(
      "soak: %.3f virtual hours, %llu frames delivered; events: %llu controls, %llu pauses, "
      "%llu restarts, %llu power cycles, %llu failed reads, %llu stalls, %llu damaged packets, "
      "%llu short hangs, %llu hangs for good, %llu answer delays\n",
      double(hosted::Now() - begin) / 3600.0 / double(kSecond),
      static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(events[0]),
      static_cast<unsigned long long>(events[1]), static_cast<unsigned long long>(events[2]),
      static_cast<unsigned long long>(events[3]), static_cast<unsigned long long>(events[4]),
      static_cast<unsigned long long>(events[5]), static_cast<unsigned long long>(events[6]),
      static_cast<unsigned long long>(events[7]), static_cast<unsigned long long>(events[8]),
      static_cast<unsigned long long>(events[9]));
  if (HasFailure()) {
    std::printf("soak failed: replay with Z4817_SOAK_SEED=%llu Z4817_SOAK_HOURS=%g\n",
                static_cast<unsigned long long>(seed), hours);
  }
}

}  // namespace
}  // namespace reliability_test
