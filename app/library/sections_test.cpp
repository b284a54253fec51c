/*
 * Checks how photos are grouped into labelled sections, on two levels. Labels, event splitting and
 * distances are tested as plain functions on literal values, while the fixture's tests fill a test
 * library and group it through the public call. Most comparisons are of whole section lists, so
 * the order of sections and of the ids inside them counts as much as their content. Tests that
 * expect date labels set the time zone first, because labels follow the local calendar.
 */
#include "library/sections.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;
using testing::ScopedTimeZone;

// The same two instants must give one day or two depending on the zone: 1711841400 is 23:30 UTC on
// 30 March, which is already 31 March in Berlin but still the 30th in New York.
TEST(EventLabel, FollowsTheLocalCalendarOfTheTimeZone) {
  struct Case {
    const char* tz;
    int64_t start, end;
    const char* want;
  };
  // 2024-03-31 is the day clocks go forward in Berlin (CET to CEST at 01:00 UTC); New York had
  // changed three weeks earlier.
  const Case cases[] = {
      {"Europe/Berlin", 1711841400, 1711868700, "31 March 2024"},  // 00:30 CET - 09:05 CEST
      {"America/New_York", 1711841400, 1711868700, "30\u201331 March 2024"},
      {"UTC", 1711841400, 1711868700, "30\u201331 March 2024"},
      {"Europe/Berlin", 1709460000, 1709632800, "3\u20135 March 2024"},
      {"Europe/Berlin", 1711620000, 1712052000, "28 March \u2013 2 April 2024"},
      {"Europe/Berlin", 1703930400, 1704189600, "30 December 2023 \u2013 2 January 2024"},
      {"Europe/Berlin", 1704061800, 1704061800, "31 December 2023"},
      // 22:30 UTC on New Year's Eve is already New Year's Day in Berlin.
      {"UTC", 1704061800, 1704061800, "31 December 2023"},
      {"Asia/Tokyo", 1704061800, 1704061800, "1 January 2024"},
  };
  for (const Case& c : cases) {
    // Set inside the loop so that each case is labelled in its own zone.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(EventLabel(c.start, c.end), c.want) << c.tz << " " << c.start;
  }
}

// Both limits are exclusive: a gap of 21600 seconds keeps one event and 21601 starts another.
TEST(Events, SplitOnSixHoursOrFiftyKilometres) {
  ScopedTimeZone tz("UTC");
  const int64_t t = 1709798700;  // 7 March 2024 08:05 UTC
  struct Case {
    const char* name;
    std::vector<EventShot> shots;
    size_t events;
  };
  // A degree of latitude is about 111.2 km, so 60.0 / 111.2 (about 0.54 degrees) moves a shot 60
  // km north, past the limit of 50, and 40.0 / 111.2 stays within it. The longitude is held at
  // 13.0 so that latitude alone sets the distance. A shot lacking either coordinate is not placed:
  // in the case with three shots, the third is measured against the first.
  const Case cases[] = {
      {"exactly six hours stay together", {{1, t}, {2, t + 21600}}, 1},
      {"one second more splits", {{1, t}, {2, t + 21601}}, 2},
      {"sixty km apart in five minutes split",
       {{1, t, 52.0, 13.0}, {2, t + 300, 52.0 + 60.0 / 111.2, 13.0}},
       2},
      {"forty km apart stay", {{1, t, 52.0, 13.0}, {2, t + 300, 52.0 + 40.0 / 111.2, 13.0}}, 1},
      {"without a position they stay", {{1, t, 52.0, 13.0}, {2, t + 300, std::nullopt, 13.0}}, 1},
      {"distance from the last placed shot",
       {{1, t, 52.0, 13.0}, {2, t + 60}, {3, t + 120, 52.0 + 60.0 / 111.2, 13.0}},
       2},
      {"0,0 counts as placed", {{1, t, 0.0, 0.0}, {2, t + 60, 10.0, 10.0}}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Events(c.shots).size(), c.events) << c.name;
  }
}

// The gaps between the places are 50 and 90 minutes, far below six hours, so distance alone makes
// the splits. All three events would be labelled "7 March 2024", which is why each gets its start
// time.
TEST(Events, ADayTripOfThreeEventsCarriesStartTimesNewestFirst) {
  ScopedTimeZone tz("Europe/Berlin");
  // Berlin, Leipzig, Dresden: each more than 50 km from the one before, all on 7 March 2024.
  std::vector<EventShot> shots = {
      {1, 1709798700, 52.52, 13.40},  // 9:05 AM CET
      {2, 1709799000, 52.52, 13.41},
      {3, 1709802000, 51.34, 12.37},  // 10:00 AM
      {4, 1709807400, 51.05, 13.74},  // 11:30 AM
  };
  std::vector<Section> want = {
      {"7 March 2024, from 11:30 AM", {4}},
      {"7 March 2024, from 10:00 AM", {3}},
      {"7 March 2024, from 9:05 AM", {1, 2}},
  };
  EXPECT_EQ(Events(shots), want);
}

