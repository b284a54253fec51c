// Describing a photo: its content kind (camera photo, screenshot, graphic or undecided), a 64-bit
// visual hash that groups similar shots, and the camera's burst identifier; and the describe pass
// that fills these in for stored photos that have not been described yet.
//
// Everything works on one small decode of the picture (kDescribeSize pixels on its longer side,
// RGBA from imageio), made at most once per photo and only when the rules need pixels. The scan
// pipeline, which already decodes each photo once for several outputs, passes its own small
// bitmap through the DescribeDecoded form.
//
// The free functions keep no state and are safe to call from many threads at once. The describe
// pass reads its whole work list first, then writes one short transaction per batch through the
// database's single writer; its statements only touch rows still unchecked, so a scan that
// described a photo meanwhile keeps its fresher values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "db/db.h"
#include "imageio/imageio.h"

namespace scanner {

// The longer side, in pixels, of the decode that classification and the hash work on.
inline constexpr int kDescribeSize = 96;

// Content kinds as stored in `photos.content`; undecided is the empty text.
inline constexpr std::string_view kContentPhoto = "photo";
inline constexpr std::string_view kContentScreenshot = "screenshot";
inline constexpr std::string_view kContentGraphic = "graphic";

struct Description {
  std::string content;     // kContentPhoto, kContentScreenshot, kContentGraphic or "" (undecided)
  std::uint64_t hash = 0;  // visual hash; 0 when there is none
  std::string burst;       // the camera's burst identifier; may be empty
};

// The decoded picture on demand: null when the file cannot be decoded. The classifier calls it
// only when it needs pixels; callers make it decode at most once.
using PictureSource = std::function<const imageio::Bitmap*()>;

// Whether the file is a screen capture: the screen-capture mark, an EXIF user comment equal to
// "Screenshot" (any letter case), or a base name that begins with "screenshot", "screen shot" or
// "simulator screen shot" (any case) followed by a space, "_" or "-".
bool Screenshot(const std::string& path, const imageio::Meta& meta);

// Whether a decoded RGBA picture looks drawn rather than photographed (few colours, large flat
// areas with sharp edges, or real transparency). Integer rules only.
bool LooksDrawn(const imageio::Bitmap& picture);

// Difference hash on luma over a 9 x 8 grid, most significant bit first. 0 for a picture smaller
// than 9 x 8; a hash that comes out 0 becomes 1, so 0 always means "no hash".
std::uint64_t VisualHash(const imageio::Bitmap& picture);

// The content kind; `picture` is asked for pixels only when camera data and the screenshot rules
// do not decide.
std::string Classify(const std::string& path, const imageio::Meta& meta,
                     const PictureSource& picture);

// Describes the photo at `path` with its probed metadata, decoding it at kDescribeSize when
// needed. A file that cannot be decoded is not an error: undecided kind (unless the metadata
// decides) and no hash.
Description Describe(const std::string& path, const imageio::Meta& meta);

// The same from a picture the caller has already decoded at kDescribeSize (or failed to decode).
Description DescribeDecoded(const std::string& path, const imageio::Meta& meta,
                            const base::Result<imageio::Bitmap>& picture);

// Progress of the describe pass: rows handled so far (skipped ones included) of the total.
using DescribeProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Describes every done photo with content_checked = 0, in batches of 200 rows with up to
// `workers` threads (at least 1), one transaction per batch. Videos are marked described with
// empty values; a photo whose file is gone stays unchecked for a later pass; one that exists but
// cannot be read is marked described as undecided. Reports 0 of the total first, then after each
// committed batch (not at all when there is nothing to do). Answers how many photos the pass
// gave a content kind or a non-zero hash; a database error or cancellation ends the pass with
// that error (batches committed before stay committed).
base::Result<std::int64_t> DescribeExisting(db::DB& db, const base::Cancel& cancel, int workers,
                                            const DescribeProgress& progress);

}  // namespace scanner
