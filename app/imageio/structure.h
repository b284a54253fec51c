// The layout of a picture file, read without decoding it: its format by its first bytes, whether
// the file stops before its last part (a copy cut short, a download that stopped), and whether the
// frames a GIF declares could come from the data behind them.
//
// The decoders are told to fail on a picture that ends early; these checks say what a failure
// was, and refuse before any decoding a GIF whose frames would make its decoder build a huge
// picture out of a few bytes. Plain functions over an open file, read with pread only; safe to
// call from many threads at once. Part of the native layer (no dependency on base).
#pragma once

#include <cstdint>
#include <span>

namespace imageio {

// The formats the loaders read, told by their first bytes.
enum class Format { kUnknown, kJpeg, kPng, kGif, kWebp, kTiff, kHeif };

Format Sniff(std::span<const std::uint8_t> head);

// Whether the file open at `fd`, of `format`, stops before its structure is complete: a JPEG
// before its end marker, a PNG before its IEND chunk, a GIF before its trailer, a WebP before the
// length its RIFF header gives, a HEIF inside one of its top-level boxes. False for a complete
// file, for a file damaged in another way (bytes that are not what the format puts there), and
// for TIFF, whose parts may lie anywhere in the file.
bool EndsEarly(int fd, Format format);

// Pixels a GIF frame can fill from `bytes` of image data: no LZW code stands for more than 4096
// pixels, and while codes stand for strings that long they are 12 bits wide, so a byte yields at
// most 4096 * 8 / 12 < 2731 pixels. The slack covers the last, partly used code.
constexpr std::uint64_t GifFillablePixels(std::uint64_t bytes) { return bytes * 2731 + 4096; }

// Whether the GIF open at `fd` can be decoded without building a picture larger than its data
// could paint: every frame's pixels within GifFillablePixels of its image data; every frame that
// reaches past the logical screen (which the decoder then grows to hold it) reaching no further
// than its own data could paint; and no frame reaching past `max_pixels` in all. Frames after a
// damaged or missing part of the file are not looked at (the decoder fails there).
bool GifFramesFit(int fd, std::uint64_t max_pixels);

}  // namespace imageio
