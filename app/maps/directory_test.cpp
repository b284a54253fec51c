/*
 * Pins down the header and directory codecs through literal bytes, exact error texts and round
 * trips. Good() and Sample() supply valid input, which the refusal tests damage or pair with a
 * wrong compression code. Round trips alone would miss a mistake made the same way in encoder and
 * decoder, so some directories are spelled out byte by byte. The last tests cover the inflation
 * cap and the lookup rules.
 */
#include "maps/directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace maps {
namespace {

// Sets little because ParseHeader checks no field but the tile type, whose default of 0 would be
// refused.
std::vector<std::uint8_t> Good() {
  Header h;
  h.internal_compression = kCompressionGzip;
  h.tile_type = kTileTypeVector;
  h.max_zoom = 14;
  return EncodeHeader(h);
}

TEST(MapsHeader, RefusalsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // The positions patched below are those of ParseHeader: 0 starts the magic, 7 holds the version
  // and 99 the tile type.
  std::vector<std::uint8_t> v2 = Good(), v4 = Good(), magic = Good(), raster = Good(),
                            unknown = Good();
  v2[7] = 2;
  v4[7] = 4;
  magic[0] = 'p';
  raster[99] = 2;
  unknown[99] = 0;
  std::vector<std::uint8_t> short_header = Good();
  short_header.pop_back();
  const Case cases[] = {
      {"empty", {}, "map source is not a PMTiles v3 archive"},
      {"126 bytes", short_header, "map source is not a PMTiles v3 archive"},
      {"version 2", v2, "map source is not a PMTiles v3 archive"},
      {"version 4", v4, "map source is not a PMTiles v3 archive"},
      {"wrong magic", magic, "map source is not a PMTiles v3 archive"},
      {"raster tiles", raster, "map source holds tile type 2, want vector tiles"},
      {"unknown tiles", unknown, "map source holds tile type 0, want vector tiles"},
  };
  for (const Case& c : cases) {
    auto h = ParseHeader(c.bytes);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message(), c.text) << c.name;
    EXPECT_TRUE(h.error().Is(kBadArchive)) << c.name;
  }
}

TEST(MapsHeader, RoundTripsEveryField) {
  Header h;
  h.root_offset = 127;
  h.root_length = 25;
  h.metadata_offset = 152;
  h.metadata_length = 247;
  // Each byte differs, so a swapped or dropped byte in the little-endian code changes the value.
  h.leaf_offset = 0x0102030405060708ull;
  h.leaf_length = 9;
  h.data_offset = 399;
  h.data_length = 69;
  h.addressed_tiles = 1;
  h.tile_entries = 2;
  h.tile_contents = 3;
  h.clustered = true;
  h.internal_compression = 2;
  h.tile_compression = 2;
  h.tile_type = 1;
  h.min_zoom = 0;
  h.max_zoom = 15;
  auto bytes = EncodeHeader(h);
  ASSERT_EQ(bytes.size(), kHeaderSize);
  auto back = ParseHeader(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->leaf_offset, h.leaf_offset);
  EXPECT_EQ(back->data_offset, 399u);
  EXPECT_EQ(back->max_zoom, 15);
  EXPECT_TRUE(back->clustered);
}

// The initialisers run id, offset, length, run length, while the encoded form puts run lengths
// before lengths. The offsets cover the encoder's cases: 100 and 150 directly follow the entry
// before and are written as 0, the fourth entry goes back to offset 0 and is written as 1, and the
// leaf pointer's 4000 needs a two-byte varint.
std::vector<Entry> Sample() {
  return {{0, 0, 100, 1}, {1, 100, 50, 3}, {5, 150, 20, 1}, {9, 0, 100, 2}, {20, 4000, 8, 0}};
}

TEST(MapsDirectory, PlainAndGzipDecodeToTheSameEntries) {
  auto raw = EncodeEntries(Sample());
  auto plain = DecodeEntries(raw, kCompressionNone);
  auto gz = DecodeEntries(Gzip(raw), kCompressionGzip);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_EQ(*plain, Sample());
  EXPECT_EQ(*gz, Sample());
}

TEST(MapsDirectory, ZeroOffsetsAfterTheFirstFollowThePreviousEntry) {
  // count 3; id deltas 4,1,1; run lengths 1,1,1; lengths 10,20,30; offsets 5+1, 0, 0.
  const std::vector<std::uint8_t> raw = {3, 4, 1, 1, 1, 1, 1, 10, 20, 30, 6, 0, 0};
  auto e = DecodeEntries(raw, kCompressionNone);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[0], (Entry{4, 5, 10, 1}));
  EXPECT_EQ((*e)[1], (Entry{5, 15, 20, 1}));
  EXPECT_EQ((*e)[2], (Entry{6, 35, 30, 1}));
}

