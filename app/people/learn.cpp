// Learning named persons from the faces the user confirmed, and the sure-match test.
#include <algorithm>
#include <thread>
#include <unordered_set>

#include "people/compute.h"

namespace people {

double LearnedPerson::Score(std::span<const float> emb) const {
  if (photos <= 0) return -1;
  struct Best {
    std::int64_t photo;
    double s;
  };
  // At most `photos` entries, by similarity descending; a photo counts once, with its best value.
  Best list[kScorePhotos];
  int size = 0;
  const int capacity = std::min(photos, kScorePhotos);
  for (const Example& ex : confirmed) {
    if (ex.emb.size() != emb.size()) continue;
    double s = Similarity(emb, ex.emb);
    int at = -1;
    for (int k = 0; k < size; ++k) {
      if (list[k].photo == ex.photo) {
        at = k;
        break;
      }
    }
    if (at >= 0) {
      if (s <= list[at].s) continue;
      list[at].s = s;
    } else if (size < capacity) {
      at = size++;
      list[at] = Best{ex.photo, s};
    } else if (s > list[size - 1].s) {
      at = size - 1;
      list[at] = Best{ex.photo, s};
    } else {
      continue;
    }
    // Move the changed entry up past the entries it now beats.
    while (at > 0 && list[at - 1].s < list[at].s) {
      std::swap(list[at - 1], list[at]);
      --at;
    }
  }
  if (size < capacity) return -1;
  double sum = 0;
  for (int k = 0; k < size; ++k) sum += list[k].s;
  return sum / size;
}

bool LearnedPerson::LooksFlagged(std::span<const float> emb, const Settings& settings) const {
  double max_flag = -1;
  for (std::span<const float> f : flagged) {
    if (f.size() == emb.size()) max_flag = std::max(max_flag, Similarity(emb, f));
  }
  if (max_flag < settings.flagged_threshold) return false;
  double max_conf = -1;
  for (const Example& ex : confirmed) {
    if (ex.emb.size() == emb.size()) max_conf = std::max(max_conf, Similarity(emb, ex.emb));
  }
  return max_conf - max_flag < settings.sure_margin;
}

void LearnedPerson::CountPhotos() {
  std::unordered_set<std::int64_t> distinct;
  for (const Example& ex : confirmed) {
    distinct.insert(ex.photo);
    if (distinct.size() >= static_cast<std::size_t>(kScorePhotos)) break;
  }
  photos = static_cast<int>(distinct.size());
}

std::pair<std::int64_t, double> Known::Sure(std::span<const float> emb,
                                            const std::unordered_set<std::int64_t>* taken_off,
                                            const Settings& settings) const {
  double best = -1, second = -1;
  std::int64_t best_id = 0;
  for (std::int64_t id : ids) {
    auto it = people.find(id);
    double s = it == people.end() ? -1 : it->second.Score(emb);
    if (s > best) {
      second = best;
      best = s;
      best_id = id;
    } else if (s > second) {
      second = s;
    }
  }
  if (best_id == 0 || best < settings.sure_threshold || best - second < settings.sure_margin) {
    return {0, 0};
  }
  if (taken_off != nullptr && taken_off->contains(best_id)) return {0, 0};
  auto it = people.find(best_id);
  if (it == people.end() || it->second.LooksFlagged(emb, settings)) return {0, 0};
  return {best_id, best};
}

Known Learn(std::span<const FaceRecord> faces, const Rejections& rejections,
            const Settings& settings) {
  Known known;
  for (const FaceRecord& f : faces) {
    if (f.assigned_by != "user" || f.person == 0 || f.quality < settings.min_face_quality) continue;
    auto [it, fresh] = known.people.try_emplace(f.person);
    if (fresh) known.ids.push_back(f.person);
    it->second.confirmed.push_back(Example{f.emb, f.photo});
  }
  for (const FaceRecord& f : faces) {
    auto taken = rejections.find(f.id);
    if (taken == rejections.end()) continue;
    for (std::int64_t person : taken->second) {
      auto it = known.people.find(person);
      if (it != known.people.end()) it->second.flagged.push_back(f.emb);
    }
  }
  std::sort(known.ids.begin(), known.ids.end());
  for (auto& [id, person] : known.people) {
    const std::size_t m = person.confirmed.size();
    if (m > static_cast<std::size_t>(kMaxExamples)) {
      // Evenly spaced: positions floor(i * m / 400), increasing, so an in-place copy is safe.
      for (std::size_t i = 0; i < static_cast<std::size_t>(kMaxExamples); ++i) {
        person.confirmed[i] = person.confirmed[i * m / kMaxExamples];
      }
      person.confirmed.resize(kMaxExamples);
    }
    person.CountPhotos();
  }
  return known;
}

base::Status Match(const base::Cancel& cancel, std::span<FaceRecord* const> pool, const Known& known,
                   const Rejections& rejections, const Settings& settings,
                   const ProgressFn& progress) {
  const auto total = static_cast<std::int64_t>(pool.size());
  Report(progress, "matching", 0, total);
  const std::size_t workers = static_cast<std::size_t>(Workers());
  std::atomic<std::int64_t> done{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < std::min(workers, pool.size()); ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t p = w; p < pool.size(); p += workers) {
          if (cancel.Done()) return;
          FaceRecord& f = *pool[p];
          if (f.assigned_by != "user") {
            auto taken = rejections.find(f.id);
            auto [person, score] = known.Sure(
                f.emb, taken == rejections.end() ? nullptr : &taken->second, settings);
            f.new_person = person;
            f.new_score = score;
            f.new_accepted = person != 0 && !settings.ask_to_confirm;
          }
          std::int64_t count = done.fetch_add(1) + 1;
          if (count % 1000 == 0) Report(progress, "matching", count, total);
        }
      });
    }
  }
  return cancel.Check();
}

}  // namespace people
