// The hidden --sim-fault words: faults of the simulated board, for testing the driver and the
// tool against a board that misbehaves. One word per option; times in seconds.
//
//   firmware-never-ready        no image ever comes up
//   no-mode-ack                 mode changes are not acknowledged
//   no-status                   status requests are not answered
//   full-speed                  the board attaches at USB 1.1 full speed
//   unplug-after=S              the board drops off the bus S seconds after the start
//   firmware-hang-at=S[,for=T]  the capture firmware hangs S seconds after the start, for T
//                               seconds or, without for=, until it is downloaded again
//   silence-at=S,for=T          the board sends nothing on pipe 1 for T seconds from S
//   late-answer=T               answers to commands leave T seconds late
//   boot-time=T                 the capture firmware boots T seconds after its image
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace z4817::tool {

struct SimFault {
  enum class Kind {
    FirmwareNeverReady,
    NoModeAck,
    NoStatus,
    FullSpeed,
    UnplugAfter,
    FirmwareHang,
    Silence,
    LateAnswer,
    BootTime,
  };
  Kind kind = Kind::FirmwareNeverReady;
  double at = 0;                // seconds after the start (unplug, hang, silence)
  std::optional<double> span;   // seconds (hang: none = until downloaded again)
  double value = 0;             // seconds (late answer, boot time)
};

// Reads one word; on a word it does not know or a bad number, returns nothing and says why.
std::optional<SimFault> ParseSimFault(std::string_view word, std::string* error);

}  // namespace z4817::tool
