// Seeded synthetic face embeddings for tests and benchmarks: a person is a random unit centre; a
// face of that person is the centre plus Gaussian noise of the given total length, normalised.
// Two faces of one person then have a similarity of about 1 / (1 + noise^2), a face and its
// centre about 1 / sqrt(1 + noise^2), two people about 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "faces/embedder.h"

namespace people::testing {

class Embeddings {
 public:
  explicit Embeddings(int dim, std::uint64_t seed = 1) : dim_(dim), rng_(seed) {}

  std::vector<float> Centre() { return Near(std::vector<float>(dim_, 0.0f), 1.0); }
  std::vector<float> Near(const std::vector<float>& centre, double noise) {
    std::normal_distribution<double> normal(0.0, noise / std::sqrt(static_cast<double>(dim_)));
    std::vector<float> v(dim_);
    for (int i = 0; i < dim_; ++i) v[i] = static_cast<float>(centre[i] + normal(rng_));
    faces::NormalizeL2(v);
    return v;
  }
  std::mt19937_64& rng() { return rng_; }
  int dim() const { return dim_; }

 private:
  int dim_;
  std::mt19937_64 rng_;
};

}  // namespace people::testing
