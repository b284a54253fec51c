// Recognition runs over a synthetic library in a real library file: a full run over every face,
// then an incremental run after one new photo with three faces, with the time of each stage and
// the pairs compared per second per core. A plain one-thread loop over the same embeddings
// (a double-precision dot product per pair) is measured beside it as the reference.
//   people_run LIBRARY_FILE [FACES] [DIM]      (defaults: 100000 faces of 512 values)
// People have 20 faces each (same person about 0.6, different people about 0); one person in
// ten is named with five confirmed faces.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "faces/embedder.h"
#include "people/compute.h"
#include "people/grouper.h"
#include "people/synthetic_embeddings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Stage -> seconds, from the first report of each stage to the first report of the next.
class StageClock {
 public:
  people::ProgressFn Fn() {
    return [this](const people::Progress& p) {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (p.stage != last_) {
        if (!last_.empty()) seconds_[last_] += Seconds(since_, now);
        last_ = p.stage;
        since_ = now;
      }
    };
  }
  void Finish() {
    std::lock_guard lock(mu_);
    if (!last_.empty()) seconds_[last_] += Seconds(since_, Clock::now());
    last_.clear();
  }
  double Of(const std::string& stage) {
    std::lock_guard lock(mu_);
    auto it = seconds_.find(stage);
    return it == seconds_.end() ? 0 : it->second;
  }
  std::string Line() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const char* stage : {"loading", "learning", "comparing", "grouping", "matching", "saving"}) {
      auto it = seconds_.find(stage);
      out += fmt::format(" {} {:.2f}s", stage, it == seconds_.end() ? 0.0 : it->second);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string last_;
  Clock::time_point since_;
  std::map<std::string, double> seconds_;
};

