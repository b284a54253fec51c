#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "videoio/fixtures.h"
#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

using testing::TempDir;

void MakeFile(const std::string& path, mode_t mode) {
  testing::WriteFile(path, "#!/bin/sh\n");
  chmod(path.c_str(), mode);
}

TEST(VideoioFindTool, SearchesAbsolutePathEntriesThenTheToolFolders) {
  TempDir dir;
  const std::string path_dir = dir.Join("path");
  const std::string brew = dir.Join("brew");
  const std::string other = dir.Join("other");
  const std::string plain = dir.Join("plain");
  for (const auto& d : {path_dir, brew, other, plain}) std::filesystem::create_directory(d);
  MakeFile(brew + "/ffmpeg", 0755);
  MakeFile(other + "/ffmpeg", 0755);
  MakeFile(plain + "/ffmpeg", 0644);                         // no execute bit: passed over
  std::filesystem::create_directory(path_dir + "/ffprobe");  // a folder: passed over
  MakeFile(other + "/ffprobe", 0744);  // the owner's bit is enough in a tool folder
  const std::string_view folders[] = {plain, brew, other};

  // A desktop launch with a short PATH still finds the tools in the folders.
  EXPECT_EQ(internal::FindTool("ffmpeg", "/nonexistent", folders), brew + "/ffmpeg");
  EXPECT_EQ(internal::FindTool("ffprobe", path_dir, folders), other + "/ffprobe");
  // PATH wins over the folders.
  MakeFile(path_dir + "/ffmpeg", 0755);
  EXPECT_EQ(internal::FindTool("ffmpeg", "/nonexistent:" + path_dir, folders),
            path_dir + "/ffmpeg");
  EXPECT_EQ(internal::FindTool("ffmpeg", "", {}), "");
  EXPECT_EQ(internal::FindTool("ffplay", path_dir, folders), "");
  EXPECT_EQ(internal::FindTool("../ffmpeg", path_dir, folders), "");
}

TEST(VideoioFindTool, IgnoresRelativePathEntries) {
  TempDir dir;
  MakeFile(dir.Join("ffmpeg"), 0755);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(internal::FindTool("ffmpeg", ".", {}), "");
  EXPECT_EQ(internal::FindTool("ffmpeg", ":", {}), "");
  EXPECT_EQ(internal::FindTool("ffmpeg", "", {}), "");
  std::filesystem::current_path(cwd);
}

TEST(VideoioHasFFmpeg, NeedsBothPrograms) {
  // On this machine both are installed.
  EXPECT_TRUE(HasFFmpeg());
  EXPECT_FALSE(Tool("ffmpeg").empty());
  TempDir dir;
  MakeFile(dir.Join("ffmpeg"), 0755);
  const std::string_view folders[] = {dir.path().c_str()};
  EXPECT_FALSE(internal::FindTool("ffmpeg", "", folders).empty());
  EXPECT_TRUE(internal::FindTool("ffprobe", "", folders).empty());
}

TEST(VideoioFixedDecimals, WritesThreeDecimalsWhateverTheLocale) {
  EXPECT_EQ(internal::FixedDecimals(1.23456, 3), "1.235");
  EXPECT_EQ(internal::FixedDecimals(0, 3), "0.000");
  EXPECT_EQ(internal::FixedDecimals(12.5, 3), "12.500");
  EXPECT_EQ(internal::FixedDecimals(std::nan(""), 3), "0.000");
  // A locale with a decimal comma, when the machine has one; C.UTF-8 otherwise.
  const char* previous = setlocale(LC_ALL, nullptr);
  std::string saved = previous ? previous : "C";
  if (setlocale(LC_ALL, "de_DE.UTF-8") || setlocale(LC_ALL, "C.UTF-8")) {
    EXPECT_EQ(internal::FixedDecimals(1.23456, 3), "1.235");
  }
  setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace videoio
