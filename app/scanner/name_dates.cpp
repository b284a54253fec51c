/*
 * Derives capture times from file names and corrects stored photos that are dated by their
 * modification time. NameDate matches a path's base name against a fixed table of patterns, checks
 * the values and builds a local time; TakenAt uses it as the step between metadata and
 * modification time. DateFromNames first collects candidate rows through a loose SQL filter,
 * letting NameDate decide on each, and then writes the new dates in one transaction whose updates
 * check that a row is still as it was read.
 */
#include "scanner/name_dates.h"

#include <re2/re2.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace scanner {
namespace {

// NameDate relies on the capture order: year, month, day, then hour, minute and second when
// has_time is set. A seventh capture, if there is one, must be the AM/PM mark.
struct NamePattern {
  const char* expression;
  bool has_time;
};

// Tried in this order; the first that matches decides.
constexpr NamePattern kPatterns[] = {
    {R"(^(?:IMG|VID|AUD|PTT)-(\d{4})(\d{2})(\d{2})-WA\d+)", false},
    {R"(^WhatsApp (?:Image|Video) (\d{4})-(\d{2})-(\d{2}) at (\d{1,2})\.(\d{2})\.(\d{2}))", true},
    {R"(^(?:Screenshot|Screen Shot) (\d{4})-(\d{2})-(\d{2}) at (\d{1,2})\.(\d{2})\.(\d{2})(?:\s?([AP]M))?)",
     true},
    // GNOME's screenshot names, "Screenshot from 2023-03-05 10-22-11.png" (24-hour). KDE's,
    // "Screenshot_20230305_102211.png", are read by the camera-style pattern below.
    {R"(^Screenshot from (\d{4})-(\d{2})-(\d{2}) (\d{1,2})-(\d{2})-(\d{2}))", true},
    {R"(^(?:PXL_|IMG_|VID_|Screenshot_)?(\d{4})(\d{2})(\d{2})[_-](\d{2})(\d{2})(\d{2}))", true},
};

// Keeps the order of kPatterns, since NameDate uses one index for both. The function-local static
// is built on first use, and the language makes that initialisation thread-safe.
const std::vector<std::unique_ptr<RE2>>& Compiled() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const NamePattern& p : kPatterns) out.push_back(std::make_unique<RE2>(p.expression));
    return out;
  }();
  return compiled;
}

int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::optional<std::chrono::sys_seconds> NameDate(std::string_view path,
                                                 std::chrono::system_clock::time_point now) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string name;
  name.reserve(base.size());
  // U+202F (narrow no-break space), which some systems put before AM/PM, reads as a space.
  constexpr std::string_view kNarrowSpace = "\xE2\x80\xAF";
  for (size_t i = 0; i < base.size();) {
    if (base.substr(i, kNarrowSpace.size()) == kNarrowSpace) {
      name += ' ';
      i += kNarrowSpace.size();
    } else {
      name += base[i++];
    }
  }

  const auto& compiled = Compiled();
  for (size_t p = 0; p < compiled.size(); ++p) {
    const RE2& re = *compiled[p];
    // Holds the whole match and up to seven captures; a pattern with more needs a larger array.
    // The pieces point into `name`, which must stay unchanged while they are read.
    re2::StringPiece groups[8];
    const int n = 1 + re.NumberOfCapturingGroups();
    if (!re.Match(name, 0, name.size(), RE2::UNANCHORED, groups, n)) continue;

    int year = Number(groups[1]), month = Number(groups[2]), day = Number(groups[3]);
    int hour = 12, minute = 0, second = 0;
    if (kPatterns[p].has_time) {
      hour = Number(groups[4]);
      minute = Number(groups[5]);
      second = Number(groups[6]);
    }
    // An optional group that took no part in the match has null data, which leaves the hour on the
    // 24-hour clock. With a mark, 12 AM becomes 0, 12 PM goes to 0 and back to 12, and 1 PM
    // becomes 13.
    if (n > 7 && groups[7].data() != nullptr) {
      if (hour < 1 || hour > 12) return std::nullopt;
      if (hour == 12) hour = 0;
      if (groups[7] == "PM") hour += 12;
    }
    if (year < 1990 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59) {
      return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && tm.tm_mday != day) return std::nullopt;
    if (tm.tm_mday != day) return std::nullopt;  // 31 April became 1 May
    const std::chrono::sys_seconds taken{std::chrono::seconds(t)};
    // Compared in seconds: a far-future year must not overflow the clock's nanoseconds.
    const auto latest = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(48);
    if (taken > latest) return std::nullopt;
    return taken;
  }
  return std::nullopt;
}

std::int64_t TakenAt(std::string_view path, std::optional<std::chrono::sys_seconds> metadata,
                     std::int64_t mtime_ns) {
  if (metadata) return metadata->time_since_epoch().count();
  if (auto named = NameDate(path, std::chrono::system_clock::now())) {
    return named->time_since_epoch().count();
  }
  // Rounded down, also before 1970.
  std::int64_t seconds = mtime_ns / 1000000000;
  // Division truncates towards zero: -1 ns gives 0 with remainder -1, so the result is lowered to
  // -1.
  if (mtime_ns % 1000000000 < 0) --seconds;
  return seconds;
}

namespace internal {

base::Result<std::int64_t> DateFromNames(db::DB& db, const base::Cancel& cancel,
                                         const std::function<void()>& before_write) {
  struct Fix {
    std::int64_t id;
    std::string path;
    std::int64_t taken_at;
  };
  std::vector<Fix> fixes;
  {
    // The name conditions only narrow the rows and look at the whole path, so a matching folder
    // name also selects a photo. NameDate then judges the base name alone.
    auto rows = TRY(db.QueryContext(
        cancel,
        "SELECT id, path FROM photos WHERE status='done' AND taken_at = mtime / 1000000000 AND "
        "(path LIKE '%-WA%' OR path LIKE '%WhatsApp %' OR path LIKE '%Screen%' OR "
        "path GLOB "
        "'*/*[12][0-9][0-9][0-9][01][0-9][0-3][0-9][_-][0-9][0-9][0-9][0-9][0-9][0-9]*')"));
    const auto now = std::chrono::system_clock::now();
    while (TRY(rows.Next())) {
      if (auto named = NameDate(rows.TextView(1), now)) {
        fixes.push_back({rows.Int64(0), rows.Text(1), named->time_since_epoch().count()});
      }
    }
  }
  if (fixes.empty()) return 0;
  if (before_write) before_write();
  auto tx = TRY(db.Begin());
  std::int64_t changed = 0;
  for (const Fix& fix : fixes) {
    // Only a row still dated by its modification time, at the path that was read: a scan that
    // stored a capture time from the file's metadata (or moved the file) meanwhile wins.
    auto done = tx.Exec(
        "UPDATE photos SET taken_at=? WHERE id=? AND path=? AND taken_at = mtime / 1000000000",
        fix.taken_at, fix.id, fix.path);
    // One failed update undoes the earlier ones too, so the table is never left partly corrected.
    if (!done) {
      (void)tx.Rollback();
      return base::Fail(done.error());
    }
    // Adds 0 when the row no longer meets the WHERE clause, so skipped photos are not counted.
    changed += done->rows_affected;
  }
  TRY(tx.Commit());
  return changed;
}

}  // namespace internal

base::Result<std::int64_t> DateFromNames(db::DB& db, const base::Cancel& cancel) {
  return internal::DateFromNames(db, cancel, nullptr);
}

}  // namespace scanner
