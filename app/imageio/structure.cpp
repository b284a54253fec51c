#include "imageio/structure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace imageio {
namespace {

// Reads a file front to back through a buffer, with pread, so the descriptor's offset is never
// moved. Reading past the end (or a read error) answers "no more".
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {
    struct stat st;
    size_ = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return base_ + at_; }
  bool AtEnd() const { return position() >= size_; }

  // The next byte, or -1 at the end.
  int Byte() {
    if (at_ == have_ && !Fill()) return -1;
    return buf_[at_++];
  }

  // Exactly `n` bytes, or false at the end.
  bool Read(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (at_ == have_ && !Fill()) return false;
      std::size_t take = std::min(n, have_ - at_);
      std::memcpy(out, buf_.data() + at_, take);
      at_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

  // Moves `n` bytes on; false when the file ends first.
  bool Skip(std::uint64_t n) {
    if (n > size_ - std::min(size_, position())) return false;
    if (n <= have_ - at_) {
      at_ += static_cast<std::size_t>(n);
    } else {
      base_ = position() + n;
      at_ = have_ = 0;
    }
    return true;
  }

 private:
  bool Fill() {
    base_ += have_;
    at_ = have_ = 0;
    if (base_ >= size_) return false;
    while (true) {
      ssize_t got = pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(base_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t base_ = 0;  // file offset of buf_[0]
  std::size_t at_ = 0;
  std::size_t have_ = 0;
  std::array<std::uint8_t, 64 * 1024> buf_;
};

std::uint32_t Big32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t Little32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
std::uint32_t Little16(const std::uint8_t* p) { return std::uint32_t(p[1]) << 8 | p[0]; }

// How a walk through a file's parts ended.
enum class Walk { kComplete, kCut, kDamaged };

Walk WalkJpeg(Reader& r) {
  if (r.Byte() != 0xFF || r.Byte() != 0xD8) return Walk::kDamaged;
  int marker = -1;  // a marker already read, met at the end of entropy-coded data
  while (true) {
    if (marker < 0) {
      int b = r.Byte();
      if (b < 0) return Walk::kCut;
      if (b != 0xFF) return Walk::kDamaged;
      do {
        marker = r.Byte();
      } while (marker == 0xFF);  // fill bytes
      if (marker < 0) return Walk::kCut;
    }
    const int m = std::exchange(marker, -1);
    if (m == 0xD9) return Walk::kComplete;
    if (m == 0x00) return Walk::kDamaged;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a segment
    std::uint8_t length[2];
    if (!r.Read(length, 2)) return Walk::kCut;
    const unsigned n = unsigned(length[0]) << 8 | length[1];
    if (n < 2) return Walk::kDamaged;
    if (!r.Skip(n - 2)) return Walk::kCut;
    if (m != 0xDA) continue;
    // Entropy-coded data runs to the next marker; 0xFF 0x00 is a data byte, 0xFF 0xD0-0xD7 a
    // restart inside it.
    while (marker < 0) {
      int b = r.Byte();
      if (b < 0) return Walk::kCut;
      if (b != 0xFF) continue;
      int next;
      do {
        next = r.Byte();
      } while (next == 0xFF);
      if (next < 0) return Walk::kCut;
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) continue;
      marker = next;
    }
  }
}

Walk WalkPng(Reader& r) {
  if (!r.Skip(8)) return Walk::kCut;
  while (true) {
    std::uint8_t head[8];
    if (!r.Read(head, 8)) return Walk::kCut;
    const std::uint32_t length = Big32(head);
    if (length > 0x7FFFFFFFu) return Walk::kDamaged;
    if (std::memcmp(head + 4, "IEND", 4) == 0) return Walk::kComplete;
    if (!r.Skip(std::uint64_t{length} + 4)) return Walk::kCut;  // data and CRC
  }
}

struct GifFrame {
  std::uint32_t x, y, width, height;
  std::uint64_t data_bytes;  // image data, without the sub-blocks' length bytes
};

// Passes over sub-blocks up to their terminator, counting their data bytes.
Walk SkipSubBlocks(Reader& r, std::uint64_t* data_bytes) {
  while (true) {
    int n = r.Byte();
    if (n < 0) return Walk::kCut;
    if (n == 0) return Walk::kComplete;
    if (!r.Skip(static_cast<std::uint64_t>(n))) return Walk::kCut;
    if (data_bytes != nullptr) *data_bytes += static_cast<std::uint64_t>(n);
  }
}

// Walks the GIF's blocks, handing each frame to `frame`, which may stop the walk (answering
// false, which the walk reports as complete).
Walk WalkGif(Reader& r, std::uint32_t* screen_width, std::uint32_t* screen_height,
             const std::function<bool(const GifFrame&)>& frame) {
  std::uint8_t head[13];
  if (!r.Read(head, sizeof head)) return Walk::kCut;
  if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) {
    return Walk::kDamaged;
  }
  *screen_width = Little16(head + 6);
  *screen_height = Little16(head + 8);
  const std::uint8_t flags = head[10];
  if ((flags & 0x80) != 0 && !r.Skip(3u << ((flags & 7) + 1))) return Walk::kCut;
  while (true) {
    int block = r.Byte();
    if (block < 0) return Walk::kCut;
    if (block == 0x3B) return Walk::kComplete;  // trailer
    if (block == 0x21) {                        // extension: its label, then sub-blocks
      if (r.Byte() < 0) return Walk::kCut;
      if (Walk w = SkipSubBlocks(r, nullptr); w != Walk::kComplete) return w;
      continue;
    }
    if (block != 0x2C) return Walk::kDamaged;
    std::uint8_t d[9];
    if (!r.Read(d, sizeof d)) return Walk::kCut;
    GifFrame f{Little16(d), Little16(d + 2), Little16(d + 4), Little16(d + 6), 0};
    if ((d[8] & 0x80) != 0 && !r.Skip(3u << ((d[8] & 7) + 1))) return Walk::kCut;
    if (r.Byte() < 0) return Walk::kCut;  // LZW minimum code size
    if (Walk w = SkipSubBlocks(r, &f.data_bytes); w != Walk::kComplete) {
      // A frame cut short still counts with the data it has.
      if (w == Walk::kCut) frame(f);
      return w;
    }
    if (!frame(f)) return Walk::kComplete;
  }
}

Walk WalkWebp(Reader& r) {
  std::uint8_t head[12];
  if (!r.Read(head, sizeof head)) return Walk::kCut;
  const std::uint64_t riff = Little32(head + 4);
  return riff + 8 > r.size() ? Walk::kCut : Walk::kComplete;
}

// ISO base media boxes at the top level: each box's length must lie within the file.
Walk WalkHeif(Reader& r) {
  while (!r.AtEnd()) {
    std::uint8_t head[8];
    if (!r.Read(head, sizeof head)) return Walk::kCut;
    std::uint64_t size = Big32(head);
    std::uint64_t header = 8;
    if (size == 1) {
      std::uint8_t large[8];
      if (!r.Read(large, sizeof large)) return Walk::kCut;
      size = std::uint64_t{Big32(large)} << 32 | Big32(large + 4);
      header = 16;
    }
    if (size == 0) return Walk::kComplete;  // the last box runs to the end of the file
    if (size < header) return Walk::kDamaged;
    if (!r.Skip(size - header)) return Walk::kCut;
  }
  return Walk::kComplete;
}

}  // namespace

Format Sniff(std::span<const std::uint8_t> b) {
  auto starts = [&](std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() &&
           std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts(0, "\xFF\xD8\xFF")) return Format::kJpeg;
  if (starts(0, "\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return Format::kGif;
  if (starts(0, "RIFF") && starts(8, "WEBP")) return Format::kWebp;
  if (starts(0, std::string_view("II*\0", 4)) || starts(0, std::string_view("MM\0*", 4))) {
    return Format::kTiff;
  }
  if (starts(4, "ftyp")) {
    static constexpr std::array<std::string_view, 9> kBrands = {
        "heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"};
    for (std::string_view brand : kBrands) {
      if (starts(8, brand)) return Format::kHeif;
    }
  }
  return Format::kUnknown;
}

bool EndsEarly(int fd, Format format) {
  Reader r(fd);
  switch (format) {
    case Format::kJpeg:
      return WalkJpeg(r) == Walk::kCut;
    case Format::kPng:
      return WalkPng(r) == Walk::kCut;
    case Format::kGif: {
      std::uint32_t width = 0, height = 0;
      return WalkGif(r, &width, &height, [](const GifFrame&) { return true; }) == Walk::kCut;
    }
    case Format::kWebp:
      return WalkWebp(r) == Walk::kCut;
    case Format::kHeif:
      return WalkHeif(r) == Walk::kCut;
    case Format::kTiff:
    case Format::kUnknown:
      return false;
  }
  return false;
}

bool GifFramesFit(int fd, std::uint64_t max_pixels) {
  Reader r(fd);
  std::uint32_t screen_width = 0, screen_height = 0;
  bool fits = true;
  (void)WalkGif(r, &screen_width, &screen_height, [&](const GifFrame& f) {
    const std::uint64_t fillable = GifFillablePixels(f.data_bytes);
    const std::uint64_t right = std::uint64_t{f.x} + f.width;
    const std::uint64_t bottom = std::uint64_t{f.y} + f.height;
    const bool beyond_screen = right > screen_width || bottom > screen_height;
    fits = std::uint64_t{f.width} * f.height <= fillable && right * bottom <= max_pixels &&
           (!beyond_screen || right * bottom <= fillable);
    return fits;
  });
  return fits;
}

}  // namespace imageio
