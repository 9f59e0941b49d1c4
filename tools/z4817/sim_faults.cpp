/*
 * Turns one --sim-fault word into a SimFault. The part before the first '=' picks the kind, and
 * the part after it is read as seconds by Seconds, which accepts only a complete decimal text from
 * 0 to 86400. Plain kinds refuse any value. unplug-after keeps its seconds in `at`, while
 * late-answer and boot-time keep theirs in `value`. firmware-hang-at and silence-at take a moment
 * and an optional ",for=S" length, and silence-at must have the length.
 */
#include "sim_faults.h"

#include <cmath>
#include <cstdlib>

namespace z4817::tool {
namespace {

// Only the error message for an unknown word uses this list, and nothing ties it to the names
// tested below, so a new kind has to be added in both places.
constexpr const char* kKnown =
    "firmware-never-ready, no-mode-ack, no-status, full-speed, unplug-after=S, "
    "firmware-hang-at=S[,for=S], silence-at=S,for=S, late-answer=S, boot-time=S";

// A number of seconds from 0 to a day.
std::optional<double> Seconds(std::string_view text) {
  // The empty check matters: for "" strtod leaves `end` at the start, which is also the end, so
  // without this check "" would pass and read as 0.
  if (text.empty() || text.size() > 32) return std::nullopt;
  // strtod needs a NUL-terminated string and a string_view need not end in one, so the text is
  // copied first.
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // The end check refuses trailing text, so "2s" fails and "2.5" gives 2.5; isfinite refuses NaN
  // and infinity, and the range check keeps the value within one day.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 || value > 86400) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<SimFault> ParseSimFault(std::string_view word, std::string* error) {
  SimFault fault;
  const auto bad = [&](const std::string& why) -> std::optional<SimFault> {
    *error = why;
    return std::nullopt;
  };
  const size_t eq = word.find('=');
  const std::string_view name = word.substr(0, eq);
  // Without '=' the value is empty, so a kind that needs seconds fails in Seconds and a plain kind
  // passes.
  const std::string_view rest = eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
  const auto plain = [&](SimFault::Kind kind) -> std::optional<SimFault> {
    if (eq != std::string_view::npos) return bad("'" + std::string(name) + "' takes no value");
    fault.kind = kind;
    return fault;
  };
  const auto seconds = [&](std::string_view text, double* out) {
    std::optional<double> s = Seconds(text);
    if (s) *out = *s;
    return s.has_value();
  };
  if (name == "firmware-never-ready") return plain(SimFault::Kind::FirmwareNeverReady);
  if (name == "no-mode-ack") return plain(SimFault::Kind::NoModeAck);
  if (name == "no-status") return plain(SimFault::Kind::NoStatus);
  if (name == "full-speed") return plain(SimFault::Kind::FullSpeed);
  if (name == "unplug-after" || name == "late-answer" || name == "boot-time") {
    fault.kind = name == "unplug-after" ? SimFault::Kind::UnplugAfter
                 : name == "late-answer" ? SimFault::Kind::LateAnswer
                                         : SimFault::Kind::BootTime;
    // unplug-after names a moment after the start, so it goes in `at`; late-answer and boot-time
    // are lengths and go in `value`.
    double* out = fault.kind == SimFault::Kind::UnplugAfter ? &fault.at : &fault.value;
    if (!seconds(rest, out)) {
      return bad("'" + std::string(name) + "' wants a number of seconds, as " +
                 std::string(name) + "=2");
    }
    return fault;
  }
  if (name == "firmware-hang-at" || name == "silence-at") {
    fault.kind = name == "silence-at" ? SimFault::Kind::Silence : SimFault::Kind::FirmwareHang;
    // For "firmware-hang-at=3,for=2" this gives at "3" and span "for=2", and substr(4) leaves "2".
    // With no comma, substr(0, npos) takes the whole rest as the moment.
    const size_t comma = rest.find(',');
    const std::string_view at = rest.substr(0, comma);
    const std::string example = std::string(name) + "=3,for=2";
    if (!seconds(at, &fault.at)) return bad("'" + std::string(name) + "' wants a moment in seconds, as " + example);
    if (comma != std::string_view::npos) {
      const std::string_view span = rest.substr(comma + 1);
      double value = 0;
      if (span.substr(0, 4) != "for=" || !seconds(span.substr(4), &value)) {
        return bad("'" + std::string(name) + "' wants its length as for=S, as " + example);
      }
      fault.span = value;
    } else if (fault.kind == SimFault::Kind::Silence) {
      return bad("'silence-at' wants its length as for=S, as silence-at=3,for=2");
    }
    return fault;
  }
  return bad("unknown board fault '" + std::string(word) + "' (known: " + kKnown + ")");
}

}  // namespace z4817::tool
