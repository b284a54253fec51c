// Learning named persons from the faces the user confirmed, and the sure-match test.
#include <algorithm>
#include <atomic>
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
  return SureAmong(emb, ids, taken_off, settings);
}

std::pair<std::int64_t, double> Known::SureAmong(std::span<const float> emb,
                                                 std::span<const std::int64_t> among,
                                                 const std::unordered_set<std::int64_t>* taken_off,
                                                 const Settings& settings) const {
  double best = -1, second = -1;
  std::int64_t best_id = 0;
  for (std::int64_t id : among) {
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

double CandidateSimilarity(const Settings& settings) {
  return settings.sure_threshold - settings.sure_margin - 1e-6;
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

namespace {

// At most this many faces are tested against every person directly; more are screened first.
constexpr std::size_t kDirectFaces = 16;

// For each of `faces`, the ids (ascending) of the persons with a confirmed example within
// CandidateSimilarity of it, found by the screened comparison of the faces (rows) against every
// example (columns). Every face has the embedding length `dim`.
base::Result<std::vector<std::vector<std::int64_t>>> Candidates(
    const base::Cancel& cancel, std::span<const FaceRecord* const> faces, std::size_t dim,
    const Known& known, const Settings& settings) {
  std::vector<std::span<const float>> rows;
  rows.reserve(faces.size());
  for (const FaceRecord* f : faces) rows.emplace_back(f->emb);
  std::vector<std::int64_t> owner;  // person of each example column
  for (std::int64_t id : known.ids) {
    for (const Example& ex : known.people.at(id).confirmed) {
      rows.push_back(ex.emb);
      owner.push_back(id);
    }
  }
  Matrix m;
  m.n = rows.size();
  m.dim = dim;
  m.rows.assign(m.n, nullptr);
  m.usable.assign(m.n, 0);
  for (std::size_t i = 0; i < m.n; ++i) {
    // An example of another length never scores (Score skips it), so it is never a candidate.
    if (rows[i].size() != dim) continue;
    m.usable[i] = 1;
    m.rows[i] = rows[i].data();
  }
  std::vector<std::span<const float>>().swap(rows);

  std::vector<std::uint32_t> plan_rows(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) plan_rows[i] = static_cast<std::uint32_t>(i);
  RowPlan plan{.rows = plan_rows, .from_next = false, .first_column = faces.size()};
  auto reaching = TRY(Reaching(cancel, m, plan, CandidateSimilarity(settings)));
  std::vector<std::vector<std::int64_t>> out(faces.size());
  for (std::size_t k = 0; k < reaching.size(); ++k) {
    for (std::uint32_t j : reaching[k]) {
      const std::int64_t person = owner[j - faces.size()];
      if (out[k].empty() || out[k].back() != person) out[k].push_back(person);
    }
  }
  return out;
}

}  // namespace

base::Status Match(const base::Cancel& cancel, std::span<FaceRecord* const> pool,
                   const Known& known, const Rejections& rejections, const Settings& settings,
                   const ProgressFn& progress) {
  const auto total = static_cast<std::int64_t>(pool.size());
  Report(progress, "matching", 0, total);

  // Most faces are near no confirmed example at all: a screened comparison against every example
  // finds the few persons each face could match, and only those are scored. Faces of another
  // length than the first (never so in a run) are scored against everyone.
  std::vector<const FaceRecord*> screened;
  std::vector<std::int32_t> slot(pool.size(), -1);  // position in `screened`
  if (!known.ids.empty()) {
    std::size_t dim = 0;
    for (const FaceRecord* f : pool) {
      if (f->assigned_by == "user" || f->emb.empty()) continue;
      if (dim == 0) dim = f->emb.size();
      if (f->emb.size() == dim) screened.push_back(f);
    }
    if (screened.size() <= kDirectFaces) screened.clear();
    if (!screened.empty()) {
      for (std::size_t p = 0, k = 0; p < pool.size() && k < screened.size(); ++p) {
        if (pool[p] == screened[k]) slot[p] = static_cast<std::int32_t>(k++);
      }
    }
  }
  std::vector<std::vector<std::int64_t>> candidates;
  if (!screened.empty()) {
    candidates = TRY(Candidates(cancel, screened, screened.front()->emb.size(), known, settings));
  }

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
            const auto* taken_off = taken == rejections.end() ? nullptr : &taken->second;
            auto [person, score] =
                slot[p] < 0 ? known.Sure(f.emb, taken_off, settings)
                            : known.SureAmong(f.emb, candidates[slot[p]], taken_off, settings);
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
