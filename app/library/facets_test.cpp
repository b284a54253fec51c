/*
 * Checks the facet counts in two ways. Small hand-built libraries pin down single rules: which
 * faces count, what each facet ignores, and which time zone decides the year. The last test fills
 * a random library and compares the real result with Reference, which counts each facet by a
 * separate plain SQL statement. A change to the meaning of a filter therefore has to hold in both
 * counts.
 */
#include "library/facets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;
using testing::ScopedTimeZone;

class FacetsTest : public LibraryTest {
 protected:
  // On failure this records the error and returns empty options, so the test goes on and its later
  // comparisons fail as well.
  Options Run(const Filter& filter) {
    auto o = FilterOptionsFor(*db_, filter);
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : Options{};
  }
};

// The only photo is still pending, so it gives no folder, year or undated count. The tags are
// added in reverse name order, so listing them by id would fail the comparison.
TEST_F(FacetsTest, EmptyLibraryListsEveryTagWithZero) {
  int64_t b = AddTag("beach"), a = AddTag("Alps");
  AddPhoto({.path = "/x/hidden.jpg", .status = "pending"});
  auto o = FilterOptions(*db_);
  ASSERT_TRUE(o);
  EXPECT_EQ(
      ToJson(*o).dump(),
      nlohmann::json::parse(R"({"people":[],"tags":[{"id":)" + std::to_string(a) +
                            R"(,"name":"Alps","cover":0,"photos":0},{"id":)" + std::to_string(b) +
                            R"(,"name":"beach","cover":0,"photos":0}],)"
                            R"("folders":[],"years":[],"undated":0})")
          .dump());
}

// Ann has two faces on p1 and one on p2, which makes 2 photos, not 3. The hidden person is left
// out, and so is Lonely, whose only face is rejected.
TEST_F(FacetsTest, PeopleFacetInAnyAndAllModes) {
  int64_t zoe = AddPerson("zoe"), ann = AddPerson("Ann"), bob = AddPerson("bob");
  int64_t hid = AddPerson("Hidden", true), lonely = AddPerson("Lonely");
  // Only Ann gets a cover face, so the others must come back with cover 0.
  ASSERT_TRUE(db_->Exec("UPDATE persons SET cover_face_id = 42 WHERE id = ?", ann));
  int64_t p1 = AddAt(1), p2 = AddAt(2), p3 = AddAt(3);
  AddFace(p1, ann);
  AddFace(p1, ann);
  AddFace(p1, bob);
  AddFace(p2, ann);
  AddFace(p2, hid);
  AddFace(p3, zoe);
  AddFace(p3, lonely, 0.5, /*rejected=*/true);
  EXPECT_EQ(Run({}).people,
            (std::vector<Option>{{ann, "Ann", 42, 2}, {bob, "bob", 0, 1}, {zoe, "zoe", 0, 1}}));
  // Mode any: the chosen people do not narrow their own facet.
  EXPECT_EQ(Run({.people = {ann}, .people_mode = "any"}).people, Run({}).people);
  // Mode all: only people seen together with Ann, counted on photos with both.
  EXPECT_EQ(Run({.people = {ann}}).people,
            (std::vector<Option>{{ann, "Ann", 42, 2}, {bob, "bob", 0, 1}}));
}

