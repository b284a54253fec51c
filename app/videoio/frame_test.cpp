/*
 * Checks frame grabbing, poster writing and JPEG encoding against small media files that Media
 * makes on first use. The in-process decoder and ffmpeg are called through one function pointer
 * type, so the same expectations run over both. Pictures are judged by the average colour of a
 * small square, which tolerates the losses of video compression. Later tests pin the error texts,
 * the exact ffmpeg command line and the replacement of an existing poster. The last one counts
 * descriptors and children around many parallel grabs, so it relies on no other child process
 * being alive.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "videoio/fixtures.h"
#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

using testing::ColourAt;
using testing::Media;
using testing::Rgb;
using testing::TempDir;

enum class Colour { kRed, kGreen, kBlue };

// Wide margins, because lossy coding and colour conversion shift pure colours: (215, 30, 20) still
// counts as red, while a blend of two colours fails.
bool Near(Rgb c, Colour want) {
  switch (want) {
    case Colour::kRed:
      return c.r > 200 && c.g < 60 && c.b < 60;
    case Colour::kGreen:
      return c.r < 60 && c.g > 200 && c.b < 60;
    case Colour::kBlue:
      return c.r < 60 && c.g < 60 && c.b > 200;
  }
  return false;
}

std::string Show(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

using Grab = base::Result<Image> (*)(const std::string&, double, int);

TEST(VideoioFrame, BothSourcesShowTheFrameAtTheTime) {
  struct Source {
    const char* name;
    Grab grab;
  } sources[] = {{"in-process", &AvFrame}, {"ffmpeg", &FfFrame}, {"frame", &Frame}};
  struct Case {
    double seconds;
    Colour want;
  } cases[] = {{0.3, Colour::kRed}, {1.5, Colour::kGreen}, {2.5, Colour::kBlue}, {0, Colour::kRed}};
  for (const auto& source : sources) {
    for (const auto& c : cases) {
      auto image = source.grab(Media::Get().colours_mp4(), c.seconds, 0);
      ASSERT_TRUE(image) << source.name << " " << c.seconds << ": " << image.error().message();
      ASSERT_EQ(image->width, 160);
      ASSERT_EQ(image->height, 120);
      ASSERT_EQ(image->rgba.size(), 160u * 120 * 4);
      Rgb got = ColourAt(*image, 80, 60);
      EXPECT_TRUE(Near(got, c.want)) << source.name << " at " << c.seconds << ": " << Show(got);
      // The fourth byte is the first pixel's alpha; video has no transparency here, so it must be
      // opaque.
      EXPECT_EQ(image->rgba[3], 255);
    }
  }
}

TEST(VideoioFrame, ScaledToTheLargestSideAndTurnedUpright) {
  for (Grab grab : {&AvFrame, &FfFrame}) {
    auto small = grab(Media::Get().colours_mp4(), 1.5, 40);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 40);
    // 160x120 with a largest side of 40 gives a height of 120 * 40 / 160 = 30.
    EXPECT_EQ(small->height, 30);

    // Stored left red, right blue; the portrait matrix turns it a quarter clockwise, so red is
    // on top.
    auto portrait = grab(Media::Get().phone_mov(), 0.5, 64);
    ASSERT_TRUE(portrait) << portrait.error().message();
    // Stored 320x180 turns into 180x320 before scaling, so the width is 180 * 64 / 320 = 36.
    // Scaling the stored size instead would give 64x36.
    EXPECT_EQ(portrait->width, 36);
    EXPECT_EQ(portrait->height, 64);
    Rgb top = ColourAt(*portrait, 18, 8);
    Rgb bottom = ColourAt(*portrait, 18, 56);
    EXPECT_TRUE(Near(top, Colour::kRed)) << Show(top);
    EXPECT_TRUE(Near(bottom, Colour::kBlue)) << Show(bottom);
  }
}

TEST(VideoioFrame, TimesPastTheEndStillGiveAFrame) {
  // ffmpeg finds nothing at 100 s and is asked again at 0; the decoder keeps the last picture.
  auto ff = FfFrame(Media::Get().colours_mp4(), 100, 0);
  ASSERT_TRUE(ff) << ff.error().message();
  EXPECT_TRUE(Near(ColourAt(*ff, 80, 60), Colour::kRed));
  auto av = AvFrame(Media::Get().colours_mp4(), 100, 0);
  ASSERT_TRUE(av) << av.error().message();
  EXPECT_TRUE(Near(ColourAt(*av, 80, 60), Colour::kBlue));
}

TEST(VideoioFrame, FailuresNameTheirCause) {
  const Media& m = Media::Get();
  for (const std::string& path : {m.audio_mp4(), m.empty_mp4(), m.truncated()}) {
    auto av = AvFrame(path, 0, 0);
    ASSERT_FALSE(av) << path;
    EXPECT_EQ(av.error().message(), "no video track AVFoundation can read") << path;
  }
  // Both tool paths are empty, which stands for missing programs, so the fall-back fails before it
  // probes the file.
  internal::Tools none;
  auto frame = internal::Frame(none, m.audio_mp4(), 0, 0);
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().Is(kNoFFmpeg));
  EXPECT_EQ(frame.error().message(),
            std::string(kNoFFmpegText) + " (no video track AVFoundation can read)");
  auto ff = FfFrame(m.audio_mp4(), 0, 0);
  ASSERT_FALSE(ff);
  EXPECT_EQ(ff.error().message(), "no video track");
}

TEST(VideoioFrame, FFmpegSeeksBeforeItsInputWithThreeDecimals) {
  TempDir dir;
  internal::Tools tools{testing::LoggingFFmpeg(dir), "/usr/bin/ffprobe"};
  auto image = internal::FfFrame(tools, Media::Get().colours_mp4(), 1.23456, 64);
  ASSERT_TRUE(image) << image.error().message();
  // The seek time 1.23456 is rounded to 1.235, and 160x120 limited to 64 becomes 64x48. One logged
  // line also shows that the first attempt succeeded without a retry at 0.
  EXPECT_EQ(testing::ReadFile(dir.Join("log")),
            "-v error -nostdin -ss 1.235 -protocol_whitelist file -format_whitelist " +
                std::string(internal::kFormats) + " -i file:" + Media::Get().colours_mp4() +
                " -frames:v 1 -vf scale=64:48 -f rawvideo -pix_fmt rgba -\n");
}

TEST(VideoioPoster, WritesAJpegInOneRename) {
  TempDir dir;
  const std::string destination = dir.Join("7.jpg");
  testing::WriteFile(destination, "old poster");
  ASSERT_TRUE(Poster(Media::Get().colours_mp4(), destination, 3.0, 64));
  std::string jpeg = testing::ReadFile(destination);
  ASSERT_GT(jpeg.size(), 4u);
  // A JPEG starts with the marker FF D8, followed by the FF of the next marker.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_FALSE(std::filesystem::exists(destination + ".tmp"));

  // A video without a picture leaves the destination alone.
  auto failed = Poster(Media::Get().audio_mp4(), destination, 1.0, 64);
  ASSERT_FALSE(failed);
  EXPECT_EQ(testing::ReadFile(destination), jpeg);
  // So does a folder that cannot be written.
  EXPECT_FALSE(Poster(Media::Get().colours_mp4(), dir.Join("missing/7.jpg"), 3.0, 64));
}

TEST(VideoioEncodeJPEG, RefusesAnEmptyImage) {
  EXPECT_FALSE(EncodeJPEG(Image{}, 82));
  // A 4x4 image needs 64 bytes, so three must be refused before the encoder reads past them.
  EXPECT_FALSE(EncodeJPEG(Image{.width = 4, .height = 4, .rgba = {1, 2, 3}}, 82));
}

// The count includes the descriptor the directory iterator itself holds, which is the same in both
// calls and cancels out.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(VideoioFrame, ManyGrabsLeaveNoChildOrDescriptorBehind) {
  (void)Media::Get();
  // Counted after Media::Get(), so that its one-time setup is not taken for a leak.
  const int before = OpenDescriptors();
  std::vector<std::jthread> workers;
  std::atomic<int> failures{0};
  constexpr int kThreads = 8;
  constexpr int kGrabs = 200;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Thread t takes every eighth index from t on. As 8 is even, a thread keeps to one source:
      // odd threads use ffmpeg, even ones the decoder. The times run from 0 to 2.9 s, inside the 3
      // s clip.
      for (int i = t; i < kGrabs; i += kThreads) {
        Grab grab = i % 2 ? &FfFrame : &AvFrame;
        if (!grab(Media::Get().colours_mp4(), 0.1 * (i % 30), 32)) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all grabs are finished before anything is counted.
  workers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child at all, not even a zombie
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace videoio
