// people_quality FOLDER [RESOURCES]
//
// How well the face models tell people apart on labelled photos. FOLDER holds one folder per
// person, each with photos of that person (the largest face of a photo is taken to be the
// person's). Every photo is decoded as a scan decodes it, its faces are detected, aligned and
// embedded with the engine opened from RESOURCES (default: where the program finds its
// resources), and the similarities of every pair of faces are summed up: same person and
// different people, with the share of pairs at or above the thresholds that people grouping uses
// for this embedder (its graph edges and its sure matches): true accepts among same-person pairs,
// false accepts among the others.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "faces/engine.h"
#include "faces/resources.h"
#include "imageio/imageio.h"
#include "people/people.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDecodeSize = 1600;  // as the scanner decodes photos for faces

struct Photo {
  std::string path;
  int person = 0;
  std::vector<float> embedding;  // the largest face's; empty when none was found
  std::string error;
};

// The largest face of the photo, analysed as a scan analyses it.
void Analyse(const faces::Engine& engine, Photo& photo) {
  auto meta = imageio::Probe(photo.path);
  auto decoded = imageio::Decode(photo.path, kDecodeSize);
  if (!meta || !decoded) {
    photo.error = !meta ? meta.error().message() : decoded.error().message();
    return;
  }
  const double scale = meta->Width > 0 && decoded->width > 0
                           ? static_cast<double>(meta->Width) / decoded->width
                           : 1.0;
  faces::ImageView view{decoded->pixels.data(), decoded->width, decoded->height,
                        decoded->width * 4};
  auto found = engine.Analyze(view, scale);
  if (!found) {
    photo.error = found.error().message();
    return;
  }
  const faces::Face* largest = nullptr;
  for (const faces::Face& f : *found) {
    if (!largest || f.Box.W * f.Box.H > largest->Box.W * largest->Box.H) largest = &f;
  }
  if (largest) photo.embedding = largest->Embedding;
}

struct Summary {
  std::vector<double> values;  // sorted

  double Mean() const {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
  }
  // The value below which the share p of the values lie (nearest rank).
  double Percentile(double p) const {
    if (values.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
  }
  // The share of values at or above `threshold`.
  double AtLeast(double threshold) const {
    if (values.empty()) return 0;
    auto first = std::lower_bound(values.begin(), values.end(), threshold);
    return static_cast<double>(values.end() - first) / static_cast<double>(values.size());
  }
  std::string Line(const char* name) const {
    if (values.empty()) return fmt::format("{:<9} pairs 0", name);
    return fmt::format(
        "{:<9} pairs {:<6} mean {:.3f}  min {:.3f}  p5 {:.3f}  p25 {:.3f}  median {:.3f}  "
        "p75 {:.3f}  p95 {:.3f}  max {:.3f}",
        name, values.size(), Mean(), values.front(), Percentile(0.05), Percentile(0.25),
        Percentile(0.5), Percentile(0.75), Percentile(0.95), values.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: people_quality FOLDER [RESOURCES]\n");
    return 2;
  }
  if (auto init = imageio::Init(); !init) {
    fmt::print(stderr, "people_quality: images: {}\n", init.error().message());
    return 1;
  }
  std::string resources;
  if (argc == 3) {
    resources = argv[2];
  } else if (auto found = faces::FindResources()) {
    resources = *found;
  } else {
    fmt::print(stderr, "people_quality: {}\n", found.error().message());
    return 1;
  }
  auto engine = faces::Engine::Open(resources, "");
  if (!engine) {
    fmt::print(stderr, "people_quality: {}\n", engine.error().message());
    return 1;
  }

  std::vector<std::string> people;
  std::vector<Photo> photos;
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(argv[1], ec)) {
    if (entry.is_directory() && entry.path().filename().string()[0] != '.') {
      folders.push_back(entry.path());
    }
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    if (files.empty()) continue;
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      photos.push_back({file, static_cast<int>(people.size()), {}, {}});
    }
    people.push_back(folder.filename().string());
  }
  if (ec || people.size() < 2) {
    fmt::print(stderr, "people_quality: {} needs folders of at least two people\n", argv[1]);
    return 1;
  }

  {
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency() / 2);
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        for (std::size_t k; (k = next.fetch_add(1)) < photos.size();) Analyse(**engine, photos[k]);
      });
    }
  }

  std::vector<const Photo*> faces;
  for (const Photo& p : photos) {
    if (!p.error.empty()) fmt::print(stderr, "people_quality: {}: {}\n", p.path, p.error);
    if (!p.embedding.empty()) faces.push_back(&p);
  }
  Summary same, different;
  // Per pair of people (a < b): the sum and count of their faces' similarities.
  const std::size_t n = people.size();
  std::vector<double> pair_sum(n * n, 0);
  std::vector<int> pair_count(n * n, 0);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    for (std::size_t j = i + 1; j < faces.size(); ++j) {
      const double similarity = faces::Cosine(faces[i]->embedding, faces[j]->embedding);
      const int a = std::min(faces[i]->person, faces[j]->person);
      const int b = std::max(faces[i]->person, faces[j]->person);
      (a == b ? same : different).values.push_back(similarity);
      pair_sum[a * n + b] += similarity;
      pair_count[a * n + b] += 1;
    }
  }
  std::size_t closest = 0;
  double closest_mean = -2;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      if (pair_count[a * n + b] == 0) continue;
      const double mean = pair_sum[a * n + b] / pair_count[a * n + b];
      if (mean > closest_mean) closest_mean = mean, closest = a * n + b;
    }
  }
  std::sort(same.values.begin(), same.values.end());
  std::sort(different.values.begin(), different.values.end());

  const std::string model = (*engine)->Model();
  const people::Settings& settings = people::SettingsFor(model);
  fmt::print("model {}  people {}  photos {}  with a face {}\n", model, people.size(),
             photos.size(), faces.size());
  fmt::print("{}\n{}\n", same.Line("same"), different.Line("different"));
  if (closest_mean > -2) {
    fmt::print("most alike people: {} and {}, mean {:.3f}\n", people[closest / n],
               people[closest % n], closest_mean);
  }
  for (const auto& [name, threshold] :
       {std::pair<const char*, double>{"graph edge", settings.cluster_edge_threshold},
        std::pair<const char*, double>{"sure match", settings.sure_threshold}}) {
    fmt::print("{:<10} {:.2f}: true accepts {:.1f}%  false accepts {:.2f}%\n", name, threshold,
               100 * same.AtLeast(threshold), 100 * different.AtLeast(threshold));
  }
  fmt::print("grouping: not measured here (needs the people engine's full run)\n");
  return 0;
}