bool Check(const base::Status& s, const char* what) {
  if (!s) std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
  return static_cast<bool>(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: people_run LIBRARY_FILE [FACES] [DIM]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 100'000;
  const int dim = argc > 3 ? std::atoi(argv[3]) : 512;
  constexpr int kPerPerson = 20;
  const double noise = std::sqrt(2.0 / 3.0);

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto opened = db::DB::Open(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  db::DB& db = **opened;

  // The library: one photo per face, written in one transaction.
  people::testing::Embeddings gen(dim, 1);
  std::vector<std::vector<float>> centres;
  {
    auto tx = db.Begin();
    if (!tx || !tx->Exec("INSERT INTO roots(id, path) VALUES(1, '/')")) return 1;
    std::int64_t person = 0;
    for (int i = 0; i < n; ++i) {
      const int p = i / kPerPerson;
      if (i % kPerPerson == 0) {
        centres.push_back(gen.Centre());
        person = 0;
        if (p % 10 == 0) {
          auto r = tx->Exec("INSERT INTO persons(name) VALUES(?)", fmt::format("P{}", p));
          if (!r) return 1;
          person = r->last_insert_id;
        }
      }
      auto photo = tx->Exec(
          "INSERT INTO photos(root_id, path, dir, size, mtime, status) VALUES(1, ?, '/p', 1, 1, "
          "'done')",
          fmt::format("/p/{}.jpg", i));
      if (!photo) return 1;
      const bool confirmed = person != 0 && i % kPerPerson < 5;
      auto blob = faces::EncodeEmbedding(gen.Near(centres.back(), noise));
      auto face = tx->Exec(
          "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, embedding, person_id, "
          "assigned_by, model) VALUES(?, '[0,0,100,100]', '[]', 0.95, 0.9, ?, ?, ?, ?)",
          photo->last_insert_id, blob, confirmed ? std::optional<std::int64_t>(person) : std::nullopt,
          confirmed ? "user" : nullptr,
          std::string(dim == 512 ? "yunet-2023mar+mobilefacenet-112" : "yunet-2023mar+sface-2021dec"));
      if (!face) return 1;
    }
    if (!Check(tx->Commit(), "commit")) return 1;
  }

  const int workers = people::Workers();
  people::Grouper grouper(db);

  // Full run.
  StageClock full;
  auto start = Clock::now();
  auto stats = grouper.RunContext(base::Cancel(), full.Fn());
  const double full_seconds = Seconds(start, Clock::now());
  full.Finish();
  if (!stats) {
    std::fprintf(stderr, "full run: %s\n", stats.error().message().c_str());
    return 1;
  }
  const std::int64_t full_pairs = grouper.Comparisons();
  auto edges = db.QueryRow("SELECT COUNT(*) FROM face_edges");
  std::printf(
      "ours (full run): %d faces of %d values on %d workers in %.2f s (goal < 30 s): %lld pairs, "
      "%.3g pairs/s/core in comparing; %lld edges stored; %lld matched, %lld groups of %lld faces\n"
      "  stages:%s\n",
      n, dim, workers, full_seconds, static_cast<long long>(full_pairs),
      full_pairs / std::max(full.Of("comparing"), 1e-9) / workers,
      static_cast<long long>(edges ? edges->Int64(0) : -1), static_cast<long long>(stats->assigned),
      static_cast<long long>(stats->groups), static_cast<long long>(stats->grouped),
      full.Line().c_str());

  // Incremental run: one new photo with three faces of known people.
  auto add_photo = [&](int k) -> bool {
    auto photo = db.Exec(
        "INSERT INTO photos(root_id, path, dir, size, mtime, status) VALUES(1, ?, '/p', 1, 1, "
        "'done')",
        fmt::format("/p/new-{}.jpg", k));
    if (!photo) return false;
    for (int f = 0; f < 3; ++f) {
      auto blob = faces::EncodeEmbedding(gen.Near(centres[(k * 7 + f * 13) % centres.size()], noise));
      if (!db.Exec("INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, embedding, "
                   "model) VALUES(?, '[0,0,100,100]', '[]', 0.95, 0.9, ?, ?)",
                   photo->last_insert_id, blob,
                   std::string(dim == 512 ? "yunet-2023mar+mobilefacenet-112"
                                          : "yunet-2023mar+sface-2021dec"))) {
        return false;
      }
    }
    return true;
  };
  for (int round = 0; round < 2; ++round) {
    if (!add_photo(round)) return 1;
    // The first after the full run in the same process; the second as after a restart, from the
    // stored edges alone.
    people::Grouper restarted(db);
    people::Grouper& g = round == 0 ? grouper : restarted;
    const std::int64_t before = g.Comparisons();
    StageClock inc;
    start = Clock::now();
    auto r = g.RunContext(base::Cancel(), inc.Fn());
    const double seconds = Seconds(start, Clock::now());
    inc.Finish();
    if (!r) {
      std::fprintf(stderr, "incremental run: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("ours (incremental run, %s): one photo of 3 faces in %.3f s (goal < 1 s): %lld pairs\n"
                "  stages:%s\n",
                round == 0 ? "same process" : "fresh object", seconds,
                static_cast<long long>(g.Comparisons() - before), inc.Line().c_str());
  }

  // Reference: the same pairs' arithmetic as a plain loop on one thread, over a sample of rows.
  {
    people::testing::Embeddings sample(dim, 2);
    std::vector<std::vector<float>> rows;
    const int columns = std::min(n, 20'000);
    for (int i = 0; i < columns; ++i) rows.push_back(sample.Near(sample.Centre(), 0.0));
    const int sample_rows = std::max(1, static_cast<int>(2e8 / dim / columns));
    std::int64_t pairs = 0, hits = 0;
    start = Clock::now();
    for (int i = 0; i < sample_rows; ++i) {
      for (int j = 0; j < columns; ++j) {
        double sum = 0;
        for (int k = 0; k < dim; ++k) sum += static_cast<double>(rows[i][k]) * rows[j][k];
        hits += sum >= 0.55;
        ++pairs;
      }
    }
    const double seconds = Seconds(start, Clock::now());
    std::printf("reference (plain double loop, one thread): %.3g pairs/s/core (%lld hits)\n",
                pairs / seconds, static_cast<long long>(hits));
  }
  return Check(db.Close(), "close") ? 0 : 1;
}
