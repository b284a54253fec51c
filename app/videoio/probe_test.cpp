/*
 * Checks video metadata read by two independent routes, AvProbe in process and FfProbe through the
 * external tool, and by Probe, which combines them. Files are probed both ways and compared
 * through ExpectSame, while selected fields are also held against literal values, since two
 * readers could agree on a wrong answer. Other tests generate a clip per container, feed in files
 * that hold no usable video, and pass empty Tools to see what works without ffprobe.
 */
#include <gtest/gtest.h>

#include "videoio/fixtures.h"
#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

using testing::Media;

// Builds the instant from calendar parts as UTC, so expected creation times do not depend on the
// machine's time zone.
Time Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return Time(std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
              std::chrono::minutes(mm) + std::chrono::seconds(ss));
}

void ExpectSame(const Info& a, const Info& b, const std::string& what) {
  EXPECT_EQ(a.width, b.width) << what;
  EXPECT_EQ(a.height, b.height) << what;
  EXPECT_NEAR(a.duration, b.duration, 0.05) << what;
  EXPECT_EQ(a.created, b.created) << what;
  EXPECT_EQ(a.camera, b.camera) << what;
  EXPECT_EQ(a.has_gps, b.has_gps) << what;
  EXPECT_NEAR(a.lat, b.lat, 1e-4) << what;
  EXPECT_NEAR(a.lon, b.lon, 1e-4) << what;
}

TEST(VideoioProbe, ReadsAPhoneRecordingUprightWithItsTags) {
  auto info = AvProbe(Media::Get().phone_mov());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->width, 180);  // stored 320 x 180, turned a quarter by the matrix
  EXPECT_EQ(info->height, 320);
  EXPECT_NEAR(info->duration, 1.0, 0.05);
  EXPECT_EQ(info->created, Utc(2021, 5, 6, 7, 8, 9));
  // The camera name is the make and the model joined by a space.
  EXPECT_EQ(info->camera, "Apple iPhone 12");
  EXPECT_TRUE(info->has_gps);
  EXPECT_DOUBLE_EQ(info->lat, 48.8584);
  EXPECT_DOUBLE_EQ(info->lon, 2.2945);
}

TEST(VideoioProbe, InProcessAndFFprobeAgree) {
  const Media& m = Media::Get();
  for (const std::string& path : {m.phone_mov(), m.xyz_mp4(), m.loci_mp4(), m.colours_mp4(),
                                  m.vp9_webm(), m.h264_aac(), m.hevc_mp4()}) {
    auto av = AvProbe(path);
    auto ff = FfProbe(path);
    ASSERT_TRUE(av) << path << ": " << av.error().message();
    ASSERT_TRUE(ff) << path << ": " << ff.error().message();
    ExpectSame(*av, *ff, path);
    // Probe returns the in-process answer when there is one, so this comparison also covers the
    // combined route.
    auto probe = Probe(path);
    ASSERT_TRUE(probe);
    ExpectSame(*probe, *av, path);
  }
  // Agreement alone does not prove a location right, so the two ways of storing one are checked
  // against known coordinates too.
  auto xyz = AvProbe(m.xyz_mp4());
  ASSERT_TRUE(xyz);
  EXPECT_TRUE(xyz->has_gps);
  EXPECT_DOUBLE_EQ(xyz->lat, 35.6895);
  auto loci = AvProbe(m.loci_mp4());
  ASSERT_TRUE(loci);
  EXPECT_TRUE(loci->has_gps);
  EXPECT_NEAR(loci->lat, 37.5, 1e-4);
  EXPECT_NEAR(loci->lon, -122.5, 1e-4);
  auto webm = AvProbe(m.vp9_webm());
  ASSERT_TRUE(webm);
  EXPECT_EQ(webm->width, 320);
  EXPECT_EQ(webm->height, 240);
  EXPECT_NEAR(webm->duration, 2.0, 0.1);
}