// Starts from the counts without a filter, then sets one dimension at a time: its own facet must
// stay as it was while the others narrow.
TEST_F(FacetsTest, EachFacetIgnoresItsOwnDimension) {
  ScopedTimeZone tz("UTC");
  // Sorted by bytes, "Snow" would come before "sea"; ignoring case it comes after.
  int64_t sea = AddTag("sea"), snow = AddTag("Snow");
  int64_t p2023 = AddPhoto({.path = "/r/a/1.jpg", .taken_at = 1'690'000'000});  // July 2023
  int64_t p2024 = AddPhoto({.path = "/r/a/2.jpg", .taken_at = 1'710'000'000});  // March 2024
  int64_t deep = AddPhoto({.path = "/r/a/b/3.jpg", .taken_at = 1'710'000'100});
  AddPhoto({.path = "/r/c/4.jpg", .taken_at = std::nullopt});
  // A time before 1970 is counted as undated, like the missing one above, which makes 2.
  AddPhoto({.path = "/r/c/5.jpg", .taken_at = -20});
  Tag(p2023, sea);
  Tag(p2024, sea);
  Tag(deep, snow);

  Options all = Run({});
  // Counts are per folder itself: /r/a has 2, without the photo in /r/a/b.
  EXPECT_EQ(all.folders, (std::vector<Folder>{{"/r/a", 2}, {"/r/a/b", 1}, {"/r/c", 2}}));
  EXPECT_EQ(all.years, (std::vector<int64_t>{2024, 2023}));
  EXPECT_EQ(all.undated, 2);
  EXPECT_EQ(all.tags, (std::vector<Option>{{sea, "sea", 0, 2}, {snow, "Snow", 0, 1}}));

  // The folder list does not change, but years and tags now see just the one photo in /r/a/b. The
  // tag "sea" stays listed with 0.
  Options in_folder = Run({.folder = "/r/a/b"});
  EXPECT_EQ(in_folder.folders, all.folders);
  EXPECT_EQ(in_folder.years, (std::vector<int64_t>{2024}));
  EXPECT_EQ(in_folder.undated, 0);
  EXPECT_EQ(in_folder.tags, (std::vector<Option>{{sea, "sea", 0, 0}, {snow, "Snow", 0, 1}}));

  // The bounds are the first seconds of 2024 and of 2025 in UTC. Folder /r/c drops out: one of its
  // photos has no time and the other lies before the range.
  Options in_2024 = Run({.from = 1'704'067'200, .to = 1'735'689'600});
  EXPECT_EQ(in_2024.years, all.years);
  EXPECT_EQ(in_2024.undated, all.undated);
  EXPECT_EQ(in_2024.folders, (std::vector<Folder>{{"/r/a", 1}, {"/r/a/b", 1}}));

  EXPECT_EQ(Run({.tags = {sea}, .tags_mode = "any"}).tags, all.tags);
  // Outside mode "any" the chosen tag narrows its own facet, and no photo carries both tags, so
  // "Snow" falls to 0.
  EXPECT_EQ(Run({.tags = {sea}}).tags,
            (std::vector<Option>{{sea, "sea", 0, 2}, {snow, "Snow", 0, 0}}));
}

TEST_F(FacetsTest, YearsFollowLocalTime) {
  // 31 December 2023 23:30 in Berlin is 22:30 UTC; in Tokyo the same instant is in 2024.
  AddAt(1704061800);
  {
    ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(Run({}).years, (std::vector<int64_t>{2023}));
  }
  {
    // Each Run builds a new counter, so no year bounds worked out in the zone above carry over.
    ScopedTimeZone tz("Asia/Tokyo");
    EXPECT_EQ(Run({}).years, (std::vector<int64_t>{2024}));
  }
}

// The facets as the plain statements would count them: each dimension removed from the filter
// and the visibility asked of the view. Only the transaction, the in-memory grouping and the
// hidden-copy reading differ in the real thing.
Options Reference(db::DB& db, const Filter& filter) {
  auto where = [](const Filter& f) {
    Condition c = Where(f);
    // Where puts its visibility clauses first, so the SQL of an empty filter is a prefix of every
    // other one. Cutting it off by length leaves the filter's own clauses, and as that prefix
    // binds no values, the remaining placeholders still match c.values.
    const std::string ours = Where(Filter{}).sql;
    c.sql = "p.status = 'done' AND p.kind != 'live' AND p.id IN (SELECT id FROM visible_photos)" +
            c.sql.substr(ours.size());
    return c;
  };
  auto run = [&](const std::string& sql, const Condition& c, auto&& fn) {
    std::vector<db::Arg> args;
    for (const Value& v : c.values) std::visit([&](const auto& x) { args.emplace_back(x); }, v);
    auto rows = db.Query(sql, std::span<const db::Arg>(args));
    // ASSERT_TRUE returns from this lambda only; Reference goes on with the facet left empty.
    ASSERT_TRUE(rows) << rows.error().message();
    while (*rows->Next()) fn(*rows);
  };
  const char* usable =
      "f.rejected=0 AND f.people_excluded='' AND f.photo_id IN\n\t(SELECT id FROM visible_photos "
      "WHERE status='done')";
  Options o;
  Filter f = filter;
  // The list is dropped only in mode "any"; in the other modes the chosen people narrow their own
  // facet too.
  if (f.people_mode == "any") f.people.clear();
  Condition c = where(f);
  // The inner joins drop persons without a matching photo, and DISTINCT counts a photo once
  // however many faces of the person it has.
  run("SELECT pr.id, pr.name, COALESCE(pr.cover_face_id, 0), COUNT(DISTINCT f.photo_id) FROM "
      "persons pr JOIN faces f ON f.person_id = pr.id AND f.rejected = 0 JOIN photos p ON p.id = "
      "f.photo_id AND " +
          c.sql + " WHERE pr.hidden = 0 AND " + usable +
          " GROUP BY pr.id ORDER BY pr.name COLLATE NOCASE",
      c, [&](db::Rows& r) {
        o.people.push_back({r.Int64(0), r.Text(1), r.Int64(2), r.Int64(3)});
      });
  f = filter;
  if (f.tags_mode == "any") f.tags.clear();
  c = where(f);
  // The photo condition stands in the ON of a LEFT JOIN, so tags without a matching photo survive;
  // in a WHERE clause it would remove them. COUNT(p.id) skips the NULLs of those rows and gives 0.
  run("SELECT tg.id, tg.name, COUNT(p.id) FROM tags tg LEFT JOIN photo_tags pt ON pt.tag_id = "
      "tg.id LEFT JOIN photos p ON p.id = pt.photo_id AND " +
          c.sql + " GROUP BY tg.id ORDER BY tg.name COLLATE NOCASE",
      c, [&](db::Rows& r) {
        o.tags.push_back({r.Int64(0), r.Text(1), 0, r.Int64(2)});
      });
  f = filter;
  f.folder.clear();
  c = where(f);
  run("SELECT p.dir, COUNT(*) FROM photos p WHERE " + c.sql + " GROUP BY p.dir ORDER BY p.dir", c,
      [&](db::Rows& r) {
        o.folders.push_back({r.Text(0), r.Int64(1)});
      });
  f = filter;
  f.from = f.to = 0;
  c = where(f);
  // 'localtime' follows the time zone of the process, as localtime_r does in the real count.
  run("SELECT DISTINCT CAST(strftime('%Y', p.taken_at, 'unixepoch', 'localtime') AS INTEGER) AS y "
      "FROM photos p WHERE " +
          c.sql + " AND p.taken_at > 0 ORDER BY y DESC",
      c, [&](db::Rows& r) { o.years.push_back(r.Int64(0)); });
  // Uses the same condition as the years, without the date range. Together the two statements
  // cover every photo that passes it.
  run("SELECT COUNT(*) FROM photos p WHERE " + c.sql +
          " AND (p.taken_at IS NULL OR p.taken_at <= 0)",
      c, [&](db::Rows& r) { o.undated = r.Int64(0); });
  return o;
}

// Compares both counts over 80 random filters, 40 in each of two zones. The generator has a fixed
// seed, so a failure can be repeated.
TEST_F(FacetsTest, RandomLibrariesAndFiltersCountAsThePlainStatements) {
  std::mt19937_64 rng(42);
  auto pick = [&](auto& list) -> auto& { return list[rng() % list.size()]; };
  // Awkward neighbours for the folder test: /a/bc and "/a b" share a prefix with other folders but
  // are not inside them, and '%' and '_' would be wildcards in a LIKE.
  const std::vector<std::string> dirs = {"/a",   "/a/b",     "/a/b/c",         "/a/bc",
                                         "/a b", "/x/50%_y", "/\u00e9t\u00e9", "/z"};
  // Around new year in both zones used below, plus undated, zero and negative times.
  const std::vector<std::optional<int64_t>> times = {
      1704061800, 1704067200, 1704085200, 1703980800, 1672531200,
      1735689600, 1000,       0,          -5,         std::nullopt};
  std::vector<int64_t> people, tags, photos;
  // The last of the six persons is hidden.
  for (int i = 0; i < 6; ++i) people.push_back(AddPerson("P" + std::to_string(i), i == 5));
  for (const char* t : {"sea", "Sun", "alps", "Zoo"}) tags.push_back(AddTag(t));
  const std::vector<std::string> contents = {"photo", "screenshot", "graphic", ""};
  // Repeated entries here and in the statuses make the ordinary case more likely.
  const std::vector<std::string> kinds = {"photo", "photo", "video", "live"};
  const std::vector<std::string> statuses = {"done", "done", "done", "missing"};
  std::vector<int64_t> taken_times;  // bounds of the date ranges: exactly on some photos
  for (int i = 0; i < 250; ++i) {
    std::optional<int64_t> taken = pick(times);
    // Adds up to 3599 seconds, so photos spread out behind each base time. The base 1704085200 is
    // 05:00 UTC on 1 January 2024, midnight in New York.
    if (taken) taken = *taken + static_cast<int64_t>(rng() % 3600);
    taken_times.push_back(taken.value_or(0));
    photos.push_back(AddPhoto({.path = pick(dirs) + "/" + std::to_string(i) + ".jpg",
                               .taken_at = taken,
                               .status = pick(statuses),
                               .kind = pick(kinds),
                               .content = pick(contents)}));
  }
  std::vector<std::pair<int64_t, std::string>> keepers;
  for (int64_t p : photos) {
    // Zero to two faces per photo; about one in five has no person, and some are rejected or
    // excluded, so neither kind may count.
    for (int k = rng() % 3; k > 0; --k) {
      AddFace(p, rng() % 5 ? std::optional<int64_t>(pick(people)) : std::nullopt, 0.5,
              rng() % 10 == 0, rng() % 10 == 0 ? "small" : "");
    }
    if (rng() % 3 == 0) {
      auto r = db_->Exec("INSERT OR IGNORE INTO photo_tags(photo_id, tag_id) VALUES(?, ?)", p,
                         pick(tags));
      ASSERT_TRUE(r);
    }
    // Copies hidden behind a keeper of the same content, and copies whose keeper's content
    // differs (shown).
    switch (rng() % 5) {
      case 0:
      case 1:
        if (!keepers.empty()) {
          auto [keeper, digest] = pick(keepers);
          Fingerprint(p, digest, keeper);
        }
        break;
      case 2:
        if (!keepers.empty()) Fingerprint(p, "other", pick(keepers).first);
        break;
      case 3:
        // A keeper names itself as keeper and has a digest made from its own id, so no two keepers
        // share one and "other" matches none.
        keepers.push_back({p, "d" + std::to_string(p)});
        Fingerprint(p, keepers.back().second, p);
        break;
    }
  }

  // Covers no folder, the root, a trailing slash, wildcard letters and a folder that holds
  // nothing.
  const std::vector<std::string> folders = {"", "/", "/a", "/a/b/", "/x/50%_y", "/nowhere"};
  // The empty mode is not "any", so it must behave like "all".
  const std::vector<std::string> modes = {"any", "all", ""};
  for (const char* zone : {"America/New_York", "Asia/Tokyo"}) {
    ScopedTimeZone tz(zone);
    for (int round = 0; round < 40; ++round) {
      Filter f;
      if (rng() % 2) f.people = {pick(people), pick(people)};
      f.people_mode = pick(modes);
      if (rng() % 2) f.tags = {pick(tags)};
      f.tags_mode = pick(modes);
      f.folder = pick(folders);
      // Bounds taken from real photos test the inclusive start and the exclusive end exactly. A
      // picked 0 means no bound, and `from` may lie after `to`, which must match nothing dated.
      if (rng() % 2) f.from = pick(taken_times);
      if (rng() % 2) f.to = pick(taken_times) + (rng() % 2 ? 0 : 7200);
      if (rng() % 4 == 0) f.content = pick(contents);
      // Names the filter and the zone in the message of a failed comparison.
      SCOPED_TRACE(FilterToJson(f).dump() + " " + zone);
      Options got = Run(f), want = Reference(*db_, f);
      EXPECT_EQ(got.people, want.people);
      EXPECT_EQ(got.tags, want.tags);
      EXPECT_EQ(got.folders, want.folders);
      EXPECT_EQ(got.years, want.years);
      EXPECT_EQ(got.undated, want.undated);
    }
  }
}

}  // namespace
}  // namespace library
