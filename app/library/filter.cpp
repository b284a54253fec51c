/*
 * Turns a Filter into an SQL condition and reads and writes it as JSON. Conditions are built as
 * text with placeholders plus a list of values, and the two must grow in the same order, because
 * binding goes by position. The clauses refer to the photos table by the alias p, which the
 * surrounding statement has to provide. JSON input is checked for exact types before anything is
 * converted.
 */
#include "library/filter.h"

#include <cstdint>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "library/reader.h"

namespace library {
namespace {

// "(?,?,?)" for n values.
std::string Placeholders(size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  out += ")";
  return out;
}

// Whether `v` holds a value of T exactly: a whole number for an integer (a fraction, or a number
// past int64, is refused rather than converted, which would be undefined), any number for a
// double, and the same for every element of a list.
template <typename T>
bool Holds(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, int64_t>) {
    // The library keeps non-negative numbers as unsigned, so those need the upper bound check. 5
    // passes, while 5.0 and 9223372036854775808 are refused.
    return v.is_number_integer() &&
           (!v.is_number_unsigned() ||
            v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  } else if constexpr (std::is_same_v<T, double>) {
    return v.is_number();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string();
  } else {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      // Checks the elements by the same rules, so [1, 2.5] is refused as a list of ids.
      if (!Holds<typename T::value_type>(e)) return false;
    }
    return true;
  }
}

// A missing or null key leaves `out` at its default; a value of the wrong type fails with the
// key's name.
template <typename T>
base::Status Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!Holds<T>(*it)) {
    return base::Fail(
        base::Errorf(base::kInvalidArgument, "invalid filter: bad value for {}", key));
  }
  try {
    it->get_to(out);
  } catch (const nlohmann::json::exception&) {
    return base::Fail(
        base::Errorf(base::kInvalidArgument, "invalid filter: bad value for {}", key));
  }
  return base::Ok();
}

}  // namespace

Condition Where(const Filter& filter) {
  return internal::Where(filter, internal::Hidden::kSubquery);
}

std::string VisiblePhotos() {
  return std::string("(") + kShownClauses + " AND p.id NOT IN (" + kHiddenCopyIds + "))";
}

