// The Matroska writer: every format in one container, each frame at the driver's
// presentation time. Written with libavformat through our own I/O, so the file's creation
// and removal follow the same rules as the other writers. Each frame goes out as its own
// cluster and is on disk before the next one is taken: a failed write cuts the file back to
// the end of the last whole frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image.h"
#include "output.h"
#include "writers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

namespace z4817::tool {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // the driver's times are in 100 ns units
constexpr int kIoBufferBytes = 1 << 16;

class MatroskaWriter final : public FrameWriter {
 public:
  MatroskaWriter(std::filesystem::path path, const StreamInfo& info)
      : path_(std::move(path)), info_(info) {}
  ~MatroskaWriter() override {
    Release();
    std::string ignored;
    file_.Close(frames_ > 0, &ignored);
  }

  bool Open(bool replace, std::string* error) {
    if (!file_.Open(path_, replace, error)) return false;
    // Only a regular file is sought back in (to fill in the duration and the index); a pipe,
    // a device or standard output gets a stream that needs no going back.
    seekable_ = file_.Kind() == Target::File;
    av_log_set_level(AV_LOG_QUIET);
    if (avformat_alloc_output_context2(&context_, nullptr, "matroska", nullptr) < 0 ||
        context_ == nullptr) {
      return Fail("libavformat has no Matroska muxer", error);
    }
    AVStream* stream = avformat_new_stream(context_, nullptr);
    if (stream == nullptr) return Fail("out of memory", error);
    AVCodecParameters* codec = stream->codecpar;
    codec->codec_type = AVMEDIA_TYPE_VIDEO;
    codec->width = int(info_.width);
    codec->height = int(info_.height);
    codec->field_order = AV_FIELD_PROGRESSIVE;
    const bool rgb = info_.format == PixelFormat::RGB24 || info_.format == PixelFormat::RGB32;
    switch (info_.format) {
      case PixelFormat::UYVY: codec->format = AV_PIX_FMT_UYVY422; break;
      case PixelFormat::YUY2: codec->format = AV_PIX_FMT_YUYV422; break;
      case PixelFormat::YV16: codec->format = AV_PIX_FMT_YUV422P; break;
      case PixelFormat::Y800: codec->format = AV_PIX_FMT_GRAY8; break;
      case PixelFormat::RGB24: codec->format = AV_PIX_FMT_BGR24; break;
      case PixelFormat::RGB32: codec->format = AV_PIX_FMT_BGR0; break;
      case PixelFormat::MJPG: codec->format = AV_PIX_FMT_YUVJ422P; break;
    }
    codec->codec_id = info_.format == PixelFormat::MJPG ? AV_CODEC_ID_MJPEG
                                                       : AV_CODEC_ID_RAWVIDEO;
    if (codec->codec_id == AV_CODEC_ID_RAWVIDEO && !rgb) {
      codec->codec_tag = avcodec_pix_fmt_to_codec_tag(AVPixelFormat(codec->format));
    }
    if (rgb) codec->bits_per_coded_sample = info_.format == PixelFormat::RGB24 ? 24 : 32;
    // The YUV and grey formats carry studio levels; RGB and the board's JPEGs full ones.
    const bool full = rgb || info_.format == PixelFormat::MJPG;
    codec->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    const PixelAspect aspect = PixelAspectOf(info_.width, info_.height);
    codec->sample_aspect_ratio = AVRational{int(aspect.width), int(aspect.height)};
    stream->sample_aspect_ratio = codec->sample_aspect_ratio;
    stream->avg_frame_rate = AVRational{int(info_.rate.numerator), int(info_.rate.denominator)};
    stream->time_base = AVRational{1, int(kTicksPerSecond)};

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return Fail("out of memory", error);
    io_ = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &WritePacket,
                             seekable_ ? &SeekPacket : nullptr);
    if (io_ == nullptr) {
      av_free(buffer);
      return Fail("out of memory", error);
    }
    io_->seekable = seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
    context_->pb = io_;
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Matroska has no native raw RGB; libavformat stores it the way AVI does, with a bitmap
    // header that says top-down.
    AVDictionary* options = nullptr;
    if (info_.format == PixelFormat::RGB24 || info_.format == PixelFormat::RGB32) {
      av_dict_set(&options, "allow_raw_vfw", "1", 0);
    }
    int result = avformat_write_header(context_, &options);
    av_dict_free(&options);
    if (result >= 0) {
      avio_flush(io_);
      if (io_->error < 0) result = io_->error;
    }
    if (result < 0) return Fail(Reason(result), error);
    time_base_ = stream->time_base;
    whole_ = FileEnd();
    return true;
  }

