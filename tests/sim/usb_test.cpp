// The board as the bus sees it: descriptors, configuration, vendor requests and the EEPROM.
#include "sim_support.h"

namespace simtest {
namespace {

using simtest::PrintTo;

// Adds nothing to SimTest, so the TEST_F cases that use it run on whatever board SimTest builds
// when no BoardOptions override is given.
class BoardUsbTest : public SimTest {};

// One attach speed, plus the wMaxPacketSize bytes (low byte first) that both bulk endpoint
// descriptors must carry at that speed.
struct SpeedCase {
  bool full_speed;
  uint8_t packet_lo, packet_hi;
};

class BoardDescriptorTest : public SimTest, public ::testing::WithParamInterface<SpeedCase> {
 protected:
  // Starts from SteadyBoard and changes only the speed, so the expected descriptors differ between
  // cases only in the speed-dependent fields.
  sim::BoardOptions BoardOptions() override {
    sim::BoardOptions o = SteadyBoard();
    o.full_speed = GetParam().full_speed;
    return o;
  }
};

TEST_P(BoardDescriptorTest, ListsOneInterfaceWithBulkOutThenBulkInAtTheAttachSpeed) {
  const SpeedCase c = GetParam();
  // The case picks the attach speed, so HighSpeed must be the opposite of full_speed.
  EXPECT_EQ(board_->HighSpeed(), !c.full_speed);
  // Type 1 is the device descriptor in USB's standard request numbering; index and language are
  // both zero.
  const std::vector<uint8_t> device = board_->GetDescriptor(1, 0, 0);
  const std::vector<uint8_t> want_device = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x09, 0x12,
                                            0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1};
  EXPECT_EQ(device, want_device);
  const std::vector<uint8_t> config = board_->GetDescriptor(2, 0, 0);
  // wTotalLength 32 is 9 + 9 + 7 + 7, the sum of the four descriptors listed, so adding an
  // endpoint means changing it too.
  const std::vector<uint8_t> want_config = {
      9, 2, 32, 0, 1, 1, 0, 0xC0, 50,                  // one interface, configuration 1
      9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,              // interface 0, two endpoints
      7, 5, 0x02, 2, c.packet_lo, c.packet_hi, 0,      // pipe 0: bulk out
      7, 5, 0x86, 2, c.packet_lo, c.packet_hi, 0};     // pipe 1: bulk in
  EXPECT_EQ(config, want_config);
}

// The packet bytes read as 0x0200 = 512 at high speed and 64 at full speed, each stored low byte
// first.
INSTANTIATE_TEST_SUITE_P(Speeds, BoardDescriptorTest,
                         ::testing::Values(SpeedCase{false, 0x00, 0x02}, SpeedCase{true, 64, 0}));

TEST_F(BoardUsbTest, SerialStringMatchesTheEepromRecordAndUnknownDescriptorsStall) {
  // Type 3 asks for a string descriptor, here index 3 under language 0x0409.
  const std::vector<uint8_t> serial = board_->GetDescriptor(3, 3, 0x0409);
  std::string text;
  // A string descriptor holds UTF-16LE text after a two-byte header, so taking every other byte
  // from offset 2 keeps each character's low byte; this only rebuilds ASCII text.
  for (size_t i = 2; i + 1 < serial.size(); i += 2) text.push_back(static_cast<char>(serial[i]));
  EXPECT_EQ(text, "20260001");
  // Byte 0 of a descriptor is its own length, and it must match the number of bytes returned.
  EXPECT_EQ(serial[0], serial.size());
  // Each of these three requests returns nothing and counts one control stall: an unknown type, a
  // device descriptor index other than 0, and a string under another language, which gives the 3
  // checked below.
  EXPECT_TRUE(board_->GetDescriptor(4, 0, 0).empty());
  EXPECT_TRUE(board_->GetDescriptor(1, 1, 0).empty());
  EXPECT_TRUE(board_->GetDescriptor(3, 1, 0x0407).empty());
  EXPECT_EQ(board_->GetCounters().control_stalls, 3u);
  // Only configuration 1 exists; a refused value must leave the board unconfigured at 0.
  EXPECT_EQ(board_->SetConfiguration(2), TransferStatus::Stall);
  EXPECT_EQ(board_->Configuration(), 0);
  EXPECT_EQ(board_->SetConfiguration(1), TransferStatus::Ok);
  EXPECT_EQ(board_->Configuration(), 1);
}

// No SetConfiguration call happens here, so both bulk directions must stall, and nothing may reach
// the firmware loader.
TEST_F(BoardUsbTest, BulkTransfersStallUntilConfigured) {
  const std::vector<uint8_t> image = sim::firmware::MakeImage();
  EXPECT_EQ(Out(image), TransferStatus::Stall);
  std::vector<uint8_t> block(kBlock);
  uint32_t length = kBlock;
  // length goes in as the buffer size and comes back as the number of bytes moved, so a stall must
  // leave 0.
  EXPECT_EQ(board_->BulkIn(0x86, block.data(), &length), TransferStatus::Stall);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(board_->GetCounters().firmware_images, 0u);
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Boot);
}