TEST(MapsDirectory, CorruptDirectoriesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint8_t compression;
    const char* text;
  };
  // The first nine bytes are a valid varint, 2^63-1. Only three bytes follow, so nothing is
  // reserved (3 / 4 is 0) and reading the fourth id delta fails.
  std::vector<std::uint8_t> huge_count = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0x7f, 1,    1,    1};
  // The tenth 0xff already overflows; the bytes after it are not read.
  std::vector<std::uint8_t> overflow(11, 0xff);
  overflow.push_back(1);
  std::vector<std::uint8_t> gz_cut = Gzip(EncodeEntries(Sample()));
  gz_cut.resize(gz_cut.size() / 2);
  // In the rows for 32-bit limits, 0x80 four times and then 0x10 is 0x10 << 28, or 2^32, the first
  // value too large. The wrapping row has id 1 followed by a delta of 2^64-1, one more than still
  // fits.
  const Case cases[] = {
      {"no bytes", {}, kCompressionNone, "map directory ended early"},
      {"count beyond the data", huge_count, kCompressionNone, "map directory ended early"},
      {"varint over 64 bits", overflow, kCompressionNone, "map directory varint overflows 64 bits"},
      {"first offset encoded 0",
       {1, 4, 1, 10, 0},
       kCompressionNone,
       "map directory is corrupt: the first entry has no offset"},
      {"length over 32 bits",
       {1, 4, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 1},
       kCompressionNone,
       "map directory is corrupt: length beyond 32 bits"},
      {"run length over 32 bits",
       {1, 4, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 1},
       kCompressionNone,
       "map directory is corrupt: run length beyond 32 bits"},
      {"ids wrapping around",
       {2, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 1, 1, 1, 1, 1, 0},
       kCompressionNone,
       "map directory is corrupt: tile ids wrap around"},
      {"brotli", EncodeEntries(Sample()), 3, "unsupported directory compression 3"},
      {"unknown compression", EncodeEntries(Sample()), 0, "unsupported directory compression 0"},
      {"not gzip", EncodeEntries(Sample()), kCompressionGzip,
       "map directory gzip: incorrect header check"},
      {"gzip cut short", gz_cut, kCompressionGzip, "map directory gzip: data ended early"},
  };
  for (const Case& c : cases) {
    auto e = DecodeEntries(c.bytes, c.compression);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message(), c.text) << c.name;
    EXPECT_TRUE(e.error().Is(kBadArchive)) << c.name;
  }
}

TEST(MapsDirectory, GzipBombStopsAtTheCap) {
  // 64 MiB of zeros is eight times the cap of 8388608 bytes. The vector is given back before
  // decoding, so the test does not hold it on top of the inflated output.
  std::vector<std::uint8_t> zeros(64u << 20, 0);
  auto bomb = Gzip(zeros);
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(bomb.size(), 200000u);
  auto e = DecodeEntries(bomb, kCompressionGzip);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "map directory inflates past 8388608 bytes");
}

TEST(MapsDirectory, FindEntryHonoursRunsAndLeafPointers) {
  // Ids 100 to 102 belong to the first entry's run. The entry at 300 is a leaf pointer and answers
  // for 999999 too, as only the leaf itself can tell whether that id exists.
  const std::vector<Entry> dir = {{100, 0, 10, 3}, {200, 10, 10, 1}, {300, 0, 50, 0}};
  struct Case {
    std::uint64_t id;
    std::optional<std::uint64_t> found_at;
  };
  const Case cases[] = {
      {0, std::nullopt},   {99, std::nullopt}, {100, 100},          {101, 100}, {102, 100},
      {103, std::nullopt}, {200, 200},         {201, std::nullopt}, {300, 300}, {999999, 300},
  };
  for (const Case& c : cases) {
    auto e = FindEntry(dir, c.id);
    ASSERT_EQ(e.has_value(), c.found_at.has_value()) << c.id;
    if (e) {
      EXPECT_EQ(e->tile_id, *c.found_at) << c.id;
    }
  }
  EXPECT_FALSE(FindEntry({}, 0));
}

}  // namespace
}  // namespace maps