namespace internal {

namespace {

// One clause per id in mode "all", one IN list in mode "any".
Condition IdsClause(const char* head, const std::vector<int64_t>& ids, const std::string& mode) {
  // `head` leaves its parenthesis open and each branch closes it. Ids 3 and 7 give a single EXISTS
  // with IN (?,?) in mode "any". Any other mode gives two EXISTS joined by AND, since one row
  // holds one id and cannot equal both. Without ids the latter gives empty SQL, which is why Where
  // skips empty lists.
  Condition c;
  if (mode == "any") {
    c.sql = std::string(head) + "IN " + Placeholders(ids.size()) + ")";
    for (int64_t id : ids) c.values.emplace_back(id);
    return c;
  }
  for (int64_t id : ids) {
    if (!c.sql.empty()) c.sql += " AND ";
    c.sql += std::string(head) + "= ?)";
    c.values.emplace_back(id);
  }
  return c;
}

}  // namespace

Condition PeopleClause(const Filter& filter) {
  return IdsClause(
      "EXISTS (SELECT 1 FROM faces f WHERE f.photo_id = p.id AND f.rejected=0 AND "
      "f.people_excluded='' AND f.person_id ",
      filter.people, filter.people_mode);
}

Condition TagsClause(const Filter& filter) {
  return IdsClause("EXISTS (SELECT 1 FROM photo_tags t WHERE t.photo_id = p.id AND t.tag_id ",
                   filter.tags, filter.tags_mode);
}

// Collects the clauses and joins them at the end. Each block adds its values right along with its
// clause, in the same order. With kByCaller the condition does not test for hidden copies, so the
// caller has to drop them.
Condition Where(const Filter& filter, Hidden hidden, const std::string& hidden_json) {
  Condition c;
  std::vector<std::string> clauses = {kShownClauses};
  switch (hidden) {
    case Hidden::kSubquery:
      clauses.push_back(std::string("p.id NOT IN (") + kHiddenCopyIds + ")");
      break;
    case Hidden::kJson:
      // The whole list travels as one JSON parameter, so the SQL text stays the same however many
      // ids are hidden.
      clauses.push_back("p.id NOT IN (SELECT value FROM json_each(?))");
      c.values.emplace_back(hidden_json);
      break;
    case Hidden::kByCaller:
      break;
  }

  if (!filter.people.empty()) {
    Condition people = PeopleClause(filter);
    clauses.push_back(std::move(people.sql));
    for (Value& v : people.values) c.values.push_back(std::move(v));
  }
  if (!filter.tags.empty()) {
    Condition tags = TagsClause(filter);
    clauses.push_back(std::move(tags.sql));
    for (Value& v : tags.values) c.values.push_back(std::move(v));
  }

  if (!filter.folder.empty()) {
    std::string folder = filter.folder;
    // Makes "/a/b/" and "/a/b" the same folder, as the clause below adds its own slash.
    if (folder.back() == '/') folder.pop_back();
    // A range instead of LIKE: '%' and '_' in folder names stay plain letters, and the range
    // keeps the sibling /a/bc out of /a/b ('0' is the character after '/'). The root folder
    // "/" becomes "" here, and the range ["/", "0") holds every absolute path.
    clauses.push_back("(p.dir = ? OR (p.dir >= ? AND p.dir < ?))");
    // For /a/b the clause matches the folder itself and everything from "/a/b/" up to but not
    // including "/a/b0".
    c.values.emplace_back(folder);
    c.values.emplace_back(folder + "/");
    c.values.emplace_back(folder + "0");
  }

  // Zero means no bound. The range includes `from` and excludes `to`, and a photo without a
  // capture time fails either comparison, because NULL compares as unknown.
  if (filter.from != 0) {
    clauses.push_back("p.taken_at >= ?");
    c.values.emplace_back(filter.from);
  }
  if (filter.to != 0) {
    clauses.push_back("p.taken_at < ?");
    c.values.emplace_back(filter.to);
  }
  if (!filter.content.empty()) {
    clauses.push_back("p.content = ?");
    c.values.emplace_back(filter.content);
  }
  // The area is west, south, east, north; a list of any other length sets no limit.
  if (filter.area.size() == 4) {
    double w = filter.area[0], s = filter.area[1], e = filter.area[2], n = filter.area[3];
    clauses.push_back("p.lat BETWEEN ? AND ?");
    c.values.emplace_back(s);
    c.values.emplace_back(n);
    // From 170 to -170 the east edge is the smaller number, so BETWEEN would match nothing. The OR
    // form takes longitudes from 170 up and from -170 down. Both forms bind west first, then east.
    if (e >= w) {
      clauses.push_back("p.lon BETWEEN ? AND ?");
    } else {
      // The box crosses the 180th meridian.
      clauses.push_back("(p.lon >= ? OR p.lon <= ?)");
    }
    c.values.emplace_back(w);
    c.values.emplace_back(e);
  }

  // The list holds at least kShownClauses, so the result is never empty and can follow WHERE
  // directly.
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) c.sql += " AND ";
    c.sql += clauses[i];
  }
  return c;
}

}  // namespace internal

// JSON null gives the default filter. Unknown keys are ignored, and the first bad value ends the
// reading with an error.
base::Result<Filter> FilterFromJson(const nlohmann::json& j) {
  Filter f;
  if (j.is_null()) return f;
  if (!j.is_object()) return base::Fail(base::kInvalidArgument, "invalid filter: not an object");
  TRY(Read(j, "people", f.people));
  TRY(Read(j, "peopleMode", f.people_mode));
  TRY(Read(j, "tags", f.tags));
  TRY(Read(j, "tagsMode", f.tags_mode));
  TRY(Read(j, "folder", f.folder));
  TRY(Read(j, "from", f.from));
  TRY(Read(j, "to", f.to));
  TRY(Read(j, "area", f.area));
  TRY(Read(j, "content", f.content));
  return f;
}

// Writes the same keys that FilterFromJson reads, so a key renamed in one has to change in the
// other.
nlohmann::json FilterToJson(const Filter& f) {
  return {{"people", f.people},  {"peopleMode", f.people_mode},
          {"tags", f.tags},      {"tagsMode", f.tags_mode},
          {"folder", f.folder},  {"from", f.from},
          {"to", f.to},          {"area", f.area},
          {"content", f.content}};
}

}  // namespace library