// ---- EEPROM ---------------------------------------------------------------------------------

struct SerialCase {
  // When serial is empty the board derives the number from board_number, as the cases show: 0
  // gives 20260001 and 3 gives 20260004; a set serial is used as is.
  uint32_t board_number;
  std::optional<uint32_t> serial;
  uint32_t expected;
};

class BoardSerialTest : public SimTest, public ::testing::WithParamInterface<SerialCase> {
 protected:
  sim::BoardOptions BoardOptions() override {
    sim::BoardOptions o = SteadyBoard();
    o.board_number = GetParam().board_number;
    o.serial = GetParam().serial;
    return o;
  }
};

TEST_P(BoardSerialTest, SerialRecordAt1FF0CarriesSignatureAndBigEndianSerial) {
  std::vector<uint8_t> data;
  // 0xC0 is a vendor device-to-host request; 0x22 reads wLength bytes of EEPROM starting at the
  // address in wIndex, here the 16-byte record at 0x1FF0.
  ASSERT_EQ(Vendor(0xC0, 0x22, 0x51, 0x1FF0, data, 16), TransferStatus::Ok);
  ASSERT_EQ(data.size(), 16u);
  EXPECT_EQ(data[0], 0xAA);
  EXPECT_EQ(data[1], 0xBB);
  EXPECT_EQ(data[2], 0xCC);
  EXPECT_EQ(data[3], 0xDD);
  // Bytes 12 to 15 hold the serial most significant byte first: 20260001 is 0x013524A1, stored as
  // 01 35 24 A1.
  const uint32_t serial = uint32_t{data[12]} << 24 | uint32_t{data[13]} << 16 |
                          uint32_t{data[14]} << 8 | data[15];
  EXPECT_EQ(serial, GetParam().expected);
  EXPECT_EQ(board_->SerialNumber(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardSerialTest,
                         ::testing::Values(SerialCase{0, std::nullopt, 20260001},
                                           SerialCase{3, std::nullopt, 20260004},
                                           SerialCase{1, 123456, 123456}));

TEST_F(BoardUsbTest, EepromWritesInEightByteChunksReadBackAndSurviveUnplugging) {
  // Ten bytes as the host writes them: {0x00, 0x00, d0..d7} then {0x00, 0x08, d8, d9}.
  std::vector<uint8_t> first = {0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> second = {0x00, 0x08, 9, 10};
  // 0x40 is vendor host-to-device; 0x23 writes, taking the first two data bytes as a big-endian
  // address and the rest as up to 8 data bytes, so wLength 10 is 2 + 8.
  ASSERT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, first, 10), TransferStatus::Ok);
  ASSERT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, second, 4), TransferStatus::Ok);
  std::vector<uint8_t> high = {0x01, 0x00, 0x5A};  // address 0x0100
  ASSERT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, high, 3), TransferStatus::Ok);

  // Unplugging and replugging with no write in between shows that the EEPROM contents persist
  // across attach.
  board_->Detach();
  board_->Attach();
  std::vector<uint8_t> a, b, c;
  ASSERT_EQ(Vendor(0xC0, 0x22, 0x51, 0, a, 8), TransferStatus::Ok);
  ASSERT_EQ(Vendor(0xC0, 0x22, 0x51, 8, b, 2), TransferStatus::Ok);
  // Reading 0xFF to 0x101 straddles the single byte written at 0x100, while its neighbours still
  // read as unwritten 0xFF.
  ASSERT_EQ(Vendor(0xC0, 0x22, 0x51, 0x00FF, c, 3), TransferStatus::Ok);
  EXPECT_EQ(a, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(b, (std::vector<uint8_t>{9, 10}));
  EXPECT_EQ(c, (std::vector<uint8_t>{0xFF, 0x5A, 0xFF}));
  // Each write and each read request counts once, whatever its length.
  EXPECT_EQ(board_->GetCounters().eeprom_writes, 3u);
  EXPECT_EQ(board_->GetCounters().eeprom_reads, 3u);
}

