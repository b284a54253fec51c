// libvips for pixels, exiv2 for metadata.
//
// Every file is identified by its first bytes and opened with the one loader for that format;
// all other libvips loaders are blocked, so no file reaches a library it was not meant for
// whatever its name says. libvips' operation cache is off: a file changed on disk must never
// come back as the pixels of its earlier version.
#include "imageio/native.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

// After cstdio, which it needs.
#include <jpeglib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imageio/maker_note.h"
#include "imageio/origin.h"
#include "imageio/structure.h"

namespace {

// liborc 0.4.33, the one Debian 12 ships, takes its global lock when it hands out memory for
// compiled code but not when it gives it back, and libvips frees a vector program when the image
// that used it goes: two workers releasing images at once corrupt the heap. In that version
// nothing on the freeing path takes the lock, so taking it around the freeing is safe; another
// version may take it itself, and a second take of that lock would hang.
bool OrcFreesWithoutLock() {
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(dlsym(RTLD_NEXT, "orc_version_string"));
  return version != nullptr && std::strcmp(version(), "0.4.33") == 0;
}

struct OrcFreeing {
  using Call = void (*)();
  using Free = void (*)(void*);
  Free real = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "orc_program_free"));
  Call lock = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "orc_global_mutex_lock"));
  Call unlock = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "orc_global_mutex_unlock"));
  bool locked = OrcFreesWithoutLock() && lock != nullptr && unlock != nullptr;
};

const OrcFreeing& Orc() {
  static const OrcFreeing orc;
  return orc;
}

}  // namespace

// libvips reaches orc_program_free through the dynamic linker, which finds this definition
// first: with the liborc described above it frees under the lock the allocation takes. qm_init
// turns vector programs on only when this is what libvips will call and it locks.
extern "C" __attribute__((visibility("default"))) void orc_program_free(void* program) {
  const OrcFreeing& orc = Orc();
  if (orc.real == nullptr) return;  // no liborc in the process: nobody made a program to free
  if (!orc.locked) {
    orc.real(program);
    return;
  }
  orc.lock();
  orc.real(program);
  orc.unlock();
}

