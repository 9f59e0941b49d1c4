// Device configuration against a device that describes itself as it likes: InitUsbDevice reads
// the device descriptor, the configuration descriptor's head and then the whole of it, and
// selects it. The device on the cable answers each read with bytes from the input (the two
// configuration reads may disagree), and may stall the selection. Whatever arrives, the request
// layer must refuse or accept without reading outside what arrived, leave a usable interface
// (both pipes, with their handles) when it reports success, keep the speed the pipes show,
// and leave no pool behind, even when one of its own allocations fails.
//
// The lower device answers on the fuzzing thread (support/inline_usb.h): the bus's checks and
// its configuration selection, without a thread per request, so an input costs microseconds.
//
// Input: flags, then the device descriptor (a length byte, < 32, and its bytes), then with
// flag 4 the configuration descriptor's first answer (a length byte and its bytes), then the
// answer to every later configuration read (the rest). Flags: 1 the bus returns the final
// status from IoCallDriver instead of STATUS_PENDING; 2 SET_CONFIGURATION stalls; 4 the device
// changes its story between the reads; 8 a byte follows the flags: the n-th pool allocation of
// the configuration (n = byte % 16 + 1) fails.
#include <cstring>
#include <vector>

#include "support/fuzz_support.h"
#include "support/inline_usb.h"
#include "usb/usb_layer.h"

namespace {

std::vector<uint8_t> ToVector(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  uint64_t failing_allocation = (flags & 8) ? in.Byte() % 16 + 1 : 0;
  fuzz::InlineUsb usb;
  usb.return_status = (flags & 1) != 0;
  usb.stall_set_configuration = (flags & 2) != 0;
  usb.device_descriptor = ToVector(in.Bytes(in.Byte() % 32));
  if (flags & 4) {
    // A device that changes its story between the head and the whole descriptor.
    usb.config_answers.push_back(ToVector(in.Bytes(in.Byte())));
  }
  usb.config_answers.push_back(ToVector(in.Rest()));

  DeviceExtension extension;
  std::memset(&extension, 0, sizeof(extension));
  IoInitializeRemoveLock(&extension.remove_lock, BOARD_POOL_TAG, 0, 0);
  extension.lower_device = usb.Device();
  extension.connected = 1;
  hosted::verifier::FailAllocation(failing_allocation);
  LONG result = InitUsbDevice(&extension);
  hosted::verifier::FailAllocation(0);
  FUZZ_CHECK(result == 0 || result == -1);
  // Configuration asks only synchronous questions: nothing may hold the device afterwards.
  FUZZ_CHECK(extension.remove_lock.Common.IoCount == 1);
  if (result == 0) {
    // Success means the transport has what it needs: the two pipes of the interface.
    PUSBD_INTERFACE_INFORMATION info = extension.interface_info;
    FUZZ_CHECK(info != nullptr);
    FUZZ_CHECK(info->NumberOfPipes >= 2);
    FUZZ_CHECK(info->Length >= sizeof(USBD_INTERFACE_INFORMATION) +
                                   (info->NumberOfPipes - 1) * sizeof(USBD_PIPE_INFORMATION));
    for (ULONG pipe = 0; pipe < info->NumberOfPipes; ++pipe) {
      FUZZ_CHECK(info->Pipes[pipe].PipeHandle != nullptr);
    }
    // The board runs at full speed exactly when its first pipe has full-speed packets.
    FUZZ_CHECK((extension.full_speed != 0) == (info->Pipes[0].MaximumPacketSize < 512));
  }
  if (extension.interface_info != nullptr) {
    ExFreePoolWithTag(extension.interface_info, BOARD_POOL_TAG);
    extension.interface_info = nullptr;
  }
  FUZZ_CHECK(hosted::verifier::LeakReport().empty());
  fuzz::EndInput();
  return 0;
}
