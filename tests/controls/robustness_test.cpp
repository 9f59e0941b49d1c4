// Every property and method handler against a device that is gone and against hostile
// clients: short, long and garbage buffers.
#include <gtest/gtest.h>

#include <random>

#include "controls_world.h"
#include "streaming/streaming.h"

namespace controls {
namespace {

// Each row addresses one handler by set, id and flags, and gives the smallest request and data it
// must accept. The first two tests build every case from these minimums, so a wrong value changes
// which sizes are expected to be refused.
struct Request {
  const char* name;
  bool method;
  const GUID* set;
  ULONG id;
  ULONG flags;        // KSPROPERTY_TYPE_GET / _SET, or KSMETHOD_TYPE_SEND
  ULONG min_request;  // the item's minimum request size
  ULONG min_data;     // the item's minimum data size
};

const Request kRequests[] = {
    {"decoder caps get", false, &PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS,
     KSPROPERTY_TYPE_GET, 40, 40},
    {"decoder standard get", false, &PROPSETID_VIDCAP_VIDEODECODER,
     KSPROPERTY_VIDEODECODER_STANDARD, KSPROPERTY_TYPE_GET, 32, 32},
    {"decoder standard set", false, &PROPSETID_VIDCAP_VIDEODECODER,
     KSPROPERTY_VIDEODECODER_STANDARD, KSPROPERTY_TYPE_SET, 32, 32},
    {"decoder status get", false, &PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS,
     KSPROPERTY_TYPE_GET, 32, 32},
    {"brightness get", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
     KSPROPERTY_TYPE_GET, 40, 40},
    {"brightness set", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
     KSPROPERTY_TYPE_SET, 40, 40},
    {"contrast get", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST,
     KSPROPERTY_TYPE_GET, 40, 40},
    {"contrast set", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST,
     KSPROPERTY_TYPE_SET, 40, 40},
    {"hue get", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE,
     KSPROPERTY_TYPE_GET, 40, 40},
    {"hue set", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE,
     KSPROPERTY_TYPE_SET, 40, 40},
    {"saturation get", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION,
     KSPROPERTY_TYPE_GET, 40, 40},
    {"saturation set", false, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION,
     KSPROPERTY_TYPE_SET, 40, 40},
    {"colour enable get", false, &PROPSETID_VIDCAP_VIDEOPROCAMP,
     KSPROPERTY_VIDEOPROCAMP_COLORENABLE, KSPROPERTY_TYPE_GET, 40, 40},
    {"colour enable set", false, &PROPSETID_VIDCAP_VIDEOPROCAMP,
     KSPROPERTY_VIDEOPROCAMP_COLORENABLE, KSPROPERTY_TYPE_SET, 40, 40},
    {"dropped frames get", false, &PROPSETID_VIDCAP_DROPPEDFRAMES,
     KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET, 48, 48},
    {"set mode item", true, &kModeItemSet, kSetModeItem, KSMETHOD_TYPE_SEND, 24, 40},
    {"get mode item", true, &kModeItemSet, kGetModeItem, KSMETHOD_TYPE_SEND, 24, 40},
    {"write eeprom", true, &kModeItemSet, kWriteEeprom, KSMETHOD_TYPE_SEND, 24, 8224},
    {"verify eeprom", true, &kModeItemSet, kVerifyEeprom, KSMETHOD_TYPE_SEND, 24, 8232},
    {"get version", true, &kModeItemSet, kGetVersion, KSMETHOD_TYPE_SEND, 24, 32},
    {"get serial", true, &kModeItemSet, kGetSerial, KSMETHOD_TYPE_SEND, 24, 32},
};

// A request record of `request_bytes` and a data buffer of `data_bytes`, both 8-byte aligned,
// filled by `fill`, with the identifier of `row` written over the request's head.
struct Exchange {
  // The vectors of uint64_t keep both buffers 8-byte aligned, and each vector is rounded up to
  // whole words plus one spare word. For example, data_bytes 33 gives (33+7)/8+1 = 6 words, which
  // is 48 bytes. The request gets room for at least the 24-byte KSIDENTIFIER, so the head written
  // below fits even when request_bytes is 0 or 23. The lengths sent to the driver are still the
  // requested sizes.
  Exchange(const Request& row, ULONG request_bytes, ULONG data_bytes,
           const std::function<uint8_t()>& fill)
      : request((std::max<ULONG>(request_bytes, 24) + 7) / 8 + 1),
        data((data_bytes + 7) / 8 + 1),
        request_length(request_bytes),
        data_length(data_bytes) {
    auto* r = reinterpret_cast<uint8_t*>(request.data());
    // Every byte comes from fill, including the spare word, so garbage also lies past the declared
    // lengths.
    for (size_t i = 0; i < request.size() * 8; ++i) r[i] = fill();
    auto* d = reinterpret_cast<uint8_t*>(data.data());
    for (size_t i = 0; i < data.size() * 8; ++i) d[i] = fill();
    KSIDENTIFIER head{};
    head.Set = *row.set;
    head.Id = row.id;
    head.Flags = row.flags;
    // The head overwrites the first bytes so the call reaches the intended handler even when the
    // rest is garbage. With request_length under 24 the call is still short, whatever the buffer
    // holds.
    memcpy(r, &head, sizeof head);
    // Property values travel in the data; the data starts with the client's copy of the head.
    if (!row.method && data_bytes >= sizeof head) memcpy(d, &head, sizeof head);
  }
  NTSTATUS Send(z4817::client::Filter& filter, const Request& row, ULONG* returned) {
    // A zero data length is sent with a null data pointer, as a client with no output buffer would
    // send it.
    void* out = data_length > 0 ? data.data() : nullptr;
    return row.method ? filter.Method(request.data(), request_length, out, data_length, returned)
                      : filter.Property(request.data(), request_length, out, data_length,
                                        returned);
  }
  std::vector<uint64_t> request;
  std::vector<uint64_t> data;
  ULONG request_length;
  ULONG data_length;
};

// A stopped device (surprise removal with the client's handle still open) has no Board, and
// a device torn down further has no DeviceExtension: every handler refuses, nothing is sent.
TEST_F(ControlsTest, EveryHandlerAnswersNotSupportedAfterTheDeviceStopped) {
  ::Board* board = Extension()->board;
  // The device's Context is saved here so the "no DeviceExtension" case can put it back.
  PKSDEVICE ks_device = machine_->KsDevice(board_);
  void* extension = ks_device->Context;
  // Each case breaks one link between a handler and the device with take and restores it with
  // give_back. give_back runs straight after Send, before any expectation, so a failure cannot
  // leave the fixture broken for later rows or for the final contrast read.
  struct Gone {
    const char* name;
    std::function<void()> take;
    std::function<void()> give_back;
  } cases[] = {
      {"no Board", [&] { Extension()->board = nullptr; }, [&] { Extension()->board = board; }},
      {"no DeviceExtension", [&] { ks_device->Context = nullptr; },
       [&] { ks_device->Context = extension; }},
  };
  for (const Gone& gone : cases) {
    for (const Request& row : kRequests) {
      SCOPED_TRACE(std::string(gone.name) + ": " + row.name);
      // Minimum sizes with zeroed contents pass every size check, so only the missing device is
      // left to refuse.
      Exchange exchange(row, row.min_request, row.min_data, [] { return uint8_t(0); });
      if (row.method && row.id == kWriteEeprom) {
        // A valid key, so that only the missing device can refuse it.
        int32_t key = kMaintenanceKey;
        memcpy(reinterpret_cast<uint8_t*>(exchange.data.data()) + 24, &key, 4);
      }
      // The mode-item methods get channel 1, so an out-of-range channel cannot be what refuses
      // them.
      if (row.method && (row.id == kSetModeItem || row.id == kGetModeItem)) {
        int32_t channel = 1;
        memcpy(reinterpret_cast<uint8_t*>(exchange.data.data()) + 24, &channel, 4);
      }
      // The port's request log is cleared and the block count taken before the call. This lets the
      // checks below show that the refused call sent no vendor request and no block.
      machine_->Port(board_).ClearRequests();
      size_t blocks = BlockCount();
      gone.take();
      // returned starts nonzero, so a handler that refuses without resetting it to 0 fails the
      // check.
      ULONG returned = 0xDEAD;
      NTSTATUS status = exchange.Send(filter_, row, &returned);
      gone.give_back();
      EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
      EXPECT_EQ(returned, 0u);
      EXPECT_TRUE(VendorRequests().empty());
      EXPECT_EQ(BlockCount(), blocks);
    }
  }
  // With everything given back the handlers serve again.
  EXPECT_EQ(ProcampValue(filter_, KSPROPERTY_VIDEOPROCAMP_CONTRAST), 92);
}

// Short buffers are refused before any handler runs (with the size needed), long ones are
// served, and garbage inside a buffer of the right size ends in a defined status.
TEST_F(ControlsTest, ShortLongAndGarbageBuffersCrashNoHandler) {
  // The fixed seed makes the garbage repeat from run to run, so a failing case can be reproduced.
  std::mt19937 random(4817);
  auto garbage = [&] { return uint8_t(random()); };
  for (const Request& row : kRequests) {
    // For brightness get (40/40) the sizes are: request 39, which must give invalid parameter;
    // data 0, which must give overflow; data 1 and 39, which must give too small with 40 reported;
    // then 40/40 and 104/4136, which are served.
    struct Size {
      ULONG request;
      ULONG data;
      NTSTATUS expected;  // STATUS_SUCCESS: any defined outcome of a served request
    } sizes[] = {
        {row.min_request - 1, row.min_data, STATUS_INVALID_PARAMETER},
        {row.min_request, 0, STATUS_BUFFER_OVERFLOW},
        {row.min_request, 1, STATUS_BUFFER_TOO_SMALL},
        {row.min_request, row.min_data - 1, STATUS_BUFFER_TOO_SMALL},
        {row.min_request, row.min_data, STATUS_SUCCESS},
        {row.min_request + 64, row.min_data + 4096, STATUS_SUCCESS},
    };
    for (const Size& size : sizes) {
      // The three rounds share one generator, so each round sends different garbage at the same
      // sizes.
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(row.name) + " request " + std::to_string(size.request) +
                     " data " + std::to_string(size.data) + " round " + std::to_string(round));
        Exchange exchange(row, size.request, size.data, garbage);
        ULONG returned = 0xDEAD;
        NTSTATUS status = exchange.Send(filter_, row, &returned);
        if (size.expected != STATUS_SUCCESS) {
          EXPECT_EQ(status, size.expected);
          // Only short data behind a full-size request reports the size needed. A short request is
          // refused before the data is measured.
          if (size.data < row.min_data && size.request >= row.min_request) {
            EXPECT_EQ(returned, row.min_data) << "the size needed";
          }
        } else {
          // A served size with garbage contents may be accepted or refused; the test only demands
          // one of these defined statuses.
          EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_PARAMETER ||
                      status == STATUS_NOT_SUPPORTED || status == kMinusOne)
              << std::hex << status;
          // A success never claims more bytes than the item's minimum, even into a 4096-byte
          // larger buffer, and a failure reports none.
          if (NT_SUCCESS(status)) {
            EXPECT_LE(returned, row.min_data);
          } else {
            EXPECT_EQ(returned, 0u);
          }
        }
      }
    }
  }
  // Still serving.
  KSPROPERTY_VIDEODECODER_CAPS_S caps{};
  // After all the garbage, an ordinary get must still succeed with its usual answer.
  EXPECT_EQ(filter_.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, &caps),
            STATUS_SUCCESS);
  EXPECT_EQ(caps.StandardsSupported, 0x11u);
}

