// people::Grouper: the people engine of one library. It turns the stored face embeddings into
// named people (automatic matches) and unnamed groups, screens faces for use, answers the People
// screens' queries and carries out the user's corrections.
//
//   people::Grouper grouper(db);
//   grouper.Screen(cancel, face_path, progress);     // back-fill checks, before every run
//   auto stats = grouper.RunContext(cancel, progress);  // snapshot, compute, save (retried)
//   auto id = grouper.NameGroup(7, "Anna");           // one action = one transaction
//
// A run is optimistic: it takes a consistent snapshot under `mu_`, computes without any lock
// (minutes on a large library), and saves under `mu_` in one write transaction only when neither
// an action of this object (`revision_`) nor any other writer (recognition_inputs.generation,
// counted by triggers) changed an input meanwhile; otherwise it waits for quiet and starts over.
//
// Thread-safety: every method may be called from any thread. Actions serialise on `mu_`; runs on
// `run_mu_`; queries, Rename and SetHidden take no lock of ours (the single writer connection
// orders the writes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "db/db.h"
#include "people/compute.h"
#include "people/people.h"

namespace people {

// Texts the user sees.
inline constexpr char kEnterName[] = "enter a name";
inline constexpr char kNameTooLong[] = "that name is too long";
inline constexpr char kNoFacesChosen[] = "no faces chosen";
inline constexpr char kNothingToUndo[] = "nothing to undo";
inline constexpr char kChooseDifferent[] = "choose a different person";
inline constexpr char kNoSuchPerson[] = "that person no longer exists";
inline constexpr char kGroupChanged[] = "that group has changed; reopen People and try again";
inline constexpr char kNameTaken[] = "someone already has that name; merge them instead";
inline constexpr base::ErrorKind kNameTakenKind{"name taken"};

// The settings of the space faces are grouped in: the table of `face_model`'s embedder when it is
// not empty (the loaded face engine's "yunet-2023mar+sface-2021dec"), else of the embedder most
// faces with an embedding come from (SFace's when there are none); Settings::model names that
// embedder. Read inside `tx`.
base::Result<Settings> StoredSettings(db::Tx& tx, std::string_view face_model = {});

// The path of a face's stored crop.
using FacePathFn = std::function<std::string(std::int64_t face_id)>;

class Grouper {
 public:
  explicit Grouper(db::DB& db);
  Grouper(const Grouper&) = delete;
  Grouper& operator=(const Grouper&) = delete;

  // The face engine's model text ("yunet-2023mar+mobilefacenet-112"): from now on only faces of
  // its embedder take part in grouping, learning, matching and splits; faces of another embedder
  // keep their person, group and decisions until they are re-embedded. Empty: the embedder most
  // stored faces come from.
  void SetFaceModel(std::string model);
  std::string FaceModel() const;

  // --- recognition runs (grouper.cpp) ---

  // One run with a cancel that never fires and no progress.
  base::Result<Stats> Run();
  // One recognition run, retried after quiet until it saves, fails otherwise, or is cancelled.
  base::Result<Stats> RunContext(const base::Cancel& cancel, const ProgressFn& progress = {});
  // Whether the stored result is current (generation and fingerprint match).
  base::Result<bool> Current();
  // Forgets every cached and stored intermediate result; the next run recomputes from scratch.
  base::Status Invalidate();

  // --- screening (screen.cpp) ---

  // Back-fills the download mark of unchecked photos and the people exclusion of unchecked faces.
  base::Status Screen(const base::Cancel& cancel, const FacePathFn& face_path,
                      const ProgressFn& progress = {});

  // --- review actions (actions.cpp); each is one transaction ---

  base::Result<std::int64_t> NameFaces(std::span<const std::int64_t> ids, std::string_view name);
  base::Result<std::pair<std::int64_t, Split>> MoveSplit(std::span<const std::int64_t> ids,
                                                         std::string_view name);
  base::Result<std::int64_t> NameGroup(std::int64_t group, std::string_view name);
  base::Status AssignFaces(std::span<const std::int64_t> ids, std::int64_t person);
  base::Status Review(std::int64_t person, std::span<const std::int64_t> confirmed,
                      std::span<const std::int64_t> removed);
  base::Result<Split> ReviewSplit(std::int64_t person, std::span<const std::int64_t> confirmed,
                                  std::span<const std::int64_t> removed);
  base::Status Unreview(std::int64_t person, std::span<const std::int64_t> ids,
                        std::span<const std::int64_t> confirmed_earlier);
  base::Status RemoveFaces(std::span<const std::int64_t> ids);
  base::Status Ungroup(std::int64_t person);
  base::Status DissolveGroup(std::int64_t group, std::span<const std::int64_t> ids);
  base::Status TakeOut(std::span<const std::int64_t> ids);
  base::Status Regroup(std::span<const std::int64_t> ids);  // empty = every loose face
  base::Status NotAFace(std::span<const std::int64_t> ids);
  base::Status Merge(std::int64_t from, std::int64_t into);
  base::Status Rename(std::int64_t person, std::string_view name);  // plain transaction
  base::Status SetHidden(std::int64_t person, bool hidden);         // plain transaction

