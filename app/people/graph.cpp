// The face graph: similarity, the all-pairs comparison and the adjacency it turns into.
//
// The comparison is the hot path of a recognition run (100,000 faces are 5 billion pairs). It runs
// in two steps per pair: a fast screening product on 16-bit quantised rows, computed like a blocked
// matrix product (a packed tile of columns in L1, a block of rows in L2, full-width vector
// multiply-adds), and, only for the few pairs that come within the quantisation bound of the
// threshold, the exact double-precision Similarity that decides. The bound is rigorous (see
// Screen), so the edge set and every weight are exactly those of Similarity over all pairs.
#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "people/compute.h"
#include "people/kernel.h"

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

// --- the screening product ---
//
// Pairs are screened on 16-bit integer copies of the rows: every tame row is quantised with one
// step shared by all rows, and the integer dot products (exact: 32-bit sums of 16-bit products)
// are computed like a blocked matrix product. The columns of a tile are packed into panels of 8
// (for each pair of components, the two components of the 8 columns side by side), and a kernel
// multiplies 6 rows at once with them: each row's pair of components is broadcast against a whole
// panel and multiplied with one multiply-add of pairs (pmaddwd), which does twice the work per
// instruction of single-precision multiply-adds. No horizontal sums are needed.
//
// Bound. With step s, a row a = s (q + e) with |e_k| <= 1/2; for two rows
//   |a.b - s^2 qa.qb| <= s^2 (|qa| |eb| + |ea| |qb| + |ea| |eb|)       (Cauchy-Schwarz)
// and the double-precision Similarity lies within far less than the slack below of a.b. So a pair
// whose integer product is below a row's floor cannot reach the threshold; the few others are
// decided by Similarity itself. Wild rows (a component that is not finite, or a norm above 2:
// never a stored embedding) are not quantised; every pair with one is decided by Similarity.

constexpr std::size_t kPanel = 8;        // columns of one packed panel
constexpr std::size_t kTileStep = 16;    // a tile's padded column count is a multiple of this
constexpr std::size_t kRowGroup = 6;     // rows per kernel step
constexpr std::size_t kDirectRows = 16;  // plans of at most this many rows skip the screen
constexpr std::size_t kDepth = 128;      // components per pass over a tile, so it stays in L1
constexpr double kInlineWork = 1 << 22;  // products below which no worker thread is started

// Calls fn(slice, begin, end) for `slices` even slices of [0, n), each on a thread of its own when
// there are several.
template <typename Fn>
void InSlices(std::size_t n, std::size_t slices, Fn&& fn) {
  if (slices <= 1) {
    fn(0, 0, n);
    return;
  }
  std::vector<std::jthread> threads;
  threads.reserve(slices);
  for (std::size_t s = 0; s < slices; ++s) {
    threads.emplace_back([&, s] { fn(s, n * s / slices, n * (s + 1) / slices); });
  }
}

struct Screen {
  std::size_t width = 0;        // int16 components per quantised row: dim rounded up to even
  double step = 1;              // the shared quantisation step s
  std::vector<std::int16_t> q;  // n x width; zeros for wild and unusable rows
  std::vector<std::uint8_t> wild;
  std::vector<double> length;            // |q| per row
  std::vector<double> error;             // |e| per row
  double max_length = 0, max_error = 0;  // over tame rows
  double threshold = 0;
  double slack = 0;  // in similarity units: rounding of Similarity and of these bounds

