// The pieces of the video pipeline that need no video: Live Photo stills, frame counts, distinct
// faces and geometry scaling.
#include "scanner/video_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scanner/media_test_util.h"

namespace scanner {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(LiveStill, EveryStillExtensionAsARegularFileBesideTheMovie) {
  struct Case {
    const char* still;  // created beside "IMG_0001.MOV"; empty: nothing
    bool dir = false;   // created as a folder instead
    bool found;
  } cases[] = {
      {"IMG_0001.heic", false, true},
      {"IMG_0001.HEIC", false, true},
      {"IMG_0001.jpg", false, true},
      {"IMG_0001.JPG", false, true},
      {"IMG_0001.jpeg", false, true},
      {"IMG_0001.JPEG", false, true},
      {"IMG_0001.heif", false, true},
      {"IMG_0001.HEIF", false, true},
      {"IMG_0001.Heic", false, false},
      {"IMG_0001.png", false, false},
      {"IMG_0002.jpg", false, false},
      {"IMG_0001.jpg", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.still);
    TempDir tmp;
    const std::string dir = tmp.Join("a.b");  // a dot in the folder is not the extension
    std::filesystem::create_directories(dir);
    if (*c.still) {
      if (c.dir) {
        std::filesystem::create_directories(dir + "/" + c.still);
      } else {
        WriteFile(dir + "/" + c.still, "x");
      }
    }
    EXPECT_EQ(HasLiveStill(dir + "/IMG_0001.MOV"), c.found);
  }
  TempDir tmp;
  WriteFile(tmp.Join("a.b/IMG.jpg"), "x");
  EXPECT_TRUE(HasLiveStill(tmp.Join("a.b/IMG")));    // no extension at all
  EXPECT_FALSE(HasLiveStill(tmp.Join("a.b/clip")));  // the folder's name is no still
}

TEST(VideoFrames, CountByDuration) {
  struct Case {
    double seconds;
    int frames;
  } cases[] = {{0, 1}, {1.99, 1}, {2, 3}, {2.9, 3}, {29.9, 3}, {30, 5}, {3600, 5}};
  for (const Case& c : cases) EXPECT_EQ(VideoFrameCount(c.seconds), c.frames) << c.seconds;
}

faces::Face WithEmbedding(double quality, std::vector<float> embedding, double x = 0) {
  faces::Face f;
  f.Quality = quality;
  f.Embedding = std::move(embedding);
  f.Box = {x, 0, 10, 10};
  return f;
}

TEST(VideoFaces, DistinctFacesKeepTheBestOfEachPerson) {
  // Unit vectors at a given dot product with (1, 0).
  auto at = [](double dot) {
    return std::vector<float>{static_cast<float>(dot),
                              static_cast<float>(std::sqrt(1 - dot * dot))};
  };
  struct Case {
    const char* name;
    std::vector<faces::Face> in;
    std::vector<double> kept_x;  // the kept faces, by their box's x, in order
  } cases[] = {
      {"same person at 0.5: the better one",
       {WithEmbedding(0.4, {1, 0}, 1), WithEmbedding(0.9, at(0.5), 2)},
       {2}},
      {"0.44 apart: both, best first",
       {WithEmbedding(0.4, {1, 0}, 1), WithEmbedding(0.9, at(0.44), 2)},
       {2, 1}},
      {"equal quality keeps frame order",
       {WithEmbedding(0.5, {1, 0}, 1), WithEmbedding(0.5, {0, 1}, 2),
        WithEmbedding(0.5, {1, 0}, 3)},
       {1, 2}},
      {"no embedding never matches",
       {WithEmbedding(0.5, {}, 1), WithEmbedding(0.4, {}, 2), WithEmbedding(0.3, {1, 0}, 3)},
       {1, 2, 3}},
      {"different lengths never match",
       {WithEmbedding(0.5, {1, 0}, 1), WithEmbedding(0.4, {1, 0, 0}, 2)},
       {1, 2}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> got;
    for (const faces::Face& f : DistinctFaces(c.in)) got.push_back(f.Box.X);
    EXPECT_EQ(got, c.kept_x) << c.name;
  }
}

TEST(VideoFaces, GeometryScalesBackToTheWholePicture) {
  faces::Face f;
  f.Box = {100, 50, 200, 250};
  for (int i = 0; i < 5; ++i) f.Landmarks[i] = {10.0 * i, 20.0 * i};
  std::vector<faces::Face> found{f};
  ScaleFaces(found, 1.2);
  EXPECT_DOUBLE_EQ(found[0].Box.X, 120);
  EXPECT_DOUBLE_EQ(found[0].Box.Y, 60);
  EXPECT_DOUBLE_EQ(found[0].Box.W, 240);
  EXPECT_DOUBLE_EQ(found[0].Box.H, 300);
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(found[0].Landmarks[i].X, 12.0 * i);
    EXPECT_DOUBLE_EQ(found[0].Landmarks[i].Y, 24.0 * i);
  }
}

// What the walk saw as a video may be replaced before the pipeline reads it.
TEST(VideoFile, ALinkOrFifoInItsPlaceIsRefusedWithoutBlocking) {
  TempDir tmp;
  const std::string real = tmp.Join("real.mp4");
  testing::WriteVideo(real, 1, 64, 64);
  ASSERT_EQ(::symlink(real.c_str(), tmp.Join("link.mp4").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("fifo.mp4").c_str(), 0600), 0);
  for (const char* name : {"link.mp4", "fifo.mp4", "gone.mp4"}) {
    SCOPED_TRACE(name);
    Pending p{1, tmp.Join(name), 100, 1, 0, "pending"};
    FileResult r = ProcessVideo({}, p, nullptr, tmp.Join("thumb.jpg"));
    EXPECT_EQ(r.status, "failed");
    EXPECT_TRUE(r.transient);
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("thumb.jpg")));
  }
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  Pending p{1, real,     st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            0, "pending"};
  FileResult r = ProcessVideo({}, p, nullptr, tmp.Join("thumb.jpg"));
  EXPECT_EQ(r.status, "done") << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("thumb.jpg")));
  EXPECT_FALSE(r.analysed);
}

// A job paused or cancelled while a video is in work, in its frames or in its content hash: the
// video has not failed and leaves no poster behind; its row waits for the next scan as it was.
TEST(VideoFile, InterruptedByTheJobsEndIsNoFailure) {
  TempDir tmp;
  auto engine = testing::StandInEngine(tmp);
  ASSERT_TRUE(engine);
  const std::string video = tmp.Join("clip.mov");
  testing::WriteVideo(video, 1, 64, 64);
  struct stat st;
  ASSERT_EQ(::stat(video.c_str(), &st), 0);
  Pending p{1, video,    st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            0, "pending"};
  std::stop_source stop;
  stop.request_stop();
  const base::Cancel cancelled(stop.get_token());
  for (const faces::Engine* with : {engine.get(), static_cast<const faces::Engine*>(nullptr)}) {
    SCOPED_TRACE(with ? "faces" : "content hash");
    FileResult r = ProcessVideo(cancelled, p, with, tmp.Join("thumb.jpg"));
    EXPECT_TRUE(r.interrupted);
    EXPECT_NE(r.status, "failed");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.analysed);
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("thumb.jpg")));
  }
}

}  // namespace
}  // namespace scanner
