// The pure parts of video access: names, dates, places, ffprobe's JSON and frame geometry.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "videoio/videoio.h"

namespace videoio {

base::Error ErrNoFFmpeg() { return base::Error(kNoFFmpeg, std::string(kNoFFmpegText)); }

namespace {

// Lower case and without the dot, as IsVideo lowers a name's extension before it searches here.
constexpr std::array<std::string_view, 14> kVideoExtensions = {"mov", "mp4",  "m4v", "3gp", "avi",
                                                               "mkv", "webm", "wmv", "mpg", "mpeg",
                                                               "mts", "m2ts", "flv", "ogv"};

// Fixed ASCII sets, here and in IsDigit and Lower, keep parsing independent of the process locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes outside A to Z pass unchanged, so UTF-8 text stays intact.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// ---- dates ----

// A cursor over the text being read; every Take* fails without consuming on a mismatch.
struct Cursor {
  std::string_view s;
  bool Literal(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Exactly `digits` digits.
  bool Fixed(int digits, int& out) {
    if (s.size() < static_cast<size_t>(digits)) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      if (!IsDigit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(digits);
    out = v;
    return true;
  }
  // One or two digits.
  bool Loose(int& out) {
    if (s.empty() || !IsDigit(s[0])) return false;
    int v = s[0] - '0';
    size_t n = 1;
    // s[n++] reads the second digit and counts it in one step: "7:" gives 7 and consumes one
    // character, "15" gives 15 and consumes two.
    if (s.size() > 1 && IsDigit(s[1])) v = v * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    out = v;
    return true;
  }
};

// What must follow the time: an offset with or without a colon (+02:00, +0200), the same with a
// plain Z also allowed, Z alone, or nothing, which means local time.
enum class Zone { kColon, kNoColon, kZOrColon, kZOrNoColon, kLiteralZ, kLocal };

struct Layout {
  char date_separator;  // '-' or ':'
  char time_separator;  // 'T' or ' '
  Zone zone;
  int fraction_digits;  // 0: optional, any length; otherwise exactly that many
};

constexpr Layout kZoned[] = {
    {'-', 'T', Zone::kZOrColon, 0},    // 2006-01-02T15:04:05.999999999Z07:00
    {'-', 'T', Zone::kNoColon, 0},     // 2006-01-02T15:04:05-0700
    {'-', 'T', Zone::kLiteralZ, 6},    // 2006-01-02T15:04:05.000000Z
    {'-', 'T', Zone::kZOrNoColon, 0},  // 2006-01-02T15:04:05Z0700
    {'-', ' ', Zone::kNoColon, 0},     // 2006-01-02 15:04:05-0700
    {'-', ' ', Zone::kZOrColon, 0},    // 2006-01-02 15:04:05Z07:00
};
// ParseCreated tries these only after every zoned layout has failed, and only on the first 19
// characters of the text.
constexpr Layout kLocal[] = {
    {'-', 'T', Zone::kLocal, 0},  // 2006-01-02T15:04:05
    {'-', ' ', Zone::kLocal, 0},  // 2006-01-02 15:04:05
    {':', ' ', Zone::kLocal, 0},  // 2006:01:02 15:04:05
};

// The fields as written, not yet shifted to UTC. When `local` is set, the offset stays 0 and
// ToTime asks the system's time zone instead.
struct Parsed {
  int year, month, day, hour, minute, second;
  long nanos = 0;
  int offset_seconds = 0;  // east of UTC
  bool local = false;
};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12, since it indexes the table; ReadLayout checks the month first.
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Reads a sign, two hour digits and two minute digits: "+0530" gives 5 * 3600 + 30 * 60 = 19800
// seconds. A failure may leave the cursor partly advanced, which is harmless because the caller
// then drops the whole layout.
bool ReadOffset(Cursor& c, bool colon, int& offset) {
  int sign;
  if (c.Literal('+')) {
    sign = 1;
  } else if (c.Literal('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh, mm;
  if (!c.Fixed(2, hh)) return false;
  if (colon && !c.Literal(':')) return false;
  if (!c.Fixed(2, mm)) return false;
  if (hh > 24 || mm > 60) return false;
  offset = sign * (hh * 3600 + mm * 60);
  return true;
}

std::optional<Parsed> ReadLayout(std::string_view text, const Layout& layout) {
  Cursor c{text};
  Parsed p{};
  if (!c.Fixed(4, p.year) || !c.Literal(layout.date_separator) || !c.Fixed(2, p.month) ||
      !c.Literal(layout.date_separator) || !c.Fixed(2, p.day) ||
      !c.Literal(layout.time_separator) || !c.Loose(p.hour) || !c.Literal(':') ||
      !c.Fixed(2, p.minute) || !c.Literal(':') || !c.Fixed(2, p.second)) {
    return std::nullopt;
  }
  // A fraction of a second is accepted after the seconds by every layout.
  if (!c.s.empty() && c.s.front() == '.' && c.s.size() > 1 && IsDigit(c.s[1])) {
    c.s.remove_prefix(1);
    int digits = 0;
    long nanos = 0;
    while (!c.s.empty() && IsDigit(c.s.front())) {
      // Digits beyond the ninth are counted but not added, so `nanos` stays below one second
      // however long the fraction is.
      if (digits < 9) nanos = nanos * 10 + (c.s.front() - '0');
      ++digits;
      c.s.remove_prefix(1);
    }
    if (layout.fraction_digits && digits != layout.fraction_digits) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 with two digits, then
    // multiplied by ten seven times to 250000000.
    for (int d = std::min(digits, 9); d < 9; ++d) nanos *= 10;
    p.nanos = nanos;
  } else if (layout.fraction_digits) {
    return std::nullopt;
  }
  switch (layout.zone) {
    case Zone::kColon:
    case Zone::kNoColon:
      if (!ReadOffset(c, layout.zone == Zone::kColon, p.offset_seconds)) return std::nullopt;
      break;
    case Zone::kZOrColon:
    case Zone::kZOrNoColon:
      if (!c.Literal('Z') && !ReadOffset(c, layout.zone == Zone::kZOrColon, p.offset_seconds)) {
        return std::nullopt;
      }
      break;
    case Zone::kLiteralZ:
      if (!c.Literal('Z')) return std::nullopt;
      break;
    case Zone::kLocal:
      p.local = true;
      break;
  }
  // The layout must cover the whole text, or a date with unread characters would match too early.
  if (!c.s.empty()) return std::nullopt;
  // The month is tested before DaysIn is reached, which keeps its table index in range. A leap
  // second, written as 60, is refused.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > DaysIn(p.year, p.month) || p.hour > 23 ||
      p.minute > 59 || p.second > 59) {
    return std::nullopt;
  }
  return p;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Integer division truncates toward zero; subtracting 399 first makes it round down for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: five months from March on have 153 days, and the division spreads them
  // correctly. For 1 January this is (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01. For
  // 1970-01-01 itself, era 4 gives 584388 and doe is 135080, which add up to 719468, so the result
  // is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Years before 1971 give no time, which also drops the stamps that a zeroed date field yields with
// an epoch of 1904 or 1970.
std::optional<Time> ToTime(const Parsed& p) {
  if (p.year < 1971) return std::nullopt;
  int64_t seconds;
  if (p.local) {
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    // -1 lets mktime decide whether daylight saving applied on that date.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // mktime reports failure as -1, which is also the second before 1970; the year check above
    // rules out that reading.
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    seconds = t;
  } else {
    // The offset is east of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
    seconds = DaysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 +
              p.second - p.offset_seconds;
  }
  // The clock counts nanoseconds in 64 bits, so it ends in the year 2262; a later stamp is a
  // damaged tag, not a date.
  constexpr int64_t kLastSecond = std::chrono::duration_cast<std::chrono::seconds>(
                                      Time::duration::max()).count() - 1;
  // The limit is one second short of the clock's maximum, which leaves room for the nanoseconds
  // added below.
  if (seconds > kLastSecond) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds) +
                                                         std::chrono::nanoseconds(p.nanos)));
}

// ---- ffprobe JSON ----

// ffprobe's JSON read strictly: a value of the wrong type is a decoding error, null is absent.
class Json {
 public:
  // An absent key and null both give an empty string, so callers cannot tell them from an empty
  // value. The number readers below give 0 in the same way.
  static std::string Text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw Mismatch(key, "string");
    return it->get<std::string>();
  }
  static int64_t Integer(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    // A number written with a fraction, such as 1920.0, is not an integer here and counts as a
    // mismatch.
    if (!it->is_number_integer()) throw Mismatch(key, "integer");
    return it->get<int64_t>();
  }
  static double Number(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    if (!it->is_number()) throw Mismatch(key, "number");
    return it->get<double>();
  }
  // Returns a pointer into the document, or null when the key is absent; it is valid only while
  // the document lives unchanged.
  static const nlohmann::json* Object(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw Mismatch(key, "object");
    return &*it;
  }
  static const nlohmann::json* Array(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_array()) throw Mismatch(key, "array");
    return &*it;
  }
  // For the elements of an array, which have no key of their own to be looked up by.
  static void CheckObject(const nlohmann::json& value, const char* what) {
    if (!value.is_object()) throw Mismatch(what, "object");
  }
  // Thrown inside the parsers and caught there, so it does not leave ParseFFProbe or ParseCodecs.
  // It does not derive from std::exception and therefore needs its own catch.
  struct Error {
    std::string message;
  };

