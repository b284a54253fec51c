// Internal: the columns of the visible photos that the photo list and the facets read, held in
// memory in list order, and the photo sets of the people and tags filters.
//
// The plain path reads them for one filter and one call; library::Cache keeps them for the whole
// library between calls and applies the filter here. Both emit the list through Emit, so the two
// cannot differ in order or row values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "library/filter.h"
#include "library/query.h"
#include "library/reader.h"

namespace library::internal {

// One visible photo.
struct Shot {
  int64_t id = 0;
  int64_t taken = 0;     // capture time, 0 when unknown (see dated)
  int64_t mtime = 0;     // whole seconds
  int64_t length = 0;    // video length, 0 for anything else (row value 4)
  uint32_t dir = 0;      // index into Columns::dirs
  uint32_t content = 0;  // index into Columns::contents
  uint8_t code = 0;      // content code (row value 5)
  bool dated = false;    // capture time not NULL
};

struct Columns {
  std::vector<std::string> dirs;      // each folder once, by text: index order is text order
  std::vector<std::string> contents;  // each text of the content column once
  std::vector<Shot> shots;            // newest first ("p.taken_at DESC, p.id DESC")
  int64_t min_id = 0, max_id = -1;    // bounds of the shots' ids (none: max below min)
};

// The visible photos matching `filter` (hidden copies skipped through the reader), newest first.
base::Result<Columns> ReadColumns(Reader& reader, const Filter& filter);

// Positions in `shots` in folder order ("p.dir, p.taken_at, p.id").
std::vector<uint32_t> FolderOrder(const Columns& columns);

// The list rows of the shots `keep` accepts, in date order, or in `folder_order` when given;
// fills data.dirs and data.photos.
void Emit(const Columns& columns, const std::vector<uint32_t>* folder_order,
          const std::function<bool(const Shot&)>& keep, Data& data);

// Pairs of a key (person or tag) and a photo, sorted and each once.
using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// The pairs of a two-column statement.
base::Result<Pairs> ReadPairs(Reader& reader, std::string_view sql);

// Usable faces with a person (the faces the people clause and the people facet count), and the
// tags of photos.
inline constexpr const char* kFacePairs =
    "SELECT f.person_id, f.photo_id FROM faces f WHERE f.person_id IS NOT NULL AND f.rejected=0 "
    "AND f.people_excluded=''";
inline constexpr const char* kTagPairs = "SELECT tag_id, photo_id FROM photo_tags";

// The photos paired with one of `keys` (mode "any") or with each of them (any other mode): what
// the people and tags clauses of the filter select.
IdSet PhotosWith(const Pairs& pairs, const std::vector<int64_t>& keys, const std::string& mode);

// The folder clause of the filter for one folder text: the folder itself and everything below.
class FolderTest {
 public:
  explicit FolderTest(std::string folder);
  bool Matches(std::string_view dir) const;

 private:
  std::string folder_, below_, after_;
  bool any_;
};

}  // namespace library::internal
