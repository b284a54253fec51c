#include "base/json.h"

namespace base {
namespace {

// Invalid UTF-8 is replaced up front: nlohmann's own replacement swallows the byte after a
// truncated sequence in some cases, and this keeps one rule for the whole program.
template <typename Json>
void SanitiseStrings(Json& value) {
  if (value.is_string()) {
    auto& s = value.template get_ref<std::string&>();
    if (!IsValidUtf8(s)) s = ValidUtf8(s);
  } else if (value.is_object()) {
    Json fixed = Json::object();
    bool changed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsValidUtf8(it.key())) changed = true;
    }
    if (changed) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        fixed[ValidUtf8(it.key())] = std::move(it.value());
      }
      value = std::move(fixed);
    }
    for (auto& item : value) SanitiseStrings(item);
  } else if (value.is_array()) {
    for (auto& item : value) SanitiseStrings(item);
  }
}

template <typename Json>
bool NeedsSanitising(const Json& value) {
  if (value.is_string()) return !IsValidUtf8(value.template get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsValidUtf8(it.key()) || NeedsSanitising(it.value())) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (NeedsSanitising(item)) return true;
    }
  }
  return false;
}

template <typename Json>
std::string Dump(const Json& value, int indent) {
  try {
    if (NeedsSanitising(value)) {
      Json copy = value;
      SanitiseStrings(copy);
      return copy.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail here; null is better than an exception across modules.
    return "null";
  }
}

// Deeper nesting than this is refused before parsing: writing a value out recurses once
// per level, so a hostile "[[[[..." could otherwise exhaust the stack later.
constexpr int kMaxDepth = 512;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

template <typename Json>
Result<Json> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail(kInvalidArgument, "invalid JSON: nesting too deep");
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Parse again with exceptions only to learn the message; this path is rare.
    try {
      Json again = Json::parse(text);
      (void)again;
    } catch (const std::exception& e) {
      return Fail(kInvalidArgument, std::string("invalid JSON: ") + e.what());
    }
    return Fail(kInvalidArgument, "invalid JSON");
  }
  return value;
}

}  // namespace

// Binary values never come from parsed text or from our records, so a subtype of our own marks
// prepared text unambiguously.
constexpr std::uint64_t kPreparedSubtype = 0x51;

nlohmann::json PreparedJson(std::string_view text) {
  return PreparedJson(std::vector<std::uint8_t>(text.begin(), text.end()));
}

nlohmann::json PreparedJson(std::vector<std::uint8_t>&& text) {
  return nlohmann::json::binary(std::move(text), kPreparedSubtype);
}

std::optional<std::string_view> PreparedText(const nlohmann::json& value) {
  if (!value.is_binary()) return std::nullopt;
  const nlohmann::json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kPreparedSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string DumpJson(const nlohmann::json& value, int indent) {
  if (auto text = PreparedText(value)) return std::string(*text);
  return Dump(value, indent);
}
std::string DumpJson(const nlohmann::ordered_json& value, int indent) {
  return Dump(value, indent);
}

Result<nlohmann::json> ParseJson(std::string_view text) { return Parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

}  // namespace base