 private:
  static Error Mismatch(const char* key, const char* want) {
    return Error{fmt::format("json: cannot decode field \"{}\": expected {}", key, want)};
  }
};

// A number from text as ffprobe writes it ("12.345000"); none when it is not one.
std::optional<double> TextNumber(std::string_view s) {
  s = Trim(s);
  // from_chars accepts neither a leading plus nor spaces, so both are removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used, so "12.3s" is refused. from_chars also reads "inf" and "nan",
  // which the last test drops.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

using TagMap = std::vector<std::pair<std::string, std::string>>;

// Adds tags under lower-case keys; a key already present gets the new value, so the map merged
// last wins. Null values are skipped and overwrite nothing.
void MergeTags(const nlohmann::json* tags, TagMap& into) {
  if (!tags) return;
  for (const auto& [key, value] : tags->items()) {
    if (value.is_null()) continue;
    if (!value.is_string()) throw Json::Error{"json: cannot decode a tag value: expected string"};
    std::string k = LowerCopy(key);
    auto it = std::find_if(into.begin(), into.end(), [&](auto& kv) { return kv.first == k; });
    if (it == into.end()) {
      into.emplace_back(std::move(k), value.get<std::string>());
    } else {
      it->second = value.get<std::string>();
    }
  }
}

// `key` must be lower case, as MergeTags stores it. The view points into `tags` and is empty when
// nothing matches.
std::string_view Tag(const TagMap& tags, std::string_view key) {
  for (const auto& [k, v] : tags) {
    if (k == key) return v;
  }
  return {};
}

// The order of `keys` is the order of preference; a value of only white space counts as missing
// and the next key is tried.
std::string FirstOf(const TagMap& tags, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto v = Trim(Tag(tags, key));
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// ffprobe copies tag bytes as they are, so a title in Latin-1 is invalid UTF-8 in its JSON:
// such bytes become U+FFFD rather than failing the whole probe.
base::Result<nlohmann::json> Decode(std::string_view text) {
  auto doc = base::ParseJson(base::ValidUtf8(text));
  if (!doc) return base::Fail(doc.error().message());
  if (!doc->is_object()) return base::Fail("json: cannot decode ffprobe output: expected object");
  return std::move(*doc);
}

// A cover picture appears as a video stream with the attached_pic flag set; without this test a
// music file would pass as a video.
bool IsCoverArt(const nlohmann::json& stream) {
  const nlohmann::json* disposition = Json::Object(stream, "disposition");
  return disposition && Json::Integer(*disposition, "attached_pic") != 0;
}

}  // namespace

// Looks only at the name after the last slash, so a dot in a folder name does not count:
// "a.mp4/clip" is no video, "a/clip.MP4" is one. The file itself is not opened.
bool IsVideo(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = LowerCopy(name.substr(dot + 1));
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end();
}

std::optional<Time> ParseCreated(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  for (const Layout& layout : kZoned) {
    // The first layout that fits decides. If ToTime then refuses the date, the result is none and
    // no further layout is tried.
    if (auto p = ReadLayout(text, layout)) return ToTime(*p);
  }
  // 19 is the length of "2006-01-02 15:04:05". Whatever follows is ignored here, and the time is
  // taken as local.
  if (text.size() >= 19) {
    for (const Layout& layout : kLocal) {
      if (auto p = ReadLayout(text.substr(0, 19), layout)) return ToTime(*p);
    }
  }
  return std::nullopt;
}

// Reads latitude and longitude in decimal degrees and ignores the rest, such as a height or the
// closing slash: "+37.5-122.5/" gives 37.5 and -122.5. The sign is required because it is what
// separates the two numbers.
std::optional<LatLon> ParseISO6709(std::string_view text) {
  text = Trim(text);
  // One signed decimal number: [+-]digits[.digits]
  auto number = [&](std::string_view& s) -> std::optional<double> {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    size_t i = 1;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == 1) return std::nullopt;
    // The point is taken only with a digit behind it, so "+37." is read as 37 and the point is
    // left over.
    if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
      i += 2;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
    // from_chars understands a minus but no plus, so only a plus is cut off.
    std::string_view digits = s.substr(s[0] == '+' ? 1 : 0, s[0] == '+' ? i - 1 : i);
    double v;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    s.remove_prefix(i);
    return v;
  };
  std::string_view rest = text;
  auto lat = number(rest);
  if (!lat) return std::nullopt;
  auto lon = number(rest);
  if (!lon) return std::nullopt;
  // Exactly 0, 0 is treated as a position that was not set.
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180 || (*lat == 0 && *lon == 0)) {
    return std::nullopt;
  }
  return LatLon{*lat, *lon};
}

