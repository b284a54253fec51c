// Event splitting and labels of the "event" grouping.
#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <map>

#include "library/sections.h"

namespace library {
namespace {

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Local calendar fields of a time. localtime_r fills the caller's struct, so two results can be
// held at once, as EventLabel does.
std::tm Local(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string Date(const std::tm& tm) {
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

// "9:05 AM"
std::string TimeOfDay(int64_t t) {
  std::tm tm = Local(t);
  // Hours 0 and 12 both give 0 here and are shown as 12; 13 gives 1.
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02} {}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace

// Great-circle distance by the haversine formula; 12742 is the mean diameter of the Earth in km.
// One degree of latitude gives 12742 * asin(sin(0.5°)), about 111 km.
double HaversineKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = M_PI / 180.0;
  double dlat = (lat2 - lat1) * kRad;
  double dlon = (lon2 - lon1) * kRad;
  double a = std::pow(std::sin(dlat / 2), 2) +
             std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::pow(std::sin(dlon / 2), 2);
  // Rounding can push a a hair past 1 for antipodal points; asin would give NaN.
  return 12742.0 * std::asin(std::sqrt(std::min(1.0, a)));
}

// Names a date only as far as the two ends differ, in local time: "5 May 2024", "5–7 May 2024",
// "30 April – 2 May 2024", or both dates in full across a new year.
std::string EventLabel(int64_t start, int64_t end) {
  std::tm a = Local(start), b = Local(end);
  if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) return Date(a);
  if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon) {
    return fmt::format("{}\u2013{}", a.tm_mday, Date(b));
  }
  if (a.tm_year == b.tm_year) {
    return fmt::format("{} {} \u2013 {}", a.tm_mday, kMonths[a.tm_mon], Date(b));
  }
  return fmt::format("{} \u2013 {}", Date(a), Date(b));
}

// Expects shots in ascending time: the gap is a signed difference, so a step back in time opens no
// event by itself. The sections come back latest first.
std::vector<Section> Events(std::span<const EventShot> shots) {
  struct Event {
    Section section;
    int64_t start = 0;
  };
  std::vector<Event> events;
  std::vector<int64_t> current;
  int64_t start = 0, previous = 0;
  bool has_place = false;
  double last_lat = 0, last_lon = 0;

  auto close = [&] {
    events.push_back({{EventLabel(start, previous), std::move(current)}, start});
    // A moved-from vector has no promised content, and the loop tells a new event by `current`
    // being empty.
    current.clear();
    has_place = false;
  };

  for (const EventShot& shot : shots) {
    bool placed = shot.lat.has_value() && shot.lon.has_value();
    bool far = has_place && placed &&
               HaversineKm(last_lat, last_lon, *shot.lat, *shot.lon) > kEventKilometres;
    // Closing comes before `previous` and the last position take this shot's values, since the
    // label of the closed event ends at `previous`.
    if (!current.empty() && (shot.taken_at - previous > kEventGapSeconds || far)) close();
    if (current.empty()) start = shot.taken_at;
    current.push_back(shot.id);
    if (placed) {
      last_lat = *shot.lat;
      last_lon = *shot.lon;
      has_place = true;
    }
    previous = shot.taken_at;
  }
  if (!current.empty()) close();

  std::map<std::string, int> uses;
  // All labels are counted before the first one changes, so both of two events on one day get
  // their starting time.
  for (const Event& e : events) ++uses[e.section.label];
  for (Event& e : events) {
    if (uses[e.section.label] >= 2) e.section.label += ", from " + TimeOfDay(e.start);
  }

  std::vector<Section> out;
  out.reserve(events.size());
  for (auto it = events.rbegin(); it != events.rend(); ++it) out.push_back(std::move(it->section));
  return out;
}

}  // namespace library
