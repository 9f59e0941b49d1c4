// The hosted streaming framework's guarantees, shown with the tests' own minidriver and the
// capture client library.
#include <gtest/gtest.h>

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework.h"
#include "ks/minidriver.h"
#include "ks_client.h"
#include "ks_recorder.h"
#include "support/kernel_test.h"

namespace {

namespace ks = hosted::ks;
using z4817::client::Buffer;
using z4817::client::Filter;
using z4817::client::Pin;

// Stream times and Wait timeouts count in 100-nanosecond units, so 10'000'000 is one second and
// kSecond / 10 is a tenth of one.
constexpr int64_t kSecond = 10'000'000;
// The stream header size the tests expect this pin to report: a KSSTREAM_HEADER with a
// KS_FRAME_INFO after it. It is checked both as the pin's StreamHeaderSize and as each returned
// header's Size.
constexpr ULONG kHeaderBytes = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);

// Copies size bytes starting at data into a new vector, so structures can be compared byte for
// byte with the vectors the client library fills.
std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// The format a client would build from one of the pin's ranges.
std::vector<uint8_t> FormatFor(const KS_DATARANGE_VIDEO& range) {
  // Zero-initialized so that padding and fields the range does not set are equal between two calls
  // for the same range; the tests compare the result byte for byte.
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  // KSDATARANGE and KSDATAFORMAT are the same type in ks.h, so the range's GUIDs, sample size and
  // flags carry over unchanged.
  memcpy(&format.DataFormat, &range.DataRange, sizeof(KSDATAFORMAT));
  // FormatSize must describe this structure, whatever size the range recorded in its own header.
  format.DataFormat.FormatSize = sizeof(format);
  format.VideoInfoHeader = range.VideoInfoHeader;
  return Bytes(&format, sizeof(format));
}

// Each test gets a freshly loaded minidriver with one started device. TearDown removes and unloads
// it, then requires that no framework object and no client file remain, so a test that forgets to
// close something fails there.
class KsFramework : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // After this reset and the load below, the probe's log holds exactly the add and start entries
    // (the first test checks that), which is why tests read LogSince(2).
    minidriver::Reset();
    ks::ResetAttemptProcessing();
    // Remembered so that AttemptsForUnknownPins can check the increase alone, whatever the counter
    // held before this test.
    unknown_before_ = ks::AttemptProcessingOnUnknownPins();
    // A fatal failure here ends SetUp with driver_ or device_ still null, and TearDown checks both
    // before it removes or unloads.
    ASSERT_EQ(ks::LoadDriver(minidriver::DriverEntry, u"\\Registry\\Machine\\System\\kstest",
                             &driver_),
              STATUS_SUCCESS);
    // pdo_ is a fixture member, so the address the framework keeps as PhysicalDeviceObject stays
    // valid for the whole test.
    ASSERT_EQ(ks::AddDevice(driver_, &pdo_, nullptr, &device_), STATUS_SUCCESS);
    // The device is started without resources, which the minidriver logs as "device start
    // started=0 no resources".
    ASSERT_EQ(ks::StartDevice(device_), STATUS_SUCCESS);
  }

  void TearDown() override {
    // Tests that remove the device themselves set device_ to null, so it is not removed a second
    // time here.
    if (device_ != nullptr) ks::RemoveDevice(device_);
    if (driver_ != nullptr) ks::UnloadDriver(driver_);
    // These are checked only after unload, so anything a test leaves open shows up as a failure of
    // the test that leaked it.
    EXPECT_EQ(ks::LiveObjectCount(), 0u) << "framework objects left behind";
    EXPECT_EQ(ks::OpenFileCount(), 0u) << "client files left open";
    KernelTest::TearDown();
  }

  // The probe is shared by the minidriver's callbacks and the test thread. Tests set its fields to
  // steer the driver and read its log and counters afterwards.
  minidriver::Probe& Probe() { return minidriver::TheProbe(); }

  // A filter and its pin created with the UYVY format, through the client library.
  void OpenPin(Filter* filter, Pin* pin) {
    // An ASSERT in this void helper returns only from the helper. The calling test then goes on
    // with an unopened filter or pin and fails at its next use.
    ASSERT_EQ(Filter::Open(device_, minidriver::kReference, filter), STATUS_SUCCESS);
    // Pin id 0 is the filter's only pin type. The minidriver logs this format as range=uyvy.
    ASSERT_EQ(filter->CreatePin(0, FormatFor(minidriver::kRangeUyvy), pin), STATUS_SUCCESS);
  }

  // Lets every participant run dry: the pin worker has nothing left to do afterwards.
  void Settle() { hosted::Sleep(10'000); }

  // The from argument must not exceed the log's current size, because the iterator arithmetic
  // below is not bounds-checked.
  std::vector<std::string> LogSince(size_t from) {
    std::vector<std::string> log = Probe().Log();
    return std::vector<std::string>(log.begin() + static_cast<ptrdiff_t>(from), log.end());
  }

  // Only its address is used, to check the KSDEVICE's PhysicalDeviceObject.
  DEVICE_OBJECT pdo_{};
  ks::Driver* driver_ = nullptr;
  ks::Device* device_ = nullptr;
  // The unknown-pin attempt count as read in SetUp.
  size_t unknown_before_ = 0;
};

TEST_F(KsFramework, DeviceStartsWithoutResourcesAndCreatesItsFactory) {
  // The comparison is exact, so any further callback during add or start breaks it.
  EXPECT_EQ(Probe().Log(), (std::vector<std::string>{"device add",
                                                      "device start started=0 no resources"}));
  PKSDEVICE device = ks::KsDeviceOf(device_);
  EXPECT_TRUE(device->Started);
  EXPECT_EQ(device->PhysicalDeviceObject, &pdo_);
  EXPECT_EQ(device->NextDeviceObject, nullptr);
  // The functional device object maps back to the same KSDEVICE the hosted device exposes.
  EXPECT_EQ(KsGetDeviceForDeviceObject(device->FunctionalDeviceObject), device);
  EXPECT_EQ(device->Context, Probe().device_context);
  // The factory created at start is listed by its reference string.
  EXPECT_EQ(ks::FilterReferences(device_), (std::vector<std::u16string>{u"test_filter"}));
}

TEST_F(KsFramework, StopFreesFactoriesCreatedToBeFreedOnStopAndRestartRecreatesThem) {
  ks::File* filter = nullptr;
  // The factory is listed as test_filter, yet this upper-case name opens it, so the reference
  // string is matched regardless of case.
  ASSERT_EQ(ks::OpenFilter(device_, u"TEST_FILTER", &filter), STATUS_SUCCESS);
  ks::StopDevice(device_);
  // Stop frees the factory and tears down its open filter, but the client's file object survives.
  EXPECT_EQ(ks::FilterOf(filter), nullptr) << "stop closes the filters under their clients";
  EXPECT_TRUE(ks::FilterReferences(device_).empty());
  ks::File* refused = nullptr;
  // With no factory left, an open fails with DEVICE_NOT_READY, not the OBJECT_NAME_NOT_FOUND an
  // unknown name gets.
  EXPECT_EQ(ks::OpenFilter(device_, u"test_filter", &refused), STATUS_DEVICE_NOT_READY);
  // A pin-count query sent on the orphaned file: requests on it now fail with DEVICE_NOT_CONNECTED
  // instead of reaching a freed filter.
  ULONG count = 0, returned = 0;
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Pin;
  request.Id = KSPROPERTY_PIN_CTYPES;
  request.Flags = KSPROPERTY_TYPE_GET;
  EXPECT_EQ(ks::Property(filter, &request, sizeof(request), &count, sizeof(count), &returned),
            STATUS_DEVICE_NOT_CONNECTED);
  // The client must still close its handle after stop, or TearDown finds an open file.
  ks::CloseFile(filter);
  ASSERT_EQ(ks::StartDevice(device_), STATUS_SUCCESS);
  EXPECT_EQ(ks::FilterReferences(device_), (std::vector<std::u16string>{u"test_filter"}));
  // Entries 0 and 1 come from SetUp. The restart logs the same start line as the first start did.
  EXPECT_EQ(LogSince(2), (std::vector<std::string>{"filter create device=ours", "free filter context",
                                                   "device stop",
                                                   "device start started=0 no resources"}));
}

TEST_F(KsFramework, AFailedAddLeavesNoDeviceAndNothingInItsBag) {
  // The second pool allocation of Add is the object bag's entry for the device context.
  size_t objects = ks::LiveObjectCount();
  DEVICE_OBJECT second_pdo{};
  ks::Device* second = nullptr;
  // Makes the second pool allocation from here on fail. It is set back to 0 right after the call,
  // so later allocations, TearDown's included, are not affected.
  hosted::verifier::FailAllocation(2);
  EXPECT_EQ(ks::AddDevice(driver_, &second_pdo, nullptr, &second), STATUS_INSUFFICIENT_RESOURCES);
  hosted::verifier::FailAllocation(0);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ks::LiveObjectCount(), objects);
  // A size of 2 means only SetUp's add and start entries are present.
  EXPECT_EQ(Probe().Log().size(), 2u) << "the failed Add logged nothing";
}

