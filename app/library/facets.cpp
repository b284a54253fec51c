#include "library/facets.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "library/reader.h"

namespace library {
namespace {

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

// Sorted ids with membership by binary search.
struct IdSet {
  std::vector<int64_t> ids;
  void Seal() { std::sort(ids.begin(), ids.end()); }
  bool Contains(int64_t id) const { return std::binary_search(ids.begin(), ids.end(), id); }
};

// What one reading of the photos yields for the five facets.
struct Matches {
  IdSet for_people;  // photos matching the filter as the people facet sees it
  IdSet for_tags;    // ... as the tag facet sees it
};

// Every facet counts the visible photos that match the filter with one dimension taken out: the
// folder facet ignores the folder, years and undated the date range, the people facet the people
// chosen in mode "any", the tag facet the tags chosen in mode "any". One statement reads the
// photos under the filter with all of these taken out, answers the left-out tests per row (the
// folder and date tests here, with the same meaning as their clauses in Where; the people and
// tags tests of mode "any" as columns), and each facet counts the rows that pass its own tests.
base::Status ReadPhotos(internal::Reader& reader, const Filter& filter, Options& options,
                        Matches& matches) {
  std::string folder = filter.folder;
  const bool by_folder = !folder.empty();
  if (by_folder && folder.back() == '/') folder.pop_back();
  const std::string below = folder + "/", after = folder + "0";
  const int64_t from = filter.from, to = filter.to;
  const bool people_column = filter.people_mode == "any" && !filter.people.empty();
  const bool tags_column = filter.tags_mode == "any" && !filter.tags.empty();

  Filter scan = filter;
  scan.folder.clear();
  scan.from = scan.to = 0;
  if (people_column) scan.people.clear();
  if (tags_column) scan.tags.clear();
  Condition where = reader.ForScan(scan);
  std::vector<Value> values;
  std::string sql = "SELECT p.id, p.dir, p.taken_at";
  for (auto [used, clause] : {std::pair{people_column, internal::PeopleClause(filter)},
                              std::pair{tags_column, internal::TagsClause(filter)}}) {
    sql += ", ";
    if (!used) {
      sql += "1";
      continue;
    }
    sql += clause.sql;
    for (Value& v : clause.values) values.push_back(std::move(v));
  }
  sql += " FROM photos p WHERE " + where.sql;
  for (Value& v : where.values) values.push_back(std::move(v));

  std::map<std::string, int64_t, std::less<>> folders;
  std::set<int64_t> years;
  LocalYears local_years;
  int64_t undated = 0;
  // Runs of rows share a folder: keep its answers while the text repeats.
  std::string last_dir;
  bool have_last = false, last_in_folder = false;
  int64_t* last_count = nullptr;
  TRY(reader.Each(sql, values, [&](const internal::Row& row) -> base::Status {
    const int64_t id = row.Int(0);
    if (reader.IsHidden(id)) return base::Ok();
    std::string_view dir = row.Text(1);
    if (!have_last || dir != last_dir) {
      last_dir.assign(dir);
      have_last = true;
      last_in_folder = !by_folder || dir == folder || (dir >= below && dir < after);
      last_count = nullptr;
    }
    const std::optional<int64_t> taken = row.MaybeInt(2);
    const bool in_range =
        (from == 0 || (taken && *taken >= from)) && (to == 0 || (taken && *taken < to));
    const bool with_people = row.Int(3) != 0, with_tags = row.Int(4) != 0;
    if (in_range && with_people && with_tags) {
      if (last_count == nullptr) last_count = &folders.try_emplace(last_dir, 0).first->second;
      ++*last_count;
    }
    if (last_in_folder && with_people && with_tags) {
      if (taken && *taken > 0) {
        years.insert(local_years.Of(*taken));
      } else {
        ++undated;
      }
    }
    if (last_in_folder && in_range) {
      if (with_tags) matches.for_people.ids.push_back(id);
      if (with_people) matches.for_tags.ids.push_back(id);
    }
    return base::Ok();
  }));
  matches.for_people.Seal();
  matches.for_tags.Seal();
  for (auto& [path, count] : folders) options.folders.push_back({path, count});
  options.years.assign(years.rbegin(), years.rend());
  options.undated = undated;
  return base::Ok();
}

// Persons that are not hidden, by name ignoring letter case, with the number of matching photos
// on which one of their usable faces is (several faces on one photo count once).
base::Status People(internal::Reader& reader, const IdSet& matching, std::vector<Option>& out) {
  std::vector<std::pair<int64_t, int64_t>> pairs;  // person, photo
  TRY(reader.Each(
      "SELECT f.person_id, f.photo_id FROM faces f JOIN persons pr ON pr.id = f.person_id "
      "WHERE pr.hidden = 0 AND f.rejected=0 AND f.people_excluded=''",
      {}, [&](const internal::Row& row) -> base::Status {
        if (matching.Contains(row.Int(1))) pairs.emplace_back(row.Int(0), row.Int(1));
        return base::Ok();
      }));
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::unordered_map<int64_t, int64_t> photos_of;
  for (auto [person, photo] : pairs) ++photos_of[person];
  return reader.Each(
      "SELECT id, name, COALESCE(cover_face_id, 0) FROM persons WHERE hidden = 0 "
      "ORDER BY name COLLATE NOCASE",
      {}, [&](const internal::Row& row) -> base::Status {
        auto it = photos_of.find(row.Int(0));
        if (it != photos_of.end()) {
          out.push_back({row.Int(0), std::string(row.Text(1)), row.Int(2), it->second});
        }
        return base::Ok();
      });
}

// Every tag, by name ignoring letter case, with the number of matching photos carrying it.
base::Status Tags(internal::Reader& reader, const IdSet& matching, std::vector<Option>& out) {
  std::unordered_map<int64_t, int64_t> photos_of;
  TRY(reader.Each("SELECT tag_id, photo_id FROM photo_tags", {},
                  [&](const internal::Row& row) -> base::Status {
                    if (matching.Contains(row.Int(1))) ++photos_of[row.Int(0)];
                    return base::Ok();
                  }));
  return reader.Each("SELECT id, name FROM tags ORDER BY name COLLATE NOCASE", {},
                     [&](const internal::Row& row) -> base::Status {
                       auto it = photos_of.find(row.Int(0));
                       out.push_back({row.Int(0), std::string(row.Text(1)), 0,
                                      it == photos_of.end() ? 0 : it->second});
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
  // One read transaction: every facet counts the same state of the library.
  internal::Reader reader = TRY(internal::Reader::Open(db));
  Options options;
  Matches matches;
  TRY(ReadPhotos(reader, filter, options, matches));
  TRY(People(reader, matches.for_people, options.people));
  TRY(Tags(reader, matches.for_tags, options.tags));
  TRY(reader.Finish());
  return options;
}

nlohmann::json ToJson(const Options& options) {
  nlohmann::json folders = nlohmann::json::array();
  for (const Folder& f : options.folders)
    folders.push_back({{"path", f.path}, {"photos", f.photos}});
  nlohmann::json out = nlohmann::json::object();
  out["people"] = OptionsJson(options.people);
  out["tags"] = OptionsJson(options.tags);
  out["folders"] = std::move(folders);
  out["years"] = options.years;
  out["undated"] = options.undated;
  return out;
}

}  // namespace library