std::string CameraName(std::string_view make, std::string_view model) {
  make = Trim(make);
  model = Trim(model);
  if (make.empty()) return std::string(model);
  if (model.empty()) return std::string(make);
  // Avoids naming the maker twice: "Acme" with "ACME One" gives "ACME One", while "Acme" with
  // "One" gives "Acme One". The comparison ignores ASCII case.
  if (model.size() >= make.size() && LowerCopy(model.substr(0, make.size())) == LowerCopy(make)) {
    return std::string(model);
  }
  return fmt::format("{} {}", make, model);
}

// Picks a one-line message for a failed run: the first non-blank line of the tool's error output,
// or the run's own error when the tool printed nothing.
std::string FirstLine(std::string_view error_output, const base::Error& run_error) {
  std::string_view s = Trim(error_output);
  if (s.empty()) return run_error.message();
  auto nl = s.find('\n');
  if (nl != std::string_view::npos) s = Trim(s.substr(0, nl));
  // FFmpeg names the part that complains with its address in memory ("[mov,mp4 @ 0x55d5c3a1e2c0]
  // moov atom not found"), which differs on every run; the text stored for a file must read the
  // same each time the same failure comes back.
  std::string line;
  line.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    constexpr std::string_view kAt = " @ 0x";
    if (s.substr(i, kAt.size()) == kAt) {
      size_t end = i + kAt.size();
      while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
      // The marker is dropped only with at least one hex digit behind it, so the example becomes
      // "[mov,mp4] moov atom not found".
      if (end > i + kAt.size()) {
        i = end;
        continue;
      }
    }
    line += s[i++];
  }
  return line;
}

