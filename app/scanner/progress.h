// Progress: one scan job's state and counters, as sent to the progress hook and, by the
// application, to the page with "scan:progress". A plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace scanner {

// Job states, the `state` column of `jobs` and Progress::state.
inline constexpr const char kQueued[] = "queued";
inline constexpr const char kWalking[] = "walking";
inline constexpr const char kRunning[] = "running";
inline constexpr const char kPaused[] = "paused";
inline constexpr const char kDone[] = "done";
inline constexpr const char kFailed[] = "failed";
inline constexpr const char kCancelled[] = "cancelled";

struct Progress {
  int64_t job_id = 0;
  int64_t root_id = 0;  // the top-level root the job's photos belong to
  std::string root;     // the job's own folder
  std::string state;    // empty before the first state is set
  int64_t found = 0;    // regular files of wanted types the walk met
  int64_t total = 0;    // files selected for processing
  int64_t done = 0;     // results received by the writer, failed ones included
  int64_t failed = 0;
  int64_t skipped = 0;  // always 0: processing yields only done and failed results
  int64_t nnew = 0;     // rows inserted by the walk
  int64_t changed = 0;  // known files found changed by the walk
  int64_t moved = 0;
  int64_t missing = 0;
  int64_t faces = 0;
  int64_t in_cloud = 0;
  std::string error;  // the failed job's error text, only in the final report

  friend bool operator==(const Progress&, const Progress&) = default;
};

// {"jobId":..,"rootId":..,"root":..,"state":..,"found":..,"total":..,"done":..,"failed":..,
//  "skipped":..,"new":..,"changed":..,"moved":..,"missing":..,"faces":..,"inCloud":..,"error":..}
// with "error" left out when empty.
nlohmann::ordered_json ToJson(const Progress& progress);

}  // namespace scanner
