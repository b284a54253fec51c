/*
 * Turns the progress records into the JSON objects the page reads, and writes such a value as the
 * text of an event. Each conversion depends on its argument alone and shares no state. The key
 * names set here are what the page sees and can differ from the fields, as new_files becomes
 * "new".
 */
#include "events.h"

#include "base/path_text.h"

namespace app {

namespace {

// The state texts the page expects for a record whose state was never set.
std::string OrIdle(const std::string& state) { return state.empty() ? "idle" : state; }

}  // namespace

nlohmann::json ToJson(const ScanProgress& p) {
  // nlohmann::json makes an object of a braced list only when every element is a pair starting
  // with a string; one entry of another shape would turn the whole value into an array. The state
  // goes out as it is, so an unset one stays "" here and does not become "idle".
  nlohmann::json j = {
      {"jobId", p.job_id},    {"rootId", p.root_id}, {"root", p.root},        {"state", p.state},
      {"found", p.found},     {"total", p.total},    {"done", p.done},        {"failed", p.failed},
      {"skipped", p.skipped}, {"new", p.new_files},  {"changed", p.changed},  {"moved", p.moved},
      {"missing", p.missing}, {"faces", p.faces},    {"inCloud", p.in_cloud},
  };
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

nlohmann::json ToJson(const DescribeProgress& p) {
  return {{"state", OrIdle(p.state)}, {"done", p.done}, {"total", p.total}};
}

nlohmann::json ToJson(const PeopleIndexProgress& p) {
  return {
      {"sequence", p.sequence},
      {"state", OrIdle(p.state)},
      {"stage", p.stage},
      {"percent", p.percent},
      {"done", p.done},
      {"total", p.total},
      {"remainingSeconds", p.remaining_seconds},
      {"pending", p.pending},
      {"error", p.error},
  };
}

nlohmann::json ToJson(const FaceEngineInfo& p) {
  return {{"ready", p.ready}, {"provider", p.provider}, {"model", p.model}, {"error", p.error}};
}

nlohmann::json ToJson(const BackupProgress& p) {
  return {{"state", p.state}, {"done", p.done}, {"total", p.total}};
}

nlohmann::json ToJson(const MapsProgress& p) {
  nlohmann::json j = {{"state", p.state}, {"tiles", p.tiles}, {"done", p.done}, {"bytes", p.bytes}};
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

nlohmann::json ToJson(const UpdateProgress& p) { return {{"done", p.done}, {"total", p.total}}; }

std::string EventText(const nlohmann::json& data) {
  return base::PageJsonText(data);
}

}  // namespace app
