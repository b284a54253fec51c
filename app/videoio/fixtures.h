// Test media made at test time with ffmpeg, and small byte builders for MP4 boxes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"
#include "base/test_files.h"
#include "videoio/videoio.h"

namespace videoio::testing {

using base::TempDir;

// Runs /usr/bin/ffmpeg (quietly, overwriting) with `args`.
base::Status RunFFmpeg(const std::vector<std::string>& args);

// An ffmpeg that logs each command line to `dir`/log and runs the real one; attempts whose
// arguments contain `fail_when` fail first, as a broken stream copy would, and those containing
// `stall_when` wait a minute first, as a slow conversion would.
std::string LoggingFFmpeg(const TempDir& dir, const std::string& fail_when = "",
                          const std::string& stall_when = "");

// A big-endian box: 32-bit size, type, payload.
std::string BoxBytes(std::string_view type, std::string_view payload);
std::string Be32(uint32_t v);
std::string Be64(uint64_t v);
// The payload of a "loci" box named `name`.
std::string LociPayload(std::string_view name, double lat, double lon);
// The payload of a QuickTime "\xA9xyz" text item.
std::string XyzPayload(std::string_view text);

// Rewrites an MP4 whose "moov" is its last box: the "udta" box is replaced by one holding
// `children` (box bytes).
base::Status ReplaceUdta(const std::string& path, std::string_view children);
// Points the first track's data reference at `url` (an external "url " entry).
base::Status SetDataReference(const std::string& path, std::string_view url);
// Sets the first track's matrix to the one phones write for a portrait recording (a quarter turn).
base::Status MakePortrait(const std::string& path);

using base::testing::ReadFile;
using base::testing::WriteFile;

// A fixture file made on first use, once per test program.
class Lazy {
 public:
  explicit Lazy(std::string (*make)()) : make_(make) {}
  const std::string& path() const;
  const std::string& operator()() const { return path(); }

 private:
  std::string (*make_)();
  mutable std::once_flag once_;
  mutable std::string path_;
};

// The media the tests read, each made at first use in a folder of this test program.
struct Media {
  Lazy phone_mov;    // 320x180 stored, portrait matrix, Apple tags, date, place
  Lazy xyz_mp4;      // a \xA9xyz item: Tokyo
  Lazy loci_mp4;     // a loci box: 37.5, -122.5
  Lazy colours_mp4;  // 3 s: red, then green, then blue, a second each
  Lazy vp9_webm;     // VP9 with Opus sound, 2 s
  Lazy h264_aac;     // H.264 with AAC sound
  Lazy h264_opus;    // H.264 with Opus sound
  Lazy hevc_mp4;     // HEVC without sound
  Lazy audio_mp4;    // AAC sound only
  Lazy cover_art;    // sound and a cover picture, no video
  Lazy empty_mp4;    // zero bytes
  Lazy truncated;    // the first half of colours_mp4, its index cut off

  static const Media& Get();
};

// The average colour of a square of `side` pixels centred on (x, y).
struct Rgb {
  int r, g, b;
};
Rgb ColourAt(const Image& image, int x, int y, int side = 4);

}  // namespace videoio::testing
