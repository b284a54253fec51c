// The in-process path on FFmpeg's libraries: probing from the container headers and single frames
// decoded and scaled straight to their output size.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

constexpr const char* kUnreadable = "not a readable video";
constexpr const char* kNoTrack = "no video track AVFoundation can read";
constexpr const char* kNoDimensions = "video has no dimensions";
constexpr const char* kNoFrame = "cannot decode a frame";
constexpr const char* kNoMemory = "out of memory";

struct InputCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
struct CodecCloser {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// FFmpeg prints to standard error by default; our callers report errors themselves.
void QuietLogs() {
  static const bool once = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
}

// Opens the file with only the `file` protocol and the video demuxers allowed.
base::Result<Input> Open(const std::string& path) {
  QuietLogs();
  if (!internal::RegularFile(path)) return base::Fail(kUnreadable);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return base::Fail(kNoMemory);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", internal::kProtocols, 0);
  av_dict_set(&options, "format_whitelist", internal::kFormats, 0);
  int rc = avformat_open_input(&raw, internal::InputURL(path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return base::Fail(kUnreadable);  // avformat_open_input freed the context
  return Input(raw);
}

bool Usable(const AVStream* st) {
  return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
         avcodec_find_decoder(st->codecpar->codec_id) != nullptr;
}

// The first picture stream we can decode. Containers such as MP4 describe it fully in their
// headers; only when they do not is the (slower) stream analysis run.
const AVStream* VideoStream(AVFormatContext* ctx) {
  auto find = [&]() -> const AVStream* {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      if (Usable(ctx->streams[i])) return ctx->streams[i];
    }
    return nullptr;
  };
  const AVStream* st = find();
  if (!st || st->codecpar->width <= 0 || st->codecpar->height <= 0) {
    if (avformat_find_stream_info(ctx, nullptr) < 0 && !st) return nullptr;
    st = find();
  }
  return st;
}

// The display matrix of a stream (16.16 fixed point a, b, c, d at 0, 1, 3, 4), or null.
const int32_t* DisplayMatrix(const AVStream* st) {
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < 9 * sizeof(int32_t)) return nullptr;
  return reinterpret_cast<const int32_t*>(data);
}

long RoundHalfAway(double v) { return std::lround(v); }

// Display size: the stored size through the matrix, as a player shows it.
Size DisplaySize(const AVStream* st) {
  const double w = st->codecpar->width;
  const double h = st->codecpar->height;
  const int32_t* m = DisplayMatrix(st);
  if (!m) return {static_cast<int>(w), static_cast<int>(h)};
  const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
  const double dw = std::fabs(a * w + c * h);
  const double dh = std::fabs(b * w + d * h);
  if (!(dw < 1e9) || !(dh < 1e9)) return {static_cast<int>(w), static_cast<int>(h)};
  return {static_cast<int>(RoundHalfAway(dw)), static_cast<int>(RoundHalfAway(dh))};
}

// Clockwise quarter turns a player applies to show the picture upright (0-3).
int QuarterTurns(const AVStream* st) {
  const int32_t* m = DisplayMatrix(st);
  if (!m) return 0;
  double angle = -av_display_rotation_get(m);  // counter-clockwise to clockwise
  if (std::isnan(angle)) return 0;
  long turns = std::lround(angle / 90.0) % 4;
  return static_cast<int>(turns < 0 ? turns + 4 : turns);
}

std::string Metadata(const AVDictionary* dict, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);  // case-blind
    if (e && e->value && e->value[0]) return e->value;
  }
  return {};
}

// Tags from the container first, then from the picture stream.
std::string Tag(const AVFormatContext* ctx, const AVStream* st,
                std::initializer_list<const char*> keys) {
  std::string v = Metadata(ctx->metadata, keys);
  if (v.empty()) v = Metadata(st->metadata, keys);
  return v;
}

// Rotates a tightly packed RGBA picture by clockwise quarter turns.
Image Rotate(Image in, int turns) {
  if (turns == 0) return in;
  Image out;
  const bool swap = turns % 2 == 1;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.rgba.resize(in.rgba.size());
  const auto* src = reinterpret_cast<const uint32_t*>(in.rgba.data());
  auto* dst = reinterpret_cast<uint32_t*>(out.rgba.data());
  const int w = in.width, h = in.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int dx, dy;
      switch (turns) {
        case 1:
          dx = h - 1 - y;
          dy = x;
          break;
        case 2:
          dx = w - 1 - x;
          dy = h - 1 - y;
          break;
        default:
          dx = y;
          dy = w - 1 - x;
          break;
      }
      dst[static_cast<size_t>(dy) * out.width + dx] = src[static_cast<size_t>(y) * w + x];
    }
  }
  return out;
}

// Converts the decoder's picture straight to RGBA at the output size: no full-size RGBA copy.
base::Result<Image> Convert(const AVFrame* frame, Size size) {
  auto format = static_cast<AVPixelFormat>(frame->format);
  std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(frame->width, frame->height, format,
                                                          size.width, size.height, AV_PIX_FMT_RGBA,
                                                          SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws) return base::Fail(kNoFrame);
  int colorspace = frame->colorspace == AVCOL_SPC_UNSPECIFIED || frame->colorspace == AVCOL_SPC_RGB
                       ? (frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601)
                       : frame->colorspace;
  const int full_range = frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                         format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
  const int* coefficients = sws_getCoefficients(colorspace);
  sws_setColorspaceDetails(sws.get(), coefficients, full_range, sws_getCoefficients(SWS_CS_DEFAULT),
                           1, 0, 1 << 16, 1 << 16);
  Image image;
  image.width = size.width;
  image.height = size.height;
  image.rgba.resize(static_cast<size_t>(size.width) * size.height * 4);
  uint8_t* dst[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {size.width * 4, 0, 0, 0};
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dst_stride) <= 0) {
    return base::Fail(kNoFrame);
  }
  return image;
}

}  // namespace

