/*
 * Checks how options load, upgrade and encode, and how the filter built from them judges folders,
 * file names and whole paths. Most tests are tables: each row holds an input with its expected
 * result, and a loop runs the rows under a trace that names the failing one. The paths are plain
 * text and need not exist, since the filter does not touch the disk. Filters get an explicit home
 * folder, so results do not depend on the account running the tests.
 */
#include "scanner/options.h"

#include <gtest/gtest.h>

namespace scanner {
namespace {

// Shows an absent list as an empty one, so it suits counting only; tests that must tell null from
// [] compare the optional itself.
std::vector<std::string> Types(const Options& o) {
  return o.types.value_or(std::vector<std::string>{});
}

TEST(Options, EmptyTextLoadsTheDefaults) {
  Options o = LoadOptions("");
  EXPECT_EQ(o, DefaultOptions());
  EXPECT_EQ(o.scope, "folder");
  EXPECT_TRUE(o.skip_hidden && o.skip_photos_library && o.skip_dev && o.skip_cloud_only);
  // Six photo types plus fourteen video types.
  EXPECT_EQ(Types(o).size(), 20u);
  EXPECT_EQ(o.types_version, 2);
}

TEST(Options, EncodingIsStableAndRoundTrips) {
  std::string text = EncodeOptions(DefaultOptions());
  // Pins the exact text, including key order, type order and the lack of spaces. A change here
  // means that texts already stored no longer equal newly encoded ones.
  EXPECT_EQ(text,
            R"({"scope":"folder","skipHidden":true,"skipPhotosLibrary":true,"skipDev":true,)"
            R"("skipCloudOnly":true,"types":["jpg","jpeg","png","heic","heif","webp","mov","mp4",)"
            R"("m4v","3gp","avi","mkv","webm","wmv","mpg","mpeg","mts","m2ts","flv","ogv"],)"
            R"("typesVersion":2})");
  EXPECT_EQ(EncodeOptions(LoadOptions(text)), text);

  // Null and [] select the same types in a filter, yet each must come back as it was written.
  // Comparing whole Options catches a load that merges the two.
  Options absent = DefaultOptions();
  absent.types.reset();
  EXPECT_NE(EncodeOptions(absent).find(R"("types":null)"), std::string::npos);
  EXPECT_EQ(LoadOptions(EncodeOptions(absent)), absent);

  Options empty = DefaultOptions();
  empty.types = std::vector<std::string>{};
  EXPECT_NE(EncodeOptions(empty).find(R"("types":[])"), std::string::npos);
  EXPECT_EQ(LoadOptions(EncodeOptions(empty)), empty);
}

TEST(Options, InvalidUtf8IsReplacedNotThrown) {
  Options o = DefaultOptions();
  // The byte 0xff cannot occur in UTF-8. It should come out as the three bytes ef bf bd, the
  // encoding of U+FFFD, with the text before it intact.
  o.scope = "bad\xff";
  std::string text;
  ASSERT_NO_THROW(text = EncodeOptions(o));
  EXPECT_NE(text.find("bad\xef\xbf\xbd"), std::string::npos);
}

TEST(Options, LoadingTable) {
  const std::vector<std::string> photo_and_video = DefaultTypes();
  struct Case {
    const char* json;
    // Optional, so that a row can expect null (no list) apart from [] (an empty list).
    std::optional<std::vector<std::string>> types;
    bool skip_hidden;
    std::string scope;
  };
  // Rows that test the reading of a list carry "typesVersion":2 where the upgrade could blur the
  // result. Without it, the full photo list would gain the videos, as the first row shows.
  const Case cases[] = {
      // An old list with all photo types receives the videos once.
      {R"({"types":["jpg","jpeg","png","heic","heif","webp"]})", photo_and_video, true, "folder"},
      // A current list is left as it is.
      {R"({"types":["jpg","jpeg","png","heic","heif","webp"],"typesVersion":2})",
       std::vector<std::string>{"jpg", "jpeg", "png", "heic", "heif", "webp"}, true, "folder"},
      // A narrowed old list stays narrow.
      {R"({"types":["jpg"]})", std::vector<std::string>{"jpg"}, true, "folder"},
      // Photo types in another case do not count as the full list.
      {R"({"types":["JPG","jpeg","png","heic","heif","webp"]})",
       std::vector<std::string>{"JPG", "jpeg", "png", "heic", "heif", "webp"}, true, "folder"},
      {R"({"types":[],"typesVersion":2})", std::vector<std::string>{}, true, "folder"},
      {R"({"types":null,"typesVersion":2})", std::nullopt, true, "folder"},
      // A wrong type keeps the default of that key only.
      {R"({"skipHidden":"no","scope":"home"})", photo_and_video, true, "home"},
      {R"({"skipHidden":false,"types":"jpg"})", photo_and_video, false, "folder"},
      {R"({"types":["jpg",3],"typesVersion":2})", photo_and_video, true, "folder"},
      // Not JSON, not an object, unknown keys: defaults.
      {"{not json", photo_and_video, true, "folder"},
      {"[1,2]", photo_and_video, true, "folder"},
      {R"({"colour":"red"})", photo_and_video, true, "folder"},
      // Keys match whatever their letter case.
      {R"({"SkipHidden":false})", photo_and_video, false, "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Options o = LoadOptions(c.json);
    EXPECT_EQ(o.types, c.types);
    EXPECT_EQ(o.skip_hidden, c.skip_hidden);
    EXPECT_EQ(o.scope, c.scope);
    // Holds for each row, also those without a version or with unreadable text: loading always
    // leaves the list marked as upgraded.
    EXPECT_EQ(o.types_version, 2);
  }
}

// Sets the three switches SkipDir looks at; the type list and the cloud switch keep their
// defaults.
Options With(bool hidden, bool library, bool dev) {
  Options o = DefaultOptions();
  o.skip_hidden = hidden;
  o.skip_photos_library = library;
  o.skip_dev = dev;
  return o;
}

TEST(Filter, SkipDirTable) {
  struct Case {
    const char* path;
    bool is_root;
    Options options;
    bool skip;
  };
  const Options on = DefaultOptions();
  // With the switches off, only the hard skips and the package suffixes can still refuse a folder,
  // so a true result in such a row proves that the rule does not depend on an option.
  const Options off = With(false, false, false);
  // Pairs of rows differ in one thing to isolate a rule: "build" against "Build" shows that
  // development names are case-sensitive, while "My.App" shows that package suffixes are not.
  // "/home/u/proc" shows that hard skips match the full path, not the name.
  const Case cases[] = {
      {"/home/u/p/build", false, on, true},
      {"/home/u/p/Build", false, on, false},
      {"/home/u/p/build", false, off, false},
      {"/home/u/p/node_modules", false, on, true},
      {"/home/u/p/.git", false, With(false, true, true), true},
      {"/home/u/p/My.App", false, off, true},
      {"/home/u/p/Backups.backupdb", false, off, true},
      {"/home/u/p/x.Framework", false, off, true},
      {"/home/u/p/Photos Library.photoslibrary", false, on, true},
      {"/home/u/p/Photos Library.photoslibrary", false, off, false},
      {"/home/u/p/.hidden", false, on, true},
      {"/home/u/p/.hidden", false, off, false},
      // The root itself is never skipped, whatever its name or place.
      {"/home/u/.hidden-photos", true, on, false},
      {"/home/u/.local/share", true, on, false},
      {"/proc", true, on, false},
      // Hard skips: the system's folders, volume mounts, and data below home.
      {"/proc", false, off, true},
      {"/sys", false, off, true},
      {"/dev", false, off, true},
      {"/run", false, off, true},
      {"/tmp", false, off, true},
      {"/usr", false, off, true},
      {"/media", false, off, true},
      {"/mnt", false, off, true},
      {"/home/u/.local/share", false, off, true},
      {"/home/u/.cache", false, off, true},
      {"/home/u/.local", false, off, false},
      {"/home/u/proc", false, off, false},
      {"/srv/photos", false, off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Filter f(c.options, "/home/u");
    std::string path = c.path;
    // The name is the part after the last slash, as SkipDir expects path and name to describe the
    // same folder.
    EXPECT_EQ(f.SkipDir(path, path.substr(path.rfind('/') + 1), c.is_root), c.skip);
  }
}

TEST(Filter, UnknownHomeLeavesOnlyTheAbsoluteSkips) {
  // The hidden switch must be off, otherwise ".cache" would be refused for its leading dot and the
  // test would say nothing about the home folder.
  Filter f(With(false, false, false), "");
  EXPECT_FALSE(f.SkipDir("/home/u/.cache", ".cache", false));
  EXPECT_TRUE(f.SkipDir("/proc", "proc", false));
  // The two entries below home are the whole difference between the lists.
  EXPECT_EQ(HardSkips("").size(), HardSkips("/home/u").size() - 2);
}

TEST(Filter, WantFileTable) {
  Options dotted = DefaultOptions();
  // Upper case with a leading dot, to show that the filter normalises the list as well as the file
  // name: both "IMG_1.jpg" and "IMG_2.JPG" match.
  dotted.types = std::vector<std::string>{".JPG"};
  Options empty = DefaultOptions();
  // An empty list must act as the default types, so "clip.MOV" is wanted, rather than as a filter
  // that accepts nothing.
  empty.types = std::vector<std::string>{};
  struct Case {
    const char* name;
    Options options;
    bool want;
  };
  // The last three rows separate two rules: ".IMG_0002.jpg" follows the hidden switch, while the
  // "._" prefix is refused even with that switch off.
  const Case cases[] = {
      {"IMG_1.jpg", dotted, true},
      {"IMG_2.JPG", dotted, true},
      {"IMG_3.png", dotted, false},
      {"clip.MOV", empty, true},
      {"clip.ogv", empty, true},
      {"notes.txt", empty, false},
      {"noext", empty, false},
      {"jpg", empty, false},
      {"archive.jpg.zip", empty, false},
      {"._IMG_0001.jpg", With(false, true, true), false},
      {".IMG_0002.jpg", With(false, true, true), true},
      {".IMG_0002.jpg", DefaultOptions(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Filter(c.options, "/home/u").WantFile(c.name), c.want);
  }
}

TEST(Filter, WantPathTable) {
  Filter f(DefaultOptions(), "/home/u");
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  // Folders between file and root decide the result, at whatever depth. Under root "/",
  // "/srv/a.jpg" climbs to "/" without a refusal, while "/media/disk/a.jpg" passes "/media/disk"
  // and is refused at "/media".
  const Case cases[] = {
      {"/p", "/p/a.jpg", true},
      {"/p", "/p/x/y/a.jpg", true},
      {"/p", "/p/.git/a.jpg", false},
      {"/p", "/p/x/node_modules/y/a.jpg", false},
      {"/p", "/p/a.txt", false},
      {"/p", "/pa/a.jpg", false},
      {"/p", "/q/a.jpg", false},
      // A hidden root's own photos are wanted; hidden folders below it are not.
      {"/p/.h", "/p/.h/a.jpg", true},
      {"/p/.h", "/p/.h/.i/a.jpg", false},
      {"/", "/srv/a.jpg", true},
      {"/", "/tmp/a.jpg", false},
      {"/", "/media/disk/a.jpg", false},
  };
  for (const auto& c : cases) {
    // Names both root and path, since several rows share a root and neither alone identifies the
    // failing row.
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(f.WantPath(c.root, c.path), c.want);
  }
}

}  // namespace
}  // namespace scanner
