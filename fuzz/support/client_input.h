// What a client hands the driver, read from a fuzzer's input, for the two client fuzzers (the
// fast one on the inline board, the slow one on the hosted machine): up to eight steps, each
// one of
//   0 intersect: IntersectPinRange called as the framework calls it, with a near-copy of a
//     catalogue range and an output buffer of any size;
//   1 create a pin: a format from a real intersection, changed where the input says, through
//     the framework's pin creation (the driver's SetPinDataFormat and pin Create), optionally
//     taken to acquire and pause, then closed;
//   2 a property request, 3 a method request: of any size and content, through the
//     framework's dispatch on the open filter.
// Byte layout: see the step functions in client_input.cpp; fuzz/make_seeds.py writes seeds.
#pragma once

#include "ks_client.h"
#include "support/fuzz_support.h"

namespace fuzz {

void RunClientInput(z4817::client::Filter& filter, Input& in);

}  // namespace fuzz
