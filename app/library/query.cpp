#include "library/query.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "library/rows.h"
#include "library/stacks.h"

namespace library {

base::Result<Data> Query(db::DB& db, std::string_view group, const Filter& filter) {
  Condition where = Where(filter);
  std::string sql =
      "SELECT p.id, p.dir, COALESCE(p.taken_at, 0), p.mtime / 1000000000, "
      "CASE WHEN p.kind = 'video' THEN MAX(1, CAST(ROUND(p.duration) AS INTEGER)) ELSE 0 END, "
      "CASE p.content WHEN 'photo' THEN 1 WHEN 'screenshot' THEN 2 WHEN 'graphic' THEN 3 "
      "ELSE 0 END FROM photos p WHERE " +
      where.sql + " ORDER BY " +
      (group == "folder" ? "p.dir, p.taken_at, p.id" : "p.taken_at DESC, p.id DESC");

  Data data;
  std::unordered_map<std::string, int64_t> dir_index;
  // Rows of one folder mostly come together (always in folder order), so the previous folder
  // answers most lookups without hashing the text.
  std::string last_dir;
  int64_t last_index = -1;
  TRY(internal::Each(db, sql, where.values, [&](const internal::Row& row) -> base::Status {
    std::string_view dir = row.Text(1);
    if (last_index < 0 || dir != last_dir) {
      auto [it, inserted] = dir_index.try_emplace(std::string(dir), data.dirs.size());
      if (inserted) data.dirs.emplace_back(dir);
      last_dir.assign(dir);
      last_index = it->second;
    }
    data.photos.push_back({row.Int(0), last_index, row.Int(2), row.Int(3), row.Int(4), row.Int(5)});
    return base::Ok();
  }));

  if (group == "similar") {
    data.stacks = TRY(Stacks(db, filter));
  } else {
    data.sections = TRY(Sections(db, group, filter));
  }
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
