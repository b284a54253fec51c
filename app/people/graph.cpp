// The face graph: similarity, the all-pairs comparison and the adjacency it turns into.
//
// The comparison is the hot path of a recognition run (100,000 faces are 5 billion pairs). It runs
// in two steps per pair: a fast single-precision dot product, vectorised over 8 lanes and blocked
// so that a tile of columns stays in the L1 cache while a block of rows streams from L2, and, only
// for the few pairs that come within the rounding bound of the threshold, the exact
// double-precision Similarity that decides. The bound is rigorous (below), so the edge set and
// every weight are exactly those of Similarity over all pairs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <sched.h>

#include "people/compute.h"

namespace people {

namespace {

// Exact similarity: products of floats are exact in double; the sum runs in four interleaved
// double lanes (k mod 4) joined as (l0 + l1) + (l2 + l3), then the tail in order. A fixed order, so
// every caller gets the same bits for the same pair.
inline double ExactDot(const float* a, const float* b, std::size_t dim) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t k = 0;
  for (; k + 4 <= dim; k += 4) {
    s0 += static_cast<double>(a[k]) * b[k];
    s1 += static_cast<double>(a[k + 1]) * b[k + 1];
    s2 += static_cast<double>(a[k + 2]) * b[k + 2];
    s3 += static_cast<double>(a[k + 3]) * b[k + 3];
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; k < dim; ++k) s += static_cast<double>(a[k]) * b[k];
  return s;
}

// --- the single-precision screening kernel ---

using Floats8 = float __attribute__((vector_size(32), aligned(4)));
using Floats4 = float __attribute__((vector_size(16), aligned(4)));
constexpr std::size_t kGroup = 8;  // columns per call of the inner kernel

// Dot products of `row` with kGroup columns, lanes of V wide.
template <typename V>
[[gnu::always_inline]] inline void DotGroup(const float* row, const float* const* cols,
                                            std::size_t dim, float* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  V acc[kGroup] = {};
  std::size_t k = 0;
  for (; k + kLanes <= dim; k += kLanes) {
    V x;
    std::memcpy(&x, row + k, sizeof x);
#pragma GCC unroll 8
    for (std::size_t c = 0; c < kGroup; ++c) {
      V y;
      std::memcpy(&y, cols[c] + k, sizeof y);
      acc[c] += x * y;
    }
  }
  for (std::size_t c = 0; c < kGroup; ++c) {
    float s = 0;
    for (std::size_t l = 0; l < kLanes; ++l) s += acc[c][l];
    for (std::size_t t = k; t < dim; ++t) s += row[t] * cols[c][t];
    out[c] = s;
  }
}

template <typename V>
[[gnu::always_inline]] inline void DotsWith(const float* row, const float* const* cols,
                                            std::size_t count, std::size_t dim, float* out) {
  std::size_t c = 0;
  for (; c + kGroup <= count; c += kGroup) DotGroup<V>(row, cols + c, dim, out + c);
  if (c < count) {
    // The last short group is padded with the row itself; those results are dropped.
    const float* padded[kGroup];
    float result[kGroup];
    for (std::size_t g = 0; g < kGroup; ++g) padded[g] = c + g < count ? cols[c + g] : row;
    DotGroup<V>(row, padded, dim, result);
    for (std::size_t g = 0; c + g < count; ++g) out[c + g] = result[g];
  }
}

// Baseline x86-64 (SSE2): 4 lanes.
void DotsBase(const float* row, const float* const* cols, std::size_t count, std::size_t dim,
              float* out) {
  DotsWith<Floats4>(row, cols, count, dim, out);
}

// AVX2 with FMA: 8 lanes, fused multiply-add.
[[gnu::target("arch=x86-64-v3")]] void DotsWide(const float* row, const float* const* cols,
                                                std::size_t count, std::size_t dim, float* out) {
  DotsWith<Floats8>(row, cols, count, dim, out);
}

using DotsFn = void (*)(const float*, const float* const*, std::size_t, std::size_t, float*);

DotsFn PickDots() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return DotsWide;
  return DotsBase;
}

const DotsFn kDots = PickDots();

