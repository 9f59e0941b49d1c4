// The maintenance methods of the vendor method set: the FX2 EEPROM written and verified over
// vendor requests, the version selectors and the serial number.
#include <gtest/gtest.h>

#include "controls_world.h"

namespace controls {
namespace {

using hosted::usb::RequestRecord;

// Builds an Eeprom request whose 8192 data bytes follow byte i = first + 7·i + (i >> 8), cut to 8
// bits. For first 0x10 the bytes begin 0x10, 0x17, 0x1E, 0x25, 0x2C, and bytes 8 and 9 are 0x48
// and 0x4F. The whole buffer is filled whatever the length. Only length comes from the argument,
// and it may exceed 8192. The key and the other fields keep the Eeprom's defaults.
std::unique_ptr<Eeprom> Image(uint32_t length, uint8_t first = 0x10) {
  auto request = std::make_unique<Eeprom>();
  for (uint32_t i = 0; i < 8192; ++i) request->data[i] = uint8_t(first + i * 7 + (i >> 8));
  request->length = length;
  return request;
}

// Turns a brace list of strings into the vector that Log() is compared with.
std::vector<std::string> Lines(std::initializer_list<std::string> lines) { return lines; }

TEST_F(ControlsTest, WritingTenBytesSendsTwoChunksWithTheirAddressesFirst) {
  // Snapshot taken before the write, so the check below can show that every byte past the ten
  // written keeps the board's earlier value.
  std::vector<uint8_t> before = Sim().EepromImage();
  auto request = Image(10);
  // Clearing the bus record here makes VendorRequests count only the write's own requests.
  machine_->Port(board_).ClearRequests();
  ULONG returned;
  ASSERT_EQ(Call(filter_, kWriteEeprom, request.get(), &returned), STATUS_SUCCESS);
  // 8224 is the byte count the driver reports for a write; a verify reports 8232.
  EXPECT_EQ(returned, 8224u);

  std::vector<RequestRecord> sent = VendorRequests();
  ASSERT_EQ(sent.size(), 2u);
  // Each chunk carries up to 8 data bytes behind two address bytes, so 10 bytes give chunks of 8 +
  // 2 = 10 and 2 + 2 = 4 bytes.
  const uint16_t lengths[] = {10, 4};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // In the USB setup encoding, 0x40 is a vendor request from host to device; the read-backs
    // below use 0xC0, vendor from device to host.
    EXPECT_EQ(sent[i].setup.bmRequestType, 0x40);
    EXPECT_EQ(sent[i].setup.bRequest, 0x23);
    EXPECT_EQ(sent[i].setup.wValue, 0x51);
    EXPECT_EQ(sent[i].setup.wIndex, 0x51);
    EXPECT_EQ(sent[i].setup.wLength, lengths[i]);
    EXPECT_EQ(sent[i].status, STATUS_SUCCESS);
  }
  // The board stores the data stage's bytes after the two address bytes at that address: the
  // image shows that the chunks carried {0x00, 0x00, d0..d7} and {0x00, 0x08, d8, d9}.
  std::vector<uint8_t> expected = before;
  std::copy_n(request->data, 10, expected.begin());
  EXPECT_EQ(Sim().EepromImage(), expected);
  // Each chunk's line shows its data length and four bytes. The second chunk has only two data
  // bytes, so the other two print as 0.
  EXPECT_EQ(Log(), Lines({"update fx2 60413, len 10\n", "update fx2\n", "bytes to write 8\n",
                          "writing to EEPROM 8: 10 17 1e 25\n", "bytes to write 2\n",
                          "writing to EEPROM 2: 48 4f 0 0\n", "write eeprom ending\n"}));
}

TEST_F(ControlsTest, VerifyingTenBytesReadsEightThenTwo) {
  auto request = Image(10);
  ULONG returned;
  ASSERT_EQ(Call(filter_, kWriteEeprom, request.get(), &returned), STATUS_SUCCESS);
  machine_->Port(board_).ClearRequests();
  hosted::dbglog::Clear();
  // The read-back sends no address bytes in its data stage. wIndex carries the EEPROM address (0,
  // then 8) and wLength carries the chunk size (8, then 2).
  ASSERT_EQ(Call(filter_, kVerifyEeprom, request.get(), &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 8232u);
  // A result of 0 means every chunk read back matched the request.
  EXPECT_EQ(request->result, 0);
  std::vector<RequestRecord> sent = VendorRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].setup.bmRequestType, 0xC0);
  EXPECT_EQ(sent[0].setup.bRequest, 0x22);
  EXPECT_EQ(sent[0].setup.wValue, 0x51);
  EXPECT_EQ(sent[0].setup.wIndex, 0);
  EXPECT_EQ(sent[0].setup.wLength, 8);
  EXPECT_EQ(sent[1].setup.wIndex, 8);
  EXPECT_EQ(sent[1].setup.wLength, 2);
  // Each read line shows five bytes; the 2-byte chunk pads with zeros, as the write log does.
  EXPECT_EQ(Log(), Lines({"verify fx2 60413, len 10\n", "verify fx2\n",
                          "reading from EEPROM 8: 10 17 1e 25 2c\n",
                          "reading from EEPROM 2: 48 4f 0 0 0\n", "read eeprom end\n",
                          "success\n"}));
}

