// Splitting a person after a correction: the release of confirmed faces against a plain
// rescanning loop on random cases, and the split's edge cases on real libraries.
#include "people/split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "people/compute.h"
#include "people/grouper_fixture.h"

namespace people {
namespace {

using testing::Embeddings;
using testing::FaceSpec;

// The release loop written the plain way: every scan recomputes each face's similarities.
std::vector<std::size_t> NaiveRelease(std::span<const std::span<const float>> confirmed,
                                      std::vector<std::span<const float>> against,
                                      const Settings& settings) {
  std::vector<std::size_t> left(confirmed.size());
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
  std::vector<std::size_t> released;
  bool again = true;
  while (again && left.size() > 5) {
    again = false;
    for (std::size_t k = 0; k < left.size(); ++k) {
      std::span<const float> c = confirmed[left[k]];
      double r = -1;
      for (std::span<const float> a : against) {
        if (a.size() == c.size()) r = std::max(r, Similarity(c, a));
      }
      if (r < settings.flagged_threshold) continue;
      bool stays = false;
      for (std::size_t d : left) {
        if (d == left[k] || confirmed[d].size() != c.size()) continue;
        if (r - Similarity(c, confirmed[d]) < settings.split_margin) {
          stays = true;
          break;
        }
      }
      if (stays) continue;
      released.push_back(left[k]);
      against.push_back(c);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(k));
      again = true;
      break;
    }
  }
  return released;
}

TEST(ReleaseConfirmed, MatchesThePlainLoopOnRandomCases) {
  Settings settings = SFaceSettings();
  int with_releases = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const int dim = seed % 3 == 0 ? 128 : 16;
    Embeddings gen(dim, seed);
    std::mt19937_64& rng = gen.rng();
    // A few identities; the person's confirmed faces are drawn from them, the removed ones too,
    // with noise wide enough that similarities straddle the thresholds.
    const int identities = 1 + static_cast<int>(rng() % 4);
    std::vector<std::vector<float>> centres;
    for (int i = 0; i < identities; ++i) centres.push_back(gen.Centre());
    std::uniform_real_distribution<double> noise(0.3, 1.2);
    std::vector<std::vector<float>> store;
    const int n = 3 + static_cast<int>(rng() % 40);
    const int removed = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n + removed; ++i) {
      store.push_back(gen.Near(centres[rng() % centres.size()], noise(rng)));
      // Now and then a face of another embedder, which nothing of this length compares with.
      if (rng() % 23 == 0) store.back().resize(dim - 4);
    }
    std::vector<std::span<const float>> confirmed(store.begin(), store.begin() + n);
    std::vector<std::span<const float>> against(store.begin() + n, store.end());
    auto fast = ReleaseConfirmed(confirmed, against, settings);
    EXPECT_EQ(fast, NaiveRelease(confirmed, against, settings)) << "seed " << seed;
    if (fast.size() > 1) ++with_releases;
  }
  // The cases exercise repeated releases, not only the early exits.
  EXPECT_GT(with_releases, 20);
}

// Unit vectors with chosen similarities, built on orthonormal axes.
std::vector<float> Axes(std::initializer_list<std::pair<int, double>> parts, int dim = 16) {
  std::vector<float> v(dim, 0.0f);
  for (auto [axis, value] : parts) v[axis] = static_cast<float>(value);
  return v;
}
double Rest(double a) { return std::sqrt(std::max(0.0, 1 - a * a)); }

class SplitTest : public testing::PeopleLibrary {
 protected:
  std::int64_t Confirmed(std::int64_t person, const std::vector<float>& emb, double quality = 0.9) {
    return AddLoneFace(emb, {.quality = quality, .person = person, .assigned_by = "user"});
  }
  std::int64_t Waiting(std::int64_t person, const std::vector<float>& emb) {
    return AddLoneFace(emb, {.person = person, .assigned_by = "auto"});
  }
  // A face as the calling action leaves it: taken off, no person.
  std::int64_t Removed(const std::vector<float>& emb) { return AddLoneFace(emb); }

  base::Result<Split> RunSplit(std::int64_t person, std::vector<std::int64_t> removed) {
    auto tx = db_->Begin();
    if (!tx) return base::Fail(tx.error());
    auto split = SplitOff(*tx, person, removed);
    if (!split) return split;
    if (auto committed = tx->Commit(); !committed) return base::Fail(committed.error());
    return split;
  }
  std::int64_t PersonOf(std::int64_t face) {
    return Int("SELECT COALESCE(person_id, 0) FROM faces WHERE id=?", face);
  }
};