// The screen that tells which pairs need the exact similarity.
//
// For rows a, b of length d, the single-precision dot product (one rounding per product, at most
// d / lanes + lanes + d mod lanes roundings per sum, d + 16 in all) differs from the exact value by
// at most gamma * sum |a_k b_k| <= gamma * |a| |b| with gamma = (d + 16) u / (1 - (d + 16) u),
// u = 2^-24; the exact double Similarity lies within a far smaller bound of it. A pair can reach
// the threshold only if its single-precision value reaches threshold - gamma' |a| |b| (gamma'
// rounded up generously), plus an absolute slack for products that underflow.
//
// A row with a component that is not finite, or with a norm above 1e15 (where single-precision
// sums could overflow), gets an infinite scale: every pair with it is decided exactly.
struct Screen {
  std::vector<double> scale;  // per row: its norm, or infinity
  double gamma = 0;
  static constexpr double kSlack = 1e-30;

  explicit Screen(const Matrix& m) : scale(m.n, 0.0) {
    const double u = std::ldexp(1.0, -24);
    const double nu = (static_cast<double>(m.dim) + 16) * u;
    gamma = nu < 0.5 ? 1.01 * nu / (1 - nu) : std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < m.n; ++i) {
      if (!m.usable[i]) continue;
      const float* r = m.Row(i);
      double sum = 0;
      bool finite = true;
      for (std::size_t k = 0; k < m.dim; ++k) {
        if (!std::isfinite(r[k])) finite = false;
        sum += static_cast<double>(r[k]) * r[k];
      }
      double norm = std::sqrt(sum);
      scale[i] = finite && norm <= 1e15 ? norm : std::numeric_limits<double>::infinity();
    }
  }
  // Whether the pair (i, j) with single-precision value f may reach `threshold`. Written so that
  // NaN answers yes.
  bool MayReach(std::size_t i, std::size_t j, float f, double threshold) const {
    double lower = threshold - (gamma * (scale[i] * scale[j]) + kSlack);
    return !(static_cast<double>(f) < lower);
  }
};

// How the comparison walks the pairs: rows are claimed in blocks, and for each block the columns
// any of its rows needs are listed once and processed in tiles.
struct Walk {
  const Matrix& m;
  std::span<const std::uint32_t> rows;
  bool from_next = false;                          // row i starts at column i + 1
  const std::vector<std::uint8_t>* current = nullptr;  // see RowPlan
  std::size_t block_rows = 0;
  std::size_t tile_columns = 0;

  std::size_t First(std::uint32_t i) const { return from_next ? std::size_t{i} + 1 : 0; }
  bool Allowed(std::uint32_t i, std::size_t j) const {
    return j >= First(i) && j != i && (current == nullptr || (*current)[j] || j > i);
  }
};

Walk MakeWalk(const Matrix& m, std::span<const std::uint32_t> rows, bool from_next,
              const std::vector<std::uint8_t>* current, int workers) {
  Walk w{m, rows, from_next, current};
  std::size_t bytes = std::max<std::size_t>(m.dim, 1) * sizeof(float);
  // A block of rows fills about 192 KiB (L2), a tile of columns about 12 KiB (L1).
  w.block_rows = std::clamp<std::size_t>((192u << 10) / bytes, 4, 512);
  std::size_t per_worker = (rows.size() + 4 * workers - 1) / (4 * workers);
  w.block_rows = std::max<std::size_t>(1, std::min(w.block_rows, per_worker));
  w.tile_columns = std::clamp<std::size_t>((12u << 10) / bytes / kGroup * kGroup, kGroup, 64);
  return w;
}

// One worker's reusable buffers.
struct Scratch {
  std::vector<std::uint32_t> columns;
  std::vector<const float*> pointers;
  std::vector<float> dots;
};