TEST_F(BoardUsbTest, EepromWriteRunningPastItsPageWrapsInsideThePage) {
  // Eight bytes from 0x1C would run to 0x23, past the page end at 0x20.
  std::vector<uint8_t> data = {0x00, 0x1C, 1, 2, 3, 4, 5, 6, 7, 8};  // 0x1C..0x23 crosses 0x20
  ASSERT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, data, 10), TransferStatus::Ok);
  const std::vector<uint8_t> eeprom = board_->EepromImage();
  EXPECT_EQ(std::vector<uint8_t>(eeprom.begin() + 0x1C, eeprom.begin() + 0x20),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  // The four bytes meant for 0x20 to 0x23 land at 0x00 to 0x03 instead, the start of the same
  // 32-byte page.
  EXPECT_EQ(std::vector<uint8_t>(eeprom.begin(), eeprom.begin() + 4),
            (std::vector<uint8_t>{5, 6, 7, 8}));
  EXPECT_EQ(eeprom[0x20], 0xFF) << "the next page is untouched";
}

struct EepromCycleCase {
  const char* name;
  // Decides whether the write's transfer returns at once or only after the part's write cycle.
  sim::EepromAck ack;
  int64_t write_lasts;                  // how long the write's transfer takes
  TransferStatus read_right_after;      // a read the moment the write's transfer ended
};

class BoardEepromCycleTest : public SimTest, public ::testing::WithParamInterface<EepromCycleCase> {};

// A 24-series part's write cycle lasts up to 5 ms; the part answers nothing meanwhile.
TEST_P(BoardEepromCycleTest, WriteKeepsThePartBusyForFiveMilliseconds) {
  const EepromCycleCase& c = GetParam();
  board_->SetEepromWrite(5 * kMs, c.ack);
  std::vector<uint8_t> write = {0x00, 0x10, 0xC3, 0x3C};
  const int64_t start = hosted::Now();
  ASSERT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, write, 4), TransferStatus::Ok);
  // Time is virtual, so the duration is exact: 5 ms when the ack waits out the cycle, and 0 when
  // it does not.
  EXPECT_EQ(hosted::Now() - start, c.write_lasts);

  std::vector<uint8_t> read;
  // The read and a second write both go out the instant the first transfer returned; with AtOnce
  // the cycle is still running, so each one is refused.
  EXPECT_EQ(Vendor(0xC0, 0x22, 0x51, 0x0010, read, 2), c.read_right_after);
  std::vector<uint8_t> second = {0x00, 0x12, 0x77};
  EXPECT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, second, 3), c.read_right_after);
  // Two refusals, one for the read and one for the second write, and each also counts as a control
  // stall.
  const uint64_t refused = c.read_right_after == TransferStatus::Stall ? 2 : 0;
  EXPECT_EQ(board_->GetCounters().eeprom_busy_refusals, refused);
  EXPECT_EQ(board_->GetCounters().control_stalls, refused);
  if (c.read_right_after == TransferStatus::Stall) {
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(board_->EepromImage()[0x12], 0xFF) << "a refused write changes nothing";
    // Sleeps out whatever remains of the 5 ms since start, after which the part answers again and
    // read is refilled.
    hosted::Sleep(start + 5 * kMs - hosted::Now());
    ASSERT_EQ(Vendor(0xC0, 0x22, 0x51, 0x0010, read, 2), TransferStatus::Ok);
  }
  EXPECT_EQ(read, (std::vector<uint8_t>{0xC3, 0x3C}));
}

INSTANTIATE_TEST_SUITE_P(
    Acks, BoardEepromCycleTest,
    ::testing::Values(EepromCycleCase{"transfer ends after the cycle", sim::EepromAck::AfterCycle,
                                      5 * kMs, TransferStatus::Ok},
                      EepromCycleCase{"transfer ends at once", sim::EepromAck::AtOnce, 0,
                                      TransferStatus::Stall}),
    CaseName());

