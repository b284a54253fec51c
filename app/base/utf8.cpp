#include "base/utf8.h"

#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at text[i], or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace (at least 1), following the Unicode table of well-formed byte
// sequences (no overlong forms, no surrogates, nothing above U+10FFFF).
size_t SequenceAt(std::string_view text, size_t i, size_t& bad) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;  // continuation byte, C0, C1 or F5..FF
  }
  for (size_t k = 1; k < need; k++) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    uint8_t b = byte(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

size_t WellFormedLength(std::string_view text, size_t i) {
  size_t bad;
  return SequenceAt(text, i, bad);
}

size_t IllFormedBytes(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = WellFormedLength(text, i);
    if (n == 0) {
      count++;
      n = 1;
    }
    i += n;
  }
  return count;
}

bool IsValidUtf8(std::string_view text) {
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceAt(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceAt(text, i, bad);
    if (n == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace base