// Walks the pairs of rows[k0, k1) that `walk` allows. For each tile it calls
// edge(k, i, j, w) for every pair with similarity >= threshold, then tile_done(pairs) with the
// pairs of the tile. Stops early (returning false) when `stop()` answers true between tiles.
template <typename Edge, typename TileDone, typename Stop>
bool WalkBlock(const Walk& walk, const Screen& screen, double threshold, std::size_t k0,
               std::size_t k1, Scratch& s, Edge&& edge, TileDone&& tile_done, Stop&& stop) {
  const Matrix& m = walk.m;
  std::uint32_t min_row = walk.rows[k0];
  std::size_t min_first = walk.First(min_row);
  for (std::size_t k = k0; k < k1; ++k) {
    min_row = std::min(min_row, walk.rows[k]);
    min_first = std::min(min_first, walk.First(walk.rows[k]));
  }
  s.columns.clear();
  for (std::size_t j = min_first; j < m.n; ++j) {
    if (walk.current == nullptr || (*walk.current)[j] || j > min_row) {
      s.columns.push_back(static_cast<std::uint32_t>(j));
    }
  }
  s.pointers.resize(walk.tile_columns);
  s.dots.resize(walk.tile_columns);
  for (std::size_t t0 = 0; t0 < s.columns.size(); t0 += walk.tile_columns) {
    if (stop()) return false;
    std::size_t t1 = std::min(s.columns.size(), t0 + walk.tile_columns);
    std::size_t count = t1 - t0;
    const std::uint32_t* cols = s.columns.data() + t0;
    for (std::size_t c = 0; c < count; ++c) s.pointers[c] = m.Row(cols[c]);
    std::int64_t pairs = 0;
    for (std::size_t k = k0; k < k1; ++k) {
      std::uint32_t i = walk.rows[k];
      // Every pair of the tile is allowed when the tile starts past both the row and its first
      // column (always so away from the diagonal).
      bool all = cols[0] > i && cols[0] >= walk.First(i);
      if (!m.usable[i]) {
        if (all) {
          pairs += static_cast<std::int64_t>(count);
        } else {
          for (std::size_t c = 0; c < count; ++c) pairs += walk.Allowed(i, cols[c]);
        }
        continue;
      }
      const float* row = m.Row(i);
      kDots(row, s.pointers.data(), count, m.dim, s.dots.data());
      for (std::size_t c = 0; c < count; ++c) {
        std::uint32_t j = cols[c];
        if (!all) {
          if (!walk.Allowed(i, j)) continue;
        }
        ++pairs;
        if (!screen.MayReach(i, j, s.dots[c], threshold) || !m.usable[j]) continue;
        double w = ExactDot(row, s.pointers[c], m.dim);
        if (w >= threshold) edge(k, i, j, w);
      }
    }
    tile_done(pairs);
  }
  return true;
}

// Runs `work(worker)` on `workers` threads while the calling thread calls `tick()` every 100 ms.
// A worker that throws (out of memory) stops and the first error is returned.
template <typename Work, typename Tick>
base::Status RunWorkers(int workers, Work&& work, Tick&& tick) {
  std::mutex mu;
  std::condition_variable cv;
  int running = workers;
  std::optional<base::Error> failure;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        std::optional<base::Error> error;
        try {
          work(w);
        } catch (const std::bad_alloc&) {
          error = base::Error("not enough memory to compare faces");
        } catch (const std::exception& e) {
          error = base::Error(e.what());
        }
        std::lock_guard lock(mu);
        if (error && !failure) failure = std::move(error);
        --running;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

// A failed worker tells its siblings to stop through this flag.
struct StopFlag {
  std::atomic<bool> set{false};
};

template <typename F>
auto Guarded(StopFlag& flag, F&& f) {
  return [&flag, f = std::forward<F>(f)](int w) mutable {
    try {
      f(w);
    } catch (...) {
      flag.set.store(true);
      throw;
    }
  };
}

}  // namespace

double Similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  return ExactDot(a.data(), b.data(), a.size());
}

int Workers() {
  int threads = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) threads = CPU_COUNT(&set);
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, threads / 2);
}

namespace {

template <typename Get>
Matrix BuildMatrix(std::size_t n, Get&& get) {
  Matrix m;
  m.n = n;
  m.dim = n > 0 ? get(0).size() : 0;
  m.data.assign(n * m.dim, 0.0f);
  m.usable.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<float>& emb = get(i);
    if (m.dim == 0 || emb.size() != m.dim) continue;
    m.usable[i] = 1;
    std::copy(emb.begin(), emb.end(), m.data.begin() + static_cast<std::ptrdiff_t>(i * m.dim));
  }
  return m;
}

}  // namespace

