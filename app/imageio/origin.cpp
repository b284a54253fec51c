/*
 * Tells from a file's extended attributes whether it came from the web or is a screen capture.
 * HasWebOrigin tries the origin URL attribute first and then the where-from list, whose bytes go
 * through PropertyListTexts to the binary or the XML parser. Both parsers return the texts of the
 * top-level array, which IsWebAddress then judges. An attribute that can't be read or parsed
 * yields no texts or false, not an error. Each parser object keeps its position or table layout in
 * its fields and serves one parse.
 */
#include "imageio/origin.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace imageio {
namespace {

// A larger attribute is treated as absent, not cut short.
constexpr std::size_t kMaxAttributeSize = 65536;
// Where-from lists name a handful of addresses; this only bounds the work on a hostile list.
constexpr std::size_t kMaxElements = 4096;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Expects `cp` to be at most 0x10FFFF, which both parsers ensure. For example 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- binary property lists ----------------------------------------------------------------

class BinaryList {
 public:
  explicit BinaryList(std::span<const std::uint8_t> b) : b_(b) {}

  std::vector<std::string> TopArrayTexts() {
    std::vector<std::string> texts;
    // 8 bytes of header plus 32 of trailer is the least size, so the subtraction below can't wrap.
    if (b_.size() < 8 + 32 || std::memcmp(b_.data(), "bplist0", 7) != 0) return texts;
    std::size_t trailer = b_.size() - 32;
    offset_size_ = b_[trailer + 6];
    ref_size_ = b_[trailer + 7];
    std::uint64_t objects = Uint(trailer + 8, 8);
    std::uint64_t top = Uint(trailer + 16, 8);
    std::uint64_t table = Uint(trailer + 24, 8);
    // A zero width would divide by zero below, and more than 8 bytes would not fit the 64-bit
    // result of Uint.
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return texts;
    // `table > trailer` is tested before the subtraction, and dividing avoids the overflow that
    // multiplying a huge count could cause. With trailer 28, table 24 and one-byte offsets, at
    // most 4 objects pass. `top >= objects` also rejects an empty table.
    if (table < 8 || table > trailer || objects > (trailer - table) / offset_size_ ||
        top >= objects) {
      return texts;
    }
    // ObjectOffset and Count bound their reads by these two, so they are set only once checked and
    // before either is called.
    objects_ = objects;
    table_ = table;

    auto array_at = ObjectOffset(top);
    if (!array_at) return texts;
    std::size_t at = *array_at;
    std::uint8_t marker = b_[at];
    // High nibble 0xA marks an array; a top object of another kind gives an empty list.
    if ((marker >> 4) != 0xA) return texts;
    auto count = Count(at);
    if (!count) return texts;
    std::uint64_t n = count->first;
    std::size_t refs = count->second;
    // Count never returns a start beyond `table_`, so the subtraction can't wrap. Too many
    // elements reject the whole list, whereas the XML parser keeps the first kMaxElements.
    if (n > kMaxElements || n > (table_ - refs) / ref_size_) return texts;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t ref = Uint(refs + i * ref_size_, ref_size_);
      // An element that is not text, or is malformed, is left out without failing the rest.
      if (auto text = TextObject(ref)) texts.push_back(std::move(*text));
    }
    return texts;
  }

 private:
  // Big-endian, so bytes 01 02 give 258. It checks no bounds: the caller must have shown that `at
  // + width` lies within the data.
  std::uint64_t Uint(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | b_[at + i];
    return v;
  }

  // Where object `ref` starts; it must lie before the offset table.
  std::optional<std::size_t> ObjectOffset(std::uint64_t ref) const {
    // Keeps the read below inside the part of the offset table that TopArrayTexts has checked.
    if (ref >= objects_) return std::nullopt;
    std::uint64_t at = Uint(table_ + ref * offset_size_, offset_size_);
    if (at < 8 || at >= table_) return std::nullopt;
    return static_cast<std::size_t>(at);
  }

  // The element count of the object at `at` and where its contents begin.
  std::optional<std::pair<std::uint64_t, std::size_t>> Count(std::size_t at) const {
    std::uint8_t low = b_[at] & 0x0F;
    // Counts 0 to 14 sit in the marker itself; 15 means that an integer object with the count
    // follows. For 5F 10 14 the width is 1 << 0 = 1, the count is 20 and the contents begin at `at
    // + 3`.
    if (low != 0x0F) return std::pair<std::uint64_t, std::size_t>{low, at + 1};
    if (at + 2 > table_) return std::nullopt;
    std::uint8_t int_marker = b_[at + 1];
    if ((int_marker >> 4) != 0x1) return std::nullopt;
    std::size_t width = std::size_t{1} << (int_marker & 0x0F);
    if (width > 8 || at + 2 + width > table_) return std::nullopt;
    return std::pair<std::uint64_t, std::size_t>{Uint(at + 2, width), at + 2 + width};
  }

