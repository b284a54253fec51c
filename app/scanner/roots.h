// Roots, folder ranges and the coverage record of a walk.
//
// A folder's range is the text interval [p + "/", p + "0"): exactly the paths below p, so the
// photos of a folder are `path >= lo AND path < hi`. A root nested in another is folded into the
// outermost one. The coverage record notes what a walk skipped or could not read, which decides
// which stored photos it may declare missing or process; what it could not read is kept, with
// the reason, as a problem of the root.
//
// All functions are pure except CleanRoot (reads the file status). A WalkCoverage is filled by the
// walk on one thread and then only read, so it needs no lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "scanner/options.h"

namespace scanner {

// The half-open range [lo, hi) of the paths below `folder`.
std::pair<std::string, std::string> PathRange(std::string_view folder);

// True when `child` lies strictly inside `parent`. A root at "/" never covers a volume.
bool Covers(std::string_view parent, std::string_view child);

// The parent folder of a cleaned absolute path ("/a/b" -> "/a", "/a" -> "/", "/" -> "/").
std::string ParentDir(std::string_view path);
// The last element of a cleaned path ("/a/b" -> "b", "/" -> "/").
std::string_view BaseName(std::string_view path);
// Lexical cleaning: no trailing "/", no "." or ".." parts, no doubled "/".
std::string CleanPath(std::string_view path);

// The absolute cleaned form of a folder given by the user. Fails with the file system's error when
// it does not exist and with "%s is not a folder" (kNotFolder) when it is something else. A link
// to a folder is accepted here; the walk resolves it (see ResolveRootLink).
base::Result<std::string> CleanRoot(std::string_view path);

// Coverage state of a stored path after a walk; the first matching rule wins.
enum class Coverage { kVanished = 0, kSeen = 1, kExcluded = 2, kUnreadable = 3 };

class WalkCoverage {
 public:
  WalkCoverage(std::string root, Filter filter);

  Coverage State(std::string_view path, bool met) const;
  // True when the path's area was read and is wanted, i.e. its state taken as met is kSeen.
  bool CanProcess(std::string_view path) const { return State(path, true) == Coverage::kSeen; }
  void Exclude(std::string path) { excluded_.insert(std::move(path)); }
  void CannotRead(std::string path, const base::Error& error);
  // None when every path could be inspected, else "scan incomplete: could not inspect %d paths;
  // previous availability was preserved there. <first five problems>" (kIncomplete). For the log:
  // the paths themselves are problems of their root (Reasons), not a failure of the job.
  base::Status Err() const;
  // Every path that could not be read, with the error's text (the first one met for a path).
  const std::map<std::string, std::string, std::less<>>& Reasons() const { return reasons_; }

  const std::string& root() const { return root_; }
  const Filter& filter() const { return filter_; }
  int64_t problems() const { return problems_; }

 private:
  bool InSetOrBelow(const std::set<std::string, std::less<>>& set, std::string_view path) const;

  std::string root_;
  Filter filter_;
  std::set<std::string, std::less<>> excluded_;
  std::set<std::string, std::less<>> unreadable_;
  std::map<std::string, std::string, std::less<>> reasons_;  // unreadable path -> error text
  int64_t problems_ = 0;
  std::vector<std::string> examples_;
};

}  // namespace scanner