Matrix MakeMatrix(std::span<const FaceRecord* const> faces) {
  return BuildMatrix(faces.size(), [&](std::size_t i) -> const std::vector<float>& {
    return faces[i]->emb;
  });
}

Matrix MakeMatrix(std::span<const FaceRecord> faces) {
  return BuildMatrix(faces.size(), [&](std::size_t i) -> const std::vector<float>& {
    return faces[i].emb;
  });
}

base::Result<Compared> CompareRows(const base::Cancel& cancel, const Matrix& m, const RowPlan& plan,
                                   std::int64_t to_compare, const Settings& settings,
                                   const ProgressFn& progress,
                                   std::atomic<std::int64_t>* counter) {
  Report(progress, "comparing", 0, to_compare);
  Compared result;
  result.lists.resize(plan.rows.size());
  std::atomic<std::int64_t> compared{0};
  std::atomic<std::int64_t> edges{0};
  std::atomic<bool> capped{false};
  StopFlag failed;

  if (!plan.rows.empty() && m.n > 0) {
    int workers = Workers();
    Walk walk = MakeWalk(m, plan.rows, plan.from_next, plan.current, workers);
    std::size_t blocks = (plan.rows.size() + walk.block_rows - 1) / walk.block_rows;
    workers = static_cast<int>(std::min<std::size_t>(workers, blocks));
    Screen screen(m);
    const double threshold = settings.cluster_edge_threshold;
    std::atomic<std::size_t> next{0};
    auto stop = [&] { return capped.load() || failed.set.load() || cancel.Done(); };

    auto work = Guarded(failed, [&](int) {
      Scratch scratch;
      while (!stop()) {
        std::size_t k0 = next.fetch_add(walk.block_rows);
        if (k0 >= plan.rows.size()) break;
        std::size_t k1 = std::min(plan.rows.size(), k0 + walk.block_rows);
        std::int64_t found = 0;
        WalkBlock(
            walk, screen, threshold, k0, k1, scratch,
            [&](std::size_t k, std::uint32_t i, std::uint32_t j, double w) {
              result.lists[k].push_back(PairEdge{std::min(i, j), std::max(i, j), w});
              ++found;
            },
            [&](std::int64_t pairs) {
              compared.fetch_add(pairs);
              if (counter != nullptr) counter->fetch_add(pairs);
              if (found > 0 && edges.fetch_add(found) + found > settings.max_compared_edges) {
                capped.store(true);
              }
              found = 0;
            },
            stop);
      }
    });
    TRY(RunWorkers(workers, work,
                   [&] { Report(progress, "comparing", compared.load(), to_compare); }));
  }

  TRY(cancel.Check());
  Report(progress, "comparing", to_compare, to_compare);
  result.compared = compared.load();
  if (capped.load()) {
    result.capped = true;
    result.lists.clear();
    result.lists.shrink_to_fit();
  }
  return result;
}

void KeepStrongest(std::vector<Neighbour>& list) {
  auto stronger = [](const Neighbour& x, const Neighbour& y) {
    if (x.w != y.w) return x.w > y.w;
    return x.to < y.to;
  };
  if (list.size() > static_cast<std::size_t>(kKeptNeighbours)) {
    std::partial_sort(list.begin(), list.begin() + kKeptNeighbours, list.end(), stronger);
    list.resize(kKeptNeighbours);
  } else {
    std::sort(list.begin(), list.end(), stronger);
  }
}