base::Result<Info> AvProbe(const std::string& path) {
  Input ctx = TRY(Open(path));
  const AVStream* st = VideoStream(ctx.get());
  if (!st) return base::Fail(kNoTrack);
  Size size = DisplaySize(st);
  if (size.width <= 0 || size.height <= 0) return base::Fail(kNoDimensions);

  Info info;
  info.width = size.width;
  info.height = size.height;
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    info.duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    info.duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
  }
  if (!std::isfinite(info.duration) || info.duration < 0) info.duration = 0;

  info.created =
      ParseCreated(Tag(ctx.get(), st, {"com.apple.quicktime.creationdate", "creation_time"}));
  // Tags are bytes as the camera wrote them; the name is stored and shown, so it must be UTF-8.
  info.camera =
      CameraName(base::ValidUtf8(Tag(ctx.get(), st, {"com.apple.quicktime.make", "make"})),
                 base::ValidUtf8(Tag(ctx.get(), st, {"com.apple.quicktime.model", "model"})));
  std::optional<LatLon> place =
      ParseISO6709(Tag(ctx.get(), st, {"com.apple.quicktime.location.ISO6709", "location"}));
  ctx.reset();
  if (!place) place = UdtaLocation(path);
  if (place) {
    info.lat = place->lat;
    info.lon = place->lon;
    info.has_gps = true;
  }
  return info;
}

namespace {

enum class Seek { kNo, kYes };

base::Result<Image> Grab(const std::string& path, double seconds, int largest_side, Seek seek) {
  auto opened = Open(path);
  if (!opened) return base::Fail(kNoTrack);
  Input ctx = std::move(*opened);
  const AVStream* st = VideoStream(ctx.get());
  if (!st) return base::Fail(kNoTrack);
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (!dec) return base::Fail(kNoMemory);
  if (avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return base::Fail(kNoTrack);
  dec->thread_count = 2;
  dec->pkt_timebase = st->time_base;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return base::Fail(kNoTrack);

  // Only the picture stream's packets are read.
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    ctx->streams[i]->discard = ctx->streams[i] == st ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const double tb = av_q2d(st->time_base);
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  const double wanted_ticks = seconds / tb;
  const int64_t target =
      wanted_ticks > 9e18 ? INT64_MAX / 2 : start + static_cast<int64_t>(wanted_ticks);
  // To the key frame at or before the time; decoding goes forward from there.
  if (seek == Seek::kYes && seconds > 0) {
    av_seek_frame(ctx.get(), st->index, target, AVSEEK_FLAG_BACKWARD);
  }

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameFree> shown(av_frame_alloc());
  if (!packet || !frame || !shown) return base::Fail(kNoMemory);
  bool have = false;  // `shown` holds the last frame at or before the time
  // Keeps the frame when it is still at or before the time; answers true once the frame shown at
  // the time is known (the first one after it, or the first one at all when the time lies before
  // the stream's first frame).
  auto take = [&]() -> bool {
    const int64_t pts = frame->best_effort_timestamp;
    const bool after = pts != AV_NOPTS_VALUE && pts > target;
    if (after && have) return true;
    av_frame_unref(shown.get());
    av_frame_move_ref(shown.get(), frame.get());
    have = true;
    return after;
  };
  auto decode = [&] {
    bool found = false;
    // A damaged file could keep handing out packets that decode to nothing; cap the work.
    for (int packets_left = 20000; !found && packets_left > 0; --packets_left) {
      if (av_read_frame(ctx.get(), packet.get()) < 0) break;
      if (packet->stream_index == st->index) avcodec_send_packet(dec.get(), packet.get());
      av_packet_unref(packet.get());
      while (!found && avcodec_receive_frame(dec.get(), frame.get()) >= 0) found = take();
    }
    if (!found) {
      avcodec_send_packet(dec.get(), nullptr);
      while (!found && avcodec_receive_frame(dec.get(), frame.get()) >= 0) found = take();
    }
  };
  decode();
  if (!have || shown->width <= 0 || shown->height <= 0) return base::Fail(kNoFrame);

  const int turns = QuarterTurns(st);
  Size display = turns % 2 ? Size{shown->height, shown->width} : Size{shown->width, shown->height};
  Size out = Fit(display, largest_side);
  Size scaled = turns % 2 ? Size{out.height, out.width} : out;
  Image image = TRY(Convert(shown.get(), scaled));
  return Rotate(std::move(image), turns);
}

}  // namespace

base::Result<Image> AvFrame(const std::string& path, double seconds, int largest_side) try {
  auto image = Grab(path, seconds, largest_side, Seek::kYes);
  if (image || !(seconds > 0) || image.error().message() != kNoFrame) return image;
  // Containers without an index (MPEG-TS, some AVI) seek by time and may land after the last key
  // frame, where the decoder shows nothing: read the stream from its start instead.
  return Grab(path, seconds, largest_side, Seek::kNo);
} catch (const std::bad_alloc&) {
  // A full-size picture of an enormous video.
  return base::Fail(kNoMemory);
}

}  // namespace videoio
