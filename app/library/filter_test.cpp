/*
 * Checks the browsing filter at three levels: the exact SQL text and bound values from Where, the
 * reading of the page's JSON, and the photos a filter selects from a library database. The first
 * two need no database. The FilterDb cases add photos, faces, tags and fingerprints through the
 * LibraryTest fixture, then read ids back through Match, which sorts them, so expected lists stand
 * in the order the photos were added. The last case runs the condition of an empty filter against
 * the view visible_photos on random data.
 */
#include "library/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "library/sections.h"
#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;
using testing::PhotoSpec;

// Spelled out in full rather than joined from kShownClauses and kHiddenCopyIds, so that an edit to
// the SQL which Where emits shows up as a failure here.
constexpr const char* kVisible =
    "p.status = 'done' AND p.kind != 'live' AND p.id NOT IN (SELECT f.photo_id FROM "
    "photo_fingerprints f JOIN photo_fingerprints k ON k.photo_id = f.keeper_id WHERE "
    "f.keeper_id != f.photo_id AND k.digest = f.digest)";

// Compares whole strings, which pins clause order, spacing and parentheses: people, tags, folder,
// from, to, content, area. The order matters because values bind by position; a value pushed out
// of turn would land in another clause without any SQL error.
TEST(Where, BuildsClausesInOrderWithValuesInPlaceholderOrder) {
  struct Case {
    const char* name;
    Filter filter;
    // Empty means the condition ends with the visibility clauses and has no dangling AND.
    std::string tail;  // after the visibility clauses
    std::vector<Value> values;
  };
  // Stops just before the operator so that both modes can share it. "any" adds one IN list with a
  // placeholder per person; "all" repeats the whole EXISTS with "= ?" for each person, since no
  // single face row can name two persons. The closing parenthesis of EXISTS comes with the
  // operator.
  const std::string person =
      "EXISTS (SELECT 1 FROM faces f WHERE f.photo_id = p.id AND f.rejected=0 AND "
      "f.people_excluded='' AND f.person_id ";
  const std::string tag =
      "EXISTS (SELECT 1 FROM photo_tags t WHERE t.photo_id = p.id AND t.tag_id ";
  // The subtree is a byte range instead of a LIKE pattern. '0' is the byte right after '/', so for
  // "/a/b" the range from "/a/b/" up to but not including "/a/b0" holds exactly the folders that
  // begin with "/a/b/"; the equality adds the folder itself.
  const std::string folder = "(p.dir = ? OR (p.dir >= ? AND p.dir < ?))";
  // The area arrives as W, S, E, N but is bound as S, N, W, E, so {1, 2, 3, 4} becomes 2, 4, 1, 3.
  // When W is greater than E, as with 170 and -170, the box crosses the antimeridian and the
  // longitude test turns into an OR, because no longitude is both at least 170 and at most -170.
  const Case cases[] = {
      {"empty", {}, "", {}},
      {"people any",
       {.people = {3, 5, 9}, .people_mode = "any"},
       person + "IN (?,?,?))",
       {int64_t{3}, int64_t{5}, int64_t{9}}},
      {"people all",
       {.people = {3, 5}, .people_mode = "all"},
       person + "= ?) AND " + person + "= ?)",
       {int64_t{3}, int64_t{5}}},
      {"people unknown mode is all",
       {.people = {3}, .people_mode = "ANY"},
       person + "= ?)",
       {int64_t{3}}},
      {"tags any", {.tags = {1}, .tags_mode = "any"}, tag + "IN (?))", {int64_t{1}}},
      {"tags all", {.tags = {1, 2}}, tag + "= ?) AND " + tag + "= ?)", {int64_t{1}, int64_t{2}}},
      {"folder trailing slash",
       {.folder = "/a/b/"},
       folder,
       {std::string("/a/b"), std::string("/a/b/"), std::string("/a/b0")}},
      {"folder root",
       {.folder = "/"},
       folder,
       {std::string(""), std::string("/"), std::string("0")}},
      {"only one slash removed",
       {.folder = "/a//"},
       folder,
       {std::string("/a/"), std::string("/a//"), std::string("/a/0")}},
      {"negative from counts", {.from = -5}, "p.taken_at >= ?", {int64_t{-5}}},
      {"range",
       {.from = 10, .to = 20},
       "p.taken_at >= ? AND p.taken_at < ?",
       {int64_t{10}, int64_t{20}}},
      {"content", {.content = "screenshot"}, "p.content = ?", {std::string("screenshot")}},
      {"area",
       {.area = {1, 2, 3, 4}},
       "p.lat BETWEEN ? AND ? AND p.lon BETWEEN ? AND ?",
       {2.0, 4.0, 1.0, 3.0}},
      {"area across the antimeridian",
       {.area = {170, -10, -170, 10}},
       "p.lat BETWEEN ? AND ? AND (p.lon >= ? OR p.lon <= ?)",
       {-10.0, 10.0, 170.0, -170.0}},
      {"area of three numbers ignored", {.area = {1, 2, 3}}, "", {}},
      {"area of five numbers ignored", {.area = {1, 2, 3, 4, 5}}, "", {}},
      {"everything in order",
       {.people = {7},
        .tags = {8},
        .folder = "/x",
        .from = 1,
        .to = 2,
        .area = {0, 0, 1, 1},
        .content = "photo"},
       person + "= ?) AND " + tag + "= ?) AND " + folder +
           " AND p.taken_at >= ? AND p.taken_at < ? AND p.content = ? AND p.lat BETWEEN ? AND ? "
           "AND p.lon BETWEEN ? AND ?",
       {int64_t{7}, int64_t{8}, std::string("/x"), std::string("/x/"), std::string("/x0"),
        int64_t{1}, int64_t{2}, std::string("photo"), 0.0, 1.0, 0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Condition got = Where(c.filter);
    EXPECT_EQ(got.sql,
              c.tail.empty() ? std::string(kVisible) : kVisible + std::string(" AND ") + c.tail);
    // Variants are equal only if they hold the same alternative, so this also checks the bound
    // type: int64_t{1} does not equal 1.0.
    EXPECT_EQ(got.values, c.values);
  }
}

// Covers the three outcomes of reading: a full object with an unknown key, input that leaves the
// fields at their zero values, and wrong types that fail as a whole with kInvalidArgument.
TEST(FilterJson, ReadsThePagesKeysAndRefusesWrongTypes) {
  auto f = FilterFromJson(nlohmann::json::parse(
      R"({"people":[1,2],"peopleMode":"any","tags":[3],"tagsMode":"all","folder":"/a",
          "from":5,"to":6,"area":[1.5,2,3,4],"content":"photo","unknown":true})"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->people, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(f->people_mode, "any");
  EXPECT_EQ(f->tags, (std::vector<int64_t>{3}));
  EXPECT_EQ(f->folder, "/a");
  EXPECT_EQ(f->from, 5);
  EXPECT_EQ(f->to, 6);
  EXPECT_EQ(f->area, (std::vector<double>{1.5, 2, 3, 4}));
  EXPECT_EQ(f->content, "photo");
  // Writing must use the page's key, not the field name people_mode; a missing key would read as
  // null and fail the comparison.
  EXPECT_EQ(FilterToJson(*f)["peopleMode"], "any");

  // A bare null in place of the object counts as an empty filter, just as null under a single key
  // does.
  for (const char* empty : {"{}", "null", R"({"people":null,"area":null})"}) {
    auto e = FilterFromJson(nlohmann::json::parse(empty));
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->people.empty() && e->area.empty() && e->from == 0) << empty;
  }
  // 18446744073709551615 is 2^64 - 1; a plain cast to int64_t would turn it into -1 and silently
  // set an upper bound just before 1970. Likewise 1.5 would become person 1. One bad element is
  // enough to refuse a list, as the area shows.
  for (const char* bad :
       {R"({"people":["x"]})", R"({"from":"yesterday"})", R"({"folder":3})", "[1,2]",
        // numbers that are not whole int64 values are refused, not converted
        R"({"people":[1.5]})", R"({"tags":[8.9e57]})", R"({"from":1e300})",
        R"({"to":18446744073709551615})", R"({"area":[1,"x",3,4]})"}) {
    auto e = FilterFromJson(nlohmann::json::parse(bad));
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().Is(base::kInvalidArgument)) << bad;
  }
}