TEST_F(KsFramework, UnknownReferenceStringIsNotFound) {
  ks::File* filter = nullptr;
  // On failure the out pointer is left null.
  EXPECT_EQ(ks::OpenFilter(device_, u"z4817ev_chan9", &filter), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(filter, nullptr);
}

TEST_F(KsFramework, PowerCallbackGetsTheNewAndTheCurrentState) {
  // DEVICE_POWER_STATE numbers D0 as 1 and D3 as 4. The first call goes from D0 to D3 and the
  // second comes back, giving "power 4 from 1" and then "power 1 from 4".
  ks::SetDevicePower(device_, PowerDeviceD3);
  ks::SetDevicePower(device_, PowerDeviceD0);
  EXPECT_EQ(LogSince(2), (std::vector<std::string>{"power 4 from 1", "power 1 from 4"}));
  EXPECT_EQ(ks::KsDeviceOf(device_)->DevicePowerState, PowerDeviceD0);
}

TEST_F(KsFramework, PinCreationRunsSetDataFormatThenCreateWhileTheContextIsTheFilters) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  // SetDataFormat runs before Create, with no earlier format, and both callbacks see the filter's
  // context as the pin's context.
  EXPECT_EQ(LogSince(2),
            (std::vector<std::string>{"filter create device=ours",
                                      "format old=none context=filter range=uyvy",
                                      "pin create context=filter"}));
  PKSPIN ks_pin = ks::PinOf(pin.File());
  ASSERT_NE(ks_pin, nullptr);
  EXPECT_EQ(ks_pin->Context, Probe().pin_context);
  EXPECT_EQ(ks_pin->StreamHeaderSize, kHeaderBytes);
  // A new pin starts in STOP, with the connection format the client passed.
  EXPECT_EQ(ks_pin->DeviceState, KSSTATE_STOP);
  EXPECT_EQ(ks_pin->ConnectionFormat->FormatSize, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  EXPECT_EQ(KsPinGetParentFilter(ks_pin), ks::FilterOf(filter.File()));
  EXPECT_EQ(KsPinGetDevice(ks_pin), ks::KsDeviceOf(device_));
  // The pin's descriptor and framing are private copies now; the shared ones are untouched.
  PKSFILTER ks_filter = ks::FilterOf(filter.File());
  // The pin points at a descriptor of its own. Its framing reads 6 frames while the filter's
  // shared descriptor still reads 2, so a change to the copy did not reach the shared table.
  EXPECT_NE(ks_pin->Descriptor, ks_filter->Descriptor->PinDescriptors);
  EXPECT_EQ(ks_pin->Descriptor->AllocatorFraming->FramingItem[0].Frames, 6u);
  EXPECT_EQ(ks_filter->Descriptor->PinDescriptors[0].AllocatorFraming->FramingItem[0].Frames, 2u);
  std::vector<uint8_t> format;
  // The pin hands back its connection format byte for byte as FormatFor built it.
  ASSERT_EQ(pin.DataFormat(&format), STATUS_SUCCESS);
  EXPECT_EQ(format, FormatFor(minidriver::kRangeUyvy));
}

TEST_F(KsFramework, PinCreationRefusals) {
  struct Case {
    const char* name;
    ULONG pin_id;
    GUID subtype;
    bool fail_format;
    NTSTATUS expected;
  };
  const GUID rgb24 = {STATIC_KSDATAFORMAT_SUBTYPE_RGB24};
  // A sub-format GUID that none of the pin's ranges lists.
  const GUID unknown = {0x12345678, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
  // Pin id 1 does not exist, because the filter has only pin 0. A GUID mismatch and a refusal by
  // the driver both reach the client as STATUS_NO_MATCH.
  const Case cases[] = {
      {"no such pin", 1, rgb24, false, STATUS_INVALID_PARAMETER},
      {"format matching no range", 0, unknown, false, STATUS_NO_MATCH},
      {"driver refuses the format", 0, rgb24, true, STATUS_NO_MATCH},
  };
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &filter), STATUS_SUCCESS);
  for (const Case& c : cases) {
    // Set on every pass, so the refusal applies only to the case that asks for it.
    Probe().fail_format = c.fail_format;
    // Every case starts from the valid RGB24 format and overwrites only its SubFormat, which
    // leaves it unchanged in the two cases that use rgb24.
    std::vector<uint8_t> format = FormatFor(minidriver::kRangeRgb24);
    memcpy(format.data() + offsetof(KSDATAFORMAT, SubFormat), &c.subtype, sizeof(GUID));
    Pin pin;
    EXPECT_EQ(filter.CreatePin(c.pin_id, format, &pin), c.expected) << c.name;
    // A refused create leaves the client's Pin closed.
    EXPECT_FALSE(pin.IsOpen()) << c.name;
  }
  // No pin instance survives any of the refusals.
  EXPECT_EQ(KsFilterGetChildPinCount(ks::FilterOf(filter.File()), 0), 0u);
  // pin_context stays null, which shows that no case reached the minidriver's Create.
  EXPECT_EQ(Probe().pin_context, nullptr) << "no pin got as far as its Create";
}

