// Events to the page: the event names, and the progress records they carry with their JSON forms.
//
// Only the application service and the menu emit events (through shell::Context::Emit); nothing
// below the service talks to the page. Every record here has all its keys in the JSON except the
// `error` keys of ScanProgress and MapsProgress, which are left out when empty. Texts are never
// null, counts are 64-bit integers. The records are plain values, safe to copy between threads.
//
// ScanProgress and MapsProgress mirror the scanner's and the map download's own progress
// records field for field; the service copies them over when it emits, so that the page's JSON
// is defined in this one place.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace app {

// The eleven event names.
inline constexpr std::string_view kEventScanProgress = "scan:progress";
inline constexpr std::string_view kEventDescribeProgress = "describe:progress";
inline constexpr std::string_view kEventLibraryChanged = "library:changed";
inline constexpr std::string_view kEventPeopleChanged = "people:changed";
inline constexpr std::string_view kEventPeopleIndex = "people:index";
inline constexpr std::string_view kEventFacesEngine = "faces:engine";
inline constexpr std::string_view kEventTagsChanged = "tags:changed";
inline constexpr std::string_view kEventBackupProgress = "backup:progress";
inline constexpr std::string_view kEventMapsProgress = "maps:progress";
inline constexpr std::string_view kEventUpdateProgress = "update:progress";
inline constexpr std::string_view kEventMenu = "menu";

// One scan job's state and counters ("scan:progress").
struct ScanProgress {
  std::int64_t job_id = 0;
  std::int64_t root_id = 0;
  std::string root;
  std::string state;  // empty before the first state is set
  std::int64_t found = 0;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t new_files = 0;
  std::int64_t changed = 0;
  std::int64_t moved = 0;
  std::int64_t missing = 0;
  std::int64_t faces = 0;
  std::int64_t in_cloud = 0;
  std::string error;  // only in the final report of a failed job
};

// The describe pass ("describe:progress", App.Describing). An empty state reads as "idle".
struct DescribeProgress {
  std::string state;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// The people index ("people:index", App.PeopleIndexStatus).
struct PeopleIndexProgress {
  std::uint64_t sequence = 0;
  std::string state;  // "idle", "queued", "running", "failed"; empty reads as "idle"
  std::string stage;
  double percent = 0;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t remaining_seconds = -1;
  bool pending = false;
  std::string error;
};

// The face engine's state ("faces:engine", App.FaceEngine).
struct FaceEngineInfo {
  bool ready = false;
  std::string provider;
  std::string model;
  std::string error;
};

// A backup being written ("backup:progress"): bytes done and expected.
struct BackupProgress {
  std::string state;  // "running", "done", "failed"
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// The map download ("maps:progress").
struct MapsProgress {
  std::string state;  // "planning", "downloading", "done", "failed", "cancelled"
  std::int64_t tiles = 0;
  std::int64_t done = 0;
  std::int64_t bytes = 0;
  std::string error;
};

// An update download ("update:progress"): bytes done and expected.
struct UpdateProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
};

nlohmann::json ToJson(const ScanProgress& p);
nlohmann::json ToJson(const DescribeProgress& p);
nlohmann::json ToJson(const PeopleIndexProgress& p);
nlohmann::json ToJson(const FaceEngineInfo& p);
nlohmann::json ToJson(const BackupProgress& p);
nlohmann::json ToJson(const MapsProgress& p);
nlohmann::json ToJson(const UpdateProgress& p);

// The text handed to the page for an event value: compact JSON written as every answer to the
// page is (base/path_text.h), so that a file name from an old disk that is not UTF-8 reaches the
// page in the form it hands back, encoding never fails and the page always receives valid JSON.
std::string EventText(const nlohmann::json& data);

}  // namespace app
