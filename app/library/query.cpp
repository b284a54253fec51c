#include "library/query.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_map>

#include "library/order.h"
#include "library/sections_internal.h"

namespace library {
namespace {

// While sorting, column 1 of a row holds the index of its folder in the scan's folder list and
// this bit when the capture time is NULL (column 2 then holds 0). Keeping the sort key inside the
// row spares a second copy of a list that can hold a million rows.
constexpr int64_t kUndatedBit = int64_t{1} << 62;

// The most rows room is made for up front (about 200 MB of address space); a larger list grows.
constexpr int64_t kReserveRows = int64_t{1} << 22;

internal::TakenAt TakenOf(const PhotoRow& row) {
  return (row[1] & kUndatedBit) ? internal::TakenAt{} : internal::TakenAt{true, row[2]};
}

}  // namespace

base::Result<Data> Query(db::DB& db, std::string_view group, const Filter& filter) {
  internal::Reader reader = TRY(internal::Reader::Open(db));
  Condition where = reader.ForScan(filter);
  // The order ("p.dir, p.taken_at, p.id" for folders, else "p.taken_at DESC, p.id DESC") is
  // applied in memory below: see order.h.
  std::string sql =
      "SELECT p.id, p.dir, p.taken_at, p.mtime / 1000000000, "
      "CASE WHEN p.kind = 'video' THEN MAX(1, CAST(ROUND(p.duration) AS INTEGER)) ELSE 0 END, "
      "CASE p.content WHEN 'photo' THEN 1 WHEN 'screenshot' THEN 2 WHEN 'graphic' THEN 3 "
      "ELSE 0 END FROM photos p WHERE " +
      where.sql;

  Data data;
  // Room for every photo up front (the largest id bounds their number): untouched room costs
  // nothing, while growing a list of a million rows copies it several times.
  TRY(reader.Each(
      "SELECT COALESCE(MAX(id), 0) FROM photos", {}, [&](const internal::Row& row) -> base::Status {
        data.photos.reserve(static_cast<size_t>(std::clamp<int64_t>(row.Int(0), 0, kReserveRows)));
        return base::Ok();
      }));
  std::vector<std::string> scan_dirs;
  std::unordered_map<std::string, int64_t> dir_index;
  // Rows of one folder mostly come together, so the previous folder answers most lookups
  // without hashing the text.
  std::string last_dir;
  int64_t last_index = -1;
  TRY(reader.Each(sql, where.values, [&](const internal::Row& row) -> base::Status {
    if (reader.IsHidden(row.Int(0))) return base::Ok();
    std::string_view dir = row.Text(1);
    if (last_index < 0 || dir != last_dir) {
      auto [it, inserted] = dir_index.try_emplace(std::string(dir), scan_dirs.size());
      if (inserted) scan_dirs.emplace_back(dir);
      last_dir.assign(dir);
      last_index = it->second;
    }
    std::optional<int64_t> taken = row.MaybeInt(2);
    data.photos.push_back({row.Int(0), last_index | (taken ? 0 : kUndatedBit), taken.value_or(0),
                           row.Int(3), row.Int(4), row.Int(5)});
    return base::Ok();
  }));

  if (group == "folder") {
    // Folder text order as ranks, then capture time (undated first) and id.
    std::vector<int64_t> by_text(scan_dirs.size());
    std::iota(by_text.begin(), by_text.end(), 0);
    std::sort(by_text.begin(), by_text.end(),
              [&](int64_t a, int64_t b) { return scan_dirs[a] < scan_dirs[b]; });
    std::vector<int64_t> rank(scan_dirs.size());
    for (size_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = static_cast<int64_t>(r);
    std::sort(data.photos.begin(), data.photos.end(), [&](const PhotoRow& a, const PhotoRow& b) {
      int64_t ra = rank[a[1] & ~kUndatedBit], rb = rank[b[1] & ~kUndatedBit];
      if (ra != rb) return ra < rb;
      internal::TakenAt ta = TakenOf(a), tb = TakenOf(b);
      if (ta != tb) return ta < tb;
      return a[0] < b[0];
    });
  } else {
    std::sort(data.photos.begin(), data.photos.end(), [](const PhotoRow& a, const PhotoRow& b) {
      return internal::NewestFirst(TakenOf(a), a[0], TakenOf(b), b[0]);
    });
  }

  // Folders in the order the listed rows first meet them.
  std::vector<int64_t> final_index(scan_dirs.size(), -1);
  for (PhotoRow& row : data.photos) {
    int64_t scan_index = row[1] & ~kUndatedBit;
    int64_t& index = final_index[scan_index];
    if (index < 0) {
      index = static_cast<int64_t>(data.dirs.size());
      data.dirs.push_back(std::move(scan_dirs[scan_index]));
    }
    row[1] = index;
  }

  if (group == "similar") {
    data.stacks = TRY(internal::Stacks(reader, filter));
  } else {
    data.sections = TRY(internal::Sections(reader, group, filter));
  }
  TRY(reader.Finish());
  return data;
}

nlohmann::json ToJson(const Data& data) {
  nlohmann::json sections = nlohmann::json::array();
  for (const Section& s : data.sections) sections.push_back({{"label", s.label}, {"ids", s.ids}});
  nlohmann::json out = nlohmann::json::object();
  out["dirs"] = data.dirs;
  out["photos"] = data.photos;
  out["stacks"] = data.stacks;
  out["sections"] = std::move(sections);
  return out;
}

}  // namespace library