// The handlers do not trust the framework's minimums: called with buffers below the sizes
// they use, each refuses before it touches the buffer, the filter or the device.
TEST_F(ControlsTest, HandlersCheckTheSizesTheyRelyOnThemselves) {
  // The handlers are called directly, without the framework's size checks in front, so only the
  // handlers' own checks can refuse.
  struct Call {
    std::string name;
    PFNKSHANDLER handler;
    ULONG min_data;
  };
  std::vector<Call> calls;
  const KSAUTOMATION_TABLE& table = FilterAutomationTable;
  // The walk reads the real automation table, so a handler added to the table is covered here
  // without a new row.
  for (ULONG s = 0; s < table.PropertySetsCount; ++s) {
    const KSPROPERTY_SET& set = table.PropertySets[s];
    for (ULONG i = 0; i < set.PropertiesCount; ++i) {
      const KSPROPERTY_ITEM& item = set.PropertyItem[i];
      std::string name = "set " + std::to_string(s) + " property " + std::to_string(item.PropertyId);
      // The get and set handlers of one property share the item's MinData.
      if (item.GetPropertyHandler) calls.push_back({name + " get", item.GetPropertyHandler, item.MinData});
      if (item.SetPropertyHandler) calls.push_back({name + " set", item.SetPropertyHandler, item.MinData});
    }
  }
  for (ULONG s = 0; s < table.MethodSetsCount; ++s) {
    const KSMETHOD_SET& set = table.MethodSets[s];
    for (ULONG i = 0; i < set.MethodsCount; ++i) {
      const KSMETHOD_ITEM& item = set.MethodItem[i];
      calls.push_back({"method " + std::to_string(item.MethodId), item.MethodHandler, item.MinData});
    }
  }
  // This guards the walk: the table must yield 21 handlers, the same count as kRequests.
  ASSERT_EQ(calls.size(), 21u);
  std::vector<uint64_t> request(8, 0);
  // The request buffer is 64 zeroed bytes, more than any length passed. The data buffer covers the
  // largest MinData, 8232, plus spare words.
  std::vector<uint64_t> data(8232 / 8 + 8, 0);
  struct Lengths {
    ULONG request;
    ULONG data;
    bool null_data;
    NTSTATUS expected;
  };
  for (const Call& call : calls) {
    // Requests of 0 and 23 bytes fall short of the 24-byte head. At 24 bytes, the data is 0 bytes,
    // one byte below MinData, or MinData with a null pointer. For MinData 40 that means 0, 39, and
    // 40 with null.
    const Lengths rows[] = {
        {0, call.min_data, false, STATUS_INVALID_PARAMETER},
        {23, call.min_data, false, STATUS_INVALID_PARAMETER},
        {24, 0, false, STATUS_BUFFER_TOO_SMALL},
        {24, call.min_data - 1, false, STATUS_BUFFER_TOO_SMALL},
        {24, call.min_data, true, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Lengths& row : rows) {
      SCOPED_TRACE(call.name + " request " + std::to_string(row.request) + " data " +
                   std::to_string(row.data));
      // The IRP has one stack location. Moving CurrentLocation and the stack pointer back by one
      // makes that location current, as if the IRP had been passed down to the driver, so
      // IoGetCurrentIrpStackLocation returns it.
      PIRP irp = IoAllocateIrp(1, FALSE);
      ASSERT_NE(irp, nullptr);
      irp->CurrentLocation--;
      irp->Tail.Overlay.CurrentStackLocation--;
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
      stack->Parameters.DeviceIoControl.InputBufferLength = row.request;
      stack->Parameters.DeviceIoControl.OutputBufferLength = row.data;
      // Information starts nonzero, so a handler that refuses without clearing it fails the check.
      irp->IoStatus.Information = 0x1234;
      NTSTATUS status = call.handler(irp, reinterpret_cast<PKSIDENTIFIER>(request.data()),
                                     row.null_data ? nullptr : data.data());
      EXPECT_EQ(status, row.expected);
      EXPECT_EQ(irp->IoStatus.Information, 0u);
      // Both steps are undone before IoFreeIrp, so the IRP is freed in the state it was allocated
      // in.
      irp->CurrentLocation++;
      irp->Tail.Overlay.CurrentStackLocation++;
      IoFreeIrp(irp);
    }
  }
}

}  // namespace
}  // namespace controls
