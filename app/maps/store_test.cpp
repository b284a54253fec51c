/*
 * Runs the map store against a database in a temporary folder and a local HTTP server that plays
 * the list of map builds. The fixture tests open a real store through OpenStore, often put rows
 * straight into its `meta` and `tiles` tables with SQL, and then check what the store reports
 * back. The source of the map depends on an environment variable shared by the whole process, so
 * the fixture clears it around each test. The tests at the end need no store: they check key
 * validation, the grouping of tiles into byte runs, and the JSON of a progress record.
 */
#include "maps/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/temp_dir.h"
#include "net/testing/server.h"

namespace maps {
namespace {

using net::testing::Behaviour;
using net::testing::RecordedRequest;

class MapsStoreTest : public ::testing::Test {
 protected:
  // A value inherited from the shell would send ChooseSource past the test server, so it is
  // removed before each test.
  MapsStoreTest() { unsetenv("QUELMA_MAP_SOURCE"); }
  // Runs even when an ASSERT ends the test early, so a value set by one test does not reach the
  // next.
  ~MapsStoreTest() override { unsetenv("QUELMA_MAP_SOURCE"); }

  // Calling this twice in one test reopens the same file. When Open fails, the EXPECT only records
  // the failure and the result is null, so a test that cannot go on needs its own ASSERT.
  std::unique_ptr<Store> OpenStore() {
    StoreOptions o;
    o.builds_url = server_.Url("/builds.json");
    o.builds_base = "https://builds.example/";
    auto s = Store::Open(dir_.Join("maps.db"), o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Committed rows can stay in the write-ahead log until a checkpoint, so the main file alone
  // would understate the size.
  std::uint64_t FileBytes() {
    std::uint64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
      // With an error code file_size does not throw; a file that is absent, as the log may be,
      // adds nothing.
      std::error_code ec;
      auto n = std::filesystem::file_size(dir_.Join(std::string("maps.db") + suffix), ec);
      if (!ec) total += n;
    }
    return total;
  }

  // Stores are locals of the test bodies, so they are gone before this member is destroyed.
  base::TempDir dir_;
  net::testing::Server server_;
};

TEST_F(MapsStoreTest, AFreshStoreHasBothTablesAndAnEmptyStatus) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // Sorted by name, so the comparison does not depend on the order in which the tables were
  // created.
  auto names =
      store->database().Query("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
  ASSERT_TRUE(names);
  std::vector<std::string> tables;
  while (*names->Next()) tables.push_back(names->Text(0));
  EXPECT_EQ(tables, (std::vector<std::string>{"meta", "tiles"}));
  auto status = store->Status();
  ASSERT_TRUE(status);
  // Compared as text: nlohmann::json writes object keys in alphabetical order, which keeps the
  // string stable. The zoom of 13 comes from the fallback, as no setting is stored yet.
  EXPECT_EQ(nlohmann::json(*status).dump(),
            R"({"areas":[],"bytes":0,"last":{"bytes":0,"done":0,"state":"","tiles":0},)"
            R"("maxzoom":13,"running":false,"source":"","tiles":0})");
}

TEST_F(MapsStoreTest, ReopeningKeepsTilesAndSettings) {
  {
    auto store = OpenStore();
    // The blob is two bytes long, which is where the byte count of 2 below comes from.
    ASSERT_TRUE(store->database().Exec("INSERT INTO tiles VALUES (3, 4, 5, x'0102')"));
    ASSERT_TRUE(
        store->database().Exec("INSERT INTO meta VALUES ('source', 'v4.pmtiles'), ('areas', ?)",
                               R"([{"w":15,"s":47,"e":18,"n":50}])"));
    ASSERT_TRUE(store->Close());
  }
  auto store = OpenStore();
  auto status = store->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tiles, 1);
  EXPECT_EQ(status->bytes, 2);
  EXPECT_EQ(status->source, "v4.pmtiles");
  EXPECT_EQ(status->areas, (std::vector<Area>{{15, 47, 18, 50}}));
  auto tile = store->Tile(3, 4, 5);
  ASSERT_TRUE(tile && tile->has_value());
  EXPECT_EQ(**tile, (std::vector<std::uint8_t>{1, 2}));
  // A tile that is not stored is a success holding an empty optional, not an error, hence the two
  // separate checks.
  auto missing = store->Tile(3, 4, 6);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(MapsStoreTest, OpeningSomethingThatIsNotADatabaseFails) {
  {
    // SQLite knows a database by the header at the start of the file, and this text stands in its
    // place.
    FILE* f = fopen(dir_.Join("maps.db").c_str(), "w");
    fputs("this is no database, just some text that fills the first page of a file..........", f);
    fclose(f);
  }
  auto s = Store::Open(dir_.Join("maps.db"));
  ASSERT_FALSE(s);
  // The parent folders do not exist, and Open is expected to fail instead of creating them.
  auto missing_folder = Store::Open(dir_.Join("no/such/folder/maps.db"));
  ASSERT_FALSE(missing_folder);
}

TEST_F(MapsStoreTest, UnreadableAreasGiveAnEmptyList) {
  // Each value fails at a different point: text that does not parse, an object where a list
  // belongs, a record with text for a number, numbers in place of records, and empty text.
  const char* values[] = {"not json", R"({"w":1})", R"([{"w":"x"}])", "[1,2]", ""};
  auto store = OpenStore();
  for (const char* v : values) {
    // REPLACE overwrites the row of the previous round, so one store serves all values.
    ASSERT_TRUE(store->database().Exec("INSERT OR REPLACE INTO meta VALUES ('areas', ?)", v));
    auto status = store->Status();
    ASSERT_TRUE(status) << v;
    EXPECT_TRUE(status->areas.empty()) << v;
    // The JSON must still carry a list, not null or a missing key.
    EXPECT_EQ(nlohmann::json(*status)["areas"].dump(), "[]") << v;
  }
}

TEST_F(MapsStoreTest, TheDeepestZoomIsReadFromTheSettingsAndFallsBackToThePlanners) {
  // Accepted are plain whole numbers from 0 to 13. 14 and -1 lie just outside, "8x" and " 8"
  // contain more than digits, and the last value is too large for 64 bits; these all give 13.
  const std::pair<const char*, int> cases[] = {
      {"8", 8},   {"0", 0},   {"13", 13}, {"14", 13},  {"-1", 13},
      {"8x", 13}, {" 8", 13}, {"", 13},   {"abc", 13}, {"99999999999999999999", 13},
  };
  auto store = OpenStore();
  // A store from before the setting existed: the map goes as deep as the planner plans.
  auto before = store->Status();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->max_zoom, kCellMaxZoom);
  for (const auto& [value, want] : cases) {
    ASSERT_TRUE(store->database().Exec("INSERT OR REPLACE INTO meta VALUES ('maxzoom', ?)", value));
    auto status = store->Status();
    ASSERT_TRUE(status) << value;
    EXPECT_EQ(status->max_zoom, want) << value;
    EXPECT_EQ(nlohmann::json(*status)["maxzoom"], want) << value;
  }
}

TEST_F(MapsStoreTest, ClearingRemovesEverythingAndShrinksTheFile) {
  auto store = OpenStore();
  {
    // One transaction spares a commit per row, and the enclosing block ends it before the
    // checkpoint.
    auto tx = store->database().Begin();
    ASSERT_TRUE(tx);
    // 2000 blobs of 4096 bytes make 8,192,000 bytes, which is why the file must exceed 8,000,000
    // below.
    std::vector<std::uint8_t> blob(4096, 7);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(tx->Exec("INSERT INTO tiles VALUES (13, ?, 1, ?)", i, blob));
    }
    ASSERT_TRUE(
        tx->Exec("INSERT INTO meta VALUES ('source', 's'), ('areas', '[]'), ('maxzoom', '8')"));
    ASSERT_TRUE(tx->Commit());
  }
  // Moves the log into the database file and cuts the log to zero length, so `before` does not
  // count pages twice.
  ASSERT_TRUE(store->database().QueryRow("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::uint64_t before = FileBytes();
  ASSERT_GT(before, 8000000u);
  ASSERT_TRUE(store->Clear());
  auto status = store->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tiles, 0);
  EXPECT_EQ(status->source, "");
  EXPECT_EQ(status->max_zoom, kCellMaxZoom);
  auto meta = store->database().QueryRow("SELECT COUNT(*) FROM meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Int64(0), 0);
  // Deleting rows in SQLite normally leaves free pages inside the file, so this holds only if
  // Clear also gives the space back.
  EXPECT_LT(FileBytes(), before / 10);
}

TEST_F(MapsStoreTest, BuildsListPicksTheGreatestUsableKey) {
  struct Case {
    const char* name;
    std::string body;
    Behaviour how;
    std::string url;    // expected URL, or empty for an error
    std::string error;  // expected error text (prefix for decoding errors)
  };
  // Keys compare as text, wherever they stand in the list. "x?y" and "zz:1" sort after
  // "20240101.pmtiles", so they would win if unusable keys were not dropped before the comparison.
  // The last body is a valid empty list of just over 5 MiB; it must fail for its length, not as an
  // empty list.
  const Case cases[] = {
      {"greatest key",
       R"([{"key":"b.pmtiles"},{"key":"a.pmtiles","size":3},{"key":"c.pmtiles"}])",
       {},
       "https://builds.example/c.pmtiles",
       ""},
      {"keys that would change the address are skipped",
       R"([{"key":"20240101.pmtiles"},{"key":"@evil.example/x"},{"key":"../up"},)"
       R"({"key":"a/b"},{"key":"x?y"},{"key":"zz:1"}])",
       {},
       "https://builds.example/20240101.pmtiles",
       ""},
      {"only unusable keys", R"([{"key":"//evil.example/x"}])", {}, "", "no map builds listed"},
      {"empty list", "[]", {}, "", "no map builds listed"},
      {"server error",
       "[]",
       {.status = 500, .reason = "Internal Server Error"},
       "",
       "map builds list: 500 Internal Server Error"},
      {"not JSON", "<html>", {}, "", "map builds list: invalid JSON"},
      {"not a list", R"({"key":"a"})", {}, "", "map builds list: not a JSON array"},
      {"records without a text key are passed over",
       R"([{"key":5},{"name":"z.pmtiles"},"zz.pmtiles",{"key":"b.pmtiles"}])",
       {},
       "https://builds.example/b.pmtiles",
       ""},
      {"no record with a key", R"([{"key":5},7])", {}, "", "no map builds listed"},
      {"longer than 4 MiB",
       "[" + std::string(5u << 20, ' ') + "]",
       {},
       "",
       "map builds list: longer than 4194304 bytes"},
  };
  // One store serves all cases, so ChooseSource has to fetch the list anew on each call; a
  // remembered answer would fail the later cases.
  auto store = OpenStore();
  for (const Case& c : cases) {
    server_.Serve("/builds.json", c.body, "application/json");
    // The rule holds its own copy of the behaviour, because the server outlives the local table of
    // cases.
    server_.SetRule([how = c.how](const RecordedRequest&) { return how; });
    auto source = store->ChooseSource(base::Cancel());
    if (c.url.empty()) {
      ASSERT_FALSE(source) << c.name;
      EXPECT_TRUE(source.error().message().starts_with(c.error))
          << c.name << ": " << source.error().message();
    } else {
      ASSERT_TRUE(source) << c.name << ": " << source.error().message();
      EXPECT_EQ(source->url, c.url) << c.name;
      // The name is the part after the last slash, for example "c.pmtiles".
      EXPECT_EQ(source->name, c.url.substr(c.url.rfind('/') + 1)) << c.name;
    }
  }
  auto log = server_.Requests("/builds.json");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].user_agent, UserAgent());
  EXPECT_TRUE(UserAgent().starts_with("Quelma (https://"));
  EXPECT_TRUE(UserAgent().ends_with("; offline photo organizer, one-time map download)"));
}

TEST_F(MapsStoreTest, TheEnvironmentOverridesTheBuildsList) {
  auto store = OpenStore();
  // Set after the store is open, so the variable has to be read when ChooseSource runs, not in
  // Open.
  setenv("QUELMA_MAP_SOURCE", "https://maps.example/planet.pmtiles", 1);
  auto source = store->ChooseSource(base::Cancel());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->url, "https://maps.example/planet.pmtiles");
  // For a source from the environment the name is the whole address, unlike the bare file name
  // taken from the list.
  EXPECT_EQ(source->name, "https://maps.example/planet.pmtiles");
  EXPECT_TRUE(server_.Requests().empty());
  // An empty value is the same as none.
  setenv("QUELMA_MAP_SOURCE", "", 1);
  server_.Serve("/builds.json", R"([{"key":"a.pmtiles"}])");
  source = store->ChooseSource(base::Cancel());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->name, "a.pmtiles");
}

