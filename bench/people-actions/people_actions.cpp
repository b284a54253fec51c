// Review actions and the People screens' queries on a synthetic library in a real library file:
//   1. merging two people of 2,500 confirmed faces each, then removing one face (the split runs
//      inside that action);
//   2. a review that removes one face from a person of 3,000 confirmed faces, 1,000 of which
//      came from someone else and leave one by one; beside it the plain rescanning release loop
//      on the same embeddings (stopped after 10 s), as the reference;
//   3. the overview and one person's faces in a library of 100,000 faces in 1,000 people (the
//      script times the same SELECTs through the sqlite3 command beside them).
//   people_actions LIBRARY_FILE [DIM]      (default 128 values)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "faces/embedder.h"
#include "people/compute.h"
#include "people/grouper.h"
#include "people/split.h"
#include "people/synthetic_embeddings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

[[noreturn]] void Die(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}
template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}
void Must(base::Status s, const std::string& what) {
  if (!s) Die(what, s.error());
}

// Writes faces, one photo each, in the caller's transaction.
class Writer {
 public:
  explicit Writer(db::Tx& tx) : tx_(tx) {}
  std::int64_t Person(const std::string& name) {
    return Must(tx_.Exec("INSERT INTO persons(name) VALUES(?)", name), "person").last_insert_id;
  }
  std::int64_t Face(const std::vector<float>& emb, std::int64_t person, const char* by,
                    double quality, std::optional<double> score = std::nullopt,
                    std::optional<std::int64_t> cluster = std::nullopt) {
    ++photos_;
    auto photo = Must(tx_.Exec("INSERT INTO photos(root_id, path, dir, size, mtime, status, "
                               "taken_at) VALUES(1, ?, '/p', 1, 1, 'done', ?)",
                               fmt::format("/p/{}.jpg", photos_), 1'600'000'000 + photos_),
                      "photo")
                     .last_insert_id;
    auto blob = faces::EncodeEmbedding(emb);
    return Must(tx_.Exec(
                    "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, "
                    "embedding, person_id, assigned_by, match_score, cluster_id, model) "
                    "VALUES(?, '[0,0,10,10]', '[]', 0.9, ?, ?, ?, ?, ?, ?, "
                    "'yunet-2023mar+sface-2021dec')",
                    photo, quality, blob,
                    person == 0 ? std::optional<std::int64_t>() : std::optional(person),
                    by == nullptr ? std::optional<std::string>() : std::optional<std::string>(by),
                    score, cluster),
                "face")
        .last_insert_id;
  }

 private:
  db::Tx& tx_;
  std::int64_t photos_ = 0;
};

// The release loop written the plain way: every scan recomputes each face's similarities. Stops
// once `budget` has passed; returns the releases it made and whether it finished.
std::pair<std::size_t, bool> PlainRelease(std::span<const std::span<const float>> confirmed,
                                          std::vector<std::span<const float>> against,
                                          const people::Settings& settings,
                                          Clock::duration budget) {
  const auto deadline = Clock::now() + budget;
  std::vector<std::size_t> left(confirmed.size());
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
  std::size_t released = 0;
  bool again = true;
  while (again && left.size() > 5) {
    if (Clock::now() > deadline) return {released, false};
    again = false;
    for (std::size_t k = 0; k < left.size(); ++k) {
      std::span<const float> c = confirmed[left[k]];
      double r = -1;
      for (std::span<const float> a : against) r = std::max(r, people::Similarity(c, a));
      if (r < settings.flagged_threshold) continue;
      bool stays = false;
      for (std::size_t d : left) {
        if (d != left[k] && r - people::Similarity(c, confirmed[d]) < settings.split_margin) {
          stays = true;
          break;
        }
      }
      if (stays) continue;
      ++released;
      against.push_back(c);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(k));
      again = true;
      break;
    }
  }
  return {released, true};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: people_actions LIBRARY_FILE [DIM]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int dim = argc > 2 ? std::atoi(argv[2]) : 128;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto db = Must(db::DB::Open(path), "open");
  people::testing::Embeddings gen(dim, 1);

