// Finding ffmpeg and ffprobe, and running them.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "base/process.h"
#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

// A desktop launch often has a short PATH; these are where package managers put the tools.
constexpr std::string_view kToolFolders[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                             "/opt/local/bin", "/snap/bin"};

bool Executable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// As a shell finds a command: a regular file we may execute.
bool OnPath(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string Tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  return internal::FindTool(name, path ? path : "", kToolFolders);
}

bool HasFFmpeg() { return !Tool("ffmpeg").empty() && !Tool("ffprobe").empty(); }

namespace internal {

Tools FindTools() { return {Tool("ffmpeg"), Tool("ffprobe")}; }

std::string FindTool(std::string_view name, std::string_view path_env,
                     std::span<const std::string_view> folders) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  std::string_view rest = path_env;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // A relative entry (or an empty one, meaning the working folder) would make the tool depend
    // on where the program was started: never used.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = fmt::format("{}/{}", dir, name);
      if (OnPath(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (auto folder : folders) {
    std::string candidate = fmt::format("{}/{}", folder, name);
    if (Executable(candidate)) return candidate;
  }
  return {};
}

bool RegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string InputURL(const std::string& path) { return "file:" + path; }

std::vector<std::string> SafeInputOptions() {
  return {"-protocol_whitelist", kProtocols, "-format_whitelist", kFormats};
}

ToolRun RunTool(const std::vector<std::string>& argv, const base::Cancel& cancel,
                size_t output_limit) {
  ToolRun run;
  base::ProcessOptions options;
  if (output_limit > options.output_limit) options.output_limit = output_limit;
  auto result = base::RunProcess(argv, options, cancel);
  if (!result) {
    run.status = base::Fail(result.error());
    return run;
  }
  run.status = result->Check();
  run.out = std::move(result->out);
  run.err = std::move(result->err);
  return run;
}

std::string FixedDecimals(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  // fmt formats floating point without the C locale, unlike printf.
  return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace internal
}  // namespace videoio
