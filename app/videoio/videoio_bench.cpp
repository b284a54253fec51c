// Video access beside the ffmpeg tools, measured in the same run on the same files:
//   probe      in-process AvProbe    vs  the ffprobe command (JSON of format and streams)
//   frame      in-process AvFrame    vs  ffmpeg -ss T -i F -frames:v 1 -vf scale=1600:900 (RGBA)
//   location   bytes UdtaLocation read  vs  the file's size
// Usage: videoio_bench SCRATCH_DIR [ROUNDS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "videoio/fixtures.h"
#include "videoio/videoio.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using videoio::testing::RunFFmpeg;

// The period has a double count, so fractions of a millisecond survive the conversion from the
// clock's integer ticks.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Ends the whole program with status 1 on a failed status. It guards the making of the clips,
// without which nothing can be measured.
void Must(base::Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

// The kernel's count runs from the start of the process, so one reading means nothing alone:
// callers subtract an earlier one. RUSAGE_SELF leaves child processes out, which is why faults are
// shown for the in-process frames and not for the ffmpeg command.
long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

}  // namespace

// Exit status: 2 for a missing argument, 1 when a clip, probe or frame fails, 0 after the full
// report.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: videoio_bench SCRATCH_DIR [ROUNDS]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  // atoi gives 0 for text that is not a number; the lower bound of 1 keeps the divisions by rounds
  // valid.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  fs::create_directories(dir);

  // A 1080p H.264 phone-like clip (10 s) with its place in a \xA9xyz item, a tagged QuickTime
  // clip and a VP9 clip.
  const std::string hd = (dir / "hd.mp4").string();
  const std::string mov = (dir / "tagged.mov").string();
  const std::string webm = (dir / "clip.webm").string();
  // The presence of hd.mp4 stands for all three clips, so later runs reuse them. After changing a
  // recipe below, delete hd.mp4 or use another folder.
  if (!fs::exists(hd)) {
    // At 30 frames a second, -g 60 puts keyframes at most 2 s apart, so a grab at 2.5 s may have
    // to decode frames leading up to it.
    Must(RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=10", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-fflags",
                    "+bitexact", "-map_metadata", "-1", "-f", "mp4", hd}),
         "make hd.mp4");
    // Edits the finished file, so it has to follow the encode.
    Must(videoio::testing::ReplaceUdta(
             hd, videoio::testing::BoxBytes("\xA9xyz",
                                            videoio::testing::XyzPayload("+35.6895+139.6917/"))),
         "place in hd.mp4");
    // The MOV muxer writes the com.apple.quicktime keys only with use_metadata_tags.
    Must(RunFFmpeg({"-f", "lavfi", "-i", "testsrc=s=1280x720:r=30:d=5", "-c:v", "libx264",
                    "-preset", "ultrafast", "-movflags", "use_metadata_tags", "-metadata",
                    "com.apple.quicktime.location.ISO6709=+48.8584+002.2945+035.000/", "-metadata",
                    "com.apple.quicktime.make=Apple", "-metadata",
                    "com.apple.quicktime.model=iPhone 12", "-metadata",
                    "creation_time=2021-05-06T07:08:09Z", mov}),
         "make tagged.mov");
    Must(RunFFmpeg({"-f", "lavfi", "-i", "testsrc=s=1280x720:r=30:d=5", "-c:v", "libvpx-vp9",
                    "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", webm}),
         "make clip.webm");
  }
  const std::vector<std::string> files = {hd, mov, webm};
  const std::string ffprobe = videoio::Tool("ffprobe");
  const std::string ffmpeg = videoio::Tool("ffmpeg");

  std::printf("probe (%d rounds over %zu files)\n", rounds, files.size());
  double ours_total = 0, ref_total = 0;
  for (const auto& f : files) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (!videoio::AvProbe(f)) return std::fprintf(stderr, "AvProbe %s failed\n", f.c_str()), 1;
    }
    double ours = Ms(Clock::now() - t0) / rounds;
    t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      // Each round pays for starting a process, as a real call of the tool does. The JSON is
      // captured but not parsed.
      auto run = base::RunProcess({ffprobe, "-v", "error", "-print_format", "json", "-show_format",
                                   "-show_streams", "--", f});
      if (!run || !run->Success()) return std::fprintf(stderr, "ffprobe failed\n"), 1;
    }
    double ref = Ms(Clock::now() - t0) / rounds;
    ours_total += ours;
    ref_total += ref;
    std::printf("  %-12s in-process %8.2f ms   ffprobe %8.2f ms   %6.1fx\n",
                fs::path(f).filename().c_str(), ours, ref, ref / ours);
  }
  // The ratio of the sums, not the mean of the ratios: 1 and 3 ms against 40 and 60 ms give 100 /
  // 4 = 25x, where the mean of 40x and 20x would be 30x.
  std::printf("  %-12s in-process %8.2f ms   ffprobe %8.2f ms   %6.1fx\n", "all", ours_total,
              ref_total, ref_total / ours_total);

  // Frames cost more than probes, so they get a quarter of the rounds: 20 gives 5, and 3 gives 1
  // instead of 0.
  const int frame_rounds = std::max(1, rounds / 4);
  std::printf("frame at 2.5 s, largest side 1600, from 1080p H.264 (%d rounds)\n", frame_rounds);
  {
    long faults = MinorFaults();
    auto t0 = Clock::now();
    for (int i = 0; i < frame_rounds; ++i) {
      auto image = videoio::AvFrame(hd, 2.5, 1600);
      // 1920x1080 limited to 1600 becomes 1600x900, the size the ffmpeg command below is told to
      // produce, so both sides do the same scaling.
      if (!image || image->width != 1600) return std::fprintf(stderr, "AvFrame failed\n"), 1;
    }
    double ours = Ms(Clock::now() - t0) / frame_rounds;
    long ours_faults = (MinorFaults() - faults) / frame_rounds;
    t0 = Clock::now();
    for (int i = 0; i < frame_rounds; ++i) {
      auto run = base::RunProcess({ffmpeg, "-v", "error", "-nostdin", "-ss", "2.500", "-i", hd,
                                   "-frames:v", "1", "-vf", "scale=1600:900", "-f", "rawvideo",
                                   "-pix_fmt", "rgba", "-"});
      // A complete RGBA picture is 1600 * 900 * 4 = 5,760,000 bytes; a shorter output counts as a
      // failure even when ffmpeg exits with success.
      if (!run || !run->Success() || run->out.size() < 1600u * 900 * 4) {
        return std::fprintf(stderr, "ffmpeg frame failed\n"), 1;
      }
    }
    double ref = Ms(Clock::now() - t0) / frame_rounds;
    // Times the library's own fall-back, which does more than the single command above.
    t0 = Clock::now();
    for (int i = 0; i < frame_rounds; ++i) {
      if (!videoio::FfFrame(hd, 2.5, 1600)) return std::fprintf(stderr, "FfFrame failed\n"), 1;
    }
    double fallback = Ms(Clock::now() - t0) / frame_rounds;
    std::printf("  in-process %8.2f ms (%ld page faults/grab)   ffmpeg command %8.2f ms   %5.1fx\n",
                ours, ours_faults, ref, ref / ours);
    std::printf("  our ffmpeg fall-back (ffprobe + ffmpeg) %8.2f ms\n", fallback);
  }

  std::printf("location reader: bytes read against file size\n");
  for (const auto& f : files) {
    uint64_t touched = 0;
    // Finding no place is a normal result here and only drops the suffix from the row.
    auto place = videoio::UdtaLocation(f, &touched);
    std::printf("  %-12s %8llu bytes of %10llu (%.5f%%)%s\n", fs::path(f).filename().c_str(),
                static_cast<unsigned long long>(touched),
                static_cast<unsigned long long>(fs::file_size(f)),
                100.0 * static_cast<double>(touched) / static_cast<double>(fs::file_size(f)),
                place ? "  place found" : "");
  }
  return 0;
}