base::Result<std::vector<PairEdge>> CompareCapped(const base::Cancel& cancel, const Matrix& m,
                                                  const Settings& settings) {
  std::vector<std::vector<Neighbour>> kept(m.n);
  if (m.n > 1) {
    std::vector<std::uint32_t> rows(m.n);
    for (std::size_t i = 0; i < m.n; ++i) rows[i] = static_cast<std::uint32_t>(i);
    int workers = Workers();
    Walk walk = MakeWalk(m, rows, /*from_next=*/false, nullptr, workers);
    std::size_t blocks = (rows.size() + walk.block_rows - 1) / walk.block_rows;
    workers = static_cast<int>(std::min<std::size_t>(workers, blocks));
    Screen screen(m);
    const double threshold = settings.cluster_edge_threshold;
    std::atomic<std::size_t> next{0};
    StopFlag failed;
    auto stop = [&] { return failed.set.load() || cancel.Done(); };

    auto work = Guarded(failed, [&](int) {
      Scratch scratch;
      std::vector<std::vector<Neighbour>> lists(walk.block_rows);
      while (!stop()) {
        std::size_t k0 = next.fetch_add(walk.block_rows);
        if (k0 >= rows.size()) break;
        std::size_t k1 = std::min(rows.size(), k0 + walk.block_rows);
        bool whole = WalkBlock(
            walk, screen, threshold, k0, k1, scratch,
            [&](std::size_t k, std::uint32_t, std::uint32_t j, double w) {
              std::vector<Neighbour>& list = lists[k - k0];
              list.push_back(Neighbour{j, w});
              if (list.size() >= static_cast<std::size_t>(kCandidateNeighbours)) {
                KeepStrongest(list);
              }
            },
            [](std::int64_t) {}, stop);
        for (std::size_t k = k0; k < k1; ++k) {
          std::vector<Neighbour>& list = lists[k - k0];
          if (whole) {
            KeepStrongest(list);
            kept[k].assign(list.begin(), list.end());
          }
          list.clear();
        }
      }
    });
    TRY(RunWorkers(workers, work, [] {}));
  }
  TRY(cancel.Check());

  // An edge kept by both ends is emitted by its lower end only; each list is sorted by position so
  // the other end can be looked up.
  auto by_position = [](const Neighbour& x, const Neighbour& y) { return x.to < y.to; };
  for (auto& list : kept) std::sort(list.begin(), list.end(), by_position);
  std::vector<PairEdge> merged;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto self = static_cast<std::uint32_t>(i);
    for (const Neighbour& nb : kept[i]) {
      if (nb.to > self) {
        merged.push_back(PairEdge{self, nb.to, nb.w});
      } else if (!std::binary_search(kept[nb.to].begin(), kept[nb.to].end(),
                                     Neighbour{self, 0}, by_position)) {
        merged.push_back(PairEdge{nb.to, self, nb.w});
      }
    }
  }
  return merged;
}

Adjacency BuildAdjacency(std::size_t n, std::vector<std::vector<PairEdge>>&& lists) {
  auto before = [](const PairEdge& x, const PairEdge& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  };
  bool in_order = true;
  const PairEdge* last = nullptr;
  for (const auto& list : lists) {
    for (const PairEdge& e : list) {
      if (last != nullptr && !before(*last, e)) in_order = false;
      last = &e;
    }
    if (!in_order) break;
  }
  if (!in_order) {
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    std::vector<PairEdge> all;
    all.reserve(total);
    for (auto& list : lists) {
      all.insert(all.end(), list.begin(), list.end());
      std::vector<PairEdge>().swap(list);
    }
    std::sort(all.begin(), all.end(), before);
    lists.clear();
    lists.push_back(std::move(all));
  }

  auto valid = [n](const PairEdge& e) { return e.a < e.b && e.b < n; };
  std::vector<std::uint32_t> degree(n, 0);
  for (const auto& list : lists) {
    for (const PairEdge& e : list) {
      if (!valid(e)) continue;
      ++degree[e.a];
      ++degree[e.b];
    }
  }
  Adjacency graph(n);
  for (std::size_t i = 0; i < n; ++i) graph[i].reserve(degree[i]);
  std::vector<std::uint32_t>().swap(degree);
  for (auto& list : lists) {
    for (const PairEdge& e : list) {
      if (!valid(e)) continue;
      graph[e.a].push_back(Neighbour{e.b, e.w});
      graph[e.b].push_back(Neighbour{e.a, e.w});
    }
    std::vector<PairEdge>().swap(list);
  }
  return graph;
}

}  // namespace people
