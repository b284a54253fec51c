/*
 * Checks the signature and byte order of a note, then walks its chain of IFDs until an entry with
 * the burst tag turns up, and hands that entry to AsciiValue for its text. Reader decodes numbers
 * in the note's byte order but leaves bounds to its callers: Has must approve a range before U16,
 * U32 or Slice touches it. Each failure gives the same empty string as a missing tag.
 */
#include "imageio/maker_note.h"

#include <array>
#include <cstring>
#include <string_view>

namespace imageio {
namespace {

// The explicit length keeps the trailing NUL in the comparison: nine characters and the NUL make
// 10.
constexpr std::string_view kAppleSignature{"Apple iOS\0", 10};
constexpr std::uint16_t kBurstTag = 11;
constexpr std::uint16_t kAsciiType = 2;
// Apple notes hold one IFD; a few more are allowed in case a later firmware chains them, but a
// loop or an endless chain stops here.
constexpr int kMaxIfds = 8;

class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, bool big_endian)
      : bytes_(bytes), big_endian_(big_endian) {}

  bool Has(std::size_t offset, std::size_t length) const {
    // Subtracting instead of adding offset and length avoids wraparound, and the first test keeps
    // the subtraction from going below zero. With 20 bytes, offset 16 allows length 4 but not 5.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint16_t U16(std::size_t offset) const {
    const std::uint8_t* p = bytes_.data() + offset;
    return big_endian_ ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
  }
  std::uint32_t U32(std::size_t offset) const {
    const std::uint8_t* p = bytes_.data() + offset;
    if (big_endian_) {
      return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
             p[3];
    }
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
  }
  std::span<const std::uint8_t> Slice(std::size_t offset, std::size_t length) const {
    return bytes_.subspan(offset, length);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool big_endian_;
};

// The ASCII value of an entry, up to its first NUL; empty when it is not ASCII or lies outside.
std::string AsciiValue(const Reader& reader, std::size_t entry) {
  if (reader.U16(entry + 2) != kAsciiType) return {};
  std::uint32_t count = reader.U32(entry + 4);
  std::size_t at = entry + 8;
  // Up to four bytes sit in the entry itself; a longer value, say 37 bytes, leaves its offset
  // there instead.
  if (count > 4) at = reader.U32(entry + 8);
  if (!reader.Has(at, count)) return {};
  std::span<const std::uint8_t> value = reader.Slice(at, count);
  std::string text;
  for (std::uint8_t c : value) {
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

}  // namespace

std::string AppleBurstId(std::span<const std::uint8_t> note) {
  // Signature, two version bytes, byte order, then the first IFD.
  constexpr std::size_t kOrderAt = 12;
  constexpr std::size_t kFirstIfd = 14;
  if (note.size() < kFirstIfd + 2) return {};
  if (std::memcmp(note.data(), kAppleSignature.data(), kAppleSignature.size()) != 0) return {};
  bool big_endian;
  if (note[kOrderAt] == 'M' && note[kOrderAt + 1] == 'M') {
    big_endian = true;
  } else if (note[kOrderAt] == 'I' && note[kOrderAt + 1] == 'I') {
    big_endian = false;
  } else {
    return {};
  }
  Reader reader(note, big_endian);

  std::array<std::size_t, kMaxIfds> visited{};
  int visits = 0;
  std::size_t ifd = kFirstIfd;
  while (ifd != 0 && visits < kMaxIfds) {
    for (int i = 0; i < visits; ++i) {
      if (visited[i] == ifd) return {};
    }
    visited[visits++] = ifd;
    if (!reader.Has(ifd, 2)) return {};
    std::size_t entries = reader.U16(ifd);
    // Covers every fixed 12-byte entry read below, AsciiValue's included; only out-of-line values
    // need their own check.
    if (!reader.Has(ifd + 2, entries * 12)) return {};
    for (std::size_t i = 0; i < entries; ++i) {
      std::size_t entry = ifd + 2 + i * 12;
      // The first match ends the search, even when its value comes back empty.
      if (reader.U16(entry) == kBurstTag) return AsciiValue(reader, entry);
    }
    // The link follows the last entry: two entries in the first IFD put it at 14 + 2 + 24 = 40.
    std::size_t next_at = ifd + 2 + entries * 12;
    if (!reader.Has(next_at, 4)) return {};
    ifd = reader.U32(next_at);
  }
  return {};
}

}  // namespace imageio
