/*
 * Runs Prepare on sample media and checks the method it picks, the streams of the finished copy,
 * the ffmpeg attempts and what remains on disk after an error or a cancellation. Tests that must
 * see or steer the attempts put LoggingFFmpeg in place of ffmpeg; its "log" file gains one line
 * per attempt, which Lines splits so that attempts can be counted or compared. Inspect reads a
 * finished copy back through the real ffprobe. Output is written to the destination plus
 * ".part.mp4", so the tests expect that name to be gone afterwards and an earlier destination to
 * survive a failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "videoio/fixtures.h"
#include "videoio/internal.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

namespace fs = std::filesystem;
using testing::LoggingFFmpeg;
using testing::Media;
using testing::TempDir;

// ffprobe's view of a finished copy: codec, pixel format, size, and the sound codec.
struct Copy {
  std::string video, pix_fmt, audio;
  int width = 0, height = 0;
};
// If ffprobe cannot be run or reports failure, the result is an empty Copy: the codec comparisons
// in the calling test then fail with a plain mismatch, and the JSON parser, which throws on
// malformed text, is not reached.
Copy Inspect(const std::string& path) {
  auto run = base::RunProcess(
      {"/usr/bin/ffprobe", "-v", "error", "-print_format", "json", "-show_streams", path});
  Copy copy;
  if (!run || !run->Success()) return copy;
  auto doc = nlohmann::json::parse(run->out);
  for (const auto& s : doc["streams"]) {
    // The emptiness test keeps the first video stream that has a codec name; later ones do not
    // overwrite its size and format.
    if (s.value("codec_type", "") == "video" && copy.video.empty()) {
      copy.video = s.value("codec_name", "");
      copy.pix_fmt = s.value("pix_fmt", "");
      copy.width = s.value("width", 0);
      copy.height = s.value("height", 0);
    }
    if (s.value("codec_type", "") == "audio" && copy.audio.empty())
      copy.audio = s.value("codec_name", "");
  }
  return copy;
}

// A final newline adds no empty entry: "a\nb\n" gives "a" and "b", because start then equals the
// text's size. The attempt counts below rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // An unterminated last line runs to the end of the text; start then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// From cheap to costly: copy both streams, copy the picture but re-encode the sound, re-encode
// both. The last case shows that Force::kYes converts even a file that could simply be copied. An
// empty audio name means that the copy has no sound track.
TEST(VideoioPrepare, ChoosesTheCheapestWorkingMethod) {
  const Media& m = Media::Get();
  struct Case {
    std::string source;
    Force force;
    Method want;
    const char* video;
    const char* audio;
  } cases[] = {
      {m.h264_aac(), Force::kNo, Method::kRewrap, "h264", "aac"},
      {m.hevc_mp4(), Force::kNo, Method::kRewrap, "hevc", ""},
      {m.h264_opus(), Force::kNo, Method::kRewrapVideo, "h264", "aac"},
      {m.vp9_webm(), Force::kNo, Method::kConvert, "h264", "aac"},
      {m.h264_aac(), Force::kYes, Method::kConvert, "h264", "aac"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's copy from satisfying the checks of the next.
    TempDir dir;
    const std::string destination = dir.Join("out.mp4");
    auto method = Prepare({}, c.source, destination, c.force);
    ASSERT_TRUE(method) << c.source << ": " << method.error().message();
    EXPECT_EQ(*method, c.want) << c.source;
    Copy copy = Inspect(destination);
    EXPECT_EQ(copy.video, c.video) << c.source;
    EXPECT_EQ(copy.audio, c.audio) << c.source;
    // Only a conversion passes -pix_fmt; a copied picture keeps the format of its source.
    if (c.want == Method::kConvert) {
      EXPECT_EQ(copy.pix_fmt, "yuv420p");
    }
    EXPECT_FALSE(fs::exists(destination + ".part.mp4"));
  }
}

TEST(VideoioPrepare, RunsTheExactCommandLines) {
  const Media& m = Media::Get();
  TempDir dir;
  internal::Tools tools{LoggingFFmpeg(dir), "/usr/bin/ffprobe"};
  const std::string destination = dir.Join("copy.mp4");
  const std::string input =
      "-protocol_whitelist file -format_whitelist " + std::string(internal::kFormats) + " -i file:";
  // The three calls share one log, so its lines follow the call order: one for each of the two
  // copies and two for the conversion, four in all. The later calls also replace a copy that
  // already exists.
  ASSERT_TRUE(internal::Prepare(tools, {}, m.h264_aac(), destination, Force::kNo));
  ASSERT_TRUE(internal::Prepare(tools, {}, m.hevc_mp4(), destination, Force::kNo));
  ASSERT_TRUE(internal::Prepare(tools, {}, m.vp9_webm(), destination, Force::kNo));
  auto lines = Lines(testing::ReadFile(dir.Join("log")));
  const std::string tail = " -movflags +faststart -f mp4 file:" + destination + ".part.mp4";
  // The backslash before each comma reaches ffmpeg, where a bare comma would end the scale filter
  // and start another.
  const std::string conversion =
      "-vf scale=w=min(1920\\,iw):h=min(1920\\,ih):force_original_aspect_ratio=decrease:"
      "force_divisible_by=2 -pix_fmt yuv420p";
  std::vector<std::string> want = {
      "-v error -nostdin -y " + input + m.h264_aac() +
          " -map 0:v:0 -map 0:a:0? -c:v copy -c:a copy" + tail,
      "-v error -nostdin -y " + input + m.hevc_mp4() +
          " -map 0:v:0 -map 0:a:0? -c:v copy -tag:v hvc1 -c:a copy" + tail,
      // The hardware encoder is absent here: that attempt fails at once, libx264 follows.
      "-v error -nostdin -y " + input + m.vp9_webm() + " -map 0:v:0 -map 0:a:0? " + conversion +
          " -c:v h264_videotoolbox -b:v 8M -c:a aac -b:a 160k" + tail,
      "-v error -nostdin -y " + input + m.vp9_webm() + " -map 0:v:0 -map 0:a:0? " + conversion +
          " -c:v libx264 -preset veryfast -crf 21 -c:a aac -b:a 160k" + tail,
  };
  // Comparing whole lists also catches an extra, missing or reordered attempt, not just a changed
  // option.
  EXPECT_EQ(lines, want);
}

// Attempts whose command line contains fail_when fail. With "-c:a copy" the full copy fails and
// the sound-only re-encode succeeds: 2 attempts. With "-c:v copy" both copying attempts fail, then
// the absent hardware encoder, and libx264 succeeds: 4 attempts.
TEST(VideoioPrepare, AFailedCopyFallsBackToSoundThenConversion) {
  const Media& m = Media::Get();
  struct Case {
    const char* fail_when;
    Method want;
    size_t attempts;
  } cases[] = {
      {"-c:a copy", Method::kRewrapVideo, 2},
      {"-c:v copy", Method::kConvert, 4},
  };
  for (const auto& c : cases) {
    TempDir dir;
    internal::Tools tools{LoggingFFmpeg(dir, c.fail_when), "/usr/bin/ffprobe"};
    auto method = internal::Prepare(tools, {}, m.h264_aac(), dir.Join("out.mp4"), Force::kNo);
    ASSERT_TRUE(method) << method.error().message();
    EXPECT_EQ(*method, c.want);
    EXPECT_EQ(Lines(testing::ReadFile(dir.Join("log"))).size(), c.attempts);
  }
  // Every attempt failing answers the last one's first error line.
  TempDir dir;
  // "-map" stands in the command line of each kind of attempt, so none can succeed.
  internal::Tools tools{LoggingFFmpeg(dir, "-map"), "/usr/bin/ffprobe"};
  // The existing file shows that a failed run leaves the destination's content as it was.
  testing::WriteFile(dir.Join("out.mp4"), "kept");
  auto method = internal::Prepare(tools, {}, m.h264_aac(), dir.Join("out.mp4"), Force::kNo);
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().message(), "ffmpeg: copy failed here");
  EXPECT_EQ(testing::ReadFile(dir.Join("out.mp4")), "kept");
  EXPECT_FALSE(fs::exists(dir.Join("out.mp4.part.mp4")));
}

TEST(VideoioPrepare, ErrorsBeforeAnyAttempt) {
  const Media& m = Media::Get();
  TempDir dir;
  auto cover = Prepare({}, m.cover_art(), dir.Join("a.mp4"), Force::kNo);
  ASSERT_FALSE(cover);
  EXPECT_EQ(cover.error().message(), "no video track");

  // Default Tools hold empty paths. Forcing a conversion still needs ffmpeg itself, so the error
  // is kNoFFmpeg.
  auto missing = internal::Prepare({}, {}, m.h264_aac(), dir.Join("a.mp4"), Force::kYes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNoFFmpeg));
  // With ffmpeg present but no ffprobe, an unforced call fails the same way.
  auto no_probe =
      internal::Prepare({"/usr/bin/ffmpeg", ""}, {}, m.h264_aac(), dir.Join("a.mp4"), Force::kNo);
  ASSERT_FALSE(no_probe);
  EXPECT_TRUE(no_probe.error().Is(kNoFFmpeg));
  auto unreadable = Prepare({}, m.empty_mp4(), dir.Join("a.mp4"), Force::kNo);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("ffprobe: "))
      << unreadable.error().message();
  // The calls above share this folder, so it must still be empty: no copy and no partial file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(VideoioPrepare, CancellingKillsFFmpegAndLeavesTheDestinationAlone) {
  TempDir dir;
  // Long enough that the conversion is still running when it is cancelled.
  const std::string source = dir.Join("long.webm");
  // 20 seconds at 30 frames per second make 600 frames to convert.
  ASSERT_TRUE(
      testing::RunFFmpeg({"-f", "lavfi", "-i", "testsrc=s=640x360:r=30:d=20", "-c:v", "libvpx-vp9",
                          "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k", source}));
  const std::string destination = dir.Join("out.mp4");
  testing::WriteFile(destination, "previous copy");

  std::stop_source stop;
  // A placeholder distinct from a cancellation, so the check below cannot pass unless the worker
  // has stored its own result.
  base::Result<Method> result = base::Fail("not run");
  std::jthread worker(
      [&] { result = Prepare(base::Cancel(stop.get_token()), source, destination, Force::kNo); });
  // Cancel once the conversion has begun writing.
  for (int i = 0; i < 2000 && !fs::exists(destination + ".part.mp4"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.request_stop();
  // Joining first makes it safe to read result, which the worker writes, and ensures that Prepare
  // has returned before the files are checked.
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::kCancelled)) << result.error().message();
  EXPECT_EQ(testing::ReadFile(destination), "previous copy");
  EXPECT_FALSE(fs::exists(destination + ".part.mp4"));
}

TEST(VideoioPrepare, NoAttemptStartsAfterCancelling) {
  // Cancelled during the first attempt of each kind: the answer is the cancellation, the stalled
  // attempt is killed (left alone it would finish and succeed), and no fall-back follows.
  struct Case {
    const char* stall_when;
    // Forcing skips the copying attempts, which makes the hardware encoder the first attempt of
    // that case.
    Force force;
  } cases[] = {{"-c:a copy", Force::kNo}, {"h264_videotoolbox", Force::kYes}};
  for (const auto& c : cases) {
    TempDir dir;
    internal::Tools tools{LoggingFFmpeg(dir, "", c.stall_when), "/usr/bin/ffprobe"};
    const std::string destination = dir.Join("out.mp4");
    const std::string& source = Media::Get().h264_aac();
    // The stop source and the folder are declared before the canceller, whose destructor joins its
    // thread, so both outlive it even when an assertion returns early.
    std::stop_source stop;
    // Cancels once the stalled attempt has started.
    std::jthread canceller([&] {
      for (int i = 0; i < 6000 && !fs::exists(dir.Join("log")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The log only shows that the attempt has begun; the pause gives it time to reach the stall.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    auto method =
        internal::Prepare(tools, base::Cancel(stop.get_token()), source, destination, c.force);
    ASSERT_FALSE(method) << c.stall_when;
    EXPECT_TRUE(method.error().Is(base::kCancelled)) << method.error().message();
    EXPECT_EQ(method.error().message(), "context canceled");
    // One line in the log means that no second attempt was started.
    EXPECT_EQ(Lines(testing::ReadFile(dir.Join("log"))).size(), 1u) << c.stall_when;
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(destination + ".part.mp4"));
  }
}

// Each side is limited to the smaller of 1920 and its own length, so nothing is enlarged.
// 4000x3000 shrinks by 0.48 to 1920x1440, and 1500x2500 by 0.768 to 1152x1920. 1000x700 stays as
// it is, while 1001x701 loses a pixel each way to become even.
TEST(VideoioPrepare, ConversionFitsInto1920WithEvenSides) {
  struct Case {
    int width, height;
    int want_width, want_height;
  } cases[] = {
      {4000, 3000, 1920, 1440},
      {1500, 2500, 1152, 1920},
      {1000, 700, 1000, 700},
      {1001, 701, 1000, 700},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string source = dir.Join("in.mkv");
    // Two frames per second for half a second is a single frame, enough to check the size.
    ASSERT_TRUE(testing::RunFFmpeg(
        {"-f", "lavfi", "-i", fmt::format("color=c=gray:s={}x{}:r=2:d=0.5", c.width, c.height),
         "-c:v", "ffv1", source}));
    auto method = Prepare({}, source, dir.Join("out.mp4"), Force::kNo);
    ASSERT_TRUE(method) << method.error().message();
    EXPECT_EQ(*method, Method::kConvert);
    Copy copy = Inspect(dir.Join("out.mp4"));
    EXPECT_EQ(copy.width, c.want_width) << c.width << "x" << c.height;
    EXPECT_EQ(copy.height, c.want_height) << c.width << "x" << c.height;
  }
}

TEST(VideoioCodecs, ReadsThemThroughFFprobe) {
  auto codecs = Codecs(Media::Get().vp9_webm());
  ASSERT_TRUE(codecs);
  EXPECT_EQ(codecs->video, "vp9");
  EXPECT_EQ(codecs->audio, "opus");
  // Reading codecs has no in-process route here: without ffprobe it fails even for a good file.
  auto missing = internal::Codecs({}, Media::Get().vp9_webm());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNoFFmpeg));
}

}  // namespace
}  // namespace videoio