TEST_F(SplitTest, ConfirmedFaceLeavesOnlyWhenClearlyCloserToTheRemovedFace) {
  // c: 0.70 to the removed face; its closest other confirmed face d: 0.64 (released, 0.06 >=
  // 0.05) or 0.66 (stays, 0.04 < 0.05).
  for (double close : {0.64, 0.66}) {
    SCOPED_TRACE(close);
    std::int64_t p = AddPerson("P" + std::to_string(close));
    const double c1 = Rest(0.70);
    std::int64_t c = Confirmed(p, Axes({{0, 0.70}, {1, c1}}));
    const double a = close / c1;
    std::int64_t d = Confirmed(p, Axes({{1, a}, {2, Rest(a)}}));
    for (int axis = 3; axis < 7; ++axis) Confirmed(p, Axes({{axis, 1}}));
    std::int64_t removed = Removed(Axes({{0, 1}}));
    auto split = RunSplit(p, {removed});
    ASSERT_TRUE(split) << split.error().message();
    if (close == 0.64) {
      // Six confirmed faces lose at most one: d now resembles c but the person is at five.
      EXPECT_EQ(split->confirmed, std::vector<std::int64_t>{c});
      EXPECT_EQ(PersonOf(c), 0);
      EXPECT_EQ(Text("SELECT COALESCE(assigned_by, '') FROM faces WHERE id=?", c), "");
    } else {
      EXPECT_TRUE(split->confirmed.empty());
      EXPECT_EQ(PersonOf(c), p);
    }
    EXPECT_EQ(PersonOf(d), p);
    EXPECT_TRUE(split->waiting.empty());
  }
}

// While the faces of an older embedder wait to be embedded anew, their numbers mean nothing
// beside the engine's: equal vectors of another model neither leave nor are taken off.
TEST_F(SplitTest, FacesOfAnotherEmbedderAreNotCompared) {
  constexpr char kEngine[] = "yunet-2023mar+stand-in-32";
  std::int64_t p = AddPerson("P");
  const auto look = Axes({{0, 1}});
  std::int64_t old_confirmed = AddLoneFace(look, {.person = p, .assigned_by = "user"});
  std::int64_t old_waiting = AddLoneFace(look, {.person = p, .assigned_by = "auto"});
  for (int axis = 3; axis < 9; ++axis) {
    AddLoneFace(Axes({{axis, 1}}), {.person = p, .assigned_by = "user", .model = kEngine});
  }
  std::int64_t removed = AddLoneFace(look, {.model = kEngine});
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  auto split = SplitOff(*tx, p, std::vector<std::int64_t>{removed}, kEngine);
  ASSERT_TRUE(split) << split.error().message();
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(split->confirmed.empty());
  EXPECT_TRUE(split->waiting.empty());
  EXPECT_EQ(PersonOf(old_confirmed), p);
  EXPECT_EQ(PersonOf(old_waiting), p);

  // Taken off in the old space while the engine works in the new one: nothing usable to split by.
  auto tx2 = db_->Begin();
  ASSERT_TRUE(tx2);
  auto none = SplitOff(*tx2, p, std::vector<std::int64_t>{old_confirmed}, kEngine);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->confirmed.empty() && none->waiting.empty());
}

TEST_F(SplitTest, ConfirmedFaceBelowTheFlaggedThresholdNeverLeaves) {
  std::int64_t p = AddPerson("P");
  std::int64_t c = Confirmed(p, Axes({{0, 0.49}, {1, Rest(0.49)}}));
  for (int axis = 3; axis < 10; ++axis) Confirmed(p, Axes({{axis, 1}}));
  auto split = RunSplit(p, {Removed(Axes({{0, 1}})), Removed(Axes({{0, 1}}))});
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->confirmed.empty());
  EXPECT_EQ(PersonOf(c), p);
}

TEST_F(SplitTest, FiveConfirmedFacesStayButWaitingMatchesCanLeave) {
  std::int64_t p = AddPerson("P");
  // c looks exactly like the removed face, yet five confirmed faces are never split.
  std::int64_t c = Confirmed(p, Axes({{0, 1}}));
  for (int axis = 3; axis < 7; ++axis) Confirmed(p, Axes({{axis, 1}}));
  // 0.6 to the removed face, at best 0.7 to the confirmed faces: lead 0.1 < 0.15, released.
  std::int64_t w = Waiting(p, Axes({{0, 0.6}, {3, 0.7}, {8, Rest(std::hypot(0.6, 0.7))}}));
  auto split = RunSplit(p, {Removed(Axes({{0, 1}}))});
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->confirmed.empty());
  EXPECT_EQ(PersonOf(c), p);
  EXPECT_EQ(split->waiting, std::vector<std::int64_t>{w});
  EXPECT_EQ(PersonOf(w), 0);
}

