/*
 * Builds the media the tests run on: ffmpeg generates small synthetic clips in one temporary
 * folder, and some then have their MP4 boxes rewritten as bytes. Media::Get hands out lazy paths,
 * so a clip is made the first time its path is asked for and reused afterwards. The byte builders
 * nest from the inside out, payload first, then the box around it. A maker whose ffmpeg run or box
 * edit fails aborts the process.
 */
#include "videoio/fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>

#include "base/process.h"

namespace videoio::testing {

// Fixed options come first: no reading of standard input, and overwriting allowed. A failure to
// run the process and a failed exit both become errors, the second carrying ffmpeg's own standard
// error.
base::Status RunFFmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::RunProcess(argv);
  if (!run) return base::Fail(run.error());
  if (!run->Success()) return base::Fail(base::Errorf("ffmpeg failed: {}", run->err));
  return base::Ok();
}

// Writes a shell script that appends its arguments to `log` as one line, then runs the real
// ffmpeg. The match texts and the folder's path go inside single quotes, so they must not contain
// one. When both texts match, the failure comes first and the stall is not reached.
std::string LoggingFFmpeg(const TempDir& dir, const std::string& fail_when,
                          const std::string& stall_when) {
  std::string path = dir.Join("ffmpeg");
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + dir.Join("log") + "'\n";
  if (!fail_when.empty()) {
    script += "case \"$*\" in *'" + fail_when + "'*) echo 'copy failed here' >&2; exit 1;; esac\n";
  }
  if (!stall_when.empty()) {
    script += "case \"$*\" in *'" + stall_when + "'*) sleep 60;; esac\n";
  }
  script += "exec /usr/bin/ffmpeg \"$@\"\n";
  WriteFile(path, script);
  chmod(path.c_str(), 0755);
  return path;
}

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string Be64(uint64_t v) {
  return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v));
}

// The size counts the 8 header bytes, so "isom" gives 12. `type` has to be four bytes, or a reader
// would take the payload from the wrong place.
std::string BoxBytes(std::string_view type, std::string_view payload) {
  return Be32(static_cast<uint32_t>(payload.size() + 8)) + std::string(type) + std::string(payload);
}

// Longitude is written before latitude, the reverse of the arguments. Degrees are 16.16 fixed
// point: 37.5 becomes 2457600, or 00 25 80 00; negatives pass through int32_t to keep their two's
// complement bits. The result is 27 bytes plus the name.
std::string LociPayload(std::string_view name, double lat, double lon) {
  std::string p = std::string("\0\0\0\0", 4) + std::string("\x15\xc7", 2);  // version, flags, "eng"
  p += std::string(name) + '\0';
  p += '\0';  // role
  p += Be32(static_cast<uint32_t>(static_cast<int32_t>(std::lround(lon * 65536))));
  p += Be32(static_cast<uint32_t>(static_cast<int32_t>(std::lround(lat * 65536))));
  p += Be32(0);                    // altitude
  p += std::string("earth\0", 6);  // body
  p += std::string("\0", 1);       // notes
  return p;
}

std::string XyzPayload(std::string_view text) {
  std::string p;
  p += static_cast<char>(text.size() >> 8);
  p += static_cast<char>(text.size() & 0xff);
  p += std::string("\x15\xc7", 2);
  p += text;
  return p;
}