  Screen(const Matrix& m, double threshold_)
      : width((m.dim + 1) / 2 * 2),
        q(m.n * width, 0),
        wild(m.n, 0),
        length(m.n, 0),
        error(m.n, 0),
        threshold(threshold_) {
    const double dim = static_cast<double>(std::max<std::size_t>(m.dim, 1));
    // Rows are independent and the maxima exact whatever the order, so a large matrix is prepared
    // in slices on several threads.
    const std::size_t slices =
        m.n * m.dim >= (std::size_t{1} << 22) ? static_cast<std::size_t>(Workers()) : 1;
    std::vector<double> slice_abs(slices, 0), slice_length(slices, 0), slice_error(slices, 0);
    InSlices(m.n, slices, [&](std::size_t s, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (!m.usable[i]) continue;
        const float* r = m.Row(i);
        double sum = 0, row_max = 0;
        bool finite = true;
        for (std::size_t k = 0; k < m.dim; ++k) {
          finite = finite && std::isfinite(r[k]);
          sum += static_cast<double>(r[k]) * r[k];
          row_max = std::max(row_max, std::fabs(static_cast<double>(r[k])));
        }
        if (!finite || !(sum <= 4)) {
          wild[i] = 1;
          continue;
        }
        slice_abs[s] = std::max(slice_abs[s], row_max);
      }
    });
    const double max_abs = *std::max_element(slice_abs.begin(), slice_abs.end());
    // |qa.qb| <= |qa| |qb| <= limit^2 * dim keeps every 32-bit sum in range.
    const double limit = std::min(1023.0, std::floor(std::sqrt(2147483647.0 / dim)));
    step = max_abs > 0 ? max_abs / limit : 1;
    InSlices(m.n, slices, [&](std::size_t s, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (!m.usable[i] || wild[i]) continue;
        const float* r = m.Row(i);
        std::int16_t* out = q.data() + i * width;
        double len = 0, err = 0;
        for (std::size_t k = 0; k < m.dim; ++k) {
          const double x = static_cast<double>(r[k]) / step;
          const double v = std::clamp(std::nearbyint(x), -limit, limit);
          out[k] = static_cast<std::int16_t>(v);
          len += v * v;
          err += (x - v) * (x - v);
        }
        length[i] = std::sqrt(len);
        error[i] = std::sqrt(err) * 1.0001 + 1e-9;
        slice_length[s] = std::max(slice_length[s], length[i]);
        slice_error[s] = std::max(slice_error[s], error[i]);
      }
    });
    max_length = *std::max_element(slice_length.begin(), slice_length.end());
    max_error = *std::max_element(slice_error.begin(), slice_error.end());
    // Similarity of rows of norm <= 2 is within dim * 2^-50 of the exact product; generously more.
    slack = dim * std::ldexp(1.0, -40) + 1e-12;
  }

  // The integer product below which no pair of tame row i with a tame column reaches the
  // threshold.
  std::int64_t Floor(std::size_t i) const {
    const double bound = length[i] * max_error + error[i] * max_length + error[i] * max_error;
    const double floor = (threshold - slack) / (step * step) - bound * 1.0001 - 1;
    if (std::isnan(floor)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::clamp(std::ceil(floor), -4e18, 4e18));
  }
  // Whether the pair (i, j) with integer product d may reach the threshold.
  bool MayReach(std::size_t i, std::size_t j, std::int32_t d) const {
    if (wild[i] || wild[j]) return true;
    const double bound = length[i] * error[j] + error[i] * length[j] + error[i] * error[j];
    return (static_cast<double>(d) + bound * 1.0001 + 1) * step * step >= threshold - slack;
  }
};

// Packs the quantised rows `cols[0, count)` into panels, padding up to `padded` columns with zeros.
// Panel p holds, for each pair t of components, columns 8p..8p+7 as (2t, 2t+1) side by side.
void Pack(const Screen& screen, const std::uint32_t* cols, std::size_t count, std::size_t padded,
          std::int16_t* panels) {
  const std::size_t width = screen.width;
  for (std::size_t c0 = 0; c0 < padded; c0 += kPanel) {
    std::int16_t* dst = panels + c0 * width;
    const std::int16_t* src[kPanel];
    for (std::size_t l = 0; l < kPanel; ++l) {
      src[l] = c0 + l < count ? screen.q.data() + cols[c0 + l] * width : nullptr;
    }
    for (std::size_t t = 0; t < width / 2; ++t) {
      for (std::size_t l = 0; l < kPanel; ++l) {
        dst[t * 2 * kPanel + 2 * l] = src[l] ? src[l][2 * t] : 0;
        dst[t * 2 * kPanel + 2 * l + 1] = src[l] ? src[l][2 * t + 1] : 0;
      }
    }
  }
}

inline std::int32_t PairAt(const std::int16_t* row, std::size_t t) {
  std::int32_t v;
  std::memcpy(&v, row + 2 * t, sizeof v);
  return v;
}