TEST_F(KsFramework, OnePinInstancePerFilterButEachFilterInstanceHasItsOwn) {
  Filter first, second;
  Pin pin, extra, other;
  OpenPin(&first, &pin);
  // The pin type allows one instance per filter, so a second pin on the same filter fails with
  // STATUS_UNSUCCESSFUL.
  EXPECT_EQ(first.CreatePin(0, FormatFor(minidriver::kRangeUyvy), &extra), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &second), STATUS_SUCCESS);
  // A second filter instance gets its own pin, here with the other format.
  EXPECT_EQ(second.CreatePin(0, FormatFor(minidriver::kRangeRgb24), &other), STATUS_SUCCESS);
  ULONG returned = 0;
  KSP_PIN request{};
  request.Property.Set = KSPROPSETID_Pin;
  request.Property.Id = KSPROPERTY_PIN_CINSTANCES;
  request.Property.Flags = KSPROPERTY_TYPE_GET;
  KSPIN_CINSTANCES instances{};
  ASSERT_EQ(first.Property(&request, sizeof(request), &instances, sizeof(instances), &returned),
            STATUS_SUCCESS);
  // Counted per filter: the second filter's pin does not add to the first filter's CurrentCount.
  EXPECT_EQ(instances.PossibleCount, 1u);
  EXPECT_EQ(instances.CurrentCount, 1u);
}

TEST_F(KsFramework, IntersectionAsksForTheSizeWithAnEmptyBufferThenBuildsTheFormat) {
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &filter), STATUS_SUCCESS);
  std::vector<uint8_t> format;
  ASSERT_EQ(filter.Intersect(0, Bytes(&minidriver::kRangeRgb24, sizeof(KS_DATARANGE_VIDEO)),
                             &format),
            STATUS_SUCCESS);
  // The probe records the buffer size of each intersect call: first 0 to ask for the size, then
  // the size that was reported.
  EXPECT_EQ(Probe().intersect_sizes, (std::vector<ULONG>{0, 152}));
  EXPECT_EQ(format, FormatFor(minidriver::kRangeRgb24));
}

TEST_F(KsFramework, IntersectionOffersTheClientRangeToEachRangeWithMatchingGuids) {
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &filter), STATUS_SUCCESS);
  // Only the RGB24 range shares the GUIDs; a different size makes the handler say no.
  KS_DATARANGE_VIDEO range = minidriver::kRangeRgb24;
  // The width change keeps the GUIDs but makes the handler refuse.
  range.ConfigCaps.InputSize.cx = 704;
  std::vector<uint8_t> format;
  EXPECT_EQ(filter.Intersect(0, Bytes(&range, sizeof(range)), &format), STATUS_NO_MATCH);
  // The single 0 shows the handler was asked once, for the size, and its refusal went straight
  // back to the client as STATUS_NO_MATCH.
  EXPECT_EQ(Probe().intersect_sizes, (std::vector<ULONG>{0}));
  // Wildcard sub-format: both ranges are offered; the first that answers wins.
  range = minidriver::kRangeUyvy;
  // GUID_NULL acts as a wildcard here, so both ranges qualify. Only one size query and one fill
  // are recorded, so the search ended at the first range that answered.
  range.DataRange.SubFormat = GUID_NULL;
  // Cleared so that only this second intersection is recorded.
  Probe().intersect_sizes.clear();
  ASSERT_EQ(filter.Intersect(0, Bytes(&range, sizeof(range)), &format), STATUS_SUCCESS);
  EXPECT_EQ(Probe().intersect_sizes, (std::vector<ULONG>{0, 152}));
  EXPECT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
}

TEST_F(KsFramework, DataRangesComeBackAsAMultipleItemList) {
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &filter), STATUS_SUCCESS);
  ULONG pins = 0;
  ASSERT_EQ(filter.PinCount(&pins), STATUS_SUCCESS);
  EXPECT_EQ(pins, 1u);
  std::vector<std::vector<uint8_t>> ranges;
  // DataRanges unpacks the KSMULTIPLE_ITEM list into one vector per range, in descriptor order:
  // UYVY, then RGB24.
  ASSERT_EQ(filter.DataRanges(0, &ranges), STATUS_SUCCESS);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], Bytes(&minidriver::kRangeUyvy, sizeof(KS_DATARANGE_VIDEO)));
  EXPECT_EQ(ranges[1], Bytes(&minidriver::kRangeRgb24, sizeof(KS_DATARANGE_VIDEO)));
  // A buffer one byte short of the list is refused with the size needed.
  KSP_PIN request{};
  request.Property.Set = KSPROPSETID_Pin;
  request.Property.Id = KSPROPERTY_PIN_DATARANGES;
  request.Property.Flags = KSPROPERTY_TYPE_GET;
  // The expected size of the whole list is 8 + 2 * 296 bytes, as the framework reports it below;
  // this buffer is one byte shorter.
  std::vector<uint8_t> small(8 + 2 * 296 - 1);
  ULONG returned = 0;
  EXPECT_EQ(filter.Property(&request, sizeof(request), small.data(),
                            static_cast<ULONG>(small.size()), &returned),
            STATUS_BUFFER_TOO_SMALL);
  // Even though the call fails, returned carries the size the list needs.
  EXPECT_EQ(returned, 8u + 2 * 296);
}

TEST_F(KsFramework, StateChangesWalkOneStepAtATimeInBothDirections) {
  struct Case {
    KSSTATE target;
    std::vector<std::string> steps;
  };
  // Each case starts where the previous one left the pin, so their order matters. STOP to RUN
  // takes three steps, RUN to ACQUIRE two, ACQUIRE to PAUSE one, and asking for the current state
  // logs nothing.
  const Case cases[] = {
      {KSSTATE_RUN, {"state STOP->ACQUIRE", "state ACQUIRE->PAUSE", "state PAUSE->RUN"}},
      {KSSTATE_ACQUIRE, {"state RUN->PAUSE", "state PAUSE->ACQUIRE"}},
      {KSSTATE_PAUSE, {"state ACQUIRE->PAUSE"}},
      {KSSTATE_STOP, {"state PAUSE->ACQUIRE", "state ACQUIRE->STOP"}},
      {KSSTATE_STOP, {}},
  };
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  for (const Case& c : cases) {
    // The log length before the call, so that only this transition's steps are compared.
    size_t from = Probe().Log().size();
    ASSERT_EQ(pin.SetState(c.target), STATUS_SUCCESS);
    EXPECT_EQ(LogSince(from), c.steps) << "to state " << c.target;
    KSSTATE state = KSSTATE_STOP;
    ASSERT_EQ(pin.GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, c.target);
  }
}

TEST_F(KsFramework, ARefusedStepLeavesThePinWhereItWas) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  // Only the ACQUIRE to PAUSE step is refused. The walk toward RUN gets that far and SetState
  // fails with STATUS_SHARING_VIOLATION.
  Probe().fail_step = true;
  Probe().fail_from = KSSTATE_ACQUIRE;
  Probe().fail_to = KSSTATE_PAUSE;
  size_t from = Probe().Log().size();
  EXPECT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"state STOP->ACQUIRE", "state ACQUIRE->PAUSE"}));
  KSSTATE state = KSSTATE_RUN;
  ASSERT_EQ(pin.GetState(&state), STATUS_SUCCESS);
  // The client's view and the KSPIN's DeviceState agree: ACQUIRE, the last step that succeeded.
  EXPECT_EQ(state, KSSTATE_ACQUIRE);
  EXPECT_EQ(ks::PinOf(pin.File())->DeviceState, KSSTATE_ACQUIRE);
  // A refused first step leaves it stopped.
  Probe().fail_from = KSSTATE_STOP;
  Probe().fail_to = KSSTATE_ACQUIRE;
  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  // PAUSE needs STOP to ACQUIRE first. That step is refused, so the pin does not move at all.
  EXPECT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SHARING_VIOLATION);
  ASSERT_EQ(pin.GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
}

