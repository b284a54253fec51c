/*
 * Checks the random generator, the label propagation and the clustering built on it, from exact
 * numbers up to whole groups of faces. Small hand-made graphs pin down single decisions such as
 * ties and summed weights. The larger cases draw noisy synthetic persons from a fixed seed,
 * cluster them and compare the labels with the known owner of each face. Faces are passed as
 * pointers into the population, so it has to outlive the calls and its face vector must not grow
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stop_token>

#include "people/compute.h"

namespace people {
namespace {

struct Recorder {
  std::vector<Progress> steps;
  // The callback holds a pointer to this recorder, so the recorder must stay in place for as long
  // as the callback is used.
  ProgressFn Fn() {
    return [this](const Progress& p) { steps.push_back(p); };
  }
};

// Faces of identities with Gaussian noise per component: `people` x `per_person` faces, person of
// face i in `owner[i]`, ids ascending in a shuffled order of persons.
struct Population {
  std::vector<FaceRecord> faces;
  std::vector<int> owner;
  Population(int people, int per_person, std::size_t dim, double noise, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0, 1);
    std::vector<std::pair<int, std::vector<float>>> made;
    for (int p = 0; p < people; ++p) {
      std::vector<double> centre(dim);
      double norm = 0;
      for (double& x : centre) {
        x = normal(rng);
        norm += x * x;
      }
      // Scaling to unit length lets the same noise value mean the same spread for each person.
      for (double& x : centre) x /= std::sqrt(norm);
      for (int k = 0; k < per_person; ++k) {
        std::vector<double> v = centre;
        double n2 = 0;
        for (double& x : v) {
          x += noise * normal(rng);
          n2 += x * x;
        }
        std::vector<float> emb;
        for (double x : v) emb.push_back(static_cast<float>(x / std::sqrt(n2)));
        made.emplace_back(p, std::move(emb));
      }
    }
    // Shuffling before the ids are given out mixes the persons along the id order, so a cluster
    // can't come out right just because its faces are adjacent.
    std::shuffle(made.begin(), made.end(), rng);
    for (auto& [p, emb] : made) {
      FaceRecord f;
      // Ids run 10, 13, 16 and so on, so code that confuses an id with an index shows up.
      f.id = static_cast<std::int64_t>(faces.size()) * 3 + 10;
      f.emb = std::move(emb);
      faces.push_back(std::move(f));
      owner.push_back(p);
    }
  }
  std::vector<const FaceRecord*> Pointers() const {
    std::vector<const FaceRecord*> out;
    for (const FaceRecord& f : faces) out.push_back(&f);
    return out;
  }
};

Adjacency Graph(std::size_t n, std::vector<PairEdge> edges) {
  std::vector<std::vector<PairEdge>> lists{std::move(edges)};
  return BuildAdjacency(n, std::move(lists));
}

TEST(Pcg, DrawsTheDxsmSequenceFromItsFixedState) {
  Pcg pcg;
  EXPECT_EQ(pcg.Next(), 0xc4f5a58656eef510ull);
  EXPECT_EQ(pcg.Next(), 0x9dcec3ad077dec6cull);
  EXPECT_EQ(pcg.Next(), 0xc8d04605312f8088ull);

  // A fresh generator repeats the draws above: 0xc4f5... is about 0.769 of 2^64, which times 10
  // gives 7, and 0x9dce... is about 0.616, which gives 6.
  Pcg small;
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 8; ++i) got.push_back(small.Below(10));
  for (int i = 0; i < 4; ++i) got.push_back(small.Below(8));  // a power of two: masked
  for (int i = 0; i < 6; ++i) got.push_back(small.Below(3));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{7, 6, 7, 7, 2, 0, 4, 4, 1, 0, 7, 2, 2, 0, 1, 2, 2, 1}));

  // A bound just above 2^63 rejects about half the draws: six numbers take nine draws.
  Pcg large;
  std::vector<std::uint64_t> big;
  for (int i = 0; i < 6; ++i) big.push_back(large.Below((1ull << 63) + 1));
  EXPECT_EQ(big, (std::vector<std::uint64_t>{0x627ad2c32b777a88, 0x4ee761d683bef636,
                                             0x646823029897c044, 0x65f6e06e5b1d60cd,
                                             0x3ffd1bc0214e693c, 0x10ff91987a5056cc}));
  // Nine plain draws must leave a second generator where the bounded draws left the first, which
  // proves that three numbers were rejected.
  Pcg after;
  for (int i = 0; i < 9; ++i) after.Next();
  EXPECT_EQ(after.Next(), large.Next());
}

TEST(Spread, TwoJoinedFacesShareALabelAfterOnePassAndStop) {
  Recorder rec;
  auto labels = Spread(base::Cancel(), Graph(3, {{0, 1, 0.7}}), rec.Fn());
  ASSERT_TRUE(labels);
  // Which of the two labels survives depends on the visiting order, so only their equality is
  // checked.
  EXPECT_EQ((*labels)[0], (*labels)[1]);
  EXPECT_EQ((*labels)[2], 2u);  // no edges: keeps its own
  std::vector<std::int64_t> done;
  for (const Progress& p : rec.steps) {
    EXPECT_EQ(p.stage, "grouping");
    EXPECT_EQ(p.total, 30);
    done.push_back(p.done);
  }
  // The reports are the opening 0, pass 0, pass 1, which changes nothing and ends the loop, and
  // the closing 30.
  EXPECT_EQ(done, (std::vector<std::int64_t>{0, 0, 1, 30}));
}

TEST(Spread, TakesTheHeaviestLabelAndOnTiesTheSmaller) {
  // One-way lists keep the neighbours' labels fixed, so the choice of node 8 is visible.
  Adjacency tie(9);
  // Nodes 3 and 7 have empty lists, so they are skipped and keep their own labels.
  tie[8] = {{3, 0.6}, {7, 0.6}};
  auto labels = Spread(base::Cancel(), tie, {});
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)[8], 3u);

  tie[8] = {{3, 0.6}, {7, 0.61}};
  EXPECT_EQ((*Spread(base::Cancel(), tie, {}))[8], 7u);

  // Weights add up by label: two neighbours labelled 4 (0.4 + 0.4) beat one labelled 1 (0.5).
  Adjacency sum(9);
  sum[2] = {{4, 0.9}};
  sum[3] = {{4, 0.9}};
  // If node 8 is visited before 2 and 3 have turned to 4, it first takes label 1 with 0.5. The
  // next pass then sees 0.8 for label 4 and corrects it.
  sum[8] = {{1, 0.5}, {2, 0.4}, {3, 0.4}};
  auto summed = Spread(base::Cancel(), sum, {});
  ASSERT_TRUE(summed);
  EXPECT_EQ((*summed)[2], 4u);
  EXPECT_EQ((*summed)[8], 4u);
}

TEST(Spread, EqualGraphsGiveEqualLabelsAndCancelStops) {
  Population pop(8, 6, 32, 0.08, 5);
  std::vector<const FaceRecord*> faces = pop.Pointers();
  auto a = Whispers(base::Cancel(), faces, SFaceSettings(), {});
  auto b = Whispers(base::Cancel(), faces, SFaceSettings(), {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->labels, b->labels);

  std::stop_source stop;
  // The stop is requested before the call, so the check at the start of the first pass already
  // ends it.
  stop.request_stop();
  auto stopped = Spread(base::Cancel(stop.get_token()), Graph(2, {{0, 1, 0.7}}), {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCancelled));
}

// Clusters must not mix persons, and a person may fall apart into at most two clusters.
void ExpectClean(const Population& pop, const std::vector<std::uint32_t>& labels, int people) {
  std::map<std::uint32_t, std::set<int>> persons_of_label;
  std::map<int, std::set<std::uint32_t>> labels_of_person;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    persons_of_label[labels[i]].insert(pop.owner[i]);
    labels_of_person[pop.owner[i]].insert(labels[i]);
  }
  for (const auto& [label, persons] : persons_of_label) {
    EXPECT_EQ(persons.size(), 1u) << "cluster " << label << " mixes persons";
  }
  // Without this check an empty label list would pass, as both loops would have nothing to look
  // at.
  ASSERT_EQ(labels_of_person.size(), static_cast<std::size_t>(people));
  for (const auto& [person, ls] : labels_of_person) {
    EXPECT_LE(ls.size(), 2u) << "person " << person << " split";
  }
}

TEST(Whispers, ClustersSyntheticPeopleWithoutMixingThem) {
  struct Case {
    std::size_t dim;
    const Settings* settings;
  } cases[] = {{128, &SFaceSettings()}, {512, &MobileFaceNetSettings()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    // About 0.6 between faces of one person, about 0 between persons.
    Population pop(50, 20, c.dim, 0.06 * std::sqrt(128.0 / static_cast<double>(c.dim)), 42);
    Recorder rec;
    auto r = Whispers(base::Cancel(), pop.Pointers(), *c.settings, rec.Fn());
    ASSERT_TRUE(r) << r.error().message();
    // Each pair is counted once here, which shows that the edge cap was not hit.
    EXPECT_EQ(r->compared, 1000 * 999 / 2);
    ExpectClean(pop, r->labels, 50);
    ASSERT_FALSE(rec.steps.empty());
    EXPECT_EQ(rec.steps.front().stage, "comparing");
    EXPECT_EQ(rec.steps.back().stage, "grouping");
  }
}

TEST(Whispers, FallsBackToTheCappedComparisonWhenEdgesOverflow) {
  Population pop(6, 8, 64, 0.05, 9);
  Settings few = SFaceSettings();
  // Six persons with eight close faces each have 168 pairs of their own, far more than three
  // edges.
  few.max_compared_edges = 3;
  auto r = Whispers(base::Cancel(), pop.Pointers(), few, {});
  ASSERT_TRUE(r);
  // 2256 is twice the 1128 unordered pairs, and this count is what reveals that the capped path
  // ran.
  EXPECT_EQ(r->compared, 48 * 47);
  ExpectClean(pop, r->labels, 6);
}

TEST(Subgroups, GroupsUnmatchedFacesOfAtLeastThreeByFirstId) {
  Population pop(4, 5, 64, 0.05, 21);
  // Person 0 matched except two faces; person 1 keeps three free faces; persons 2 and 3 all free.
  std::vector<const FaceRecord*> faces;
  std::map<int, int> matched;
  for (std::size_t i = 0; i < pop.faces.size(); ++i) {
    FaceRecord& f = pop.faces[i];
    int p = pop.owner[i];
    // Of five faces each, person 0 keeps two free and person 1 keeps three, one on either side of
    // the minimum group size. A missing map entry starts at 0.
    if ((p == 0 && matched[p] < 3) || (p == 1 && matched[p] < 2)) {
      f.new_person = 99;
      ++matched[p];
    }
    faces.push_back(&f);
  }
  auto groups = Subgroups(base::Cancel(), faces, SFaceSettings());
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3u);
  std::int64_t last = 0;
  std::set<int> persons;
  for (const auto& g : *groups) {
    ASSERT_GE(g.size(), 3u);
    // Ids start at 10, so the initial 0 is below the first group's id. The strict comparison
    // checks the order of the groups.
    EXPECT_GT(g.front()->id, last);
    last = g.front()->id;
    for (std::size_t k = 0; k < g.size(); ++k) {
      EXPECT_EQ(g[k]->new_person, 0);
      if (k > 0) {
        EXPECT_GT(g[k]->id, g[k - 1]->id);  // input order
      }
    }
    // The group holds pointers into pop.faces, so the distance from its start is the face's index
    // in owner.
    persons.insert(pop.owner[static_cast<std::size_t>(g.front() - pop.faces.data())]);
  }
  EXPECT_EQ(persons, (std::set<int>{1, 2, 3}));

  // Fewer than three free faces: no groups.
  for (FaceRecord& f : pop.faces) f.new_person = 99;
  pop.faces[0].new_person = 0;
  pop.faces[1].new_person = 0;
  auto none = Subgroups(base::Cancel(), faces, SFaceSettings());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace people