// 1024 chunks out, 1024 back; then one byte changed on the board shows as a mismatch.
TEST_F(ControlsTest, FullImageWrittenVerifiesThenOneChangedByteIsAMismatch) {
  // 8192 bytes in chunks of 8 give 8192 / 8 = 1024 write requests, and later 1024 reads per
  // verify.
  auto request = Image(8192, 0x33);
  machine_->Port(board_).ClearRequests();
  ULONG returned;
  ASSERT_EQ(Call(filter_, kWriteEeprom, request.get(), &returned), STATUS_SUCCESS);
  EXPECT_EQ(VendorRequests().size(), 1024u);
  EXPECT_EQ(Sim().EepromImage(), std::vector<uint8_t>(request->data, request->data + 8192));
  EXPECT_EQ(Sim().GetCounters().eeprom_writes, 1024u);

  ASSERT_EQ(Call(filter_, kVerifyEeprom, request.get(), &returned), STATUS_SUCCESS);
  EXPECT_EQ(request->result, 0);
  EXPECT_EQ(LogCount("success\n"), 1u);
  EXPECT_EQ(LogCount("mismatch \n"), 0u);

  std::vector<uint8_t> changed = Sim().EepromImage();
  // Byte 0x1234 lies in chunk 0x1234 / 8 = 582. Flipping its low bit makes exactly one chunk
  // differ from the request.
  changed[0x1234] ^= 0x01;
  Sim().LoadEepromImage(changed);
  hosted::dbglog::Clear();
  machine_->Port(board_).ClearRequests();
  ASSERT_EQ(Call(filter_, kVerifyEeprom, request.get(), &returned), STATUS_SUCCESS);
  EXPECT_EQ(request->result, -1);
  EXPECT_EQ(VendorRequests().size(), 1024u) << "a mismatch does not stop the read-back";
  EXPECT_EQ(LogCount("mismatch \n"), 1u);
  // A single differing chunk yields one mismatch line, one error line and no success line.
  EXPECT_EQ(LogCount("error\n"), 1u);
  EXPECT_EQ(LogCount("success\n"), 0u);
}

TEST_F(ControlsTest, WrongMaintenanceKeyFailsWithMinusOneAndSendsNothing) {
  // The keys are one below and one above kMaintenanceKey, zero and -1, and each is tried on both
  // methods.
  for (int32_t key : {kMaintenanceKey - 1, kMaintenanceKey + 1, 0, -1}) {
    for (ULONG method : {kWriteEeprom, kVerifyEeprom}) {
      SCOPED_TRACE(std::to_string(key) + " method " + std::to_string(method));
      auto request = Image(10);
      request->key = key;
      machine_->Port(board_).ClearRequests();
      ULONG returned;
      // A wrong key fails the call itself with 0xFFFFFFFF as its status. The length and device
      // checks below behave differently: the call succeeds and the refusal shows in result.
      EXPECT_EQ(Call(filter_, method, request.get(), &returned), kMinusOne);
      // Call presets returned to 0xDEAD, so 0 here shows that the driver wrote it.
      EXPECT_EQ(returned, 0u);
      EXPECT_TRUE(VendorRequests().empty());
    }
  }
}