TEST_F(KsFramework, ClosingARunningPinWalksItDownToStopBeforeCloseAndFreesItsBag) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  size_t from = Probe().Log().size();
  // Closing a running pin walks it down one state at a time before the minidriver's close, and the
  // pin context is freed last.
  pin.Close();
  EXPECT_EQ(LogSince(from),
            (std::vector<std::string>{"state RUN->PAUSE", "state PAUSE->ACQUIRE",
                                      "state ACQUIRE->STOP", "pin close", "free pin context"}));
  // The private descriptor copies went with the pin's bag.
  for (const auto& allocation : hosted::verifier::Outstanding()) {
    EXPECT_NE(allocation.tag, minidriver::kDescriptorTag) << "a private copy outlived its pin";
  }
  from = Probe().Log().size();
  filter.Close();
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"free filter context"}));
  from = Probe().Log().size();
  ks::RemoveDevice(device_);
  // Removed here, so TearDown must not remove the device again.
  device_ = nullptr;
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"device stop", "free device context"}));
}

TEST_F(KsFramework, SurpriseRemovalKeepsOpenHandlesServedAndRemovesAfterTheLastClose) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  size_t from = Probe().Log().size();
  int removals = 0;
  // The framework calls this lambda when the final remove may happen. It logs "remove", removes
  // the device and clears device_.
  ks::SurpriseRemoveDevice(device_, [&] {
    removals++;
    Probe().Log("remove");
    ks::RemoveDevice(device_);
    device_ = nullptr;
  });
  // Only the minidriver's SurpriseRemoval: nothing is stopped or closed under the client.
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"device surprise removal"}));
  // No removal yet, because the filter and the pin are still open.
  EXPECT_EQ(removals, 0);
  KSSTATE state = KSSTATE_STOP;
  ASSERT_EQ(pin.GetState(&state), STATUS_SUCCESS);
  // The running pin keeps its state after the surprise removal.
  EXPECT_EQ(state, KSSTATE_RUN);
  // The device's interface is gone: nothing opens it again.
  Filter late;
  // Once the interface is gone, new opens fail with STATUS_NO_SUCH_DEVICE.
  EXPECT_EQ(Filter::Open(device_, minidriver::kReference, &late), STATUS_NO_SUCH_DEVICE);
  // The remove comes only after the last handle is closed.
  std::string report = hosted::testing::ExpectBugCheck([&] { ks::RemoveDevice(device_); });
  EXPECT_NE(report.find("handles still open"), std::string::npos) << report;

  from = Probe().Log().size();
  pin.Close();
  // Closing the pin still leaves the filter open, so no removal happens yet.
  EXPECT_EQ(removals, 0);
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"state RUN->PAUSE", "state PAUSE->ACQUIRE",
                                                      "state ACQUIRE->STOP", "pin close",
                                                      "free pin context"}));
  from = Probe().Log().size();
  filter.Close();
  // Closing the last handle runs the removal exactly once, after the filter context is freed.
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(device_, nullptr);
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"free filter context", "remove",
                                                      "device stop", "free device context"}));
}

TEST_F(KsFramework, SurpriseRemovalWithNothingOpenRemovesAtOnce) {
  size_t from = Probe().Log().size();
  ks::SurpriseRemoveDevice(device_, [&] {
    Probe().Log("remove");
    ks::RemoveDevice(device_);
    device_ = nullptr;
  });
  // With nothing open, the removal callback runs inside SurpriseRemoveDevice itself.
  EXPECT_EQ(device_, nullptr);
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"device surprise removal", "remove",
                                                      "device stop", "free device context"}));
}

TEST_F(KsFramework, ClosingAFilterClosesItsPinFirst) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  // The pin sits one step above STOP, so its close walks a single step.
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  size_t from = Probe().Log().size();
  // The filter's close first walks its pin to STOP and closes it, and only then frees the filter's
  // own context.
  filter.Close();
  EXPECT_EQ(LogSince(from), (std::vector<std::string>{"state ACQUIRE->STOP", "pin close",
                                                      "free pin context", "free filter context"}));
  EXPECT_EQ(ks::PinOf(pin.File()), nullptr);
  KSSTATE state;
  // The client's Pin outlives the KSPIN, and requests on it fail with DEVICE_NOT_CONNECTED.
  EXPECT_EQ(pin.GetState(&state), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(KsFramework, BuffersComeBackInQueueOrderWithTheHeadersTheDriverFilled) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Three frames for three buffers, so each buffer receives one.
  Probe().frames_available = 3;
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 3; ++i) {
    buffers.push_back(std::make_unique<Buffer>(4096));
    // Queue returns STATUS_PENDING, and the buffer stays with the pin until Wait sees it
    // completed.
    ASSERT_EQ(pin.Queue(*buffers.back()), STATUS_PENDING);
  }
  for (int i = 0; i < 3; ++i) {
    Buffer& buffer = *buffers[static_cast<size_t>(i)];
    // Buffers are waited for in the order they were queued.
    ASSERT_EQ(pin.Wait(buffer, kSecond), STATUS_SUCCESS) << "buffer " << i;
    PKSSTREAM_HEADER header = buffer.Header();
    EXPECT_EQ(header->Size, kHeaderBytes);
    EXPECT_EQ(header->FrameExtent, 4096u);
    EXPECT_EQ(header->DataUsed, 16u);
    // The time advances by one Duration per frame: 0, 333667 and 667334 for the three buffers.
    EXPECT_EQ(header->PresentationTime.Time, i * 333667);
    EXPECT_EQ(header->Duration, 333667);
    EXPECT_EQ(header->OptionsFlags, 0x110u);
    EXPECT_EQ(buffer.FrameInfo()->ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
    // Picture numbers count from 1 in delivery order.
    EXPECT_EQ(buffer.FrameInfo()->PictureNumber, i + 1);
    std::span<const uint8_t> used = buffer.UsedData();
    EXPECT_EQ(std::vector<uint8_t>(used.begin(), used.end()),
              std::vector<uint8_t>(16, static_cast<uint8_t>(i + 1)));
    EXPECT_FALSE(buffer.Queued());
  }
  // After the last Wait, no buffer is left on the pin's queue.
  EXPECT_EQ(ks::QueuedBufferCount(ks::PinOf(pin.File())), 0u);
}

// The header's Data is the client's address; the process dispatch sees the buffer through the
// stream pointer's own mapping, and the client gets those bytes when the buffer comes back.
TEST_F(KsFramework, TheDriverSeesTheBufferThroughItsOwnMappingAndTheClientGetsItsBytes) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(4096);
  // A marker value, so that bytes the driver did not write can be recognized after the return.
  std::fill(buffer.Data().begin(), buffer.Data().end(), uint8_t{0x3C});
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  // No frame is available yet, so the queued buffer still sits at the leading edge for the test to
  // inspect.
  PKSSTREAM_POINTER leading =
      KsPinGetLeadingEdgeStreamPointer(ks::PinOf(pin.File()), KSSTREAM_POINTER_STATE_UNLOCKED);
  ASSERT_NE(leading, nullptr);
  // The process-side mapping is a different address from the client address in the header.
  EXPECT_NE(static_cast<void*>(leading->OffsetOut.Data), leading->StreamHeader->Data);
  EXPECT_EQ(leading->StreamHeader->Data, static_cast<void*>(buffer.Data().data()));
  EXPECT_EQ(leading->OffsetOut.Remaining, 4096u);
  // The last byte, read through the mapping, shows the client's marker.
  EXPECT_EQ(leading->OffsetOut.Data[4095], 0x3C) << "the mapping shows the client's bytes";

  Probe().frames_available = 1;
  // One frame and an asynchronous attempt: Process writes 16 bytes of value 1.
  KsPinAttemptProcessing(ks::PinOf(pin.File()), TRUE);
  ASSERT_EQ(pin.Wait(buffer, kSecond), STATUS_SUCCESS);
  EXPECT_EQ(buffer.Data()[0], 1);
  EXPECT_EQ(buffer.Data()[15], 1);
  EXPECT_EQ(buffer.Data()[16], 0x3C) << "bytes the driver did not write are the client's";
}

