/*
 * Checks the membership set used by the filters, then holds each answer of a Cache against the
 * free functions run on the same database. ExpectSame carries most of the tests: a test alters the
 * library, then asks both sides the same question, so no expected list has to be written by hand.
 * The cache must outlive the changes within a test, since only columns kept from an earlier state
 * can show that stale data is refused. Where the plain statements are no help, as with closed
 * handles or running threads, the tests check error codes, literal values or row counts instead.
 */
#include "library/cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "library/reader.h"
#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;
using testing::ScopedTimeZone;

// Membership as a bitmap (dense ids, also below zero) or as a sorted list (sparse ids, extremes).
TEST(IdSet, HoldsExactlyItsIdsDenseOrSparse) {
  // The last case repeats an id, and the one with both extremes spans more than int64_t can hold,
  // so a width computed as a plain signed difference would overflow.
  const std::vector<std::vector<int64_t>> cases = {
      {},
      {5},
      {1, 2, 3, 64, 65, 127, 128, 1000},
      {-70, -1, 0, 63},
      {0, int64_t{1} << 40},
      {INT64_MIN, -1, INT64_MAX},
      {7, 7, 3},
  };
  for (const auto& ids : cases) {
    for (bool ranged : {false, true}) {
      internal::IdSet set;
      // An empty list has no smallest or largest element to dereference, so it is tried only with
      // the default constructor.
      if (ranged && !ids.empty()) {
        auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
        // The count passed includes duplicates: {7, 7, 3} gives bounds 3 and 7 with a count of 3
        // for two distinct ids.
        set = internal::IdSet(*lo, *hi, ids.size());
      }
      for (int64_t id : ids) set.Add(id);
      // Seal comes after the last Add and before the first Contains, the same order that
      // PhotosWith keeps.
      set.Seal();
      // Many probes sit right beside a member, where an off-by-one would show: -71 below -70, 4
      // after 3, 66 after 65 and 1001 after 1000.
      for (int64_t probe :
           {INT64_MIN, int64_t{-71}, int64_t{-70}, int64_t{-2}, int64_t{-1}, int64_t{0}, int64_t{1},
            int64_t{3}, int64_t{4}, int64_t{5}, int64_t{7}, int64_t{63}, int64_t{64}, int64_t{66},
            int64_t{1000}, int64_t{1001}, int64_t{1} << 40, INT64_MAX}) {
        EXPECT_EQ(set.Contains(probe), std::find(ids.begin(), ids.end(), probe) != ids.end())
            << probe << " ranged " << ranged << " in a set of " << ids.size();
      }
    }
  }
}

class CacheTest : public LibraryTest {
 protected:
  // The cache's answers beside the plain statements' for one filter and grouping.
  void ExpectSame(Cache& cache, std::string_view group, const Filter& filter) {
    // Names the grouping and the filter in a failure, which is the only way to tell which random
    // round went wrong.
    SCOPED_TRACE(std::string(group) + " " + FilterToJson(filter).dump());
    // Both sides must see the same library, so nothing may write between these calls; the threaded
    // test joins its threads before coming here.
    auto got = cache.Query(*db_, group, filter);
    auto want = library::Query(*db_, group, filter);
    // A failed ASSERT leaves only this helper, not the calling test, but it does keep the
    // dereferences below from touching an error result.
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(ToJson(*got), ToJson(*want));
    auto got_options = cache.FilterOptionsFor(*db_, filter);
    auto want_options = library::FilterOptionsFor(*db_, filter);
    ASSERT_TRUE(got_options) << got_options.error().message();
    ASSERT_TRUE(want_options) << want_options.error().message();
    EXPECT_EQ(ToJson(*got_options), ToJson(*want_options));
  }
  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
};

TEST_F(CacheTest, EmptyLibraryAndErrors) {
  Cache cache;
  for (const char* group : {"folder", "month", "event", "similar"}) ExpectSame(cache, group, {});
  // By now the cache holds columns from the calls above; a closed handle must still give an error
  // rather than an answer from memory.
  ASSERT_TRUE(db_->Close());
  auto d = cache.Query(*db_, "folder", {});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::kClosed)) << d.error().message();
  auto o = cache.FilterOptionsFor(*db_, {});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(base::kClosed)) << o.error().message();
}

