// Capture times read from file names, for photos whose metadata carries none: messaging-app names
// ("IMG-20190704-WA0001.jpg", "WhatsApp Image 2021-03-04 at 21.15.22.jpeg"), screenshot names
// ("Screenshot 2020-11-05 at 12.03.09 PM.png", and the Linux desktops' "Screenshot from
// 2023-03-05 10-22-11.png" and "Screenshot_20230305_102211.png") and camera-style names
// ("PXL_20230115_093012345.jpg"). Also the order in which a scan chooses a capture time, and the
// back-fill that corrects photos already stored with their modification time as the capture time.
//
// Names are read without regard to the locale; times are built in the computer's local time zone.
// NameDate and TakenAt keep no state and are safe from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "db/db.h"

namespace scanner {

// The date and time that the base name of `path` carries, or nothing: no pattern matches, the
// first matching pattern's values are impossible (month 13, 31 April, 13 PM, a year before 1990),
// or the time lies more than 48 hours after `now`. Names without a time of day give noon.
std::optional<std::chrono::sys_seconds> NameDate(std::string_view path,
                                                 std::chrono::system_clock::time_point now);

// The capture time in Unix seconds: the metadata's when there is one, else the file name's, else
// the modification time (`mtime_ns`, Unix nanoseconds) rounded down to whole seconds.
std::int64_t TakenAt(std::string_view path, std::optional<std::chrono::sys_seconds> metadata,
                     std::int64_t mtime_ns);

// Gives done photos whose capture time is exactly their modification time in seconds the date their
// file name carries, in one transaction. A photo whose row changed its path or capture time since
// it was read (a scan meanwhile) keeps the scan's values. Answers how many photos were changed; a
// database error changes nothing and is returned.
base::Result<std::int64_t> DateFromNames(db::DB& db, const base::Cancel& cancel);

namespace internal {
// The same, calling `before_write` between reading the rows and writing (tests put a concurrent
// scan's write there).
base::Result<std::int64_t> DateFromNames(db::DB& db, const base::Cancel& cancel,
                                         const std::function<void()>& before_write);
}  // namespace internal

}  // namespace scanner