// One case of the death test: the kind of bad write the probe makes, the size of the client's
// buffer, and the bug-check text expected.
struct OutsideWrite {
  minidriver::Probe::Write write;
  ULONG bytes;          // the client's buffer
  const char* message;  // the bug check, as a regular expression
};

class KsFrameworkWrites : public KsFramework,
                          public ::testing::WithParamInterface<OutsideWrite> {};

// A process dispatch runs in no client's process: a write through the header's Data would
// land in whatever process is current, and one past Remaining outside the buffer. A write to
// a page wholly inside the client's buffer stops the machine at the write; one to the
// buffer's first bytes (a page it shares with other memory, unless the buffer starts a page)
// at the latest when the buffer comes back.
TEST_P(KsFrameworkWrites, AWriteOutsideTheMappingIsABugCheckNamingIt) {
  // The threadsafe style re-runs the test binary in the child for this test, so the child does not
  // inherit worker threads from the parent in an unknown state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Filter filter;
        Pin pin;
        OpenPin(&filter, &pin);
        Probe().write = GetParam().write;
        Probe().frames_available = 1;
        (void)pin.SetState(KSSTATE_RUN);
        Buffer buffer(GetParam().bytes);
        (void)pin.Queue(buffer);
        (void)pin.Wait(buffer, kSecond);
      },
      GetParam().message);
}

// A 65536-byte buffer has pages wholly inside it, so a write to its middle is caught at the write.
// A 4096-byte buffer may share its first page, so its pattern accepts either catch point. The
// parenthesis is escaped because the message is a regular expression.
INSTANTIATE_TEST_SUITE_P(
    Writes, KsFrameworkWrites,
    ::testing::Values(
        OutsideWrite{minidriver::Probe::Write::ClientAddress, 4096,
                     "BUG CHECK in (KsStreamPointerUnlock|a write to a queued client buffer): "
                     "the driver wrote through the stream header's Data"},
        OutsideWrite{minidriver::Probe::Write::ClientAddressMiddle, 65536,
                     "BUG CHECK in a write to a queued client buffer: the driver wrote through "
                     "the stream header's Data"},
        OutsideWrite{minidriver::Probe::Write::PastRemaining, 4096,
                     "BUG CHECK in KsStreamPointerUnlock: the driver wrote past "
                     "OffsetOut.Remaining \\(1 byte"}));

// A process dispatch that answers STATUS_SUCCESS with nothing delivered is called again at
// once on the platform, and again, for ever; here that is a bug check instead of a quiet end.
TEST_F(KsFramework, SuccessWithoutProgressIsABugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message requires 64 successes in a row with no frame handed on before the bug check.
  EXPECT_DEATH(
      {
        Filter filter;
        Pin pin;
        OpenPin(&filter, &pin);
        Probe().success_without_frame = true;
        (void)pin.SetState(KSSTATE_RUN);
        Buffer buffer(4096);
        (void)pin.Queue(buffer);
        (void)pin.Wait(buffer, kSecond);
      },
      "BUG CHECK in pin Process: returned STATUS_SUCCESS 64 times in a row without handing");
}

// The framework holds the filter's control mutex across a state step, not the pin's processing
// mutex: processing asked for during the step, RUN to PAUSE here, runs while the step is
// still in the driver.
TEST_F(KsFramework, ProcessRunsWhileAStateStepIsInTheDriver) {
  // Only the processing the driver asks for inside the step, none set going before it.
  hosted::schedule::Force(hosted::schedule::kProcessDuringStateStep, 0);
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(1024);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  // Lets the processing set off by the queued buffer finish, so the only Process call left is the
  // one the step asks for.
  Settle();
  // Each state step now spends 1 ms of virtual time in the driver.
  Probe().step_delay = 10'000;
  size_t from = Probe().Log().size();
  ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<std::string> log = Probe().Log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + ptrdiff_t(from), log.end()),
            (std::vector<std::string>{"state RUN->PAUSE", "process", "step end"}));
  Probe().step_delay = 0;
  pin.Close();
}

// The verifier times each SetDeviceState and each hold of the processing mutex (virtual time)
// and records those above its limits: 100 ms for a state step, 33 ms for processing.
TEST_F(KsFramework, StateStepsAndProcessingHoldsAreTimedAgainstTheirLimits) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  // Clears earlier findings and maxima, so only the steps below are measured.
  ks::ResetTiming();
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(ks::TimingFindings().empty());
  Probe().step_delay = 1'000'000;  // exactly the limit: not a finding
  ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_TRUE(ks::TimingFindings().empty());
  // The longest step is recorded even when it is not a finding.
  EXPECT_EQ(ks::LongestStateStep(), 1'000'000);
  // One unit over the 100 ms limit.
  Probe().step_delay = 1'000'001;
  ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  std::vector<ks::TimingFinding> findings = ks::TimingFindings();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].what, "SetDeviceState PAUSE->ACQUIRE");
  EXPECT_EQ(findings[0].held, 1'000'001);
  Probe().step_delay = 0;

  // Steps to RUN without delay; the earlier finding stays, since ResetTiming is not called again.
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // 330'001 is one unit over the 33 ms processing limit of 330'000.
  Probe().process_delay = 330'001;
  Probe().frames_available = 1;
  Buffer buffer(1024);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  ASSERT_EQ(pin.Wait(buffer, kSecond), STATUS_SUCCESS);
  Settle();  // the buffer comes back inside Process; the hold ends when Process returns
  findings = ks::TimingFindings();
  // Two findings: the state step from above and this processing hold.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1].what, "processing mutex (Process)");
  EXPECT_EQ(findings[1].held, 330'001);
}

// KsPinAttemptProcessing(Asynchronous FALSE) at PASSIVE_LEVEL may run Process inside the
// caller or leave it to the pin's worker; the schedule picks, and both happen.
class KsFrameworkAttempt : public KsFramework, public ::testing::WithParamInterface<int> {};

