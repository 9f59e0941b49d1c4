// The USB faults a board and its cable produce, each at a moment that matters, with all four
// channels of a board streaming: read errors (once, nine and ten in a row), stalls, time-outs,
// garbage, truncated and oversized packets, and unplugs, during the firmware download, during
// a mode change, in the middle of the frames and during the stop. Every row must end without a
// crash or a hang, with every frame the board got onto the bus before the fault completed by
// the driver and then either delivered or counted as dropped, with every client buffer back,
// every close completed, and nothing left behind after unload. Each row prints its outcome:
// per channel, frames sent before the fault / completed by the driver then, and delivered +
// dropped = the last delivered frame's number.
#include "reliability_world.h"

#include <array>

namespace reliability_test {
namespace {

using hosted::usb::Fault;
using hosted::usb::RequestKind;

enum class Moment { FirmwareDownload, ModeChange, MidFrame, Stop };

const char* MomentName(Moment moment) {
  switch (moment) {
    case Moment::FirmwareDownload: return "during firmware download";
    case Moment::ModeChange: return "during a mode change";
    case Moment::MidFrame: return "mid-frame";
    case Moment::Stop: return "during stop";
  }
  return "?";
}

struct World {
  Machine& machine;
  size_t board;
};

struct FaultRow {
  const char* fault;
  Moment moment;
  void (*arm)(World& world);
  bool unplugs;  // the board is gone after the row's fault
};

void FailReads(World& w, uint32_t count) {
  for (uint32_t n = 1; n <= count; ++n) {
    w.machine.Port(w.board).InjectFault({RequestKind::BulkIn, n, Fault::Action::Fail});
  }
}

const FaultRow kRows[] = {
    {"read error once", Moment::MidFrame, [](World& w) { FailReads(w, 1); }, false},
    {"read error 9 in a row", Moment::MidFrame, [](World& w) { FailReads(w, 9); }, false},
    {"read error 10 in a row", Moment::MidFrame, [](World& w) { FailReads(w, 10); }, false},
    {"read error once", Moment::FirmwareDownload, [](World& w) { FailReads(w, 1); }, false},
    {"read error 10 in a row", Moment::FirmwareDownload, [](World& w) { FailReads(w, 10); },
     false},
    {"read stall", Moment::MidFrame, [](World& w) { w.machine.SimBoard(w.board).StallBulkIn(1); },
     false},
    {"write stall", Moment::FirmwareDownload,
     [](World& w) { w.machine.SimBoard(w.board).StallBulkOut(1); }, false},
    {"write stall", Moment::ModeChange,
     [](World& w) { w.machine.SimBoard(w.board).StallBulkOut(1); }, false},
    {"write stall", Moment::Stop, [](World& w) { w.machine.SimBoard(w.board).StallBulkOut(1); },
     false},
    {"read time-out", Moment::MidFrame,
     [](World& w) {
       w.machine.Port(w.board).InjectFault({RequestKind::BulkIn, 1, Fault::Action::NoResponse});
     },
     false},
    {"write time-out", Moment::FirmwareDownload,
     [](World& w) { w.machine.SimBoard(w.board).IgnoreBulkOut(1); }, false},
    {"write time-out", Moment::ModeChange,
     [](World& w) { w.machine.SimBoard(w.board).IgnoreBulkOut(1); }, false},
    {"write time-out", Moment::Stop, [](World& w) { w.machine.SimBoard(w.board).IgnoreBulkOut(1); },
     false},
    {"garbage between packets", Moment::MidFrame,
     [](World& w) {
       sim::FrameFaults faults;
       faults.garbage_blocks = 2;
       faults.frames = 4;
       w.machine.SimBoard(w.board).SetFrameFaults(faults);
     },
     false},
    {"truncated packets", Moment::MidFrame,
     [](World& w) {
       sim::FrameFaults faults;
       faults.truncate_blocks = 1;
       faults.frames = 4;
       w.machine.SimBoard(w.board).SetFrameFaults(faults);
     },
     false},
    {"firmware hang for 2 s", Moment::MidFrame,
     [](World& w) { w.machine.SimBoard(w.board).FirmwareHangAt(hosted::Now(), 2000 * kMs); },
     false},
    {"firmware hang for good", Moment::MidFrame,
     [](World& w) {
       w.machine.SimBoard(w.board).FirmwareHangAt(hosted::Now(), sim::kForeverSpan);
     },
     false},
    {"board silent for 1 s", Moment::MidFrame,
     [](World& w) { w.machine.SimBoard(w.board).SilenceAt(hosted::Now(), 1000 * kMs); }, false},
    {"answers 500 ms late", Moment::ModeChange,
     [](World& w) { w.machine.SimBoard(w.board).SetAnswerDelay(500 * kMs); }, false},
    {"answers 1 s late", Moment::ModeChange,
     [](World& w) { w.machine.SimBoard(w.board).SetAnswerDelay(1000 * kMs); }, false},
    {"oversized headers", Moment::MidFrame,
     [](World& w) {
       sim::FrameFaults faults;
       faults.oversize_bytes = 1u << 20;
       faults.frames = 4;
       w.machine.SimBoard(w.board).SetFrameFaults(faults);
     },
     false},
    {"unplug", Moment::FirmwareDownload,
     [](World& w) { w.machine.SimBoard(w.board).DisconnectAtTransfer(1, sim::TransferKind::BulkOut); },
     true},
    {"unplug", Moment::ModeChange,
     [](World& w) { w.machine.SimBoard(w.board).DisconnectAtTransfer(1, sim::TransferKind::BulkOut); },
     true},
    {"unplug", Moment::MidFrame, [](World& w) { w.machine.Unplug(w.board); }, true},
    {"unplug", Moment::Stop,
     [](World& w) { w.machine.SimBoard(w.board).DisconnectAtTransfer(1, sim::TransferKind::BulkOut); },
     true},
};

// Small frames on every channel, so one row stays cheap.
constexpr ClientFormat kFormats[4] = {
    {pipeline_test::kY800, 8, 320, 240, pipeline_test::kNtscInterval},
    {pipeline_test::kYuy2, 16, 320, 240, pipeline_test::kNtscInterval},
    {pipeline_test::kUyvy, 16, 320, 240, 666667},
    {pipeline_test::kY800, 8, 320, 240, 1000000},
};

class UsbFaultTable : public KernelTest {};

TEST_F(UsbFaultTable, EveryFaultAtEveryMomentEndsCleanWithEveryFrameAccountedFor) {
  for (const FaultRow& row : kRows) {
    const std::string name = std::string(row.fault) + " " + MomentName(row.moment);
    SCOPED_TRACE(name);
    hosted::dbglog::Clear();
    std::ostringstream outcome;
    {
      Machine machine;
      World world{machine, machine.Plug()};
      ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
      ASSERT_EQ(machine.AddDevice(world.board), STATUS_SUCCESS);
      if (row.moment == Moment::FirmwareDownload) row.arm(world);
      NTSTATUS started = machine.StartDevice(world.board);
      outcome << "start " << Hex(started);
      if (row.moment == Moment::FirmwareDownload) {
        outcome << ", firmware " << (LogCount("[z4817ev] firmware load pass\n") ? "loaded" : "failed");
      }
      std::array<Stream, 4> streams;
      std::array<uint64_t, 4> sent_at_start{};
      bool streaming = NT_SUCCESS(started) && machine.Device(world.board) != nullptr;
      auto sent = [&](ULONG ch) { return machine.SimBoard(world.board).GetSlotCounters(3 - ch).sent; };
      for (ULONG ch = 0; streaming && ch < 4; ++ch) {
        EXPECT_EQ(streams[ch].Open(machine.Device(world.board), ch, kFormats[ch]), STATUS_SUCCESS);
        // The slot sends nothing until the pin's acquire starts it.
        sent_at_start[ch] = sent(ch);
        EXPECT_EQ(streams[ch].pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
      }
      auto stream_for = [&](int64_t span) {
        for (int64_t t = 0; t < span; t += 5 * kMs) {
          for (Stream& s : streams) {
            if (s.pin.IsOpen()) {
              s.Collect();
              (void)s.QueueAll();
            }
          }
          hosted::Sleep(5 * kMs);
        }
      };
      std::array<uint64_t, 4> sent_before{};
      std::array<ULONG, 4> completed_before{};
      if (streaming) {
        stream_for(300 * kMs);
        // The frames the board got onto the bus before the fault, and what the parser made of
        // them once every block handed over has been through it: the same number, at one
        // instant of virtual time (the drain lets no time pass).
        hosted::DrainDeferredWork();
        hosted::DrainDeferredWork();
        if (::Board* b = machine.DriverBoard(world.board)) {
          for (ULONG ch = 0; ch < 4; ++ch) {
            sent_before[ch] = sent(ch) - sent_at_start[ch];
            completed_before[ch] = b->frame_number[3 - ch];
            EXPECT_EQ(completed_before[ch], sent_before[ch]) << "channel " << ch;
          }
        }
        if (row.moment == Moment::MidFrame) row.arm(world);
        if (row.moment == Moment::ModeChange) {
          row.arm(world);
          outcome << ", control "
                  << Hex(SetProcamp(streams[0].filter, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 30));
        }
        stream_for(1500 * kMs);
        if (row.moment == Moment::Stop) row.arm(world);
      }
      // Every channel is walked down and closed; every buffer must come home.
      for (ULONG ch = 0; ch < 4; ++ch) {
        Stream& s = streams[ch];
        if (!s.filter.IsOpen()) continue;
        s.Close();
        EXPECT_TRUE(s.AllHome()) << "channel " << ch;
        EXPECT_FALSE(s.pin.IsOpen());
        // Every frame up to the last one delivered was delivered or counted as dropped, and
        // none of those sent before the fault is missing from that count.
        EXPECT_EQ(LONGLONG(s.delivered) + s.last_drop_count, s.last_picture) << "channel " << ch;
        EXPECT_GE(s.last_picture, LONGLONG(sent_before[ch])) << "channel " << ch;
        outcome << (ch ? " " : ", per channel sent/completed before fault, delivered+dropped: ")
                << sent_before[ch] << "/" << completed_before[ch] << " " << s.delivered << "+"
                << s.last_drop_count << "=" << s.last_picture;
        if (sent_before[ch] > 0) EXPECT_GT(s.delivered, 0u) << "channel " << ch;
      }
      if (!row.unplugs && streaming) {
        // The board is still there: the driver must still be able to start a channel.
        Stream again;
        EXPECT_EQ(again.Open(machine.Device(world.board), 0, kFormats[0]), STATUS_SUCCESS);
        EXPECT_EQ(again.pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        // A board whose firmware hangs for good comes back through the watchdog's reload:
        // two stall limits of 1.5 s and the reload's boot, and a second for each time the
        // kernel's schedule preempts the watchdog's thread at a signal (two allowed).
        bool live = again.Frames(2, 8 * kSecond);
        outcome << ", afterwards " << (live ? "streams" : "no frames");
        EXPECT_TRUE(live) << "the board is still there, and so must be its video";
      }
      if (machine.State(world.board) == BoardState::Started) machine.StopDevice(world.board);
      std::string left = LeftBehind(machine);
      EXPECT_EQ(left, "");
      outcome << (left.empty() ? ", nothing left" : ", LEFT: " + left);
    }
    std::printf("%-40s %s\n", name.c_str(), outcome.str().c_str());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace reliability_test