  std::optional<std::string> TextObject(std::uint64_t ref) const {
    auto at = ObjectOffset(ref);
    if (!at) return std::nullopt;
    std::uint8_t kind = b_[*at] >> 4;
    if (kind != 0x5 && kind != 0x6 && kind != 0x7) return std::nullopt;
    auto count = Count(*at);
    if (!count) return std::nullopt;
    auto [n, start] = *count;
    // For kind 6 the count is in 16-bit units, not bytes.
    std::size_t unit = kind == 0x6 ? 2 : 1;
    if (n > (table_ - start) / unit) return std::nullopt;
    std::string text;
    if (unit == 1) {
      // One-byte kinds are copied as they stand, without checking their encoding.
      text.assign(reinterpret_cast<const char*>(b_.data() + start), n);
      return text;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t u = static_cast<std::uint32_t>(Uint(start + i * 2, 2));
      // A high surrogate joins with a low one right after it: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. The extra `++i` steps over the low half.
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
        std::uint32_t lo = static_cast<std::uint32_t>(Uint(start + (i + 1) * 2, 2));
        if (lo >= 0xDC00 && lo < 0xE000) {
          AppendUtf8(text, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++i;
          continue;
        }
      }
      // A surrogate without its partner becomes U+FFFD, since it has no valid UTF-8 form.
      if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
      AppendUtf8(text, u);
    }
    return text;
  }

  std::span<const std::uint8_t> b_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t objects_ = 0;
  // Start of the offset table, and so the end of the space where objects may lie.
  std::size_t table_ = 0;
};

// ---- XML property lists -------------------------------------------------------------------

class XmlList {
 public:
  explicit XmlList(std::string_view s) : s_(s) {}

  std::vector<std::string> TopArrayTexts() {
    std::vector<std::string> texts;
    // The search passes over an XML declaration and a DOCTYPE, which reads "<!DOCTYPE plist".
    std::size_t plist = s_.find("<plist");
    if (plist == std::string_view::npos) return texts;
    pos_ = s_.find('>', plist);
    if (pos_ == std::string_view::npos) return texts;
    ++pos_;
    SkipMisc();
    if (Accept("<array/>")) return texts;
    if (!Accept("<array>")) return texts;
    while (texts.size() < kMaxElements) {
      SkipMisc();
      // Input that ends before the closing tag discards the texts gathered so far, as do a bad
      // entity and an element that can't be skipped.
      if (pos_ >= s_.size()) return {};
      if (Accept("</array>")) return texts;
      if (Accept("<string/>")) {
        texts.emplace_back();
      } else if (Accept("<string>")) {
        std::size_t end = s_.find("</string>", pos_);
        if (end == std::string_view::npos) return {};
        auto text = Unescape(s_.substr(pos_, end - pos_));
        if (!text) return {};
        texts.push_back(std::move(*text));
        // 9 is the length of "</string>".
        pos_ = end + 9;
      } else if (!SkipElement()) {
        return {};
      }
    }
    return texts;
  }

 private:
  // Moves on only when the token matches exactly, so a tag with attributes is not accepted. `pos_`
  // must not exceed the size, or substr throws; at the very end it yields an empty view and no
  // match.
  bool Accept(std::string_view token) {
    if (s_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  // White space and comments.
  void SkipMisc() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (s_.substr(pos_, 4) == "<!--") {
        std::size_t end = s_.find("-->", pos_ + 4);
        pos_ = end == std::string_view::npos ? s_.size() : end + 3;
      } else {
        return;
      }
    }
  }

  // One element of any kind, with everything nested in it.
  bool SkipElement() {
    // Counts open tags: <dict><key>a</key></dict> goes 1, 2, 1, 0 and ends there. A closing tag
    // met at depth 0 makes it -1 and fails.
    int depth = 0;
    while (pos_ < s_.size()) {
      if (s_[pos_] != '<') {
        ++pos_;
        continue;
      }
      std::size_t end = s_.find('>', pos_);
      if (end == std::string_view::npos) return false;
      std::string_view tag = s_.substr(pos_, end - pos_ + 1);
      pos_ = end + 1;
      if (tag.starts_with("</")) {
        if (--depth <= 0) return depth == 0;
      } else if (!tag.ends_with("/>") && !tag.starts_with("<!") && !tag.starts_with("<?")) {
        ++depth;
      } else if (depth == 0) {
        return true;
      }
    }
    return false;
  }

