// Internal: the counting of the five facets over photos given one at a time, shared by the plain
// path (rows of one statement) and library::Cache (columns kept in memory).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "library/columns.h"
#include "library/facets.h"
#include "library/filter.h"
#include "library/reader.h"

namespace library::internal {

// The local calendar year of a time, remembering the last year's bounds: photos come in runs of
// nearby times, so most calls need no time-zone conversion.
class LocalYears {
 public:
  int64_t Of(int64_t t);

 private:
  static int64_t StartOf(int tm_year);
  int64_t lo_ = 0, hi_ = 0, year_ = 0;
};

// Every facet counts the visible photos that match the filter with one dimension taken out: the
// folder facet ignores the folder, years and undated the date range, the people facet the people
// chosen in mode "any", the tag facet the tags chosen in mode "any". The caller gives every
// visible photo matching Scan() (the filter with all of these taken out), with the answers to the
// people and tags tests of mode "any" (true when that test is not used); the folder and date tests
// are answered here, with the same meaning as their clauses in Where. Each facet counts the photos
// that pass its own tests.
class FacetCounter {
 public:
  explicit FacetCounter(const Filter& filter);

  const Filter& Scan() const { return scan_; }
  bool PeopleColumn() const { return people_column_; }  // mode "any" with people chosen
  bool TagsColumn() const { return tags_column_; }

  // A photo's folder: either named per photo (Slot), or, for photos of kept columns, every
  // folder of the columns at once before the first photo (UseColumns), the slot then being the
  // folder's index there.
  uint32_t Slot(std::string_view dir);
  void UseColumns(const Columns& columns);

  void Add(int64_t id, uint32_t slot, std::optional<int64_t> taken, bool with_people,
           bool with_tags);

  // Folders, years and undated into `options`, then people and tags counted on the photos of the
  // pairs of usable faces (kFacePairs) and of tags (kTagPairs), named from their tables.
  base::Status Finish(Reader& reader, const Pairs& faces, const Pairs& tags, Options& options);

 private:
  Filter scan_;
  bool people_column_ = false, tags_column_ = false;
  FolderTest folder_;
  int64_t from_ = 0, to_ = 0;

  std::vector<std::string> names_;  // folder of each slot
  std::vector<char> in_folder_;     // ... and whether the filter's folder holds it
  std::vector<int64_t> counts_;     // ... and its folder count
  std::unordered_map<std::string, uint32_t> slots_;
  int64_t last_slot_ = -1;

  std::set<int64_t> years_;
  int64_t last_year_ = -1;
  LocalYears local_years_;
  int64_t undated_ = 0;
  IdSet for_people_;  // photos matching the filter as the people facet sees it
  IdSet for_tags_;    // ... as the tag facet sees it
};

}  // namespace library::internal