// `nrows` rows (a multiple of kRowGroup) against a packed tile of `padded` columns: out is
// nrows x padded. AVX2: 6 rows x 16 columns per step.
[[gnu::target("avx2")]] void TileWide(const std::int16_t* const* rows, std::size_t nrows,
                                      const std::int16_t* panels, std::size_t padded,
                                      std::size_t width, std::int32_t* out) {
  const std::size_t pairs = width / 2;
  if (pairs == 0) std::fill(out, out + nrows * padded, 0);
  for (std::size_t t0 = 0; t0 < pairs; t0 += kDepth / 2) {
    const std::size_t t1 = std::min(pairs, t0 + kDepth / 2);
    for (std::size_t g = 0; g < nrows; g += kRowGroup) {
      for (std::size_t c = 0; c < padded; c += 2 * kPanel) {
        const std::int16_t* p0 = panels + c * width;
        const std::int16_t* p1 = p0 + kPanel * width;
        std::int32_t* o = out + g * padded + c;
        __m256i acc[kRowGroup][2];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kRowGroup; ++r) {
          for (std::size_t h = 0; h < 2; ++h) {
            acc[r][h] =
                t0 == 0
                    ? _mm256_setzero_si256()
                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + r * padded + h * 8));
          }
        }
        for (std::size_t t = t0; t < t1; ++t) {
          const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + t * 16));
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + t * 16));
#pragma GCC unroll 8
          for (std::size_t r = 0; r < kRowGroup; ++r) {
            const __m256i x = _mm256_set1_epi32(PairAt(rows[g + r], t));
            acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(x, a));
            acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(x, b));
          }
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kRowGroup; ++r) {
          for (std::size_t h = 0; h < 2; ++h) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + r * padded + h * 8), acc[r][h]);
          }
        }
      }
    }
  }
}

// The same on baseline x86-64 (SSE2): 6 rows x 8 columns per step.
void TileBase(const std::int16_t* const* rows, std::size_t nrows, const std::int16_t* panels,
              std::size_t padded, std::size_t width, std::int32_t* out) {
  const std::size_t pairs = width / 2;
  if (pairs == 0) std::fill(out, out + nrows * padded, 0);
  for (std::size_t t0 = 0; t0 < pairs; t0 += kDepth / 2) {
    const std::size_t t1 = std::min(pairs, t0 + kDepth / 2);
    for (std::size_t g = 0; g < nrows; g += kRowGroup) {
      for (std::size_t c = 0; c < padded; c += kPanel) {
        const std::int16_t* p = panels + c * width;
        std::int32_t* o = out + g * padded + c;
        __m128i acc[kRowGroup][2];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kRowGroup; ++r) {
          for (std::size_t h = 0; h < 2; ++h) {
            acc[r][h] =
                t0 == 0 ? _mm_setzero_si128()
                        : _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + r * padded + h * 4));
          }
        }
        for (std::size_t t = t0; t < t1; ++t) {
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + t * 16));
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + t * 16 + 8));
#pragma GCC unroll 8
          for (std::size_t r = 0; r < kRowGroup; ++r) {
            const __m128i x = _mm_set1_epi32(PairAt(rows[g + r], t));
            acc[r][0] = _mm_add_epi32(acc[r][0], _mm_madd_epi16(x, a));
            acc[r][1] = _mm_add_epi32(acc[r][1], _mm_madd_epi16(x, b));
          }
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kRowGroup; ++r) {
          for (std::size_t h = 0; h < 2; ++h) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + r * padded + h * 4), acc[r][h]);
          }
        }
      }
    }
  }
}

using TileFn = void (*)(const std::int16_t* const*, std::size_t, const std::int16_t*, std::size_t,
                        std::size_t, std::int32_t*);

TileFn BestTile() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return TileWide;
  return TileBase;
}

std::atomic<TileFn> chosen_tile{BestTile()};

// Whether any of n products (n a multiple of 4) reaches `floor`.
inline bool AnyReaches(const std::int32_t* dots, std::size_t n, std::int64_t floor) {
  if (floor <= std::numeric_limits<std::int32_t>::min()) return true;
  if (floor > std::numeric_limits<std::int32_t>::max()) return false;
  using Ints4 = std::int32_t __attribute__((vector_size(16), aligned(4), may_alias));
  const auto f = static_cast<std::int32_t>(floor);
  Ints4 hit = {};
  for (std::size_t c = 0; c < n; c += 4) hit |= *reinterpret_cast<const Ints4*>(dots + c) >= f;
  hit |= __builtin_shufflevector(hit, hit, 2, 3, 0, 1);
  hit |= __builtin_shufflevector(hit, hit, 1, 0, 3, 2);
  return hit[0] != 0;
}

