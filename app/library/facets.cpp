#include "library/facets.h"

#include <nlohmann/json.hpp>

#include "library/rows.h"

namespace library {
namespace {

base::Status People(db::DB& db, Filter filter, std::vector<Option>& out) {
  if (filter.people_mode == "any") filter.people.clear();
  Condition where = Where(filter);
  // The usable-face test on the photo side is implied by the join on the browsing condition,
  // which keeps only indexed photos that are not hidden copies.
  std::string sql =
      "SELECT pr.id, pr.name, COALESCE(pr.cover_face_id, 0), COUNT(DISTINCT f.photo_id) "
      "FROM persons pr JOIN faces f ON f.person_id = pr.id AND f.rejected = 0 "
      "JOIN photos p ON p.id = f.photo_id AND " +
      where.sql +
      " WHERE pr.hidden = 0 AND f.rejected=0 AND f.people_excluded='' "
      "GROUP BY pr.id ORDER BY pr.name COLLATE NOCASE";
  return internal::Each(db, sql, where.values, [&](const internal::Row& row) -> base::Status {
    out.push_back({row.Int(0), std::string(row.Text(1)), row.Int(2), row.Int(3)});
    return base::Ok();
  });
}

base::Status Tags(db::DB& db, Filter filter, std::vector<Option>& out) {
  if (filter.tags_mode == "any") filter.tags.clear();
  Condition where = Where(filter);
  std::string sql =
      "SELECT tg.id, tg.name, COUNT(p.id) FROM tags tg "
      "LEFT JOIN photo_tags pt ON pt.tag_id = tg.id "
      "LEFT JOIN photos p ON p.id = pt.photo_id AND " +
      where.sql + " GROUP BY tg.id ORDER BY tg.name COLLATE NOCASE";
  return internal::Each(db, sql, where.values, [&](const internal::Row& row) -> base::Status {
    out.push_back({row.Int(0), std::string(row.Text(1)), 0, row.Int(2)});
    return base::Ok();
  });
}

base::Status Folders(db::DB& db, Filter filter, std::vector<Folder>& out) {
  filter.folder.clear();
  Condition where = Where(filter);
  std::string sql =
      "SELECT p.dir, COUNT(*) FROM photos p WHERE " + where.sql + " GROUP BY p.dir ORDER BY p.dir";
  return internal::Each(db, sql, where.values, [&](const internal::Row& row) -> base::Status {
    out.push_back({std::string(row.Text(0)), row.Int(1)});
    return base::Ok();
  });
}

base::Status Years(db::DB& db, Filter filter, std::vector<int64_t>& out) {
  filter.from = filter.to = 0;
  Condition where = Where(filter);
  std::string sql =
      "SELECT DISTINCT CAST(strftime('%Y', p.taken_at, 'unixepoch', 'localtime') AS INTEGER) AS y "
      "FROM photos p WHERE " +
      where.sql + " AND p.taken_at > 0 ORDER BY y DESC";
  return internal::Each(db, sql, where.values, [&](const internal::Row& row) -> base::Status {
    out.push_back(row.Int(0));
    return base::Ok();
  });
}

base::Status Undated(db::DB& db, Filter filter, int64_t& out) {
  filter.from = filter.to = 0;
  Condition where = Where(filter);
  std::string sql = "SELECT COUNT(*) FROM photos p WHERE " + where.sql +
                    " AND (p.taken_at IS NULL OR p.taken_at <= 0)";
  return internal::Each(db, sql, where.values, [&](const internal::Row& row) -> base::Status {
    out = row.Int(0);
    return base::Ok();
  });
}

nlohmann::json OptionsJson(const std::vector<Option>& options) {
  nlohmann::json out = nlohmann::json::array();
  for (const Option& o : options) {
    out.push_back({{"id", o.id}, {"name", o.name}, {"cover", o.cover}, {"photos", o.photos}});
  }
  return out;
}

}  // namespace

base::Result<Options> FilterOptionsFor(db::DB& db, const Filter& filter) {
  Options options;
  TRY(People(db, filter, options.people));
  TRY(Tags(db, filter, options.tags));
  TRY(Folders(db, filter, options.folders));
  TRY(Years(db, filter, options.years));
  TRY(Undated(db, filter, options.undated));
  return options;
}

nlohmann::json ToJson(const Options& options) {
  nlohmann::json folders = nlohmann::json::array();
  for (const Folder& f : options.folders) folders.push_back({{"path", f.path}, {"photos", f.photos}});
  nlohmann::json out = nlohmann::json::object();
  out["people"] = OptionsJson(options.people);
  out["tags"] = OptionsJson(options.tags);
  out["folders"] = std::move(folders);
  out["years"] = options.years;
  out["undated"] = options.undated;
  return out;
}

}  // namespace library
