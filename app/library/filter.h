// The browsing filter and the SQL condition it stands for.
//
// The page sends one filter (people, tags, folder subtree, date range, map area, content kind) and
// every browsing read (photo list, sections, stacks, facets) turns it into the same condition over
// `photos p`. The condition is built only from fixed fragments; every value from the page is bound
// through a `?` placeholder, so nothing the page sends can change what the SQL does.
//
// Plain values, no state: safe to use from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace library {

struct Filter {
  std::vector<int64_t> people;  // persons that must be on the photo
  std::string people_mode;      // "any" = one of them is enough; anything else = all of them
  std::vector<int64_t> tags;    // tags the photo must carry
  std::string tags_mode;        // "any" or (anything else) all
  std::string folder;           // absolute folder: photos in it or anywhere below it
  int64_t from = 0;             // capture time at or after this (0 = no lower bound)
  int64_t to = 0;               // capture time before this, exclusive (0 = no upper bound)
  std::vector<double> area;     // [W, S, E, N]; used only when it holds exactly four numbers
  std::string content;          // exact `content` value; empty = any
};

// A value bound to one `?` of a condition.
using Value = std::variant<int64_t, double, std::string>;

struct Condition {
  std::string sql;            // refers to the photos table as `p`
  std::vector<Value> values;  // in placeholder order
};

// The filter as one SQL condition over `photos p`, starting with the clauses that keep only the
// photos the library shows (indexed, not a Live Photo's motion part, not a hidden copy).
Condition Where(const Filter& filter);

// The byte-identical copies hidden behind their keeper: a photo is hidden while it names another
// photo as keeper and that keeper's own evidence names the same content. The browsing queries keep
// these few ids out rather than asking the view `visible_photos`, whose form re-checks every photo
// in each statement; both select exactly the same photos (see filter_test.cpp).
inline constexpr const char* kHiddenCopyIds =
    "SELECT f.photo_id FROM photo_fingerprints f JOIN photo_fingerprints k ON k.photo_id = "
    "f.keeper_id WHERE f.keeper_id != f.photo_id AND k.digest = f.digest";

// The clauses every photo the library shows passes, over `photos p`: indexed, and not the motion
// part of a Live Photo. With the hidden copies left out (kHiddenCopyIds) they are the visible
// photos, which is what every photo count of the back end counts.
inline constexpr const char* kShownClauses = "p.status = 'done' AND p.kind != 'live'";

// The visible photos as one condition over `photos p`: kShownClauses and not a hidden copy. The
// Scans screen's counts use it, so that they agree with the Library's list and its filter bar.
std::string VisiblePhotos();

// The filter as one SQL condition over `photos p`, starting with the clauses that keep only the
// photos the library shows (indexed, not a Live Photo's motion part, not a hidden copy).
Condition Where(const Filter& filter);

// The filter from the page's JSON object. Every key may be absent or null (zero value); unknown
// keys are ignored. A value of the wrong type fails with kind base::kInvalidArgument.
base::Result<Filter> FilterFromJson(const nlohmann::json& j);
nlohmann::json FilterToJson(const Filter& filter);

}  // namespace library