TEST_F(BoardUsbTest, EepromWriteCycleIsFiveMillisecondsByDefault) {
  // Writes 8 bytes at 0x1F00 with no SetEepromWrite call, so the 5 ms measured is the board's own
  // default with the ack waiting out the cycle.
  std::vector<uint8_t> write = {0x1F, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  const int64_t start = hosted::Now();
  ASSERT_EQ(Vendor(0x40, 0x23, 0x51, 0x51, write, 10), TransferStatus::Ok);
  EXPECT_EQ(hosted::Now() - start, 5 * kMs);
}

struct MalformedCase {
  const char* name;
  uint8_t type, request;
  uint16_t value, index, length;
  std::vector<uint8_t> data;
};

class BoardMalformedRequestTest : public SimTest,
                                  public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(BoardMalformedRequestTest, StallsAndChangesNothing) {
  const MalformedCase& c = GetParam();
  const std::vector<uint8_t> before = board_->EepromImage();
  // A copy, since Vendor may fill or resize the buffer.
  std::vector<uint8_t> data = c.data;
  EXPECT_EQ(Vendor(c.type, c.request, c.value, c.index, data, c.length), TransferStatus::Stall)
      << c.name;
  // Bit 7 of bmRequestType marks device-to-host; for those requests a stall must return no data.
  if (c.type & 0x80) EXPECT_TRUE(data.empty()) << c.name;
  EXPECT_EQ(board_->EepromImage(), before) << c.name;
  EXPECT_EQ(board_->GetFirmwareState(), sim::FirmwareState::Boot) << c.name;
  // Exactly one stall, because the malformed request is the only traffic in the test.
  EXPECT_EQ(board_->GetCounters().control_stalls, 1u) << c.name;
}

// Reads must use wValue 0x51, ask for 1 to 16 bytes and stay below 0x2000 (0x1FF8 + 9 ends past
// it); writes need wIndex 0x51, 1 to 8 data bytes, an address below 0x2000 and a wLength equal to
// the data size; other requests reject wrong values, data, unknown codes and class types.
INSTANTIATE_TEST_SUITE_P(
    Requests, BoardMalformedRequestTest,
    ::testing::Values(
        MalformedCase{"read wValue 0x50", 0xC0, 0x22, 0x50, 0, 8, {}},
        MalformedCase{"read 17 bytes", 0xC0, 0x22, 0x51, 0, 17, {}},
        MalformedCase{"read 0 bytes", 0xC0, 0x22, 0x51, 0, 0, {}},
        MalformedCase{"read past the end", 0xC0, 0x22, 0x51, 0x1FF8, 9, {}},
        MalformedCase{"read as host to device", 0x40, 0x22, 0x51, 0, 0, {}},
        MalformedCase{"write 9 data bytes", 0x40, 0x23, 0x51, 0x51, 11, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        MalformedCase{"write no data byte", 0x40, 0x23, 0x51, 0x51, 2, {0, 0}},
        MalformedCase{"write wIndex 0", 0x40, 0x23, 0x51, 0, 3, {0, 0, 1}},
        MalformedCase{"write address 0x2000", 0x40, 0x23, 0x51, 0x51, 3, {0x20, 0x00, 1}},
        MalformedCase{"write length mismatch", 0x40, 0x23, 0x51, 0x51, 4, {0, 0, 1}},
        MalformedCase{"version wValue 1", 0xC0, 0x30, 1, 0, 2, {}},
        MalformedCase{"cpu reset value 2", 0x40, 0x40, 2, 0, 0, {}},
        MalformedCase{"reboot with data", 0x40, 0x50, 0, 0, 1, {0}},
        MalformedCase{"rearm value 1", 0x40, 0x10, 1, 0, 0, {}},
        MalformedCase{"unknown request 0x99", 0x40, 0x99, 0, 0, 0, {}},
        MalformedCase{"class request", 0x21, 0x22, 0x51, 0, 0, {}}),
                         CaseName());

TEST_F(BoardUsbTest, VersionIsTheBootFirmwaresUntilTheImageRunsThenTheImages) {
  std::vector<uint8_t> data;
  // Request 0x30 with wValue 0 returns the running firmware's version in two bytes, low byte
  // first.
  ASSERT_EQ(Vendor(0xC0, 0x30, 0, 0, data, 2), TransferStatus::Ok);
  // Before Boot the board answers with the boot firmware's version, 0x0100.
  EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x01}));
  Boot();
  ASSERT_EQ(Vendor(0xC0, 0x30, 0, 0, data, 2), TransferStatus::Ok);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x07, 0x02}));  // 0x0207, low byte first
  // FirmwareVersion must agree with the bytes sent over the bus.
  EXPECT_EQ(board_->FirmwareVersion(), 0x0207);
}

}  // namespace
}  // namespace simtest
