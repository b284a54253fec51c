// videoio: what Quelma reads from and makes out of video files.
//
// Probing (display size, length, creation time, camera, place), single frames as RGBA images,
// poster JPEGs and playable MP4 copies. Each job is tried in-process first, on FFmpeg's libraries
// (libavformat, libavcodec, libswscale), and falls back to the `ffprobe` and `ffmpeg` programs when
// those cannot read the file. The programs are optional; a job that needs one that is missing fails
// with kNoFFmpeg.
//
// Safety: FFmpeg is only ever allowed the `file` protocol and the demuxers of the video formats we
// accept, in-process and on every command line, so a crafted file can neither make it fetch a URL
// nor read another file. Child processes get an explicit argument vector, no shell, no inherited
// descriptors, and are killed when their job is cancelled. Numbers written for them never depend on
// the locale.
//
// Thread safety: nothing here keeps shared state; every function may be called from any number of
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace videoio {

// ffmpeg or ffprobe is needed and missing. Fall-backs wrap it ("<text> (<cause>)") and keep the
// kind, so callers can still recognise it.
inline constexpr base::ErrorKind kNoFFmpeg{"no ffmpeg"};
inline constexpr std::string_view kNoFFmpegText =
    "this video format needs ffmpeg, which is not installed";
base::Error ErrNoFFmpeg();

using Time = std::chrono::system_clock::time_point;

// What probing a video yields.
struct Info {
  int width = 0;  // display size in pixels, rotation applied
  int height = 0;
  double duration = 0;          // seconds; 0 when the file gives none
  std::optional<Time> created;  // none when the file gives none, or one before 1971
  std::string camera;           // CameraName of make and model; empty when none
  double lat = 0;               // degrees; 0 when the file gives none
  double lon = 0;
  bool has_gps = false;  // true when lat and lon were found
};

struct LatLon {
  double lat = 0;
  double lon = 0;
};

// ---- Tools ----------------------------------------------------------------------------------

// The full path of `name` ("ffmpeg", "ffprobe"): first the absolute directories of PATH (as a shell
// looks, relative entries ignored), then /opt/homebrew/bin, /usr/local/bin, /usr/bin,
// /opt/local/bin and /snap/bin. Empty when not found. Nothing is cached.
std::string Tool(std::string_view name);
// True when both ffmpeg and ffprobe are found.
bool HasFFmpeg();

// ---- Probing --------------------------------------------------------------------------------

// True when the extension of the last path element (after its last ".") is one of the 14 video
// extensions, compared case-blind.
bool IsVideo(std::string_view path);

// The in-process probe; when it fails, ffprobe. When ffprobe is missing the error is kNoFFmpeg
// with the in-process message in parentheses; any other ffprobe error is returned unchanged.
base::Result<Info> Probe(const std::string& path);
// In-process probe on libavformat. Errors: "not a readable video", "no video track AVFoundation
// can read", "video has no dimensions".
base::Result<Info> AvProbe(const std::string& path);
// Probe through the ffprobe program: kNoFFmpeg, "ffprobe: <first line of its errors>", or the
// errors of ParseFFProbe.
base::Result<Info> FfProbe(const std::string& path);
// Reads ffprobe's JSON (-show_format -show_streams). Errors: the decoder's message for text that
// is not valid JSON of the expected shape, "no video track" when no stream is a usable picture.
base::Result<Info> ParseFFProbe(std::string_view json);

// A creation date from a tag, in the layouts cameras and phones write; none for empty, unreadable
// and pre-1971 texts.
std::optional<Time> ParseCreated(std::string_view text);
// Latitude and longitude from the start of an ISO 6709 text ("+48.8584+002.2945+035.000/");
// none unless both are in range and not both 0.
std::optional<LatLon> ParseISO6709(std::string_view text);
// "Canon EOS R5" from "Canon" and "EOS R5"; the model alone when it already starts with the make.
std::string CameraName(std::string_view make, std::string_view model);
// The first line of a tool's error output, trimmed and without the memory addresses FFmpeg puts in
// its messages ("[mov,mp4 @ 0x55d5c3a1e2c0] moov atom not found" reads "[mov,mp4] moov atom not
// found"); the run error's own text when there is none.
std::string FirstLine(std::string_view error_output, const base::Error& run_error);

// ---- MP4 location boxes ---------------------------------------------------------------------

// Random access to bytes, for the box walk. ReadAt fills `out` completely or fails.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Status ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
};