// Builds Info from the first usable video stream and the container's tags. A value of the wrong
// type fails the whole parse, whereas a date, place or duration that does not parse is only left
// unset.
base::Result<Info> ParseFFProbe(std::string_view json) {
  nlohmann::json doc = TRY(Decode(json));
  try {
    const nlohmann::json* video = nullptr;
    if (const nlohmann::json* streams = Json::Array(doc, "streams")) {
      for (const auto& stream : *streams) {
        Json::CheckObject(stream, "streams");
        if (Json::Text(stream, "codec_type") != "video" || IsCoverArt(stream)) continue;
        if (Json::Integer(stream, "width") <= 0 || Json::Integer(stream, "height") <= 0) continue;
        // Points into `doc`, which therefore must stay unmodified until the function returns.
        video = &stream;
        break;
      }
    }
    if (!video) return base::Fail("no video track");
    const nlohmann::json* format = Json::Object(doc, "format");

    Info info;
    int64_t w = Json::Integer(*video, "width");
    int64_t h = Json::Integer(*video, "height");
    // Info holds int, so larger sizes are refused before the casts below can change them.
    if (w > INT32_MAX || h > INT32_MAX) return base::Fail("no video track");
    info.width = static_cast<int>(w);
    info.height = static_cast<int>(h);

    TagMap tags;
    // The stream's tags go in first and the container's second, so the container's value wins
    // where both have a key.
    MergeTags(Json::Object(*video, "tags"), tags);
    if (format) MergeTags(Json::Object(*format, "tags"), tags);

    double rotation = 0;
    if (const nlohmann::json* stream_tags = Json::Object(*video, "tags")) {
      if (auto it = stream_tags->find("rotate"); it != stream_tags->end() && it->is_string()) {
        rotation = TextNumber(it->get<std::string>()).value_or(0);
      }
    }
    if (const nlohmann::json* side = Json::Array(*video, "side_data_list")) {
      for (const auto& entry : *side) {
        Json::CheckObject(entry, "side_data_list");
        // A non-zero rotation in the side data overrides the older "rotate" tag; entries of other
        // kinds have no such key and read as 0.
        if (double r = Json::Number(entry, "rotation"); r != 0) rotation = r;
      }
    }
    // The bound keeps the cast to a 64-bit integer in range, as converting a larger double would
    // be undefined.
    if (std::fabs(rotation) < 1e15) {
      auto whole = static_cast<int64_t>(rotation);  // truncates toward zero
      // The remainder keeps its sign, hence both tests: 270 leaves 90 and -90 leaves -90, so the
      // sides swap, while 180 leaves 0 and they stay.
      if (whole % 180 == 90 || whole % 180 == -90) std::swap(info.width, info.height);
    }

    std::optional<double> duration;
    if (format) duration = TextNumber(Json::Text(*format, "duration"));
    // The container's duration is preferred; the stream's is used when that is missing, unreadable
    // or not positive, and 0 means unknown.
    if (duration && *duration > 0) {
      info.duration = *duration;
    } else {
      info.duration = TextNumber(Json::Text(*video, "duration")).value_or(0);
    }

    // Sorted by preference; a tag that is absent or does not parse passes the turn to the next.
    for (auto key :
         {"com.apple.quicktime.creationdate", "creation_time", "date", "date_recorded"}) {
      if (auto created = ParseCreated(Tag(tags, key))) {
        info.created = created;
        break;
      }
    }
    for (auto key : {"com.apple.quicktime.location.iso6709", "location", "location-eng"}) {
      if (auto place = ParseISO6709(Tag(tags, key))) {
        info.lat = place->lat;
        info.lon = place->lon;
        info.has_gps = true;
        break;
      }
    }
    // Make and model are looked up separately, so they may come from differently named tags.
    std::string make =
        FirstOf(tags, {"com.apple.quicktime.make", "make", "com.android.manufacturer"});
    std::string model = FirstOf(tags, {"com.apple.quicktime.model", "model", "com.android.model"});
    info.camera = CameraName(make, model);
    return info;
  } catch (const Json::Error& e) {
    return base::Fail(e.message);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

// Takes the first named video stream that is not a cover picture and the first named audio stream.
// Missing sound is no error: `audio` stays empty, and Choose relies on that.
base::Result<CodecNames> ParseCodecs(std::string_view json) {
  nlohmann::json doc = TRY(Decode(json));
  try {
    CodecNames names;
    if (const nlohmann::json* streams = Json::Array(doc, "streams")) {
      for (const auto& stream : *streams) {
        Json::CheckObject(stream, "streams");
        std::string type = Json::Text(stream, "codec_type");
        std::string name = Json::Text(stream, "codec_name");
        if (name.empty()) continue;
        if (type == "video" && names.video.empty() && !IsCoverArt(stream)) names.video = name;
        if (type == "audio" && names.audio.empty()) names.audio = name;
      }
    }
    if (names.video.empty()) return base::Fail("no video track");
    return names;
  } catch (const Json::Error& e) {
    return base::Fail(e.message);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

// Picks the cheapest way that fits: h264 with aac or without sound is rewrapped, h264 with opus
// keeps only its video stream as it is, and vp9 is converted whatever its sound.
Method Choose(const CodecNames& codecs) {
  if (codecs.video != "h264" && codecs.video != "hevc") return Method::kConvert;
  static constexpr std::string_view kCopyable[] = {"aac", "mp3", "alac", "ac3", "eac3"};
  if (codecs.audio.empty() ||
      std::find(std::begin(kCopyable), std::end(kCopyable), codecs.audio) != std::end(kCopyable)) {
    return Method::kRewrap;
  }
  return Method::kRewrapVideo;
}

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kRewrap:
      return "rewrap";
    case Method::kRewrapVideo:
      return "rewrap-video";
    case Method::kConvert:
      return "convert";
  }
  return "convert";
}

// Shrinks to the limit and keeps the proportions, but does not enlarge; a limit of 0 or less means
// no limit. 320x180 with 64 becomes 64x36.
Size Fit(Size size, int largest_side) {
  if (largest_side <= 0 || (size.width <= largest_side && size.height <= largest_side)) return size;
  const int64_t l = largest_side;
  if (size.width >= size.height) {
    // The product is formed in 64 bits to avoid overflow. The minimum of 1 matters for extreme
    // shapes: 4000x10 with 100 would otherwise get a height of 0.
    return {largest_side,
            static_cast<int>(std::max<int64_t>(1, int64_t{size.height} * l / size.width))};
  }
  return {static_cast<int>(std::max<int64_t>(1, int64_t{size.width} * l / size.height)),
          largest_side};
}

double PosterTime(double duration) {
  // Written as a negation so that NaN also ends here.
  if (!(duration > 0)) return 0;
  // One second in, or the middle of clips shorter than two seconds: 0.8 s gives 0.4.
  return std::min(1.0, duration / 2);
}

std::vector<double> SampleTimes(int n, double duration) {
  if (!(duration > 0)) return {0};
  // Zero and negative counts land here too, so the result has at least one time and the reserve
  // below gets a positive number.
  if (n <= 1) return {PosterTime(duration)};
  std::vector<double> times;
  times.reserve(n);
  // Takes the middle of n equal parts, which avoids the very first and last moments: 4 samples of
  // 8 s are at 1, 3, 5 and 7.
  for (int i = 0; i < n; ++i) times.push_back((i + 0.5) * duration / n);
  return times;
}

}  // namespace videoio