TEST(MapsBuildKey, OnlyPlainFileNamesAreUsable) {
  struct Case {
    const char* key;
    bool ok;
  };
  // Refused are a leading dot and characters with a meaning in an address, such as the slash,
  // colon, question mark and percent sign, as well as spaces, backslashes and letters outside
  // ASCII.
  const Case cases[] = {
      {"20250101.pmtiles", true},
      {"v4-planet_2.pmtiles", true},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"@host", false},
      {"a:b", false},
      {"a?b", false},
      {"a#b", false},
      {"a%2f", false},
      {"a b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidBuildKey(c.key), c.ok) << c.key;
  // The letter itself is allowed, so this key fails for its length alone.
  EXPECT_FALSE(ValidBuildKey(std::string(201, 'a')));
}

TEST(MapsRuns, TilesJoinRunsOverSmallGapsUpToTheSpan) {
  // The keys stay at their defaults, since the expected runs follow from offsets and lengths
  // alone.
  auto tile = [](std::uint64_t offset, std::uint32_t length) {
    return Located{TileKey{}, offset, length};
  };
  struct Case {
    const char* name;
    std::vector<Located> tiles;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // start, end
  };
  const std::uint32_t mib = 1u << 20;
  // A gap counts from the end of the run to the next offset: 60,000 - 1,000 = 59,000 joins,
  // 200,000 - 60,500 = 139,500 does not. Two tiles of 4 MiB fill the span exactly, so one byte
  // more opens a new run. A 9 MiB tile exceeds the span by itself and is kept whole in its own
  // run.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"a gap of 60,000 joins, 200,000 starts anew",
       {tile(0, 1000), tile(60000, 500), tile(200000, 10)},
       {{0, 60500}, {200000, 200010}}},
      {"unsorted input",
       {tile(200000, 10), tile(60000, 500), tile(0, 1000)},
       {{0, 60500}, {200000, 200010}}},
      {"a gap of exactly 64 KiB joins", {tile(0, 10), tile(10 + 65536, 10)}, {{0, 65556}}},
      {"a gap of one more does not",
       {tile(0, 10), tile(10 + 65537, 10)},
       {{0, 10}, {65547, 65557}}},
      {"the span ends at 8 MiB",
       {tile(0, 4 * mib), tile(4 * mib, 4 * mib), tile(8 * mib, 1)},
       {{0, 8 * mib}, {8 * mib, 8 * mib + 1}}},
      {"a long tile stands alone",
       {tile(0, 10), tile(10, 9 * mib), tile(9 * mib + 10, 5)},
       {{0, 10}, {10, 9 * mib + 10}, {9 * mib + 10, 9 * mib + 15}}},
      {"shared bytes", {tile(0, 100), tile(0, 100), tile(100, 5)}, {{0, 105}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    std::size_t count = 0;
    for (const maps::Run& r : CutRuns(c.tiles)) {
      got.emplace_back(r.start, r.end);
      count += r.tiles.size();
    }
    EXPECT_EQ(got, c.runs) << c.name;
    // No tile may be lost or merged away, even when two tiles share the same bytes.
    EXPECT_EQ(count, c.tiles.size()) << c.name;
  }
}

TEST(MapsProgress, ErrorIsLeftOutOfTheJsonWhenEmpty) {
  EXPECT_EQ(nlohmann::json(Progress{"done", 3, 3, 99}).dump(),
            R"({"bytes":99,"done":3,"state":"done","tiles":3})");
  // The fields are state, tiles, done, bytes and error; unequal counts here would expose a swap
  // that the first case cannot show.
  EXPECT_EQ(nlohmann::json(Progress{"failed", 3, 1, 9, "boom"}).dump(),
            R"({"bytes":9,"done":1,"error":"boom","state":"failed","tiles":3})");
}

}  // namespace
}  // namespace maps