// Bytes of a span (tests, fuzzing).
class MemoryReader : public ReaderAt {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  base::Status ReadAt(uint64_t offset, std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> data_;
};

struct Box {
  uint64_t start = 0;   // first payload byte
  uint64_t length = 0;  // payload length
};

// The first box of `type` among the boxes lying one after another in [start, end). Nothing found
// for a missing box, a read error or a damaged size (too small, or past `end`); every step moves
// forward by at least 8 bytes, so no size can make it loop.
std::optional<Box> FindBox(ReaderAt& reader, uint64_t start, uint64_t end, std::string_view type);
// The place of a 3GPP "loci" payload; none when short, damaged or out of range.
std::optional<LatLon> ParseLoci(ReaderAt& reader, uint64_t start, uint64_t length);
// The place in moov/udta: "loci" first, then the QuickTime text item "\xA9xyz". Reads only box
// headers and small payloads. `size` is the number of readable bytes.
std::optional<LatLon> LocationFrom(ReaderAt& reader, uint64_t size);
// LocationFrom of a file; any failure is just "nothing found". When `bytes_read` is given it
// receives the number of bytes the walk read.
std::optional<LatLon> UdtaLocation(const std::string& path, uint64_t* bytes_read = nullptr);

// ---- Frames ---------------------------------------------------------------------------------

// 8-bit RGBA, rows of width * 4 bytes, display orientation.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The frame shown at `seconds`, its longer side at most `largest_side` (0 or less: full size):
// in-process first, then ffmpeg; kNoFFmpeg wraps the in-process error when ffmpeg is missing.
base::Result<Image> Frame(const std::string& path, double seconds, int largest_side);
// In-process frame: decoded and scaled straight from the decoder's picture to the output size.
// Errors: "no video track AVFoundation can read", "cannot decode a frame", "out of memory".
base::Result<Image> AvFrame(const std::string& path, double seconds, int largest_side);
// Frame through `ffmpeg -ss <t> -i path -frames:v 1`; retried once at 0 when a later time fails.
base::Result<Image> FfFrame(const std::string& path, double seconds, int largest_side);

// `size` shrunk so that neither side exceeds `largest_side` (never enlarged; 0 keeps it).
Size Fit(Size size, int largest_side);
// n times at the centres of n equal parts of `duration`; [PosterTime] for n <= 1; [0] without a
// duration.
std::vector<double> SampleTimes(int n, double duration);
// 0 without a duration, else min(1, duration / 2).
double PosterTime(double duration);
// Writes the frame at PosterTime(duration) as a JPEG (quality 82) to `destination` + ".tmp" and
// renames it into place. A failure leaves the destination untouched.
base::Status Poster(const std::string& video, const std::string& destination, double duration,
                    int largest_side);
// JPEG bytes of an RGBA image.
base::Result<std::string> EncodeJPEG(const Image& image, int quality);

// ---- Playable copies ------------------------------------------------------------------------

// How a playable copy was made.
enum class Method {
  kRewrap,       // "rewrap": picture and sound copied
  kRewrapVideo,  // "rewrap-video": picture copied, sound re-encoded to AAC
  kConvert,      // "convert": picture re-encoded to H.264, sound to AAC
};
std::string_view MethodName(Method method);

struct CodecNames {
  std::string video;  // ffprobe's codec_name of the first picture stream
  std::string audio;  // of the first sound stream; empty when there is none
};
// The codecs through ffprobe: kNoFFmpeg, "ffprobe: <first line>", or the errors of ParseCodecs.
base::Result<CodecNames> Codecs(const std::string& path);
// From ffprobe's -show_streams JSON: the decoder's error, or "no video track".
base::Result<CodecNames> ParseCodecs(std::string_view json);
// The cheapest first method for these codecs.
Method Choose(const CodecNames& codecs);

// Whether Prepare converts the picture whatever its codecs.
enum class Force { kNo, kYes };

// Makes an MP4 the web view can play from `source` at `destination`: stream copy, then sound
// re-encoding, then conversion to H.264 (hardware encoder, then libx264), at most 1920 pixels,
// yuv420p, index in front. Written to destination + ".part.mp4" and renamed into place; after any
// failure the destination is unchanged and the temporary file is gone. With `force` the video is
// converted whatever its codecs (Force::kYes). Cancelling kills ffmpeg and answers the cancellation
// error.
base::Result<Method> Prepare(const base::Cancel& cancel, const std::string& source,
                             const std::string& destination, Force force);

}  // namespace videoio