namespace {

uint32_t ReadBe32(const std::string& d, size_t at) {
  return uint32_t{static_cast<uint8_t>(d[at])} << 24 |
         uint32_t{static_cast<uint8_t>(d[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(d[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(d[at + 3])};
}

// Boxes with 32-bit sizes only: what ffmpeg writes for these small files.
struct Span {
  // `start` is the header's offset and `size` includes the header, so the payload is `size - 8`
  // bytes from `start + 8`.
  size_t start, size;
};
// Lists boxes in file order without descending. A size below 8, which includes the special values
// 0 and 1, or one past `end` stops the list without an error.
std::vector<std::pair<std::string, Span>> Children(const std::string& d, size_t start, size_t end) {
  std::vector<std::pair<std::string, Span>> out;
  for (size_t p = start; p + 8 <= end;) {
    size_t size = ReadBe32(d, p);
    if (size < 8 || p + size > end) break;
    out.push_back({d.substr(p + 4, 4), {p, size}});
    p += size;
  }
  return out;
}

}  // namespace

// moov has to be last because its chunk offsets are absolute file positions: growing it ahead of
// the media data would leave them pointing at the wrong bytes.
base::Status ReplaceUdta(const std::string& path, std::string_view children) {
  std::string d = ReadFile(path);
  auto top = Children(d, 0, d.size());
  if (top.empty() || top.back().first != "moov") return base::Fail("moov is not the last box");
  Span moov = top.back().second;
  std::string body;
  for (auto& [type, span] : Children(d, moov.start + 8, moov.start + moov.size)) {
    if (type != "udta") body += d.substr(span.start, span.size);
  }
  body += BoxBytes("udta", children);
  WriteFile(path, d.substr(0, moov.start) + BoxBytes("moov", body));
  return base::Ok();
}

namespace {

// `bytes` with the first box along `path` replaced by `box`, every enclosing size mended.
std::optional<std::string> Replace(const std::string& bytes, std::span<const std::string> path,
                                   const std::string& box) {
  for (auto& [type, span] : Children(bytes, 0, bytes.size())) {
    if (type != path.front()) continue;
    std::string replaced;
    if (path.size() == 1) {
      replaced = box;
    } else {
      // Recursion works on the payload alone with the rest of the path. If the first box of this
      // type lacks that path, the search gives up; later siblings of the same type are not tried.
      auto inner = Replace(bytes.substr(span.start + 8, span.size - 8), path.subspan(1), box);
      if (!inner) return std::nullopt;
      replaced = BoxBytes(type, *inner);
    }
    return bytes.substr(0, span.start) + replaced + bytes.substr(span.start + span.size);
  }
  return std::nullopt;
}

}  // namespace

base::Status SetDataReference(const std::string& path, std::string_view url) {
  std::string d = ReadFile(path);
  auto top = Children(d, 0, d.size());
  if (top.empty() || top.back().first != "moov") return base::Fail("moov is not the last box");
  // Version and flags are zero, so the flag that marks the media as being in this same file is
  // clear and the URL names the data.
  const std::string entry = BoxBytes("url ", std::string(4, '\0') + std::string(url) + '\0');
  const std::string dref = BoxBytes("dref", std::string(4, '\0') + Be32(1) + entry);
  const std::string box_path[] = {"moov", "trak", "mdia", "minf", "dinf", "dref"};
  auto replaced = Replace(d, box_path, dref);
  if (!replaced) return base::Fail("no dref");
  WriteFile(path, *replaced);
  return base::Ok();
}

// Overwrites the matrix in place, 36 bytes for 36, so no size or offset changes and moov may sit
// anywhere. Only the first track header found is altered.
base::Status MakePortrait(const std::string& path) {
  std::string d = ReadFile(path);
  for (auto& [type, moov] : Children(d, 0, d.size())) {
    if (type != "moov") continue;
    for (auto& [t, trak] : Children(d, moov.start + 8, moov.start + moov.size)) {
      if (t != "trak") continue;
      for (auto& [k, tkhd] : Children(d, trak.start + 8, trak.start + trak.size)) {
        if (k != "tkhd") continue;
        size_t payload = tkhd.start + 8;
        // Version 1 headers hold two times and a duration in 64 bits instead of 32, which moves
        // the matrix 12 bytes further.
        size_t matrix = payload + (d[payload] == 1 ? 52 : 40);
        // A stored point (x, y) goes to (180 - y, x): a clockwise quarter turn for a picture 180
        // high, so 320x180 displays as 180x320. Translations are 16.16 too; the last value is
        // 2.30.
        const int32_t m[9] = {0, 0x10000, 0, -0x10000, 0, 0, 180 << 16, 0, 0x40000000};
        std::string bytes;
        for (int32_t v : m) bytes += Be32(static_cast<uint32_t>(v));
        d.replace(matrix, 36, bytes);
        WriteFile(path, d);
        return base::Ok();
      }
    }
  }
  return base::Fail("no tkhd");
}

namespace {

// Made on first use. The static is a plain pointer, so it is still valid when the exit handler
// deletes the folder object.
TempDir& Folder() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    std::atexit([] { delete &Folder(); });
    return d;
  }();
  return *dir;
}

void Check(base::Status s) {
  if (!s) {
    std::fprintf(stderr, "fixture: %s\n", s.error().message().c_str());
    std::abort();
  }
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kH264 = {"-c:v",      "libx264",  "-preset",
                                        "ultrafast", "-pix_fmt", "yuv420p"};

std::string Plain(const char* name) {
  std::string path = Folder().Join(name);
  Check(RunFFmpeg(Join(Join({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=1"}, kH264),
                       {"-fflags", "+bitexact", "-map_metadata", "-1", "-f", "mp4", path})));
  return path;
}

std::string PhoneMov() {
  // Left half red, right half blue as stored; the matrix turns it upright.
  std::string path = Folder().Join("IMG_0001.MOV");
  // The muxer flag lets the com.apple keys through under their own names. Both dates are the same
  // instant: 09:08:09 at +0200 is 07:08:09 UTC.
  Check(RunFFmpeg(
      Join(Join({"-f", "lavfi", "-i",
                 "color=c=red:s=320x180:r=10:d=1[a];color=c=blue:s=160x180:r=10:d=1[b];"
                 "[a][b]overlay=x=160:y=0"},
                kH264),
           {"-movflags", "use_metadata_tags", "-metadata",
            "com.apple.quicktime.location.ISO6709=+48.8584+002.2945+035.000/", "-metadata",
            "com.apple.quicktime.make=Apple", "-metadata", "com.apple.quicktime.model=iPhone 12",
            "-metadata", "com.apple.quicktime.creationdate=2021-05-06T09:08:09+0200", "-metadata",
            "creation_time=2021-05-06T07:08:09Z", path})));
  Check(MakePortrait(path));
  return path;
}

std::string XyzMp4() {
  std::string path = Plain("xyz.mp4");
  Check(ReplaceUdta(path, BoxBytes("\xA9xyz", XyzPayload("+35.6895+139.6917/"))));
  return path;
}

std::string LociMp4() {
  std::string path = Plain("loci.mp4");
  Check(ReplaceUdta(path, BoxBytes("loci", LociPayload("Home", 37.5, -122.5))));
  return path;
}

// One second each of red, lime and blue at 10 frames a second. Key frames are at most 15 frames
// apart, so they need not fall on the colour changes.
std::string ColoursMp4() {
  std::string path = Folder().Join("colours.mp4");
  Check(RunFFmpeg(Join(Join({"-filter_complex",
                             "color=c=red:s=160x120:r=10:d=1[a];color=c=lime:s=160x120:r=10:d=1[b];"
                             "color=c=blue:s=160x120:r=10:d=1[c];[a][b][c]concat=n=3:v=1:a=0"},
                            kH264),
                       {"-g", "15", path})));
  return path;
}

std::string Vp9Webm() {
  std::string path = Folder().Join("clip.webm");
  Check(RunFFmpeg({"-f",        "lavfi",      "-i",        "testsrc=s=320x240:r=15:d=2",
                   "-f",        "lavfi",      "-i",        "sine=f=440:d=2",
                   "-c:v",      "libvpx-vp9", "-deadline", "realtime",
                   "-cpu-used", "8",          "-b:v",      "300k",
                   "-c:a",      "libopus",    "-shortest", path}));
  return path;
}

std::string WithSound(const char* name, const char* codec) {
  std::string path = Folder().Join(name);
  Check(RunFFmpeg(Join(
      Join({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=1", "-f", "lavfi", "-i", "sine=d=1"},
           kH264),
      {"-c:a", codec, "-shortest", path})));
  return path;
}
std::string H264Aac() { return WithSound("aac.mp4", "aac"); }
std::string H264Opus() { return WithSound("opus.mp4", "libopus"); }

std::string HevcMp4() {
  std::string path = Folder().Join("hevc.mp4");
  Check(RunFFmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=1", "-c:v", "libx265", "-preset",
                   "ultrafast", "-x265-params", "log-level=none", path}));
  return path;
}

std::string AudioMp4() {
  std::string path = Folder().Join("sound.mp4");
  Check(RunFFmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", path}));
  return path;
}

// The picture is marked as attached, which the stream search in Usable passes over, so this file
// counts as having no video track.
std::string CoverArt() {
  std::string cover = Folder().Join("cover.png");
  Check(RunFFmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-frames:v", "1", cover}));
  std::string path = Folder().Join("cover.mp4");
  Check(RunFFmpeg({"-f", "lavfi", "-i", "sine=d=1", "-i", cover, "-map", "0", "-map", "1", "-c:a",
                   "aac", "-c:v", "png", "-disposition:v", "attached_pic", path}));
  return path;
}

std::string EmptyMp4() {
  std::string path = Folder().Join("empty.mp4");
  WriteFile(path, "");
  return path;
}

std::string Truncated() {
  std::string path = Folder().Join("truncated.mp4");
  std::string whole = ReadFile(Media::Get().colours_mp4());
  WriteFile(path, whole.substr(0, whole.size() / 2));
  return path;
}

}  // namespace

// Threads asking at once wait for a single run of the maker, then share the stored path.
const std::string& Lazy::path() const {
  std::call_once(once_, [this] { path_ = make_(); });
  return path_;
}

// Order matters: every entry has the same type, so a swapped pair would compile and hand out the
// wrong clip. No clip is made here.
const Media& Media::Get() {
  static const Media media{Lazy(&PhoneMov), Lazy(&XyzMp4),   Lazy(&LociMp4),  Lazy(&ColoursMp4),
                           Lazy(&Vp9Webm),  Lazy(&H264Aac),  Lazy(&H264Opus), Lazy(&HevcMp4),
                           Lazy(&AudioMp4), Lazy(&CoverArt), Lazy(&EmptyMp4), Lazy(&Truncated)};
  return media;
}

// Averages a square around (x, y), clipped to the image; halving rounds down, so a side of 4
// covers 5x5 just as a side of 5 does. Alpha is ignored, and a square wholly outside gives black.
Rgb ColourAt(const Image& image, int x, int y, int side) {
  long r = 0, g = 0, b = 0, n = 0;
  for (int yy = std::max(0, y - side / 2); yy < std::min(image.height, y + side / 2 + 1); ++yy) {
    for (int xx = std::max(0, x - side / 2); xx < std::min(image.width, x + side / 2 + 1); ++xx) {
      const uint8_t* p = image.rgba.data() + (static_cast<size_t>(yy) * image.width + xx) * 4;
      r += p[0];
      g += p[1];
      b += p[2];
      ++n;
    }
  }
  if (n == 0) return {0, 0, 0};
  return {static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
}

}  // namespace videoio::testing
