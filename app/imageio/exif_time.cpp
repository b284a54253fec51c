// Capture times and camera names: plain text rules, kept free of the locale.
#include <ctime>

#include "imageio/imageio.h"

namespace imageio {
namespace {

// A fixed set, since std::isspace follows the locale and is undefined for negative char values.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly `width` ASCII digits at `at`.
bool Digits(std::string_view s, std::size_t at, std::size_t width, int& value) {
  // Checking the length first keeps the loop inside the text. On failure `value` may hold a
  // partial number: "12a4" read at width 4 leaves 12 and answers false.
  if (at + width > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Civil {
  int year, month, day, hour, minute, second;
};

// "YYYY:MM:DD HH:MM:SS", every field in its range (the day within its month).
bool ParseCivil(std::string_view s, Civil& c) {
  // The exact length comes first, which makes the fixed positions below valid to index.
  if (s.size() != 19 || s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  if (!Digits(s, 0, 4, c.year) || !Digits(s, 5, 2, c.month) || !Digits(s, 8, 2, c.day) ||
      !Digits(s, 11, 2, c.hour) || !Digits(s, 14, 2, c.minute) || !Digits(s, 17, 2, c.second)) {
    return false;
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return false;
  }
  // Needs the month already checked, as the last day of month 13 means nothing. For 2023:02:29 the
  // last day is 28, so it is refused; for 2024:02:29 it is 29 and passes.
  auto ymd = std::chrono::year(c.year) / std::chrono::month(c.month) / std::chrono::last;
  return static_cast<unsigned>(ymd.day()) >= static_cast<unsigned>(c.day);
}

// "+HH:MM" or "-HH:MM" as seconds east of UTC.
bool ParseOffset(std::string_view s, int& seconds) {
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
  int hours, minutes;
  if (!Digits(s, 1, 2, hours) || !Digits(s, 4, 2, minutes)) return false;
  if (hours > 24 || minutes > 60) return false;
  // "-05:30" gives (5 * 60 + 30) * 60 = 19800, then -19800.
  seconds = (hours * 60 + minutes) * 60;
  if (s[0] == '-') seconds = -seconds;
  return true;
}

std::chrono::sys_seconds AsUtc(const Civil& c) {
  using namespace std::chrono;
  // Relies on ParseCivil having accepted the date.
  sys_days days{year(c.year) / month(c.month) / day(c.day)};
  return days + hours(c.hour) + minutes(c.minute) + seconds(c.second);
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseExifTime(std::string_view taken,
                                                      std::string_view offset) {
  while (!taken.empty() && taken.back() == '\0') taken.remove_suffix(1);
  // The NUL padding has to go first, because TrimSpace does not count NUL as a space and would
  // stop at it.
  taken = TrimSpace(taken);
  // The prefix test drops unset dates such as "0000:00:00 00:00:00". Text after the first 19
  // characters is ignored.
  if (taken.size() < 19 || taken.starts_with("0000")) return std::nullopt;
  Civil civil;
  if (!ParseCivil(taken.substr(0, 19), civil)) return std::nullopt;

  int offset_seconds = 0;
  // A missing or malformed offset is no error: the time is then read in the local zone below.
  if (!offset.empty() && ParseOffset(offset, offset_seconds)) {
    // The offset counts east of UTC, so it is subtracted: 12:00:00 at "+02:00" is 10:00:00 UTC.
    return AsUtc(civil) - std::chrono::seconds(offset_seconds);
  }

  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 2024:03 becomes 124 and 2.
  local.tm_year = civil.year - 1900;
  local.tm_mon = civil.month - 1;
  local.tm_mday = civil.day;
  local.tm_hour = civil.hour;
  local.tm_min = civil.minute;
  local.tm_sec = civil.second;
  local.tm_isdst = -1;  // let the zone's rules decide summer time
  // mktime uses the process's time zone, so the same text can give another instant on another
  // machine.
  std::time_t t = std::mktime(&local);
  // -1 is also one real second (1969-12-31 23:59:59 UTC); no camera wrote that date.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

std::string CameraName(std::string_view make, std::string_view model) {
  make = TrimSpace(make);
  model = TrimSpace(model);
  if (make.empty()) return std::string(model);
  // The length test also keeps model[i] in range. Case is ignored but the model's own spelling is
  // kept: "ABC" with "Abc 10" gives "Abc 10", while "ABC" with "X10" gives "ABC X10".
  bool model_begins_with_make = model.size() >= make.size();
  for (std::size_t i = 0; model_begins_with_make && i < make.size(); ++i) {
    model_begins_with_make = AsciiLower(model[i]) == AsciiLower(make[i]);
  }
  if (model_begins_with_make) return std::string(model);
  // Without this a camera with only a make would get a trailing space.
  if (model.empty()) return std::string(make);
  return std::string(make) + " " + std::string(model);
}

}  // namespace imageio
