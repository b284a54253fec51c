#include "library/columns.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "library/order.h"

namespace library::internal {
namespace {

// The most rows room is made for up front (about 200 MB of address space); a larger list grows.
constexpr int64_t kReserveRows = int64_t{1} << 22;

TakenAt TakenOf(const Shot& s) { return s.dated ? TakenAt{true, s.taken} : TakenAt{}; }

// Index of a text in a list of distinct texts, adding it when new. Rows of one folder (or one
// content) mostly come together, so the previous text answers most lookups without hashing.
class Interner {
 public:
  explicit Interner(std::vector<std::string>& texts) : texts_(texts) {}
  uint32_t Of(std::string_view text) {
    if (last_ >= 0 && text == texts_[last_]) return static_cast<uint32_t>(last_);
    auto [it, inserted] = index_.try_emplace(std::string(text), texts_.size());
    if (inserted) texts_.emplace_back(text);
    last_ = static_cast<int64_t>(it->second);
    return static_cast<uint32_t>(last_);
  }

 private:
  std::vector<std::string>& texts_;
  std::unordered_map<std::string, size_t> index_;
  int64_t last_ = -1;
};

}  // namespace

base::Result<Columns> ReadColumns(Reader& reader, const Filter& filter) {
  Condition where = reader.ForScan(filter);
  // The order ("p.dir, p.taken_at, p.id" for folders, else "p.taken_at DESC, p.id DESC") is
  // applied in memory below: see order.h.
  std::string sql =
      "SELECT p.id, p.dir, p.taken_at, p.mtime / 1000000000, "
      "CASE WHEN p.kind = 'video' THEN MAX(1, CAST(ROUND(p.duration) AS INTEGER)) ELSE 0 END, "
      "CASE p.content WHEN 'photo' THEN 1 WHEN 'screenshot' THEN 2 WHEN 'graphic' THEN 3 "
      "ELSE 0 END, p.content FROM photos p WHERE " +
      where.sql;

  Columns columns;
  // Room for every photo up front (the largest id bounds their number): untouched room costs
  // nothing, while growing a list of a million rows copies it several times.
  TRY(reader.Each("SELECT COALESCE(MAX(id), 0) FROM photos", {},
                  [&](const Row& row) -> base::Status {
                    columns.shots.reserve(
                        static_cast<size_t>(std::clamp<int64_t>(row.Int(0), 0, kReserveRows)));
                    return base::Ok();
                  }));
  std::vector<std::string> scan_dirs;
  Interner dirs(scan_dirs), contents(columns.contents);
  columns.min_id = INT64_MAX;
  columns.max_id = INT64_MIN;
  TRY(reader.Each(sql, where.values, [&](const Row& row) -> base::Status {
    const int64_t id = row.Int(0);
    if (reader.IsHidden(id)) return base::Ok();
    columns.min_id = std::min(columns.min_id, id);
    columns.max_id = std::max(columns.max_id, id);
    std::optional<int64_t> taken = row.MaybeInt(2);
    columns.shots.push_back({.id = id,
                             .taken = taken.value_or(0),
                             .mtime = row.Int(3),
                             .length = row.Int(4),
                             .dir = dirs.Of(row.Text(1)),
                             .content = contents.Of(row.Text(6)),
                             .code = static_cast<uint8_t>(row.Int(5)),
                             .dated = taken.has_value()});
    return base::Ok();
  }));

  // Folders by text, and each shot's folder as its rank in that order.
  std::vector<uint32_t> by_text(scan_dirs.size());
  std::iota(by_text.begin(), by_text.end(), 0);
  std::sort(by_text.begin(), by_text.end(),
            [&](uint32_t a, uint32_t b) { return scan_dirs[a] < scan_dirs[b]; });
  std::vector<uint32_t> rank(scan_dirs.size());
  columns.dirs.reserve(scan_dirs.size());
  for (size_t r = 0; r < by_text.size(); ++r) {
    rank[by_text[r]] = static_cast<uint32_t>(r);
    columns.dirs.push_back(std::move(scan_dirs[by_text[r]]));
  }
  for (Shot& s : columns.shots) s.dir = rank[s.dir];

  std::sort(columns.shots.begin(), columns.shots.end(), [](const Shot& a, const Shot& b) {
    return NewestFirst(TakenOf(a), a.id, TakenOf(b), b.id);
  });
  return columns;
}

std::vector<uint32_t> FolderOrder(const Columns& columns) {
  const std::vector<Shot>& shots = columns.shots;
  std::vector<uint32_t> order(shots.size());
  std::iota(order.begin(), order.end(), 0);
  // Folder text (the folder index is its rank), then capture time (undated first) and id.
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Shot &a = shots[x], &b = shots[y];
    if (a.dir != b.dir) return a.dir < b.dir;
    TakenAt ta = TakenOf(a), tb = TakenOf(b);
    if (ta != tb) return ta < tb;
    return a.id < b.id;
  });
  return order;
}

