// Filter facets: the people, tags, folders and years the filter bar offers, each with its number
// of matching photos. Each facet counts the photos matching the filter with the facet's own
// dimension taken out: the folder facet ignores the chosen folder, years and the undated count
// ignore the date range, people and tags ignore their own list in mode "any".
//
// No state: plain reads through the library database handle, safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "library/filter.h"

namespace db {
class DB;
}

namespace library {

struct Option {
  int64_t id = 0;
  std::string name;
  int64_t cover = 0;  // cover face of a person, 0 when none; always 0 for a tag
  int64_t photos = 0;
  friend bool operator==(const Option&, const Option&) = default;
};

struct Folder {
  std::string path;
  int64_t photos = 0;  // photos directly in the folder, not in its subfolders
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Options {
  std::vector<Option> people;   // people on matching photos, by name ignoring case
  std::vector<Option> tags;     // every tag, by name ignoring case, 0 when on no matching photo
  std::vector<Folder> folders;  // folders directly holding matching photos, by path
  std::vector<int64_t> years;   // local calendar years of matching dated photos, newest first
  int64_t undated = 0;          // matching photos without a capture time
};

// Fails with the first database error.
base::Result<Options> FilterOptionsFor(db::DB& db, const Filter& filter);
inline base::Result<Options> FilterOptions(db::DB& db) { return FilterOptionsFor(db, Filter{}); }

nlohmann::json ToJson(const Options& options);

}  // namespace library
