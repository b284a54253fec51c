#include "library/query.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path_text.h"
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

// The reply's bytes, written where the shell takes them over.
using Out = std::vector<std::uint8_t>;

void Append(Out& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void AppendInt(Out& out, int64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.insert(out.end(), digits, end);
}

// Strings are written as the shell writes every other answer to the page, so folder names that
// are not UTF-8 reach it in the same reversible form; they are few beside the rows.
void AppendString(Out& out, const std::string& s) {
  std::string text;
  base::AppendJsonString(text, s);
  Append(out, text);
}

template <typename T, typename Write>
void AppendList(Out& out, const std::vector<T>& items, const Write& write) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write(items[i]);
  }
  out.push_back(']');
}

void AppendIds(Out& out, const std::vector<int64_t>& ids) {
  AppendList(out, ids, [&](int64_t id) { AppendInt(out, id); });
}

}  // namespace

nlohmann::json PreparedJson(const Data& data) {
  Out out;
  // A row is six numbers of up to ten digits or so and their punctuation.
  out.reserve(64 + data.photos.size() * 48);
  Append(out, "{\"dirs\":");
  AppendList(out, data.dirs, [&](const std::string& d) { AppendString(out, d); });
  Append(out, ",\"photos\":");
  AppendList(out, data.photos, [&](const PhotoRow& row) {
    out.push_back('[');
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out.push_back(',');
      AppendInt(out, row[i]);
    }
    out.push_back(']');
  });
  // Keys in the order nlohmann's objects keep them: sorted.
  Append(out, ",\"sections\":");
  AppendList(out, data.sections, [&](const Section& s) {
    Append(out, "{\"ids\":");
    AppendIds(out, s.ids);
    Append(out, ",\"label\":");
    AppendString(out, s.label);
    out.push_back('}');
  });
  Append(out, ",\"stacks\":");
  AppendList(out, data.stacks, [&](const std::vector<int64_t>& stack) { AppendIds(out, stack); });
  out.push_back('}');
  return base::PreparedJson(std::move(out));
}

}  // namespace library
