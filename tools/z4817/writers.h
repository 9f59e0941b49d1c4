// The files `capture` writes, one writer per channel:
//   .y4m    YUV 4:2:2 formats as planar 4:2:2 (C422), Y800 as Cmono; ffmpeg and ffplay read
//           them directly, with their size and rate
//   .mjpeg  MJPG frames as they come, one JPEG after another (a motion-JPEG stream)
//   .rgb    RGB24 / RGB32 frames raw, top-down bgr24 / bgr0; the ffmpeg command that reads
//           them is printed
//   .png    every frame as its own PNG: NAME-000001.png, NAME-000002.png, ...
//   .mkv    Matroska, any format: raw frames as rawvideo, MJPG as MJPEG, each frame at the
//           driver's presentation time, so frames the driver dropped stay gaps in time
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "formats.h"

namespace z4817::tool {

enum class Container { Y4M, MJPEG, RawRgb, PngSequence, Matroska };

// The container a path asks for (by its extension), or the format's natural one when the
// extension says nothing. False with `error` when the two do not go together.
bool ChooseContainer(const std::filesystem::path& path, PixelFormat format,
                     Container* container, std::string* error);
const char* DefaultExtension(PixelFormat format);

struct StreamInfo {
  PixelFormat format;
  uint32_t width;
  uint32_t height;
  bool top_down;  // RGB client lines run top to bottom (negative biHeight)
  Rate rate;
};

// A frame's times as the driver stamped them, in 100 ns units of the stream's clock; nothing
// where the driver set none.
struct FrameStamp {
  std::optional<int64_t> time;      // presentation time
  std::optional<int64_t> duration;
};

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // One frame as the pin delivered it. False with `error` set when the file cannot take it.
  virtual bool Write(std::span<const uint8_t> frame, const FrameStamp& stamp,
                     std::string* error) = 0;
  // Flushes and closes; false with `error` when the last bytes could not be written.
  virtual bool Finish(std::string* error) = 0;
  // A line telling how to play the file, e.g. the ffmpeg command for raw RGB ("" if none).
  virtual std::string PlayHint() const = 0;
  virtual const std::filesystem::path& Path() const = 0;
  // Whole frames the file holds.
  virtual uint64_t Frames() const = 0;
  // False when nothing of the capture stayed on disk (a file that took no frame is removed).
  virtual bool Kept() const = 0;
};

// Opens the output: creates the file, or replaces an existing one only when `replace`; standard
// output ("-") and devices are written as they are. Nothing with `error` set when it cannot.
std::unique_ptr<FrameWriter> OpenWriter(const std::filesystem::path& path, Container container,
                                        const StreamInfo& info, bool replace,
                                        std::string* error);
// The Matroska writer (matroska.cpp), opened as OpenWriter opens the others.
std::unique_ptr<FrameWriter> OpenMatroskaWriter(const std::filesystem::path& path,
                                                const StreamInfo& info, bool replace,
                                                std::string* error);
// The file of frame `number` (from 1) of a PNG sequence: NAME-000001.png, ...
std::filesystem::path PngSequenceFile(const std::filesystem::path& path, uint64_t number);

}  // namespace z4817::tool