// Each change to a column the kept copy holds shows in the very next answer.
TEST_F(CacheTest, EveryKindOfChangeShowsInTheNextAnswer) {
  ScopedTimeZone tz("UTC");
  Cache cache;
  int64_t ann = AddPerson("Ann"), sea = AddTag("sea");
  int64_t a = AddPhoto({.path = "/a/1.jpg", .taken_at = 1'700'000'000});
  int64_t b = AddPhoto({.path = "/b/2.jpg", .taken_at = 1'600'000'000});
  int64_t face = AddFace(a, ann);
  Tag(b, sea);
  const std::string ids = std::to_string(a) + "," + std::to_string(b);
  // The statements build on each other, so their order matters. The fingerprint rows first make b
  // a copy of a under digest 'd'; changing a's digest to 'e' parts them again. The face is
  // rejected, excluded, restored on b, and only then loses its person. Persons are deleted after
  // the last statement that needs ann, and the final delete leaves just the photo inserted before
  // it.
  const std::vector<std::string> changes = {
      "UPDATE photos SET taken_at = 1500000000 WHERE id = " + std::to_string(a),
      "UPDATE photos SET taken_at = NULL WHERE id = " + std::to_string(b),
      "UPDATE photos SET dir = '/c' WHERE id = " + std::to_string(b),
      "UPDATE photos SET content = 'screenshot' WHERE id = " + std::to_string(a),
      "UPDATE photos SET kind = 'video', duration = 3.6 WHERE id = " + std::to_string(a),
      "UPDATE photos SET mtime = 7000000000 WHERE id = " + std::to_string(b),
      "UPDATE photos SET status = 'missing' WHERE id = " + std::to_string(b),
      "UPDATE photos SET status = 'done' WHERE id = " + std::to_string(b),
      "UPDATE photos SET kind = 'live' WHERE id = " + std::to_string(b),
      "UPDATE photos SET kind = 'photo' WHERE id = " + std::to_string(b),
      "INSERT INTO photo_fingerprints VALUES (" + std::to_string(a) + ", 'd', " +
          std::to_string(a) + "), (" + std::to_string(b) + ", 'd', " + std::to_string(a) + ")",
      "UPDATE photo_fingerprints SET digest = 'e' WHERE photo_id = " + std::to_string(a),
      "DELETE FROM photo_fingerprints",
      "UPDATE faces SET rejected = 1 WHERE id = " + std::to_string(face),
      "UPDATE faces SET rejected = 0, people_excluded = 'small' WHERE id = " + std::to_string(face),
      "UPDATE faces SET people_excluded = '', photo_id = " + std::to_string(b) +
          " WHERE id = " + std::to_string(face),
      "UPDATE faces SET person_id = NULL",
      "UPDATE persons SET hidden = 1",
      "UPDATE persons SET name = 'Bea', hidden = 0",
      "UPDATE faces SET person_id = " + std::to_string(ann),
      "INSERT INTO photo_tags VALUES (" + std::to_string(a) + ", " + std::to_string(sea) + ")",
      "UPDATE tags SET name = 'Sun'",
      "DELETE FROM photo_tags WHERE photo_id = " + std::to_string(b),
      "DELETE FROM persons",
      "INSERT INTO photos(root_id, path, dir, size, mtime, taken_at, status) VALUES(" +
          std::to_string(root_) + ", '/a/3.jpg', '/a', 1, 1, 1400000000, 'done')",
      "DELETE FROM photos WHERE id IN (" + ids + ")",
  };
  // Chosen so that changes move photos across a filter's edge: after the first update a lies at
  // 1500000000, below the lower bound of 1550000000, while b at 1600000000 is still above it.
  const std::vector<Filter> filters = {
      {},
      {.people = {ann}},
      {.tags = {sea}, .tags_mode = "any"},
      {.folder = "/a"},
      {.from = 1'550'000'000},
      {.content = "photo"},
  };
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    Exec(change);
    for (const Filter& f : filters) {
      for (const char* group : {"folder", "month", "person"}) ExpectSame(cache, group, f);
    }
  }
}

// Columns read ahead of the first call are used only while nothing has changed since.
TEST_F(CacheTest, WarmedColumnsServeUntilTheLibraryChanges) {
  Cache cache;
  int64_t sea = AddTag("sea");
  int64_t a = AddPhoto({.path = "/a/1.jpg", .taken_at = 1'700'000'000});
  ASSERT_TRUE(cache.Warm(*db_));
  ExpectSame(cache, "month", {});
  // Warming again with nothing changed must succeed too.
  ASSERT_TRUE(cache.Warm(*db_));
  // The tag and the new photo touch both kept sets, pairs as well as photo columns, after they
  // were warmed.
  Tag(a, sea);
  AddPhoto({.path = "/b/2.jpg"});
  ExpectSame(cache, "folder", {});
  ExpectSame(cache, "month", {.tags = {sea}, .tags_mode = "any"});
  ASSERT_TRUE(db_->Close());
  auto warmed = cache.Warm(*db_);
  ASSERT_FALSE(warmed);
  EXPECT_TRUE(warmed.error().Is(base::kClosed)) << warmed.error().message();
}

// A change written through another handle on the same file (another connection) counts too.
TEST_F(CacheTest, ChangesThroughAnotherConnectionShow) {
  Cache cache;
  AddPhoto({.path = "/a/1.jpg"});
  // Fills the cache, so that the later query has old columns it could wrongly reuse.
  ExpectSame(cache, "month", {});
  {
    auto other = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->Exec("UPDATE photos SET dir = '/elsewhere'"));
    ASSERT_TRUE((*other)->Close());
  }
  // Checked against a literal folder: columns kept from before the update would still carry the
  // old one.
  auto d = cache.Query(*db_, "month", {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dirs, (std::vector<std::string>{"/elsewhere"}));
}

// Random libraries, filters and groupings, with random changes between the calls: the cache
// answers exactly as the plain statements, and never from columns of an earlier state.
TEST_F(CacheTest, RandomLibrariesFiltersAndChangesAnswerAsThePlainStatements) {
  // The fixed seed makes a failing round come back when the same build runs again.
  std::mt19937_64 rng(11);
  // The list must not be empty, since the index is taken modulo its size.
  auto pick = [&](auto& list) -> auto& { return list[rng() % list.size()]; };
  // Near misses for the folder test. For "/a/b" it accepts the text itself and the range from
  // "/a/b/" up to "/a/b0", so "/a/b/c" is in and "/a/bc" is out, because 'c' sorts after '0'.
  // "/x/50%_y" holds characters that are wildcards in LIKE.
  const std::vector<std::string> dirs = {"/a",   "/a/b",     "/a/b/c",         "/a/bc",
                                         "/a b", "/x/50%_y", "/\u00e9t\u00e9", "/z"};
  // Times around zero matter because a Shot stores 0 for a missing time as well, and only its
  // dated flag tells the two apart.
  const std::vector<std::optional<int64_t>> times = {
      1704061800, 1704067200, 1703980800, 1672531200, 1735689600, 1000, 0, -5, std::nullopt};
  // The last two both get content code 0 but remain different texts, so a filter on content cannot
  // rely on the code.
  const std::vector<std::string> contents = {"photo", "screenshot", "graphic", "", "odd"};
  const std::vector<std::string> kinds = {"photo", "photo", "video", "live"};
  const std::vector<std::string> statuses = {"done", "done", "done", "missing"};
  std::vector<int64_t> people, tags, photos;
  for (int i = 0; i < 5; ++i) people.push_back(AddPerson("P" + std::to_string(i), i == 4));
  for (const char* t : {"sea", "Sun", "alps"}) tags.push_back(AddTag(t));
  // Real capture times, reused as filter bounds so that from and to often fall exactly on a photo.
  std::vector<int64_t> taken_times;
  int serial = 0;
  auto add_photo = [&] {
    std::optional<int64_t> taken = pick(times);
    if (taken) taken = *taken + static_cast<int64_t>(rng() % 3600);
    taken_times.push_back(taken.value_or(0));
    // The serial number keeps paths unique although folders repeat. Durations run from 0.0 to 9.9;
    // for a video, 0.3 rounds to 0 and is then raised to 1.
    int64_t p = AddPhoto({.path = pick(dirs) + "/" + std::to_string(++serial) + ".jpg",
                          .taken_at = taken,
                          .camera = rng() % 2 ? "Cam" : "",
                          .status = pick(statuses),
                          .kind = pick(kinds),
                          .duration = static_cast<double>(rng() % 100) / 10,
                          .content = pick(contents),
                          .visual_hash = static_cast<int64_t>(rng() % 4),
                          .mtime_ns = static_cast<int64_t>(rng() % 4'000'000'000'000)});
    photos.push_back(p);
    return p;
  };
  auto decorate = [&](int64_t p) {
    for (int k = rng() % 3; k > 0; --k) {
      // Two faces of one photo may get the same person, a pair that ReadPairs must keep only once.
      AddFace(p, rng() % 5 ? std::optional<int64_t>(pick(people)) : std::nullopt, 0.5,
              rng() % 10 == 0, rng() % 10 == 0 ? "small" : "");
    }
    if (rng() % 3 == 0) {
      Exec("INSERT OR IGNORE INTO photo_tags(photo_id, tag_id) VALUES(" + std::to_string(p) + ", " +
           std::to_string(pick(tags)) + ")");
    }
    switch (rng() % 5) {
      case 0:  // a copy of an earlier photo, hidden when that one keeps the same digest
        Exec("INSERT OR REPLACE INTO photo_fingerprints VALUES(" + std::to_string(p) + ", 'd" +
             std::to_string(rng() % 4) + "', " + std::to_string(pick(photos)) + ")");
        break;
      case 1:  // a keeper of itself
        Exec("INSERT OR REPLACE INTO photo_fingerprints VALUES(" + std::to_string(p) + ", 'd" +
             std::to_string(rng() % 4) + "', " + std::to_string(p) + ")");
        break;
    }
  };
  for (int i = 0; i < 150; ++i) decorate(add_photo());

  // Ids of deleted photos stay in the list, so a statement may match no row; the answers must
  // agree then too.
  auto change = [&] {
    const std::string photo = std::to_string(pick(photos));
    switch (rng() % 12) {
      case 0:
        decorate(add_photo());
        break;
      case 1:
        Exec("DELETE FROM photos WHERE id = " + photo);
        break;
      case 2:
        Exec("UPDATE photos SET taken_at = " + std::to_string(pick(taken_times) + 1) +
             " WHERE id = " + photo);
        break;
      case 3:
        Exec("UPDATE photos SET dir = '" + pick(dirs) + "' WHERE id = " + photo);
        break;
      case 4:
        Exec("UPDATE photos SET status = '" + pick(statuses) + "', kind = '" + pick(kinds) +
             "' WHERE id = " + photo);
        break;
      case 5:
        Exec("UPDATE photos SET content = '" + pick(contents) + "' WHERE id = " + photo);
        break;
      case 6:
        Exec("UPDATE faces SET person_id = " + std::to_string(pick(people)) +
             " WHERE photo_id = " + photo);
        break;
      case 7:
        Exec("UPDATE faces SET rejected = 1 - rejected WHERE photo_id = " + photo);
        break;
      case 8:
        Exec("DELETE FROM photo_tags WHERE photo_id = " + photo);
        break;
      case 9:
        Exec("INSERT OR REPLACE INTO photo_fingerprints VALUES(" + photo + ", 'd" +
             std::to_string(rng() % 4) + "', " + std::to_string(pick(photos)) + ")");
        break;
      case 10:
        Exec("UPDATE persons SET hidden = 1 - hidden WHERE id = " + std::to_string(pick(people)));
        break;
      case 11:
        // Adds one whole second to the nanosecond mtime, and enough duration to change a video's
        // rounded length: 2.2 becomes 2.7, so 2 becomes 3.
        Exec(
            "UPDATE photos SET mtime = mtime + 1000000000, duration = duration + 0.5 "
            "WHERE id = " +
            photo);
        break;
    }
  };

  // An empty folder accepts everything. "/" loses its slash and becomes the range from "/" up to
  // "0", which takes in every absolute path.
  const std::vector<std::string> folders = {"", "/", "/a", "/a/b/", "/x/50%_y", "/nowhere"};
  const std::vector<std::string> modes = {"any", "all", ""};
  const std::vector<std::string> groups = {"folder", "month",  "type",   "event",
                                           "camera", "person", "similar"};
  const std::vector<std::vector<double>> areas = {{}, {-180, -90, 180, 90}, {1, 2, 3}};
  // One cache serves both zones: the kept columns hold plain times, so switching the zone must not
  // need a fresh read.
  Cache cache;
  for (const char* zone : {"America/New_York", "Asia/Tokyo"}) {
    ScopedTimeZone tz(zone);
    for (int round = 0; round < 60; ++round) {
      Filter f;
      // The same key may be drawn twice, which must select the same photos as naming it once.
      if (rng() % 2) f.people = {pick(people), pick(people)};
      f.people_mode = pick(modes);
      if (rng() % 2) f.tags = {pick(tags), pick(tags)};
      f.tags_mode = pick(modes);
      f.folder = pick(folders);
      if (rng() % 2) f.from = pick(taken_times);
      if (rng() % 2) f.to = pick(taken_times) + (rng() % 2 ? 0 : 7200);
      if (rng() % 3 == 0) f.content = pick(contents);
      if (rng() % 5 == 0) f.area = pick(areas);
      ExpectSame(cache, pick(groups), f);
      // About half the rounds change nothing, so the next one can be answered from the kept
      // columns.
      if (rng() % 2) change();
    }
  }
}

// Several threads share one cache while the library changes under them.
TEST_F(CacheTest, ThreadsShareTheKeptColumns) {
  for (int i = 0; i < 40; ++i) AddAt(1000 + i);
  Cache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda borrows the cache and the database by reference, so the threads must be joined
    // before the test ends.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto d = cache.Query(*db_, i % 2 ? "folder" : "month", {});
        ASSERT_TRUE(d) << d.error().message();
        // Photos are only added meanwhile, so a reader may see anything from 40 to 60 but never
        // fewer than it started with.
        EXPECT_GE(d->photos.size(), 40u);
        ASSERT_TRUE(cache.FilterOptionsFor(*db_, {}));
      }
    });
  }
  for (int i = 0; i < 20; ++i) AddAt(2000 + i);
  for (std::thread& t : threads) t.join();
  // With all threads joined the state is settled: 40 photos from before plus the 20 added
  // alongside the readers.
  ExpectSame(cache, "month", {});
  EXPECT_EQ(cache.Query(*db_, "month", {})->photos.size(), 60u);
}

}  // namespace
}  // namespace library
