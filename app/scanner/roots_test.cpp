#include "scanner/roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "scanner/errors.h"
#include "scanner/preview.h"
#include "scanner/test_util.h"

namespace scanner {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(Roots, CoversTable) {
  struct Case {
    const char* parent;
    const char* child;
    bool covers;
  };
  const Case cases[] = {
      {"/a", "/a", false},
      {"/a", "/a/b", true},
      {"/a", "/ab", false},
      {"/a/", "/a/b", true},
      {"/a", "/a0", false},
      {"/a", "/a/b/c", true},
      {"/", "/home/x", true},
      {"/", "/media/Disk/x", false},
      {"/", "/run/media/u/D/x", false},
      {"/", "/mnt/d/x", false},
      {"/media", "/media/Disk/x", true},
      {"/", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " " + c.child);
    EXPECT_EQ(Covers(c.parent, c.child), c.covers);
  }
}

TEST(Roots, PathRangeSelectsOnlyPathsBelow) {
  auto [lo, hi] = PathRange("/a");
  EXPECT_EQ(lo, "/a/");
  EXPECT_EQ(hi, "/a0");
  auto in = [&](std::string_view p) { return p >= lo && p < hi; };
  EXPECT_TRUE(in("/a/x"));
  EXPECT_TRUE(in("/a/x/y"));
  EXPECT_FALSE(in("/a"));
  EXPECT_FALSE(in("/a0"));
  EXPECT_FALSE(in("/ab"));
  EXPECT_EQ(PathRange("/"), std::make_pair(std::string("/"), std::string("0")));
}

TEST(Roots, PathHelpers) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("/"), "/");
  EXPECT_EQ(BaseName("/a/b"), "b");
  EXPECT_EQ(BaseName("/"), "/");
}

TEST(Roots, CleanRootMakesAbsoluteAndRefusesFiles) {
  TempDir dir;
  WriteFile(dir.Join("sub/f.jpg"), "x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto rel = CleanRoot("sub/../sub/");
  auto file = CleanRoot("sub/f.jpg");
  auto gone = CleanRoot("nothing");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(*rel, dir.Join("sub"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(kNotFolder));
  EXPECT_EQ(file.error().message(), dir.Join("sub/f.jpg") + " is not a folder");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::kNotFound));
  EXPECT_EQ(gone.error().message(), "stat " + dir.Join("nothing") + ": no such file or directory");
}

TEST(Coverage, StatesAndError) {
  WalkCoverage cov("/p", Filter(DefaultOptions(), "/home/u"));
  cov.Exclude("/p/skipped");
  for (int i = 0; i < 7; ++i)
    cov.CannotRead("/p/locked" + std::to_string(i), base::Error("denied"));
  struct Case {
    const char* path;
    bool met;
    Coverage state;
  };
  const Case cases[] = {
      {"/p/a.jpg", true, Coverage::kSeen},
      {"/p/a.jpg", false, Coverage::kVanished},
      {"/p/locked3/x/a.jpg", false, Coverage::kUnreadable},
      {"/p/locked3", false, Coverage::kUnreadable},
      {"/p/skipped/a.jpg", false, Coverage::kExcluded},
      {"/p/.git/a.jpg", false, Coverage::kExcluded},
      {"/p/a.txt", false, Coverage::kExcluded},
      {"/q/a.jpg", false, Coverage::kExcluded},
      {"/p/skippedx/a.jpg", false, Coverage::kVanished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cov.State(c.path, c.met), c.state);
  }
  EXPECT_TRUE(cov.CanProcess("/p/a.jpg"));
  EXPECT_FALSE(cov.CanProcess("/p/locked1/a.jpg"));
  auto err = cov.Err();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(kIncomplete));
  EXPECT_EQ(err.error().message(),
            "scan incomplete: could not inspect 7 paths; previous availability was preserved "
            "there. /p/locked0: denied; /p/locked1: denied; /p/locked2: denied; /p/locked3: "
            "denied; /p/locked4: denied");
  EXPECT_TRUE(WalkCoverage("/p", Filter(DefaultOptions(), "")).Err());
}

TEST(Preview, NamesByIdInTheirFolder) {
  EXPECT_EQ(PreviewPath("/d/thumbs", 42), "/d/thumbs/42.jpg");
  EXPECT_EQ(PreviewPath("/d/faces/", 42), "/d/faces/42.jpg");
}

}  // namespace
}  // namespace scanner
