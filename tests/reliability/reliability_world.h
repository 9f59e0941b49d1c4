// The world of the reliability tests: whole hosted machines built and torn down inside one
// test (a sweep needs a fresh machine per run), clients that stream a channel, and the checks
// that every run must pass whatever went wrong in it: nothing left in pool, no handle open, no
// IRP alive after the driver is gone.
#pragma once

#include "pipeline/pipeline_world.h"

#include "hosted_io.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace reliability_test {

using z4817::machine::BoardSetup;
using z4817::machine::BoardState;
using z4817::machine::Machine;
using pipeline_test::Buffer;
using pipeline_test::ClientFormat;
using pipeline_test::Filter;
using pipeline_test::Pin;
using pipeline_test::kMs;
using pipeline_test::kSecond;

inline std::u16string Reference(ULONG channel) {
  return hosted::Wide("z4817ev_chan" + std::to_string(channel + 1));
}

inline std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(status));
  return text;
}

// Creates a channel's capture pin with the client's format: the status of the range read when
// it failed, STATUS_NO_MATCH when the filter offers no range of that kind, else the creation's.
inline NTSTATUS CreateClientPin(Filter& filter, const ClientFormat& want, Pin* pin) {
  std::vector<std::vector<uint8_t>> ranges;
  NTSTATUS status = filter.DataRanges(0, &ranges);
  if (!NT_SUCCESS(status)) return status;
  std::vector<uint8_t> format = pipeline_test::MakeFormat(ranges, want);
  if (format.empty()) return STATUS_NO_MATCH;
  return filter.CreatePin(0, format, pin);
}

// Sets one picture control of a channel's filter.
inline NTSTATUS SetProcamp(Filter& filter, ULONG id, LONG value) {
  KSPROPERTY_VIDEOPROCAMP_S record{};
  record.Value = value;
  record.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  return filter.Set(PROPSETID_VIDCAP_VIDEOPROCAMP, id, record);
}

// One client stream: a pin with a few buffers kept queued, counting what comes back.
struct Stream {
  static constexpr int kBuffers = 3;
  struct Slot {
    std::unique_ptr<Buffer> buffer;
    bool out = false;  // queued and not yet counted back
  };
  ULONG channel = 0;
  ClientFormat format{};
  Filter filter;
  Pin pin;
  std::vector<Slot> buffers;
  uint64_t delivered = 0;        // buffers back with a frame in them
  uint64_t empty = 0;            // buffers back without one (cancelled, or DataUsed 0)
  LONGLONG last_drop_count = 0;  // the dropped-frame count of the newest delivered frame
  LONGLONG last_picture = 0;     // the picture number of the newest delivered frame

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // The pin goes first: a buffer must never outlive its place in the pin's queue.
  ~Stream() { Close(); }

  NTSTATUS OpenFilter(hosted::ks::Device* device, ULONG ch) {
    channel = ch;
    return Filter::Open(device, Reference(ch), &filter);
  }
  NTSTATUS CreatePin(const ClientFormat& want) {
    format = want;
    NTSTATUS status = CreateClientPin(filter, want, &pin);
    if (NT_SUCCESS(status) && buffers.empty()) {
      const ULONG height = ULONG(want.height < 0 ? -want.height : want.height);
      const ULONG bytes = ULONG(want.width) * height * want.bit_count / 8;
      for (int i = 0; i < kBuffers; ++i) buffers.push_back({std::make_unique<Buffer>(bytes)});
    }
    return status;
  }
  NTSTATUS Open(hosted::ks::Device* device, ULONG ch, const ClientFormat& want) {
    NTSTATUS status = OpenFilter(device, ch);
    return NT_SUCCESS(status) ? CreatePin(want) : status;
  }

  // Queues every buffer that is home; the first refusal is returned.
  NTSTATUS QueueAll() {
    for (Slot& slot : buffers) {
      if (slot.out) continue;
      NTSTATUS status = pin.Queue(*slot.buffer);
      if (status != STATUS_PENDING) return status;
      slot.out = true;
    }
    return STATUS_SUCCESS;
  }

  // Counts every buffer that came home.
  void Collect() {
    for (Slot& slot : buffers) {
      if (!slot.out || slot.buffer->Queued()) continue;
      slot.out = false;
      if (slot.buffer->Status() == STATUS_SUCCESS && slot.buffer->Header()->DataUsed > 0) {
        delivered++;
        // Several buffers can come home at once: the newest frame is the one with the
        // highest picture number.
        const KS_FRAME_INFO* info = slot.buffer->FrameInfo();
        if (info != nullptr && info->PictureNumber >= last_picture) {
          last_drop_count = info->DropCount;
          last_picture = info->PictureNumber;
        }
      } else {
        empty++;
      }
    }
  }

  // Streams until `frames` more frames were delivered, keeping every buffer queued; false
  // when the pin refuses a buffer or the frames do not come within `limit` of virtual time.
  bool Frames(uint64_t frames, int64_t limit = 2 * kSecond) {
    const uint64_t goal = delivered + frames;
    for (int64_t waited = 0;; waited += kMs) {
      Collect();
      if (delivered >= goal) return true;
      if (!NT_SUCCESS(QueueAll()) || waited >= limit) return false;
      hosted::Sleep(kMs);
    }
  }

  // Closes pin and filter; every buffer must be home afterwards.
  void Close() {
    pin.Close();
    filter.Close();
    Collect();
  }
  bool AllHome() const {
    for (const Slot& slot : buffers) {
      if (slot.out || slot.buffer->Queued()) return false;
    }
    return true;
  }
};

// The checks every run ends with, whatever happened in it: the driver is unloaded, nothing is
// left in pool, no handle is open, no IRP is alive. Returns "" or what was left.
inline std::string LeftBehind(Machine& machine) {
  std::string left;
  if (machine.DriverLoaded()) {
    std::string leaks = machine.UnloadDriver();
    if (!leaks.empty()) left += "pool at unload: " + leaks;
  }
  hosted::DrainDeferredWork();
  std::string leaks = hosted::verifier::LeakReport();
  if (!leaks.empty()) left += "pool: " + leaks;
  std::string handles = hosted::verifier::HandleReport();
  if (!handles.empty()) left += "handles: " + handles;
  size_t irps = hosted::io::OutstandingIrps();
  if (irps != 0) left += "IRPs alive: " + std::to_string(irps) + "\n";
  return left;
}

}  // namespace reliability_test
