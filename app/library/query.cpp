#include "library/query.h"

#include <nlohmann/json.hpp>

#include "library/columns.h"
#include "library/sections_internal.h"

namespace library {

base::Result<Data> Query(db::DB& db, std::string_view group, const Filter& filter) {
  internal::Reader reader = TRY(internal::Reader::Open(db));
  internal::Columns columns = TRY(internal::ReadColumns(reader, filter));
  Data data;
  if (group == "folder") {
    std::vector<uint32_t> order = internal::FolderOrder(columns);
    internal::Emit(columns, &order, nullptr, data);
  } else {
    internal::Emit(columns, nullptr, nullptr, data);
  }
  columns = {};
  TRY(internal::AddGroups(reader, group, filter, data));
  TRY(reader.Finish());
  return data;
}

namespace internal {

base::Status AddGroups(Reader& reader, std::string_view group, const Filter& filter, Data& data) {
  if (group == "similar") {
    data.stacks = TRY(Stacks(reader, filter));
  } else {
    data.sections = TRY(Sections(reader, group, filter));
  }
  return base::Ok();
}

}  // namespace internal

nlohmann::json ToJson(const Data& data) {
  nlohmann::json sections = nlohmann::json::array();
  for (const Section& s : data.sections) sections.push_back({{"label", s.label}, {"ids", s.ids}});
  nlohmann::json out = nlohmann::json::object();
  out["dirs"] = data.dirs;
  out["photos"] = data.photos;
  out["stacks"] = data.stacks;
  out["sections"] = std::move(sections);
  return out;
}

}  // namespace library
