// Pieces shared by the files of videoio; not part of its interface.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "videoio/videoio.h"

namespace videoio::internal {

// The only protocol FFmpeg may use, in-process and on command lines: a playlist or reference
// inside a crafted file can then never reach the network.
inline constexpr const char* kProtocols = "file";
// The demuxers of the 14 video extensions. Playlist and script formats (hls, concat, ...) are
// left out, so a file cannot make FFmpeg read other local files either.
inline constexpr const char* kFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf,mpeg,mpegvideo,mpegts,flv,ogg,h264,hevc,m4v";

// Where the programs are; an empty path means missing. The public functions look them up afresh
// on every call; tests hand in their own.
struct Tools {
  std::string ffmpeg;
  std::string ffprobe;
};
Tools FindTools();
// The tool search over an explicit PATH value and folder list.
std::string FindTool(std::string_view name, std::string_view path_env,
                     std::span<const std::string_view> folders);

base::Result<Info> Probe(const Tools& tools, const std::string& path);
base::Result<Info> FfProbe(const Tools& tools, const std::string& path);
base::Result<Image> Frame(const Tools& tools, const std::string& path, double seconds,
                          int largest_side);
base::Result<Image> FfFrame(const Tools& tools, const std::string& path, double seconds,
                            int largest_side);
base::Result<CodecNames> Codecs(const Tools& tools, const std::string& path);
base::Result<Method> Prepare(const Tools& tools, const base::Cancel& cancel,
                             const std::string& source, const std::string& destination,
                             Force force);

// True for a regular file (links followed). FFmpeg would wait forever on a FIFO or a device
// that bears a video's name, so nothing else is handed to it.
bool RegularFile(const std::string& path);
inline constexpr const char* kNotRegular = "not a regular file";

// The path as an FFmpeg input: "file:" in front, so that a name containing ":" is never taken for
// another protocol.
std::string InputURL(const std::string& path);

// The options that go in front of every "-i" of an ffmpeg or ffprobe command line.
std::vector<std::string> SafeInputOptions();

// A tool run: its standard output and error, and the run's error (a non-zero exit, a signal, or
// the cancellation error). `status` is Ok only for exit status 0.
struct ToolRun {
  base::Status status;
  std::string out;
  std::string err;
};
// `output_limit` (0: the runner's default) is the most standard output kept.
ToolRun RunTool(const std::vector<std::string>& argv, const base::Cancel& cancel = {},
                size_t output_limit = 0);

// The decimal text of `value` with exactly `decimals` decimals, whatever the locale.
std::string FixedDecimals(double value, int decimals);

}  // namespace videoio::internal