namespace imageio {
namespace {

// Whether libvips' calls to free a vector program come to the locking definition above, so that
// vector programs are safe to use.
bool VectorFreeingLocked() {
  return dlsym(RTLD_DEFAULT, "orc_program_free") == reinterpret_cast<void*>(&orc_program_free) &&
         Orc().locked;
}

// ---- small helpers ----------------------------------------------------------------------------

int Fail(int code, char* error, std::size_t error_size) {
  if (error != nullptr && error_size > 0) {
    std::string_view message = CodeMessage(code);
    std::size_t n = std::min(message.size(), error_size - 1);
    std::memcpy(error, message.data(), n);
    error[n] = '\0';
  }
  return code;
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

struct RegionUnref {
  void operator()(VipsRegion* region) const { g_object_unref(region); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Takes the result of a libvips operation: the new image, or null after clearing the error
// buffer (messages are not shown; the codes say what failed). `out` is taken by reference so
// that it is read after the operation has run, whatever the order of argument evaluation.
Image Take(int status, VipsImage*& out) {
  if (status != 0) {
    if (out != nullptr) g_object_unref(out);
    vips_error_clear();
    return nullptr;
  }
  return Image(out);
}

Image Ref(VipsImage* image) {
  g_object_ref(image);
  return Image(image);
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (n > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Copies text into a fixed field: only whole, valid text that fits with its NUL.
template <std::size_t N>
void SetField(char (&field)[N], std::string_view text) {
  if (text.size() >= N || !ValidUtf8(text) || text.find('\0') != std::string_view::npos) return;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

}  // namespace

std::string_view CodeMessage(int code) {
  switch (code) {
    case 0:
      return "";
    case kNotReadable:
      return "not a readable image";
    case kNoProperties:
      return "image has no properties";
    case kNoDimensions:
      return "image has no dimensions";
    case kCannotDecode:
      return "cannot decode image";
    case kOutOfMemory:
      return "out of memory";
    case kNoBitmapContext:
      return "cannot create bitmap context";
    case kBadOutputPath:
      return "bad output path";
    case kCannotCreateOutput:
      return "cannot create output image";
    case kCannotWriteOutput:
      return "cannot write output image";
    case kEndsEarly:
      return "the file ends early";
    case kTooLarge:
      return "image is too large to decode";
    default:
      return "unknown error";
  }
}

bool qm_is_camera_raw_tiff(int fd) {
  std::uint8_t header[16];
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  // Canon CR2 says so right after the TIFF header.
  if (header[8] == 'C' && header[9] == 'R') return true;
  bool big = header[0] == 'M';
  auto u16 = [big](const std::uint8_t* p) {
    return big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
  };
  auto u32 = [big](const std::uint8_t* p) {
    return big ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                     p[3]
               : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 |
                     p[0];
  };
  std::uint32_t ifd = u32(header + 4);
  std::uint8_t count_bytes[2];
  if (pread(fd, count_bytes, 2, ifd) != 2) return false;
  std::size_t count = std::min<std::size_t>(u16(count_bytes), 512);
  std::vector<std::uint8_t> entries(count * 12);
  ssize_t got = pread(fd, entries.data(), entries.size(), static_cast<off_t>(ifd) + 2);
  if (got < 0) return false;
  count = static_cast<std::size_t>(got) / 12;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = entries.data() + i * 12;
    std::uint16_t tag = u16(e);
    std::uint16_t type = u16(e + 2);
    std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    switch (tag) {
      case 0x00FE:  // NewSubfileType: the first directory is a reduced preview of something else
        if (value & 1) return true;
        break;
      case 0x0103:  // Compression used only by cameras' raw data
        if (value == 32767 || value == 32769 || value == 32770 || value == 32867 ||
            value == 34713 || value == 34892 || value == 65000 || value == 65535) {
          return true;
        }
        break;
      case 0x0106:  // PhotometricInterpretation: colour filter array or linear raw
        if (value == 32803 || value == 34892) return true;
        break;
      case 0xC612:  // DNGVersion
        return true;
      default:
        break;
    }
  }
  return false;
}

namespace {

struct Opened {
  Image image;
  Format format = Format::kUnknown;
  int orientation = 1;  // as stored; 1 for HEIF, which libheif has already turned
};

// Opens the file with the loader of its format; `jpeg_shrink` (1, 2, 4, 8) makes libjpeg decode
// at a fraction of the size. Only the header is read here; pixels come when asked for. With
// `contents` (the whole file, read by the caller) JPEG, PNG, WebP and HEIF are decoded from them
// instead of being read again in small pieces; they must outlive the image.
int Open(const char* path, int jpeg_shrink, Opened& out, std::span<const char> contents = {}) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNotReadable;
  FdCloser closer{fd};
  std::uint8_t head[32] = {};
  ssize_t got = pread(fd, head, sizeof head, 0);
  if (got <= 0) return kNotReadable;
  Format format = Sniff(std::span<const std::uint8_t>(head, static_cast<std::size_t>(got)));
  if (format == Format::kUnknown) return kNotReadable;
  if (format == Format::kTiff && qm_is_camera_raw_tiff(fd)) return kNotReadable;

  VipsImage* image = nullptr;
  int status = -1;
  constexpr VipsAccess kSequential = VIPS_ACCESS_SEQUENTIAL;
  // A picture whose data ends early fails instead of coming out with grey or blank rows where
  // its end should be.
  constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_TRUNCATED;
  // libvips reads from the buffer without copying it (and its operation cache, which could
  // mistake a reused buffer for the same picture, is off).
  void* buffer = const_cast<char*>(contents.data());
  const std::size_t length = contents.size();
  const bool in_memory = !contents.empty();
  switch (format) {
    case Format::kJpeg:
      status = in_memory ? vips_jpegload_buffer(buffer, length, &image, "shrink", jpeg_shrink,
                                                "access", kSequential, "fail_on", kFailOn, nullptr)
                         : vips_jpegload(path, &image, "shrink", jpeg_shrink, "access", kSequential,
                                         "fail_on", kFailOn, nullptr);
      break;
    case Format::kPng:
      status = in_memory
                   ? vips_pngload_buffer(buffer, length, &image, "access", kSequential, "fail_on",
                                         kFailOn, nullptr)
                   : vips_pngload(path, &image, "access", kSequential, "fail_on", kFailOn, nullptr);
      break;
    case Format::kGif:
      status = vips_gifload(path, &image, "access", kSequential, "fail_on", kFailOn, nullptr);
      break;
    case Format::kWebp:
      status = in_memory ? vips_webpload_buffer(buffer, length, &image, "access", kSequential,
                                                "fail_on", kFailOn, nullptr)
                         : vips_webpload(path, &image, "access", kSequential, "fail_on", kFailOn,
                                         nullptr);
      break;
    case Format::kTiff:
      status = vips_tiffload(path, &image, "access", kSequential, "fail_on", kFailOn, nullptr);
      break;
    case Format::kHeif:
      status = in_memory ? vips_heifload_buffer(buffer, length, &image, "access", kSequential,
                                                "thumbnail", FALSE, "fail_on", kFailOn, nullptr)
                         : vips_heifload(path, &image, "access", kSequential, "thumbnail", FALSE,
                                         "fail_on", kFailOn, nullptr);
      break;
    case Format::kUnknown:
      break;
  }
  out.image = Take(status, image);
  if (!out.image) return EndsEarly(fd, format) ? kEndsEarly : kNotReadable;
  out.format = format;
  out.orientation = format == Format::kHeif ? 1 : vips_image_get_orientation(out.image.get());
  return 0;
}

bool Swaps(int orientation) { return orientation >= 5 && orientation <= 8; }

// The largest bitmap a decode hands out: 1 GiB of RGBA.
constexpr std::uint64_t kMaxBitmapPixels = std::uint64_t{1} << 28;
// Pictures kept in memory between steps stay below 128 MiB of RGBA; a larger one is streamed
// through once per output instead.
constexpr std::uint64_t kMemoryPixels = std::uint64_t{1} << 25;

struct Size {
  int width;
  int height;
};

std::uint64_t Pixels(Size size) {
  return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
}

// The upright size of an image whose upright size is `full`, its longer side at most
// `max_size` (0 or less: unchanged), never enlarged. Shared by every output so that a thumbnail
// and a decode of one file always agree.
Size FitSize(Size full, int max_size) {
  int longer = std::max(full.width, full.height);
  if (max_size <= 0 || longer <= max_size) return full;
  auto scaled = [&](int side) {
    long long v = (2LL * side * max_size + longer) / (2LL * longer);
    return static_cast<int>(std::max(1LL, v));
  };
  if (full.width >= full.height) return {max_size, scaled(full.height)};
  return {scaled(full.width), max_size};
}

// The largest libjpeg shrink that still leaves at least `target` pixels on the longer side. The
// loader rounds each side down, and a side shrunk to nothing aborts the process inside libvips,
// so the shorter side must keep a pixel too (a 4096 x 1 gradient strip is a valid JPEG).
int JpegShrink(Size stored, int target) {
  if (target <= 0) return 1;
  const int longer = std::max(stored.width, stored.height);
  const int shorter = std::min(stored.width, stored.height);
  for (int f : {8, 4, 2}) {
    if (longer / f >= target && shorter / f >= 1) return f;
  }
  return 1;
}

// Any image as 8-bit sRGB with 3 bands, or 4 with alpha.
Image ToSrgb(Image image) {
  VipsImage* out = nullptr;
  if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0) {
    if (Image managed = Take(
            vips_icc_transform(image.get(), &out, "srgb", "embedded", TRUE, "depth", 8, nullptr),
            out)) {
      image = std::move(managed);
    }
  }
  if (image->Type != VIPS_INTERPRETATION_sRGB || image->BandFmt != VIPS_FORMAT_UCHAR) {
    out = nullptr;
    Image converted =
        Take(vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), out);
    if (!converted) {
      // Unusual interpretations (multiband scans and the like): read the bands as they are.
      out = nullptr;
      converted = Take(
          vips_copy(image.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
      if (!converted) return nullptr;
    }
    image = std::move(converted);
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    out = nullptr;
    image = Take(vips_cast_uchar(image.get(), &out, nullptr), out);
    if (!image) return nullptr;
  }
  int bands = image->Bands;
  if (bands == 1 || bands == 2) {
    // Grey, with or without alpha: repeat the grey.
    VipsImage* grey = nullptr;
    if (vips_extract_band(image.get(), &grey, 0, nullptr) != 0) return Take(-1, grey);
    Image g(grey);
    VipsImage* parts[3] = {g.get(), g.get(), g.get()};
    out = nullptr;
    Image rgb = Take(vips_bandjoin(parts, &out, 3, nullptr), out);
    if (!rgb) return nullptr;
    if (bands == 2) {
      VipsImage* alpha = nullptr;
      if (vips_extract_band(image.get(), &alpha, 1, nullptr) != 0) return Take(-1, alpha);
      Image a(alpha);
      VipsImage* with_alpha[2] = {rgb.get(), a.get()};
      out = nullptr;
      rgb = Take(vips_bandjoin(with_alpha, &out, 2, nullptr), out);
      if (!rgb) return nullptr;
    }
    image = std::move(rgb);
  } else if (bands > 4) {
    out = nullptr;
    image = Take(vips_extract_band(image.get(), &out, 0, "n", 4, nullptr), out);
  }
  return image;
}

// Resizes to exactly `size`; the scale factors are computed so that rounding inside libvips
// cannot change the agreed size, and any pixel of difference is cropped or repeated.
Image ResizeTo(Image image, Size size) {
  if (image->Xsize == size.width && image->Ysize == size.height) return image;
  double h = static_cast<double>(size.width) / image->Xsize;
  double v = static_cast<double>(size.height) / image->Ysize;
  VipsImage* out = nullptr;
  image = Take(vips_resize(image.get(), &out, h, "vscale", v, nullptr), out);
  if (!image) return nullptr;
  if (image->Xsize != size.width || image->Ysize != size.height) {
    out = nullptr;
    if (image->Xsize >= size.width && image->Ysize >= size.height) {
      image = Take(vips_crop(image.get(), &out, 0, 0, size.width, size.height, nullptr), out);
    } else {
      image = Take(vips_embed(image.get(), &out, 0, 0, size.width, size.height, "extend",
                              VIPS_EXTEND_COPY, nullptr),
                   out);
    }
  }
  return image;
}

enum class Alpha { kPremultiplied, kFlattened };

// The output image of `size` from the source as stored: 8-bit sRGB; with alpha premultiplied
// into 4 bands, or flattened onto white into 3 bands (JPEG has no alpha).
Image RenderStored(VipsImage* source, Size size, Alpha alpha) {
  Image image = Ref(source);
  VipsImage* out = nullptr;
  if (!vips_image_hasalpha(image.get())) {
    image = ResizeTo(std::move(image), size);
    if (!image) return nullptr;
    return ToSrgb(std::move(image));
  }
  // Alpha: colours first, then resampling of premultiplied values so that transparent pixels do
  // not bleed their hidden colour into the edges.
  image = ToSrgb(std::move(image));
  if (!image) return nullptr;
  image = Take(vips_premultiply(image.get(), &out, nullptr), out);
  if (!image) return nullptr;
  image = ResizeTo(std::move(image), size);
  if (!image) return nullptr;
  out = nullptr;
  if (alpha == Alpha::kPremultiplied) return Take(vips_cast_uchar(image.get(), &out, nullptr), out);
  image = Take(vips_unpremultiply(image.get(), &out, nullptr), out);
  if (!image) return nullptr;
  out = nullptr;
  double white[3] = {255, 255, 255};
  VipsArrayDouble* background = vips_array_double_new(white, 3);
  int status = vips_flatten(image.get(), &out, "background", background, nullptr);
  vips_area_unref(VIPS_AREA(background));
  image = Take(status, out);
  if (!image) return nullptr;
  out = nullptr;
  return Take(vips_cast_uchar(image.get(), &out, nullptr), out);
}

Image Materialize(VipsImage* image);

// The upright output image of `size` (upright) from a source stored in `orientation`. The
// resampling happens first, as stored, and only the small result is turned: turning needs
// random access, which a file decoded in sequence cannot give.
Image Render(VipsImage* source, Size size, Alpha alpha, int orientation) {
  Size stored = Swaps(orientation) ? Size{size.height, size.width} : size;
  Image image = RenderStored(source, stored, alpha);
  if (!image || orientation <= 1) return image;
  image = Materialize(image.get());
  if (!image) return nullptr;
  vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
  VipsImage* out = nullptr;
  return Take(vips_autorot(image.get(), &out, nullptr), out);
}

// Evaluates `image` (3 or 4 bands of 8 bits) into `bitmap` as premultiplied RGBA, a strip at a
// time. kCannotDecode when the pixels cannot be made, kOutOfMemory when the buffer cannot be.
int Fill(VipsImage* image, Bitmap& bitmap) {
  std::size_t pixels = static_cast<std::size_t>(image->Xsize) * image->Ysize;
  if (pixels > kMaxBitmapPixels) return kOutOfMemory;
  try {
    bitmap.pixels.resize(pixels * 4);
  } catch (const std::bad_alloc&) {
    bitmap.pixels = {};
    return kOutOfMemory;
  }
  bitmap.width = image->Xsize;
  bitmap.height = image->Ysize;
  std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(image));
  if (!region) return kNoBitmapContext;
  int bands = image->Bands;
  constexpr int kStrip = 32;
  for (int top = 0; top < image->Ysize; top += kStrip) {
    VipsRect rect{0, top, image->Xsize, std::min(kStrip, image->Ysize - top)};
    if (vips_region_prepare(region.get(), &rect) != 0) {
      vips_error_clear();
      return kCannotDecode;
    }
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
      const VipsPel* from = VIPS_REGION_ADDR(region.get(), 0, y);
      std::uint8_t* to = bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.width * 4;
      if (bands == 4) {
        std::memcpy(to, from, static_cast<std::size_t>(bitmap.width) * 4);
      } else {
        // Whole pixels at a time, which the compiler turns into shuffles of many at once.
        for (int x = 0; x < bitmap.width; ++x, from += 3, to += 4) {
          const std::uint32_t rgba = std::uint32_t{from[0]} | std::uint32_t{from[1]} << 8 |
                                     std::uint32_t{from[2]} << 16 | 0xff000000u;
          std::memcpy(to, &rgba, 4);
        }
      }
    }
  }
  return 0;
}

// Encodes `image` as JPEG and writes it under `destination`.
int WriteJpeg(VipsImage* image, const char* destination, double quality) {
  if (destination == nullptr || destination[0] == '\0') return kBadOutputPath;
  int q = static_cast<int>(std::lround(quality * 100));
  q = std::clamp(q, 1, 100);
  void* buffer = nullptr;
  std::size_t length = 0;
  // Encoding pulls the pixels through the whole pipeline, so a file that fails to decode fails
  // here; nothing has touched the destination yet.
  if (vips_jpegsave_buffer(image, &buffer, &length, "Q", q, "strip", TRUE, nullptr) != 0) {
    vips_error_clear();
    g_free(buffer);
    return kCannotDecode;
  }
  std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
  int fd = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kCannotCreateOutput;
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::size_t left = length;
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // A cut-off thumbnail would pass for a good one; leave none (but never remove anything
    // that is not a plain file, such as a device the destination named).
    if (regular) unlink(destination);
    return kCannotWriteOutput;
  }
  return 0;
}

// `image` evaluated into memory on libvips' own worker thread; null when its pixels cannot be made.
Image Materialize(VipsImage* image) {
  Image copy(vips_image_copy_memory(image));
  if (!copy) {
    vips_error_clear();
    return nullptr;
  }
  // Some loaders hand out the colour profile as memory they free when they close; the copy must
  // own its profile before the loader goes.
  const void* profile = nullptr;
  std::size_t profile_size = 0;
  if (vips_image_get_typeof(image, VIPS_META_ICC_NAME) != 0 &&
      vips_image_get_blob(image, VIPS_META_ICC_NAME, &profile, &profile_size) == 0) {
    vips_image_set_blob_copy(copy.get(), VIPS_META_ICC_NAME, profile, profile_size);
  }
  return copy;
}

// A file opened for the outputs it must serve, decoded once at the smallest scale for them all.
struct Prepared {
  Opened opened;
  Size full{};             // upright size of the whole image
  bool as_loaded = false;  // the loose decode takes the loaded pixels without resampling
  int shrink = 1;          // the JPEG decoder's shrink on loading
};

// `largest` is the largest output's longer side (0 or less: full size). With a loose decode,
// `loose_need` is the longer side the loaded picture must have for it and every other output,
// and `loose_max` the loose decode's largest size.
int Prepare(const char* path, std::span<const char> contents, int largest, int loose_need,
            int loose_max, Prepared& prepared) {
  if (int code = qm_init(); code != 0) return code;
  if (int code = Open(path, 1, prepared.opened, contents); code != 0) return code;
  VipsImage* image = prepared.opened.image.get();
  Size stored{image->Xsize, image->Ysize};
  if (stored.width <= 0 || stored.height <= 0) return kCannotDecode;
  // A few header bytes can claim any size. GIF, WebP and HEIF decoders allocate the whole frame
  // at once, so an 84-byte GIF could ask for 16 GB; the others stream, but past a gigapixel no
  // photo is worth the time. Real photos stay far below both limits.
  bool whole_frame = prepared.opened.format == Format::kGif ||
                     prepared.opened.format == Format::kWebp ||
                     prepared.opened.format == Format::kHeif;
  std::uint64_t limit = whole_frame ? std::uint64_t{1} << 27 : std::uint64_t{1} << 30;
  if (static_cast<std::uint64_t>(stored.width) * static_cast<std::uint64_t>(stored.height) >
      limit) {
    return kTooLarge;
  }
  // The size above is the one the decoder reports, but a GIF decoder builds every frame whole,
  // and a frame far larger than its logical screen (or placed far outside it) makes it fill and
  // resample a huge picture out of a few bytes: 117 bytes cost 15 s and 650 MB. Every frame
  // must fit the data behind it.
  if (prepared.opened.format == Format::kGif) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kNotReadable;
    FdCloser closer{fd};
    if (!GifFramesFit(fd, limit)) return kTooLarge;
  }
  prepared.full = Swaps(prepared.opened.orientation) ? Size{stored.height, stored.width} : stored;
  if (prepared.opened.format == Format::kJpeg) {
    const Size fitted = FitSize(prepared.full, largest);
    int shrink = JpegShrink(stored, std::max(fitted.width, fitted.height));
    if (loose_need > 0) {
      // The loose decode is the picture as loaded at the scale the others need (and the
      // detector's input at least), when that is no larger than it may be.
      const int near = JpegShrink(stored, loose_need);
      if (std::max(stored.width, stored.height) / near <= loose_max) {
        shrink = near;
        prepared.as_loaded = true;
      }
    }
    prepared.shrink = shrink;
    if (shrink > 1) {
      Opened shrunk;
      if (int code = Open(path, shrink, shrunk, contents); code != 0) return code;
      prepared.opened = std::move(shrunk);
    }
  }
  return 0;
}

struct DirectJpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  bool warned = false;
};

[[noreturn]] void DirectJpegFailed(j_common_ptr info) {
  std::longjmp(reinterpret_cast<DirectJpegErrors*>(info->err)->jump, 1);
}

void DirectJpegMessage(j_common_ptr info, int level) {
  if (level < 0) reinterpret_cast<DirectJpegErrors*>(info->err)->warned = true;
}

// Pixel memory a thread keeps for its next picture. A scan worker decodes photo after photo at
// much the same size, and a fresh buffer of several megabytes for each cost more in the kernel's
// page faults and zeroing than the decoding into it. One buffer of several megabytes (a face
// decode) is kept: a smaller one costs little to make afresh, and keeping it would hold memory
// that only a moment of each photo needs.
constexpr std::size_t kSpareMinBytes = std::size_t{4} << 20;
thread_local std::vector<std::uint8_t> spare_pixels;

// `bytes` of pixel memory, from this thread's spare when it holds enough; what it holds is left
// as it was (only memory beyond the spare's old size is cleared).
std::vector<std::uint8_t> TakePixels(std::size_t bytes) {
  std::vector<std::uint8_t> pixels;
  if (spare_pixels.capacity() >= bytes) pixels.swap(spare_pixels);
  pixels.resize(bytes);
  return pixels;
}

// Whatever the caller is done with, to serve a later TakePixels on this thread; of two, the
// larger is kept.
void KeepPixels(std::vector<std::uint8_t>&& pixels) {
  if (pixels.capacity() < kSpareMinBytes || pixels.capacity() <= spare_pixels.capacity()) return;
  spare_pixels = std::move(pixels);
}

// Where the pixel at (`x`, `y`) of a picture stored `w` x `h` goes in the picture turned upright
// for its EXIF `orientation`, as an index of pixels.
std::ptrdiff_t UprightIndex(int orientation, int w, int h, int x, int y) {
  int ux = x, uy = y;
  switch (orientation) {
    case 2:
      ux = w - 1 - x;
      break;
    case 3:
      ux = w - 1 - x;
      uy = h - 1 - y;
      break;
    case 4:
      uy = h - 1 - y;
      break;
    case 5:
      ux = y;
      uy = x;
      break;
    case 6:
      ux = h - 1 - y;
      uy = x;
      break;
    case 7:
      ux = h - 1 - y;
      uy = w - 1 - x;
      break;
    case 8:
      ux = y;
      uy = w - 1 - x;
      break;
    default:
      break;
  }
  const int upright_width = Swaps(orientation) ? h : w;
  return static_cast<std::ptrdiff_t>(uy) * upright_width + ux;
}

// A plain JPEG (YCbCr or grey) decoded by libjpeg at 1/`shrink` straight into `bitmap` as RGBA,
// turned upright for its EXIF `orientation` (1 to 8) on the way: what libvips gives for it,
// pixel for pixel, without its copies, without turning three bytes a pixel into four afterwards
// and without a second picture to turn it. `width` x `height` is the size as stored. The caller
// has made sure the file carries no colour profile. False, with `bitmap` empty, for anything
// else: another colour space, another size than `width` x `height` (or one more), or any warning
// or error from the decoder (a damaged or cut file); the caller then decodes through libvips,
// which judges such files.
bool DecodeJpegDirect(std::span<const char> contents, int shrink, int width, int height,
                      int orientation, Bitmap& bitmap) {
  jpeg_decompress_struct info{};
  DirectJpegErrors errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = DirectJpegFailed;
  errors.base.emit_message = DirectJpegMessage;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    bitmap = Bitmap{};
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(contents.data()),
               static_cast<unsigned long>(contents.size()));
  bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK &&
            (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_GRAYSCALE);
  if (ok) {
    info.out_color_space = JCS_EXT_RGBA;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned int>(shrink);
    jpeg_start_decompress(&info);
    // The decoder rounds a shrunk odd side up, libvips down and keeps the rows and columns
    // before that: the last one is read and left out.
    const auto out_w = static_cast<int>(info.output_width);
    const auto out_h = static_cast<int>(info.output_height);
    ok = (out_w == width || out_w == width + 1) && (out_h == height || out_h == height + 1) &&
         info.output_components == 4 && Pixels({width, height}) <= kMaxBitmapPixels;
  }
  // Nothing here may own memory of its own: a decoder error jumps back over this code. A row
  // that must be cut or turned is read into one spare row after the pixels first.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t pixel_bytes = row_bytes * static_cast<std::size_t>(height);
  const bool cut = ok && (static_cast<int>(info.output_width) != width ||
                          static_cast<int>(info.output_height) != height);
  const bool through_spare = cut || orientation != 1;
  if (ok) {
    try {
      bitmap.pixels =
          TakePixels(pixel_bytes + (through_spare ? std::size_t{info.output_width} * 4 : 0));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (ok) {
    bitmap.width = Swaps(orientation) ? height : width;
    bitmap.height = Swaps(orientation) ? width : height;
    auto* pixels = reinterpret_cast<std::uint32_t*>(bitmap.pixels.data());
    std::uint8_t* spare = bitmap.pixels.data() + pixel_bytes;
    while (info.output_scanline < info.output_height) {
      const auto y = static_cast<int>(info.output_scanline);
      JSAMPROW row = through_spare ? spare : bitmap.pixels.data() + y * row_bytes;
      jpeg_read_scanlines(&info, &row, 1);
      if (!through_spare || y >= height) continue;
      // A row as stored lies along a row or a column of the upright picture: pixel x goes to
      // base + x * step.
      const std::ptrdiff_t base = UprightIndex(orientation, width, height, 0, y);
      const std::ptrdiff_t step = UprightIndex(orientation, width, height, 1, y) - base;
      if (width == 1 || step == 1) {
        std::memcpy(pixels + base, spare, row_bytes);
      } else {
        for (int x = 0; x < width; ++x) std::memcpy(pixels + base + x * step, spare + x * 4, 4);
      }
    }
    jpeg_finish_decompress(&info);
    bitmap.pixels.resize(pixel_bytes);
  }
  jpeg_destroy_decompress(&info);
  if (!ok || errors.warned) {
    bitmap = Bitmap{};
    return false;
  }
  return true;
}

// The RGB of an opaque bitmap as an sRGB image over its pixels (not copied: the bitmap must
// stay as it is while the image is in use).
Image Wrap(const Bitmap& bitmap) {
  Image rgba(vips_image_new_from_memory(bitmap.pixels.data(), bitmap.pixels.size(), bitmap.width,
                                        bitmap.height, 4, VIPS_FORMAT_UCHAR));
  if (!rgba) {
    vips_error_clear();
    return nullptr;
  }
  VipsImage* out = nullptr;
  Image rgb = Take(vips_extract_band(rgba.get(), &out, 0, "n", 3, nullptr), out);
  if (!rgb) return nullptr;
  out = nullptr;
  return Take(vips_copy(rgb.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), out);
}

// Adds the R, G and B of one row of RGBA pixels into `sums`, `factor` pixels to each sum; the last
// sum takes what is left of the row. kFactor is `factor` when known at compile time (0: not), so
// that the common factors run without a loop per box.
template <int kFactor>
void AddBoxes(const std::uint8_t* p, int width, int factor, std::uint32_t* sum) {
  const int f = kFactor > 0 ? kFactor : factor;
  const int whole = width / f;
  for (int b = 0; b < whole; ++b, sum += 3) {
    std::uint32_t r = 0, g = 0, bl = 0;
    for (int i = 0; i < f; ++i, p += 4) {
      r += p[0];
      g += p[1];
      bl += p[2];
    }
    sum[0] += r;
    sum[1] += g;
    sum[2] += bl;
  }
  for (int x = whole * f; x < width; ++x, p += 4) {
    sum[0] += p[0];
    sum[1] += p[1];
    sum[2] += p[2];
  }
}

// The R, G and B means of the 2 x 2 boxes under two RGBA rows `a` and `b` into `out`, as far as
// whole steps of eight pixels reach along `width`; returns the boxes made. The rounded mean of four
// bytes fits 16 bits at every step, so eight channels go at once: the common shrink of a face
// decode for the thumbnail, which otherwise took longer than the detector's own shrinking.
int MeanBoxes2x2(const std::uint8_t* a, const std::uint8_t* b, int width, std::uint8_t* out) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  for (; x + 8 <= width; x += 8, a += 32, b += 32, out += 12) {
    // Each 16-bit lane pair holds a column's two rows added; the box is that pixel and the next.
    __m128i boxes[4];
    for (int half = 0; half < 2; ++half) {
      const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * half));
      const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * half));
      const __m128i left =
          _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
      const __m128i right =
          _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
      boxes[2 * half] = _mm_add_epi16(left, _mm_srli_si128(left, 8));
      boxes[2 * half + 1] = _mm_add_epi16(right, _mm_srli_si128(right, 8));
    }
    const __m128i first =
        _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(boxes[0], boxes[1]), two), 2);
    const __m128i second =
        _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(boxes[2], boxes[3]), two), 2);
    alignas(16) std::uint8_t rgba[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rgba), _mm_packus_epi16(first, second));
    for (int k = 0; k < 4; ++k) std::memcpy(out + 3 * k, rgba + 4 * k, 3);
  }
