/*
 * Checks the photo list from the database rows to the text the page receives: the six values of a
 * row, the two list orders, the sections and stacks of each grouping, and the agreement of ToJson
 * with PreparedJson. Photos go in through the LibraryTest fixture, Run reads them back as Data,
 * and IdsOf reduces the rows to ids where only the order matters. SQLite's own ORDER BY serves as
 * the reference for orders that the code applies in memory.
 */
#include "library/query.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/json.h"
#include "base/path_text.h"
#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;

class QueryTest : public LibraryTest {
 protected:
  // Records a failed query as a test failure and hands back empty Data, so the caller needs no
  // check of its own.
  Data Run(std::string_view group, const Filter& filter = {}) {
    auto data = Query(*db_, group, filter);
    EXPECT_TRUE(data) << data.error().message();
    return data ? *data : Data{};
  }
  static std::vector<int64_t> IdsOf(const Data& d) {
    std::vector<int64_t> ids;
    for (const PhotoRow& r : d.photos) ids.push_back(r[0]);
    return ids;
  }
};

// "month" is no grouping with sections; it takes the plain newest-first path. The expected text
// has sections before stacks although ToJson sets them the other way round, because nlohmann's
// objects keep their keys sorted.
TEST_F(QueryTest, EmptyLibraryGivesEmptyListsNeverNull) {
  for (const char* group : {"folder", "type", "event", "camera", "person", "similar", "month"}) {
    Data d = Run(group);
    nlohmann::json j = ToJson(d);
    EXPECT_EQ(j.dump(), R"({"dirs":[],"photos":[],"sections":[],"stacks":[]})") << group;
  }
}

