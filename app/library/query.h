// The photo list of the Library screen: one row of six integers per visible photo that matches
// the browsing filter, the folders those rows point into, and the sections or similar-photo
// stacks of the chosen grouping. The whole list is read at once: no paging, no limit.
//
// No state: plain reads through the library database handle, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/filter.h"
#include "library/sections.h"

namespace db {
class DB;
}

namespace library {

// One listed photo: id, index into Data::dirs, capture time (Unix seconds, 0 when unknown),
// modification time in whole seconds, video length in whole seconds (at least 1) for a video and
// 0 otherwise, content code (1 photo, 2 screenshot, 3 graphic, 0 undecided or other).
using PhotoRow = std::array<int64_t, 6>;

struct Data {
  std::vector<std::string> dirs;             // each folder once, in the order rows first meet it
  std::vector<PhotoRow> photos;              // in list order
  std::vector<std::vector<int64_t>> stacks;  // grouping "similar" only
  std::vector<Section> sections;             // groupings "type", "event", "camera", "person"
};

// The list for grouping `group`: "folder" orders by folder, capture time and id; every other
// value newest first. Fails with the database error of the list or of its sections or stacks.
base::Result<Data> Query(db::DB& db, std::string_view group, const Filter& filter);

// {"dirs": [...], "photos": [[...], ...], "stacks": [...], "sections": [{"label", "ids"}]};
// lists are [] when empty, never null.
nlohmann::json ToJson(const Data& data);

// ToJson(data) as a base::PreparedJson value: its text, the one base::DumpJson writes for
// ToJson(data), is written directly, since for a large library the value alone costs several times
// more than the text.
nlohmann::json PreparedJson(const Data& data);

}  // namespace library