  // --- queries (queries.cpp); reader pool, no lock ---

  base::Result<people::Overview> Overview();
  base::Result<std::vector<Face>> Faces(std::string_view kind, std::int64_t id);
  base::Result<Person> NextToConfirm(std::int64_t skip);
  base::Result<std::vector<Person>> Names();

  // --- for tests and benchmarks ---

  void SetQuiet(std::chrono::steady_clock::duration quiet) { quiet_ = quiet; }
  std::uint64_t Revision();
  std::int64_t Comparisons() const { return comparisons_.load(); }
  // The settings the stored faces call for (the table of their most common embedder).
  base::Result<Settings> CurrentSettings();

 private:
  struct InputRevision {
    std::uint64_t corrections = 0;
    std::int64_t generation = 0;
    std::string fingerprint;
    bool clean = false;
  };

  // Recognition runs (grouper.cpp). An attempt is snapshot, calculation and save; kSuperseded
  // from any of them sends RunContext back to the snapshot after quiet.
  struct Snapshot;    // what one attempt loaded
  struct EdgeDelta;   // the edge-cache changes of one graph build
  struct Clustering;  // the labels of a pool and the edge-cache changes, if any
  base::Result<Stats> Attempt(const base::Cancel& cancel, const ProgressFn& progress);
  base::Result<Snapshot> TakeSnapshot(const base::Cancel& cancel);
  base::Status WaitForQuiet(const base::Cancel& cancel);
  base::Result<Stats> Calculate(const base::Cancel& cancel, const ProgressFn& progress,
                                Snapshot& snapshot);
  base::Result<Clustering> ClusterStored(const base::Cancel& cancel, const ProgressFn& progress,
                                         std::span<FaceRecord* const> pool,
                                         const Settings& settings);
  base::Result<Clustering> BuildGraph(const base::Cancel& cancel, const ProgressFn& progress,
                                      std::span<FaceRecord* const> pool, const Settings& settings);
  base::Status Save(const base::Cancel& cancel, const ProgressFn& progress, Snapshot& snapshot,
                    const EdgeDelta* delta);

  // Runs `body` as one action: under mu_, in a write transaction, then covers, persons without
  // faces deleted, the generation bumped, commit, revision_ incremented.
  base::Status Act(const std::function<base::Status(db::Tx&)>& body);
  // Runs `body` in a plain write transaction: no lock, no generation or revision change.
  base::Status Edit(const std::function<base::Status(db::Tx&)>& body);

  // The settings of the space this grouper works in now (StoredSettings with FaceModel()).
  base::Result<Settings> SpaceSettings(db::Tx& tx) const;

  db::DB& db_;
  mutable std::mutex model_mu_;
  std::string face_model_;  // guarded by model_mu_
  std::mutex mu_;      // every write of people data made through this object; snapshot; save
  std::mutex run_mu_;  // one run at a time
  std::uint64_t revision_ = 0;  // guarded by mu_

  // Cache of the last full clustering; touched only by the running run (under run_mu_).
  std::vector<std::int64_t> graph_ids_;
  // XXH64 of each embedding's bytes, standing for the embedding itself: a copy of every
  // embedding would hold a large library's pool in memory twice between runs.
  std::vector<std::uint64_t> graph_hashes_;
  std::vector<std::uint32_t> labels_;
  double cluster_threshold_ = 0;
  std::atomic<bool> rebuild_{false};
  // Counts Invalidate calls: a clustering clears rebuild_ only if none came since its graph
  // build began.
  std::atomic<std::uint64_t> invalidations_{0};

  // The sure-match results of the last matching, one per face it tested, so that a run after a
  // change that leaves the learned persons alone tests only new and changed faces. A result holds
  // while its face's embedding and rejections (by hash) and `memo_known_` (a hash of all that
  // Learn took and the thresholds) are the same and no Invalidate came since it was made.
  // Touched only by the running run (under run_mu_).
  struct MatchMemo {
    std::int64_t id = 0;
    std::uint64_t emb = 0;    // hash of the embedding
    std::uint64_t taken = 0;  // hash of the persons it was taken off
    std::int64_t person = 0;
    double score = 0;
  };
  std::vector<MatchMemo> memo_;  // ascending id
  std::uint64_t memo_known_ = 0;
  std::uint64_t memo_invalidations_ = 0;
  base::Status MatchPool(const base::Cancel& cancel, const ProgressFn& progress,
                         std::span<FaceRecord* const> pool, const Known& known,
                         const Rejections& rejections, const Settings& settings);

  std::chrono::steady_clock::duration quiet_ = std::chrono::seconds(2);
  std::atomic<std::int64_t> comparisons_{0};

  friend class GrouperInternals;  // the implementation files' shared helpers
};

}  // namespace people