// How the comparison walks the pairs: rows are claimed in blocks, and for each block the columns
// any of its rows needs are listed once and processed in tiles.
struct Walk {
  const Matrix& m;
  std::span<const std::uint32_t> rows;
  bool from_next = false;                              // row i starts at column i + 1
  const std::vector<std::uint8_t>* current = nullptr;  // see RowPlan
  std::size_t first_column = 0;                        // see RowPlan
  std::size_t block_rows = 0;
  std::size_t tile_columns = 0;

  std::size_t First(std::uint32_t i) const {
    return std::max(from_next ? std::size_t{i} + 1 : 0, first_column);
  }
  bool Allowed(std::uint32_t i, std::size_t j) const {
    return j >= First(i) && j != i && (current == nullptr || (*current)[j] || j > i);
  }
};

Walk MakeWalk(const Matrix& m, std::span<const std::uint32_t> rows, bool from_next,
              const std::vector<std::uint8_t>* current, std::size_t first_column, int workers) {
  Walk w{m, rows, from_next, current, first_column};
  // Within one pass over kDepth components, a block's rows fill about 128 KiB (a quarter of L2)
  // and a packed tile 8 KiB (a quarter of L1).
  std::size_t bytes = std::max<std::size_t>(std::min(m.dim, kDepth), 1) * sizeof(std::int16_t);
  w.block_rows = std::clamp<std::size_t>((128u << 10) / bytes, kRowGroup, 512);
  std::size_t per_worker = (rows.size() + 4 * workers - 1) / (4 * workers);
  w.block_rows = std::max<std::size_t>(1, std::min(w.block_rows, per_worker));
  w.tile_columns = 32;
  return w;
}

// One worker's reusable buffers.
struct Scratch {
  std::vector<std::uint32_t> columns;
  std::vector<const std::int16_t*> rows;
  std::vector<std::int64_t> floors;  // per row of the block
  std::vector<std::int16_t> panels;
  std::vector<std::int32_t> out;
};

// Walks the pairs of rows[k0, k1) that `walk` allows. For each tile it calls
// edge(k, i, j, w) for every pair with similarity >= threshold, then tile_done(pairs) with the
// pairs of the tile. Stops early (returning false) when `stop()` answers true between tiles.
template <typename Edge, typename TileDone, typename Stop>
bool WalkBlock(const Walk& walk, const Screen& screen, std::size_t k0, std::size_t k1, Scratch& s,
               Edge&& edge, TileDone&& tile_done, Stop&& stop) {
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
  // The block's rows, padded to whole groups with repeats of its last row.
  const std::size_t nrows = (k1 - k0 + kRowGroup - 1) / kRowGroup * kRowGroup;
  s.rows.resize(nrows);
  for (std::size_t r = 0; r < nrows; ++r) {
    s.rows[r] = screen.q.data() + walk.rows[std::min(k0 + r, k1 - 1)] * screen.width;
  }
  s.floors.resize(k1 - k0);
  for (std::size_t k = k0; k < k1; ++k) s.floors[k - k0] = screen.Floor(walk.rows[k]);
  const TileFn tile = chosen_tile.load(std::memory_order_relaxed);
  s.panels.resize(walk.tile_columns * screen.width);
  s.out.resize(nrows * walk.tile_columns);
  for (std::size_t t0 = 0; t0 < s.columns.size(); t0 += walk.tile_columns) {
    if (stop()) return false;
    const std::size_t count = std::min(s.columns.size() - t0, walk.tile_columns);
    const std::size_t padded = (count + kTileStep - 1) / kTileStep * kTileStep;
    const std::uint32_t* cols = s.columns.data() + t0;
    Pack(screen, cols, count, padded, s.panels.data());
    // A wild column is decided exactly, whatever the product says.
    bool wild_column = false;
    for (std::size_t c = 0; c < count; ++c) wild_column |= screen.wild[cols[c]] != 0;
    tile(s.rows.data(), nrows, s.panels.data(), padded, screen.width, s.out.data());
    std::int64_t pairs = 0;
    for (std::size_t k = k0; k < k1; ++k) {
      const std::uint32_t i = walk.rows[k];
      const std::int32_t* dots = s.out.data() + (k - k0) * padded;
      // Every pair of the tile is allowed when the tile starts past both the row and its first
      // column (always so away from the diagonal).
      const bool all = cols[0] > i && cols[0] >= walk.First(i);
      if (!m.usable[i]) {
        if (all) {
          pairs += static_cast<std::int64_t>(count);
        } else {
          for (std::size_t c = 0; c < count; ++c) pairs += walk.Allowed(i, cols[c]);
        }
        continue;
      }
      const std::int64_t floor = screen.wild[i] || wild_column
                                     ? std::numeric_limits<std::int64_t>::min()
                                     : s.floors[k - k0];
      auto consider = [&](std::size_t c) {
        const std::uint32_t j = cols[c];
        if (!m.usable[j] || !screen.MayReach(i, j, dots[c])) return;
        const double w = ExactDot(m.Row(i), m.Row(j), m.dim);
        if (w >= screen.threshold) edge(k, i, j, w);
      };
      if (all) {
        pairs += static_cast<std::int64_t>(count);
        if (!AnyReaches(dots, padded, floor)) continue;  // the usual case: nothing near
        for (std::size_t c = 0; c < count; ++c) {
          if (dots[c] >= floor) consider(c);
        }
      } else {
        for (std::size_t c = 0; c < count; ++c) {
          if (!walk.Allowed(i, cols[c])) continue;
          ++pairs;
          if (dots[c] >= floor) consider(c);
        }
      }
    }
    tile_done(pairs);
  }
  return true;
}