TEST_P(KsFrameworkAttempt, SynchronousAttemptAtPassiveRunsInTheCallerOrOnTheWorker) {
  // Parameter 1 has Process run in the caller and 0 leaves it to the worker, as the assertions
  // below show.
  hosted::schedule::Force(hosted::schedule::kProcessInCaller, GetParam());
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  PKSPIN ks_pin = ks::PinOf(pin.File());
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(1024);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  Settle();
  // Process waits 1 ms (virtual) before it delivers, and time cannot move while this thread
  // runs: a frame gone when the call returns was delivered inside it.
  Probe().process_delay = 10'000;
  Probe().frames_available = 1;
  KsPinAttemptProcessing(ks_pin, FALSE);
  bool inside;
  {
    // The probe's lock is taken because the worker thread may be writing frames_available at the
    // same time.
    std::lock_guard guard(Probe().lock);
    inside = Probe().frames_available == 0;
  }
  ASSERT_EQ(pin.Wait(buffer, kSecond), STATUS_SUCCESS);
  // The frame was gone on return exactly when Process ran in the caller.
  EXPECT_EQ(inside, GetParam() == 1);
  EXPECT_EQ(Probe().process_threads.back() == std::this_thread::get_id(), GetParam() == 1);
  // Process runs at PASSIVE_LEVEL in both cases.
  EXPECT_EQ(Probe().process_irqls.back(), PASSIVE_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(Choices, KsFrameworkAttempt, ::testing::Values(0, 1));

TEST_F(KsFramework, UnlockWithoutEjectLeavesTheBufferAtTheLeadingEdge) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  PKSPIN ks_pin = ks::PinOf(pin.File());
  // With no buffer queued, there is no leading-edge pointer.
  EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(ks_pin, KSSTREAM_POINTER_STATE_LOCKED), nullptr)
      << "no buffer queued";
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Settle();  // the step into RUN found nothing to process
  Probe().frames_available = 1;
  // Process unlocks the stream pointer without ejecting, so the buffer stays at the leading edge.
  Probe().eject = false;
  Buffer buffer(1024);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  Settle();
  // Exactly one Process call: a buffer left at the edge does not set off another.
  EXPECT_EQ(Probe().process_calls, 1);
  EXPECT_TRUE(buffer.Queued());
  EXPECT_EQ(ks::QueuedBufferCount(ks_pin), 1u);
  // The buffer never completes, so a Wait of a tenth of a second times out.
  EXPECT_EQ(pin.Wait(buffer, kSecond / 10), STATUS_TIMEOUT);
  pin.Close();
  // Closing the pin gives the buffer back cancelled.
  EXPECT_EQ(buffer.Status(), STATUS_CANCELLED);
  EXPECT_FALSE(buffer.Queued());
}

TEST_F(KsFramework, ProcessingRunsLaterOnThePinsWorkerNotInTheDispatchLevelCaller) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  PKSPIN ks_pin = ks::PinOf(pin.File());
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Buffer buffer(1024);
  ASSERT_EQ(pin.Queue(buffer), STATUS_PENDING);
  Settle();  // the arrival's processing found no frame to deliver
  int calls_before = Probe().process_calls;
  // Process waits 1 ms (virtual) before it delivers; time cannot move while the caller runs,
  // so a delivery seen by the caller would mean Process ran inside it.
  Probe().process_delay = 10'000;
  Probe().frames_available = 1;
  // Held across the call, so KsPinAttemptProcessing runs with a spin lock held at DISPATCH_LEVEL.
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  std::thread::id caller;
  // Starts at -1, so a DPC that never ran is visible.
  int frames_inside = -1;
  KIRQL caller_irql = PASSIVE_LEVEL;
  hosted::QueueDpc(0, [&] {
    KeAcquireSpinLockAtDpcLevel(&lock);
    caller = std::this_thread::get_id();
    caller_irql = KeGetCurrentIrql();
    KsPinAttemptProcessing(ks_pin, TRUE);
    {
      std::lock_guard guard(Probe().lock);
      frames_inside = Probe().frames_available;
    }
    KeReleaseSpinLockFromDpcLevel(&lock);
  });
  ASSERT_EQ(pin.Wait(buffer, kSecond), STATUS_SUCCESS);
  // The DPC must have finished before the values it captured are read.
  hosted::DrainDeferredWork();
  EXPECT_EQ(caller_irql, DISPATCH_LEVEL);
  // Still 1 when the call returned, so Process did not deliver inside the DPC.
  EXPECT_EQ(frames_inside, 1) << "Process delivered inside KsPinAttemptProcessing";
  ASSERT_EQ(Probe().process_calls, calls_before + 1);
  EXPECT_NE(Probe().process_threads.back(), caller);
  // Process ran neither in the DPC's thread nor in the test thread.
  EXPECT_NE(Probe().process_threads.back(), std::this_thread::get_id());
  EXPECT_EQ(Probe().process_irqls.back(), PASSIVE_LEVEL);
  // The attempt made from the DPC is counted for this pin.
  EXPECT_EQ(ks::AttemptProcessingCount(ks_pin), 1u);
}

TEST_F(KsFramework, ProcessingIsNeverConcurrentForOnePin) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  PKSPIN ks_pin = ks::PinOf(pin.File());
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // A 1 ms delay per call makes the attempts overlap.
  Probe().process_delay = 10'000;  // 1 ms inside every Process call
  Probe().frames_available = 6;
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 6; ++i) {
    buffers.push_back(std::make_unique<Buffer>(256));
    ASSERT_EQ(pin.Queue(*buffers.back()), STATUS_PENDING);
    // After each buffer, an attempt is queued as a DPC on every processor and another is made from
    // the test thread.
    for (int processor = 0; processor < hosted::ProcessorCount(); ++processor) {
      hosted::QueueDpc(processor, [ks_pin] { KsPinAttemptProcessing(ks_pin, TRUE); });
    }
    KsPinAttemptProcessing(ks_pin, TRUE);
  }
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(pin.Wait(*buffers[static_cast<size_t>(i)], kSecond), STATUS_SUCCESS);
    // Frames still arrive in queue order despite the competing attempts.
    EXPECT_EQ(buffers[static_cast<size_t>(i)]->FrameInfo()->PictureNumber, i + 1);
  }
  // At no time was more than one Process call in progress.
  EXPECT_EQ(Probe().max_in_process, 1);
  std::set<std::thread::id> threads(Probe().process_threads.begin(), Probe().process_threads.end());
  // Every Process call ran on the same thread, the pin's worker.
  EXPECT_EQ(threads.size(), 1u) << "one worker per pin";
}

TEST_F(KsFramework, NoProcessingOutsideRunForARunOnlyPin) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  PKSPIN ks_pin = ks::PinOf(pin.File());
  Probe().frames_available = 3;
  Buffer first(256), second(256), third(256);
  Buffer refused(256);
  // Queueing in STOP is refused.
  EXPECT_EQ(pin.Queue(refused), STATUS_INVALID_DEVICE_STATE) << "no buffers in STOP";
  // In ACQUIRE and in PAUSE, buffers are accepted but no Process runs, even when asked for.
  for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
    ASSERT_EQ(pin.SetState(state), STATUS_SUCCESS);
    ASSERT_EQ(pin.Queue(state == KSSTATE_ACQUIRE ? first : second), STATUS_PENDING);
    KsPinAttemptProcessing(ks_pin, TRUE);
    Settle();
    EXPECT_EQ(Probe().process_calls, 0) << "in state " << state;
  }
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Entering RUN processes both buffers held back earlier.
  ASSERT_EQ(pin.Wait(first, kSecond), STATUS_SUCCESS);
  ASSERT_EQ(pin.Wait(second, kSecond), STATUS_SUCCESS);
  ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  int calls = Probe().process_calls;
  ASSERT_EQ(pin.Queue(third), STATUS_PENDING);
  KsPinAttemptProcessing(ks_pin, TRUE);
  Settle();
  // Back in PAUSE, the attempt adds no call.
  EXPECT_EQ(Probe().process_calls, calls);
  // Every recorded Process call saw the pin in RUN.
  for (KSSTATE state : Probe().process_states) EXPECT_EQ(state, KSSTATE_RUN);
  EXPECT_TRUE(third.Queued());
  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  // Stopping gives back the buffer still queued.
  EXPECT_EQ(third.Status(), STATUS_CANCELLED) << "stopping returns the queued buffers";
}

