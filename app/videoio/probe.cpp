// Probing: in-process first, ffprobe when the libraries cannot read the file.
#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {

namespace internal {

// The missing tool is reported before the path is looked at. The regular-file check must come
// before the process starts, since opening a FIFO with no writer would block.
base::Result<Info> FfProbe(const Tools& tools, const std::string& path) {
  if (tools.ffprobe.empty()) return base::Fail(ErrNoFFmpeg());
  if (!RegularFile(path)) return base::Fail(base::Errorf("ffprobe: {}", kNotRegular));
  std::vector<std::string> argv = {tools.ffprobe, "-v",           "error",        "-print_format",
                                   "json",        "-show_format", "-show_streams"};
  for (auto& option : internal::SafeInputOptions()) argv.push_back(std::move(option));
  // Ends the options, so the input that follows is taken as a file name.
  argv.push_back("--");
  argv.push_back(internal::InputURL(path));
  internal::ToolRun run = internal::RunTool(argv);
  if (!run.status) {
    return base::Fail(base::Errorf("ffprobe: {}", FirstLine(run.err, run.status.error())));
  }
  return ParseFFProbe(run.out);
}

// A file read in process never needs ffprobe. If both routes fail, ffprobe's error is returned,
// except when the tool is missing: then the in-process reason is appended in parentheses and the
// kNoFFmpeg kind is kept.
base::Result<Info> Probe(const Tools& tools, const std::string& path) {
  auto av = AvProbe(path);
  if (av) return av;
  auto ff = FfProbe(tools, path);
  if (!ff && ff.error().Is(kNoFFmpeg)) {
    return base::Fail(
        base::Error(kNoFFmpeg, fmt::format("{} ({})", ff.error().message(), av.error().message())));
  }
  return ff;
}

}  // namespace internal

base::Result<Info> FfProbe(const std::string& path) {
  return internal::FfProbe(internal::FindTools(), path);
}
base::Result<Info> Probe(const std::string& path) {
  return internal::Probe(internal::FindTools(), path);
}

}  // namespace videoio