#endif
  return x / 2;
}

// The bitmap shrunk by `factor` in both directions, each pixel the mean of its box (the last row
// and column of boxes may be cut off by the picture's edge), as RGB into `rgb`, and an sRGB image
// over those pixels.
Image Shrunk(const Bitmap& bitmap, int factor, std::vector<std::uint8_t>& rgb) {
  const int w = (bitmap.width + factor - 1) / factor;
  const int h = (bitmap.height + factor - 1) / factor;
  rgb.resize(static_cast<std::size_t>(w) * h * 3);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(w) * 3);
  const auto add = factor == 2 ? AddBoxes<2> : factor == 4 ? AddBoxes<4> : AddBoxes<0>;
  const auto row_at = [&](int y) {
    return bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.width * 4;
  };
  for (int y = 0; y < h; ++y) {
    const int top = y * factor, rows = std::min(factor, bitmap.height - top);
    std::uint8_t* out = rgb.data() + static_cast<std::size_t>(y) * w * 3;
    // Boxes before `done` are made; the rest of the row is added up below.
    const int done = factor == 2 && rows == 2
                         ? MeanBoxes2x2(row_at(top), row_at(top + 1), bitmap.width, out)
                         : 0;
    const int skip = done * factor;
    std::fill(sums.begin() + done * 3, sums.end(), 0);
    for (int r = 0; r < rows; ++r) {
      add(row_at(top + r) + static_cast<std::size_t>(skip) * 4, bitmap.width - skip, factor,
          sums.data() + done * 3);
    }
    // A whole box holds a power of two of pixels: dividing by a shift spares a division per
    // value, which took longer than all the adding.
    const int whole = rows == factor ? bitmap.width / factor : 0;
    const int shift = std::countr_zero(static_cast<unsigned>(factor * factor));
    for (int x = done; x < whole; ++x) {
      for (int c = 0; c < 3; ++c) {
        out[x * 3 + c] =
            static_cast<std::uint8_t>((sums[x * 3 + c] + (1u << (shift - 1))) >> shift);
      }
    }
    for (int x = std::max(done, whole); x < w; ++x) {
      const std::uint32_t n =
          static_cast<std::uint32_t>(rows * std::min(factor, bitmap.width - x * factor));
      for (int c = 0; c < 3; ++c)
        out[x * 3 + c] = static_cast<std::uint8_t>((sums[x * 3 + c] + n / 2) / n);
    }
  }
  Image image(vips_image_new_from_memory(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR));
  if (!image) {
    vips_error_clear();
    return nullptr;
  }
  VipsImage* out = nullptr;
  return Take(vips_copy(image.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr),
              out);
}

