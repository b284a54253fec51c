#include "library/facets.h"

#include <ctime>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "library/reader.h"

namespace library {
namespace {

base::Status People(internal::Reader& reader, Filter filter, std::vector<Option>& out) {
  if (filter.people_mode == "any") filter.people.clear();
  Condition where = reader.ForJoin(filter);
  // The usable-face test on the photo side (indexed, not a hidden copy) is implied by the join
  // on the browsing condition.
  std::string sql =
      "SELECT pr.id, pr.name, COALESCE(pr.cover_face_id, 0), COUNT(DISTINCT f.photo_id) "
      "FROM persons pr JOIN faces f ON f.person_id = pr.id AND f.rejected = 0 "
      "JOIN photos p ON p.id = f.photo_id AND " +
      where.sql +
      " WHERE pr.hidden = 0 AND f.rejected=0 AND f.people_excluded='' "
      "GROUP BY pr.id ORDER BY pr.name COLLATE NOCASE";
  return reader.Each(sql, where.values, [&](const internal::Row& row) -> base::Status {
    out.push_back({row.Int(0), std::string(row.Text(1)), row.Int(2), row.Int(3)});
    return base::Ok();
  });
}

base::Status Tags(internal::Reader& reader, Filter filter, std::vector<Option>& out) {
  if (filter.tags_mode == "any") filter.tags.clear();
  Condition where = reader.ForJoin(filter);
  std::string sql =
      "SELECT tg.id, tg.name, COUNT(p.id) FROM tags tg "
      "LEFT JOIN photo_tags pt ON pt.tag_id = tg.id "
      "LEFT JOIN photos p ON p.id = pt.photo_id AND " +
      where.sql + " GROUP BY tg.id ORDER BY tg.name COLLATE NOCASE";
  return reader.Each(sql, where.values, [&](const internal::Row& row) -> base::Status {
    out.push_back({row.Int(0), std::string(row.Text(1)), 0, row.Int(2)});
    return base::Ok();
  });
}

// The local calendar year of a time, remembering the last year's bounds: photos come in runs of
// nearby times, so most calls need no time-zone conversion.
class LocalYears {
 public:
  int64_t Of(int64_t t) {
    if (t < lo_ || t >= hi_) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      localtime_r(&tt, &tm);
      year_ = tm.tm_year + 1900;
      lo_ = StartOf(tm.tm_year);
      hi_ = StartOf(tm.tm_year + 1);
      // A zone whose new year does not start at midnight: no caching for this time.
      if (t < lo_ || t >= hi_) lo_ = hi_ = 0;
    }
    return year_;
  }

 private:
  static int64_t StartOf(int tm_year) {
    std::tm tm{};
    tm.tm_year = tm_year;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
  }
  int64_t lo_ = 0, hi_ = 0, year_ = 0;
};

// Folders, years and the undated count from one reading of the photos. Each ignores part of the
// filter (the folder facet the folder; years and undated the date range), so the statement
// leaves out both and the two tests are applied here, with the same meaning as their clauses in
// Where: the folder itself or any folder below it; a capture time at or after `from` and before
// `to`, which an undated photo never meets.
base::Status FoldersYearsUndated(internal::Reader& reader, Filter filter, Options& options) {
  std::string folder = filter.folder;
  bool by_folder = !folder.empty();
  if (by_folder && folder.back() == '/') folder.pop_back();
  const std::string below = folder + "/", after = folder + "0";
  const int64_t from = filter.from, to = filter.to;
  filter.folder.clear();
  filter.from = filter.to = 0;
  Condition where = reader.ForScan(filter);

  std::map<std::string, int64_t, std::less<>> folders;
  std::set<int64_t> years;
  LocalYears local_years;
  int64_t undated = 0;
  // Runs of rows share a folder: keep its answers while the text repeats.
  std::string last_dir;
  bool have_last = false, last_in_folder = false;
  int64_t* last_count = nullptr;
  TRY(reader.Each(
      "SELECT p.id, p.dir, p.taken_at FROM photos p WHERE " + where.sql, where.values,
      [&](const internal::Row& row) -> base::Status {
        if (reader.IsHidden(row.Int(0))) return base::Ok();
        std::string_view dir = row.Text(1);
        if (!have_last || dir != last_dir) {
          last_dir.assign(dir);
          have_last = true;
          last_in_folder = !by_folder || dir == folder || (dir >= below && dir < after);
          last_count = nullptr;
        }
        std::optional<int64_t> taken = row.MaybeInt(2);
        bool in_range = (from == 0 || (taken && *taken >= from)) && (to == 0 || (taken && *taken < to));
        if (in_range) {
          if (last_count == nullptr) last_count = &folders.try_emplace(last_dir, 0).first->second;
          ++*last_count;
        }
        if (last_in_folder) {
          if (taken && *taken > 0) {
            years.insert(local_years.Of(*taken));
          } else {
            ++undated;
          }
        }
        return base::Ok();
      }));
  for (auto& [path, count] : folders) options.folders.push_back({path, count});
  options.years.assign(years.rbegin(), years.rend());
  options.undated = undated;
  return base::Ok();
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
  // One read transaction: every facet counts the same state of the library, and the hidden
  // copies are read once for all of them.
  internal::Reader reader = TRY(internal::Reader::Open(db));
  Options options;
  TRY(People(reader, filter, options.people));
  TRY(Tags(reader, filter, options.tags));
  TRY(FoldersYearsUndated(reader, filter, options));
  TRY(reader.Finish());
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
