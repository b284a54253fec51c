/*
 * Checks how shots are grouped into stacks, first by passing hand-built shots straight to Stack(),
 * then by writing photo and face rows to a real database and reading them through Stacks(). The
 * table cases cover the grouping and ordering rules, while the database tests cover which rows
 * become candidates and how their scores are summed. Expected results are compared as whole nested
 * lists, so the order of the stacks, the head of each one and the order of its other members all
 * count.
 */
#include "library/stacks.h"

#include <gtest/gtest.h>

#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;
using testing::PhotoSpec;
using Stacks_ = std::vector<std::vector<int64_t>>;

// A hash that differs from kBase in the lowest `bits` bits.
constexpr uint64_t kBase = 0xA5A5'5A5A'F0F0'0F0FULL;
// Near(64) is handled apart because shifting a 64-bit value by 64 is undefined. Two results differ
// from each other only by the gap between them: Near(8) and Near(16) are 8 bits apart.
uint64_t Near(int bits) { return kBase ^ ((bits == 64 ? ~0ULL : (1ULL << bits) - 1)); }

TEST(Stack, GroupsByBurstHashTimeAndCamera) {
  const int64_t t = 1'700'000'000;
  struct Case {
    const char* name;
    std::vector<Shot> shots;
    Stacks_ want;
  };
  // Fields left out of a Shot keep their defaults, so the burst cases have hash 0 and can join
  // only through the burst text, even 600 seconds apart. In the chain case shots 1 and 3 differ in
  // 16 bits, over both limits, and meet only through shot 2, which is 8 bits from each.
  const Case cases[] = {
      {"burst members join whatever their times and hashes",
       {{1, t, "", "B1"}, {2, t + 600, "", "B1"}, {3, t + 1200, "", "B1"}, {4, t + 30, "", "B2"}},
       {{1, 2, 3}}},
      {"same camera one second apart allows 14 bits",
       {{1, t, "Cam", "", kBase}, {2, t + 1, "Cam", "", Near(12)}},
       {{1, 2}}},
      {"same camera three seconds apart allows 10",
       {{1, t, "Cam", "", kBase}, {2, t + 3, "Cam", "", Near(12)}},
       {}},
      {"other cameras allow 10", {{1, t, "A", "", kBase}, {2, t + 1, "B", "", Near(11)}}, {}},
      {"other cameras at 10", {{1, t, "A", "", kBase}, {2, t + 1, "B", "", Near(10)}}, {{1, 2}}},
      {"empty camera text allows 10", {{1, t, "", "", kBase}, {2, t + 1, "", "", Near(11)}}, {}},
      {"300 seconds still joins", {{1, t, "", "", kBase}, {2, t + 300, "", "", kBase}}, {{1, 2}}},
      {"301 seconds does not", {{1, t, "", "", kBase}, {2, t + 301, "", "", kBase}}, {}},
      {"zero hashes never compare", {{1, t, "", "", 0}, {2, t + 1, "", "", 0}}, {}},
      {"chains join transitively",
       {{1, t, "", "", kBase}, {2, t + 10, "", "", Near(8)}, {3, t + 20, "", "", Near(16)}},
       {{1, 2, 3}}},
      {"a lone shot forms no stack", {{1, t, "", "", kBase}}, {}},
      {"best face score heads, others oldest first",
       {{1, t, "", "", kBase, 0.5}, {2, t + 1, "", "", kBase, 1.5}, {3, t + 2, "", "", kBase, 1.0}},
       {{2, 1, 3}}},
      {"equal scores: the oldest heads",
       {{5, t + 2, "", "", kBase, 1.0}, {4, t + 1, "", "", kBase, 1.0}, {6, t, "", "", kBase, 0}},
       {{4, 6, 5}}},
      {"input order does not matter; stacks come oldest first",
       {{9, t + 1000, "", "", kBase},
        {3, t, "", "", ~kBase},
        {8, t + 1001, "", "", kBase},
        {4, t + 1, "", "", ~kBase}},
       {{3, 4}, {9, 8}}},
      {"equal times are ordered by id",
       {{7, t, "", "", kBase}, {2, t, "", "", kBase}, {5, t, "", "", kBase}},
       {{2, 5, 7}}},
      {"equal times and scores: the lowest id heads",
       {{9, t, "", "", kBase, 1.0}, {3, t, "", "", kBase, 1.0}},
       {{3, 9}}},
      {"a burst's first member is the lowest id of its first second",
       {{8, t, "", "B"}, {4, t, "", "B"}, {6, t + 1, "", "B"}},
       {{4, 8, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Stack(c.shots), c.want) << c.name;
  }
}

class StacksDb : public LibraryTest {};

TEST_F(StacksDb, OnlyDatedStillPhotosTakePartAndFacesPickTheBest) {
  const int64_t t = 1'700'000'000;
  auto add = [&](PhotoSpec s) {
    s.path = "/s/" + std::to_string(++counter_) + ".jpg";
    return AddPhoto(s);
  };
  // The column holds signed integers and kBase has its top bit set, so the stored value is
  // negative; the cast keeps the bits.
  const int64_t hash = static_cast<int64_t>(kBase);
  int64_t a = add({.taken_at = t, .visual_hash = hash});
  int64_t b = add({.taken_at = t + 5, .visual_hash = hash});
  // An empty content text passes the NOT IN test, so this photo must stay a candidate.
  int64_t c = add({.taken_at = t + 9, .content = "", .visual_hash = hash});
  // This row and the next five share the hash and lie within the time window where they have a
  // time, so any one let through would show up in the stack.
  add({.taken_at = t + 1, .content = "screenshot", .visual_hash = hash});
  add({.taken_at = t + 2, .content = "graphic", .visual_hash = hash});
  add({.taken_at = t + 3, .kind = "video", .visual_hash = hash});
  add({.taken_at = t + 4, .kind = "live", .visual_hash = hash});
  // No time is stored as NULL, for which "taken_at > 0" is not true.
  add({.taken_at = std::nullopt, .visual_hash = hash});
  add({.taken_at = t + 6, .status = "missing", .visual_hash = hash});
  // Two faces of 0.4 sum to 0.8 and beat the single 0.7 of c; taking the best face alone would put
  // c first.
  AddFace(b, std::nullopt, 0.4);
  AddFace(b, std::nullopt, 0.4);
  AddFace(c, std::nullopt, 0.7);
  // If rejected faces counted, this 5.0 would make a the head. Its score stays 0.
  AddFace(a, std::nullopt, 5.0, /*rejected=*/true);
  auto got = Stacks(*db_, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Stacks_{{b, a, c}}));
  // The filter narrows the candidates.
  got = Stacks(*db_, {.to = t + 9});
  ASSERT_TRUE(got);
  // The photo c was taken at exactly t + 9 and drops out, so the upper bound `to` is exclusive.
  EXPECT_EQ(*got, (Stacks_{{b, a}}));
}

TEST_F(StacksDb, NegativeStoredHashesCompareAsBitPatterns) {
  const int64_t t = 1'700'000'000;
  int64_t a = AddPhoto({.path = "/n/1.jpg", .taken_at = t, .visual_hash = -1});
  // The stored -1 is 64 set bits and this hash clears the lowest 10, so the distance is exactly
  // kStackBits. The camera is empty, so the looser limit cannot help.
  int64_t b = AddPhoto(
      {.path = "/n/2.jpg", .taken_at = t + 1, .visual_hash = static_cast<int64_t>(~0ULL ^ 0x3FF)});
  auto got = Stacks(*db_, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Stacks_{{a, b}}));
}

}  // namespace
}  // namespace library