// Runs `work(worker)` on `workers` threads while the calling thread calls `tick()` every 100 ms;
// with no workers, runs work(0) on the calling thread.
// A worker that throws (out of memory) stops and the first error is returned.
template <typename Work, typename Tick>
base::Status RunWorkers(int workers, Work&& work, Tick&& tick) {
  if (workers == 0) {  // on the calling thread, without ticks
    try {
      work(0);
    } catch (const std::bad_alloc&) {
      return base::Fail(base::Error("not enough memory to compare faces"));
    } catch (const std::exception& e) {
      return base::Fail(base::Error(e.what()));
    }
    return base::Ok();
  }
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

void internal::UseBaselineKernel(bool baseline) {
  chosen_tile.store(baseline ? TileBase : BestTile());
}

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
  m.rows.assign(n, nullptr);
  m.usable.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<float>& emb = get(i);
    if (m.dim == 0 || emb.size() != m.dim) continue;
    m.usable[i] = 1;
    m.rows[i] = emb.data();
  }
  return m;
}

}  // namespace

Matrix MakeMatrix(std::span<const FaceRecord* const> faces) {
  return BuildMatrix(faces.size(),
                     [&](std::size_t i) -> const std::vector<float>& { return faces[i]->emb; });
}

Matrix MakeMatrix(std::span<const FaceRecord> faces) {
  return BuildMatrix(faces.size(),
                     [&](std::size_t i) -> const std::vector<float>& { return faces[i].emb; });
}

