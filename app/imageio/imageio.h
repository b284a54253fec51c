// imageio: the only way the rest of Quelma looks into a still image.
//
// It reads an image's metadata (Probe), writes upright JPEG thumbnails without metadata
// (Thumbnail), decodes pixels into a bounded 8-bit premultiplied sRGB RGBA bitmap (Decode), and
// answers two questions about a file's origin from its extended attributes (InternetDownloaded,
// ScreenCapture). Render makes a thumbnail and several decodes of one file from a single decode,
// which is what a scan wants: JPEG decoding is mostly entropy decoding, paid again by every
// separate Decode.
//
// Pixels come from libvips with only the JPEG, PNG, WebP, TIFF, GIF and HEIF loaders enabled, so
// an SVG, PDF or camera raw file under a photo's name is refused as "not a readable image";
// metadata comes from exiv2, whose failures only leave fields empty. A header claiming a frame
// too large to decode (over 2^27 pixels for GIF, WebP and HEIF, which allocate whole frames, and
// 2^30 for the rest), or a GIF frame larger than its image data could fill, probes but fails to
// decode with "image is too large to decode". A picture whose file stops before its end fails
// with "the file ends early" instead of coming out with grey or blank rows.
//
// A scan should call Render once per photo rather than Thumbnail and Decode one after the other,
// and keep freed memory in the process (glibc's M_MMAP_THRESHOLD and M_TRIM_THRESHOLD): decode
// buffers of several MB come and go for every file, and fresh pages are expensive to fault in. The native layer behind these functions (native.h) reports failures
// as the integer codes and messages below; the errors returned here carry those messages.
//
// Nothing is kept between calls and every function is safe to call from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imageio/codes.h"

namespace imageio {

// What probing an image yields.
struct Meta {
  int Width = 0;  // pixel size as displayed: swapped for orientations 5 to 8
  int Height = 0;
  int Orientation = 1;  // EXIF orientation 1 to 8; 1 when absent or out of range
  std::optional<std::chrono::sys_seconds> TakenAt;  // capture time; empty when the file has none
  std::string Camera;     // CameraName(make, model); empty when both are empty
  double Lat = 0;         // degrees, south negative; 0 without a position
  double Lon = 0;         // degrees, west negative; 0 without a position
  bool HasGPS = false;    // both coordinates were read
  bool Exposure = false;  // the EXIF block has an exposure time, F-number or ISO speed
  std::string Comment;    // EXIF user comment, trailing spaces and NULs removed
  std::string Burst;      // burst identifier of the maker note; empty when absent
};

// Prepares libvips once (operation cache off, only our loaders enabled). Every function below
// calls it itself; the composition root calls it at start to learn early when it fails.
base::Status Init();

// Reads the metadata of the image at `path`. Fails with "not a readable image" (no image of a
// format we read), "image has no properties" or "image has no dimensions".
base::Result<Meta> Probe(const std::string& path);

// Writes an upright sRGB JPEG of quality 82 without metadata to `destination`, its longer side at
// most `size` pixels (never enlarged; 0 or less: the image's own size); transparency is
// flattened onto white. The file is written directly under that name; a write that fails part
// way leaves no file. Fails with a message of the code table (codes.h).
base::Status Thumbnail(const std::string& source, const std::string& destination, int size);

// Decodes the upright picture with its longer side at most `max_size` pixels (never enlarged;
// 0 or less: full size). Fails with a message of the code table (codes.h).
base::Result<Bitmap> Decode(const std::string& path, int max_size);

// What one Render call should make; an output not asked for is not made.
struct RenderRequest {
  std::string thumbnail;     // destination of the thumbnail; empty: no thumbnail
  int thumbnail_size = 512;  // as Thumbnail's size
  std::vector<int> decodes;  // a Decode for each maximum size listed, in this order
  // The index in `decodes` of one whose size may differ when that saves a resampling of the
  // whole picture: a JPEG that its decoder, shrinking on loading to serve every output and
  // `loose_min` pixels at least, gives with at most `loose_max` pixels on its longer side comes
  // out at that size, upright and unresampled, and the other outputs are made from its pixels.
  // Any other picture comes out at the decode's size as usual. -1: none.
  int loose = -1;
  int loose_min = 0;
  int loose_max = 0;
  // The file's bytes when the caller has read them already (the same file as the path names):
  // JPEG, PNG, WebP and HEIF pictures are decoded from them instead of reading the file again.
  std::span<const char> contents;
};

// The outputs of one Render call, each as the separate call would have ended.
struct Renders {
  base::Status thumbnail;                     // Ok when no thumbnail was asked for
  std::vector<base::Result<Bitmap>> decodes;  // one per RenderRequest::decodes entry
};

// Makes the thumbnail and the decodes of `request` from one decode of the file, at the smallest
// scale that serves them all: the largest output is made first and the smaller ones are
// resampled from it. Each output has the size, orientation and colours that Thumbnail or Decode
// would give it (pixels may differ by a level or two of resampling); a file that cannot be read
// fails every output with the same error.
Renders Render(const std::string& path, const RenderRequest& request);

// Gives back the memory of a decode the caller is done with: the next decode on this thread at
// about its size reuses it instead of asking the system for fresh memory.
void Recycle(Bitmap&& bitmap);

// Whether the file carries a download origin on the internet: an http or https address in
// `user.xdg.origin.url` (set by browsers on Linux), else in the where-from list of
// `user.com.apple.metadata:kMDItemWhereFroms`. Any problem means no.
bool InternetDownloaded(const std::string& path);

// Whether the file carries the screen-capture mark
// (`user.com.apple.metadata:kMDItemIsScreenCapture` holding a binary property list of true).
// Any problem means no.
bool ScreenCapture(const std::string& path);

// The capture time from the EXIF date text ("2021:07:04 10:11:12") and its offset text
// ("-05:00", may be empty). With an offset that parses, the time is taken at that offset;
// otherwise in the computer's local time zone. Empty when the text gives no time (shorter than
// 19 characters, a date beginning "0000", or a text that does not parse). Locale-free.
std::optional<std::chrono::sys_seconds> ParseExifTime(std::string_view taken,
                                                      std::string_view offset);

// The camera's name from TIFF make and model: the model alone when the make is empty or the
// model already begins with the make (ignoring case), the make alone when the model is empty,
// else "make model". White space around both is removed first.
std::string CameraName(std::string_view make, std::string_view model);

}  // namespace imageio
