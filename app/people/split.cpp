#include "people/split.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "faces/embedder.h"
#include "faces/model_name.h"
#include "people/compute.h"
#include "people/grouper.h"

namespace people {

namespace {

// A person keeps at least this many confirmed faces through a split.
constexpr std::size_t kKeptConfirmed = 5;

// The faces of one selection (faces usable for people, with an embedding of the embedder
// `settings` work in), in ascending id order. A face of another embedder cannot be compared: it
// neither leaves with the others nor holds anyone back.
base::Result<std::vector<FaceRecord>> LoadFaces(db::Tx& tx, std::string_view condition,
                                                std::int64_t value, const Settings& settings) {
  const std::string sql = fmt::format(
      "SELECT f.id, f.embedding, f.quality, f.loose FROM faces f WHERE f.rejected=0 AND "
      "f.people_excluded='' AND f.embedding IS NOT NULL AND {} = ?2 AND {} ORDER BY f.id",
      faces::EmbedderOfSql("f.model"), condition);
  auto rows = TRY(tx.Query(sql, value, settings.model));
  std::vector<FaceRecord> out;
  while (TRY(rows.Next())) {
    FaceRecord face;
    face.id = rows.Int64(0);
    face.emb = TRY(faces::DecodeEmbedding(rows.BytesView(1)));
    face.quality = rows.Double(2);
    face.loose = rows.Bool(3);
    out.push_back(std::move(face));
  }
  return out;
}

// A cheap single-precision estimate of Similarity with a bound on its distance from it, so that
// most pairs that cannot change a decision are never computed exactly. Every decision that the
// estimate cannot settle is taken on the exact value, so the result is the exact loop's.
class Estimate {
 public:
  explicit Estimate(std::span<const std::span<const float>> faces) : norm_(faces.size()) {
    for (std::size_t i = 0; i < faces.size(); ++i) {
      double sum = 0;
      for (float v : faces[i]) sum += static_cast<double>(v) * v;
      // A face with a value that is not finite is always compared exactly.
      norm_[i] = std::isfinite(sum) && sum < 1e30 ? std::sqrt(sum)
                                                  : std::numeric_limits<double>::infinity();
    }
  }

  // The estimate of sim(a, b) for faces of the same length, and how far the exact value may lie
  // from it: products and sums in single precision over n values stay within
  // gamma(n) |a| |b| of the exact dot product (gamma(n) = n u / (1 - n u), u = 2^-24), taken
  // generously, plus a slack for products that underflow.
  std::pair<double, double> operator()(std::span<const float> a, std::size_t ia,
                                       std::span<const float> b, std::size_t ib) const {
    const double u = std::ldexp(1.0, -24);
    const double nu = (static_cast<double>(a.size()) + 16) * u;
    if (nu >= 0.5) return {0, std::numeric_limits<double>::infinity()};
    const double gamma = 1.01 * nu / (1 - nu);
    return {Dot(a.data(), b.data(), a.size()), gamma * norm_[ia] * norm_[ib] + 1e-30};
  }

 private:
  static double Dot(const float* a, const float* b, std::size_t n) {
    float lanes[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      for (std::size_t j = 0; j < 8; ++j) lanes[j] += a[k + j] * b[k + j];
    }
    float s = 0;
    for (float lane : lanes) s += lane;
    for (; k < n; ++k) s += a[k] * b[k];
    return s;
  }

  std::vector<double> norm_;
};

}  // namespace

std::vector<std::size_t> ReleaseConfirmed(std::span<const std::span<const float>> confirmed,
                                          std::span<const std::span<const float>> against,
                                          const Settings& settings) {
  const std::size_t n = confirmed.size();
  std::vector<std::size_t> released;
  if (n <= kKeptConfirmed) return released;

  // best[c]: the largest similarity of c to `against` and to every face released so far.
  std::vector<double> best(n, -1.0);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::span<const float> a : against) {
      if (a.size() == confirmed[c].size()) best[c] = std::max(best[c], Similarity(confirmed[c], a));
    }
  }
  std::vector<std::uint8_t> gone(n, 0);
  // Every face searches the others for a witness in one fixed order: most like the removed faces
  // first, since a face that looks like them is most likely kept by another that does too.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return best[a] > best[b]; });
  // The witness search of c: the position in `order` to try next, and its similarity once
  // computed.
  std::vector<std::size_t> cursor(n, 0);
  std::vector<double> cursor_sim(n, 0);
  std::vector<std::uint8_t> cursor_known(n, 0);
  const Estimate estimate(confirmed);
  // Margin for the rounding of r - sim in double when the estimate rules a witness out.
  constexpr double kRounding = 1e-9;

  // Whether some other remaining face d of c's length keeps c (r - sim(c, d) < split_margin).
  auto kept = [&](std::size_t c, double r) {
    while (cursor[c] < n) {
      const std::size_t d = order[cursor[c]];
      if (d != c && !gone[d] && confirmed[d].size() == confirmed[c].size()) {
        if (!cursor_known[c]) {
          auto [guess, error] = estimate(confirmed[c], c, confirmed[d], d);
          // Certainly too far from c to keep it, now and for every larger r.
          const bool fails = guess + error + kRounding < r - settings.split_margin;
          if (!fails) {
            cursor_sim[c] = Similarity(confirmed[c], confirmed[d]);
            cursor_known[c] = 1;
          }
        }
        if (cursor_known[c] && r - cursor_sim[c] < settings.split_margin) return true;
      }
      ++cursor[c];
      cursor_known[c] = 0;
    }
    return false;
  };

  while (n - released.size() > kKeptConfirmed) {
    bool any = false;
    for (std::size_t c = 0; c < n; ++c) {
      if (gone[c]) continue;
      const double r = best[c];
      if (r < settings.flagged_threshold) continue;
      if (kept(c, r)) continue;
      gone[c] = 1;
      released.push_back(c);
      for (std::size_t other = 0; other < n; ++other) {
        if (gone[other] || confirmed[other].size() != confirmed[c].size()) continue;
        auto [guess, error] = estimate(confirmed[other], other, confirmed[c], c);
        if (guess + error < best[other]) continue;  // cannot raise it
        best[other] = std::max(best[other], Similarity(confirmed[other], confirmed[c]));
      }
      any = true;
      break;
    }
    if (!any) break;
  }
  return released;
}

