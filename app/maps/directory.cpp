/*
 * Turns the index bytes of a PMTiles v3 archive into structs and back. A reader parses the header
 * first, since its internal_compression tells DecodeEntries how a directory is stored, then asks
 * FindEntry which entry serves a tile id. DecodeEntries passes gzip input through Gunzip with a
 * fixed cap before VarintReader walks the result. Encoders and decoders share one layout, so a
 * change to it has to be made on both sides. No state is kept between calls.
 */
#include "maps/directory.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace maps {
namespace {

std::uint64_t ReadU64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  // Little-endian: starting at the highest byte and shifting left leaves b[at] in the low eight
  // bits. Indexing is unchecked, so the caller must have eight bytes from `at`.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

void WriteU64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = (v >> (8 * i)) & 0xff;
}

base::Error Corrupt(std::string_view what) {
  return base::Errorf(kBadArchive, "map directory is corrupt: {}", what);
}

// Reads unsigned LEB128 varints from a byte span.
class VarintReader {
 public:
  explicit VarintReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  base::Result<std::uint64_t> Next() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) {
        return base::Fail(kBadArchive, "map directory ended early");
      }
      std::uint8_t b = bytes_[pos_++];
      // The tenth byte lands at shift 63, where one bit of the value is left. Anything above 1
      // would lose bits, and that includes a set continuation bit (0x80), so no varint runs to an
      // eleventh byte.
      if (shift == 63 && b > 1) break;
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return base::Fail(kBadArchive, "map directory varint overflows 64 bits");
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

base::Result<Header> ParseHeader(std::span<const std::uint8_t> b) {
  // The size test has to come first: it covers the magic compare and the fixed offsets read below,
  // the last of which is byte 101.
  if (b.size() < kHeaderSize || std::memcmp(b.data(), "PMTiles", 7) != 0 || b[7] != 3) {
    return base::Fail(kBadArchive, kNotPmtiles);
  }
  Header h;
  h.root_offset = ReadU64(b, 8);
  h.root_length = ReadU64(b, 16);
  h.metadata_offset = ReadU64(b, 24);
  h.metadata_length = ReadU64(b, 32);
  h.leaf_offset = ReadU64(b, 40);
  h.leaf_length = ReadU64(b, 48);
  h.data_offset = ReadU64(b, 56);
  h.data_length = ReadU64(b, 64);
  h.addressed_tiles = ReadU64(b, 72);
  h.tile_entries = ReadU64(b, 80);
  h.tile_contents = ReadU64(b, 88);
  h.clustered = b[96] == 1;
  h.internal_compression = b[97];
  h.tile_compression = b[98];
  h.tile_type = b[99];
  h.min_zoom = b[100];
  h.max_zoom = b[101];
  if (h.tile_type != kTileTypeVector) {
    return base::Fail(
        base::Errorf(kBadArchive, "map source holds tile type {}, want vector tiles", h.tile_type));
  }
  return h;
}

std::vector<std::uint8_t> EncodeHeader(const Header& h) {
  // Bytes 102 to 126 stay zero, since Header has no fields for them and ParseHeader does not read
  // them.
  std::vector<std::uint8_t> b(kHeaderSize, 0);
  std::memcpy(b.data(), "PMTiles", 7);
  b[7] = 3;
  WriteU64(b, 8, h.root_offset);
  WriteU64(b, 16, h.root_length);
  WriteU64(b, 24, h.metadata_offset);
  WriteU64(b, 32, h.metadata_length);
  WriteU64(b, 40, h.leaf_offset);
  WriteU64(b, 48, h.leaf_length);
  WriteU64(b, 56, h.data_offset);
  WriteU64(b, 64, h.data_length);
  WriteU64(b, 72, h.addressed_tiles);
  WriteU64(b, 80, h.tile_entries);
  WriteU64(b, 88, h.tile_contents);
  b[96] = h.clustered ? 1 : 0;
  b[97] = h.internal_compression;
  b[98] = h.tile_compression;
  b[99] = h.tile_type;
  b[100] = h.min_zoom;
  b[101] = h.max_zoom;
  return b;
}

base::Result<std::vector<std::uint8_t>> Gunzip(std::span<const std::uint8_t> bytes,
                                               std::size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper, so raw or zlib-wrapped
  // data fails with a header error.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return base::Fail(kBadArchive, "map directory gzip: cannot start inflating");
  }
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  std::vector<std::uint8_t> out;
  // Grows with what really comes out, never with what the data claims, and stops one byte past
  // the limit.
  const std::size_t cap = limit + 1;
  std::size_t chunk = std::max<std::size_t>(bytes.size() * 4, 4096);
  while (out.size() < cap) {
    std::size_t grow = std::min(chunk, cap - out.size());
    std::size_t old = out.size();
    out.resize(old + grow);
    zs.next_out = out.data() + old;
    zs.avail_out = static_cast<uInt>(grow);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (grow - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    // inflate returns Z_BUF_ERROR when it can make no progress; with no input left, the stream was
    // cut before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return base::Fail(kBadArchive, "map directory gzip: data ended early");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg != nullptr ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return base::Fail(base::Errorf(kBadArchive, "map directory gzip: {}", msg));
    }
    chunk = std::min<std::size_t>(chunk * 2, cap);
  }
  inflateEnd(&zs);
  // Output of exactly `limit` bytes passes: the one spare byte of room keeps the loop going until
  // inflate reports the stream end.
  if (out.size() > limit) {
    return base::Fail(base::Errorf(kBadArchive, "map directory inflates past {} bytes", limit));
  }
  return out;
}

