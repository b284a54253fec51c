/*
 * Fills the fixture's library with people, photos and faces, then checks the three library reads
 * against hand-counted results. Each test adds its rows through the fixture's helpers, runs one
 * read on db_ and compares the whole answer, in order where the read promises one. The rows mix
 * what counts with what must not: hidden people, rejected and excluded faces, copies, undated and
 * pending photos.
 */
#include "library/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;
using testing::ScopedTimeZone;

class TimelineTest : public LibraryTest {};

TEST_F(TimelineTest, SeriesInRequestOrderWithLocalMonthsCountingPhotosOnce) {
  // Months follow the process's time zone, so it is pinned before the read.
  ScopedTimeZone tz("Europe/Berlin");
  int64_t ann = AddPerson("Ann"), bob = AddPerson("Bob"), ghost = AddPerson("Ghost", true);
  // 1 May 2024 00:30 in Berlin is still April in UTC.
  int64_t may = AddAt(1714516200);
  // This is 24 April 23:06 in UTC and 25 April in Berlin: April either way, unlike the photo
  // above.
  int64_t april = AddAt(1714000000);
  int64_t undated = AddPhoto({.path = "/t/undated.jpg", .taken_at = std::nullopt});
  // Taken 100 seconds after the May photo; if it counted, Ann's May would be 2 instead of 1.
  int64_t copy = AddAt(1714516300);
  Fingerprint(may, "same", may);
  Fingerprint(copy, "same", may);
  AddFace(may, ann);
  AddFace(may, ann);  // two faces of Ann on one photo count once
  AddFace(april, ann);
  AddFace(april, ann, 0.5, /*rejected=*/true);
  AddFace(undated, ann);
  AddFace(copy, ann);  // a hidden copy does not count
  AddFace(april, ghost);
  AddFace(may, bob, 0.5, false, "small");  // excluded faces do not count
  std::vector<int64_t> asked = {ghost, ann, bob, ann};
  auto got = Timeline(*db_, asked);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<Series> want = {{ghost, {{"2024-04", 1}}},
                              {ann, {{"2024-04", 1}, {"2024-05", 1}}},
                              {bob, {}},
                              {ann, {{"2024-04", 1}, {"2024-05", 1}}}};
  EXPECT_EQ(*got, want);
  // nlohmann::json keeps object keys sorted, so "months" comes before "person" in whatever order
  // they were set.
  EXPECT_EQ(ToJson(*got)[2].dump(), R"({"months":[],"person":)" + std::to_string(bob) + "}");
  EXPECT_TRUE(Timeline(*db_, {})->empty());
}

TEST_F(TimelineTest, CoOccurrenceCountsSharedPhotosOfVisiblePeople) {
  int64_t a = AddPerson("Ann"), b = AddPerson("bob"), c = AddPerson("Cy");
  int64_t hidden = AddPerson("Hidden", true);
  int64_t trio = AddAt(10), pair = AddAt(20), solo = AddAt(30), pending = AddAt(40);
  for (int64_t p : {a, b, c, hidden}) AddFace(trio, p);
  AddFace(pair, a);
  AddFace(pair, b);
  AddFace(pair, b);
  AddFace(pair, c, 0.5, /*rejected=*/true);
  AddFace(solo, c);
  AddFace(pending, a);
  AddFace(pending, c);
  // If this photo counted, Ann and Cy would have 3 photos each and share 2.
  ASSERT_TRUE(db_->Exec("UPDATE photos SET status = 'pending' WHERE id = ?", pending));
  auto got = CoOccurrence(*db_);
  ASSERT_TRUE(got) << got.error().message();
  // Equal counts go by name as stored: capitals before small letters.
  EXPECT_EQ(got->nodes, (std::vector<Node>{{a, "Ann", 0, 2}, {c, "Cy", 0, 2}, {b, "bob", 0, 2}}));
  // Bob's second face on the pair adds nothing, and Cy's rejected face there leaves both of Cy's
  // edges at 1; that tie is expected in id order.
  EXPECT_EQ(got->edges, (std::vector<Edge>{{a, b, 2}, {a, c, 1}, {b, c, 1}}));
}

TEST_F(TimelineTest, LocatedPhotosFollowTheFilterAndSkipTheNullIsland) {
  int64_t here = AddPhoto({.path = "/l/1.jpg", .lat = 52.5, .lon = 13.4});
  int64_t equator = AddPhoto({.path = "/l/2.jpg", .lat = 0.0, .lon = 13.4});
  AddPhoto({.path = "/l/3.jpg", .lat = 0.0, .lon = 0.0});
  AddPhoto({.path = "/l/4.jpg", .lat = 10.0});
  AddPhoto({.path = "/l/5.jpg"});
  AddPhoto({.path = "/m/6.jpg", .lat = 1.0, .lon = 1.0, .kind = "live"});
  int64_t elsewhere = AddPhoto({.path = "/m/7.jpg", .lat = -33.9, .lon = 151.2});
  auto got = Located(*db_, {});
  ASSERT_TRUE(got) << got.error().message();
  // The read promises no order; sorting compares the ids first.
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<std::array<double, 3>>{{double(here), 52.5, 13.4},
                                                      {double(equator), 0.0, 13.4},
                                                      {double(elsewhere), -33.9, 151.2}}));
  auto in_folder = Located(*db_, {.folder = "/m"});
  ASSERT_TRUE(in_folder);
  // Two photos lie under /m, but the live one does not match, so one is left.
  EXPECT_EQ(in_folder->size(), 1u);

  // Ids up to 2^53 survive the conversion to a float.
  const int64_t big = int64_t{1} << 53;
  // A double holds whole numbers exactly up to 2^53, so this id sits on the edge.
  ASSERT_TRUE(db_->Exec("UPDATE photos SET id = ? WHERE id = ?", big, elsewhere));
  got = Located(*db_, {.folder = "/m"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(static_cast<int64_t>((*got)[0][0]), big);
}

}  // namespace
}  // namespace library