// ---- metadata -------------------------------------------------------------------------------

std::optional<std::string> Text(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->typeId() != Exiv2::asciiString) return std::nullopt;
  std::string text = it->value().toString();
  if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// A date text usable for the capture time: present, text, not empty, and fits the field.
bool UsableDate(const std::optional<std::string>& text, std::size_t field) {
  return text && !text->empty() && text->size() < field && ValidUtf8(*text);
}

std::optional<double> Degrees(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end()) return std::nullopt;
  Exiv2::TypeId type = it->typeId();
  if (type != Exiv2::unsignedRational && type != Exiv2::signedRational) return std::nullopt;
  long count = it->count();
  if (count < 1) return std::nullopt;
  double degrees = 0;
  double unit = 1;
  // Unsigned rationals are read as they are: a numerator above 2^31 (seconds written with many
  // decimals) must not turn negative on its way through the signed type.
  const auto* unsigned_value = dynamic_cast<const Exiv2::URationalValue*>(&it->value());
  for (long i = 0; i < std::min(count, 3L); ++i, unit *= 60) {
    double numerator, denominator;
    if (unsigned_value != nullptr && static_cast<std::size_t>(i) < unsigned_value->value_.size()) {
      numerator = unsigned_value->value_[i].first;
      denominator = unsigned_value->value_[i].second;
    } else {
      Exiv2::Rational r = it->toRational(i);
      numerator = r.first;
      denominator = r.second;
    }
    degrees += numerator / denominator / unit;
  }
  if (!std::isfinite(degrees)) return std::nullopt;
  return degrees;
}

