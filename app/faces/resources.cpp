/*
 * Turns the environment value, the program's own path and the working folder into an ordered list
 * of folders, then returns the first one that holds the needed files. FindResources gathers the
 * three inputs and ResourceCandidates builds paths from them without looking at the disk.
 * FirstResourceFolder then does the disk checks, through HasAll and, for folders found by walking
 * up, SafeToLoad. Nothing is kept between calls, so each call looks again.
 */
#include "faces/resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"

namespace faces {
namespace {

// The processor architecture of this build, as the resource folder names it.
#if defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#else
// Still a usable path part: <folder>/resources/unknown is tried, and plain resources after it.
constexpr char kArch[] = "unknown";
#endif

// A missing file, a dangling link and a status error all give false, without throwing.
bool IsFileLike(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);  // follows links
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

base::Status Trusted(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(fmt::format("{}: cannot stat", path));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return base::Fail(fmt::format("{} belongs to another user", path));
  }
  if (st.st_mode & S_IWOTH) return base::Fail(fmt::format("{} is writable by others", path));
  return base::Ok();
}

// Needs Linux's /proc; when the link cannot be read, the folders beside the program are left out
// of the candidates.
std::optional<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

std::optional<std::string> WorkingFolder() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

}  // namespace

// Works on the text alone, so ".." after a link drops the link's name instead of following it.
// "/a/b/../c/" normalises to "/a/c/" and then loses its slash; the size check keeps "/" whole.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::vector<ResourceCandidate> ResourceCandidates(const std::string& env_value,
                                                  const std::optional<std::string>& exe_path,
                                                  const std::optional<std::string>& working_folder) {
  namespace fs = std::filesystem;
  std::vector<ResourceCandidate> out;
  if (!env_value.empty()) out.push_back({env_value, false});
  if (exe_path) {
    // Found from the program's own place, so that it starts from any working folder.
    const fs::path up = fs::path(*exe_path).parent_path() / "..";
    out.push_back({(up / "Resources").string(), false});
    out.push_back({(up / "lib" / "quelma").string(), false});
    out.push_back({(up / "resources" / kArch).string(), false});
    out.push_back({(up / "resources").string(), false});
  }
  if (working_folder) {
    // With its trailing slash left on, "/a/b/" would have "/a/b" as its parent and the same folder
    // would be tried twice.
    fs::path folder = fs::path(CleanPath(*working_folder));
    while (true) {
      out.push_back({(folder / "resources" / kArch).string(), true});
      out.push_back({(folder / "resources").string(), true});
      fs::path parent = folder.parent_path();
      // The root is its own parent, so the walk ends once its two folders are added; a relative
      // path ends when its parent is empty.
      if (parent == folder || parent.empty()) break;
      folder = parent;
    }
  }
  return out;
}

std::optional<std::string> EmbedderModel(const std::string& folder) {
  for (const char* name : {kSFaceModel, kMobileFaceNetModel}) {
    if (IsFileLike(std::filesystem::path(folder) / name)) return name;
  }
  return std::nullopt;
}

bool HasAll(const std::string& folder) {
  namespace fs = std::filesystem;
  for (const char* name : {kRuntimeLibrary, kDetectorModel}) {
    if (!IsFileLike(fs::path(folder) / name)) return false;
  }
  return EmbedderModel(folder).has_value();
}

base::Status SafeToLoad(const std::string& folder) {
  TRY(Trusted(folder));
  return Trusted((std::filesystem::path(folder) / kRuntimeLibrary).string());
}

base::Result<std::string> FirstResourceFolder(const std::vector<ResourceCandidate>& candidates) {
  for (const ResourceCandidate& candidate : candidates) {
    // Comes before the ownership check, so incomplete folders on the way up are skipped silently
    // and only complete ones can reach the log.
    if (!HasAll(candidate.folder)) continue;
    if (candidate.from_walk) {
      // Native code from a folder that merely lies above the working folder is only loaded
      // when nobody but this user (or root) could have put it there.
      if (auto safe = SafeToLoad(candidate.folder); !safe) {
        base::Log("faces", "not loading from {}: {}", candidate.folder, safe.error().message());
        continue;
      }
    }
    return CleanPath(candidate.folder);
  }
  return base::Fail(base::kNotFound, kModelsNotFound);
}

base::Result<std::string> FindResources() {
  const char* env = std::getenv("QUELMA_RESOURCES");
  return FirstResourceFolder(ResourceCandidates(env ? env : "", ExecutablePath(), WorkingFolder()));
}

}  // namespace faces
