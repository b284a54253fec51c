// The similarity computation of a whole library of synthetic faces: every pair of N unit faces
// compared by the recognition run's CompareRows on Workers() threads, beside the same similarity
// matrix computed in blocks by OpenBLAS's cblas_sgemm on as many threads (each thread one block at
// a time, one BLAS thread per block), counting the pairs at or above the threshold.
//   people_bench [FACES] [DIM...]     (defaults: 100000 faces, 512 and 128 dimensions)
// Faces are persons of 20 faces each with per-component noise: about 0.68 between faces of one
// person and about 0 between persons. 512-d faces use MobileFaceNet's threshold, 128-d SFace's.
#include <cblas.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "people/compute.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of the whole process: on a busy machine, pairs per CPU second still tell what one
// core does.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// N faces in persons of 20, each unit length, generated on `workers` threads (one seed per person).
people::Matrix Faces(std::size_t n, std::size_t dim, int workers) {
  people::Matrix m;
  m.n = n;
  m.dim = dim;
  m.data.assign(n * dim, 0.0f);
  m.usable.assign(n, 1);
  const std::size_t per_person = 20;
  const std::size_t persons = (n + per_person - 1) / per_person;
  const double noise = 0.06 * std::sqrt(128.0 / static_cast<double>(dim));
  // Faces of one person are spread over the matrix, as they are in a library in id order.
  std::vector<std::uint32_t> slot(n);
  std::iota(slot.begin(), slot.end(), 0u);
  std::shuffle(slot.begin(), slot.end(), std::mt19937_64(1));
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      std::vector<double> centre(dim), v(dim);
      for (std::size_t p; (p = next.fetch_add(1)) < persons;) {
        std::mt19937_64 rng(p + 1);
        std::normal_distribution<double> normal(0, 1);
        double norm = 0;
        for (double& x : centre) {
          x = normal(rng);
          norm += x * x;
        }
        for (double& x : centre) x /= std::sqrt(norm);
        for (std::size_t k = 0; k < per_person && p * per_person + k < n; ++k) {
          double n2 = 0;
          for (std::size_t d = 0; d < dim; ++d) {
            v[d] = centre[d] + noise * normal(rng);
            n2 += v[d] * v[d];
          }
          float* row = m.data.data() + slot[p * per_person + k] * dim;
          for (std::size_t d = 0; d < dim; ++d) row[d] = static_cast<float>(v[d] / std::sqrt(n2));
        }
      }
    });
  }
  threads.clear();
  return m;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  std::int64_t pairs = 0;
  std::int64_t edges = 0;
};

Figures Ours(const people::Matrix& m, const people::Settings& settings) {
  std::vector<std::uint32_t> rows(m.n);
  std::iota(rows.begin(), rows.end(), 0u);
  const auto n = static_cast<std::int64_t>(m.n);
  auto start = Clock::now();
  double cpu = CpuSeconds();
  auto compared =
      people::CompareRows(base::Cancel(), m, people::RowPlan{.rows = rows, .from_next = true},
                          n * (n - 1) / 2, settings, {});
  Figures f;
  f.seconds = Since(start);
  f.cpu = CpuSeconds() - cpu;
  if (!compared) {
    std::fprintf(stderr, "people_bench: %s\n", compared.error().message().c_str());
    std::exit(1);
  }
  f.pairs = compared->compared;
  for (const auto& list : compared->lists) f.edges += static_cast<std::int64_t>(list.size());
  if (compared->capped)
    std::printf("  (capped: more than %lld edges)\n",
                static_cast<long long>(settings.max_compared_edges));
  return f;
}

// The upper triangle in tiles of 1024 x 4096 similarities, one sgemm per tile.
Figures Reference(const people::Matrix& m, double threshold, int workers) {
  const std::size_t rows_per_tile = 1024, cols_per_tile = 4096;
  const std::size_t n = m.n, dim = m.dim;
  struct Tile {
    std::size_t i0, j0;
  };
  std::vector<Tile> tiles;
  for (std::size_t i0 = 0; i0 < n; i0 += rows_per_tile) {
    for (std::size_t j0 = i0; j0 < n; j0 += cols_per_tile) tiles.push_back({i0, j0});
  }
  openblas_set_num_threads(1);
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> edges{0}, pairs{0};
  auto start = Clock::now();
  double cpu = CpuSeconds();
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        std::vector<float> c(rows_per_tile * cols_per_tile);
        const float t = static_cast<float>(threshold);
        for (std::size_t k; (k = next.fetch_add(1)) < tiles.size();) {
          const std::size_t i0 = tiles[k].i0, j0 = tiles[k].j0;
          const std::size_t rn = std::min(rows_per_tile, n - i0);
          const std::size_t cn = std::min(cols_per_tile, n - j0);
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rn),
                      static_cast<int>(cn), static_cast<int>(dim), 1.0f, m.Row(i0),
                      static_cast<int>(dim), m.Row(j0), static_cast<int>(dim), 0.0f, c.data(),
                      static_cast<int>(cn));
          std::int64_t found = 0, seen = 0;
          for (std::size_t r = 0; r < rn; ++r) {
            const std::size_t from = j0 > i0 + r ? 0 : i0 + r + 1 - j0;  // only j > i
            if (from >= cn) continue;
            const float* line = c.data() + r * cn;
            for (std::size_t col = from; col < cn; ++col) found += line[col] >= t;
            seen += static_cast<std::int64_t>(cn - from);
          }
          edges.fetch_add(found);
          pairs.fetch_add(seen);
        }
      });
    }
  }
  Figures f;
  f.seconds = Since(start);
  f.cpu = CpuSeconds() - cpu;
  f.pairs = pairs.load();
  f.edges = edges.load();
  return f;
}

void Print(const char* name, const Figures& f) {
  const double pairs = static_cast<double>(f.pairs);
  std::printf("  %-34s %7.2f s %6.0f M pairs/s | %7.2f CPU s %5.0f M pairs/CPU s | %lld edges\n",
              name, f.seconds, pairs / f.seconds / 1e6, f.cpu, pairs / f.cpu / 1e6,
              static_cast<long long>(f.edges));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::vector<std::size_t> dims;
  for (int a = 2; a < argc; ++a) dims.push_back(std::strtoull(argv[a], nullptr, 10));
  if (dims.empty()) dims = {512, 128};
  if (n < 2) {
    std::fprintf(stderr, "usage: people_bench [FACES>=2] [DIM...]\n");
    return 2;
  }
  const int workers = people::Workers();
  for (std::size_t dim : dims) {
    const people::Settings& settings =
        dim == 128 ? people::SFaceSettings() : people::MobileFaceNetSettings();
    auto start = Clock::now();
    people::Matrix m = Faces(n, dim, workers);
    std::printf("%zu faces of %zu dimensions, threshold %g, %d workers (made in %.1f s)\n", n, dim,
                settings.cluster_edge_threshold, workers, Since(start));
    Figures ours = Ours(m, settings);
    Print("ours (CompareRows, exact edges)", ours);
    Figures ref = Reference(m, settings.cluster_edge_threshold, workers);
    Print("reference (OpenBLAS sgemm + count)", ref);
    std::printf("  ours / reference: %.2f in time, %.2f in CPU time\n", ours.seconds / ref.seconds,
                ours.cpu / ref.cpu);
  }
  return 0;
}
