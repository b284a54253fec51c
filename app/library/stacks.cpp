#include "library/stacks.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "library/sections_internal.h"

namespace library {
namespace {

// Union-find over shot positions, with path halving.
class Forest {
 public:
  explicit Forest(size_t n) : parent_(n) {
    for (size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  size_t Root(size_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void Join(size_t i, size_t k) { parent_[Root(i)] = Root(k); }

 private:
  std::vector<size_t> parent_;
};

}  // namespace

std::vector<std::vector<int64_t>> Stack(std::vector<Shot> shots) {
  // Time order with ties broken by id: the candidates come in no set order, and the first shot of
  // equal time decides both the first member of a burst and the head of a stack without faces.
  std::sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) {
    return a.taken_at != b.taken_at ? a.taken_at < b.taken_at : a.id < b.id;
  });
  const size_t n = shots.size();
  Forest forest(n);
  std::unordered_map<std::string, size_t> first_of_burst;

  for (size_t i = 0; i < n; ++i) {
    const Shot& a = shots[i];
    if (!a.burst.empty()) {
      auto [it, inserted] = first_of_burst.try_emplace(a.burst, i);
      if (!inserted) forest.Join(i, it->second);
    }
    if (a.visual_hash == 0) continue;
    for (size_t k = i + 1; k < n; ++k) {
      const Shot& b = shots[k];
      if (b.taken_at - a.taken_at > kStackWindowSeconds) break;
      if (b.visual_hash == 0) continue;
      int bits = std::popcount(a.visual_hash ^ b.visual_hash);
      bool same_camera_burst =
          !a.camera.empty() && a.camera == b.camera && b.taken_at - a.taken_at <= kBurstSeconds;
      int limit = same_camera_burst ? kSameCameraStackBits : kStackBits;
      if (bits <= limit) forest.Join(i, k);
    }
  }

  // Groups in the order their oldest shot is met.
  std::unordered_map<size_t, size_t> group_of_root;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < n; ++i) {
    size_t root = forest.Root(i);
    auto [it, inserted] = group_of_root.try_emplace(root, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(i);
  }

  std::vector<std::vector<int64_t>> stacks;
  for (const auto& members : groups) {
    if (members.size() < 2) continue;
    size_t best = members[0];
    for (size_t m : members) {
      if (shots[m].face_score > shots[best].face_score) best = m;
    }
    std::vector<int64_t> stack = {shots[best].id};
    for (size_t m : members) {
      if (m != best) stack.push_back(shots[m].id);
    }
    stacks.push_back(std::move(stack));
  }
  return stacks;
}

namespace internal {

base::Result<std::vector<std::vector<int64_t>>> Stacks(Reader& reader, const Filter& filter) {
  // Face scores: the summed quality of each photo's faces that are not rejected, read in one
  // pass over the faces (added in id order, as a per-photo SUM would) rather than one lookup per
  // shot.
  std::unordered_map<int64_t, double> face_score;
  TRY(reader.Each("SELECT photo_id, quality FROM faces WHERE rejected = 0 ORDER BY id", {},
                  [&](const Row& row) -> base::Status {
                    face_score[row.Int(0)] += row.Real(1);
                    return base::Ok();
                  }));
  Condition where = reader.ForScan(filter);
  std::string sql =
      "SELECT p.id, p.taken_at, p.camera, p.burst, p.visual_hash FROM photos p WHERE " + where.sql +
      " AND p.kind = 'photo' AND p.taken_at > 0 AND p.content NOT IN ('screenshot', 'graphic') "
      "AND (p.visual_hash != 0 OR p.burst != '')";
  std::vector<Shot> shots;
  TRY(reader.Each(sql, where.values, [&](const Row& row) -> base::Status {
    int64_t id = row.Int(0);
    if (reader.IsHidden(id)) return base::Ok();
    auto score = face_score.find(id);
    shots.push_back({id, row.Int(1), std::string(row.Text(2)), std::string(row.Text(3)),
                     static_cast<uint64_t>(row.Int(4)),
                     score == face_score.end() ? 0.0 : score->second});
    return base::Ok();
  }));
  return Stack(std::move(shots));
}

}  // namespace internal

base::Result<std::vector<std::vector<int64_t>>> Stacks(db::DB& db, const Filter& filter) {
  internal::Reader reader = TRY(internal::Reader::Open(db));
  auto stacks = TRY(internal::Stacks(reader, filter));
  TRY(reader.Finish());
  return stacks;
}

}  // namespace library
