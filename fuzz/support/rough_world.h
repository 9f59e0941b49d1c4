// The rough world an input meets on the hosted machine: the bus's way of answering and the
// board's timing, drawn from the whole input so that the input alone replays its run (a kept
// crash reproduces with the same schedule). The draws stay within what a sound board does,
// so the fuzzers' checks of outcome still hold: the firmware boots and reports ready well
// inside the driver's first wait, answers come late but come.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine.h"

namespace fuzz {

struct Roughness {
  hosted::usb::Schedule schedule;  // seeded: requests complete or fail in the call, aborts first
  int64_t boot_time = 0;           // firmware boot after the image, 100 ns units
  int64_t ready_step = 0;          // spacing of the four slots' ready reports
  int64_t answer_delay = 0;        // command answers leave this late
};

inline Roughness RoughnessOf(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
  constexpr int64_t kMs = 10000;
  Roughness r;
  r.schedule.seed = hash;
  r.boot_time = int64_t(hash >> 8 & 0x1FF) * kMs;               // 0 .. 511 ms
  r.ready_step = int64_t(hash >> 20 & 0x3F) * kMs;              // 0 .. 63 ms
  r.answer_delay = (hash >> 32 & 3) == 0 ? int64_t(hash >> 34 & 0x3FF) * kMs : 0;  // 0 .. 1 s
  return r;
}

// Applies the input's roughness to a board and its port from their next request on.
inline void Roughen(z4817::machine::Machine& machine, size_t board, const Roughness& r) {
  machine.Port(board).SetSchedule(r.schedule);
  machine.SimBoard(board).SetFirmwareBoot(r.boot_time, r.ready_step);
  machine.SimBoard(board).SetAnswerDelay(r.answer_delay);
}

}  // namespace fuzz
