// Playable MP4 copies, in order of cost: stream copy, sound re-encoding, conversion to H.264.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

using Args = std::vector<std::string>;

// HEVC copied into MP4 is labelled hvc1 because Apple's players do not accept ffmpeg's default
// hev1 label. Other codecs keep the label the muxer picks.
Args VideoCopy(const std::string& codec) {
  Args args = {"-c:v", "copy"};
  if (codec == "hevc") args.insert(args.end(), {"-tag:v", "hvc1"});
  return args;
}
const Args kSoundAAC = {"-c:a", "aac", "-b:a", "160k"};
const Args kSoundCopy = {"-c:a", "copy"};
// Scaled down, never up, to fit 1920 x 1920 with even sides, in 4:2:0 chroma.
const Args kConversion = {"-vf",
                          "scale=w=min(1920\\,iw):h=min(1920\\,ih):force_original_aspect_ratio="
                          "decrease:force_divisible_by=2",
                          "-pix_fmt", "yuv420p"};
// The hardware encoder of the platform; where it is absent the attempt fails at once and the
// software encoder runs.
const Args kHardware = {"-c:v", "h264_videotoolbox", "-b:v", "8M"};
// Aims at constant quality, unlike the hardware encoder's fixed bit rate, so file sizes vary with
// the content.
const Args kSoftware = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "21"};

// Takes pointers so that building the list copies no vectors; the groups need only live until the
// call returns.
Args Join(std::initializer_list<const Args*> groups) {
  Args out;
  for (const Args* g : groups) out.insert(out.end(), g->begin(), g->end());
  return out;
}

// Removes the temporary output however Prepare ends.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  // After a successful rename the name no longer exists and this does nothing, so the result is
  // ignored.
  ~TemporaryFile() { unlink(path_.c_str()); }
  // A copy would delete the file while the other object still relied on it.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs ffmpeg once. Options before -i apply to the input and those after it to the output, so the
// order in which argv is filled matters.
base::Status Attempt(const base::Cancel& cancel, const std::string& ffmpeg,
                     const std::string& source, const std::string& output, const Args& group) {
  // -y lets a later attempt overwrite what a failed one left under the same name, and -nostdin
  // keeps ffmpeg from waiting for keys.
  Args argv = {ffmpeg, "-v", "error", "-nostdin", "-y"};
  for (auto& option : internal::SafeInputOptions()) argv.push_back(std::move(option));
  // The question mark makes sound optional, while a source without a picture fails. Nothing else,
  // such as subtitles, is carried over.
  argv.insert(argv.end(), {"-i", internal::InputURL(source), "-map", "0:v:0", "-map", "0:a:0?"});
  argv.insert(argv.end(), group.begin(), group.end());
  // The output is named with "file:" too, and only the mp4 muxer writes it.
  argv.insert(argv.end(), {"-movflags", "+faststart", "-f", "mp4", internal::InputURL(output)});
  internal::ToolRun run = internal::RunTool(argv, cancel);
  if (run.status) return base::Ok();
  // Asked before looking at the tool's error, so a run that was stopped is reported as cancelled
  // and not as an ffmpeg failure.
  if (auto stopped = cancel.Check(); !stopped) return stopped;
  const base::Error& error = run.status.error();
  // Passed on unwrapped, so that callers can still recognise the kind of error.
  if (error.Is(base::kCancelled) || error.Is(base::kDeadlineExceeded)) return run.status;
  return base::Fail(base::Errorf("ffmpeg: {}", FirstLine(run.err, error)));
}

}  // namespace

namespace internal {

base::Result<CodecNames> Codecs(const Tools& tools, const std::string& path) {
  if (tools.ffprobe.empty()) return base::Fail(ErrNoFFmpeg());
  if (!RegularFile(path)) return base::Fail(base::Errorf("ffprobe: {}", kNotRegular));
  Args argv = {tools.ffprobe, "-v", "error", "-print_format", "json", "-show_streams"};
  for (auto& option : internal::SafeInputOptions()) argv.push_back(std::move(option));
  argv.insert(argv.end(), {"--", internal::InputURL(path)});
  internal::ToolRun run = internal::RunTool(argv);
  if (!run.status) {
    return base::Fail(base::Errorf("ffprobe: {}", FirstLine(run.err, run.status.error())));
  }
  return ParseCodecs(run.out);
}

// Tries the chosen method and, when it fails, the next dearer one. The returned method is the one
// that worked: h264 with aac starts as kRewrap but comes back as kRewrapVideo if the plain copy
// failed.
base::Result<Method> Prepare(const Tools& tools, const base::Cancel& cancel,
                             const std::string& source, const std::string& destination,
                             Force force) {
  const std::string& ffmpeg = tools.ffmpeg;
  if (ffmpeg.empty()) return base::Fail(ErrNoFFmpeg());
  // Stands when the conversion is forced; ffprobe is then not run and the codecs stay empty.
  Method method = Method::kConvert;
  CodecNames codecs;
  if (force == Force::kNo) {
    codecs = TRY(Codecs(tools, source));
    method = Choose(codecs);
  }
  // Needed here as well, because a forced conversion has not passed through the check in Codecs.
  if (!RegularFile(source)) return base::Fail(base::Errorf("ffmpeg: {}", kNotRegular));
  // Lies in the destination's directory, so the final rename stays within one file system and
  // readers never see a half-written file under the final name.
  TemporaryFile temporary(destination + ".part.mp4");

  base::Status last = base::Ok();
  const Args video_copy = VideoCopy(codecs.video);
  if (method == Method::kRewrap) {
    last = Attempt(cancel, ffmpeg, source, temporary.path(), Join({&video_copy, &kSoundCopy}));
    // Changing the method is what lets the next block run; after a cancellation it stays, and the
    // remaining attempts are skipped.
    if (!last && !cancel.Done()) method = Method::kRewrapVideo;
  }
  if (method == Method::kRewrapVideo) {
    last = Attempt(cancel, ffmpeg, source, temporary.path(), Join({&video_copy, &kSoundAAC}));
    if (!last && !cancel.Done()) method = Method::kConvert;
  }
  if (method == Method::kConvert && !cancel.Done()) {
    last = Attempt(cancel, ffmpeg, source, temporary.path(),
                   Join({&kConversion, &kHardware, &kSoundAAC}));
    if (!last && !cancel.Done()) {
      last = Attempt(cancel, ffmpeg, source, temporary.path(),
                     Join({&kConversion, &kSoftware, &kSoundAAC}));
    }
  }
  if (!last) return base::Fail(last.error());
  // Also catches a cancellation before the first attempt, when nothing has run and last is still
  // Ok.
  if (auto stopped = cancel.Check(); !stopped) return base::Fail(stopped.error());
  if (std::rename(temporary.path().c_str(), destination.c_str()) != 0) {
    return base::Fail(
        base::Errorf("rename {} {}: {}", temporary.path(), destination, std::strerror(errno)));
  }
  return method;
}

}  // namespace internal

base::Result<CodecNames> Codecs(const std::string& path) {
  return internal::Codecs(internal::FindTools(), path);
}
base::Result<Method> Prepare(const base::Cancel& cancel, const std::string& source,
                             const std::string& destination, Force force) {
  return internal::Prepare(internal::FindTools(), cancel, source, destination, force);
}

}  // namespace videoio