TEST(VideoioProbe, EveryAcceptedContainerIsReadBothWays) {
  // The demuxers FFmpeg is allowed must cover every video extension we accept.
  struct Case {
    // The name picks the container by its extension unless the codec options name a format with
    // -f.
    const char* name;
    std::vector<std::string> codec;
  } cases[] = {
      {"a.mts", {"-c:v", "libx264", "-preset", "ultrafast"}},
      {"a.m2ts", {"-c:v", "mpeg2video", "-f", "mpegts"}},
      {"a.avi", {"-c:v", "mpeg4"}},
      {"a.mkv", {"-c:v", "libx264", "-preset", "ultrafast"}},
      {"a.flv", {"-c:v", "flv"}},
      {"a.mpg", {"-c:v", "mpeg2video"}},
      {"a.mpeg", {"-c:v", "mpeg1video", "-r", "25", "-f", "mpeg1video"}},
      {"a.wmv", {"-c:v", "wmv2"}},
      {"a.ogv", {"-c:v", "libtheora"}},
      {"a.3gp", {"-c:v", "h263", "-s", "176x144"}},
      {"a.m4v", {"-c:v", "libx264", "-preset", "ultrafast", "-f", "mp4"}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // Ties the table to the accepted extensions: a name that IsVideo refuses does not belong here.
    ASSERT_TRUE(IsVideo(c.name));
    const std::string path = dir.Join(c.name);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=s=176x144:r=10:d=1"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    // The output path goes last because ffmpeg applies options to the file that follows them.
    args.push_back(path);
    ASSERT_TRUE(testing::RunFFmpeg(args)) << c.name;
    auto av = AvProbe(path);
    ASSERT_TRUE(av) << c.name << ": " << av.error().message();
    auto ff = FfProbe(path);
    ASSERT_TRUE(ff) << c.name << ": " << ff.error().message();
    EXPECT_EQ(av->width, 176) << c.name;
    EXPECT_EQ(av->height, 144) << c.name;
    EXPECT_EQ(ff->width, 176) << c.name;
    // Being probed is not enough; both routes must also decode a picture. Half a second lies
    // inside the one-second clip, and 88 is half its width of 176.
    auto frame = AvFrame(path, 0.5, 88);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    EXPECT_EQ(frame->width, 88) << c.name;
    auto ff_frame = FfFrame(path, 0.5, 88);
    ASSERT_TRUE(ff_frame) << c.name << ": " << ff_frame.error().message();
    EXPECT_EQ(ff_frame->width, 88) << c.name;
  }
}

TEST(VideoioProbe, CameraNamesThatAreNotUtf8AreRepairedBothWays) {
  testing::TempDir dir;
  const std::string path = dir.Join("latin1.mov");
  // The bytes f6 and e4 are Latin-1 letters and are not valid UTF-8 where they stand.
  ASSERT_TRUE(testing::RunFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=0.4", "-c:v",
                                  "libx264", "-preset", "ultrafast", "-metadata", "make=Sch\xf6n",
                                  "-metadata", "model=K\xe4mera", path}));
  auto av = AvProbe(path);
  auto ff = FfProbe(path);
  ASSERT_TRUE(av) << av.error().message();
  ASSERT_TRUE(ff) << ff.error().message();
  // Each bad byte becomes one U+FFFD, written EF BF BD in UTF-8, and the letters around it
  // survive.
  EXPECT_EQ(av->camera, "Sch\xEF\xBF\xBDn K\xEF\xBF\xBDmera");
  EXPECT_EQ(ff->camera, av->camera);
}

// Each path is probed in process and then through Probe, whose answer comes from ffprobe once the
// first route has failed. A null probe text means that only the "ffprobe: " prefix is checked, as
// the rest is the tool's own wording.
TEST(VideoioProbe, FilesThatAreNoVideoFailWithTheirReason) {
  const Media& m = Media::Get();
  struct Case {
    std::string path;
    const char* in_process;
    const char* probe;  // the combined answer, through ffprobe
  } cases[] = {
      {m.audio_mp4(), "no video track AVFoundation can read", "no video track"},
      {m.cover_art(), "no video track AVFoundation can read", "no video track"},
      {m.empty_mp4(), "not a readable video", nullptr},
      {m.truncated(), "not a readable video", nullptr},
      {"/nonexistent/clip.mov", "not a readable video", nullptr},
  };
  for (const auto& c : cases) {
    auto av = AvProbe(c.path);
    ASSERT_FALSE(av) << c.path;
    EXPECT_EQ(av.error().message(), c.in_process) << c.path;
    auto probe = Probe(c.path);
    ASSERT_FALSE(probe) << c.path;
    if (c.probe) {
      EXPECT_EQ(probe.error().message(), c.probe) << c.path;
    } else {
      EXPECT_TRUE(probe.error().message().starts_with("ffprobe: ")) << probe.error().message();
    }
    // ffprobe is installed here, so a bad file must not be reported as a missing tool.
    EXPECT_FALSE(probe.error().Is(kNoFFmpeg));
  }
}

TEST(VideoioProbe, WithoutFFprobeTheInProcessErrorIsKept) {
  // Default Tools have empty paths, which stand for programs that were not found.
  internal::Tools none;
  auto probe = internal::Probe(none, Media::Get().empty_mp4());
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().Is(kNoFFmpeg));
  EXPECT_EQ(probe.error().message(),
            "this video format needs ffmpeg, which is not installed (not a readable video)");
  // This file is readable in process, yet asking for ffprobe directly still fails, with the plain
  // text and no added reason.
  auto ff = internal::FfProbe(none, Media::Get().colours_mp4());
  ASSERT_FALSE(ff);
  EXPECT_TRUE(ff.error().Is(kNoFFmpeg));
  EXPECT_EQ(ff.error().message(), kNoFFmpegText);
  // A readable video needs no tool at all.
  EXPECT_TRUE(internal::Probe(none, Media::Get().colours_mp4()));
}

}  // namespace
}  // namespace videoio
