// The world of the control tests: one simulated board on the hosted machine with the driver
// up and a client holding a channel's filter; the client's view of the vendor method set is
// support/vendor_methods.h.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hosted_kernel.h"
#include "ks_client.h"
#include "machine.h"
#include "sim/board.h"
#include "sim/firmware.h"
#include "support/kernel_test.h"
#include "support/usb_schedule.h"
#include "support/vendor_methods.h"
// The driver's records last: its wire codes are macros named like the board's constants.
#include "board/board.h"

namespace controls {

using namespace vendor_methods;

inline constexpr NTSTATUS kMinusOne = static_cast<NTSTATUS>(0xFFFFFFFF);

// Channel c is board slot 3 - c.
inline uint32_t SlotOf(uint32_t channel) { return 3 - channel; }

inline std::u16string Reference(uint32_t channel) {
  return hosted::Wide("z4817ev_chan" + std::to_string(channel + 1));
}

class ControlsTest : public KernelTest {
 protected:
  // Runs before the driver loads (e.g. to put a firmware image of another version in place).
  virtual void BeforeLoad() {}

  void SetUp() override {
    KernelTest::SetUp();
    machine_ = std::make_unique<z4817::machine::Machine>();
    board_ = machine_->Plug();
    BeforeLoad();
    ASSERT_EQ(machine_->BringUp(board_), STATUS_SUCCESS);
    ASSERT_EQ(Open(0, &filter_), STATUS_SUCCESS);
    hosted::dbglog::Clear();
  }

  void TearDown() override {
    for (auto& pin : pins_) pin.Close();
    for (auto& filter : extra_filters_) filter.Close();
    filter_.Close();
    if (machine_) {
      std::string leaks = machine_->UnloadDriver();
      EXPECT_EQ(leaks, "");
      machine_.reset();
    }
    KernelTest::TearDown();
  }

  NTSTATUS Open(uint32_t channel, z4817::client::Filter* filter) {
    return z4817::client::Filter::Open(machine_->Device(board_), Reference(channel), filter);
  }
  z4817::client::Filter& OpenExtra(uint32_t channel) {
    extra_filters_.emplace_back();
    EXPECT_EQ(Open(channel, &extra_filters_.back()), STATUS_SUCCESS);
    return extra_filters_.back();
  }

  sim::Board& Sim() { return machine_->SimBoard(board_); }
  sim::wire::Mode BoardMode(uint32_t channel) { return Sim().SlotMode(SlotOf(channel)); }

  // The CMD_SET_MODE blocks the board received since `from` (an index into ReceivedBlocks).
  std::vector<sim::ReceivedBlock> SetModesSince(size_t from) {
    std::vector<sim::ReceivedBlock> blocks = Sim().ReceivedBlocks();
    std::vector<sim::ReceivedBlock> out;
    for (size_t i = from; i < blocks.size(); ++i) {
      if (blocks[i].verdict == sim::OutVerdict::Command &&
          blocks[i].command == sim::wire::CMD_SET_MODE) {
        out.push_back(blocks[i]);
      }
    }
    return out;
  }
  size_t BlockCount() { return Sim().ReceivedBlocks().size(); }

  // The vendor requests the bus saw since the last ClearRequests.
  std::vector<hosted::usb::RequestRecord> VendorRequests() {
    std::vector<hosted::usb::RequestRecord> out;
    for (const auto& record : machine_->Port(board_).Requests()) {
      if (record.kind == hosted::usb::RequestKind::VendorRequest) out.push_back(record);
    }
    return out;
  }

  NTSTATUS ProcampSet(z4817::client::Filter& filter, ULONG id, LONG value) {
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Value = value;
    record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    return filter.Set(PROPSETID_VIDCAP_VIDEOPROCAMP, id, record);
  }
  NTSTATUS ProcampGet(z4817::client::Filter& filter, ULONG id, KSPROPERTY_VIDEOPROCAMP_S* out) {
    *out = {};
    out->Value = 0x55555555;
    return filter.Get(PROPSETID_VIDCAP_VIDEOPROCAMP, id, out);
  }
  LONG ProcampValue(z4817::client::Filter& filter, ULONG id) {
    KSPROPERTY_VIDEOPROCAMP_S record;
    EXPECT_EQ(ProcampGet(filter, id, &record), STATUS_SUCCESS);
    return record.Value;
  }

  template <typename Record>
  NTSTATUS Call(z4817::client::Filter& filter, ULONG id, Record* record, ULONG* returned) {
    *returned = 0xDEAD;
    return filter.CallMethod(kModeItemSet, id, record, sizeof(Record), returned);
  }
  NTSTATUS SetItem(z4817::client::Filter& filter, int32_t channel, uint32_t item, int32_t value,
                   ModeItem* out) {
    *out = {};
    out->channel = channel;
    out->item = item;
    out->value = value;
    ULONG returned;
    NTSTATUS status = Call(filter, kSetModeItem, out, &returned);
    if (NT_SUCCESS(status)) EXPECT_EQ(returned, 40u);
    return status;
  }
  NTSTATUS GetItem(z4817::client::Filter& filter, int32_t channel, uint32_t item, ModeItem* out) {
    *out = {};
    out->channel = channel;
    out->item = item;
    out->value = 0x55555555;
    ULONG returned;
    NTSTATUS status = Call(filter, kGetModeItem, out, &returned);
    if (NT_SUCCESS(status)) EXPECT_EQ(returned, 40u);
    return status;
  }

  ::DeviceExtension* Extension() { return machine_->Extension(board_); }

  std::unique_ptr<z4817::machine::Machine> machine_;
  size_t board_ = 0;
  z4817::client::Filter filter_;  // channel 0 (slot 3)
  std::deque<z4817::client::Filter> extra_filters_;
  std::deque<z4817::client::Pin> pins_;
};

}  // namespace controls
