// Photo sections: the labelled groups the library shows when grouped by kind of picture, camera,
// person or event. Every grouping starts from the browsing filter, so a section never holds a
// photo that the photo list of the same filter does not hold.
//
// No state: safe to use from any thread. Dates in labels are in the process's local time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/filter.h"

namespace db {
class DB;
}

namespace library {

struct Section {
  std::string label;
  std::vector<int64_t> ids;
  friend bool operator==(const Section&, const Section&) = default;
};

// The sections of grouping `group` ("type", "camera", "person", "event"); any other grouping has
// none. Fails with the database error.
base::Result<std::vector<Section>> Sections(db::DB& db, std::string_view group,
                                            const Filter& filter);

// Ids of the photos matching the filter and, when not empty, the extra condition, newest first.
// `extra` is a fixed SQL fragment of the caller over `photos p`, never text from outside.
base::Result<std::vector<int64_t>> Ids(db::DB& db, const Filter& filter, std::string_view extra);

// Events. A new event starts after more than kEventGapSeconds without a photo, or when a placed
// photo lies more than kEventKilometres from the last placed photo of the current event.
inline constexpr int64_t kEventGapSeconds = 21600;
inline constexpr double kEventKilometres = 50.0;

struct EventShot {
  int64_t id = 0;
  int64_t taken_at = 0;            // Unix seconds, > 0
  std::optional<double> lat, lon;  // degrees; placed only with both
};

// Great-circle distance in kilometres.
double HaversineKm(double lat1, double lon1, double lat2, double lon2);

// The events of dated shots in time order (oldest first): newest event first, ids within an event
// oldest first. Labels shared by two or more events carry their start time (", from 9:05 AM").
std::vector<Section> Events(std::span<const EventShot> shots);

// "7 March 2024", "3–5 March 2024", "28 March – 2 April 2024", "30 December 2023 – 2 January 2024".
std::string EventLabel(int64_t start, int64_t end);

}  // namespace library