bool RefBegins(const Exiv2::ExifData& exif, const char* key, char letter) {
  auto text = Text(exif, key);
  return text && !text->empty() && (*text)[0] == letter;
}

// The user comment after its 8-byte character-set prefix, as UTF-8; empty when it is in a
// character set we cannot read.
std::string UserComment(const Exiv2::Exifdatum& datum, Exiv2::ByteOrder order) {
  std::vector<std::uint8_t> raw(datum.size());
  if (raw.empty()) return {};
  datum.copy(raw.data(), order);
  std::string_view all(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::string text;
  if (all.size() >= 8 && all.starts_with(std::string_view("UNICODE\0", 8))) {
    std::string_view body = all.substr(8);
    bool big = order == Exiv2::bigEndian;
    if (body.size() >= 2) {
      auto b0 = static_cast<unsigned char>(body[0]), b1 = static_cast<unsigned char>(body[1]);
      if (b0 == 0xFE && b1 == 0xFF)
        big = true, body.remove_prefix(2);
      else if (b0 == 0xFF && b1 == 0xFE)
        big = false, body.remove_prefix(2);
    }
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
      auto a = static_cast<unsigned char>(body[i]), b = static_cast<unsigned char>(body[i + 1]);
      std::uint32_t u = big ? (a << 8 | b) : (b << 8 | a);
      if (u == 0) break;
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < body.size()) {
        auto c = static_cast<unsigned char>(body[i + 2]),
             d = static_cast<unsigned char>(body[i + 3]);
        std::uint32_t lo = big ? (c << 8 | d) : (d << 8 | c);
        if (lo >= 0xDC00 && lo < 0xE000) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      if (u >= 0xD800 && u < 0xE000) return {};
      if (u < 0x80) {
        text.push_back(static_cast<char>(u));
      } else if (u < 0x800) {
        text.push_back(static_cast<char>(0xC0 | u >> 6));
        text.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      } else if (u < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | u >> 12));
        text.push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      } else {
        text.push_back(static_cast<char>(0xF0 | u >> 18));
        text.push_back(static_cast<char>(0x80 | (u >> 12 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      }
    }
  } else if (all.size() >= 8 && all.starts_with(std::string_view("JIS\0\0\0\0\0", 8))) {
    return {};
  } else if (all.size() >= 8 && (all.starts_with(std::string_view("ASCII\0\0\0", 8)) ||
                                 all.starts_with(std::string_view("\0\0\0\0\0\0\0\0", 8)))) {
    text.assign(all.substr(8));
  } else {
    text.assign(all);
  }
  if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Everything but the pixel size from exiv2. Its failures leave the fields as they are.
void ReadMetadata(const char* path, bool heif, qm_info* info) {
  try {
    std::unique_ptr<Exiv2::Image> image(Exiv2::ImageFactory::open(path).release());
    if (image.get() == nullptr) return;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return;

    if (heif) {
      auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
      if (it != exif.end() && it->count() > 0) {
        long o = it->toLong(0);
        info->orientation = o >= 1 && o <= 8 ? static_cast<int>(o) : 1;
      }
    }

    bool exif_block = false;
    for (const Exiv2::Exifdatum& d : exif) {
      if (d.groupName() == "Photo") {
        exif_block = true;
        break;
      }
    }

    std::optional<std::string> taken;
    if (exif_block) {
      taken = Text(exif, "Exif.Photo.DateTimeOriginal");
      if (!UsableDate(taken, sizeof info->taken))
        taken = Text(exif, "Exif.Photo.DateTimeDigitized");
    }
    if (!UsableDate(taken, sizeof info->taken)) taken = Text(exif, "Exif.Image.DateTime");
    if (UsableDate(taken, sizeof info->taken)) SetField(info->taken, *taken);
    if (exif_block) {
      if (auto offset = Text(exif, "Exif.Photo.OffsetTimeOriginal"))
        SetField(info->offset, *offset);
    }

    if (auto make = Text(exif, "Exif.Image.Make")) SetField(info->make, *make);
    if (auto model = Text(exif, "Exif.Image.Model")) SetField(info->model, *model);

    if (exif_block) {
      for (const char* key :
           {"Exif.Photo.ExposureTime", "Exif.Photo.FNumber", "Exif.Photo.ISOSpeedRatings"}) {
        if (exif.findKey(Exiv2::ExifKey(key)) != exif.end()) info->exposure = 1;
      }
      auto comment = exif.findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
      if (comment != exif.end()) SetField(info->comment, UserComment(*comment, image->byteOrder()));
    }

    auto note = exif.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote"));
    if (note != exif.end() && note->size() > 0) {
      std::vector<std::uint8_t> bytes(note->size());
      note->copy(bytes.data(), image->byteOrder());
      SetField(info->burst, AppleBurstId(bytes));
    }

    auto lat = Degrees(exif, "Exif.GPSInfo.GPSLatitude");
    auto lon = Degrees(exif, "Exif.GPSInfo.GPSLongitude");
    if (lat && lon) {
      info->lat = RefBegins(exif, "Exif.GPSInfo.GPSLatitudeRef", 'S') ? -*lat : *lat;
      info->lon = RefBegins(exif, "Exif.GPSInfo.GPSLongitudeRef", 'W') ? -*lon : *lon;
      info->has_gps = 1;
    }
  } catch (...) {
    // A damaged metadata block costs the metadata, never the photo.
  }
}

void SilenceExiv2(int, const char*) {}

std::mutex& XmpMutex() {
  static std::mutex mutex;
  return mutex;
}

void LockXmp(void* data, bool lock) {
  auto* mutex = static_cast<std::mutex*>(data);
  if (lock) {
    mutex->lock();
  } else {
    mutex->unlock();
  }
}
void SilenceVips(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

void qm_keep_pixels(std::vector<std::uint8_t>&& pixels) { KeepPixels(std::move(pixels)); }

int qm_init() {
  static const int status = [] {
    if (VIPS_INIT("quelma") != 0) {
      vips_error_clear();
      return kNotReadable;
    }
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Callers get their parallelism by working on several files at once (the scan and the
    // describe pass run a file per worker, the asset routes a request per worker). libvips'
    // default of a pool as large as the machine for every render would multiply those into
    // hundreds of threads on a large machine, each with buffers of its own, that mostly wake
    // each other: one libvips thread per render.
    vips_concurrency_set(1);
    // Vector programs make resampling several times faster; without the locked freeing above
    // they could corrupt the heap, and the plain code paths, which give the same pixels, serve.
    if (!VectorFreeingLocked()) vips_vector_set_enabled(FALSE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* allowed :
         {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
          "VipsForeignLoadWebp", "VipsForeignLoadTiff", "VipsForeignLoadHeif"}) {
      vips_operation_block_set(allowed, FALSE);
    }
    // A corrupt file is reported by its code; libvips' and exiv2's own warnings about it would
    // only fill the log.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, SilenceVips, nullptr);
    Exiv2::LogMsg::setHandler(SilenceExiv2);
    // exiv2 parses XMP with a toolkit that needs a lock when many threads read at once.
    Exiv2::XmpParser::initialize(LockXmp, &XmpMutex());
    Exiv2::enableBMFF(true);
    return 0;
  }();
  return status;
}

int qm_probe(const char* path, qm_info* info, char* error, std::size_t error_size) {
  *info = qm_info{};
  info->orientation = 1;
  if (int code = qm_init(); code != 0) return Fail(code, error, error_size);
  Opened opened;
  if (int code = Open(path, 1, opened); code != 0) return Fail(code, error, error_size);
  bool heif = opened.format == Format::kHeif;
  int width = opened.image->Xsize;
  int height = opened.image->Ysize;
  info->orientation = opened.orientation;
  if (Swaps(opened.orientation)) std::swap(width, height);
  info->width = width;
  info->height = height;
  ReadMetadata(path, heif, info);
  if (info->width <= 0 || info->height <= 0) return Fail(kNoDimensions, error, error_size);
  return 0;
}

int qm_thumbnail(const char* source, const char* destination, int max_size, double quality,
                 char* error, std::size_t error_size) {
  int code = 0;
  qm_render(source, destination != nullptr ? destination : "", max_size, quality, &code, {});
  return code == 0 ? 0 : Fail(code, error, error_size);
}

int qm_decode_into(const char* path, int max_size, Bitmap& bitmap) {
  qm_decode_output output;
  output.max_size = max_size;
  output.bitmap = std::move(bitmap);
  qm_render(path, nullptr, 0, 0, nullptr, std::span<qm_decode_output>(&output, 1));
  bitmap = std::move(output.bitmap);
  return output.code;
}

int qm_decode(const char* path, int max_size, std::uint8_t** pixels, int* width, int* height,
              char* error, std::size_t error_size) {
  *pixels = nullptr;
  *width = 0;
  *height = 0;
  Bitmap bitmap;
  if (int code = qm_decode_into(path, max_size, bitmap); code != 0) {
    return Fail(code, error, error_size);
  }
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bitmap.pixels.size()));
  if (buffer == nullptr) return Fail(kOutOfMemory, error, error_size);
  std::memcpy(buffer, bitmap.pixels.data(), bitmap.pixels.size());
  *pixels = buffer;
  *width = bitmap.width;
  *height = bitmap.height;
  return 0;
}

int qm_web_download(const char* path) { return HasWebOrigin(path) ? 1 : 0; }

namespace {

// Whether the file at `path` stops before its structure is complete.
bool FileEndsEarly(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FdCloser closer{fd};
  std::uint8_t head[32] = {};
  ssize_t got = pread(fd, head, sizeof head, 0);
  if (got <= 0) return false;
  return EndsEarly(fd, Sniff(std::span<const std::uint8_t>(head, static_cast<std::size_t>(got))));
}

int RenderOutputs(const char* path, std::span<const char> contents, const char* destination,
                  int thumbnail_size, double quality, int* thumbnail_code,
                  std::span<qm_decode_output> decodes);

}  // namespace

int qm_render(const char* path, const char* destination, int thumbnail_size, double quality,
              int* thumbnail_code, std::span<qm_decode_output> decodes,
              std::span<const char> contents) {
  int failed =
      RenderOutputs(path, contents, destination, thumbnail_size, quality, thumbnail_code, decodes);
  // The decoders fail on a picture that ends early without saying so apart from other damage;
  // the file's own structure tells.
  bool undecoded =
      failed == kCannotDecode || (thumbnail_code != nullptr && *thumbnail_code == kCannotDecode);
  for (const qm_decode_output& d : decodes) undecoded = undecoded || d.code == kCannotDecode;
  if (!undecoded || !FileEndsEarly(path)) return failed;
  auto remap = [](int& code) {
    if (code == kCannotDecode) code = kEndsEarly;
  };
  remap(failed);
  if (thumbnail_code != nullptr) remap(*thumbnail_code);
  for (qm_decode_output& d : decodes) remap(d.code);
  return failed;
}

namespace {

int RenderOutputs(const char* path, std::span<const char> contents, const char* destination,
                  int thumbnail_size, double quality, int* thumbnail_code,
                  std::span<qm_decode_output> decodes) {
  bool thumbnail = destination != nullptr;
  if (thumbnail_code != nullptr) *thumbnail_code = 0;
  for (qm_decode_output& d : decodes) d.code = 0;
  if (!thumbnail && decodes.empty()) return 0;

  // The largest output decides the decode's scale; 0 means full size.
  int largest = -1;
  auto want = [&](int size) {
    if (largest == 0) return;
    largest = size <= 0 ? 0 : std::max(largest, size);
  };
  if (thumbnail) want(thumbnail_size);
  for (const qm_decode_output& d : decodes) want(d.max_size);

  int failed = 0;
  auto fail_all = [&](int code) {
    if (thumbnail_code != nullptr && thumbnail) *thumbnail_code = code;
    for (qm_decode_output& d : decodes) {
      d.code = code;
      d.bitmap = Bitmap{};
    }
    return code;
  };

  // A loose decode may take the loaded pixels as they come, unless another output needs the
  // picture at full size.
  qm_decode_output* loose = nullptr;
  int loose_need = 0;
  for (qm_decode_output& d : decodes) {
    if (d.min_size > 0 && d.loose_max >= d.min_size && !loose) loose = &d;
  }
  if (loose != nullptr) {
    loose_need = loose->min_size;
    if (thumbnail) loose_need = thumbnail_size <= 0 ? 0 : std::max(loose_need, thumbnail_size);
    for (const qm_decode_output& d : decodes) {
      if (&d == loose || loose_need == 0) continue;
      loose_need = d.max_size <= 0 ? 0 : std::max(loose_need, d.max_size);
    }
    if (loose_need == 0) loose = nullptr;
  }
  Prepared prepared;
  // The pixels the other outputs are made from when the loose decode serves them; they must
  // outlive every image made here.
  std::vector<std::uint8_t> shrunk;
  if (int code =
          Prepare(path, contents, largest, loose_need, loose ? loose->loose_max : 0, prepared);
      code != 0) {
    return fail_all(code);
  }
  if (!prepared.as_loaded) loose = nullptr;

  // A decode larger than any bitmap may be fails at once and takes no part in the rest.
  std::vector<qm_decode_output*> wanted;
  for (qm_decode_output& d : decodes) {
    if (&d == loose) continue;
    if (Pixels(FitSize(prepared.full, d.max_size)) > kMaxBitmapPixels) {
      d.code = kOutOfMemory;
      if (failed == 0) failed = kOutOfMemory;
    } else {
      wanted.push_back(&d);
    }
  }

  int outputs = (thumbnail ? 1 : 0) + static_cast<int>(wanted.size());
  Image source = std::move(prepared.opened.image);
  int orientation = prepared.opened.orientation;
  if (loose != nullptr) {
    // The loose decode is the loaded picture, upright and in sRGB, without resampling; every
    // other output is resampled from its pixels, which stay in place until this call returns.
    const Size size = Swaps(orientation) ? Size{source->Ysize, source->Xsize}
                                         : Size{source->Xsize, source->Ysize};
    if (orientation >= 1 && orientation <= 8 && !contents.empty() &&
        vips_image_get_typeof(source.get(), VIPS_META_ICC_NAME) == 0 &&
        DecodeJpegDirect(contents, prepared.shrink, source->Xsize, source->Ysize, orientation,
                         loose->bitmap)) {
      loose->code = 0;
    } else {
      Image image = Render(source.get(), size, Alpha::kPremultiplied, orientation);
      loose->code = image ? Fill(image.get(), loose->bitmap) : kCannotDecode;
    }
    source.reset();
    if (loose->code != 0) {
      loose->bitmap = Bitmap{};
      return fail_all(loose->code);
    }
    // The others are far smaller (a thumbnail, the small describe picture): a box average by a
    // power of two first, as the JPEG decoder's own shrinking would give them, leaves the
    // resampling a picture a quarter the size.
    int others = 0;
    if (thumbnail) others = std::max(others, thumbnail_size <= 0 ? 0 : thumbnail_size);
    for (const qm_decode_output* d : wanted) others = std::max(others, d->max_size);
    int factor = 1;
    const int longer = std::max(loose->bitmap.width, loose->bitmap.height);
    const int shorter = std::min(loose->bitmap.width, loose->bitmap.height);
    while (others > 0 && longer / (factor * 2) >= others && shorter / (factor * 2) >= 1) {
      factor *= 2;
    }
    source = factor > 1 ? Shrunk(loose->bitmap, factor, shrunk) : Wrap(loose->bitmap);
    if (!source) return fail_all(kCannotDecode);
    orientation = 1;
    // From here on the others are served as without a loose decode: the largest of them made
    // once and the smaller ones from it, so that the small describe picture is resampled from a
    // thumbnail rather than from the whole shrunk picture a second time.
    largest = others;
  }
  bool alpha = vips_image_hasalpha(source.get());
  // What sharing would keep in memory: the largest output of a photo, the whole decoded picture
  // when there is alpha.
  std::uint64_t shared =
      alpha ? Pixels({source->Xsize, source->Ysize}) : Pixels(FitSize(prepared.full, largest));
  if (outputs > 1 && shared > kMemoryPixels) {
    // Too large to hold: decode once per output, each streamed through on its own.
    source.reset();
    if (thumbnail) {
      int code = 0;
      qm_render(path, destination, thumbnail_size, quality, &code, {}, contents);
      if (thumbnail_code != nullptr) *thumbnail_code = code;
      if (code != 0 && failed == 0) failed = code;
    }
    for (qm_decode_output* d : wanted) {
      qm_render(path, nullptr, 0, 0, nullptr, std::span<qm_decode_output>(d, 1), contents);
      if (d->code != 0 && failed == 0) failed = d->code;
    }
    return failed;
  }
  if (outputs > 1) {
    if (!alpha) {
      // A photo: make the largest output once, in memory, and resample every smaller output
      // from it. Without alpha the largest
      // output is the same plain sRGB picture whether it is a thumbnail or a decode.
      Image largest_image =
          Render(source.get(), FitSize(prepared.full, largest), Alpha::kPremultiplied, orientation);
      source = largest_image ? Materialize(largest_image.get()) : nullptr;
      if (!source) return fail_all(kCannotDecode);
      orientation = 1;
      // Already sRGB: nothing further to convert.
      vips_image_remove(source.get(), VIPS_META_ICC_NAME);
      // The smaller outputs read the copy from top to bottom, strip by strip. Marked so (as a
      // copy of a loader's picture already is), libvips' resampling keeps the rows it has made
      // for the next strip instead of making them again: a copy made from a loose decode took
      // four times as long for the small describe picture without it. The same pixels either way.
      vips_image_set_int(source.get(), VIPS_META_SEQUENTIAL, 1);
    } else {
      // Alpha is flattened for the thumbnail but kept for decodes: share the decode only.
      source = Materialize(source.get());
      if (!source) return fail_all(kCannotDecode);
    }
  }

  if (thumbnail) {
    int code = kBadOutputPath;
    if (destination[0] != '\0') {
      Image image = Render(source.get(), FitSize(prepared.full, thumbnail_size), Alpha::kFlattened,
                           orientation);
      code = image ? WriteJpeg(image.get(), destination, quality) : kCannotDecode;
    }
    if (thumbnail_code != nullptr) *thumbnail_code = code;
    if (code != 0 && failed == 0) failed = code;
  }
  for (qm_decode_output* d : wanted) {
    Size size = FitSize(prepared.full, d->max_size);
    // Streamed straight into its bitmap on this thread: with one libvips thread per render, a
    // copy in memory first would only cost a second pass.
    Image image = Render(source.get(), size, Alpha::kPremultiplied, orientation);
    d->code = image ? Fill(image.get(), d->bitmap) : kCannotDecode;
    if (d->code != 0) d->bitmap = Bitmap{};
    if (d->code != 0 && failed == 0) failed = d->code;
  }
  return failed;
}

}  // namespace

}  // namespace imageio