  // The library: 1,000 people of 100 faces (70 confirmed, 30 waiting with scores), plus the
  // people of the action cases.
  std::int64_t merge_from = 0, merge_into = 0, removed_in_merge = 0;
  std::int64_t split_person = 0, split_removed = 0, sample_person = 0;
  std::vector<std::vector<float>> split_embs;  // the split person's confirmed faces, in id order
  std::vector<float> split_removed_emb;
  {
    auto start = Clock::now();
    auto tx = Must(db->Begin(), "begin");
    Must(tx.Exec("INSERT INTO roots(id, path) VALUES(1, '/')"), "root");
    Writer w(tx);
    const double same = std::sqrt(2.0 / 3.0);  // faces of one person about 0.6 alike
    std::uniform_real_distribution<double> quality(0.3, 1.0);
    for (int p = 0; p < 1000; ++p) {
      auto centre = gen.Centre();
      std::int64_t person = w.Person(fmt::format("Person {}", p));
      if (p == 500) sample_person = person;
      for (int i = 0; i < 100; ++i) {
        const bool confirmed = i < 70;
        w.Face(gen.Near(centre, same), person, confirmed ? "user" : "auto", quality(gen.rng()),
               confirmed ? std::nullopt : std::optional(0.6 + 0.3 * quality(gen.rng())));
      }
    }
    // Merge case: two people of 2,500 confirmed faces each.
    for (int side = 0; side < 2; ++side) {
      auto centre = gen.Centre();
      std::int64_t person = w.Person(side == 0 ? "Merge into" : "Merge from");
      (side == 0 ? merge_into : merge_from) = person;
      for (int i = 0; i < 2500; ++i) {
        std::int64_t id = w.Face(gen.Near(centre, same), person, "user", 0.9);
        if (side == 1 && i == 0) removed_in_merge = id;
      }
    }
    // Split case: 2,000 confirmed faces of the person and 1,000 of someone else, each closer to
    // the face the user removes than to the others of its kind; that face waits for review.
    {
      auto own = gen.Centre();
      auto other = gen.Centre();
      const double loose = std::sqrt(0.5);  // about 0.82 to the centre, 0.67 to each other
      split_person = w.Person("Split");
      for (int i = 0; i < 3000; ++i) {
        split_embs.push_back(gen.Near(i % 3 == 2 ? other : own, loose));
        w.Face(split_embs.back(), split_person, "user", 0.9);
      }
      split_removed_emb = gen.Near(other, 0.05);
      split_removed = w.Face(split_removed_emb, split_person, "auto", 0.9, 0.7);
    }
    Must(tx.Commit(), "commit");
    std::printf(
        "library: %lld faces written in %.1f s\n",
        static_cast<long long>(Must(db->QueryRow("SELECT COUNT(*) FROM faces"), "count").Int64(0)),
        Ms(start, Clock::now()) / 1000);
  }
  people::Grouper grouper(*db);

  // 1. Merge, then one face removed from the merged person.
  {
    auto t0 = Clock::now();
    Must(grouper.Merge(merge_from, merge_into), "merge");
    auto t1 = Clock::now();
    Must(grouper.RemoveFaces(std::vector<std::int64_t>{removed_in_merge}), "remove");
    auto t2 = Clock::now();
    std::printf(
        "merge of 2 x 2,500 confirmed faces: %.1f ms; removing one face of the 5,000 "
        "(split inside): %.1f ms\n",
        Ms(t0, t1), Ms(t1, t2));
  }

  // 2. The split of a person with 3,000 confirmed faces.
  {
    auto t0 = Clock::now();
    auto split = Must(
        grouper.ReviewSplit(split_person, {}, std::vector<std::int64_t>{split_removed}), "review");
    auto t1 = Clock::now();
    std::printf(
        "review removing one face from 3,000 confirmed (split inside): %.1f ms, %zu "
        "confirmed and %zu waiting faces released\n",
        Ms(t0, t1), split.confirmed.size(), split.waiting.size());
    // Ours and the plain loop on the same embeddings, in memory.
    std::vector<std::span<const float>> confirmed(split_embs.begin(), split_embs.end());
    std::vector<std::span<const float>> against{split_removed_emb};
    const people::Settings& settings = people::SFaceSettings();
    auto m0 = Clock::now();
    auto ours = people::ReleaseConfirmed(confirmed, against, settings);
    auto m1 = Clock::now();
    auto [plain, finished] = PlainRelease(confirmed, against, settings, std::chrono::seconds(10));
    auto m2 = Clock::now();
    std::printf(
        "  release loop in memory: ours %.1f ms for %zu releases; reference (plain "
        "rescanning loop) %.1f ms for %zu releases%s\n",
        Ms(m0, m1), ours.size(), Ms(m1, m2), plain,
        finished ? "" : " (stopped at its 10 s budget, unfinished)");
  }

  // 3. The queries.
  {
    std::vector<double> overview_ms, faces_ms;
    std::size_t people_count = 0, face_count = 0;
    for (int i = 0; i < 7; ++i) {
      auto t0 = Clock::now();
      auto overview = Must(grouper.Overview(), "overview");
      auto t1 = Clock::now();
      auto faces = Must(grouper.Faces("person", sample_person), "faces");
      auto t2 = Clock::now();
      overview_ms.push_back(Ms(t0, t1));
      faces_ms.push_back(Ms(t1, t2));
      people_count = overview.people.size();
      face_count = faces.size();
    }
    std::printf(
        "overview (%zu people, %lld faces): %.1f ms; faces of one person (%zu): %.2f ms "
        "(medians of 7)\n",
        people_count,
        static_cast<long long>(Must(db->QueryRow("SELECT COUNT(*) FROM faces"), "count").Int64(0)),
        Median(overview_ms), face_count, Median(faces_ms));
    std::printf("sample person: %lld\n", static_cast<long long>(sample_person));
  }
  Must(db->Close(), "close");
  return 0;
}