base::Result<Split> SplitOff(db::Tx& tx, std::int64_t person,
                             std::span<const std::int64_t> removed_ids,
                             std::string_view face_model) {
  Split split;
  if (removed_ids.empty()) return split;

  // The faces taken off, in the given order; missing or unusable ones are skipped.
  const Settings settings = TRY(StoredSettings(tx, face_model));
  std::vector<FaceRecord> removed;
  for (std::int64_t id : removed_ids) {
    auto one = TRY(LoadFaces(tx, "f.id=?1", id, settings));
    for (FaceRecord& face : one) removed.push_back(std::move(face));
  }
  if (removed.empty()) return split;

  std::vector<FaceRecord> confirmed =
      TRY(LoadFaces(tx, "f.person_id=?1 AND f.assigned_by='user'", person, settings));
  std::vector<FaceRecord> waiting =
      TRY(LoadFaces(tx, "f.person_id=?1 AND f.assigned_by='auto'", person, settings));
  constexpr std::string_view kRelease =
      "UPDATE faces SET person_id=NULL, assigned_by=NULL, cluster_id=NULL, accepted=0 "
      "WHERE id=? AND person_id=?";

  // moved: everything that leaves the person, in the order it left.
  std::vector<const FaceRecord*> moved;
  std::vector<std::span<const float>> against;
  for (const FaceRecord& face : removed) {
    moved.push_back(&face);
    against.push_back(face.emb);
  }

  std::vector<std::span<const float>> confirmed_embs;
  confirmed_embs.reserve(confirmed.size());
  for (const FaceRecord& face : confirmed) confirmed_embs.push_back(face.emb);
  std::vector<std::uint8_t> released(confirmed.size(), 0);
  for (std::size_t i : ReleaseConfirmed(confirmed_embs, against, settings)) {
    const FaceRecord& face = confirmed[i];
    TRY(tx.Exec(kRelease, face.id, person));
    released[i] = 1;
    against.push_back(face.emb);
    moved.push_back(&face);
    split.confirmed.push_back(face.id);
  }

  // What remains of the person, as recognition would learn it.
  LearnedPerson model;
  for (std::size_t i = 0; i < confirmed.size(); ++i) {
    if (released[i] || confirmed[i].quality < settings.min_face_quality) continue;
    model.confirmed.push_back(Example{confirmed[i].emb, 0});
  }
  model.flagged = against;
  for (const FaceRecord& face : waiting) {
    if (!model.LooksFlagged(face.emb, settings)) continue;
    TRY(tx.Exec(kRelease, face.id, person));
    moved.push_back(&face);
    split.waiting.push_back(face.id);
  }

  // Faces that left together and hold together become unnamed groups.
  std::vector<const FaceRecord*> candidates;
  for (const FaceRecord* face : moved) {
    if (face->quality >= settings.min_face_quality && !face->loose) candidates.push_back(face);
  }
  auto groups = TRY(Subgroups(base::Cancel(), candidates, settings));
  if (groups.empty()) return split;
  const std::int64_t base_id =
      TRY(tx.QueryRow("SELECT COALESCE(MAX(cluster_id), 0) FROM faces")).Int64(0);
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const std::int64_t cluster = base_id + static_cast<std::int64_t>(k) + 1;
    for (const FaceRecord* face : groups[k]) {
      // A removed face that the action gave to someone else only helped the others cluster.
      TRY(tx.Exec("UPDATE faces SET cluster_id=? WHERE id=? AND person_id IS NULL", cluster,
                  face->id));
    }
  }
  return split;
}

}  // namespace people