TEST(Haversine, KnownDistances) {
  EXPECT_NEAR(HaversineKm(52.52, 13.405, 48.8566, 2.3522), 878, 2);  // Berlin - Paris
  // The longitudes differ by 359 as numbers but lie one degree apart, about 111.2 km on the
  // equator.
  EXPECT_NEAR(HaversineKm(0, 179.5, 0, -179.5), 111.2, 0.2);         // across the antimeridian
  // Half the way round the globe is where rounding can push the haversine term past 1; a NaN would
  // fail this comparison.
  EXPECT_NEAR(HaversineKm(0, 0, 0, 180), 20015, 1);                  // antipodes, no NaN
}

// Groups through the public Sections call, which opens a new read transaction each time, so photos
// added between two runs show up in the second.
class SectionsTest : public LibraryTest {
 protected:
  std::vector<Section> Run(std::string_view group, const Filter& filter = {}) {
    auto s = Sections(*db_, group, filter);
    // A database error is recorded without ending the test, which then goes on with an empty list.
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::vector<Section>{};
  }
};

TEST_F(SectionsTest, TypeSectionsInFixedOrderLeavingEmptyOnesOut) {
  int64_t p1 = AddPhoto({.path = "/t/1.jpg", .taken_at = 10});
  // The kind is looked at before the content, so this video belongs to "Videos" although its
  // content says "photo".
  int64_t v1 = AddPhoto({.path = "/t/1.mov", .taken_at = 20, .kind = "video", .content = "photo"});
  int64_t p2 = AddPhoto({.path = "/t/2.jpg", .taken_at = 30});
  EXPECT_EQ(Run("type"), (std::vector<Section>{{"Photos", {p2, p1}}, {"Videos", {v1}}}));

  int64_t s = AddPhoto({.path = "/t/s.png", .taken_at = 40, .content = "screenshot"});
  int64_t g = AddPhoto({.path = "/t/g.png", .taken_at = 50, .content = "graphic"});
  int64_t o = AddPhoto({.path = "/t/o.png", .taken_at = 60, .content = ""});
  AddPhoto({.path = "/t/unknown.png", .taken_at = 70, .content = "sketch"});  // in no section
  // The order of sections ignores time: "Other pictures" holds the newest photo listed here and
  // still comes last.
  EXPECT_EQ(Run("type"), (std::vector<Section>{{"Photos", {p2, p1}},
                                               {"Screenshots", {s}},
                                               {"Graphics", {g}},
                                               {"Videos", {v1}},
                                               {"Other pictures", {o}}}));
  EXPECT_EQ(Run("type", {.content = "graphic"}), (std::vector<Section>{{"Graphics", {g}}}));
}

// Alpha and Beta tie at three photos. Beta comes first because its newest photo (35) is met before
// Alpha's (30) and the sort by size is stable. Names are compared by case, so "alpha" is a camera
// of its own, and the unknown group stays last although its four photos make it the largest.
TEST_F(SectionsTest, CamerasByCountThenFirstMetWithUnknownLast) {
  auto add = [&](const std::string& camera, int64_t t) {
    return AddPhoto(
        {.path = "/c/" + std::to_string(++counter_) + ".jpg", .taken_at = t, .camera = camera});
  };
  int64_t a1 = add("Alpha", 10), a2 = add("Alpha", 20), a3 = add("Alpha", 30);
  int64_t b1 = add("Beta", 15), b2 = add("Beta", 25), b3 = add("Beta", 35);
  int64_t c1 = add("alpha", 5);
  int64_t u1 = add("", 1), u2 = add("", 2), u3 = add("", 3), u4 = add("", 4);
  EXPECT_EQ(Run("camera"), (std::vector<Section>{{"Beta", {b3, b2, b1}},
                                                 {"Alpha", {a3, a2, a1}},
                                                 {"alpha", {c1}},
                                                 {"Unknown camera", {u4, u3, u2, u1}}}));
}

TEST_F(SectionsTest, PeopleSectionsWithNobodyNamedLast) {
  int64_t ann = AddPerson("Ann"), bob = AddPerson("Bob"), ghost = AddPerson("Ghost", true);
  int64_t both = AddAt(10), ann_twice = AddAt(20), bob_only = AddAt(30), ghost_only = AddAt(40);
  int64_t rejected = AddAt(50), excluded = AddAt(60), empty = AddAt(70), ann2 = AddAt(80);
  AddFace(both, ann);
  AddFace(both, bob);
  AddFace(ann_twice, ann);
  // A second face of the same person on one photo must not list the photo twice.
  AddFace(ann_twice, ann);
  AddFace(bob_only, bob);
  AddFace(ghost_only, ghost);
  AddFace(rejected, bob, 0.5, true);
  AddFace(excluded, bob, 0.5, false, "blurry");
  AddFace(ann2, ann);
  // A photo whose faces are all rejected, excluded or of a hidden person counts as having nobody
  // named, just like one without faces.
  EXPECT_EQ(Run("person"),
            (std::vector<Section>{{"Ann", {ann2, ann_twice, both}},
                                  {"Bob", {bob_only, both}},
                                  {"Nobody named", {empty, excluded, rejected, ghost_only}}}));
}