  static std::optional<std::string> Unescape(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '&') {
        out.push_back(in[i]);
        continue;
      }
      std::size_t end = in.find(';', i);
      // Entity names are limited to 11 characters; a bare ampersand or an unknown name fails the
      // whole text.
      if (end == std::string_view::npos || end - i > 12) return std::nullopt;
      std::string_view name = in.substr(i + 1, end - i - 1);
      if (name == "amp")
        out.push_back('&');
      else if (name == "lt")
        out.push_back('<');
      else if (name == "gt")
        out.push_back('>');
      else if (name == "quot")
        out.push_back('"');
      else if (name == "apos")
        out.push_back('\'');
      else if (name.size() > 1 && name[0] == '#') {
        std::uint32_t cp = 0;
        bool hex = name[1] == 'x' || name[1] == 'X';
        std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits) {
          int d;
          if (c >= '0' && c <= '9')
            d = c - '0';
          else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
          else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
          else
            return std::nullopt;
          cp = cp * (hex ? 16 : 10) + d;
          // Checking after each digit keeps the next multiplication by 16 well within 32 bits.
          if (cp > 0x10FFFF) return std::nullopt;
        }
        AppendUtf8(out, cp);
      } else {
        return std::nullopt;
      }
      i = end;
    }
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The whole value of an extended attribute (following symbolic links), when it has 1 to
// `max_size` bytes and does not change between the two reads.
std::optional<std::vector<std::uint8_t>> ReadAttribute(const std::string& path, const char* name,
                                                       std::size_t max_size) {
  // Asks for the length only; an absent attribute gives -1 and fails the test together with an
  // empty one.
  ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
  if (size < 1 || static_cast<std::size_t>(size) > max_size) return std::nullopt;
  std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
  ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
  // A value that shrank gives a smaller count, and one that outgrew the buffer gives -1, so both
  // differ from `size`.
  if (got != size) return std::nullopt;
  return value;
}

}  // namespace

// Needs only an http or https scheme before the first colon, in any letter case, and no space or
// control character anywhere; what follows the colon is not parsed further.
bool IsWebAddress(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text) {
    // Where char is signed, bytes above 0x7F would be negative and fail the test below without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || u == ' ') return false;
  }
  std::string_view scheme = text.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return EqualFold(scheme, "http") || EqualFold(scheme, "https");
}

// Whatever lacks the binary prefix is tried as XML, where empty or unrelated bytes give an empty
// list.
std::vector<std::string> PropertyListTexts(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 7 && std::memcmp(bytes.data(), "bplist0", 7) == 0) {
    return BinaryList(bytes).TopArrayTexts();
  }
  return XmlList(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
      .TopArrayTexts();
}

bool WhereFromsHasWebAddress(std::span<const std::uint8_t> bytes) {
  for (const std::string& text : PropertyListTexts(bytes)) {
    if (IsWebAddress(text)) return true;
  }
  return false;
}

bool IsScreenCaptureValue(std::span<const std::uint8_t> bytes) {
  // The byte after the 8-byte header is read as the first object, without consulting the offset
  // table; 0x09 is the marker for true.
  return bytes.size() > 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0 && bytes[8] == 0x09;
}

bool HasWebOrigin(const std::string& path) {
  if (auto url = ReadAttribute(path, kOriginUrlAttribute, kMaxAttributeSize)) {
    // Trailing NULs are dropped first, because IsWebAddress rejects control characters. A value
    // that is no web address still leaves the where-from list to be tried.
    std::string_view text(reinterpret_cast<const char*>(url->data()), url->size());
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (IsWebAddress(text)) return true;
  }
  if (auto list = ReadAttribute(path, kWhereFromsAttribute, kMaxAttributeSize)) {
    return WhereFromsHasWebAddress(*list);
  }
  return false;
}

bool HasScreenCaptureMark(const std::string& path) {
  std::uint8_t value[64];
  ssize_t got = getxattr(path.c_str(), kScreenCaptureAttribute, value, sizeof value);
  // Covers a failed read (-1), including a value longer than the 64-byte buffer, before the cast
  // to an unsigned size. A list holding one boolean needs about 42 bytes: 8 + 1 + 1 + 32.
  if (got <= 8) return false;
  return IsScreenCaptureValue(std::span<const std::uint8_t>(value, static_cast<std::size_t>(got)));
}

}  // namespace imageio
