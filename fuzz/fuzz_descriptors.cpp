// Device configuration against a device that describes itself as it likes: InitUsbDevice reads
// the device descriptor, the configuration descriptor's head and then the whole of it, and
// selects it. The device on the cable answers each read with bytes from the input (the two
// configuration reads may disagree), at high or full speed. Whatever arrives, the request
// layer must refuse or accept without reading outside what arrived, leave a usable interface
// (both pipes) when it reports success, and leave no pool behind.
#include <memory>
#include <mutex>
#include <vector>

#include "support/fuzz_support.h"
#include "usb_bus.h"
#include "usb/usb_layer.h"

namespace {

class DescribedDevice : public hosted::usb::Device {
 public:
  std::vector<uint8_t> device_descriptor;
  std::vector<std::vector<uint8_t>> config_answers;  // one per configuration read, the last repeats
  bool high_speed = true;
  hosted::usb::TransferStatus set_configuration = hosted::usb::TransferStatus::Ok;

  void Attach() override {}
  void Detach() override {}
  bool HighSpeed() const override { return high_speed; }
  std::vector<uint8_t> GetDescriptor(uint8_t type, uint8_t, uint16_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (type == 1) return device_descriptor;
    if (config_answers.empty()) return {};
    std::vector<uint8_t> answer = config_answers.front();
    if (config_answers.size() > 1) config_answers.erase(config_answers.begin());
    return answer;
  }
  hosted::usb::TransferStatus SetConfiguration(uint8_t) override { return set_configuration; }
  hosted::usb::TransferStatus Control(const hosted::usb::SetupPacket&, std::vector<uint8_t>& data) override {
    data.clear();
    return hosted::usb::TransferStatus::Ok;
  }
  hosted::usb::TransferStatus BulkOut(uint8_t, const uint8_t*, uint32_t) override {
    return hosted::usb::TransferStatus::Ok;
  }
  hosted::usb::TransferStatus BulkIn(uint8_t, uint8_t*, uint32_t* length) override {
    *length = 0;
    return hosted::usb::TransferStatus::Stall;
  }
  void CancelIn(uint8_t) override {}
  void ClearHalt(uint8_t) override {}
  void ResetPort() override {}

 private:
  std::mutex mu_;
};

std::vector<uint8_t> ToVector(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BeginInput();
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  DescribedDevice device;
  device.high_speed = !(flags & 1);
  if (flags & 2) device.set_configuration = hosted::usb::TransferStatus::Stall;
  device.device_descriptor = ToVector(in.Bytes(in.Byte() % 32));
  if (flags & 4) {
    // A device that changes its story between the head and the whole descriptor.
    device.config_answers.push_back(ToVector(in.Bytes(in.Byte())));
  }
  device.config_answers.push_back(ToVector(in.Rest()));

  DeviceExtension extension;
  std::memset(&extension, 0, sizeof(extension));
  IoInitializeRemoveLock(&extension.remove_lock, BOARD_POOL_TAG, 0, 0);
  {
    hosted::usb::Port port(device);
    extension.lower_device = port.LowerDevice();
    extension.connected = 1;
    LONG result = InitUsbDevice(&extension);
    FUZZ_CHECK(result == 0 || result == -1);
    // Configuration asks only synchronous questions: nothing may hold the device afterwards.
    FUZZ_CHECK(extension.remove_lock.Common.IoCount == 1);
    if (result == 0) {
      // Success means the transport has what it needs: the two pipes of the interface.
      FUZZ_CHECK(extension.interface_info != nullptr);
      FUZZ_CHECK(extension.interface_info->NumberOfPipes >= 2);
      FUZZ_CHECK(extension.interface_info->Length >=
                 sizeof(USBD_INTERFACE_INFORMATION) +
                     (extension.interface_info->NumberOfPipes - 1) * sizeof(USBD_PIPE_INFORMATION));
    }
    if (extension.interface_info != nullptr) {
      ExFreePoolWithTag(extension.interface_info, BOARD_POOL_TAG);
      extension.interface_info = nullptr;
    }
  }
  hosted::DrainDeferredWork();
  FUZZ_CHECK(hosted::verifier::LeakReport().empty());
  return 0;
}
