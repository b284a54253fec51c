#include "scanner/roots.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "scanner/errors.h"
#include "scanner/sys_error.h"
#include "scanner/volumes.h"

namespace scanner {

std::pair<std::string, std::string> PathRange(std::string_view folder) {
  std::string lo(folder);
  if (lo.empty() || lo.back() != '/') lo.push_back('/');
  std::string hi = lo;
  hi.back() = '0';
  return {std::move(lo), std::move(hi)};
}

bool Covers(std::string_view parent, std::string_view child) {
  if (parent == child) return false;
  if (parent == "/" && OnVolume(child)) return false;
  auto [lo, hi] = PathRange(parent);
  return child >= lo && child < hi;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string ParentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

base::Result<std::string> CleanRoot(std::string_view path) {
  std::string abs(path);
  if (abs.empty() || abs.front() != '/') {
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return base::Fail(SysError("getwd", "", errno));
    abs = std::string(cwd.data()) + "/" + abs;
  }
  abs = CleanPath(abs);
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return base::Fail(SysError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf(kNotFolder, "{} is not a folder", abs));
  return abs;
}

WalkCoverage::WalkCoverage(std::string root, Filter filter)
    : root_(std::move(root)), filter_(std::move(filter)) {}

bool WalkCoverage::InSetOrBelow(const std::set<std::string, std::less<>>& set,
                                std::string_view path) const {
  if (set.empty()) return false;
  std::string p(path);
  while (true) {
    if (set.contains(p)) return true;
    std::string up = ParentDir(p);
    if (up == p) return false;
    p = std::move(up);
  }
}

Coverage WalkCoverage::State(std::string_view path, bool met) const {
  if (InSetOrBelow(unreadable_, path)) return Coverage::kUnreadable;
  if (InSetOrBelow(excluded_, path) || !filter_.WantPath(root_, path)) return Coverage::kExcluded;
  return met ? Coverage::kSeen : Coverage::kVanished;
}

void WalkCoverage::CannotRead(std::string path, const base::Error& error) {
  if (examples_.size() < 5) examples_.push_back(fmt::format("{}: {}", path, error.message()));
  reasons_.try_emplace(path, error.message());
  unreadable_.insert(std::move(path));
  ++problems_;
}

base::Status WalkCoverage::Err() const {
  if (problems_ == 0) return base::Ok();
  return base::Fail(base::Errorf(kIncomplete,
                                 "scan incomplete: could not inspect {} paths; previous "
                                 "availability was preserved there. {}",
                                 problems_, fmt::join(examples_, "; ")));
}

}  // namespace scanner
