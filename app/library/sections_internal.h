// Internal: the sections, stacks and id lists inside a caller's read transaction, so that the
// photo list and its groupings see one state of the library.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/filter.h"
#include "library/query.h"
#include "library/reader.h"
#include "library/sections.h"

namespace library::internal {

base::Result<std::vector<int64_t>> Ids(Reader& reader, const Filter& filter,
                                       std::string_view extra);
base::Result<std::vector<Section>> Sections(Reader& reader, std::string_view group,
                                            const Filter& filter);
base::Result<std::vector<std::vector<int64_t>>> Stacks(Reader& reader, const Filter& filter);

// The stacks (grouping "similar") or the sections (any other grouping) of the list into `data`.
base::Status AddGroups(Reader& reader, std::string_view group, const Filter& filter, Data& data);

}  // namespace library::internal
