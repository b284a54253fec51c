// The native layer of image access: plain functions over libvips and exiv2 with fixed records,
// integer codes and short messages, in the shape the rest of imageio is written against.
//
// Each function that can fail takes a caller-owned error buffer and its size; on failure it
// writes the message of its code there (when the buffer is present and the size positive) and
// returns the code (codes.h). All functions are safe to call from many threads at once;
// each call makes and releases its own objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imageio/codes.h"

namespace imageio {

// What qm_probe fills: zeroed, orientation 1, then read. A text that does not fit its field, or
// is not text in the metadata, leaves the field empty.
struct qm_info {
  std::int32_t width;
  std::int32_t height;
  std::int32_t orientation;
  char taken[32];
  char offset[16];
  char make[128];
  char model[128];
  double lat;
  double lon;
  std::int32_t has_gps;
  std::int32_t exposure;
  char comment[64];
  char burst[64];
};

int qm_probe(const char* path, qm_info* info, char* error, std::size_t error_size);

// Writes an upright JPEG of `quality` (0 to 1) without metadata, longer side at most
// `max_size` (0 or less: the image's own size).
int qm_thumbnail(const char* source, const char* destination, int max_size, double quality,
                 char* error, std::size_t error_size);

// Decodes into a malloc'ed buffer of width * height * 4 bytes of premultiplied sRGB RGBA,
// which the caller frees with free().
int qm_decode(const char* path, int max_size, std::uint8_t** pixels, int* width, int* height,
              char* error, std::size_t error_size);

// 1 when the file carries an http or https download origin, else 0.
int qm_web_download(const char* path);

// One decode asked of qm_render, and how it ended.
struct qm_decode_output {
  int max_size = 0;
  // Above 0: a JPEG may come out at any size from `min_size` to `loose_max` on the longer side,
  // as the decoder shrinks it on loading, instead of resampled to `max_size` exactly.
  int min_size = 0;
  int loose_max = 0;
  int code = 0;
  Bitmap bitmap;
};

// Makes a thumbnail (unless `destination` is null; an empty one is a bad output path) and each
// of `decodes` from one decode of the file; `thumbnail_code` and each output's code say how each
// ended, as the separate calls would have. Returns the first non-zero code, or 0. `contents`, when
// not empty, are the file's bytes already read: the common formats are decoded from them.
int qm_render(const char* path, const char* destination, int thumbnail_size, double quality,
              int* thumbnail_code, std::span<qm_decode_output> decodes,
              std::span<const char> contents = {});

// Decodes straight into `bitmap` (reusing its buffer); qm_decode without the extra copy.
int qm_decode_into(const char* path, int max_size, Bitmap& bitmap);

// Keeps pixel memory the caller is done with for a later decode on the same thread.
void qm_keep_pixels(std::vector<std::uint8_t>&& pixels);

// Sets libvips up once for the process; 0 or kNotReadable when libvips cannot start.
int qm_init();

// Whether the TIFF file open at `fd` is a camera raw file (its first directory a reduced preview,
// a DNG version, raw sensor data or a maker's raw compression), which is refused rather than
// read as its embedded preview.
bool qm_is_camera_raw_tiff(int fd);

}  // namespace imageio
