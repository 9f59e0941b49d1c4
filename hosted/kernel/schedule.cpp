// The seeded schedule: where the platform allows several behaviours (a caller preempted right
// after it readied a waiter, processing run inside the caller or deferred, ...), the
// stand-ins ask the schedule which one this call gets. One seed reproduces a run's choices;
// the seed comes from Z4817_SEED (default 1) and a test may set it or pin one point's choice
// (Z4817_SCHEDULE_PIN pins points for a whole process, for tests that run a program).
#include "hosted_kernel.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

namespace hosted::schedule {

namespace {

struct State {
  std::mutex lock;
  uint64_t seed = 1;
  std::mt19937_64 engine{1};
  std::map<std::string, int> forced;  // point -> choice
};

State& TheState() {
  static State* state = [] {
    auto* s = new State();
    if (const char* text = std::getenv("Z4817_SEED"); text != nullptr && *text != '\0') {
      s->seed = std::strtoull(text, nullptr, 0);
    }
    // Points pinned for the whole process, as a test pins them with Force: "POINT=CHOICE",
    // several separated by ';'. An entry without a choice is ignored.
    if (const char* text = std::getenv("Z4817_SCHEDULE_PIN"); text != nullptr) {
      std::string_view rest(text);
      while (!rest.empty()) {
        const size_t end = std::min(rest.find(';'), rest.size());
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const size_t eq = entry.rfind('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == entry.size()) continue;
        const std::string choice(entry.substr(eq + 1));
        char* parsed = nullptr;
        const long value = std::strtol(choice.c_str(), &parsed, 10);
        if (*parsed != '\0' || value < 0 || value > 1000) continue;
        s->forced[std::string(entry.substr(0, eq))] = int(value);
      }
    }
    s->engine.seed(s->seed);
    return s;
  }();
  return *state;
}

}  // namespace

void SetSeed(uint64_t seed) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.seed = seed;
  state.engine.seed(seed);
}

uint64_t Seed() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.seed;
}

void Force(const std::string& point, int choice) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (choice < 0) {
    state.forced.erase(point);
  } else {
    state.forced[point] = choice;
  }
}

void ClearForced() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.forced.clear();
}

namespace {

// The choice pinned at `point`, clamped to its ways, or -1. Called with the state's lock held.
int PinnedLocked(const State& state, const char* point, int ways) {
  auto it = state.forced.find(point);
  if (it == state.forced.end()) return -1;
  return it->second < ways ? it->second : ways - 1;
}

}  // namespace

int Choose(const char* point, int ways) {
  if (ways <= 1) return 0;
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (int pinned = PinnedLocked(state, point, ways); pinned >= 0) return pinned;
  return int(state.engine() % uint64_t(ways));
}

int ChooseWeighted(const char* point, std::initializer_list<int> weights) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  const int ways = int(weights.size());
  if (int pinned = PinnedLocked(state, point, ways); pinned >= 0) return pinned;
  uint64_t total = 0;
  for (int weight : weights) total += uint64_t(weight);
  if (total == 0) return 0;
  uint64_t draw = state.engine() % total;
  int choice = 0;
  for (int weight : weights) {
    if (draw < uint64_t(weight)) return choice;
    draw -= uint64_t(weight);
    choice++;
  }
  return ways - 1;
}

}  // namespace hosted::schedule