TEST_F(SplitTest, WaitingMatchLeavesWhenItsLeadOverTheRemovedFaceIsSmall) {
  for (double best : {0.7, 0.8}) {
    SCOPED_TRACE(best);
    std::int64_t p = AddPerson("P" + std::to_string(best));
    for (int axis = 3; axis < 7; ++axis) Confirmed(p, Axes({{axis, 1}}));
    const auto emb = Axes({{0, 0.6}, {3, best}, {8, Rest(std::hypot(0.6, best))}});
    std::int64_t w = Waiting(p, emb);
    // A low-quality confirmed face teaches the model nothing, however close it is.
    Confirmed(p, emb, 0.3);
    auto split = RunSplit(p, {Removed(Axes({{0, 1}}))});
    ASSERT_TRUE(split);
    if (best == 0.7) {
      EXPECT_EQ(split->waiting, std::vector<std::int64_t>{w});
      EXPECT_EQ(PersonOf(w), 0);
      EXPECT_EQ(Int("SELECT accepted FROM faces WHERE id=?", w), 0);
    } else {
      EXPECT_TRUE(split->waiting.empty());
      EXPECT_EQ(PersonOf(w), p);
    }
  }
}

TEST_F(SplitTest, FacesThatLeftTogetherFormAGroupAboveTheLargestClusterId) {
  Embeddings gen(16, 7);
  auto stranger = gen.Centre();
  AddLoneFace(gen.Centre(), {.cluster = 41});
  std::int64_t p = AddPerson("P");
  for (int i = 0; i < 6; ++i) Confirmed(p, gen.Near(gen.Centre(), 0.2));
  std::int64_t w1 = Waiting(p, gen.Near(stranger, 0.2));
  std::int64_t w2 = Waiting(p, gen.Near(stranger, 0.2));
  std::int64_t removed = Removed(gen.Near(stranger, 0.2));
  auto split = RunSplit(p, {removed});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->waiting, (std::vector<std::int64_t>{w1, w2}));
  for (std::int64_t f : {removed, w1, w2}) {
    EXPECT_EQ(Int("SELECT COALESCE(cluster_id, 0) FROM faces WHERE id=?", f), 42);
  }
}

TEST_F(SplitTest, TwoFacesThatLeftStayUngrouped) {
  Embeddings gen(16, 8);
  auto stranger = gen.Centre();
  std::int64_t p = AddPerson("P");
  for (int i = 0; i < 6; ++i) Confirmed(p, gen.Near(gen.Centre(), 0.2));
  std::int64_t w = Waiting(p, gen.Near(stranger, 0.2));
  std::int64_t removed = Removed(gen.Near(stranger, 0.2));
  auto split = RunSplit(p, {removed});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->waiting, std::vector<std::int64_t>{w});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM faces WHERE cluster_id IS NOT NULL"), 0);
}

TEST_F(SplitTest, RemovedFacesGivenToSomeoneElseOnlyHelpTheOthersCluster) {
  Embeddings gen(16, 9);
  auto stranger = gen.Centre();
  std::int64_t p = AddPerson("P");
  std::int64_t q = AddPerson("Q");
  for (int i = 0; i < 6; ++i) Confirmed(p, gen.Near(gen.Centre(), 0.2));
  std::int64_t w1 = Waiting(p, gen.Near(stranger, 0.2));
  std::int64_t w2 = Waiting(p, gen.Near(stranger, 0.2));
  std::int64_t moved = Confirmed(q, gen.Near(stranger, 0.2));
  auto split = RunSplit(p, {moved});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->waiting, (std::vector<std::int64_t>{w1, w2}));
  EXPECT_EQ(Int("SELECT COALESCE(cluster_id, 0) FROM faces WHERE id=?", moved), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM faces WHERE cluster_id=1"), 2);
}

TEST_F(SplitTest, NothingToSplitGivesEmptyLists) {
  Embeddings gen(16, 10);
  std::int64_t p = AddPerson("P");
  std::int64_t only = Removed(gen.Centre());
  auto split = RunSplit(p, {only});
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->waiting.empty());
  EXPECT_TRUE(split->confirmed.empty());
  // No ids, missing ids and faces without an embedding release nothing either.
  std::int64_t blank = AddFaceBlob(AddPhoto(), {}, {.person = p, .assigned_by = "user"});
  Exec("UPDATE faces SET embedding=NULL WHERE id=?", blank);
  for (std::vector<std::int64_t> ids : {std::vector<std::int64_t>{}, {99999}, {blank}}) {
    auto none = RunSplit(p, ids);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->waiting.empty() && none->confirmed.empty());
  }
}

TEST_F(SplitTest, CorruptEmbeddingFailsTheSplit) {
  std::int64_t p = AddPerson("P");
  std::int64_t bad = AddFaceBlob(AddPhoto(), {1, 2, 3}, {.person = p, .assigned_by = "user"});
  Embeddings gen(16, 11);
  auto split = RunSplit(p, {Removed(gen.Centre())});
  ASSERT_FALSE(split);
  EXPECT_NE(split.error().message().find("embedding blob"), std::string::npos);
  EXPECT_EQ(PersonOf(bad), p);
}

}  // namespace
}  // namespace people
