/*
 * Keeps the threshold tables of the two embedders, turns settings into fingerprint texts and
 * converts results to JSON. SettingsFor chooses a table from a stored model text; Fingerprint and
 * EdgeFingerprint then print the values in use, so a changed number gives a different text. The
 * tables are built once and handed out by const reference, so a caller that wants to set the model
 * has to work on a copy. The JSON of an overview is built from that of its people and groups.
 */
#include "people/people.h"

#include <fmt/format.h>

namespace people {
namespace {

// SFace's embedder name: the fingerprint of an SFace library stays what it always was.
constexpr std::string_view kSFaceName = "sface-2021dec";

}  // namespace

const Settings& SFaceSettings() {
  // The other values are the defaults of Settings, so editing a default there changes this table,
  // and also the fields that MobileFaceNet's table leaves out, such as the quality floor.
  static const Settings settings{.embedder = "sface"};
  return settings;
}

const Settings& MobileFaceNetSettings() {
  // Measured with faces aligned on five points, BGR, (x - 127.5) / 127.5: no false accept at 0.40
  // and above over 1,993 different-person pairs, while 93-100% of same-person pairs pass.
  static const Settings settings{
      .embedder = "mobilefacenet",
      .cluster_edge_threshold = 0.42,
      .sure_threshold = 0.50,
      .sure_margin = 0.15,
      .flagged_threshold = 0.40,
      .split_margin = 0.05,
  };
  return settings;
}

const Settings& SettingsFor(std::string_view face_model) {
  // A case-sensitive search anywhere in the text, so "yunet-2023mar+mobilefacenet-112" matches
  // through its second half.
  if (face_model.find("mobilefacenet") != std::string_view::npos) return MobileFaceNetSettings();
  return SFaceSettings();
}

std::string Fingerprint(const Settings& s) {
  std::string text = fmt::format(
      "v{} cluster={} sure={}/{} flag={} ask={} quality={} group={} photos={}", kAlgorithmVersion,
      s.cluster_edge_threshold, s.sure_threshold, s.sure_margin, s.flagged_threshold,
      s.ask_to_confirm, s.min_face_quality, s.min_group_size, kScorePhotos);
  // MobileFaceNet's text goes on after "photos=3" with " split=0.05 embedder=mobilefacenet";
  // SFace's gets no such tail.
  if (s.embedder != SFaceSettings().embedder) {
    text += fmt::format(" split={} embedder={}", s.split_margin, s.embedder);
  }
  // Tells apart two models that share one table; an empty model adds nothing.
  if (!s.model.empty() && s.model != kSFaceName) text += " model=" + s.model;
  return text;
}

// Leaves out the person thresholds: changing sure_threshold alters Fingerprint but not this text.
std::string EdgeFingerprint(const Settings& s, std::size_t dim) {
  return fmt::format("v{} cluster={} dim={}", kAlgorithmVersion, s.cluster_edge_threshold, dim);
}

void Report(const ProgressFn& progress, std::string_view stage, std::int64_t done,
            std::int64_t total) {
  if (progress) progress(Progress{std::string(stage), done, total});
}

// Appends behind what is already there, without removing duplicates.
void Split::Add(const Split& other) {
  waiting.insert(waiting.end(), other.waiting.begin(), other.waiting.end());
  confirmed.insert(confirmed.end(), other.confirmed.begin(), other.confirmed.end());
}

nlohmann::json ToJson(const Stats& s) {
  return {{"assigned", s.assigned}, {"groups", s.groups}, {"grouped", s.grouped}};
}

nlohmann::json ToJson(const Split& s) {
  // Empty lists go out as [] (the page reads both keys as arrays).
  return {{"waiting", nlohmann::json(s.waiting)}, {"confirmed", nlohmann::json(s.confirmed)}};
}

nlohmann::json ToJson(const Person& p) {
  return {{"id", p.id},         {"name", p.name},     {"cover", p.cover},  {"faces", p.faces},
          {"photos", p.photos}, {"auto", p.auto_},    {"hidden", p.hidden}};
}

nlohmann::json ToJson(const Group& g) {
  return {{"id", g.id}, {"faces", g.faces}, {"sample", nlohmann::json(g.sample)}};
}

nlohmann::json ToJson(const Overview& o) {
  // Starts as an array, since a default json value would go out as null when there are no people.
  nlohmann::json people = nlohmann::json::array();
  for (const Person& p : o.people) people.push_back(ToJson(p));
  nlohmann::json groups = nlohmann::json::array();
  for (const Group& g : o.groups) groups.push_back(ToJson(g));
  return {{"people", std::move(people)},
          {"groups", std::move(groups)},
          {"ungrouped", o.ungrouped},
          {"total", o.total}};
}

nlohmann::json ToJson(const Face& f) {
  return {{"id", f.id},
          {"photo", f.photo},
          {"takenAt", f.taken_at},
          {"modifiedAt", f.modified_at},
          {"quality", f.quality},
          {"assignedBy", f.assigned_by},
          {"accepted", f.accepted},
          {"person", f.person},
          {"score", f.score}};
}

}  // namespace people
