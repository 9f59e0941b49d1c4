// A small streaming minidriver of the framework tests' own, written against the platform's C
// interface only: one filter factory ("test_filter") with one capture pin of two video ranges,
// an intersect handler, format/state/process dispatches, contexts in object bags, private
// descriptor copies, a filter automation table with one property set and one method set. It
// logs what the framework asks of it and has knobs for failures and deliveries.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace minidriver {

constexpr char16_t kReference[] = u"test_filter";
constexpr ULONG kContextTag = 0x7478434D;   // "MCxt"
constexpr ULONG kDescriptorTag = 0x3053564D;  // "MVS0"
constexpr ULONG kFormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);

// The test property set: item 0 a LONG value in -10..10 (default 3) with get and set, item 1
// get only without values. The test method set: method 0 doubles a ULONG.
extern const GUID kPropertySet;
extern const GUID kMethodSet;
constexpr LONG kValueMin = -10;
constexpr LONG kValueMax = 10;
constexpr LONG kValueDefault = 3;

// The pin's two ranges: 320x240 UYVY and 640x480 RGB24 (16- and 24-bit, 30 frames/s).
extern const KS_DATARANGE_VIDEO kRangeUyvy;
extern const KS_DATARANGE_VIDEO kRangeRgb24;

struct Probe {
  std::mutex lock;
  std::vector<std::string> log;         // what the framework called, in order
  std::vector<ULONG> intersect_sizes;   // DataBufferSize of each intersect call

  // Knobs.
  KSSTATE fail_to = KSSTATE_STOP;       // with fail_step: the step that is refused
  KSSTATE fail_from = KSSTATE_STOP;
  bool fail_step = false;
  NTSTATUS fail_status = STATUS_SHARING_VIOLATION;
  bool fail_format = false;              // SetDataFormat refuses
  int frames_available = 0;              // frames Process may still deliver
  bool eject = true;                     // Process ejects the buffer it fills
  LONGLONG process_delay = 0;            // 100 ns units Process waits before it looks
  LONGLONG hold_delay = 0;               // 100 ns units Process holds the buffer locked
  // Where Process writes its frame: through the stream pointer's mapping as a driver must,
  // through the client's address in the header's Data (at its start, or in the middle of the
  // buffer), or one byte past what remains.
  enum class Write { Mapping, ClientAddress, ClientAddressMiddle, PastRemaining } write =
      Write::Mapping;
  bool success_without_frame = false;    // Process answers STATUS_SUCCESS with nothing to give
  // SetDeviceState asks for processing and then waits this long (100 ns units) before it
  // returns, logging "step end".
  LONGLONG step_delay = 0;

  // Observations.
  int process_calls = 0;
  int in_process = 0;
  int max_in_process = 0;
  std::vector<KSSTATE> process_states;
  std::vector<std::thread::id> process_threads;
  std::vector<KIRQL> process_irqls;
  LONGLONG next_picture = 1;
  PVOID device_context = nullptr;
  PVOID filter_context = nullptr;
  PVOID pin_context = nullptr;
  PKSPIN pin = nullptr;
  LONG value = kValueDefault;

  void Log(const std::string& entry) {
    std::lock_guard guard(lock);
    log.push_back(entry);
  }
  std::vector<std::string> Log() {
    std::lock_guard guard(lock);
    return log;
  }
};

Probe& TheProbe();
void Reset();

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace minidriver