TEST_F(KsFramework, AttemptsForUnknownPinsAreRecordedAndIgnored) {
  // A KSPIN the framework never created.
  KSPIN stale{};
  KsPinAttemptProcessing(&stale, TRUE);
  EXPECT_EQ(ks::AttemptProcessingOnUnknownPins(), unknown_before_ + 1);
  // The attempt is counted against that pointer even though it is ignored.
  EXPECT_EQ(ks::AttemptProcessingCount(&stale), 1u);
}

TEST_F(KsFramework, ClosingAPinWithQueuedBuffersGivesEveryBufferBack) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // A single frame, so only the first buffer completes.
  Probe().frames_available = 1;
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<Buffer>(512));
    ASSERT_EQ(pin.Queue(*buffers.back()), STATUS_PENDING);
  }
  ASSERT_EQ(pin.Wait(*buffers[0], kSecond), STATUS_SUCCESS);
  pin.Close();
  EXPECT_EQ(buffers[0]->Status(), STATUS_SUCCESS);
  for (size_t i = 1; i < buffers.size(); ++i) {
    EXPECT_FALSE(buffers[i]->Queued()) << "buffer " << i;
    EXPECT_EQ(buffers[i]->Status(), STATUS_CANCELLED) << "buffer " << i;
    // Returned buffers carry no data.
    EXPECT_EQ(buffers[i]->Header()->DataUsed, 0u) << "buffer " << i;
  }
}

