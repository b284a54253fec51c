/*
 * Checks the comparison, capping and adjacency functions against plain loops that use Similarity
 * as the reference, and Similarity itself against hand-worked values. Generated or hand-made faces
 * are edited by index first and then given to MakeMatrix, so the matrix and the reference loops
 * see the same values. Results are flattened to sorted (a, b, weight) tuples in matrix positions
 * and compared for exact equality, weights included. Seeds are fixed, so a failure repeats on the
 * same standard library. The Kernels fixture runs its tests once per kernel by flipping a switch
 * before the test and restoring it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stop_token>
#include <tuple>

#include "people/compute.h"
#include "people/kernel.h"

namespace people {
namespace {

// Scales to length 1 in double and narrows to float last, so each component is rounded once. The
// input needs a nonzero component, since a zero norm would divide by zero.
std::vector<float> Unit(std::vector<double> v) {
  double norm = 0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  std::vector<float> out;
  for (double x : v) out.push_back(static_cast<float>(x / norm));
  return out;
}

// Faces of `people` identities with per-component noise, so that many pairs fall close to the
// threshold on both sides.
std::vector<FaceRecord> Clustered(int people, int per_person, std::size_t dim, double noise,
                                  std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<FaceRecord> faces;
  for (int p = 0; p < people; ++p) {
    std::vector<double> centre(dim);
    for (double& x : centre) x = normal(rng);
    double norm = 0;
    for (double x : centre) norm += x * x;
    // With a unit-length centre, the noise has a length of about noise * sqrt(dim) relative to it,
    // which lets callers choose how alike two faces of one identity are.
    for (double& x : centre) x /= std::sqrt(norm);
    for (int k = 0; k < per_person; ++k) {
      std::vector<double> v = centre;
      for (double& x : v) x += noise * normal(rng);
      FaceRecord f;
      f.id = static_cast<std::int64_t>(faces.size()) + 1;
      f.emb = Unit(v);
      faces.push_back(std::move(f));
    }
  }
  std::shuffle(faces.begin(), faces.end(), rng);
  // The shuffle scatters each identity over the pool. Renumbering afterwards restores ascending
  // ids, with id = position + 1.
  for (std::size_t i = 0; i < faces.size(); ++i) faces[i].id = static_cast<std::int64_t>(i) + 1;
  return faces;
}

using EdgeSet = std::vector<std::tuple<std::uint32_t, std::uint32_t, double>>;

// Sorting removes the dependence on how edges were spread over the lists. Duplicates are kept on
// purpose: a pair reported twice makes the comparison with the expected set fail.
EdgeSet Flatten(const std::vector<std::vector<PairEdge>>& lists) {
  EdgeSet out;
  for (const auto& list : lists) {
    for (const PairEdge& e : list) out.emplace_back(e.a, e.b, e.w);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Collects progress reports in arrival order. The callback holds a pointer to this object and
// appends without a lock, so the recorder must stay in place while the callback is in use and
// calls must not overlap.
struct Recorder {
  std::vector<Progress> steps;
  ProgressFn Fn() {
    return [this](const Progress& p) { steps.push_back(p); };
  }
};

Settings WithThreshold(double threshold) {
  Settings s = SFaceSettings();
  s.cluster_edge_threshold = threshold;
  return s;
}

// Compares each pair once: rows become 0 to n-1 and from_next pairs a row only with later columns,
// giving n(n-1)/2 pairs, for example 36315 for 270 faces. The caller owns rows and can pass the
// same list to the reference loop.
base::Result<Compared> CompareAll(const Matrix& m, const Settings& settings,
                                  std::vector<std::uint32_t>& rows) {
  rows.resize(m.n);
  for (std::size_t i = 0; i < m.n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  std::int64_t pairs = static_cast<std::int64_t>(m.n) * (static_cast<std::int64_t>(m.n) - 1) / 2;
  return CompareRows(base::Cancel(), m, RowPlan{.rows = rows, .from_next = true}, pairs, settings,
                     {});
}

TEST(Similarity, IsTheDoublePrecisionDotProduct) {
  std::vector<float> a{1, 2, 3}, b{4, 5, 6}, c{1, 2};
  // 1*4 + 2*5 + 3*6 = 32. Vectors of different lengths give 0 rather than a partial sum, and so do
  // two empty ones.
  EXPECT_EQ(Similarity(a, b), 32.0);
  EXPECT_EQ(Similarity(a, c), 0.0);
  EXPECT_EQ(Similarity({}, {}), 0.0);
  std::vector<float> x{0.1f}, y{0.3f};
  // Both factors are widened before multiplying; a product rounded to float first would not equal
  // this value.
  EXPECT_EQ(Similarity(x, y), static_cast<double>(0.1f) * static_cast<double>(0.3f));
  // A float sum would lose the small terms beside the large ones.
  std::vector<float> big{1e8f, 1, 1, 1, 1}, ones{1, 1, 1, 1, 1};
  // Floats near 1e8 are 8 apart, so adding 1 to such a sum four times would leave it unchanged.
  EXPECT_EQ(Similarity(big, ones), 1e8 + 4);
}

TEST(CompareRows, JoinsPairsAtTheThresholdAndNotBelow) {
  struct Case {
    float x;
    bool joined;
  } cases[] = {{0.55f, true}, {0.5499f, false}, {0.9f, true}, {0.2f, false}};
  for (const Case& c : cases) {
    std::vector<FaceRecord> faces(2);
    faces[0].emb = {1, 0};
    // Both rows have unit length and the first is an axis, so their similarity is simply c.x. As a
    // double, 0.55f lies slightly above 0.55.
    faces[1].emb = {c.x, std::sqrt(1 - c.x * c.x)};
    Matrix m = MakeMatrix(faces);
    std::vector<std::uint32_t> rows;
    auto r = CompareAll(m, SFaceSettings(), rows);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Flatten(r->lists).size(), c.joined ? 1u : 0u) << c.x;
  }
  // At exactly the threshold: joined; one step above it: not.
  std::vector<FaceRecord> faces = Clustered(1, 2, 128, 0.06, 7);
  double w = Similarity(faces[0].emb, faces[1].emb);
  Matrix m = MakeMatrix(faces);
  std::vector<std::uint32_t> rows;
  auto at = CompareAll(m, WithThreshold(w), rows);
  ASSERT_TRUE(at);
  EXPECT_EQ(Flatten(at->lists), (EdgeSet{{0, 1, w}}));
  // nextafter gives the very next double above w, so even the smallest tolerance in the threshold
  // test would wrongly join the pair.
  auto above = CompareAll(m, WithThreshold(std::nextafter(w, 2.0)), rows);
  ASSERT_TRUE(above);
  EXPECT_TRUE(Flatten(above->lists).empty());
}

TEST(CompareRows, OneFacePoolComparesNothing) {
  std::vector<FaceRecord> faces(1);
  faces[0].emb = Unit({1, 2, 3});
  Matrix m = MakeMatrix(faces);
  std::vector<std::uint32_t> rows{0};
  Recorder rec;
  auto r = CompareRows(base::Cancel(), m, RowPlan{.rows = rows, .from_next = true}, 0,
                       SFaceSettings(), rec.Fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compared, 0);
  EXPECT_FALSE(r->capped);
  // There is one list per row even when the row has nothing to compare, so callers can index lists
  // by row.
  ASSERT_EQ(r->lists.size(), 1u);
  EXPECT_TRUE(r->lists[0].empty());
  ASSERT_GE(rec.steps.size(), 2u);
  for (const Progress& p : rec.steps) {
    EXPECT_EQ(p.stage, "comparing");
    EXPECT_EQ(p.done, 0);
    EXPECT_EQ(p.total, 0);
  }
}

// Random clustered faces with awkward extras: a length that is no multiple of the vector width,
// rows of another length (unusable), a row far from unit length and rows with NaN and infinity.
struct Awkward {
  std::vector<FaceRecord> faces;
  Awkward(std::size_t dim, std::uint64_t seed) {
    // The noise length is about 0.9, so two faces of one identity have a similarity near 1 / (1 +
    // 0.81) = 0.5525, right at the default threshold.
    faces = Clustered(30, 9, dim, 0.9 / std::sqrt(static_cast<double>(dim)), seed);
    faces[5].emb.push_back(0.5f);   // unusable
    faces[77].emb.resize(dim / 2);  // unusable
    // The row's squared length becomes about 9e38, beyond the float maximum of about 3.4e38, while
    // its double-precision products stay finite.
    for (float& x : faces[40].emb) x *= 3e19f;
    // A NaN similarity fails w >= threshold, so this row gets no edges. The infinite component
    // below can give edges of infinite weight instead.
    faces[90].emb[1] = std::numeric_limits<float>::quiet_NaN();
    faces[91].emb[0] = std::numeric_limits<float>::infinity();
    faces[92].emb = faces[93].emb;  // an exact duplicate
    // Large rows whose products cancel to 0.55 and a bit (a low-precision sum would lose it).
    std::fill(faces[60].emb.begin(), faces[60].emb.end(), 0.0f);
    std::fill(faces[61].emb.begin(), faces[61].emb.end(), 0.0f);
    // The products are 16777216, -16777216 and 0.55f. The first two cancel, leaving a similarity
    // only about 1.2e-8 above 0.55.
    faces[60].emb[0] = faces[60].emb[1] = faces[61].emb[0] = 4096;
    faces[61].emb[1] = -4096;
    faces[60].emb[8] = 1;
    faces[61].emb[8] = 0.55f;
  }
  // Every pair the plan allows, decided by Similarity.
  EdgeSet Expected(const std::vector<std::uint32_t>& rows, bool from_next,
                   const std::vector<std::uint8_t>* current, double threshold,
                   std::int64_t& pairs) const {
    EdgeSet out;
    pairs = 0;
    const std::size_t dim = faces[0].emb.size();
    for (std::uint32_t i : rows) {
      for (std::size_t j = from_next ? i + 1 : 0; j < faces.size(); ++j) {
        // Two dirty faces would otherwise meet twice. With dirty rows 2 and 5, row 2 takes column
        // 5 and row 5 skips column 2. Current columns are taken on both sides of the row, as they
        // have no row of their own.
        if (j == i || (current && !(*current)[j] && j < i)) continue;
        // Counted before the length check: pairs with an unusable row yield no edge but still
        // belong to the compared total.
        ++pairs;
        if (faces[i].emb.size() != dim || faces[j].emb.size() != dim) continue;
        double w = Similarity(faces[i].emb, faces[j].emb);
        if (w >= threshold) {
          // Without from_next, j can lie below i, so the ends are put in ascending order to match
          // the edges under test.
          out.emplace_back(std::min<std::uint32_t>(i, j), std::max<std::uint32_t>(i, j), w);
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs the test body with each kernel: the best this machine has and the baseline x86-64 one.
class Kernels : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::UseBaselineKernel(GetParam()); }
  // Restores the default even after the baseline run, so the choice does not leak into later tests
  // in the same process.
  void TearDown() override { internal::UseBaselineKernel(false); }
};
INSTANTIATE_TEST_SUITE_P(CompareRows, Kernels, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Baseline" : "Best"; });

TEST_P(Kernels, FindsExactlyTheBruteForceEdges) {
  for (std::size_t dim : {128u, 37u, 512u}) {
    SCOPED_TRACE(dim);
    Awkward data(dim, dim);
    const Settings settings = SFaceSettings();
    Matrix m = MakeMatrix(data.faces);
    EXPECT_EQ(m.usable[5], 0);
    EXPECT_EQ(m.usable[77], 0);

    // Every pair once.
    std::vector<std::uint32_t> rows;
    auto all = CompareAll(m, settings, rows);
    ASSERT_TRUE(all);
    std::int64_t pairs = 0;
    EdgeSet expected = data.Expected(rows, true, nullptr, settings.cluster_edge_threshold, pairs);
    // Guards against a vacuous pass, where both sides would agree on few or no edges.
    EXPECT_GT(expected.size(), 100u);
    EXPECT_TRUE(std::binary_search(
        expected.begin(), expected.end(),
        std::make_tuple(60u, 61u, Similarity(data.faces[60].emb, data.faces[61].emb))));
    EXPECT_EQ(Flatten(all->lists), expected);
    EXPECT_EQ(all->compared, pairs);

    // Dirty rows against current columns and later dirty columns: many (screened), few (direct).
    for (unsigned every : {4u, 60u}) {
      SCOPED_TRACE(every);
      std::mt19937 rng(static_cast<unsigned>(dim));
      std::vector<std::uint8_t> current(m.n);
      std::vector<std::uint32_t> dirty;
      for (std::size_t i = 0; i < m.n; ++i) {
        // About one face in `every` becomes dirty. Face 61 always does, so its cancelling pair
        // with face 60 is compared in each round, whether 60 is dirty or current.
        current[i] = rng() % every != 0 && i != 61;
        if (!current[i]) dirty.push_back(static_cast<std::uint32_t>(i));
      }
      // Confirms that the random draw really landed on the intended side of 16 dirty rows, so both
      // ways of comparing are exercised.
      EXPECT_EQ(dirty.size() <= 16, every == 60);
      auto d = m.n - dirty.size();
      // Here d counts the current faces. With 270 faces and 5 dirty, that is 265 * 5 + 5 * 4 / 2 =
      // 1335 pairs.
      std::int64_t to_compare =
          static_cast<std::int64_t>(d * dirty.size() + dirty.size() * (dirty.size() - 1) / 2);
      auto part = CompareRows(base::Cancel(), m, RowPlan{.rows = dirty, .current = &current},
                              to_compare, settings, {});
      ASSERT_TRUE(part);
      EXPECT_EQ(Flatten(part->lists),
                data.Expected(dirty, false, &current, settings.cluster_edge_threshold, pairs));
      EXPECT_EQ(part->compared, pairs);
      EXPECT_EQ(part->compared, to_compare);
      ASSERT_EQ(part->lists.size(), dirty.size());
      // List k must hold only edges touching dirty row k, though that row may be either end of the
      // edge.
      for (std::size_t k = 0; k < dirty.size(); ++k) {
        for (const PairEdge& e : part->lists[k]) EXPECT_TRUE(e.a == dirty[k] || e.b == dirty[k]);
      }
    }
  }
}

// A matrix large enough to be prepared in slices on several threads, with the face of the largest
// component (which sets the quantisation step of every slice), an unusable and a wild row in
// different slices; columns from the start and from a first column.
TEST_P(Kernels, ReachingInALargeMatrixFindsTheBruteForceColumns) {
  std::vector<FaceRecord> faces = Clustered(512, 16, 512, 0.05, 9);
  faces[8000].emb.assign(512, 0.0f);
  // No component of a unit-length row can exceed 1, so this row holds the largest one. Its
  // similarity to row 8001 is 0.8.
  faces[8000].emb[0] = 1;
  faces[8001].emb = faces[8000].emb;
  faces[8001].emb[0] = 0.8f;
  faces[8001].emb[1] = 0.6f;
  faces[5].emb.resize(511);
  faces[7000].emb[3] = std::numeric_limits<float>::quiet_NaN();
  Matrix m = MakeMatrix(faces);
  std::vector<std::uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4000, 4001, 4002, 7000, 8000, 8001,
                                  8100, 8191};
  const double threshold = 0.4;
  for (std::size_t first : {0u, 4000u}) {
    SCOPED_TRACE(first);
    auto found = Reaching(base::Cancel(), m, RowPlan{.rows = rows, .first_column = first},
                          threshold);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), rows.size());
    std::size_t total = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      std::vector<std::uint32_t> expected;
      // Unlike the from_next plan, columns on both sides of the row count, so a pair of listed
      // rows can show up under both. A row before `first` still gets its matches from `first`
      // onwards.
      for (std::size_t j = first; j < m.n; ++j) {
        if (j == rows[k] || !m.usable[j] || !m.usable[rows[k]]) continue;
        if (Similarity(faces[rows[k]].emb, faces[j].emb) >= threshold) {
          expected.push_back(static_cast<std::uint32_t>(j));
        }
      }
      EXPECT_EQ((*found)[k], expected) << rows[k];
      total += expected.size();
    }
    EXPECT_GT(total, 20u);
    // Index 14 is row 8000. Its similarity to another row is just that row's first component,
    // typically around 1/sqrt(512) = 0.044, far below 0.4.
    if (first == 0) EXPECT_EQ((*found)[14], std::vector<std::uint32_t>{8001});
  }
}

// A pair just above the threshold whose every component of one face sits just below a half step
// of the screen's quantisation (the other face's components are its largest, 1/8, exactly on a
// step): the quantised product falls below the threshold, the pair must still be found.
TEST_P(Kernels, FindsPairsTheScreenUnderestimates) {
  const double step = 0.125 / 1023;
  std::vector<FaceRecord> faces(2);
  faces[0].emb.assign(64, 0.125f);
  for (int k = 0; k < 64; ++k) {
    // Rounding turns 563.49 into 563 and 562.49 into 562, so the quantised sum is 11 * 563 + 53 *
    // 562 = 35979 steps against a true 36010.36. Times step / 8, that is about 0.54953 against
    // 0.55001.
    faces[1].emb.push_back(static_cast<float>((k < 11 ? 563.49 : 562.49) * step));
  }
  double w = Similarity(faces[0].emb, faces[1].emb);
  ASSERT_GE(w, 0.55);
  ASSERT_LT((35979 * step) * 0.125, 0.55);  // what the quantised rows give
  Matrix m = MakeMatrix(faces);
  std::vector<std::uint32_t> rows;
  auto r = CompareAll(m, SFaceSettings(), rows);
  ASSERT_TRUE(r);
  EXPECT_EQ(Flatten(r->lists), (EdgeSet{{0, 1, w}}));
}

TEST(CompareRows, ReportsCountsAndCapsAndStops) {
  std::vector<FaceRecord> faces = Clustered(10, 10, 64, 0.05, 3);
  Matrix m = MakeMatrix(faces);
  std::vector<std::uint32_t> rows(m.n);
  for (std::size_t i = 0; i < m.n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  const std::int64_t pairs = 100 * 99 / 2;

  Recorder rec;
  // Starting at 5 shows that the counter is added to, not overwritten: it must end at 4955.
  std::atomic<std::int64_t> counter{5};
  auto r = CompareRows(base::Cancel(), m, RowPlan{.rows = rows, .from_next = true}, pairs,
                       SFaceSettings(), rec.Fn(), &counter);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compared, pairs);
  EXPECT_EQ(counter.load(), 5 + pairs);
  ASSERT_GE(rec.steps.size(), 2u);
  EXPECT_EQ(rec.steps.front().done, 0);
  EXPECT_EQ(rec.steps.back().done, pairs);
  EXPECT_EQ(rec.steps.back().total, pairs);
  std::size_t edges = Flatten(r->lists).size();
  ASSERT_GT(edges, 10u);

  // More edges than allowed: capped, no lists.
  Settings few = SFaceSettings();
  few.max_compared_edges = 10;
  auto capped =
      CompareRows(base::Cancel(), m, RowPlan{.rows = rows, .from_next = true}, pairs, few, {});
  ASSERT_TRUE(capped);
  // Hitting the cap is a successful result with a flag, not an error, so callers must check capped
  // before using the lists.
  EXPECT_TRUE(capped->capped);
  EXPECT_TRUE(capped->lists.empty());
  // A limit equal to the number of edges is still within bounds; only exceeding it caps.
  few.max_compared_edges = static_cast<std::int64_t>(edges);
  auto exact =
      CompareRows(base::Cancel(), m, RowPlan{.rows = rows, .from_next = true}, pairs, few, {});
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->capped);

  std::stop_source stop;
  // Stop is requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  auto stopped = CompareRows(base::Cancel(stop.get_token()), m,
                             RowPlan{.rows = rows, .from_next = true}, pairs, SFaceSettings(), {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCancelled));
}

TEST(KeepStrongest, KeepsTheStrongestAndOnEqualWeightsTheLowestPositions) {
  std::vector<Neighbour> equal;
  // Added from 300 down to 1, so keeping the first 256 as they arrive would leave the wrong ones.
  // The tie rule must select positions 1 to 256.
  for (std::uint32_t j = 300; j >= 1; --j) equal.push_back(Neighbour{j, 0.7});
  KeepStrongest(equal);
  ASSERT_EQ(equal.size(), 256u);
  for (std::uint32_t k = 0; k < 256; ++k) EXPECT_EQ(equal[k].to, k + 1);

  // A list below the limit loses nothing but is still sorted: by falling weight, then by rising
  // position for the two at 0.6.
  std::vector<Neighbour> mixed{{4, 0.6}, {2, 0.9}, {9, 0.6}, {1, 0.7}};
  KeepStrongest(mixed);
  std::vector<std::uint32_t> order;
  for (const Neighbour& nb : mixed) order.push_back(nb.to);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 4, 9}));
}

TEST(CompareCapped, MatchesTheStrongestNeighboursOfEveryFace) {
  // A crowd of 320 near-identical faces (more neighbours than are kept) beside ordinary ones.
  std::vector<FaceRecord> faces = Clustered(1, 320, 48, 0.02, 11);
  std::vector<FaceRecord> others = Clustered(20, 6, 48, 0.1, 12);
  for (auto& f : others) faces.push_back(std::move(f));
  // Faces 3, 4 and 10 are now identical, so any other face sees them at exactly the same weight
  // and position must break the tie.
  faces[3].emb = faces[4].emb;  // equal weights among the crowd
  faces[10].emb = faces[4].emb;
  const Settings settings = SFaceSettings();
  Matrix m = MakeMatrix(faces);
  auto got = CompareCapped(base::Cancel(), m, settings);
  ASSERT_TRUE(got);

  std::vector<std::vector<Neighbour>> kept(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    for (std::size_t j = 0; j < faces.size(); ++j) {
      double w = Similarity(faces[i].emb, faces[j].emb);
      if (j != i && w >= settings.cluster_edge_threshold) {
        kept[i].push_back(Neighbour{static_cast<std::uint32_t>(j), w});
      }
    }
    KeepStrongest(kept[i]);
  }
  EXPECT_EQ(kept[0].size(), 256u);
  EdgeSet expected;
  // An edge survives if either end kept it, so a face can end up in more than 256 edges although
  // its own list stops there.
  for (std::uint32_t i = 0; i < kept.size(); ++i) {
    for (const Neighbour& nb : kept[i]) {
      expected.emplace_back(std::min(i, nb.to), std::max(i, nb.to), nb.w);
    }
  }
  std::sort(expected.begin(), expected.end());
  // A pair kept by both ends appears twice. Both copies carry the same weight, since swapping the
  // factors does not change the products or their order, so sorting puts them side by side.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EdgeSet actual;
  for (const PairEdge& e : *got) actual.emplace_back(e.a, e.b, e.w);
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);

  std::stop_source stop;
  stop.request_stop();
  auto stopped = CompareCapped(base::Cancel(stop.get_token()), m, settings);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCancelled));
}

TEST(BuildAdjacency, ListsNeighboursInPositionOrderFromAnyEdgeOrder) {
  // Takes the lists by value so that they can be moved on. The lambda returns nothing, which
  // ASSERT_EQ requires of the function it is used in.
  auto check = [](std::vector<std::vector<PairEdge>> lists) {
    Adjacency g = BuildAdjacency(5, std::move(lists));
    ASSERT_EQ(g.size(), 5u);
    auto to = [&](std::size_t v) {
      std::vector<std::uint32_t> out;
      for (const Neighbour& nb : g[v]) out.push_back(nb.to);
      return out;
    };
    EXPECT_EQ(to(0), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(to(1), (std::vector<std::uint32_t>{0, 3}));
    // A face without edges keeps an empty entry, so the graph can be indexed by position.
    EXPECT_EQ(to(2), (std::vector<std::uint32_t>{}));
    EXPECT_EQ(to(3), (std::vector<std::uint32_t>{0, 1, 4}));
    EXPECT_EQ(to(4), (std::vector<std::uint32_t>{3}));
    // Edge 3-4 is stored from both ends with the same weight; face 4 is the third neighbour of
    // face 3.
    EXPECT_EQ(g[3][2].w, 0.8);
    EXPECT_EQ(g[4][0].w, 0.8);
  };
  // Both calls hold the same four edges, split and ordered differently, the first with an empty
  // list in between.
  check({{{0, 1, 0.6}, {0, 3, 0.7}}, {}, {{1, 3, 0.9}, {3, 4, 0.8}}});
  check({{{3, 4, 0.8}}, {{0, 3, 0.7}, {1, 3, 0.9}}, {{0, 1, 0.6}}});

  std::vector<std::vector<PairEdge>> lists{{{0, 1, 0.6}}, {{2, 3, 0.6}}};
  BuildAdjacency(4, std::move(lists));
  // Reading the lists after the move is intended: any inner list still there must have given up
  // its buffer, so edges and graph need not both stay in memory.
  for (const auto& list : lists) EXPECT_EQ(list.capacity(), 0u);
}

}  // namespace
}  // namespace people