class FilterDb : public LibraryTest {
 protected:
  // Sorts the ids so that the cases test which photos match and not their order. A failed query is
  // recorded as a test failure and gives an empty list, so the calling test runs on.
  std::vector<int64_t> Match(const Filter& f) {
    auto ids = Ids(*db_, f, "");
    EXPECT_TRUE(ids) << ids.error().message();
    std::vector<int64_t> out = ids ? *ids : std::vector<int64_t>{};
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The paths sit close to the edges of the range. "/a/bc" shares its first letters with "/a/b" but
// lies past the upper bound "/a/b0". "/a/50xyoff" is what the LIKE pattern "/a/50%_off" would also
// match, with % taking the x and _ the y.
TEST_F(FilterDb, FolderSubtreeKeepsSiblingsOutAndTreatsWildcardsAsLetters) {
  int64_t b = AddPhoto({.path = "/a/b/1.jpg"});
  int64_t bc = AddPhoto({.path = "/a/b/c/2.jpg"});
  int64_t sibling = AddPhoto({.path = "/a/bc/3.jpg"});
  int64_t pct = AddPhoto({.path = "/a/50%_off/4.jpg"});
  int64_t pct_like = AddPhoto({.path = "/a/50xyoff/5.jpg"});
  int64_t under_pct = AddPhoto({.path = "/a/50%_off/x/6.jpg"});
  int64_t other = AddPhoto({.path = "/z/7.jpg"});
  struct Case {
    std::string folder;
    std::vector<int64_t> want;
  };
  // "/a/50%" finds nothing although a stored folder begins with those letters: a folder matches by
  // whole path components. "/" finds everything, since each absolute folder lies between "/" and
  // "0".
  const Case cases[] = {
      {"/a/b", {b, bc}},
      {"/a/b/", {b, bc}},
      {"/a/b/c", {bc}},
      {"/a/50%_off", {pct, under_pct}},
      {"/a/50%", {}},
      {"/a", {b, bc, sibling, pct, pct_like, under_pct}},
      {"/", {b, bc, sibling, pct, pct_like, under_pct, other}},
      {"/nowhere", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match({.folder = c.folder}), c.want) << c.folder;
  }
}

// A comparison with NULL is never true in SQL, so either bound alone drops the undated photo,
// while the empty filter keeps it. With from and to both 200 the range is empty: the photo at 200
// meets the lower bound but not the exclusive upper one.
TEST_F(FilterDb, DatesAreHalfOpenAndKeepUndatedOutOfAnyRange) {
  int64_t early = AddAt(100);
  int64_t mid = AddAt(200);
  int64_t late = AddAt(300);
  int64_t undated = AddPhoto({.path = "/p/undated.jpg", .taken_at = std::nullopt});
  EXPECT_EQ(Match({}), (std::vector<int64_t>{early, mid, late, undated}));
  EXPECT_EQ(Match({.from = 200}), (std::vector<int64_t>{mid, late}));
  EXPECT_EQ(Match({.to = 200}), (std::vector<int64_t>{early}));
  EXPECT_EQ(Match({.from = 100, .to = 300}), (std::vector<int64_t>{early, mid}));
  EXPECT_EQ(Match({.from = 200, .to = 200}), (std::vector<int64_t>{}));
}

TEST_F(FilterDb, AreaSelectsInsideTheBoxAndAcrossTheAntimeridian) {
  auto at = [&](double lat, double lon) {
    return AddPhoto({.path = "/g/" + std::to_string(++counter_) + ".jpg", .lat = lat, .lon = lon});
  };
  int64_t fiji = at(-5, 178);
  int64_t samoa = at(5, -172);
  int64_t greenwich = at(0.5, 0);
  int64_t far_south = at(-40, 179);
  // Lies exactly on the north and west edges of the first box, which shows that the area's edges
  // are inclusive, unlike the end of a date range.
  int64_t on_edge = at(10, 170);
  // Has no position, so even the box around the whole world leaves it out; it is listed only when
  // no area clause applies.
  int64_t nowhere = AddPhoto({.path = "/g/none.jpg"});
  (void)nowhere;
  // 178 passes as at least 170 and -172 as at most -170. The photo at longitude 179 fails on its
  // latitude of -40, and longitude 0 passes neither half of the OR.
  EXPECT_EQ(Match({.area = {170, -10, -170, 10}}), (std::vector<int64_t>{fiji, samoa, on_edge}));
  EXPECT_EQ(Match({.area = {-1, -1, 1, 1}}), (std::vector<int64_t>{greenwich}));
  // Three or five numbers mean no area clause at all, not an error, so all six photos come back,
  // the one without a position included.
  EXPECT_EQ(Match({.area = {-1, -1, 1}}).size(), 6u);
  EXPECT_EQ(Match({.area = {-180, -90, 180, 90, 0}}).size(), 6u);
  EXPECT_EQ(Match({.area = {-180, -90, 180, 90}}),
            (std::vector<int64_t>{fiji, samoa, greenwich, far_south, on_edge}));
}

// The photos at times 5 and 6 carry Ann's face only as rejected or as excluded from people, so
// neither may appear, even in "any" mode.
TEST_F(FilterDb, PeopleAndTagsInAnyAndAllModes) {
  int64_t ann = AddPerson("Ann"), bob = AddPerson("Bob");
  int64_t both = AddAt(1), only_ann = AddAt(2), only_bob = AddAt(3), nobody = AddAt(4);
  int64_t rejected = AddAt(5), excluded = AddAt(6);
  AddFace(both, ann);
  AddFace(both, bob);
  AddFace(only_ann, ann);
  AddFace(only_bob, bob);
  AddFace(rejected, ann, 0.5, /*rejected=*/true);
  AddFace(excluded, ann, 0.5, false, "small");
  (void)nobody;
  EXPECT_EQ(Match({.people = {ann, bob}}), (std::vector<int64_t>{both}));
  EXPECT_EQ(Match({.people = {ann, bob}, .people_mode = "whatever"}), (std::vector<int64_t>{both}));
  EXPECT_EQ(Match({.people = {ann, bob}, .people_mode = "any"}),
            (std::vector<int64_t>{both, only_ann, only_bob}));

  // All-mode with many people: one clause per person, every one required.
  std::vector<int64_t> crowd;
  for (int i = 0; i < 40; ++i) crowd.push_back(AddPerson("P" + std::to_string(i)));
  int64_t group = AddAt(7), almost = AddAt(8);
  for (int64_t p : crowd) AddFace(group, p);
  // Starts at 1, so this photo has 39 of the 40 people and lacks just the first. Losing that
  // person's clause would let it through.
  for (size_t i = 1; i < crowd.size(); ++i) AddFace(almost, crowd[i]);
  EXPECT_EQ(Match({.people = crowd}), (std::vector<int64_t>{group}));
  EXPECT_EQ(Match({.people = crowd, .people_mode = "any"}), (std::vector<int64_t>{group, almost}));

  int64_t sea = AddTag("sea"), sun = AddTag("sun");
  Tag(both, sea);
  Tag(both, sun);
  Tag(only_ann, sea);
  EXPECT_EQ(Match({.tags = {sea, sun}}), (std::vector<int64_t>{both}));
  EXPECT_EQ(Match({.tags = {sea, sun}, .tags_mode = "any"}),
            (std::vector<int64_t>{both, only_ann}));
}

TEST_F(FilterDb, OnlyIndexedStillsAndVideosThatAreNotHiddenCopiesAreListed) {
  int64_t done = AddPhoto({.path = "/v/done.jpg"});
  int64_t video = AddPhoto({.path = "/v/clip.mov", .kind = "video"});
  AddPhoto({.path = "/v/live.mov", .kind = "live"});
  // Each of these states differs from 'done', so none of the four photos may be listed.
  for (const char* status : {"pending", "failed", "skipped", "missing"}) {
    AddPhoto({.path = std::string("/v/") + status + ".jpg", .status = status});
  }
  int64_t keeper = AddPhoto({.path = "/v/keeper.jpg"});
  int64_t copy = AddPhoto({.path = "/v/copy.jpg"});
  // A keeper names itself. The test f.keeper_id != f.photo_id is what stops it from being hidden
  // as its own copy.
  Fingerprint(keeper, "d1", keeper);
  Fingerprint(copy, "d1", keeper);
  EXPECT_EQ(Match({}), (std::vector<int64_t>{done, video, keeper}));
  // The keeper's evidence changes: its copy shows again until the next duplicate check.
  ASSERT_TRUE(db_->Exec("UPDATE photos SET size = size + 1 WHERE id = ?", keeper));
  // The condition looks at photo_fingerprints and not at the size, so the copy returns only
  // because changing the size also invalidates the keeper's stored evidence.
  EXPECT_EQ(Match({}), (std::vector<int64_t>{done, video, keeper, copy}));
}

// The condition reads the hidden copies directly instead of the view; on random fingerprint and
// keeper data both must select exactly the same photos.
TEST_F(FilterDb, HiddenCopyConditionSelectsWhatTheViewSelects) {
  // A fixed seed makes a failing round repeatable. The engine's numbers are set by the C++
  // standard, and taking remainders avoids the distribution classes, whose results differ between
  // libraries.
  std::mt19937_64 rng(20261217);
  size_t hidden = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(db_->Exec("DELETE FROM photos"));
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    const int n = 60;
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto r = tx->Exec(
          "INSERT INTO photos(root_id, path, dir, size, mtime, status) VALUES(?, ?, '/r', 1, 1, "
          "'done')",
          root_, "/r/" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(r);
      ids.push_back(r->last_insert_id);
    }
    // One to twelve digests for 60 photos: few enough that a randomly drawn keeper often has the
    // same content.
    const int digests = 1 + static_cast<int>(rng() % 12);
    for (int64_t id : ids) {
      // Without a fingerprint row a photo can neither be hidden nor hide another, since the join
      // needs a row on both sides.
      if (rng() % 5 == 0) continue;  // no evidence
      std::string digest = "d" + std::to_string(rng() % digests);
      // Keepers: itself, another photo (maybe of other content, maybe without evidence), or an
      // id that is no photo at all.
      int64_t keeper;
      switch (rng() % 4) {
        case 0:
          keeper = id;
          break;
        case 3:
          keeper = 1'000'000 + static_cast<int64_t>(rng() % 3);
          break;
        default:
          // May draw the photo itself, or a photo that is hidden behind yet another keeper. Such
          // chains matter because the condition looks just one step along them.
          keeper = ids[rng() % ids.size()];
          break;
      }
      ASSERT_TRUE(
          tx->Exec("INSERT INTO photo_fingerprints(photo_id, digest, keeper_id) "
                   "VALUES(?, ?, ?)",
                   id, digest, keeper));
    }
    // The queries below run on db_ and not on tx, so the rows are committed first.
    ASSERT_TRUE(tx->Commit());

    // Repeats the status and kind clauses so that a difference can come only from the hidden
    // copies.
    auto via_view = db_->Query(
        "SELECT id FROM photos p WHERE p.status = 'done' AND p.kind != 'live' AND p.id IN "
        "(SELECT id FROM visible_photos) ORDER BY id");
    ASSERT_TRUE(via_view);
    std::vector<int64_t> want;
    while (*via_view->Next()) want.push_back(via_view->Int64(0));
    // An empty filter has no placeholders, so its SQL can run here without binding anything.
    auto via_copies = db_->Query(std::string("SELECT id FROM photos p WHERE ") +
                                 Where(Filter{}).sql + " ORDER BY id");
    ASSERT_TRUE(via_copies);
    std::vector<int64_t> got;
    while (*via_copies->Next()) got.push_back(via_copies->Int64(0));
    EXPECT_EQ(got, want);
    hidden += ids.size() - want.size();
  }
  // Two equal lists prove little if nothing was hidden, so the 1,200 photos of all rounds must
  // include more than 50 hidden ones.
  EXPECT_GT(hidden, 50u) << "the data should hide many copies";
}

}  // namespace
}  // namespace library