// The step to STOP returns the queued buffers, but not one a Process running beside it holds
// locked: that one stays with the driver and goes back cancelled when the driver lets go of it,
// filled or not.
TEST_F(KsFramework, StopLeavesALockedBufferWithProcessUntilItLetsGo) {
  hosted::schedule::Force(hosted::schedule::kProcessDuringStateStep, 0);
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Settle();
  Probe().frames_available = 1;
  // 500'000 units is 50 ms of virtual time.
  Probe().hold_delay = 500'000;  // 50 ms
  Buffer held(256), behind(256);
  // The time before queueing, used to measure when the held buffer comes back.
  int64_t queued = hosted::Now();
  ASSERT_EQ(pin.Queue(held), STATUS_PENDING);
  ASSERT_EQ(pin.Queue(behind), STATUS_PENDING);
  Settle();
  // STOP succeeds while Process still holds the first buffer locked.
  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(behind.Status(), STATUS_CANCELLED);
  EXPECT_TRUE(held.Queued()) << "the buffer under the driver's lock stays the driver's";
  ASSERT_EQ(pin.Wait(held, kSecond), STATUS_CANCELLED);
  // It comes back exactly the probe's hold after it was queued, so its return waited on Process
  // and not on the stop.
  EXPECT_EQ(hosted::Now() - queued, 500'000) << "it goes back when Process unlocks it";
  Probe().hold_delay = 0;
  pin.Close();
}

TEST_F(KsFramework, StoppingTheDeviceWalksRunningPinsDownAndReturnsTheirBuffers) {
  Filter filter;
  Pin pin;
  OpenPin(&filter, &pin);
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Settle();
  Buffer first(256), second(256);
  ASSERT_EQ(pin.Queue(first), STATUS_PENDING);
  ASSERT_EQ(pin.Queue(second), STATUS_PENDING);
  size_t from = Probe().Log().size();
  // Stopping the device walks the pin down, closes the pin and the filter, and only then calls the
  // minidriver's stop.
  ks::StopDevice(device_);
  EXPECT_EQ(LogSince(from),
            (std::vector<std::string>{"state RUN->PAUSE", "state PAUSE->ACQUIRE",
                                      "state ACQUIRE->STOP", "pin close", "free pin context",
                                      "free filter context", "device stop"}));
  EXPECT_EQ(first.Status(), STATUS_CANCELLED);
  EXPECT_EQ(second.Status(), STATUS_CANCELLED);
  // Afterwards the client's handles report STATUS_DEVICE_NOT_CONNECTED, for queueing as well.
  EXPECT_EQ(pin.SetState(KSSTATE_RUN), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(pin.Queue(first), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(ks::KsDeviceOf(device_)->Started);
}

TEST_F(KsFramework, PropertyRequestsAreCheckedAgainstTheItemsMinimums) {
  struct Case {
    const char* name;
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG request_bytes;
    ULONG data_bytes;
    LONG value;
    NTSTATUS expected;
    ULONG returned;
  };
  const GUID unknown = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const GUID set = minidriver::kPropertySet;
  // Each case changes one thing from the first: set, id, request size, data size, flags or value.
  // A data size of 0 asks for the size, answered with BUFFER_OVERFLOW and 40.
  const Case cases[] = {
      {"get", set, 0, KSPROPERTY_TYPE_GET, 40, 40, 0, STATUS_SUCCESS, 40},
      {"unknown set", unknown, 0, KSPROPERTY_TYPE_GET, 40, 40, 0, STATUS_NOT_FOUND, 0},
      {"unknown item", set, 9, KSPROPERTY_TYPE_GET, 40, 40, 0, STATUS_NOT_FOUND, 0},
      {"request below the item's minimum", set, 0, KSPROPERTY_TYPE_GET, 24, 40, 0,
       STATUS_INVALID_PARAMETER, 0},
      {"request below a KSPROPERTY", set, 0, KSPROPERTY_TYPE_GET, 16, 40, 0,
       STATUS_INVALID_PARAMETER, 0},
      {"size query", set, 0, KSPROPERTY_TYPE_GET, 40, 0, 0, STATUS_BUFFER_OVERFLOW, 40},
      {"data one byte short", set, 0, KSPROPERTY_TYPE_GET, 40, 39, 0, STATUS_BUFFER_TOO_SMALL, 40},
      {"set in range", set, 0, KSPROPERTY_TYPE_SET, 40, 40, -10, STATUS_SUCCESS, 0},
      {"set refused by the handler", set, 0, KSPROPERTY_TYPE_SET, 40, 40, 11,
       STATUS_INVALID_PARAMETER, 0},
      {"set on a get-only item", set, 1, KSPROPERTY_TYPE_SET, 40, 40, 0, STATUS_NOT_FOUND, 0},
      {"neither get nor set", set, 0, 0, 40, 40, 0, STATUS_INVALID_PARAMETER, 0},
  };
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &filter), STATUS_SUCCESS);
  for (const Case& c : cases) {
    // Reset on every pass, so a successful set does not carry into the next case.
    Probe().value = minidriver::kValueDefault;
    KSPROPERTY_VIDEOPROCAMP_S request{};
    request.Property.Set = c.set;
    request.Property.Id = c.id;
    request.Property.Flags = c.flags;
    KSPROPERTY_VIDEOPROCAMP_S data = request;
    data.Value = c.value;
    // Preset to a value no case expects, so a call that leaves returned untouched fails the check.
    ULONG returned = 12345;
    // Null data when the data size is 0, as in a size query.
    EXPECT_EQ(filter.Property(&request, c.request_bytes, c.data_bytes ? &data : nullptr,
                              c.data_bytes, &returned),
              c.expected)
        << c.name;
    EXPECT_EQ(returned, c.returned) << c.name;
    if (c.flags == KSPROPERTY_TYPE_GET && c.expected == STATUS_SUCCESS) {
      EXPECT_EQ(data.Value, minidriver::kValueDefault) << c.name;
    }
    // The probe's value changes only on a successful set; every other case must leave the default.
    LONG expected_value = c.flags == KSPROPERTY_TYPE_SET && c.expected == STATUS_SUCCESS
                              ? c.value
                              : minidriver::kValueDefault;
    EXPECT_EQ(Probe().value, expected_value) << c.name;
  }
}

TEST_F(KsFramework, BasicSupportIsAnsweredFromTheItemsValues) {
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &filter), STATUS_SUCCESS);
  std::vector<uint8_t> description;
  // The default request size is below the item's minimum and is refused.
  EXPECT_EQ(filter.BasicSupport(minidriver::kPropertySet, 0, &description),
            STATUS_INVALID_PARAMETER)
      << "the item's minimum property size holds for support requests too";
  ASSERT_EQ(filter.BasicSupport(minidriver::kPropertySet, 0, &description,
                                sizeof(KSPROPERTY_VIDEOPROCAMP_S)),
            STATUS_SUCCESS);
  // The description is a header, then a ranges members header with one stepping range, then a
  // values members header with one default LONG.
  ULONG total = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(LONG);
  ASSERT_EQ(description.size(), total);
  KSPROPERTY_DESCRIPTION head;
  memcpy(&head, description.data(), sizeof(head));
  EXPECT_EQ(head.AccessFlags,
            ULONG{KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET});
  EXPECT_EQ(head.DescriptionSize, total);
  EXPECT_TRUE(IsEqualGUID(head.PropTypeSet.Set, KSPROPTYPESETID_General));
  EXPECT_EQ(head.PropTypeSet.Id, ULONG{VT_I4});
  EXPECT_EQ(head.MembersListCount, 2u);
  KSPROPERTY_MEMBERSHEADER ranges_head;
  KSPROPERTY_STEPPING_LONG range;
  KSPROPERTY_MEMBERSHEADER default_head;
  LONG default_value;
  // Each part is read with memcpy at its running offset, without assuming how the vector's bytes
  // are aligned.
  size_t offset = sizeof(head);
  memcpy(&ranges_head, description.data() + offset, sizeof(ranges_head));
  offset += sizeof(ranges_head);
  memcpy(&range, description.data() + offset, sizeof(range));
  offset += sizeof(range);
  memcpy(&default_head, description.data() + offset, sizeof(default_head));
  offset += sizeof(default_head);
  memcpy(&default_value, description.data() + offset, sizeof(default_value));
  EXPECT_EQ(ranges_head.MembersFlags, ULONG{KSPROPERTY_MEMBER_RANGES});
  EXPECT_EQ(range.SteppingDelta, 1u);
  EXPECT_EQ(range.Bounds.SignedMinimum, minidriver::kValueMin);
  EXPECT_EQ(range.Bounds.SignedMaximum, minidriver::kValueMax);
  EXPECT_EQ(default_head.MembersFlags, ULONG{KSPROPERTY_MEMBER_VALUES});
  EXPECT_EQ(default_head.Flags, ULONG{KSPROPERTY_MEMBER_FLAG_DEFAULT});
  EXPECT_EQ(default_value, minidriver::kValueDefault);
  // A ULONG-sized buffer gets the access flags alone.
  KSPROPERTY request{};
  request.Set = minidriver::kPropertySet;
  request.Id = 1;
  request.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
  ULONG access = 0, returned = 0;
  ASSERT_EQ(filter.Property(&request, sizeof(request), &access, sizeof(access), &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(access, ULONG{KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET});
  // Only the ULONG is written.
  EXPECT_EQ(returned, sizeof(ULONG));
}

TEST_F(KsFramework, MethodsReachTheirHandlerWithARequestThatLeadsToTheFilter) {
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, minidriver::kReference, &filter), STATUS_SUCCESS);
  // data[0] is the input. The handler leaves 42 in data[1] for an input of 21.
  ULONG data[2] = {21, 0};
  ULONG returned = 0;
  ASSERT_EQ(filter.CallMethod(minidriver::kMethodSet, 0, data, sizeof(data), &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(data[1], 42u);
  EXPECT_EQ(returned, sizeof(data));
  // A 4-byte buffer is refused, and returned gives the 8 bytes needed.
  EXPECT_EQ(filter.CallMethod(minidriver::kMethodSet, 0, data, 4, &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, sizeof(data));
  // An unknown method id and a set GUID that is not a method set are both not found.
  EXPECT_EQ(filter.CallMethod(minidriver::kMethodSet, 3, data, sizeof(data), &returned),
            STATUS_NOT_FOUND);
  EXPECT_EQ(filter.CallMethod(minidriver::kPropertySet, 0, data, sizeof(data), &returned),
            STATUS_NOT_FOUND);
}

TEST_F(KsFramework, ClientDrivesTheMinidriverFromOpenToClose) {
  Filter filter;
  ASSERT_EQ(Filter::Open(device_, u"test_filter", &filter), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> ranges;
  ASSERT_EQ(filter.DataRanges(0, &ranges), STATUS_SUCCESS);
  ASSERT_EQ(ranges.size(), 2u);
  std::vector<uint8_t> format;
  // ranges[1] is the RGB24 range as returned, so the pin's format is logged as range=rgb24.
  ASSERT_EQ(filter.Intersect(0, ranges[1], &format), STATUS_SUCCESS);
  Pin pin;
  ASSERT_EQ(filter.CreatePin(0, format, &pin), STATUS_SUCCESS);
  KSPROPERTY_VIDEOPROCAMP_S value{};
  ASSERT_EQ(filter.Set(minidriver::kPropertySet, 0, KSPROPERTY_VIDEOPROCAMP_S{{}, 7, 0, 0}),
            STATUS_SUCCESS);
  ASSERT_EQ(filter.Get(minidriver::kPropertySet, 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value.Value, 7);
  // The value comes back with the manual flag set.
  EXPECT_EQ(value.Flags, ULONG{KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL});
  ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Probe().frames_available = 2;
  // Each buffer is 640 * 480 * 3 bytes.
  Buffer first(640 * 480 * 3), second(640 * 480 * 3);
  ASSERT_EQ(pin.Queue(first), STATUS_PENDING);
  ASSERT_EQ(pin.Queue(second), STATUS_PENDING);
  ASSERT_EQ(pin.Wait(first, kSecond), STATUS_SUCCESS);
  ASSERT_EQ(pin.Wait(second, kSecond), STATUS_SUCCESS);
  EXPECT_EQ(first.FrameInfo()->PictureNumber, 1);
  EXPECT_EQ(second.FrameInfo()->PictureNumber, 2);
  // With the pin stopped first, its close logs no further state steps.
  ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
  pin.Close();
  filter.Close();
  EXPECT_EQ(ks::OpenFileCount(), 0u);
  EXPECT_EQ(LogSince(2), (std::vector<std::string>{
                             "filter create device=ours",
                             "format old=none context=filter range=rgb24",
                             "pin create context=filter",
                             "state STOP->ACQUIRE",
                             "state ACQUIRE->PAUSE",
                             "state PAUSE->RUN",
                             "state RUN->PAUSE",
                             "state PAUSE->ACQUIRE",
                             "state ACQUIRE->STOP",
                             "pin close",
                             "free pin context",
                             "free filter context",
                         }));
  // Virtual time never advanced during this test.
  EXPECT_EQ(Elapsed(), 0) << "nothing here waits on time";
}

}  // namespace
