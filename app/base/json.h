// JSON helpers over nlohmann::json, so that text from outside (file names, EXIF fields, page
// arguments) can never throw out of a module.
//
// - ValidUtf8 turns any bytes into valid UTF-8: each maximal ill-formed subsequence (the Unicode
//   "best practice" rule: overlong forms, surrogates, code points above U+10FFFF, truncated and
//   stray bytes) becomes one U+FFFD. Valid input comes back unchanged.
// - DumpJson writes JSON the same way (invalid UTF-8 in strings becomes U+FFFD) and never throws.
// - ParseJson / ParseOrderedJson return a Result instead of throwing; ordered_json keeps the
//   order of keys where stored bytes must stay stable.
// - PreparedJson carries JSON text a caller wrote itself through code that passes values; DumpJson
//   writes it out unchanged.
// - JsonArray builds a JSON array from any range, so an empty or absent list is [] and never null.
// - FromJson converts a JSON value to a C++ type through nlohmann's conversions, as a Result.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"  // ValidUtf8, IsValidUtf8

namespace base {

// Compact JSON text (or indented with `indent` >= 0); invalid UTF-8 becomes U+FFFD.
std::string DumpJson(const nlohmann::json& value, int indent = -1);
std::string DumpJson(const nlohmann::ordered_json& value, int indent = -1);

// A value standing for `text`, JSON that the caller wrote itself, for results too large to build
// as values first: a list of a hundred thousand rows costs several times more as a value than as
// text. DumpJson writes `text` as it stands; to anything else the value is opaque, so it is meant
// only for results that are written out, never for values read further.
nlohmann::json PreparedJson(std::string_view text);
// The same, taking over bytes already written: no copy of a text of megabytes.
nlohmann::json PreparedJson(std::vector<std::uint8_t>&& text);
// The text of a PreparedJson value; nullopt for any other value.
std::optional<std::string_view> PreparedText(const nlohmann::json& value);

// Parses JSON text. Failure: kInvalidArgument with the parser's message ("invalid JSON: ..."), also
// for arrays and objects nested more than 512 deep ("invalid JSON: nesting too deep").
Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// A JSON array of the range's elements (each converted by nlohmann's to_json); [] when empty.
template <typename Range>
nlohmann::json JsonArray(const Range& range) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : range) out.push_back(item);
  return out;
}

// The value converted to T. Failure: kInvalidArgument with the converter's message (a wrong type,
// a missing key inside a from_json, a number out of range).
template <typename T, typename Json>
Result<T> FromJson(const Json& value) {
  try {
    return value.template get<T>();
  } catch (const std::exception& e) {
    return Fail(kInvalidArgument, std::string("invalid JSON value: ") + e.what());
  }
}

}  // namespace base