// The text written directly is the text the shell writes for the value, whatever the lists and
// strings hold (names that are not UTF-8 among them).
TEST_F(QueryTest, PreparedTextIsTheTextOfTheValue) {
  // The smallest value is the longest number to write: 20 characters with its sign, which must fit
  // the 24-byte buffer of AppendInt.
  const int64_t big = std::numeric_limits<int64_t>::max(),
                small = std::numeric_limits<int64_t>::min();
  // Aims at what a hand-written JSON text can get wrong: quotes, backslashes, control characters,
  // multi-byte letters, the bytes FF, C0 and FE that never occur in UTF-8, and empty lists inside
  // lists. The folder indexes need not be valid here, since both writers copy the numbers as they
  // are.
  const std::vector<Data> cases = {
      {},
      {.dirs = {"/a", "/b c/\"quoted\"\\", "/tab\there\x01", "/caf\xC3\xA9 \xE2\x82\xAC",
                "/bad\xFF\xC0"},
       .photos = {{1, 0, 0, 0, 0, 0}, {big, 4, small, -1, 3, 2}, {7, 1, 1'700'000'000, 5, 0, 1}}},
      {.photos = {{1, 0, 2, 3, 0, 1}}, .stacks = {{1, 2, 3}, {}, {9}}},
      {.sections = {{.label = "Ann \"A\"", .ids = {3, 1}},
                    {.label = "", .ids = {}},
                    {.label = "Cam\xFE\n", .ids = {big}}}},
  };
  for (const Data& d : cases) {
    // Compares text, so key order counts too: PreparedJson has to write its keys in sorted order
    // by hand, "ids" before "label" and "sections" before "stacks".
    EXPECT_EQ(base::PageJsonText(PreparedJson(d)), base::PageJsonText(ToJson(d)));
  }
  // Real rows follow the made-up ones; the two hashes differ in one bit so that "similar" has a
  // stack to write.
  AddPhoto({.path = "/s/1.jpg", .taken_at = 1000, .camera = "Cam", .visual_hash = 0xFF});
  AddPhoto({.path = "/t/2.mp4", .taken_at = 1001, .camera = "Cam", .visual_hash = 0xFE});
  for (const char* group : {"folder", "month", "camera", "similar"}) {
    Data d = Run(group);
    EXPECT_EQ(base::PageJsonText(PreparedJson(d)), base::PageJsonText(ToJson(d))) << group;
  }
}

TEST_F(QueryTest, RowsCarryTheSixValuesOfThePhoto) {
  // 5,999,999,999 ns must give 5: the modification time is cut to whole seconds, not rounded up to
  // 6.
  int64_t still = AddPhoto(
      {.path = "/a/still.jpg", .taken_at = 1000, .content = "photo", .mtime_ns = 5'999'999'999});
  int64_t shot = AddPhoto({.path = "/a/shot.png", .taken_at = 900, .content = "screenshot"});
  int64_t art = AddPhoto({.path = "/b/art.png", .taken_at = 800, .content = "graphic"});
  int64_t undecided = AddPhoto({.path = "/b/x.heic", .taken_at = 700, .content = ""});
  // 0.3 s must give 1, because a length of 0 marks a row that is not a video. The 61.5 s clip
  // below gives 62, so lengths are not simply cut.
  int64_t short_clip = AddPhoto(
      {.path = "/c/short.mov", .taken_at = 600, .kind = "video", .duration = 0.3, .content = ""});
  int64_t long_clip = AddPhoto(
      {.path = "/c/long.mov", .taken_at = 500, .kind = "video", .duration = 61.5, .content = ""});
  int64_t undated = AddPhoto({.path = "/a/old.jpg", .taken_at = std::nullopt});
  Data d = Run("month");
  // Folders are numbered as rows first meet them, newest first. The undated photo comes last but
  // reuses index 0, as "/a" was already met in the first row.
  ASSERT_EQ(d.dirs, (std::vector<std::string>{"/a", "/b", "/c"}));
  std::vector<PhotoRow> want = {
      {still, 0, 1000, 5, 0, 1},
      {shot, 0, 900, 1'600'000'000, 0, 2},
      {art, 1, 800, 1'600'000'000, 0, 3},
      {undecided, 1, 700, 1'600'000'000, 0, 0},
      {short_clip, 2, 600, 1'600'000'000, 1, 0},
      {long_clip, 2, 500, 1'600'000'000, 62, 0},
      {undated, 0, 0, 1'600'000'000, 0, 1},
  };
  EXPECT_EQ(d.photos, want);
  EXPECT_TRUE(d.sections.empty());
  EXPECT_TRUE(d.stacks.empty());
}

// By folder, times ascend: the undated photo leads "/x/b" because NULL sorts below numbers, and
// the tie at 50 goes to the lower id. By date everything is reversed: the tie goes to the higher
// id and the undated photo is last.
TEST_F(QueryTest, FolderOrderAndDateOrderWithTiesAndUndated) {
  int64_t a1 = AddPhoto({.path = "/x/b/1.jpg", .taken_at = 50});
  int64_t a2 = AddPhoto({.path = "/x/b/2.jpg", .taken_at = 50});
  int64_t a3 = AddPhoto({.path = "/x/b/3.jpg", .taken_at = std::nullopt});
  int64_t b1 = AddPhoto({.path = "/x/a/1.jpg", .taken_at = 70});
  int64_t b2 = AddPhoto({.path = "/x/a/2.jpg", .taken_at = 10});
  Data by_folder = Run("folder");
  EXPECT_EQ(IdsOf(by_folder), (std::vector<int64_t>{b2, b1, a3, a1, a2}));
  EXPECT_EQ(by_folder.dirs, (std::vector<std::string>{"/x/a", "/x/b"}));
  Data by_date = Run("day");
  EXPECT_EQ(IdsOf(by_date), (std::vector<int64_t>{b1, a2, a1, b2, a3}));
  // Each folder once, and every row's index valid and pointing at its own folder.
  EXPECT_EQ(by_date.dirs, (std::vector<std::string>{"/x/a", "/x/b"}));
  for (const PhotoRow& r : by_date.photos) {
    ASSERT_LT(r[1], static_cast<int64_t>(by_date.dirs.size()));
    EXPECT_EQ(by_date.dirs[r[1]], (r[0] == b1 || r[0] == b2) ? "/x/a" : "/x/b");
  }
}

TEST_F(QueryTest, GroupingsAddSectionsOrStacksOnlyWhenAsked) {
  AddPhoto({.path = "/s/1.jpg", .taken_at = 1000, .camera = "Cam", .visual_hash = 0xFF});
  AddPhoto({.path = "/s/2.jpg", .taken_at = 1001, .camera = "Cam", .visual_hash = 0xFE});
  EXPECT_EQ(Run("similar").stacks.size(), 1u);
  EXPECT_TRUE(Run("similar").sections.empty());
  // No faces were added, yet "person" must still return a section.
  for (const char* group : {"type", "event", "camera", "person"}) {
    Data d = Run(group);
    EXPECT_FALSE(d.sections.empty()) << group;
    EXPECT_TRUE(d.stacks.empty()) << group;
  }
  // Names are matched exactly, so "Type" is not "type". An unknown or empty name is no error and
  // still lists both photos.
  for (const char* group : {"folder", "month", "day", "", "Type"}) {
    Data d = Run(group);
    EXPECT_TRUE(d.sections.empty() && d.stacks.empty()) << group;
    EXPECT_EQ(d.photos.size(), 2u);
  }
}

// The list orders are applied in memory; on random data with ties, undated and negative times,
// and folder names beyond ASCII they must equal SQLite's ORDER BY.
TEST_F(QueryTest, OrdersEqualSqlitesOrderBy) {
  std::mt19937_64 rng(7);
  // Chosen for byte order: space and '-' come before '/', so "/a b" and "/a-b" sort ahead of
  // "/a/b", and capitals come before small letters. Bytes of non-ASCII letters must compare as
  // unsigned, which puts them after "/z".
  const std::vector<std::string> dirs = {"/a",   "/a/b",   "/a b",          "/a/\u00e9t\u00e9",
                                         "/A",   "/a/b/c", "/\u65e5\u672c", "/z",
                                         "/a-b", "/a/B"};
  // Photos that are their own keeper, with their digests. They are never hidden, and each digest
  // is unique, so a copy matches only the keeper it was drawn with.
  std::vector<std::pair<int64_t, std::string>> keepers;
  for (int i = 0; i < 400; ++i) {
    std::optional<int64_t> taken;
    switch (rng() % 6) {
      case 0:
        taken = std::nullopt;
        break;
      case 1:
        // Gives 0, -1 or -2. A row shows 0 for an undated photo as well, so sorting by the row's
        // value would put undated photos above -1; the order has to know that the time is missing.
        taken = -static_cast<int64_t>(rng() % 3);
        break;
      default:
        taken = 1000 + static_cast<int64_t>(rng() % 40);
        break;
    }
    int64_t id = AddPhoto(
        {.path = dirs[rng() % dirs.size()] + "/" + std::to_string(i) + ".jpg", .taken_at = taken});
    // Byte-identical copies: some hidden behind a keeper with the same evidence, some whose
    // keeper's evidence differs or is missing (shown).
    switch (rng() % 6) {
      case 0:
      case 1:
        if (!keepers.empty()) {
          auto [keeper, digest] = keepers[rng() % keepers.size()];
          Fingerprint(id, digest, keeper);
        }
        break;
      case 2:
        // No keeper has the digest "other", so this photo names a keeper but stays visible.
        if (!keepers.empty()) Fingerprint(id, "other", keepers[rng() % keepers.size()].first);
        break;
      case 3:
        keepers.push_back({id, "d" + std::to_string(i)});
        Fingerprint(id, keepers.back().second, id);
        break;
    }
  }
  auto sql_ids = [&](const std::string& order) {
    std::vector<int64_t> ids;
    auto rows = db_->Query(
        "SELECT p.id FROM photos p WHERE p.status = 'done' AND p.kind != "
        "'live' AND p.id IN (SELECT id FROM visible_photos) ORDER BY " +
        order);
    EXPECT_TRUE(rows);
    while (rows && *rows->Next()) ids.push_back(rows->Int64(0));
    return ids;
  };
  // Makes sure that more than 20 of the 400 photos are hidden, or the comparisons below would not
  // test the hidden copies.
  ASSERT_LT(sql_ids("p.id").size(), 380u) << "some photos should be hidden copies";
  EXPECT_EQ(IdsOf(Run("folder")), sql_ids("p.dir, p.taken_at, p.id"));
  EXPECT_EQ(IdsOf(Run("month")), sql_ids("p.taken_at DESC, p.id DESC"));
  auto ids = Ids(*db_, {}, "");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, sql_ids("p.taken_at DESC, p.id DESC"));

  // Events: read oldest event first, then the undated section.
  std::vector<Section> events = Run("event").sections;
  std::vector<int64_t> event_order;
  for (auto it = events.rbegin() + 1; it != events.rend(); ++it) {
    event_order.insert(event_order.end(), it->ids.begin(), it->ids.end());
  }
  ASSERT_EQ(events.back().label, "Undated");
  event_order.insert(event_order.end(), events.back().ids.begin(), events.back().ids.end());
  // For events a time of 0 or below counts as undated, just like NULL. The reference query
  // therefore sorts on COALESCE(p.taken_at, 0) and its rows are split at zero.
  std::vector<int64_t> want_dated, want_undated;
  auto all = db_->Query(
      "SELECT p.id, COALESCE(p.taken_at, 0) FROM photos p WHERE p.id IN (SELECT id FROM "
      "visible_photos) ORDER BY COALESCE(p.taken_at, 0), p.id");
  ASSERT_TRUE(all);
  while (*all->Next()) (all->Int64(1) > 0 ? want_dated : want_undated).push_back(all->Int64(0));
  want_dated.insert(want_dated.end(), want_undated.begin(), want_undated.end());
  EXPECT_EQ(event_order, want_dated);
}

// A closed database must come back as an error of kind kClosed, not as an empty list that would
// look like an empty library.
TEST_F(QueryTest, ErrorsOfTheDatabaseAreReturned) {
  ASSERT_TRUE(db_->Close());
  auto d = Query(*db_, "folder", {});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::kClosed)) << d.error().message();
}

}  // namespace
}  // namespace library
