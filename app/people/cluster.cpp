// Label propagation over the face graph and the re-clustering of small sets of faces.
#include <algorithm>
#include <map>
#include <numeric>

#include "people/compute.h"

namespace people {

namespace {

// C++ has no 128-bit integer literals, so the constants are joined from two 64-bit halves. The
// cast must precede the shift, as shifting a 64-bit value by 64 is undefined.
constexpr unsigned __int128 Wide(std::uint64_t high, std::uint64_t low) {
  return (static_cast<unsigned __int128>(high) << 64) | low;
}

constexpr unsigned __int128 kPcgMultiplier = Wide(0x2360ED051FC65DA4, 0x4385DF649FCCF645);
constexpr unsigned __int128 kPcgIncrement = Wide(0x5851F42D4C957F2D, 0x14057B7EF767814F);

}  // namespace

// The state steps first, modulo 2^128, and the output is mixed from the new state.
std::uint64_t Pcg::Next() {
  state_ = state_ * kPcgMultiplier + kPcgIncrement;
  auto h = static_cast<std::uint64_t>(state_ >> 64);
  auto l = static_cast<std::uint64_t>(state_);
  h ^= h >> 32;
  h *= 0xDA942042E4DD58B5ull;
  h ^= h >> 48;
  // Forcing the factor odd keeps the multiplication invertible modulo 2^64.
  h *= l | 1;
  return h;
}

// Uniform draw from 0 to m - 1, taken from the high half of a 128-bit product. With m = 1 the
// result is 0 but a draw is still used; m = 0 takes the masked branch and returns the full 64-bit
// number.
std::uint64_t Pcg::Below(std::uint64_t m) {
  if ((m & (m - 1)) == 0) return Next() & (m - 1);
  unsigned __int128 product = static_cast<unsigned __int128>(Next()) * m;
  auto low = static_cast<std::uint64_t>(product);
  // The floor is below m, so a low half of m or more needs no division. For m = 10 the floor is 6,
  // and low halves 0 to 5 are drawn again.
  if (low < m) {
    std::uint64_t floor = (0 - m) % m;  // (2^64 - m) mod m
    while (low < floor) {
      product = static_cast<unsigned __int128>(Next()) * m;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

base::Result<std::vector<std::uint32_t>> Spread(const base::Cancel& cancel, const Adjacency& graph,
                                                const ProgressFn& progress) {
  Report(progress, "grouping", 0, kMaxPasses);
  const std::size_t n = graph.size();
  std::vector<std::uint32_t> labels(n);
  std::iota(labels.begin(), labels.end(), 0u);
  std::vector<std::uint32_t> order = labels;
  // A fresh generator per call makes the visiting order, and so the labels, repeat for an equal
  // graph.
  Pcg pcg;

  // Weight per label of the node being decided, with the labels touched so they can be reset.
  std::vector<double> weight(n, 0.0);
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::uint32_t> touched;

  for (int pass = 0; pass < kMaxPasses; ++pass) {
    Report(progress, "grouping", pass, kMaxPasses);
    TRY(cancel.Check());
    for (std::size_t i = n; i-- > 1;) {
      std::swap(order[i], order[pcg.Below(i + 1)]);
    }
    bool changed = false;
    for (std::uint32_t v : order) {
      const std::vector<Neighbour>& neighbours = graph[v];
      if (neighbours.empty()) continue;
      touched.clear();
      for (const Neighbour& nb : neighbours) {
        // Labels change in place, so nodes visited earlier in this pass already vote with their
        // new label.
        std::uint32_t label = labels[nb.to];
        if (!seen[label]) {
          seen[label] = 1;
          weight[label] = 0;
          touched.push_back(label);
        }
        weight[label] += nb.w;
      }
      std::uint32_t winner = touched[0];
      for (std::uint32_t label : touched) {
        if (weight[label] > weight[winner] || (weight[label] == weight[winner] && label < winner)) {
          winner = label;
        }
        // The weight may stay as it is, since the next first touch zeroes it.
        seen[label] = 0;
      }
      if (winner != labels[v]) {
        labels[v] = winner;
        changed = true;
      }
    }
    if (!changed) break;
  }
  // Passes may end early, so this brings the progress up to its total.
  Report(progress, "grouping", kMaxPasses, kMaxPasses);
  return labels;
}

base::Result<Whispered> Whispers(const base::Cancel& cancel, std::span<const FaceRecord* const> faces,
                                 const Settings& settings, const ProgressFn& progress) {
  const std::size_t n = faces.size();
  Matrix m = MakeMatrix(faces);
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  auto pairs = static_cast<std::int64_t>(n) * (static_cast<std::int64_t>(n) - 1) / 2;
  if (n == 0) pairs = 0;
  RowPlan plan{.rows = rows, .from_next = true};
  Compared compared = TRY(CompareRows(cancel, m, plan, pairs, settings, progress));
  Whispered result;
  Adjacency graph;
  // Past the edge cap the first lists are dropped and the comparison runs again. The count is then
  // n(n - 1), each pair from both sides: 12 instead of 6 for four faces.
  if (compared.capped) {
    std::vector<std::vector<PairEdge>> lists;
    lists.push_back(TRY(CompareCapped(cancel, m, settings)));
    result.compared = static_cast<std::int64_t>(n) * (static_cast<std::int64_t>(n) - 1);
    graph = BuildAdjacency(n, std::move(lists));
  } else {
    result.compared = compared.compared;
    graph = BuildAdjacency(n, std::move(compared.lists));
  }
  result.labels = TRY(Spread(cancel, graph, progress));
  return result;
}

base::Result<std::vector<std::vector<const FaceRecord*>>> Subgroups(
    const base::Cancel& cancel, std::span<const FaceRecord* const> faces, const Settings& settings) {
  std::vector<const FaceRecord*> free;
  for (const FaceRecord* f : faces) {
    if (f->new_person == 0) free.push_back(f);
  }
  std::vector<std::vector<const FaceRecord*>> groups;
  // The lower bound of 1 keeps a negative setting from turning into a huge size, and makes an
  // empty free list return before clustering.
  const auto min_size = static_cast<std::size_t>(std::max(settings.min_group_size, 1));
  if (free.size() < min_size) return groups;

  Whispered clustered = TRY(Whispers(cancel, free, settings, ProgressFn{}));
  // Labels in order of first appearance, each collecting its faces in input order.
  std::map<std::uint32_t, std::size_t> slot;
  for (std::size_t i = 0; i < free.size(); ++i) {
    // A new label gets the index of the group about to be appended: labels 5, 2, 5 go to groups 0,
    // 1, 0.
    auto [it, fresh] = slot.try_emplace(clustered.labels[i], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(free[i]);
  }
  // Small groups can go only now, because erasing earlier would shift the indexes held in slot.
  std::erase_if(groups, [&](const auto& g) { return g.size() < min_size; });
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& x, const auto& y) { return x.front()->id < y.front()->id; });
  return groups;
}

}  // namespace people
