// The people engine's records and tunables: what a recognition run reports and returns, what the
// People screens read, and the thresholds that belong to each face embedder.
//
// Thresholds are a property of the embedder that produced the stored embeddings, not of the
// program: SFace's similarities and MobileFaceNet's sit in different ranges, and an embedding
// means nothing beside one of another embedder, even of the same length. The grouper works in the
// space of one embedder: the face engine's when one is loaded, else the one most stored faces come
// from. Only faces of that embedder are compared, learned from or matched; the others keep what
// they have until they are re-embedded. The settings fingerprint carries every value in use and
// the embedder, so a change of embedder (or of a value) makes the stored grouping stale and the
// next run recomputes it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace people {

// A save found that an input changed after the snapshot. Never leaves Grouper::RunContext.
inline constexpr base::ErrorKind kSuperseded{"superseded"};
inline constexpr char kSupersededText[] = "recognition input snapshot superseded";

// Fixed numbers of the algorithm (not per embedder).
inline constexpr int kAlgorithmVersion = 4;
inline constexpr int kScorePhotos = 3;          // photos of a person's score
inline constexpr int kMaxExamples = 400;        // confirmed examples kept per person
inline constexpr int kMaxPasses = 30;           // label-propagation passes
inline constexpr int kKeptNeighbours = 256;     // capped comparison: neighbours kept per face
inline constexpr int kCandidateNeighbours = 1024;  // capped comparison: list length before a cut

// The tunable settings of one embedder.
struct Settings {
  std::string embedder;                  // "sface", "mobilefacenet"
  double cluster_edge_threshold = 0.55;  // minimum similarity of a graph edge
  double min_face_quality = 0.45;        // pool, learning and regrouping floor
  int min_group_size = 3;                // smallest unnamed group
  double sure_threshold = 0.65;          // minimum person score of an automatic match
  double sure_margin = 0.15;             // lead over the second person; flagged-test margin
  double flagged_threshold = 0.5;        // similarity to a face taken off that makes one suspect
  double split_margin = 0.05;            // margin of the split test
  bool ask_to_confirm = true;            // automatic matches wait for the user's confirmation
  std::int64_t max_compared_edges = 100'000'000;
  std::int64_t max_stored_edges = 2'000'000;
  // The embedder whose faces take part (the part of faces.model after "+", "sface-2021dec");
  // empty when no face has an embedding. Set by the grouper, not by the tables.
  std::string model;
};

// SFace's table: the values the grouping was designed with.
const Settings& SFaceSettings();
// MobileFaceNet's table (512-d, measured on labelled photos: same person 0.54-0.76 on average,
// different people 0.01-0.04, highest 0.36).
const Settings& MobileFaceNetSettings();
// The table for a stored face model text ("yunet-2023mar+mobilefacenet-112"): MobileFaceNet's when
// the text names it, SFace's otherwise (also for an empty text).
const Settings& SettingsFor(std::string_view face_model);

// "v4 cluster=0.55 sure=0.65/0.15 flag=0.5 ask=true quality=0.45 group=3 photos=3" for SFace;
// tables other than SFace's also carry their split margin and name, so that no two tables share
// a fingerprint, and an embedder other than SFace is named too (" model=mobilefacenet-112").
std::string Fingerprint(const Settings& settings);
// "v4 cluster=0.55 dim=128": the settings of the stored face links.
std::string EdgeFingerprint(const Settings& settings, std::size_t dim);

// Result of a run (all zero when the stored result was current).
struct Stats {
  std::int64_t assigned = 0;  // pool faces given an automatic match
  std::int64_t groups = 0;    // unnamed groups formed
  std::int64_t grouped = 0;   // faces in those groups
  friend bool operator==(const Stats&, const Stats&) = default;
};

// One progress step of a run or a screening. Never reaches the page itself.
struct Progress {
  std::string stage;
  std::int64_t done = 0;
  std::int64_t total = 0;
};
// May be empty (nothing is reported). Called on whatever thread did the work.
using ProgressFn = std::function<void(const Progress&)>;
// Calls `progress` when it is not empty.
void Report(const ProgressFn& progress, std::string_view stage, std::int64_t done,
            std::int64_t total);

// Faces that left a person together with the chosen ones (JSON "waiting", "confirmed").
struct Split {
  std::vector<std::int64_t> waiting;    // were waiting matches
  std::vector<std::int64_t> confirmed;  // were confirmed earlier
  void Add(const Split& other);
};

// --- what the People screens read ---

struct Person {
  std::int64_t id = 0;
  std::string name;
  std::int64_t cover = 0;  // face id, 0 when none
  std::int64_t faces = 0;
  std::int64_t photos = 0;  // distinct photos
  std::int64_t auto_ = 0;   // matches waiting for confirmation (JSON "auto")
  bool hidden = false;
};

struct Group {
  std::int64_t id = 0;  // the group's cluster_id
  std::int64_t faces = 0;
  std::vector<std::int64_t> sample;  // up to 6 face ids, best quality first
};

struct Overview {
  std::vector<Person> people;
  std::vector<Group> groups;
  std::int64_t ungrouped = 0;  // usable faces with neither person nor group
  std::int64_t total = 0;      // all usable faces
};

struct Face {
  std::int64_t id = 0;
  std::int64_t photo = 0;
  std::int64_t taken_at = 0;     // Unix seconds, 0 when unknown
  std::int64_t modified_at = 0;  // whole seconds
  double quality = 0;
  std::string assigned_by;  // "user", "auto" or ""
  bool accepted = false;
  std::int64_t person = 0;
  double score = 0;  // an automatic match's score (-2 when none stored); 0 for other faces
};

nlohmann::json ToJson(const Stats& s);
nlohmann::json ToJson(const Split& s);
nlohmann::json ToJson(const Person& p);
nlohmann::json ToJson(const Group& g);
nlohmann::json ToJson(const Overview& o);
nlohmann::json ToJson(const Face& f);

}  // namespace people