std::vector<std::uint8_t> Gzip(std::span<const std::uint8_t> bytes) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case for these settings, so one deflate call with Z_FINISH has
  // room for the whole stream.
  std::vector<std::uint8_t> out(deflateBound(&zs, bytes.size()) + 32);
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

base::Result<std::vector<Entry>> DecodeEntries(std::span<const std::uint8_t> bytes,
                                               std::uint8_t compression) {
  // Declared outside the branch because `raw` may point into it until the last varint is read.
  std::vector<std::uint8_t> inflated;
  std::span<const std::uint8_t> raw = bytes;
  if (compression == kCompressionGzip) {
    inflated = TRY(Gunzip(bytes, kMaxInflatedDirectory));
    raw = inflated;
  } else if (compression != kCompressionNone) {
    return base::Fail(
        base::Errorf(kBadArchive, "unsupported directory compression {}", compression));
  }
  VarintReader r(raw);
  const std::uint64_t n = TRY(r.Next());
  // Every entry takes at least four bytes (one per varint), so the data bounds the count; a larger
  // count fails below with the first varint that is missing.
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, r.remaining() / 4)));
  std::uint64_t last_id = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t delta = TRY(r.Next());
    // The first id is absolute, later ones are differences. The test subtracts because last_id +
    // delta could itself wrap. A delta of 0 passes, so ids never decrease, which is the order
    // FindEntry's binary search relies on.
    if (i > 0 && delta > UINT64_MAX - last_id) return base::Fail(Corrupt("tile ids wrap around"));
    last_id = i == 0 ? delta : last_id + delta;
    entries.push_back(Entry{last_id, 0, 0, 0});
  }
  for (Entry& e : entries) {
    std::uint64_t v = TRY(r.Next());
    if (v > UINT32_MAX) return base::Fail(Corrupt("run length beyond 32 bits"));
    e.run_length = static_cast<std::uint32_t>(v);
  }
  for (Entry& e : entries) {
    std::uint64_t v = TRY(r.Next());
    if (v > UINT32_MAX) return base::Fail(Corrupt("length beyond 32 bits"));
    e.length = static_cast<std::uint32_t>(v);
  }
  // Offsets must be resolved front to back and after the lengths: a 0 needs the previous entry's
  // length and its finished offset.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint64_t v = TRY(r.Next());
    if (v == 0) {
      // 0 means "right after the previous entry"; the first entry has no previous one.
      if (i == 0) return base::Fail(Corrupt("the first entry has no offset"));
      const Entry& prev = entries[i - 1];
      if (prev.offset > UINT64_MAX - prev.length) return base::Fail(Corrupt("offsets wrap around"));
      entries[i].offset = prev.offset + prev.length;
    } else {
      // Offsets are stored plus one to keep 0 free: a stored 6 means offset 5.
      entries[i].offset = v - 1;
    }
  }
  return entries;
}

std::vector<std::uint8_t> EncodeEntries(std::span<const Entry> entries) {
  std::vector<std::uint8_t> out;
  PutVarint(out, entries.size());
  std::uint64_t last = 0;
  for (const Entry& e : entries) {
    // Entries must be sorted by tile_id. Going from id 5 to id 4, the subtraction would wrap to
    // 2^64-1, which DecodeEntries refuses.
    PutVarint(out, e.tile_id - last);
    last = e.tile_id;
  }
  for (const Entry& e : entries) PutVarint(out, e.run_length);
  for (const Entry& e : entries) PutVarint(out, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry* prev = i > 0 ? &entries[i - 1] : nullptr;
    if (prev != nullptr && prev->offset <= UINT64_MAX - prev->length &&
        entries[i].offset == prev->offset + prev->length) {
      PutVarint(out, 0);
    } else {
      // An offset written this way must be below UINT64_MAX, or the sum would wrap to the reserved
      // 0.
      PutVarint(out, entries[i].offset + 1);
    }
  }
  return out;
}

std::optional<Entry> FindEntry(std::span<const Entry> directory, std::uint64_t tile_id) {
  // upper_bound gives the first entry past tile_id, so the one before it is the only candidate;
  // among equal ids that is the last.
  auto it = std::upper_bound(directory.begin(), directory.end(), tile_id,
                             [](std::uint64_t id, const Entry& e) { return id < e.tile_id; });
  if (it == directory.begin()) return std::nullopt;
  const Entry& e = *(it - 1);
  if (e.run_length == 0) return e;
  // The candidate's id is not above tile_id, so the subtraction cannot wrap. With a run of 3 from
  // id 100, id 102 gives 2 and is found, 103 gives 3 and is not.
  if (tile_id - e.tile_id < e.run_length) return e;
  return std::nullopt;
}

}  // namespace maps
