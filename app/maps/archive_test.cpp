/*
 * Runs Archive against a local HTTP server that serves archives from memory and can be told to
 * misbehave. The tests cover reference files, generated layouts with and without leaves, the limit
 * on nesting, the leaf cache, wrong range answers, hand-built broken archives and cancelling. Most
 * of them open an archive first and set a server rule or clear the request log afterwards, so that
 * the rule and the counted requests concern only the step under test. Error texts are compared
 * word for word, which makes them part of what Archive must keep.
 */
#include "maps/archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_files.h"
#include "maps/testing/archive_writer.h"
#include "maps/tile_id.h"
#include "net/testing/server.h"

namespace maps {
namespace {

using namespace std::chrono_literals;
using net::testing::Behaviour;
using net::testing::RecordedRequest;

using base::testing::ReadFile;

std::string Media(const std::string& name) {
  return std::string(QUELMA_SHARED_DIR) + "/media/pmtiles/" + name;
}

// Tile bytes that differ per id and in length.
std::string TileBytes(std::uint64_t id) {
  std::string s = "tile-" + std::to_string(id) + "-";
  // Id 40 gives "tile-40-ooo": 40 % 37 is 3 letters, and 40 % 26 is 14, the letter o. A lookup
  // that lands on a neighbouring tile therefore shows up in the comparison.
  s.append(id % 37, static_cast<char>('a' + id % 26));
  return s;
}

class MapsArchiveTest : public ::testing::Test {
 protected:
  // Serves the bytes under one fixed path, so a second call in the same test replaces the archive
  // that an earlier one read from.
  base::Result<std::unique_ptr<Archive>> OpenBytes(std::string bytes) {
    server_.Serve("/a.pmtiles", std::move(bytes));
    return Archive::Open(base::Cancel(), client_, server_.Url("/a.pmtiles"));
  }
  // Locates every id of `tiles` and compares the bytes the archive holds for it.
  void ExpectEveryTile(Archive& a, const std::map<std::uint64_t, std::string>& tiles) {
    for (const auto& [id, bytes] : tiles) {
      auto where = a.Locate(base::Cancel(), id);
      ASSERT_TRUE(where) << id << ": " << where.error().message();
      ASSERT_TRUE(where->has_value()) << id;
      // Locate answers within the tile-data section while Get counts from the start of the
      // archive, so data_offset is added here.
      auto got = a.Get(base::Cancel(), a.header().data_offset + (*where)->offset, (*where)->length);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, bytes) << id;
    }
  }
  net::testing::Server server_;
  // Archives borrow this client. They are locals of the test bodies and so are gone before the
  // fixture destroys it.
  net::Client client_{net::ClientOptions{.request_timeout = 5s, .user_agent = UserAgent()}};
};

TEST_F(MapsArchiveTest, ReferenceFixturesReadTileForTile) {
  struct Case {
    const char* file;
    std::uint64_t data_offset;
    std::uint32_t length;
  };
  // Where the reference writer put the one tile of each fixture (from their headers).
  const Case cases[] = {{"test_fixture_1.pmtiles", 399, 69}, {"test_fixture_2.pmtiles", 399, 67}};
  for (const Case& c : cases) {
    std::string file = ReadFile(Media(c.file));
    ASSERT_FALSE(file.empty()) << c.file;
    auto a = OpenBytes(file);
    ASSERT_TRUE(a) << c.file << ": " << a.error().message();
    const Header& h = (*a)->header();
    EXPECT_EQ(h.internal_compression, kCompressionGzip);
    EXPECT_EQ(h.tile_type, kTileTypeVector);
    EXPECT_EQ(h.data_offset, c.data_offset);
    std::uint64_t tiles = 0;
    for (const Entry& e : (*a)->root()) {
      // A run length of 0 would be a leaf pointer, whose offset and length do not describe a tile.
      ASSERT_GT(e.run_length, 0u) << "the fixtures have no leaves";
      // All ids of a run share one entry, so each of them must lead to the same bytes.
      for (std::uint64_t id = e.tile_id; id < e.tile_id + e.run_length; ++id) {
        auto where = (*a)->Locate(base::Cancel(), id);
        ASSERT_TRUE(where && where->has_value());
        auto got = (*a)->Get(base::Cancel(), h.data_offset + (*where)->offset, (*where)->length);
        ASSERT_TRUE(got);
        // The expected bytes are cut straight out of the file by the decoded root entry,
        // independently of Locate and Get.
        EXPECT_EQ(*got, file.substr(h.data_offset + e.offset, e.length));
        ++tiles;
      }
    }
    EXPECT_EQ(tiles, 1u) << c.file;
    auto zero = (*a)->Locate(base::Cancel(), 0);
    ASSERT_TRUE(zero && zero->has_value());
    EXPECT_EQ((*zero)->offset, 0u);
    EXPECT_EQ((*zero)->length, c.length);
    // The first tile of zoom 1 has id 1, directly after the single tile of zoom 0. It must come
    // back as absent, not as an error.
    auto absent = (*a)->Locate(base::Cancel(), ZxyToId(1, 0, 0));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
  }
}

TEST_F(MapsArchiveTest, ReferenceRefusalsCarryThePartTexts) {
  // A bad header, another format version and an empty file must all read the same to the person.
  const char* files[] = {"invalid.pmtiles", "invalid_v4.pmtiles", "empty.pmtiles"};
  for (const char* f : files) {
    auto a = OpenBytes(ReadFile(Media(f)));
    ASSERT_FALSE(a) << f;
    EXPECT_EQ(a.error().message(), "map source is not a PMTiles v3 archive") << f;
  }
}

TEST_F(MapsArchiveTest, GeneratedLayoutsReadCorrectly) {
  std::map<std::uint64_t, std::string> tiles;
  // Zooms 0 to 4 hold 1 + 4 + 16 + 64 + 256 = 341 tiles, so the ids 0 to 340 are filled without a
  // gap.
  for (std::uint64_t id = 0; id < 341; ++id) tiles[id] = TileBytes(id);  // zooms 0-4
  for (std::uint64_t id = 2000; id < 2040; ++id) tiles[id] = "same";     // a run
  struct Case {
    const char* name;
    testing::WriterOptions options;
  };
  // The same tiles are written in each layout, so only the directory structure and the compression
  // differ between cases.
  const Case cases[] = {
      {"root only, plain", {}},
      {"root only, gzip", {.internal_compression = kCompressionGzip}},
      {"leaves, plain", {.leaf_size = 100}},
      {"leaves, gzip", {.internal_compression = kCompressionGzip, .leaf_size = 64}},
      {"three leaf levels",
       {.internal_compression = kCompressionGzip, .leaf_size = 16, .depth = 3}},
      {"no runs, no dedupe", {.leaf_size = 50, .run_length = false, .dedupe = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = OpenBytes(testing::WriteArchive(tiles, c.options));
    ASSERT_TRUE(a) << a.error().message();
    ExpectEveryTile(**a, tiles);
    // These ids sit at the edges: just past the filled zooms, just before and just after the run
    // of 2000 to 2039, and far beyond the last tile.
    for (std::uint64_t id : {341ull, 1999ull, 2040ull, 99999ull}) {
      auto where = (*a)->Locate(base::Cancel(), id);
      ASSERT_TRUE(where) << where.error().message();
      EXPECT_FALSE(where->has_value()) << id;
    }
  }
}

TEST_F(MapsArchiveTest, FourLeafLevelsNestTooDeepWithoutFetchingTheFourth) {
  std::map<std::uint64_t, std::string> tiles;
  for (std::uint64_t id = 0; id < 40; ++id) tiles[id] = TileBytes(id);
  // With four levels of leaves below the root, a tile entry is reached only in the fifth
  // directory, one more than Locate searches.
  auto a = OpenBytes(testing::WriteArchive(tiles, {.leaf_size = 4, .depth = 4}));
  ASSERT_TRUE(a) << a.error().message();
  // Drops the header and root requests, so that what remains in the log are leaf fetches.
  server_.ClearLog();
  auto where = (*a)->Locate(base::Cancel(), 7);
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error().message(), "map source directories nest too deep");
  // Three leaves are fetched at depths 0 to 2; at depth 3 Locate gives up on the entry that points
  // to the fourth.
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(MapsArchiveTest, ConcurrentReadersFetchALeafOnce) {
  std::map<std::uint64_t, std::string> tiles;
  for (std::uint64_t id = 0; id < 1000; ++id) tiles[id] = TileBytes(id);
  auto a = OpenBytes(
      testing::WriteArchive(tiles, {.internal_compression = kCompressionGzip, .leaf_size = 500}));
  ASSERT_TRUE(a) << a.error().message();
  // The leaf's answer is slow, so that the second reader arrives while the first one waits.
  const std::uint64_t leaf_start = (*a)->header().leaf_offset;
  server_.SetRule([leaf_start](const RecordedRequest& r) {
    Behaviour b;
    // Only ranges that start in the leaf section or later are held back. first is optional, hence
    // the test before it is read.
    if (r.first && *r.first >= leaf_start) b.delay_headers = 300ms;
    return b;
  });
  server_.ClearLog();
  std::optional<TileSpan> one, two;
  {
    // The threads join at the end of this block, so both results are written before they are read
    // below. Ids 10 and 20 fall into the same leaf, as each leaf holds 500 entries.
    std::jthread t1([&] { one = *(*a)->Locate(base::Cancel(), 10); });
    std::jthread t2([&] { two = *(*a)->Locate(base::Cancel(), 20); });
  }
  ASSERT_TRUE(one && two);
  // One request for two lookups: whichever thread came second took the entries from the slot the
  // first one filled.
  EXPECT_EQ(server_.Requests().size(), 1u);
  // A third lookup under the same leaf needs no request at all.
  ASSERT_TRUE((*a)->Locate(base::Cancel(), 30));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(MapsArchiveTest, AFailedLeafIsNotAskedForAgain) {
  std::map<std::uint64_t, std::string> tiles;
  for (std::uint64_t id = 0; id < 100; ++id) tiles[id] = TileBytes(id);
  auto a = OpenBytes(testing::WriteArchive(tiles, {.leaf_size = 50}));
  ASSERT_TRUE(a);
  // Set only after opening, which needs good answers for the header and the root.
  server_.SetRule(
      [](const RecordedRequest&) { return Behaviour{.status = 500, .reason = "Oops"}; });
  server_.ClearLog();
  // The first round stores the error in the leaf's slot; the other two must get the same text from
  // there.
  for (int i = 0; i < 3; ++i) {
    auto where = (*a)->Locate(base::Cancel(), 5);
    ASSERT_FALSE(where);
    EXPECT_EQ(where.error().message(), "map source: 500 Oops");
  }
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(MapsArchiveTest, RangeAnswersOtherThanTheExactBytesAreRefused) {
  std::map<std::uint64_t, std::string> tiles = {{0, "zero"}, {1, "one"}};
  const std::string bytes = testing::WriteArchive(tiles);
  // Opened while the server still behaves, so that the failures below come from Get and Read
  // alone.
  auto a = OpenBytes(bytes);
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    Behaviour how;
    std::string text;
  };
  // With 10 bytes asked for, 3 too few give 7. With 5 too many the server has 15 to send, but the
  // request caps the body at 10 + 1, so the error says 11.
  const Case cases[] = {
      {"whole file",
       {.ignore_range = true},
       "the map server does not answer range requests (map source: 200 OK)"},
      {"not found", {.status = 404, .reason = "Not Found"}, "map source: 404 Not Found"},
      {"short", {.short_by = 3}, "map source returned 7 bytes, want 10"},
      {"long", {.long_by = 5}, "map source returned 11 bytes, want 10"},
  };
  for (const Case& c : cases) {
    // The rule gets its own copy of the behaviour, so it does not depend on the loop variable.
    server_.SetRule([how = c.how](const RecordedRequest&) { return how; });
    auto got = (*a)->Get(base::Cancel(), 100, 10);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
    // Read fails alike, and whatever the answer holds, its sink never gets more than it asked for.
    std::string streamed;
    auto read = (*a)->Read(base::Cancel(), 100, 10,
                           [&](std::span<const char> b) { streamed.append(b.data(), b.size()); });
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.text) << c.name;
    // Some bytes may have reached the sink before the failure was known, so the test sets an upper
    // bound and does not expect an empty string.
    EXPECT_LE(streamed.size(), 10u) << c.name;
  }
  // An empty rule brings back normal answers, which shows that the same Archive still works after
  // failed reads.
  server_.SetRule({});
  std::string streamed;
  ASSERT_TRUE((*a)->Read(base::Cancel(), 100, 10,
                         [&](std::span<const char> b) { streamed.append(b.data(), b.size()); }));
  EXPECT_EQ(streamed, bytes.substr(100, 10));
  // A server ignoring ranges also fails the opening, with its status line.
  server_.SetRule([](const RecordedRequest&) { return Behaviour{.ignore_range = true}; });
  auto again = Archive::Open(base::Cancel(), client_, server_.Url("/a.pmtiles"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "the map server does not answer range requests (map source: 200 OK)");
}

TEST_F(MapsArchiveTest, ZeroLengthsNeverMakeARequest) {
  auto a = OpenBytes(testing::WriteArchive({{0, "zero"}}));
  ASSERT_TRUE(a);
  server_.ClearLog();
  // Zero bytes succeed at this offset too, because the length is tested before the offset is
  // looked at.
  auto got = (*a)->Get(base::Cancel(), 12345, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(server_.Requests().empty());
}

// Hostile archives: the header and directories are written by hand.
std::string Hostile(Header h, const std::vector<std::uint8_t>& root, const std::string& rest = "") {
  h.tile_type = kTileTypeVector;
  h.root_offset = kHeaderSize;
  // A root length set by the caller is kept even when it does not match the root, which is how a
  // case claims a huge directory without holding one.
  h.root_length = h.root_length ? h.root_length : root.size();
  // Left at 0, both sections start right behind the root. The bytes in rest are then read as
  // leaves or as tile data, depending on the entry that points there.
  if (h.leaf_offset == 0) h.leaf_offset = kHeaderSize + root.size();
  if (h.data_offset == 0) h.data_offset = kHeaderSize + root.size();
  auto head = EncodeHeader(h);
  return std::string(head.begin(), head.end()) + std::string(root.begin(), root.end()) + rest;
}

TEST_F(MapsArchiveTest, HostileArchivesAreRefusedWithoutLargeAllocations) {
  Header plain;
  plain.internal_compression = kCompressionNone;
  Header gzip;
  gzip.internal_compression = kCompressionGzip;
  Header huge_root = plain;
  // 2^40 is the 1099511627776 bytes named in the expected error. Open must refuse on the number
  // alone, before asking for the root.
  huge_root.root_length = 1ull << 40;
  // 32 MiB of zeros compress to very little, but inflate to four times the 8388608 bytes at which
  // decoding stops.
  std::vector<std::uint8_t> zeros(32u << 20, 0);
  const auto bomb = Gzip(zeros);
  // Releases the 32 MiB, since only the compressed form is needed from here on.
  zeros = {};

  // A root that points to a leaf at offset 0 of the leaf section, which is itself again.
  const auto self_leaf = EncodeEntries(std::vector<Entry>{{0, 0, 0, 0}});
  std::vector<Entry> loop_root = {{0, 0, 0, 0}};
  // Leaf section: a directory whose only entry points back at offset 0 with its own length.
  std::vector<Entry> loop_leaf = {{0, 0, 0, 0}};
  // The leaf has to state its own encoded size, which is not known yet. It is encoded once to
  // measure it and again with the length filled in; this works because the second encoding is as
  // long as the first.
  auto leaf_bytes = EncodeEntries(loop_leaf);
  loop_leaf[0].length = static_cast<std::uint32_t>(leaf_bytes.size());
  leaf_bytes = EncodeEntries(loop_leaf);
  loop_root[0].length = static_cast<std::uint32_t>(leaf_bytes.size());
  const auto loop_root_bytes = EncodeEntries(loop_root);
  const std::string loop_rest(leaf_bytes.begin(), leaf_bytes.end());

  struct Case {
    const char* name;
    std::string archive;
    // A case with an open_error never gets as far as this lookup.
    std::uint64_t locate;  // an id to look up after opening
    std::string open_error;
    std::string locate_error;
  };
  // The tile near the end of the address space fails because its offset leaves only 50 before
  // 2^64, less than the header alone adds to data_offset. The leaf that is itself is found in the
  // cache after its first fetch, so the depth limit is what ends that search. The empty leaf has
  // length 0, so no bytes are requested and the decoder gets an empty string.
  const Case cases[] = {
      {"root of a terabyte", Hostile(huge_root, {}), 0,
       "map source root directory of 1099511627776 bytes is too large", ""},
      {"gzip bomb root", Hostile(gzip, bomb), 0, "map directory inflates past 8388608 bytes", ""},
      {"count of 2^63 in a few bytes",
       Hostile(plain, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 1, 1, 1}), 0,
       "map directory ended early", ""},
      {"leaf of 4 GiB", Hostile(plain, EncodeEntries(std::vector<Entry>{{0, 0, 0xffffffffu, 0}})),
       5, "", "map source leaf directory of 4294967295 bytes is too large"},
      {"tile of 4 GiB", Hostile(plain, EncodeEntries(std::vector<Entry>{{0, 0, 0xffffffffu, 1}})),
       0, "", "map source tile 0 claims 4294967295 bytes"},
      {"tile past the end of the address space",
       Hostile(plain, EncodeEntries(std::vector<Entry>{{0, UINT64_MAX - 50, 100, 1}})), 0, "",
       "map source offsets wrap around"},
      {"leaf that is itself", Hostile(plain, loop_root_bytes, loop_rest), 3, "",
       "map source directories nest too deep"},
      {"empty leaf", Hostile(plain, self_leaf), 3, "", "map directory ended early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before opening, so the range checks at the end cover the header and root requests as
    // well as the leaves.
    server_.ClearLog();
    auto a = OpenBytes(c.archive);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.open_error);
      // No archive exists after a refused opening, so there is nothing to look up.
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    auto where = (*a)->Locate(base::Cancel(), c.locate);
    ASSERT_FALSE(where);
    EXPECT_EQ(where.error().message(), c.locate_error);
    for (const RecordedRequest& r : server_.Requests()) {
      EXPECT_TRUE(r.range.starts_with("bytes=")) << r.range;
      ASSERT_TRUE(r.first && r.last) << r.range;
      // A range whose end lies before its start would mean that a zero length or a wrapped sum had
      // reached the request.
      EXPECT_LE(*r.first, *r.last) << r.range;
    }
  }
}

TEST_F(MapsArchiveTest, OpeningIsCancelled) {
  std::stop_source stop;
  // Stopped before the call, so the outcome does not depend on timing.
  stop.request_stop();
  server_.Serve("/a.pmtiles", testing::WriteArchive({{0, "zero"}}));
  auto a = Archive::Open(base::Cancel(stop.get_token()), client_, server_.Url("/a.pmtiles"));
  ASSERT_FALSE(a);
  // The archive served is a valid one, and the kind must survive RequestError, which rewords only
  // unreachable hosts.
  EXPECT_TRUE(a.error().Is(base::kCancelled));
}

}  // namespace
}  // namespace maps
