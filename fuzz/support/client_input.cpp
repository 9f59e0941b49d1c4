/*
 * Turns the fuzzer's input into up to eight client steps: a direct catalogue range intersection, a
 * pin made from a changed intersected format, or a property or method request through the open
 * filter. Each step reads its bytes from the shared Input in order, so one step's reads shift
 * every byte after it, and an input that runs out yields zeros. Patches are triplets: a
 * little-endian 16-bit position, then a byte value. FUZZ_CHECK compares the sizes the driver
 * reports against the buffers it was handed.
 */
#include "support/client_input.h"

#include <algorithm>
#include <memory>
#include <vector>

// The driver's records last: its wire codes are macros named like the board's constants.
#include "formats/formats.h"

namespace {

constexpr GUID kModeItemSet = {
    0xC9C5121F, 0x0B7F, 0x4694, {0x90, 0x90, 0x21, 0x77, 0xD0, 0x3A, 0x07, 0x20}};

// 8-byte aligned storage of exactly `size` usable bytes, so the sanitizer sees any overrun.
std::unique_ptr<uint64_t[]> Aligned(size_t size) { return std::make_unique<uint64_t[]>((size + 7) / 8); }

void Intersect(fuzz::Input& in) {
  // The index selects one of RANGE_COUNT entries, and the next byte's low bit chooses the PAL or
  // the NTSC list.
  ULONG index = in.Byte() % RANGE_COUNT;
  const PKSDATARANGE mine = (in.Byte() & 1) ? PalRangeList[index] : NtscRangeList[index];
  // Mostly our own range with a few bytes changed: an intersection only goes far on a
  // near-copy of a catalogue entry.
  std::span<const uint8_t> patch = in.Bytes(in.Byte());
  // The buffer is at least one KSDATARANGE, so the header fields read below exist. For example, a
  // U16 of 3000 gives 3000 % 2048 = 952 bytes.
  size_t length = std::max<size_t>(sizeof(KSDATARANGE), in.U16() % 2048);
  std::vector<uint8_t> client(length, 0);
  // No more than the catalogue range's own FormatSize is copied, so any bytes past it stay zero.
  std::memcpy(client.data(), mine, std::min<size_t>(length, mine->FormatSize));
  for (size_t i = 0; i + 2 < patch.size(); i += 3) {
    // The triplet (0x10, 0x01, 0xFF) writes 0xFF at 0x0110 = 272 % length, which is position 16
    // when length is 256. One or two leftover trailing bytes are ignored.
    client[(patch[i] | (patch[i + 1] << 8)) % length] = patch[i + 2];
  }
  // The framework hands over a range that lies inside what the client sent.
  auto* range = reinterpret_cast<PKSDATARANGE>(client.data());
  if (range->FormatSize > length) range->FormatSize = ULONG(length);
  ULONG buffer_size = in.U16() % 2048;
  // A zero buffer_size still allocates, but a null pointer is passed, so the call becomes a size
  // query.
  auto out = Aligned(buffer_size);
  // The driver must overwrite this fill: left as it is, it exceeds any buffer_size below 2048 and
  // fails the success check.
  ULONG data_size = 0xA5A5A5A5;
  NTSTATUS status = IntersectPinRange(nullptr, nullptr, nullptr, range, mine, buffer_size,
                                      buffer_size ? out.get() : nullptr, &data_size);
  if (status == STATUS_SUCCESS) {
    FUZZ_CHECK(data_size <= buffer_size);
    auto* format = reinterpret_cast<PKSDATAFORMAT>(out.get());
    FUZZ_CHECK(format->FormatSize == data_size);
  } else if (status == STATUS_BUFFER_OVERFLOW) {
    // Overflow is accepted only as the answer to a size query. Other failure statuses are not
    // checked.
    FUZZ_CHECK(buffer_size == 0 && data_size >= sizeof(KSDATAFORMAT));
  }
}

void CreatePin(z4817::client::Filter& filter, fuzz::Input& in) {
  // A format from a real intersection, then changed where the input says.
  std::vector<std::vector<uint8_t>> ranges;
  // Fail ends the run as a crash, so a filter with no ranges, or one that refuses its own range,
  // counts as a finding.
  if (filter.DataRanges(0, &ranges) != STATUS_SUCCESS || ranges.empty()) fuzz::Fail("no ranges");
  std::vector<uint8_t> format;
  const std::vector<uint8_t>& range = ranges[in.Byte() % ranges.size()];
  if (filter.Intersect(0, range, &format) != STATUS_SUCCESS) fuzz::Fail("own range refused");
  std::span<const uint8_t> patch = in.Bytes(in.Byte());
  size_t length = format.size();
  // Half the time the length is replaced by a value of up to 1023 bytes, but never less than a
  // KSDATAFORMAT. The resize then truncates or zero-pads.
  if (in.Byte() & 1) length = std::max<size_t>(sizeof(KSDATAFORMAT), in.U16() % 1024);
  format.resize(length, 0);
  for (size_t i = 0; i + 2 < patch.size(); i += 3) {
    format[(patch[i] | (patch[i + 1] << 8)) % length] = patch[i + 2];
  }
  // This is written after the patches, so FormatSize always equals the buffer length, whatever the
  // patches changed.
  reinterpret_cast<PKSDATAFORMAT>(format.data())->FormatSize = ULONG(format.size());
  z4817::client::Pin pin;
  NTSTATUS status = filter.CreatePin(0, format, &pin);
  if (status == STATUS_SUCCESS) {
    FUZZ_CHECK(pin.IsOpen());
    // A pin that was let in must also go through its states with the format it has.
    if (in.Byte() & 1) {
      (void)pin.SetState(KSSTATE_ACQUIRE);
      (void)pin.SetState(KSSTATE_PAUSE);
    }
    // The pin is closed whether or not the state changes succeeded.
    pin.Close();
  }
}

// In the default case the returned pointer is scratch, so scratch must outlive its use; a short
// input leaves its tail zero.
const GUID* PickSet(fuzz::Input& in, GUID* scratch) {
  switch (in.Byte() % 5) {
    case 0: return &PROPSETID_VIDCAP_VIDEODECODER;
    case 1: return &PROPSETID_VIDCAP_VIDEOPROCAMP;
    case 2: return &PROPSETID_VIDCAP_DROPPEDFRAMES;
    case 3: return &kModeItemSet;
    default: {
      std::span<const uint8_t> raw = in.Bytes(sizeof(GUID));
      std::memset(scratch, 0, sizeof(GUID));
      std::memcpy(scratch, raw.data(), raw.size());
      return scratch;
    }
  }
}

// A request record: the identifier, then whatever the input adds.
void Request(z4817::client::Filter& filter, fuzz::Input& in, bool method) {
  GUID scratch;
  const GUID* set = PickSet(in, &scratch);
  ULONG id = in.Byte() % 12;
  uint8_t how = in.Byte();
  ULONG flags;
  if (method) {
    // Methods get SEND unless both low bits of how are clear, so one time in four the flags are a
    // raw U32.
    flags = (how & 3) ? KSMETHOD_TYPE_SEND : in.U32();
  } else {
    static const ULONG kFlags[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET,
                                   KSPROPERTY_TYPE_BASICSUPPORT};
    // Low bits 0 to 2 pick GET, SET or BASICSUPPORT, and 3 takes a raw U32.
    flags = (how & 3) < 3 ? kFlags[how & 3] : in.U32();
  }
  size_t request_length = sizeof(KSIDENTIFIER) + in.Byte() % 64;
  // Bit 7 makes the request shorter than a KSIDENTIFIER, so the head copied below is cut off.
  if (how & 0x80) request_length = in.Byte() % sizeof(KSIDENTIFIER);
  // At least one byte is allocated, so a zero length still yields a valid pointer.
  auto request = Aligned(std::max<size_t>(request_length, 1));
  auto* bytes = reinterpret_cast<uint8_t*>(request.get());
  std::memset(bytes, 0, request_length);
  KSIDENTIFIER head;
  head.Set = *set;
  head.Id = id;
  head.Flags = flags;
  std::memcpy(bytes, &head, std::min(request_length, sizeof(head)));
  if (request_length > sizeof(head)) {
    std::span<const uint8_t> extra = in.Bytes(request_length - sizeof(head));
    std::memcpy(bytes + sizeof(head), extra.data(), extra.size());
  }
  // Up to 8447 data bytes; an input shorter than that leaves the rest zero.
  size_t data_length = in.U16() % 8448;
  auto data = Aligned(std::max<size_t>(data_length, 1));
  std::span<const uint8_t> content = in.Bytes(data_length);
  std::memset(data.get(), 0, data_length);
  std::memcpy(data.get(), content.data(), content.size());
  ULONG returned = 0xA5A5A5A5;
  NTSTATUS status =
      method ? filter.Method(request.get(), ULONG(request_length), data.get(), ULONG(data_length),
                               &returned)
             : filter.Property(request.get(), ULONG(request_length), data.get(),
                                 ULONG(data_length), &returned);
  // Pending and failed requests go unchecked. A success must report no more bytes than the data
  // buffer holds.
  if (NT_SUCCESS(status) && status != STATUS_PENDING) FUZZ_CHECK(returned <= data_length);
}

}  // namespace

namespace fuzz {

void RunClientInput(z4817::client::Filter& filter, Input& in) {
  // The loop stops after eight steps or when the input runs out, whichever comes first.
  for (int step = 0; step < 8 && !in.Empty(); ++step) {
    switch (in.Byte() % 4) {
      case 0: Intersect(in); break;
      case 1: CreatePin(filter, in); break;
      case 2: Request(filter, in, false); break;
      default: Request(filter, in, true); break;
    }
  }
}

}  // namespace fuzz
