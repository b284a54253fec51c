/*
 * Counts what a filter leaves to choose from, for five facets in one pass over the photos.
 * FilterOptionsFor reads every photo that passes a loosened filter, with the people and tags tests
 * as extra columns, and FacetCounter decides for each facet whether the photo counts. Finish then
 * turns the collected ids and counters into lists, reading names from the persons and tags tables.
 * The photos must all be added before Finish, and the reads go through a single Reader.
 */
#include "library/facets.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "library/facets_internal.h"

namespace library {
namespace internal {
namespace {

// The number of matching photos per key of sorted, distinct (key, photo) pairs, by key; keys
// without a matching photo are left out.
class PhotosPerKey {
 public:
  // Equal keys must be adjacent, as a new entry starts whenever the key changes. Pairs (3,10),
  // (3,11), (5,10) with only photo 10 matching give one photo for key 3 and one for key 5.
  PhotosPerKey(const Pairs& pairs, const IdSet& matching) {
    for (auto [key, photo] : pairs) {
      if (!matching.Contains(photo)) continue;
      if (counts_.empty() || counts_.back().first != key) counts_.emplace_back(key, 0);
      ++counts_.back().second;
    }
  }
  int64_t Of(int64_t key) const {
    // Stored counts are at least 1, so {key, 0} sorts just before the key's own entry and
    // lower_bound lands on it if there is one.
    auto it = std::lower_bound(counts_.begin(), counts_.end(), std::pair{key, int64_t{0}});
    return it != counts_.end() && it->first == key ? it->second : 0;
  }

