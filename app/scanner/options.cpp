/*
 * Turns stored JSON text into scan options and back, and turns options into the rules that decide
 * which folders a walk enters and which files it takes. Loading starts from the defaults, overlays
 * each key whose value has the right type, then brings an older type list up to date. A filter
 * digests the options once, at construction, into two sets: absolute folder paths to skip and
 * lower-cased extensions to accept. After that its checks only read those sets and the switches,
 * and the path check combines the file check with the folder check on each ancestor up to the
 * root.
 */
#include "scanner/options.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "scanner/roots.h"

namespace scanner {
namespace {

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test comes first, so keys of different length are told apart without building two
// lowered copies.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Folders no walk enters from above: the system's own trees, the pseudo file systems (walking
// /proc or /sys never ends and reads nothing useful), and the folders where volumes are mounted
// (a volume is scanned only as a root of its own).
constexpr std::array<std::string_view, 20> kSystemSkips = {
    "/bin",    "/boot",       "/dev",   "/etc", "/lib", "/lib32", "/lib64",
    "/libx32", "/lost+found", "/media", "/mnt", "/opt", "/proc",  "/run",
    "/sbin",   "/snap",       "/sys",   "/tmp", "/usr", "/var"};

// Below the home folder: application data (where our own data folder lives, with its thumbnails)
// and caches, the Linux counterparts of the Library folder; the trash lives inside it.
constexpr std::array<std::string_view, 2> kHomeSkips = {".local/share", ".cache"};

// Package folders that are never photo folders, compared with the lower-cased name.
constexpr std::array<std::string_view, 5> kPackageSuffixes = {".app", ".bundle", ".framework",
                                                              ".backupdb", ".sparsebundle"};

// Compared with the name as it stands, letter case included: "build" is skipped, "Build" is
// entered.
constexpr std::array<std::string_view, 10> kDevFolders = {
    "node_modules", ".git",        "venv", ".venv",   "build",
    "__pycache__",  "DerivedData", "Pods", ".gradle", "target"};

// Takes what follows the last dot, so "archive.jpg.zip" gives "zip". A name without a dot gives an
// empty result, which keeps a file named just "jpg" from counting as a photo.
std::string_view Extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

}  // namespace

const std::vector<std::string>& PhotoTypes() {
  static const std::vector<std::string> types = {"jpg", "jpeg", "png", "heic", "heif", "webp"};
  return types;
}

// Entries must stay lower case: the pipeline lowers a file's extension before looking it up here
// to tell videos from photos.
const std::vector<std::string>& VideoTypes() {
  static const std::vector<std::string> types = {"mov", "mp4", "m4v",  "3gp", "avi",  "mkv", "webm",
                                                 "wmv", "mpg", "mpeg", "mts", "m2ts", "flv", "ogv"};
  return types;
}

const std::vector<std::string>& DefaultTypes() {
  static const std::vector<std::string> types = [] {
    // A copy, so that appending the videos leaves the shared photo list at its six entries.
    std::vector<std::string> all = PhotoTypes();
    all.insert(all.end(), VideoTypes().begin(), VideoTypes().end());
    return all;
  }();
  return types;
}

Options DefaultOptions() {
  Options o;
  o.types = DefaultTypes();
  return o;
}

Options LoadOptions(std::string_view json) {
  Options o = DefaultOptions();
  // Text without a version must count as old. Left at the default of 2, the upgrade below would
  // never run for it.
  o.types_version = 0;
  if (!json.empty()) {
    // Parse without exceptions; a broken text leaves every default.
    auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    // A failed parse yields a discarded value, which is not an object, so broken text and valid
    // non-objects such as [1,2] both fall through to the defaults.
    if (doc.is_object()) {
      // Keys match as the stored texts were written, letter case aside; a later duplicate wins.
      for (const auto& [key, value] : doc.items()) {
        auto read_bool = [&](bool& field) {
          if (value.is_boolean()) field = value.get<bool>();
        };
        if (EqualFold(key, "scope")) {
          if (value.is_string()) o.scope = value.get<std::string>();
        } else if (EqualFold(key, "skipHidden")) {
          read_bool(o.skip_hidden);
        } else if (EqualFold(key, "skipPhotosLibrary")) {
          read_bool(o.skip_photos_library);
        } else if (EqualFold(key, "skipDev")) {
          read_bool(o.skip_dev);
        } else if (EqualFold(key, "skipCloudOnly")) {
          read_bool(o.skip_cloud_only);
        } else if (EqualFold(key, "types")) {
          if (value.is_null()) {
            o.types.reset();
          } else if (value.is_array() && std::all_of(value.begin(), value.end(),
                                                     [](const auto& v) { return v.is_string(); })) {
            // Built only once every element is known to be a string, so ["jpg",3] leaves the
            // default list whole instead of half replaced. An empty array passes the test and
            // gives an empty list.
            std::vector<std::string> types;
            for (const auto& v : value) types.push_back(v.get<std::string>());
            o.types = std::move(types);
          }
        } else if (EqualFold(key, "typesVersion")) {
          if (value.is_number_integer()) o.types_version = value.get<int64_t>();
        }
      }
    }
  }
  // A current list returns untouched, with its version number as stored, even one above 2.
  if (o.types_version >= 2) return o;
  if (o.types) {
    auto& types = *o.types;
    auto has = [&](const std::string& t) {
      return std::find(types.begin(), types.end(), t) != types.end();
    };
    // The comparison is exact: a list holding "JPG" instead of "jpg" is not seen as complete and
    // gets no videos. The default list passes, but already holds every video type, so nothing is
    // added to it.
    if (std::all_of(PhotoTypes().begin(), PhotoTypes().end(), has)) {
      for (const auto& v : VideoTypes()) {
        if (!has(v)) types.push_back(v);
      }
    }
  }
  // Records that the upgrade had its turn. Once this is encoded and stored, a user who later
  // removes the video types does not get them back at the next load.
  o.types_version = 2;
  return o;
}

std::string EncodeOptions(const Options& options) {
  // The ordered variant keeps keys in the order they are assigned; the plain json type would sort
  // them and change the stored text.
  nlohmann::ordered_json j;
  j["scope"] = options.scope;
  j["skipHidden"] = options.skip_hidden;
  j["skipPhotosLibrary"] = options.skip_photos_library;
  j["skipDev"] = options.skip_dev;
  j["skipCloudOnly"] = options.skip_cloud_only;
  if (options.types) {
    j["types"] = *options.types;
  } else {
    j["types"] = nullptr;
  }
  j["typesVersion"] = options.types_version;
  // An indent of -1 gives compact text. With the replace handler, a byte that is not valid UTF-8
  // becomes U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HomeFolder() {
  // An unset, empty or relative HOME is passed over in favour of the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return CleanPath(home);
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without an entry gives return code 0 with a null result, so both are tested. The
  // strings in pw point into buf, so the path has to become a string of its own before this
  // function returns.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return CleanPath(found->pw_dir);
  }
  return {};
}

