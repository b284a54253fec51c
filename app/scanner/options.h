// Scan options and the skip rules built from them.
//
// Options travel as JSON between the page, the `roots` and `jobs` rows and the job runner. The
// encoded text must stay byte-for-byte stable (Enqueue compares it to find a waiting job), so
// EncodeOptions always writes the same seven keys in the same order. LoadOptions is lenient: any
// stored text, even broken, yields usable options.
//
// Filter applies the options to paths and names; it is pure (touches no file) and, once built,
// safe to use from several threads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

struct Options {
  // "folder" (the folder the user chose), "home" or "volumes"; the deep scopes are resolved into
  // folders by the application. Empty is stored as "folder".
  std::string scope = "folder";
  // Leave out folders and files whose name begins with ".".
  bool skip_hidden = true;
  // Leave out photo-library packages (folders ending in ".photoslibrary").
  bool skip_photos_library = true;
  // Leave out software-development folders (node_modules, .git, build, ...).
  bool skip_dev = true;
  // Do not read cloud placeholders (none exist on Linux; kept so stored options round-trip).
  bool skip_cloud_only = true;
  // Extensions to catalogue, without the dot; empty or absent means the default types. Absent is
  // written as null, empty as [] (both kept apart so that stored texts survive a round trip).
  std::optional<std::vector<std::string>> types;
  // 2: the list already had the chance to receive the video types.
  int64_t types_version = 2;

  friend bool operator==(const Options&, const Options&) = default;
};

// The six photo types, the fourteen video types, and both joined (photo types first).
const std::vector<std::string>& PhotoTypes();
const std::vector<std::string>& VideoTypes();
const std::vector<std::string>& DefaultTypes();

// Scope "folder", four switches on, a copy of the default types, version 2.
Options DefaultOptions();

// The options stored in `json`. Missing keys keep their defaults, unknown keys are ignored, a
// value of the wrong type keeps its default, text that is not JSON yields the defaults. A list
// saved before videos were catalogued (no version, all six photo types) receives the video types
// once. Never fails.
Options LoadOptions(std::string_view json);

// The stored JSON text: the seven keys in their fixed order, compact.
std::string EncodeOptions(const Options& options);

// The skip rules of one job.
class Filter {
 public:
  // With the user's home folder looked up from the environment.
  explicit Filter(Options options);
  // With an explicit home folder; empty means unknown (only the absolute hard skips apply).
  Filter(Options options, std::string_view home);

  // True when the walk must not enter the folder at `path` named `name`. The job's own folder
  // is never skipped.
  bool SkipDir(std::string_view path, std::string_view name, bool is_root) const;
  // True when a file of that base name is catalogued.
  bool WantFile(std::string_view name) const;
  // True when a walk of `root` would catalogue the stored file `path`.
  bool WantPath(std::string_view root, std::string_view path) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::set<std::string, std::less<>> hard_;
  std::set<std::string, std::less<>> types_;
};

// The folders no walk enters from above, for the given home folder (empty: unknown).
std::vector<std::string> HardSkips(std::string_view home);

// The user's home folder ($HOME, else the password database), or empty when unknown.
std::string HomeFolder();

}  // namespace scanner