  bool Write(std::span<const uint8_t> frame, const FrameStamp& stamp,
             std::string* error) override {
    if (broken_) {
      *error = "cannot write " + path_.string() + ": an earlier write failed";
      return false;
    }
    std::vector<uint8_t> converted;
    std::span<const uint8_t> data;
    if (!Picture(frame, &converted, &data, error)) return false;

    // Times relative to the first frame; a frame without the driver's time follows the last
    // one by a frame interval, as does a time that does not move forward.
    const int64_t interval = info_.rate.interval;
    const int64_t duration = stamp.duration.value_or(interval);
    int64_t time = 0;
    if (frames_ == 0) {
      first_time_ = stamp.time.value_or(0);
    } else {
      time = stamp.time ? *stamp.time - first_time_ : last_time_ + interval;
    }
    int64_t pts = av_rescale_q(time, AVRational{1, int(kTicksPerSecond)}, time_base_);
    if (frames_ > 0 && pts <= last_pts_) {
      time = last_time_ + interval;
      pts = std::max(last_pts_ + 1,
                     av_rescale_q(time, AVRational{1, int(kTicksPerSecond)}, time_base_));
    }

    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, int(data.size())) < 0) {
      av_packet_free(&packet);
      *error = "cannot write " + path_.string() + ": out of memory";
      return false;
    }
    std::memcpy(packet->data, data.data(), data.size());
    packet->stream_index = 0;
    packet->pts = packet->dts = pts;
    packet->duration =
        std::max<int64_t>(1, av_rescale_q(duration, AVRational{1, int(kTicksPerSecond)},
                                          time_base_));
    packet->flags |= AV_PKT_FLAG_KEY;
    int result = av_write_frame(context_, packet);
    av_packet_free(&packet);
    // Ends the frame's cluster and sends it to the file now.
    if (result >= 0) result = av_write_frame(context_, nullptr);
    if (result >= 0) {
      avio_flush(io_);
      if (io_->error < 0) result = io_->error;
    }
    if (result < 0) {
      broken_ = true;
      CutBack();
      *error = Reason(result);
      return false;
    }
    whole_ = FileEnd();
    last_time_ = time;
    last_pts_ = pts;
    frames_++;
    return true;
  }

  bool Finish(std::string* error) override {
    bool ok = true;
    if (context_ != nullptr && !broken_ && frames_ > 0) {
      // The index, the duration and the sizes the header left open.
      int result = av_write_trailer(context_);
      if (result >= 0) {
        avio_flush(io_);
        if (io_->error < 0) result = io_->error;
      }
      if (result < 0) {
        ok = false;
        CutBack();
        *error = Reason(result);
      }
    }
    Release();
    const bool closed = file_.Close(frames_ > 0, error);
    return ok && closed;
  }

  std::string PlayHint() const override { return "ffplay " + path_.string(); }
  const std::filesystem::path& Path() const override { return path_; }
  uint64_t Frames() const override { return frames_; }
  bool Kept() const override { return frames_ > 0 || !file_.Removed(); }

 private:
  // The frame as the stream's pixel format holds it: packed YUV and grey as they come, YV16
  // as Y, Cb, Cr planes, RGB top-down, a JPEG as it came.
  bool Picture(std::span<const uint8_t> frame, std::vector<uint8_t>* converted,
               std::span<const uint8_t>* data, std::string* error) const {
    const size_t pixels = size_t(info_.width) * info_.height;
    const std::string too_few = "a " + std::string(FormatName(info_.format)) +
                                " frame came back with " + std::to_string(frame.size()) +
                                " bytes, too few for " + std::to_string(info_.width) + "x" +
                                std::to_string(info_.height);
    switch (info_.format) {
      case PixelFormat::UYVY:
      case PixelFormat::YUY2:
      case PixelFormat::Y800: {
        const size_t bytes = pixels * (info_.format == PixelFormat::Y800 ? 1 : 2);
        if (frame.size() < bytes) break;
        *data = frame.first(bytes);
        return true;
      }
      case PixelFormat::YV16: {
        Planar planar;
        if (!ToPlanar(info_.format, info_.width, info_.height, frame, &planar)) break;
        converted->reserve(planar.y.size() + planar.cb.size() + planar.cr.size());
        for (const std::vector<uint8_t>* plane : {&planar.y, &planar.cb, &planar.cr}) {
          converted->insert(converted->end(), plane->begin(), plane->end());
        }
        *data = *converted;
        return true;
      }
      case PixelFormat::RGB24:
      case PixelFormat::RGB32: {
        const uint32_t bpp = info_.format == PixelFormat::RGB24 ? 3 : 4;
        *converted = TopDownBgr(frame, info_.width, info_.height, bpp, info_.top_down);
        if (converted->empty()) break;
        // The bitmap header of a 32-bit frame makes its fourth byte alpha to a player; the
        // driver leaves it 0, which would show a transparent picture, so it goes in opaque.
        if (bpp == 4) {
          for (size_t at = 3; at < converted->size(); at += 4) (*converted)[at] = 0xFF;
        }
        *data = *converted;
        return true;
      }
      case PixelFormat::MJPG:
        if (frame.size() < 4 || frame[0] != 0xFF || frame[1] != 0xD8) {
          *error = "an MJPG frame came back that is not a JPEG image (" +
                   std::to_string(frame.size()) + " bytes)";
          return false;
        }
        *data = frame;
        return true;
    }
    *error = too_few;
    return false;
  }

  static int WritePacket(void* opaque, uint8_t* bytes, int size) {
    auto* self = static_cast<MatroskaWriter*>(opaque);
    const int fd = self->file_.Descriptor();
    int at = 0;
    while (at < size) {
      ssize_t n = ::write(fd, bytes + at, size_t(size - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->io_errno_ = n < 0 ? errno : ENOSPC;
        return AVERROR(self->io_errno_);
      }
      at += int(n);
    }
    return size;
  }

  static int64_t SeekPacket(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<MatroskaWriter*>(opaque);
    const int fd = self->file_.Descriptor();
    if (whence == AVSEEK_SIZE) {
      struct stat info {};
      return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
  }

  // Where the file ends now (0 for what is not a regular file).
  int64_t FileEnd() const {
    struct stat info {};
    if (!seekable_ || ::fstat(file_.Descriptor(), &info) != 0) return 0;
    return int64_t(info.st_size);
  }

  // A regular file goes back to the end of its last whole frame; a pipe keeps what it took.
  void CutBack() {
    if (!seekable_) return;
    if (::ftruncate(file_.Descriptor(), off_t(whole_)) == 0) {
      ::lseek(file_.Descriptor(), off_t(whole_), SEEK_SET);
    }
  }

  std::string Reason(int result) const {
    if (io_errno_ != 0) return file_.Failure(io_errno_);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, text, sizeof(text));
    return "cannot write " + path_.string() + " as Matroska: " + text;
  }

  bool Fail(const std::string& why, std::string* error) {
    *error = why.rfind("cannot write ", 0) == 0 ? why : "cannot write " + path_.string() +
                                                            ": " + why;
    Release();
    // Nothing of a file that could not even be started stays behind.
    std::string ignored;
    file_.Close(false, &ignored);
    return false;
  }

  void Release() {
    if (context_ != nullptr) {
      avformat_free_context(context_);
      context_ = nullptr;
    }
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  std::filesystem::path path_;
  StreamInfo info_;
  OutputFile file_;
  bool seekable_ = false;
  AVFormatContext* context_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVRational time_base_{1, 1000};
  int io_errno_ = 0;
  bool broken_ = false;
  int64_t whole_ = 0;       // the file's size at the end of its last whole frame
  int64_t first_time_ = 0;  // the driver's time of the first frame
  int64_t last_time_ = 0;   // the last frame's time after the first, 100 ns units
  int64_t last_pts_ = 0;
  uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<FrameWriter> OpenMatroskaWriter(const std::filesystem::path& path,
                                                const StreamInfo& info, bool replace,
                                                std::string* error) {
  auto writer = std::make_unique<MatroskaWriter>(path, info);
  if (!writer->Open(replace, error)) return nullptr;
  return writer;
}

}  // namespace z4817::tool