std::vector<std::string> HardSkips(std::string_view home) {
  std::vector<std::string> out(kSystemSkips.begin(), kSystemSkips.end());
  if (!home.empty()) {
    for (auto rel : kHomeSkips)
      out.push_back(CleanPath(std::string(home) + "/" + std::string(rel)));
  }
  return out;
}

Filter::Filter(Options options) : Filter(std::move(options), HomeFolder()) {}

Filter::Filter(Options options, std::string_view home) : options_(std::move(options)) {
  for (auto& p : HardSkips(home)) hard_.insert(std::move(p));
  // Null and empty lists both select the defaults here, though they stay distinct in options_. The
  // list is read from the member, as the parameter has already been moved from.
  const auto& list = options_.types && !options_.types->empty() ? *options_.types : DefaultTypes();
  for (std::string_view t : list) {
    // Removes one leading dot, so ".JPG" ends up as "jpg", the form WantFile looks up.
    if (t.starts_with('.')) t.remove_prefix(1);
    types_.insert(Lower(t));
  }
}

// Judges this one folder, not its ancestors: "/usr" is refused by its path, while "/usr/share"
// alone would pass. A walk relies on never getting below a refused folder; WantPath asks about
// each ancestor instead. Hard skips and package folders are refused whatever the switches say.
bool Filter::SkipDir(std::string_view path, std::string_view name, bool is_root) const {
  if (is_root) return false;
  if (hard_.contains(path)) return true;
  std::string lower = Lower(name);
  for (auto suffix : kPackageSuffixes) {
    if (std::string_view(lower).ends_with(suffix)) return true;
  }
  if (options_.skip_photos_library && std::string_view(lower).ends_with(".photoslibrary")) {
    return true;
  }
  if (options_.skip_hidden && name.starts_with('.')) return true;
  if (options_.skip_dev &&
      std::find(kDevFolders.begin(), kDevFolders.end(), name) != kDevFolders.end()) {
    return true;
  }
  return false;
}

bool Filter::WantFile(std::string_view name) const {
  if (options_.skip_hidden && name.starts_with('.')) return false;
  // Applies even when hidden files are wanted: ".IMG_0002.jpg" can then be taken, "._IMG_0001.jpg"
  // cannot.
  if (name.starts_with("._")) return false;
  return types_.contains(Lower(Extension(name)));
}

bool Filter::WantPath(std::string_view root, std::string_view path) const {
  // Rejects paths outside the root before any climbing; "/pa/a.jpg" is not below "/p" although the
  // text begins the same.
  auto [lo, hi] = PathRange(root);
  if (!(path >= lo && path < hi)) return false;
  if (!WantFile(BaseName(path))) return false;
  std::string dir = ParentDir(path);
  std::string clean_root = CleanPath(root);
  while (true) {
    // Tested before SkipDir, so the root's own name is not judged: with root "/p/.h",
    // "/p/.h/a.jpg" is wanted although ".h" is hidden. For "/p/x/node_modules/y/a.jpg" under "/p",
    // the climb passes "y" and stops with false at "node_modules".
    if (dir == clean_root) return true;
    if (SkipDir(dir, BaseName(dir), false)) return false;
    std::string up = ParentDir(dir);
    // A folder that is its own parent is the top of the tree; without this exit the loop would not
    // end when the root is not met.
    if (up == dir) return false;
    dir = std::move(up);
  }
}

}  // namespace scanner
