/*
 * Checks on the real file system that each temporary folder is new and empty, and that leaving its
 * scope removes it with all its contents, locked folders included.
 */
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsAFreshFolderOfItsOwn) {
  TempDir a;
  TempDir b;
  ASSERT_FALSE(a.path().empty());
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_TRUE(fs::is_empty(a.path()));
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.Join("x.jpg"), a.path() + "/x.jpg");
}

TEST(TempDir, GoesWithEverythingInIt) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    fs::create_directories(dir.Join("a/b"));
    std::ofstream(dir.Join("a/b/c.txt")) << "c";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, GoesEvenWhenItsFoldersWereLocked) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    fs::create_directories(dir.Join("outer/inner"));
    std::ofstream(dir.Join("outer/inner/c.txt")) << "c";
    // The inner folder is locked first: once outer has mode 0, an ordinary user can no longer
    // reach inner to change its mode.
    ASSERT_EQ(::chmod(dir.Join("outer/inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.Join("outer").c_str(), 0), 0);
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace base