namespace {

// Walks the pairs of `plan` on Workers() threads: edge(worker, k, i, j, w) for every pair with
// similarity >= threshold, done(worker, pairs) after each tile (or row, when direct), tick() every
// 100 ms on the calling thread. Stops between tiles when stop() answers true.
template <typename Edge, typename Done, typename Stop, typename Tick>
base::Status WalkPlan(const Matrix& m, const RowPlan& plan, double threshold, Edge&& edge,
                      Done&& done, Stop&& stop, Tick&& tick) {
  if (plan.rows.empty() || m.n == 0) return base::Ok();
  int workers = Workers();
  Walk walk = MakeWalk(m, plan.rows, plan.from_next, plan.current, plan.first_column, workers);
  std::size_t blocks = (plan.rows.size() + walk.block_rows - 1) / walk.block_rows;
  workers = static_cast<int>(std::min<std::size_t>(workers, blocks));
  // A few rows (a run after a small change) are compared directly: quantising every row for
  // the screen would cost more than the comparison.
  const bool direct = plan.rows.size() <= kDirectRows;
  if (direct) workers = static_cast<int>(std::min<std::size_t>(Workers(), plan.rows.size()));
  // Little work (the re-clustering of one group, a few new faces) stays on the calling thread:
  // starting threads would cost more, and on a busy machine each can wait milliseconds to run.
  const double columns = static_cast<double>(m.n - std::min(m.n, plan.first_column));
  if (static_cast<double>(plan.rows.size()) * columns * static_cast<double>(std::max<std::size_t>(m.dim, 1)) <
      kInlineWork) {
    workers = 0;
  }
  std::optional<Screen> screen;
  if (!direct) screen.emplace(m, threshold);
  std::atomic<std::size_t> next{0};
  StopFlag failed;
  auto stopped = [&] { return failed.set.load() || stop(); };

  auto work = Guarded(failed, [&](int w) {
    if (direct) {
      for (std::size_t k; !stopped() && (k = next.fetch_add(1)) < plan.rows.size();) {
        const std::uint32_t i = plan.rows[k];
        std::int64_t pairs = 0;
        for (std::size_t j = walk.First(i); j < m.n; ++j) {
          if (!walk.Allowed(i, j)) continue;
          ++pairs;
          if (!m.usable[i] || !m.usable[j]) continue;
          const double s = ExactDot(m.Row(i), m.Row(j), m.dim);
          if (s >= threshold) edge(w, k, i, static_cast<std::uint32_t>(j), s);
        }
        done(w, pairs);
      }
      return;
    }
    Scratch scratch;
    while (!stopped()) {
      std::size_t k0 = next.fetch_add(walk.block_rows);
      if (k0 >= plan.rows.size()) break;
      std::size_t k1 = std::min(plan.rows.size(), k0 + walk.block_rows);
      WalkBlock(
          walk, *screen, k0, k1, scratch,
          [&](std::size_t k, std::uint32_t i, std::uint32_t j, double s) { edge(w, k, i, j, s); },
          [&](std::int64_t pairs) { done(w, pairs); }, stopped);
    }
  });
  return RunWorkers(workers, work, tick);
}

}  // namespace

base::Result<Compared> CompareRows(const base::Cancel& cancel, const Matrix& m, const RowPlan& plan,
                                   std::int64_t to_compare, const Settings& settings,
                                   const ProgressFn& progress, std::atomic<std::int64_t>* counter) {
  Report(progress, "comparing", 0, to_compare);
  Compared result;
  result.lists.resize(plan.rows.size());
  std::atomic<std::int64_t> compared{0};
  std::atomic<std::int64_t> edges{0};
  std::atomic<bool> capped{false};
  // Edges found per worker since its last tile.
  std::vector<std::int64_t> found(static_cast<std::size_t>(Workers()), 0);
  TRY(WalkPlan(
      m, plan, settings.cluster_edge_threshold,
      [&](int w, std::size_t k, std::uint32_t i, std::uint32_t j, double s) {
        result.lists[k].push_back(PairEdge{std::min(i, j), std::max(i, j), s});
        ++found[w];
      },
      [&](int w, std::int64_t pairs) {
        compared.fetch_add(pairs);
        if (counter != nullptr) counter->fetch_add(pairs);
        if (found[w] > 0 && edges.fetch_add(found[w]) + found[w] > settings.max_compared_edges) {
          capped.store(true);
        }
        found[w] = 0;
      },
      [&] { return capped.load() || cancel.Done(); },
      [&] { Report(progress, "comparing", compared.load(), to_compare); }));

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

base::Result<std::vector<std::vector<std::uint32_t>>> Reaching(const base::Cancel& cancel,
                                                               const Matrix& m,
                                                               const RowPlan& plan,
                                                               double threshold) {
  std::vector<std::vector<std::uint32_t>> result(plan.rows.size());
  TRY(WalkPlan(
      m, plan, threshold,
      [&](int, std::size_t k, std::uint32_t, std::uint32_t j, double) {
        result[k].push_back(j);
      },
      [](int, std::int64_t) {}, [&] { return cancel.Done(); }, [] {}));
  TRY(cancel.Check());
  // Tiles and direct rows both meet a row's columns in ascending order; sort anyway so the
  // promise does not hang on the walk.
  for (auto& list : result) std::sort(list.begin(), list.end());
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
    Walk walk = MakeWalk(m, rows, /*from_next=*/false, nullptr, 0, workers);
    std::size_t blocks = (rows.size() + walk.block_rows - 1) / walk.block_rows;
    workers = static_cast<int>(std::min<std::size_t>(workers, blocks));
    Screen screen(m, settings.cluster_edge_threshold);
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
            walk, screen, k0, k1, scratch,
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
      } else if (!std::binary_search(kept[nb.to].begin(), kept[nb.to].end(), Neighbour{self, 0},
                                     by_position)) {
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
