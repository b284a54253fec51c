// The JSON forms of App's records, with the keys the page reads. Lists are [] when empty, and a
// missing position is null, never 0.
#include <nlohmann/json.hpp>

#include "app.h"
#include "base/json.h"

namespace app {

nlohmann::json ToJson(const RootInfo& r) {
  // The options go through their encoded text and back so that the page gets a nested object, not
  // a string of JSON; text that does not parse becomes {}.
  auto options = base::ParseJson(scanner::EncodeOptions(r.options));
  // As App::Roots counts them, skipped and inCloud do not overlap: 10 skipped photos of which 4
  // carry the cloud-only marker give skipped 6 and inCloud 4. The failed count also includes
  // unreadable paths.
  return {{"id", r.id},
          {"path", r.path},
          {"lastScanAt", r.last_scan_at},
          {"options", options ? *options : nlohmann::json::object()},
          {"reachable", r.reachable},
          {"done", r.done},
          {"pending", r.pending},
          {"failed", r.failed},
          {"skipped", r.skipped},
          {"missing", r.missing},
          {"faces", r.faces},
          {"inCloud", r.in_cloud},
          {"needFaces", r.need_faces}};
}

// In the records App::Jobs fills, finishedAt is 0 until the job has a finishing time, and partOf
// is the path of the outer root, or empty for a root that has none.
nlohmann::json ToJson(const JobInfo& j) {
  return {{"id", j.id},
          {"rootId", j.root_id},
          {"root", j.root},
          {"state", j.state},
          {"progress", j.progress},
          {"total", j.total},
          {"found", j.found},
          {"inCloud", j.in_cloud},
          {"createdAt", j.created_at},
          {"finishedAt", j.finished_at},
          {"error", j.error},
          {"partOf", j.part_of}};
}

// The id is negative for an unreadable path, so it must not be used as a photo's id; such an entry
// has retryAfter 0.
nlohmann::json ToJson(const Problem& p) {
  return {{"id", p.id},
          {"path", p.path},
          {"status", p.status},
          {"error", p.error},
          {"retryAfter", p.retry_after}};
}

nlohmann::json ToJson(const scanner::Volume& v) {
  return {{"path", v.path}, {"name", v.name}, {"internal", v.internal}};
}

nlohmann::json ToJson(const DeepScanInfo& d) {
  // Started as an array because a default json value is null, which is what the page would get
  // when there are no volumes.
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto& v : d.volumes) volumes.push_back(ToJson(v));
  return {{"fullDiskAccess", d.full_disk_access}, {"home", d.home}, {"volumes", volumes}};
}

nlohmann::json ToJson(const scanner::CacheUsage& c) {
  return {
      {"rootId", c.root_id}, {"thumbnailBytes", c.thumbnail_bytes}, {"faceBytes", c.face_bytes}};
}

nlohmann::json ToJson(const FaceInfo& f) {
  // Four bare numbers in braces become a JSON array, while the outer pairs, each led by a string,
  // become an object.
  return {{"id", f.id},         {"box", {f.box[0], f.box[1], f.box[2], f.box[3]}},
          {"score", f.score},   {"quality", f.quality},
          {"person", f.person}, {"personId", f.person_id},
          {"by", f.by},         {"group", f.group}};
}

nlohmann::json ToJson(const library::TagCount& t) {
  return {{"id", t.id}, {"name", t.name}, {"count", t.count}};
}

nlohmann::json ToJson(const PhotoDetail& p) {
  nlohmann::json faces = nlohmann::json::array();
  for (const auto& f : p.faces) faces.push_back(ToJson(f));
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& t : p.tags) tags.push_back(ToJson(t));
  // Latitude and longitude are tested for presence, not value, so a photo on the equator keeps lat
  // 0 while one without a position gets null. Each is decided by itself.
  return {{"id", p.id},
          {"path", p.path},
          {"name", p.name},
          {"dir", p.dir},
          {"size", p.size},
          {"width", p.width},
          {"height", p.height},
          {"takenAt", p.taken_at},
          {"camera", p.camera},
          {"lat", p.lat ? nlohmann::json(*p.lat) : nlohmann::json(nullptr)},
          {"lon", p.lon ? nlohmann::json(*p.lon) : nlohmann::json(nullptr)},
          {"status", p.status},
          {"kind", p.kind},
          {"duration", p.duration},
          {"liveId", p.live_id},
          {"analysed", p.analysed},
          {"faces", faces},
          {"tags", tags}};
}

nlohmann::json ToJson(const AboutInfo& a) {
  return {{"version", a.version}, {"system", a.system}, {"arch", a.arch}, {"release", a.release}};
}

// Copies field by field, so a counter added to scanner::Progress reaches the event only once it is
// assigned here too.
ScanProgress ToEvent(const scanner::Progress& p) {
  ScanProgress e;
  e.job_id = p.job_id;
  e.root_id = p.root_id;
  e.root = p.root;
  e.state = p.state;
  e.found = p.found;
  e.total = p.total;
  e.done = p.done;
  e.failed = p.failed;
  e.skipped = p.skipped;
  e.new_files = p.nnew;
  e.changed = p.changed;
  e.moved = p.moved;
  e.missing = p.missing;
  e.faces = p.faces;
  e.in_cloud = p.in_cloud;
  e.error = p.error;
  return e;
}

}  // namespace app
