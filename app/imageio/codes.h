// The result codes of image access and the bitmap it decodes into. Kept apart from imageio.h so
// that the native layer stands on its own (the fuzz targets build it without the rest).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace imageio {

// Codes and messages of the native layer; an error of Probe, Thumbnail, Decode or Render has
// kind base::kGeneric and exactly one of these messages as its text.
inline constexpr int kNotReadable = 1;          // "not a readable image"
inline constexpr int kNoProperties = 2;         // "image has no properties"
inline constexpr int kNoDimensions = 3;         // "image has no dimensions"
inline constexpr int kCannotDecode = 4;         // "cannot decode image"
inline constexpr int kOutOfMemory = 5;          // "out of memory"
inline constexpr int kNoBitmapContext = 6;      // "cannot create bitmap context"
inline constexpr int kEndsEarly = 7;            // "the file ends early"
inline constexpr int kTooLarge = 8;             // "image is too large to decode"
inline constexpr int kBadOutputPath = 10;       // "bad output path"
inline constexpr int kCannotCreateOutput = 11;  // "cannot create output image"
inline constexpr int kCannotWriteOutput = 12;   // "cannot write output image"

// The message of a code ("" for 0, "unknown error" for a code not listed above).
std::string_view CodeMessage(int code);

// An 8-bit RGBA picture: rows of width * 4 bytes R, G, B, A with premultiplied alpha, sRGB,
// pixel (0, 0) at the top left of the upright picture.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

}  // namespace imageio
