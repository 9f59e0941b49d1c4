// A configuration descriptor is the device's word about itself and is not trusted: one whose
// lengths or counts lie is refused with a message, before the bus sees a select request, and
// never makes the driver read out of bounds or search without end. (Run under
// -DZ4817_SANITIZE=address,undefined to see that no byte outside the descriptor is read.)
#include "usb_world.h"

namespace usbtest {
namespace {

struct MalformedCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  std::string message;
  size_t descriptor_reads;
};

std::vector<uint8_t> Answer(std::function<void(std::vector<uint8_t>&)> damage) {
  std::vector<uint8_t> bytes = BoardConfiguration(512);
  damage(bytes);
  return bytes;
}

TEST_F(UsbTest, MalformedConfigurationDescriptorsAreRefusedWithoutOutOfBoundsReads) {
  using B = std::vector<uint8_t>;
  const MalformedCase cases[] = {
      {"endpoint bLength 0", [](B& b) { b[18] = 0; },
       "Invalid descriptor length 0 at 18 of 32\n", 2},
      {"endpoint bLength past the end", [](B& b) { b[25] = 8; },
       "Invalid descriptor length 8 at 25 of 32\n", 2},
      {"interface bLength 0", [](B& b) { b[9] = 0; },
       "Invalid descriptor length 0 at 9 of 32\n", 2},
      {"interface bLength below an interface descriptor", [](B& b) { b[9] = 4; },
       "Invalid descriptor length 4 at 9 of 32\n", 2},
      {"endpoint cut by wTotalLength", [](B& b) { b.resize(30); b[2] = 30; },
       "Invalid descriptor length 7 at 25 of 30\n", 2},
      {"one stray byte at the end", [](B& b) { b.push_back(1); b[2] = 33; },
       "Configuration descriptor ends inside a descriptor at 32\n", 2},
      {"fewer endpoints than announced", [](B& b) { b[13] = 3; },
       "Interface announces 3 endpoints, holds 2\n", 2},
      {"more interfaces announced than held", [](B& b) { b[4] = 2; },
       "Configuration announces 2 interfaces, holds 1\n", 2},
      {"255 interfaces announced", [](B& b) { b[4] = 255; },
       "Configuration announces 255 interfaces, holds 1\n", 2},
      {"one pipe only", [](B& b) { b.resize(25); b[2] = 25; b[13] = 1; },
       "Interface has 1 pipes, needs 2\n", 2},
      {"no interface at all", [](B& b) { b.resize(9); b[2] = 9; },
       "Configuration holds no interface\n", 2},
      {"configuration bLength below its size", [](B& b) { b[0] = 4; },
       "Invalid configuration descriptor header\n", 2},
      {"wTotalLength beyond the bytes sent", [](B& b) { b[2] = 64; },
       "Configuration descriptor length 64 beyond the 32 bytes read\n", 2},
      {"wTotalLength shorter than the header", [](B& b) { b[2] = 4; },
       "Configuration descriptor too short: 9 bytes, total length 4\n", 1},
      {"wTotalLength zero", [](B& b) { b[2] = 0; },
       "Configuration descriptor too short: 9 bytes, total length 0\n", 1},
      {"header of four bytes", [](B& b) { b.resize(4); },
       "Configuration descriptor too short: 4 bytes, total length 32\n", 1},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_->config = Answer(c.damage);
    Plug();
    hosted::dbglog::Clear();

    EXPECT_EQ(ConfigureDevice(ext_.get()), STATUS_DEVICE_DATA_ERROR);

    std::vector<RequestKind> reads(c.descriptor_reads, RequestKind::GetDescriptor);
    EXPECT_EQ(Kinds(), reads) << "no select request reaches the bus";
    EXPECT_EQ(ext_->interface_info, nullptr);
    EXPECT_EQ(device_->configuration, 0);
    EXPECT_EQ(Log(), Tagged(c.message));
    port_.reset();
    ext_->lower_device = nullptr;
    EXPECT_EQ(hosted::verifier::LeakReport(), "");
  }
}

TEST_F(UsbTest, InterfaceNumberBeyondTheFirstOnesIsStillFoundAndSearchEnds) {
  // The one interface carries number 200: the search walks the numbers up to it and stops.
  device_->config = BoardConfiguration(512);
  device_->config[11] = 200;
  Plug();
  EXPECT_EQ(ConfigureDevice(ext_.get()), STATUS_SUCCESS);
  ASSERT_NE(ext_->interface_info, nullptr);
  EXPECT_EQ(ext_->interface_info->InterfaceNumber, 200);
  EXPECT_EQ(ext_->interface_info->NumberOfPipes, 2u);
}

TEST_F(UsbTest, DescriptorThatGrowsBetweenTheTwoReadsIsRefused) {
  std::vector<uint8_t> honest = BoardConfiguration(512);
  std::vector<uint8_t> grown = honest;
  grown[2] = 200;  // the second answer claims 200 bytes but the bus moves only the 32 asked
  device_->config_answers = {honest, grown};
  Plug();

  EXPECT_EQ(ConfigureDevice(ext_.get()), STATUS_DEVICE_DATA_ERROR);

  EXPECT_EQ(Log(), Tagged("Configuration descriptor length 200 beyond the 32 bytes read\n"));
  EXPECT_EQ(ext_->interface_info, nullptr);
}

TEST_F(UsbTest, LibraryParserStaysInsideTheDescriptor) {
  // The bus driver's own parser gets a descriptor with a zero length in the middle: it
  // stops there instead of looping, and finds nothing past it.
  std::vector<uint8_t> bytes = BoardConfiguration(512);
  bytes[9] = 0;
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, -1, -1, -1, -1), nullptr);
  bytes = BoardConfiguration(512);
  cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
  PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, -1, -1, -1, -1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(found), bytes.data() + 9);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, 1, -1, -1, -1, -1), nullptr);

  USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb->UrbHeader.Length, sizeof(struct _URB_SELECT_CONFIGURATION) +
                                       sizeof(USBD_PIPE_INFORMATION));
  EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
  EXPECT_EQ(list[0].Interface->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  ExFreePool(urb);
}

}  // namespace
}  // namespace usbtest
