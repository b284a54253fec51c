#include "library/query.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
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

namespace {

void AppendInt(std::string& out, int64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Strings go through the one JSON writer, so escapes and invalid UTF-8 come out as everywhere
// else; they are few beside the rows.
void AppendString(std::string& out, const std::string& s) {
  out += base::DumpJson(nlohmann::json(s));
}

template <typename T, typename Write>
void AppendList(std::string& out, const std::vector<T>& items, const Write& write) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(items[i]);
  }
  out += ']';
}

void AppendIds(std::string& out, const std::vector<int64_t>& ids) {
  AppendList(out, ids, [&](int64_t id) { AppendInt(out, id); });
}

}  // namespace

std::string JsonText(const Data& data) {
  std::string out;
  // A row is six numbers of up to ten digits or so and their punctuation.
  out.reserve(64 + data.photos.size() * 48);
  out += "{\"dirs\":";
  AppendList(out, data.dirs, [&](const std::string& d) { AppendString(out, d); });
  out += ",\"photos\":";
  AppendList(out, data.photos, [&](const PhotoRow& row) {
    out += '[';
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      AppendInt(out, row[i]);
    }
    out += ']';
  });
  // Keys in the order nlohmann's objects keep them: sorted.
  out += ",\"sections\":";
  AppendList(out, data.sections, [&](const Section& s) {
    out += "{\"ids\":";
    AppendIds(out, s.ids);
    out += ",\"label\":";
    AppendString(out, s.label);
    out += '}';
  });
  out += ",\"stacks\":";
  AppendList(out, data.stacks, [&](const std::vector<int64_t>& stack) { AppendIds(out, stack); });
  out += '}';
  return out;
}

}  // namespace library
