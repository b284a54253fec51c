// The MP4/QuickTime location boxes: moov/udta/loci and moov/udta/\xA9xyz.
//
// The walk trusts nothing in the file: every size is checked against the enclosing range before it
// is used, sums are formed only after that check (so a 64-bit size near 2^64 cannot wrap), and only
// box headers and payloads of at most a kilobyte are ever read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "videoio/videoio.h"

namespace videoio {
namespace {

constexpr uint64_t kLociMin = 20;
constexpr uint64_t kLociMax = 1024;
constexpr uint64_t kXyzMin = 5;
constexpr uint64_t kXyzMax = 256;

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

// A file read with pread, counting what it reads.
class FileReader : public ReaderAt {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  base::Status ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      if (offset + done > static_cast<uint64_t>(INT64_MAX)) return base::Fail("read past end");
      ssize_t n =
          pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail("short read");
      done += static_cast<size_t>(n);
      bytes_read_ += static_cast<uint64_t>(n);
    }
    return base::Ok();
  }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  int fd_;
  uint64_t bytes_read_ = 0;
};

}  // namespace

base::Status MemoryReader::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (offset > data_.size() || out.size() > data_.size() - offset) {
    return base::Fail("read past end");
  }
  if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
  return base::Ok();
}

std::optional<Box> FindBox(ReaderAt& reader, uint64_t start, uint64_t end, std::string_view type) {
  if (type.size() != 4) return std::nullopt;
  uint64_t p = start;
  // p <= end holds throughout, so end - p never wraps.
  while (p <= end && end - p >= 8) {
    std::array<uint8_t, 8> header;
    if (!reader.ReadAt(p, header)) return std::nullopt;
    uint64_t size = Be32(header.data());
    uint64_t header_length = 8;
    if (size == 0) {
      size = end - p;
    } else if (size == 1) {
      std::array<uint8_t, 8> large;
      if (end - p < 16 || !reader.ReadAt(p + 8, large)) return std::nullopt;
      size = Be64(large.data());
      header_length = 16;
    }
    if (size < header_length || size > end - p) return std::nullopt;
    if (std::memcmp(header.data() + 4, type.data(), 4) == 0) {
      return Box{p + header_length, size - header_length};
    }
    p += size;  // at least 8, and p + size <= end
  }
  return std::nullopt;
}

std::optional<LatLon> ParseLoci(ReaderAt& reader, uint64_t start, uint64_t length) {
  if (length > kLociMax) return std::nullopt;  // callers bound it; never read a large payload
  std::vector<uint8_t> payload(length);
  if (!reader.ReadAt(start, payload)) return std::nullopt;
  size_t i = payload.size();
  for (size_t k = 6; k < payload.size(); ++k) {
    if (payload[k] == 0) {
      i = k;
      break;
    }
  }
  if (payload.size() < i + 10) return std::nullopt;
  auto fixed = [&](size_t at) {
    return static_cast<double>(static_cast<int32_t>(Be32(payload.data() + at))) / 65536.0;
  };
  LatLon place{.lat = fixed(i + 6), .lon = fixed(i + 2)};
  if (place.lat < -90 || place.lat > 90 || place.lon < -180 || place.lon > 180) return std::nullopt;
  if (place.lat == 0 && place.lon == 0) return std::nullopt;
  return place;
}

std::optional<LatLon> LocationFrom(ReaderAt& reader, uint64_t size) {
  auto moov = FindBox(reader, 0, size, "moov");
  if (!moov) return std::nullopt;
  auto udta = FindBox(reader, moov->start, moov->start + moov->length, "udta");
  if (!udta) return std::nullopt;
  const uint64_t udta_end = udta->start + udta->length;
  if (auto loci = FindBox(reader, udta->start, udta_end, "loci");
      loci && loci->length >= kLociMin && loci->length <= kLociMax) {
    if (auto place = ParseLoci(reader, loci->start, loci->length)) return place;
  }
  auto xyz = FindBox(reader, udta->start, udta_end, "\xA9xyz");
  if (!xyz || xyz->length < kXyzMin || xyz->length > kXyzMax) return std::nullopt;
  std::vector<uint8_t> payload(xyz->length);
  if (!reader.ReadAt(xyz->start, payload)) return std::nullopt;
  size_t n = uint32_t{payload[0]} << 8 | payload[1];
  n = std::min(n, payload.size() - 4);
  return ParseISO6709(std::string_view(reinterpret_cast<const char*>(payload.data()) + 4, n));
}

std::optional<LatLon> UdtaLocation(const std::string& path, uint64_t* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  // Non-blocking, so that a FIFO under a video's name cannot hang the open; only regular files
  // are read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<LatLon> place;
  FileReader reader(fd);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    place = LocationFrom(reader, static_cast<uint64_t>(st.st_size));
  }
  close(fd);
  if (bytes_read) *bytes_read = reader.bytes_read();
  return place;
}

}  // namespace videoio