TEST_F(ControlsTest, LengthAboveTheEepromWritesNothingAndVerifiesAsRefused) {
  // One value is one byte past 8192; the other two have the top bit set, so they would be negative
  // if read as signed.
  for (uint32_t length : {8193u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    auto request = Image(length);
    machine_->Port(board_).ClearRequests();
    ULONG returned;
    // The write still succeeds as a call; only the empty request list shows that it refused.
    ASSERT_EQ(Call(filter_, kWriteEeprom, request.get(), &returned), STATUS_SUCCESS);
    ASSERT_EQ(Call(filter_, kVerifyEeprom, request.get(), &returned), STATUS_SUCCESS);
    EXPECT_EQ(request->result, -1);
    EXPECT_TRUE(VendorRequests().empty());
  }
}

// Puts a 16-byte record at 0x1FF0, the last 16 bytes of the 8192-byte image (0x1FF0 + 16 =
// 0x2000). The serial read below fetches it from there.
std::vector<uint8_t> WithSerialRecord(std::vector<uint8_t> image,
                                      std::array<uint8_t, 16> record) {
  std::copy(record.begin(), record.end(), image.begin() + 0x1FF0);
  return image;
}

TEST_F(ControlsTest, SerialNumberComesFromARecordWithAnySignatureByte) {
  // The serial is the big-endian word in record bytes 12..15, so 00 01 E2 40 gives 0x1E240 =
  // 123456. A record is taken when byte 0 is 0xAA or byte 1 is 0xBB. The third row has those two
  // values swapped, so it fails and gives 0. The nines in the second row show that bytes 4..11 are
  // ignored.
  struct Row {
    const char* name;
    std::array<uint8_t, 16> record;
    uint32_t serial;
    const char* failure;  // the failure line, or null
  } rows[] = {
      {"first signature byte", {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xE2, 0x40},
       123456, nullptr},
      {"second signature byte only", {0, 0xBB, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 0x12, 0x34, 0x56, 0x78},
       0x12345678, nullptr},
      {"no signature", {0xBB, 0xAA, 0xDD, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0xE2, 0x40}, 0,
       "get serial failed -1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same 16 bytes of the current image, so no earlier row's record
    // survives into the next.
    Sim().LoadEepromImage(WithSerialRecord(Sim().EepromImage(), row.record));
    hosted::dbglog::Clear();
    machine_->Port(board_).ClearRequests();
    Serial serial;
    ULONG returned;
    ASSERT_EQ(Call(filter_, kGetSerial, &serial, &returned), STATUS_SUCCESS);
    // 32 is the byte count the driver reports for a Serial.
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(serial.serial, row.serial);
    std::vector<RequestRecord> sent = VendorRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.bRequest, 0x22);
    EXPECT_EQ(sent[0].setup.wValue, 0x51);
    // Exactly one vendor read, of the 16-byte record at its address.
    EXPECT_EQ(sent[0].setup.wIndex, 0x1FF0);
    EXPECT_EQ(sent[0].setup.wLength, 16);
    char buf_line[32];
    // The driver logs byte 0 of what it read, so the expected line is built from the row's first
    // record byte.
    snprintf(buf_line, sizeof buf_line, "buf %x\n", row.record[0]);
    if (row.failure == nullptr) {
      char serial_line[64];
      snprintf(serial_line, sizeof serial_line, "r4817: serial number %x\n", row.serial);
      EXPECT_EQ(Log(), Lines({"GetSerial\n", "get serial\n", buf_line, serial_line}));
    } else {
      EXPECT_EQ(Log(), Lines({"GetSerial\n", "get serial\n", buf_line, row.failure}));
    }
  }
}

TEST_F(ControlsTest, FactorySerialNumberIsTheBoards) {
  Serial serial;
  ULONG returned;
  ASSERT_EQ(Call(filter_, kGetSerial, &serial, &returned), STATUS_SUCCESS);
  // The board's stock image already holds a record that decodes to its own serial number.
  EXPECT_EQ(serial.serial, Sim().SerialNumber());
}

TEST_F(ControlsTest, SerialReadThatFailsOnTheBusReportsZero) {
  // The fault's count is the 1-based number of the vendor request to fail. Here 1 fails the serial
  // read; in the chunk test below, 2 fails the second chunk.
  machine_->Port(board_).InjectFault(
      {hosted::usb::RequestKind::VendorRequest, 1, hosted::usb::Fault::Action::Fail});
  hosted::dbglog::Clear();
  Serial serial;
  ULONG returned;
  ASSERT_EQ(Call(filter_, kGetSerial, &serial, &returned), STATUS_SUCCESS);
  EXPECT_EQ(serial.serial, 0u);
  // The failed read is logged with code 4 and the serial comes back as 0, while the method call
  // itself still succeeds.
  EXPECT_EQ(LogCount("get serial failed 4\n"), 1u);
}

// A failed chunk write is reported and the next chunk still goes out; a failed read-back ends
// the verification with the request's result.
TEST_F(ControlsTest, FailedEepromRequestsAreReportedWriteGoesOnVerifyStops) {
  // 24 bytes make three chunks of 8.
  auto request = Image(24);
  machine_->Port(board_).ClearRequests();
  machine_->Port(board_).InjectFault(
      {hosted::usb::RequestKind::VendorRequest, 2, hosted::usb::Fault::Action::Fail});
  ULONG returned;
  ASSERT_EQ(Call(filter_, kWriteEeprom, request.get(), &returned), STATUS_SUCCESS);
  std::vector<RequestRecord> sent = VendorRequests();
  ASSERT_EQ(sent.size(), 3u);
  // Only the second request failed; the third still went out after it.
  EXPECT_EQ(sent[1].status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(LogCount("write eeprom failed: 4\n"), 1u);
  EXPECT_EQ(LogCount("write eeprom ending\n"), 1u);
  std::vector<uint8_t> image = Sim().EepromImage();
  EXPECT_TRUE(std::equal(request->data, request->data + 8, image.begin()));
  // This check relies on the board's earlier bytes 8..15 differing from the Image pattern. The
  // equal ranges on either side show that the first and third chunks landed.
  EXPECT_FALSE(std::equal(request->data + 8, request->data + 16, image.begin() + 8));
  EXPECT_TRUE(std::equal(request->data + 16, request->data + 24, image.begin() + 16));

  machine_->Port(board_).ClearRequests();
  machine_->Port(board_).InjectFault(
      {hosted::usb::RequestKind::VendorRequest, 1, hosted::usb::Fault::Action::Fail});
  hosted::dbglog::Clear();
  ASSERT_EQ(Call(filter_, kVerifyEeprom, request.get(), &returned), STATUS_SUCCESS);
  // The failed first read ends verification at once with the failure code 4 as its result. Only
  // one request goes out, and no mismatch or success line follows.
  EXPECT_EQ(request->result, 4);
  EXPECT_EQ(VendorRequests().size(), 1u);
  EXPECT_EQ(Log(), Lines({"verify fx2 60413, len 24\n", "verify fx2\n", "call USBD failed\n",
                          "read eeprom failed: 4\n"}));
}

// A device that is gone (a request found it unplugged) gets no request at all.
TEST_F(ControlsTest, DeviceGoneSendsNothingAndReportsRefusalOrZero) {
  // Clearing connected in the shared extension makes the driver treat the board as unplugged,
  // without touching the bus.
  WriteShared(&Extension()->connected, 0);
  machine_->Port(board_).ClearRequests();
  auto request = Image(16);
  ULONG returned;
  EXPECT_EQ(Call(filter_, kWriteEeprom, request.get(), &returned), STATUS_SUCCESS);
  EXPECT_EQ(Call(filter_, kVerifyEeprom, request.get(), &returned), STATUS_SUCCESS);
  // Write and verify both return success; only verify's result of -1 shows the refusal.
  EXPECT_EQ(request->result, -1);
  Version version;
  version.selector = 0;
  EXPECT_EQ(Call(filter_, kGetVersion, &version, &returned), STATUS_SUCCESS);
  EXPECT_EQ(version.value, 0u);
  Serial serial;
  EXPECT_EQ(Call(filter_, kGetSerial, &serial, &returned), STATUS_SUCCESS);
  EXPECT_EQ(serial.serial, 0u);
  // Here the code is -1, which tells a gone device apart from the bus failure's 4.
  EXPECT_EQ(LogCount("get serial failed -1\n"), 1u);
  EXPECT_TRUE(VendorRequests().empty());
  // Restores the flag before TearDown unloads the driver.
  WriteShared(&Extension()->connected, 1);
}

class VersionTest : public ControlsTest {
 protected:
  // Puts a firmware image of version 0x0205 at the firmware path before the driver loads, so
  // selector 0 has a known answer.
  void BeforeLoad() override {
    WriteSystemFile(z4817::machine::kFirmwarePath, sim::firmware::MakeImage(0x0205));
  }
};

TEST_F(VersionTest, SelectorsGiveFirmwareBoardDriverAndInterfaceVersions) {
  // The value that selector 1 must return, set on the board before any request.
  Sim().SetVideoStatusAux(0x00020001);
  // Each selector takes a different route. Selector 0 reads the firmware version with one vendor
  // request, and selector 1 asks the board with one command block. Selectors 2 and 3 are answered
  // by the driver alone, and 4 and 0xFFFFFFFF give 0 with no traffic at all.
  struct Row {
    uint32_t selector;
    uint32_t value;
    size_t vendor_requests;  // requests on the default pipe
    size_t commands;         // command blocks on the bulk-out pipe
  } rows[] = {
      {0, 0x0205, 1, 0},
      {1, 0x00020001, 0, 1},
      {2, 65583, 0, 0},
      {3, 65537, 0, 0},
      {4, 0, 0, 0},
      {0xFFFFFFFF, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    machine_->Port(board_).ClearRequests();
    size_t blocks = BlockCount();
    Version version;
    version.selector = row.selector;
    ULONG returned;
    ASSERT_EQ(Call(filter_, kGetVersion, &version, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(version.value, row.value);
    std::vector<RequestRecord> sent = VendorRequests();
    ASSERT_EQ(sent.size(), row.vendor_requests);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].setup.bmRequestType, 0xC0);
      EXPECT_EQ(sent[0].setup.bRequest, 0x30);
      EXPECT_EQ(sent[0].setup.wLength, 2);
    }
    EXPECT_EQ(BlockCount() - blocks, row.commands);
  }
  // 0x0205 is logged low byte first, as 5 then 2. The line appears once because only selector 0
  // reads the firmware.
  EXPECT_EQ(LogCount("Get FW 5 2\n"), 1u);
}

TEST_F(VersionTest, BoardThatDoesNotAnswerGivesZeroAfterItsWait) {
  // The board now ignores the status command, so selector 1 has to wait out its timeout.
  Sim().SetStatusAnswer(false);
  Version version;
  version.selector = 1;
  ULONG returned;
  int64_t start = hosted::Now();
  ASSERT_EQ(Call(filter_, kGetVersion, &version, &returned), STATUS_SUCCESS);
  EXPECT_EQ(version.value, 0u);
  // hosted::Now counts in 100 ns units, so 9,000,000 is 0.9 s.
  EXPECT_GE(hosted::Now() - start, 9'000'000);
  EXPECT_EQ(LogCount("vid status expired\n"), 1u);
}

}  // namespace
}  // namespace controls