// Person sections are matched in memory; on random data they must hold what the grouped
// statement over the view gives: per person, its photos newest first.
TEST_F(SectionsTest, PeopleSectionsMatchTheGroupedStatement) {
  // The fixed seed repeats the same random sequence on every run, so a failure can be reproduced.
  std::mt19937_64 rng(99);
  std::vector<int64_t> people, photos;
  // The last person is hidden and must get no section.
  for (int i = 0; i < 8; ++i) people.push_back(AddPerson("P" + std::to_string(i), i == 7));
  for (int i = 0; i < 200; ++i) {
    // Only 50 different times for 200 photos force ties, which the id has to break; about one
    // photo in eight has no time at all.
    std::optional<int64_t> taken = 1000 + static_cast<int64_t>(rng() % 50);
    if (rng() % 8 == 0) taken = std::nullopt;
    photos.push_back(AddPhoto({.path = "/r/" + std::to_string(i) + ".jpg",
                               .taken_at = taken,
                               .status = rng() % 10 ? "done" : "missing"}));
    for (int k = rng() % 4; k > 0; --k) {
      AddFace(photos.back(),
              rng() % 6 ? std::optional<int64_t>(people[rng() % people.size()]) : std::nullopt, 0.5,
              rng() % 10 == 0, rng() % 10 == 0 ? "small" : "");
    }
    if (i > 0 && rng() % 5 == 0) {
      Fingerprint(photos.back(), "d", photos[0]);
      if (i == 1) Fingerprint(photos[0], "d", photos[0]);
    }
  }
  std::map<std::string, std::vector<int64_t>> want;
  // Grouping by person and photo folds several faces into one row. SQLite treats NULL as the
  // smallest value, so descending order puts photos without a time last, and the matching in
  // memory has to agree.
  auto rows = db_->Query(
      "SELECT pr.name, p.id FROM faces f JOIN persons pr ON pr.id = f.person_id AND pr.hidden = 0 "
      "JOIN photos p ON p.id = f.photo_id WHERE p.status = 'done' AND p.kind != 'live' AND p.id "
      "IN (SELECT id FROM visible_photos) AND f.rejected=0 AND f.people_excluded='' AND "
      "f.photo_id IN\n\t(SELECT id FROM visible_photos WHERE status='done') GROUP BY pr.id, "
      "p.id ORDER BY p.taken_at DESC, p.id DESC");
  ASSERT_TRUE(rows);
  while (*rows->Next()) want[rows->Text(0)].push_back(rows->Int64(1));
  std::vector<Section> got = Run("person");
  ASSERT_FALSE(got.empty());
  std::map<std::string, std::vector<int64_t>> got_map;
  for (size_t i = 0; i < got.size(); ++i) {
    // The statement yields no such group, so it is left out of the comparison and only its place
    // at the end is checked.
    if (got[i].label == "Nobody named") {
      EXPECT_EQ(i + 1, got.size());
      continue;
    }
    // The map compared below loses the order of sections, so falling sizes are checked here.
    if (i > 0) EXPECT_GE(got[i - 1].ids.size(), got[i].ids.size());
    got_map[got[i].label] = got[i].ids;
  }
  EXPECT_EQ(got_map, want);
}

// A missing time and a time of 0 both count as undated and tie, leaving the id to put u before z.
// Within an event the ids run oldest first, unlike in the other groupings.
TEST_F(SectionsTest, EventsNewestFirstWithUndatedLast) {
  ScopedTimeZone tz("UTC");
  int64_t u = AddPhoto({.path = "/e/u.jpg", .taken_at = std::nullopt});
  int64_t z = AddPhoto({.path = "/e/z.jpg", .taken_at = 0});
  int64_t a = AddAt(1709798700);
  int64_t b = AddAt(1709798700 + 3600);
  int64_t c = AddAt(1709798700 + 3 * 86400);
  EXPECT_EQ(Run("event"),
            (std::vector<Section>{
                {"10 March 2024", {c}}, {"7 March 2024", {a, b}}, {"Undated", {u, z}}}));
  // An unknown grouping gives no sections rather than an error.
  EXPECT_TRUE(Run("nothing").empty());
}

}  // namespace
}  // namespace library
