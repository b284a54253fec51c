#include "base/path_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/json.h"
#include "base/utf8.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

bool HasIllFormed(const nlohmann::json& value) {
  if (value.is_string()) return !IsValidUtf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsValidUtf8(it.key()) || HasIllFormed(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (HasIllFormed(item)) return true;
    }
  }
  return false;
}

void Write(std::string& out, const nlohmann::json& value) {
  if (value.is_string()) {
    AppendJsonString(out, value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, it.key());
      out.push_back(':');
      Write(out, it.value());
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      Write(out, item);
    }
    out.push_back(']');
  } else {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of the escape "\uXXXX" at text[i] (which holds the backslash), or -1.
int EscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int code = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    if (!IsHex(text[k])) return -1;
    char c = text[k];
    code = code * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return code;
}

// nlohmann's parser refuses lone surrogates, so they are turned into a form it reads before it
// runs: "\u0000" and two hex digits of the byte. A name never holds NUL, but other text may, so
// a real "\u0000" becomes "\u0000" "00"; after parsing, every NUL in a string is followed by the
// two digits that say which byte it stands for.
Result<std::string> MarkEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    int code = EscapeAt(text, i);
    if (code < 0) {  // a short escape, or a malformed one the parser reports
      out.append(text.substr(i, 2));
      i++;
      continue;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      int low = EscapeAt(text, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) {
        return Fail(kInvalidText, fmt::format("invalid text: \\u{:04x} stands for no byte", code));
      }
      out.append(text.substr(i, 12));
      i += 11;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      if (code < 0xDC80) {
        return Fail(kInvalidText, fmt::format("invalid text: \\u{:04x} stands for no byte", code));
      }
      out += "\\u0000";
      out.push_back(kHex[(code >> 4) & 0xF]);
      out.push_back(kHex[code & 0xF]);
      i += 5;
    } else if (code == 0) {
      out += "\\u000000";
      i += 5;
    } else {
      out.append(text.substr(i, 6));
      i += 5;
    }
  }
  return out;
}

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Turns the marks back into bytes; refuses escaped bytes that spell well-formed UTF-8.
Status UnmarkString(std::string& s) {
  if (s.find('\0') == std::string::npos) return Ok();
  std::string out;
  out.reserve(s.size());
  size_t escaped = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\0') {
      out.push_back(s[i]);
      continue;
    }
    // MarkEscapes wrote every NUL followed by two lower-case hex digits.
    int byte = HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]);
    if (byte != 0) escaped++;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  // Literal characters stay well-formed next to any byte, so the escapes are the writer's own
  // exactly when each of them is still an ill-formed byte.
  if (IllFormedBytes(out) != escaped) {
    return Fail(kInvalidText, "invalid text: escaped bytes that spell UTF-8 characters");
  }
  s = std::move(out);
  return Ok();
}

Status Unmark(nlohmann::json& value) {
  if (value.is_string()) return UnmarkString(value.get_ref<std::string&>());
  if (value.is_object()) {
    bool marked_key = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key().find('\0') != std::string::npos) marked_key = true;
      TRY(Unmark(it.value()));
    }
    if (marked_key) {
      nlohmann::json fixed = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::string key = it.key();
        TRY(UnmarkString(key));
        fixed[key] = std::move(it.value());
      }
      value = std::move(fixed);
    }
  } else if (value.is_array()) {
    for (auto& item : value) TRY(Unmark(item));
  }
  return Ok();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  out.push_back('"');
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    size_t n = b < 0x80 ? 1 : WellFormedLength(bytes, i);
    if (n == 0) {
      AppendEscape(out, 0xDC00 + b);
      i++;
      continue;
    }
    if (n > 1) {
      out.append(bytes.substr(i, n));
    } else if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\b') {
      out += "\\b";
    } else if (b == '\f') {
      out += "\\f";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20) {
      AppendEscape(out, b);
    } else {
      out.push_back(static_cast<char>(b));
    }
    i += n;
  }
  out.push_back('"');
}

std::string DisplayText(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (size_t i = 0; i < bytes.size();) {
    size_t n = WellFormedLength(bytes, i);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      out.push_back("0123456789ABCDEF"[b >> 4]);
      out.push_back("0123456789ABCDEF"[b & 0xF]);
      n = 1;
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string PageJsonText(const nlohmann::json& value) {
  if (auto prepared = PreparedText(value)) return std::string(*prepared);
  if (!HasIllFormed(value)) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  Write(out, value);
  return out;
}

Result<nlohmann::json> ParsePageJson(std::string_view text) {
  std::string marked = TRY(MarkEscapes(text));
  nlohmann::json value = TRY(ParseJson(marked));
  TRY(Unmark(value));
  return value;
}

}  // namespace base