void Emit(const Columns& columns, const std::vector<uint32_t>* folder_order,
          const std::function<bool(const Shot&)>& keep, Data& data) {
  // Folders in the order the listed rows first meet them.
  std::vector<int64_t> index(columns.dirs.size(), -1);
  auto add = [&](const Shot& s) {
    if (keep && !keep(s)) return;
    int64_t& i = index[s.dir];
    if (i < 0) {
      i = static_cast<int64_t>(data.dirs.size());
      data.dirs.push_back(columns.dirs[s.dir]);
    }
    data.photos.push_back({s.id, i, s.taken, s.mtime, s.length, s.code});
  };
  data.photos.reserve(columns.shots.size());
  if (folder_order != nullptr) {
    for (uint32_t pos : *folder_order) add(columns.shots[pos]);
  } else {
    for (const Shot& s : columns.shots) add(s);
  }
}

base::Result<Pairs> ReadPairs(Reader& reader, std::string_view sql) {
  Pairs pairs;
  TRY(reader.Each(sql, {}, [&](const Row& row) -> base::Status {
    pairs.emplace_back(row.Int(0), row.Int(1));
    return base::Ok();
  }));
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

IdSet PhotosWith(const Pairs& pairs, const std::vector<int64_t>& keys, const std::string& mode) {
  auto photos_of = [&](int64_t key) {
    std::vector<int64_t> photos;
    auto lo = std::lower_bound(pairs.begin(), pairs.end(), std::pair{key, INT64_MIN});
    for (auto it = lo; it != pairs.end() && it->first == key; ++it) photos.push_back(it->second);
    return photos;  // sorted: the pairs are
  };
  std::vector<int64_t> photos;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<int64_t> of = photos_of(keys[i]), merged;
    if (i == 0) {
      photos = std::move(of);
      continue;
    }
    if (mode == "any") {
      std::set_union(photos.begin(), photos.end(), of.begin(), of.end(),
                     std::back_inserter(merged));
    } else {
      std::set_intersection(photos.begin(), photos.end(), of.begin(), of.end(),
                            std::back_inserter(merged));
    }
    photos = std::move(merged);
  }
  IdSet set;
  for (int64_t id : photos) set.Add(id);
  set.Seal();
  return set;
}

FolderTest::FolderTest(std::string folder) : folder_(std::move(folder)), any_(folder_.empty()) {
  // As the folder clause of the filter: one trailing "/" removed, then the folder itself or a
  // text in ["folder/", "folder0").
  if (!any_ && folder_.back() == '/') folder_.pop_back();
  below_ = folder_ + "/";
  after_ = folder_ + "0";
}

bool FolderTest::Matches(std::string_view dir) const {
  return any_ || dir == folder_ || (dir >= below_ && dir < after_);
}

}  // namespace library::internal