 private:
  std::vector<std::pair<int64_t, int64_t>> counts_;
};

// Persons that are not hidden, by name ignoring letter case, with the number of matching photos
// on which one of their usable faces is (several faces on one photo count once).
base::Status People(Reader& reader, const Pairs& faces, const IdSet& matching,
                    std::vector<Option>& out) {
  PhotosPerKey photos_of(faces, matching);
  return reader.Each(
      "SELECT id, name, COALESCE(cover_face_id, 0) FROM persons WHERE hidden = 0 "
      "ORDER BY name COLLATE NOCASE",
      {}, [&](const Row& row) -> base::Status {
        // A person without a matching photo is left out, unlike a tag, which stays listed with 0.
        if (int64_t photos = photos_of.Of(row.Int(0)); photos > 0) {
          out.push_back({row.Int(0), std::string(row.Text(1)), row.Int(2), photos});
        }
        return base::Ok();
      });
}

// Every tag, by name ignoring letter case, with the number of matching photos carrying it.
base::Status Tags(Reader& reader, const Pairs& tags, const IdSet& matching,
                  std::vector<Option>& out) {
  PhotosPerKey photos_of(tags, matching);
  return reader.Each(
      "SELECT id, name FROM tags ORDER BY name COLLATE NOCASE", {},
      [&](const Row& row) -> base::Status {
        out.push_back({row.Int(0), std::string(row.Text(1)), 0, photos_of.Of(row.Int(0))});
        return base::Ok();
      });
}

}  // namespace

// The cached year covers the half-open range [lo_, hi_). It starts out empty, so the first call
// converts. The bounds belong to the process time zone at that moment, so one object must not be
// used across a change of zone.
int64_t LocalYears::Of(int64_t t) {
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

// Takes the year as struct tm counts it, from 1900: 124 is 2024. The month stays 0, January.
int64_t LocalYears::StartOf(int tm_year) {
  std::tm tm{};
  tm.tm_year = tm_year;
  tm.tm_mday = 1;
  // A negative value lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// scan_ becomes the filter without the folder, the dates and any list in mode "any", while
// folder_, from_ and to_ keep the original tests for Add. Lists in other modes stay in scan_,
// because they narrow their own facet too.
FacetCounter::FacetCounter(const Filter& filter)
    : scan_(filter),
      people_column_(filter.people_mode == "any" && !filter.people.empty()),
      tags_column_(filter.tags_mode == "any" && !filter.tags.empty()),
      folder_(filter.folder),
      from_(filter.from),
      to_(filter.to) {
  scan_.folder.clear();
  scan_.from = scan_.to = 0;
  if (people_column_) scan_.people.clear();
  if (tags_column_) scan_.tags.clear();
}

// Gives each folder name a small index into names_, in_folder_ and counts_, which grow together.
// Rows from the same folder in a row skip the map lookup.
uint32_t FacetCounter::Slot(std::string_view dir) {
  if (last_slot_ >= 0 && dir == names_[last_slot_]) return static_cast<uint32_t>(last_slot_);
  auto [it, inserted] = slots_.try_emplace(std::string(dir), names_.size());
  if (inserted) {
    names_.emplace_back(dir);
    in_folder_.push_back(folder_.Matches(dir));
    counts_.push_back(0);
  }
  last_slot_ = it->second;
  return it->second;
}

// Takes the column indexes as slots and does not fill slots_, so a counter set up this way must
// not also be given names through Slot.
void FacetCounter::UseColumns(const Columns& columns) {
  names_ = columns.dirs;
  in_folder_.clear();
  for (const std::string& dir : names_) in_folder_.push_back(folder_.Matches(dir));
  counts_.assign(names_.size(), 0);
  for_people_ = IdSet(columns.min_id, columns.max_id, columns.shots.size());
  for_tags_ = IdSet(columns.min_id, columns.max_id, columns.shots.size());
}

// Each facet checks every test but its own. A photo inside the date range but outside the chosen
// folder, passing both list tests, raises its folder's count and nothing else.
void FacetCounter::Add(int64_t id, uint32_t slot, std::optional<int64_t> taken, bool with_people,
                       bool with_tags) {
  const bool in_folder = in_folder_[slot];
  // A bound of 0 means no bound; `from` is inclusive and `to` exclusive. A photo without a time
  // fails as soon as either bound is set.
  const bool in_range =
      (from_ == 0 || (taken && *taken >= from_)) && (to_ == 0 || (taken && *taken < to_));
  if (in_range && with_people && with_tags) ++counts_[slot];
  if (in_folder && with_people && with_tags) {
    // Times of zero or below count as undated here, though the range test above still compares
    // them as times.
    if (taken && *taken > 0) {
      int64_t year = local_years_.Of(*taken);
      // Neighbouring photos mostly share a year, so this saves a set lookup for each of them.
      if (year != last_year_) years_.insert(year);
      last_year_ = year;
    } else {
      ++undated_;
    }
  }
  if (in_folder && in_range) {
    // The people facet asks only for the tags test and the tag facet only for the people test.
    // When a test is not used as a column, the caller passes true and the scan has already applied
    // it.
    if (with_tags) for_people_.Add(id);
    if (with_people) for_tags_.Add(id);
  }
}

base::Status FacetCounter::Finish(Reader& reader, const Pairs& faces, const Pairs& tags,
                                  Options& options) {
  std::vector<uint32_t> listed;
  for (uint32_t slot = 0; slot < counts_.size(); ++slot) {
    // Slots also exist for folders whose photos all failed a test; those are not offered.
    if (counts_[slot] > 0) listed.push_back(slot);
  }
  std::sort(listed.begin(), listed.end(),
            [&](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
  for (uint32_t slot : listed) options.folders.push_back({names_[slot], counts_[slot]});
  // The set is ascending, so reading it backwards puts the newest year first.
  options.years.assign(years_.rbegin(), years_.rend());
  options.undated = undated_;
  for_people_.Seal();
  for_tags_.Seal();
  TRY(People(reader, faces, for_people_, options.people));
  TRY(Tags(reader, tags, for_tags_, options.tags));
  return base::Ok();
}

}  // namespace internal

namespace {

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
  internal::FacetCounter counter(filter);
  // One statement reads the photos for all five facets; the people and tags tests of mode "any"
  // come as columns.
  Condition where = reader.ForScan(counter.Scan());
  std::vector<Value> values;
  std::string sql = "SELECT p.id, p.dir, p.taken_at";
  // The people column must come before the tags column, as the row callback reads them as columns
  // 3 and 4. An unused test selects 1, which keeps the positions fixed and reads as passed.
  for (auto [used, clause] : {std::pair{counter.PeopleColumn(), internal::PeopleClause(filter)},
                              std::pair{counter.TagsColumn(), internal::TagsClause(filter)}}) {
    sql += ", ";
    if (!used) {
      sql += "1";
      continue;
    }
    sql += clause.sql;
    for (Value& v : clause.values) values.push_back(std::move(v));
  }
  sql += " FROM photos p WHERE " + where.sql;
  // Placeholders are bound in the order they stand in the text, so the values of the select list
  // go in before those of the WHERE clause.
  for (Value& v : where.values) values.push_back(std::move(v));
  TRY(reader.Each(sql, values, [&](const internal::Row& row) -> base::Status {
    const int64_t id = row.Int(0);
    // Hidden photos are dropped before Slot sees them, so they add neither counts nor folders.
    if (reader.IsHidden(id)) return base::Ok();
    counter.Add(id, counter.Slot(row.Text(1)), row.MaybeInt(2), row.Int(3) != 0, row.Int(4) != 0);
    return base::Ok();
  }));
  internal::Pairs faces = TRY(internal::ReadPairs(reader, internal::kFacePairs));
  internal::Pairs tags = TRY(internal::ReadPairs(reader, internal::kTagPairs));
  Options options;
  TRY(counter.Finish(reader, faces, tags, options));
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
