// Recognition runs: the snapshot, the calculation, the face graph with its stored edges, the
// clustering cache, the group ids and the save.
#include "people/grouper.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "faces/embedder.h"
#include "faces/model_name.h"

namespace people {

// What one attempt of a run loaded, under mu_, in one read transaction.
struct Grouper::Snapshot {
  InputRevision revision;
  Settings settings;
  std::vector<FaceRecord> faces;  // ascending id
  Rejections rejections;
  // The largest cluster_id of any face in the library, loaded or not: a new group id must not
  // collide with the id of a face the run leaves alone (a photo offline for a while, a rejected
  // face), or that face would rejoin a stranger's group when it comes back.
  std::int64_t max_cluster = 0;
};

// The edge-cache changes of one graph build, written by the save in its transaction.
struct Grouper::EdgeDelta {
  struct StoredEdge {
    std::int64_t a = 0, b = 0;  // face ids, a < b
    double w = 0;
  };
  bool reset = false;       // delete every stored edge and cover first
  std::string fingerprint;  // empty on a reset-only delta
  std::vector<std::int64_t> invalid;
  std::vector<std::pair<std::int64_t, std::string>> covered;  // face id, version
  std::vector<StoredEdge> added;

  static EdgeDelta ResetOnly() { return EdgeDelta{.reset = true}; }
  base::Status Apply(db::Tx& tx) const;
};

struct Grouper::Clustering {
  std::vector<std::uint32_t> labels;  // one per pool position
  std::optional<EdgeDelta> delta;     // none when the in-memory result was reused
};

namespace {

constexpr char kPart[] = "recognition";
// Corrupt rows are named one by one up to this many per attempt, then counted.
constexpr int kNamedSkips = 20;

constexpr char kLoadFaces[] =
    "SELECT f.id, f.photo_id, f.embedding, f.quality, COALESCE(f.person_id, 0), "
    "COALESCE(f.cluster_id, 0), COALESCE(f.assigned_by, ''), f.accepted, f.loose, f.match_score, "
    "i.version, f.model "
    "FROM faces f JOIN visible_photos p ON p.id = f.photo_id "
    "JOIN face_inputs i ON i.face_id = f.id "
    "WHERE f.rejected = 0 AND f.people_excluded = '' AND f.embedding IS NOT NULL "
    "AND p.status = 'done' AND substr(f.model, instr(f.model, '+') + 1) = ? ORDER BY f.id";

// The per-face writes of the save, guarded by the face's photo and input version so that a face
// the scanner changed after the snapshot is never given the stale result.
constexpr char kUpdateFace[] =
    "UPDATE faces SET person_id=?, cluster_id=?, assigned_by=?, accepted=? "
    "WHERE id=? AND photo_id=? AND (SELECT version FROM face_inputs WHERE face_id=faces.id)=?";
constexpr char kUpdateScore[] =
    "UPDATE faces SET match_score=? "
    "WHERE id=? AND photo_id=? AND (SELECT version FROM face_inputs WHERE face_id=faces.id)=?";

base::Error Superseded() { return base::Error(kSuperseded, kSupersededText); }

// A statement that must have changed exactly one row: any other count means an input changed
// since the snapshot.
base::Status RequireCurrent(const base::Result<db::ExecResult>& result) {
  if (!result) return base::Fail(result.error());
  if (result->rows_affected != 1) return base::Fail(Superseded());
  return base::Ok();
}

std::uint64_t EmbeddingHash(std::span<const float> emb) {
  return XXH64(emb.data(), emb.size_bytes(), 0);
}

// Everything a sure match depends on besides the face itself: the learned persons in id order
// (their photo count, each confirmed example's photo and embedding, each flagged embedding) and
// the thresholds of the test.
std::uint64_t KnownHash(const Known& known, const Settings& settings) {
  std::vector<std::uint64_t> parts;
  auto add_double = [&](double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    parts.push_back(bits);
  };
  add_double(settings.sure_threshold);
  add_double(settings.sure_margin);
  add_double(settings.flagged_threshold);
  for (std::int64_t id : known.ids) {
    const LearnedPerson& person = known.people.at(id);
    parts.push_back(static_cast<std::uint64_t>(id));
    parts.push_back(static_cast<std::uint64_t>(person.photos));
    parts.push_back(person.confirmed.size());
    for (const Example& ex : person.confirmed) {
      parts.push_back(static_cast<std::uint64_t>(ex.photo));
      parts.push_back(ex.emb.size());
      parts.push_back(EmbeddingHash(ex.emb));
    }
    parts.push_back(person.flagged.size());
    for (std::span<const float> emb : person.flagged) {
      parts.push_back(emb.size());
      parts.push_back(EmbeddingHash(emb));
    }
  }
  return XXH64(parts.data(), parts.size() * sizeof(std::uint64_t), 0);
}

// The persons a face was taken off, in any order: 0 for none.
std::uint64_t TakenHash(const std::unordered_set<std::int64_t>& taken) {
  std::vector<std::int64_t> sorted(taken.begin(), taken.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted.empty() ? 0 : XXH64(sorted.data(), sorted.size() * sizeof(std::int64_t), 1);
}

// Runs `insert` ("INSERT ... VALUES") for `count` rows of `width` values, which row(i, args)
// appends: kBatchRows rows per statement, the rest one by one (so only two statement texts are
// ever prepared). A statement per row costs more than the insert itself when a whole graph is
// stored.
constexpr std::size_t kBatchRows = 128;

template <typename Row>
base::Status InsertRows(db::Tx& tx, std::string_view insert, int width, std::size_t count,
                        Row&& row) {
  std::string tuple = "(?";
  for (int k = 1; k < width; ++k) tuple += ",?";
  tuple += ")";
  std::string batch(insert);
  for (std::size_t r = 0; r < kBatchRows; ++r) batch += (r == 0 ? " " : ",") + tuple;
  const std::string single = std::string(insert) + " " + tuple;
  std::vector<db::Arg> args;
  args.reserve(kBatchRows * static_cast<std::size_t>(width));
  std::size_t i = 0;
  for (; i + kBatchRows <= count; i += kBatchRows) {
    args.clear();
    for (std::size_t r = 0; r < kBatchRows; ++r) row(i + r, args);
    TRY(tx.Exec(batch, std::span<const db::Arg>(args)));
  }
  for (; i < count; ++i) {
    args.clear();
    row(i, args);
    TRY(tx.Exec(single, std::span<const db::Arg>(args)));
  }
  return base::Ok();
}

std::optional<std::int64_t> NullIfZero(std::int64_t v) {
  return v == 0 ? std::nullopt : std::optional<std::int64_t>(v);
}

// Waits for `wait` or until `cancel` fires, whichever comes first.
base::Status Pause(const base::Cancel& cancel, std::chrono::steady_clock::duration wait) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto until = std::chrono::steady_clock::now() + wait;
  if (cancel.deadline() && *cancel.deadline() < until) until = *cancel.deadline();
  cv.wait_until(lock, cancel.token(), until, [] { return false; });
  return cancel.Check();
}

// Logs the faces an attempt leaves out because their stored embedding is unusable.
class SkipLog {
 public:
  void Add(std::int64_t face, std::string_view why) {
    if (++count_ <= kNamedSkips) base::Log(kPart, "face {}: {}", face, why);
  }
  ~SkipLog() {
    if (count_ > kNamedSkips) {
      base::Log(kPart, "{} more faces with unusable embeddings left out", count_ - kNamedSkips);
    }
  }

 private:
  int count_ = 0;
};

}  // namespace

base::Result<Settings> StoredSettings(db::Tx& tx, std::string_view face_model) {
  std::string embedder(faces::EmbedderOf(face_model));
  if (embedder.empty()) {
    auto row =
        tx.QueryRow(fmt::format("SELECT {0} AS e FROM faces WHERE embedding IS NOT NULL GROUP BY e "
                                "ORDER BY COUNT(*) DESC, e LIMIT 1",
                                faces::EmbedderOfSql("model")));
    if (!row) {
      if (row.error().Is(base::kNoRows)) return SFaceSettings();
      return base::Fail(row.error());
    }
    embedder = row->Text(0);
  }
  Settings settings = SettingsFor(embedder);
  settings.model = std::move(embedder);
  return settings;
}

Grouper::Grouper(db::DB& db) : db_(db) {}

void Grouper::SetFaceModel(std::string model) {
  std::lock_guard lock(model_mu_);
  face_model_ = std::move(model);
}

std::string Grouper::FaceModel() const {
  std::lock_guard lock(model_mu_);
  return face_model_;
}

base::Result<Settings> Grouper::SpaceSettings(db::Tx& tx) const {
  return StoredSettings(tx, FaceModel());
}

base::Result<Stats> Grouper::Run() { return RunContext(base::Cancel()); }

base::Result<Stats> Grouper::RunContext(const base::Cancel& cancel, const ProgressFn& progress) {
  std::lock_guard run(run_mu_);
  for (;;) {
    TRY(cancel.Check());
    auto stats = Attempt(cancel, progress);
    if (stats || !stats.error().Is(kSuperseded)) return stats;
    Report(progress, "loading", 0, 0);
    TRY(WaitForQuiet(cancel));
  }
}

base::Result<bool> Grouper::Current() {
  auto tx = TRY(db_.BeginTx(db::TxMode::kReadOnly));
  Settings settings = TRY(SpaceSettings(tx));
  auto row = TRY(tx.QueryRow(
      "SELECT generation, done_generation, done_fingerprint FROM recognition_inputs WHERE id=1"));
  return !row.IsNull(1) && row.Int64(1) == row.Int64(0) && row.Text(2) == Fingerprint(settings);
}

base::Status Grouper::Invalidate() {
  // Under mu_ and with revision_ bumped, so that a run whose snapshot came before this call can
  // not save over it (its save would otherwise mark the old result current again).
  std::lock_guard lock(mu_);
  invalidations_.fetch_add(1);
  rebuild_.store(true);
  auto result =
      db_.Exec("UPDATE recognition_inputs SET done_generation=NULL, edge_fingerprint='' WHERE id=1");
  ++revision_;
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

std::uint64_t Grouper::Revision() {
  std::lock_guard lock(mu_);
  return revision_;
}

base::Result<Settings> Grouper::CurrentSettings() {
  auto tx = TRY(db_.BeginTx(db::TxMode::kReadOnly));
  return SpaceSettings(tx);
}

base::Result<Stats> Grouper::Attempt(const base::Cancel& cancel, const ProgressFn& progress) {
  Report(progress, "loading", 0, 0);
  Snapshot snapshot = TRY(TakeSnapshot(cancel));
  if (snapshot.revision.clean) return Stats{};
  return Calculate(cancel, progress, snapshot);
}

base::Result<Grouper::Snapshot> Grouper::TakeSnapshot(const base::Cancel& cancel) {
  std::lock_guard lock(mu_);
  auto tx = TRY(db_.BeginTx(db::TxMode::kReadOnly, cancel));
  Snapshot s;
  s.revision.corrections = revision_;
  s.settings = TRY(SpaceSettings(tx));
  s.revision.fingerprint = Fingerprint(s.settings);
  auto state = TRY(tx.QueryRow(
      "SELECT generation, done_generation, done_fingerprint FROM recognition_inputs WHERE id=1"));
  s.revision.generation = state.Int64(0);
  s.revision.clean = !state.IsNull(1) && state.Int64(1) == state.Int64(0) &&
                     state.Text(2) == s.revision.fingerprint;
  if (s.revision.clean) return s;

  s.max_cluster = TRY(tx.QueryRow("SELECT COALESCE(MAX(cluster_id), 0) FROM faces")).Int64(0);

  SkipLog skipped;
  auto rows = TRY(tx.Query(kLoadFaces, s.settings.model));
  while (TRY(rows.Next())) {
    FaceRecord f;
    f.id = rows.Int64(0);
    auto emb = faces::DecodeEmbedding(rows.BytesView(2));
    if (!emb) {
      skipped.Add(f.id, emb.error().message());
      continue;
    }
    if (emb->empty()) {
      skipped.Add(f.id, "empty embedding");
      continue;
    }
    if (!std::all_of(emb->begin(), emb->end(), [](float v) { return std::isfinite(v); })) {
      skipped.Add(f.id, "embedding with a value that is not finite");
      continue;
    }
    f.emb = std::move(*emb);
    f.photo = rows.Int64(1);
    f.quality = rows.Double(3);
    f.person = rows.Int64(4);
    f.cluster = rows.Int64(5);
    f.assigned_by = rows.Text(6);
    f.accepted = rows.Bool(7);
    f.loose = rows.Bool(8);
    f.score = rows.NullableDouble(9);
    f.version = rows.Text(10);
    f.model = rows.Text(11);
    s.faces.push_back(std::move(f));
  }

  // One embedder, one length: a row of another length (a truncated write, a model file swapped
  // under the same name) could never be compared and would otherwise decide the length of the
  // whole graph.
  if (!s.faces.empty()) {
    std::unordered_map<std::size_t, std::size_t> lengths;
    for (const FaceRecord& f : s.faces) ++lengths[f.emb.size()];
    std::size_t dim = s.faces.front().emb.size();
    for (const FaceRecord& f : s.faces) {  // most common; ties to the length met first
      if (lengths[f.emb.size()] > lengths[dim]) dim = f.emb.size();
    }
    std::erase_if(s.faces, [&](const FaceRecord& f) {
      if (f.emb.size() == dim) return false;
      skipped.Add(f.id, fmt::format("embedding of {} values, expected {}", f.emb.size(), dim));
      return true;
    });
  }

  auto rejects = TRY(tx.Query("SELECT face_id, person_id FROM face_rejects"));
  while (TRY(rejects.Next())) s.rejections[rejects.Int64(0)].insert(rejects.Int64(1));
  return s;
}

base::Status Grouper::WaitForQuiet(const base::Cancel& cancel) {
  std::int64_t last = -1;
  for (;;) {
    auto row =
        TRY(db_.QueryRowContext(cancel, "SELECT generation FROM recognition_inputs WHERE id=1"));
    if (row.Int64(0) == last) return base::Ok();
    last = row.Int64(0);
    TRY(Pause(cancel, quiet_));
  }
}

base::Result<Stats> Grouper::Calculate(const base::Cancel& cancel, const ProgressFn& progress,
                                       Snapshot& snapshot) {
  std::vector<FaceRecord>& loaded = snapshot.faces;
  const Settings& settings = snapshot.settings;
  const auto n = static_cast<std::int64_t>(loaded.size());

  Report(progress, "learning", 0, n);
  Known known = Learn(loaded, snapshot.rejections, settings);
  Report(progress, "learning", n, n);

  std::vector<FaceRecord*> pool;
  for (FaceRecord& f : loaded) {
    if (f.quality >= settings.min_face_quality && !f.loose) pool.push_back(&f);
  }

  Clustering clustering = TRY(ClusterStored(cancel, progress, pool, settings));

  for (FaceRecord& f : loaded) {
    f.new_person = f.assigned_by == "user" ? f.person : 0;
    f.new_clus = 0;
    f.new_score = 0;
    f.new_accepted = false;
  }
  TRY(MatchPool(cancel, progress, pool, known, snapshot.rejections, settings));

  // Clusters in the order their first face appears in the pool.
  std::vector<std::vector<FaceRecord*>> clusters;
  std::vector<std::int32_t> slot(pool.size(), -1);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    std::int32_t& s = slot[clustering.labels[i]];
    if (s < 0) {
      s = static_cast<std::int32_t>(clusters.size());
      clusters.emplace_back();
    }
    clusters[s].push_back(pool[i]);
  }

  const auto min_size = static_cast<std::size_t>(std::max(settings.min_group_size, 1));
  Stats stats;
  std::vector<std::vector<FaceRecord*>> groups;
  for (std::vector<FaceRecord*>& members : clusters) {
    std::vector<const FaceRecord*> unmatched;
    bool matched = false;
    for (FaceRecord* f : members) {
      if (f->new_person != 0) {
        matched = true;
        if (f->assigned_by != "user") ++stats.assigned;
      } else {
        unmatched.push_back(f);
      }
    }
    if (!matched) {
      if (members.size() >= min_size) groups.push_back(std::move(members));
      continue;
    }
    if (unmatched.size() < min_size) continue;
    auto sub = TRY(Subgroups(cancel, unmatched, settings));
    for (const auto& group : sub) {
      std::vector<FaceRecord*>& out = groups.emplace_back();
      // The pointers lead into `loaded`, which this function may change.
      for (const FaceRecord* f : group) out.push_back(&loaded[f - loaded.data()]);
    }
  }
  const auto pool_size = static_cast<std::int64_t>(pool.size());
  Report(progress, "matching", pool_size, pool_size);

  // Group order and ids: bigger groups claim the id most of their members had first.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a.front()->id < b.front()->id;
  });
  std::int64_t max_id = snapshot.max_cluster;
  std::unordered_set<std::int64_t> used;
  for (const std::vector<FaceRecord*>& group : groups) {
    std::map<std::int64_t, int> votes;
    for (const FaceRecord* f : group) {
      if (f->cluster != 0 && !used.contains(f->cluster)) ++votes[f->cluster];
    }
    std::int64_t id = 0;
    int best = 0;
    for (const auto& [candidate, count] : votes) {  // ascending: ties go to the smaller id
      if (count > best) {
        best = count;
        id = candidate;
      }
    }
    if (id == 0) id = ++max_id;
    used.insert(id);
    for (FaceRecord* f : group) f->new_clus = id;
    ++stats.groups;
    stats.grouped += static_cast<std::int64_t>(group.size());
  }

  Report(progress, "saving", 0, n);
  TRY(Save(cancel, progress, snapshot, clustering.delta ? &*clustering.delta : nullptr));
  return stats;
}

base::Status Grouper::MatchPool(const base::Cancel& cancel, const ProgressFn& progress,
                                std::span<FaceRecord* const> pool, const Known& known,
                                const Rejections& rejections, const Settings& settings) {
  // An Invalidate from here on makes every result of this matching stale for the next run.
  const std::uint64_t invalidations = invalidations_.load();
  const std::uint64_t known_key = KnownHash(known, settings);
  const bool reuse = !memo_.empty() && known_key == memo_known_ &&
                     invalidations == memo_invalidations_;
  std::vector<MatchMemo> next;
  std::vector<FaceRecord*> tested;  // beside `next`
  std::vector<FaceRecord*> open;    // no reusable result
  std::size_t m = 0;
  for (FaceRecord* f : pool) {
    if (f->assigned_by == "user") continue;
    auto taken = rejections.find(f->id);
    const MatchMemo key{.id = f->id,
                        .emb = EmbeddingHash(f->emb),
                        .taken = taken == rejections.end() ? 0 : TakenHash(taken->second)};
    while (reuse && m < memo_.size() && memo_[m].id < f->id) ++m;
    if (reuse && m < memo_.size() && memo_[m].id == key.id && memo_[m].emb == key.emb &&
        memo_[m].taken == key.taken) {
      f->new_person = memo_[m].person;
      f->new_score = memo_[m].score;
      f->new_accepted = f->new_person != 0 && !settings.ask_to_confirm;
    } else {
      open.push_back(f);
    }
    next.push_back(key);
    tested.push_back(f);
  }
  TRY(Match(cancel, open, known, rejections, settings, progress));
  for (std::size_t i = 0; i < next.size(); ++i) {
    next[i].person = tested[i]->new_person;
    next[i].score = tested[i]->new_score;
  }
  memo_ = std::move(next);
  memo_known_ = known_key;
  memo_invalidations_ = invalidations;
  return base::Ok();
}

base::Result<Grouper::Clustering> Grouper::ClusterStored(const base::Cancel& cancel,
                                                         const ProgressFn& progress,
                                                         std::span<FaceRecord* const> pool,
                                                         const Settings& settings) {
  if (!labels_.empty() && cluster_threshold_ == settings.cluster_edge_threshold &&
      !rebuild_.load() && pool.size() == graph_ids_.size()) {
    bool same = true;
    for (std::size_t i = 0; same && i < pool.size(); ++i) {
      same = pool[i]->id == graph_ids_[i] && EmbeddingHash(pool[i]->emb) == graph_hashes_[i];
    }
    if (same) return Clustering{labels_, std::nullopt};
  }

  // An Invalidate from here on must survive this build: rebuild_ is cleared below only when none
  // came meanwhile.
  const std::uint64_t invalidations = invalidations_.load();
  Clustering built = TRY(BuildGraph(cancel, progress, pool, settings));

  graph_ids_.clear();
  graph_hashes_.clear();
  graph_ids_.reserve(pool.size());
  graph_hashes_.reserve(pool.size());
  for (const FaceRecord* f : pool) {
    graph_ids_.push_back(f->id);
    graph_hashes_.push_back(EmbeddingHash(f->emb));
  }
  labels_ = built.labels;
  cluster_threshold_ = settings.cluster_edge_threshold;
  {
    std::lock_guard lock(mu_);
    if (invalidations_.load() == invalidations) rebuild_.store(false);
  }
  return built;
}

base::Result<Grouper::Clustering> Grouper::BuildGraph(const base::Cancel& cancel,
                                                      const ProgressFn& progress,
                                                      std::span<FaceRecord* const> pool,
                                                      const Settings& settings) {
  const std::size_t n = pool.size();
  const std::size_t dim = n == 0 ? 0 : pool.front()->emb.size();
  EdgeDelta delta;
  delta.fingerprint = EdgeFingerprint(settings, dim);

  // The pool is in ascending id order, so a face's position is a binary search away.
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = pool[i]->id;
  auto position = [&](std::int64_t id) -> std::optional<std::uint32_t> {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<std::uint32_t>(it - ids.begin());
  };

  // The stored edges (loadEdges): usable only under the same fingerprint and without a pending
  // Invalidate. Edges are taken straight into positions, never held as a map of the whole store.
  std::vector<std::uint8_t> current(n, 0);
  std::vector<PairEdge> reused;
  {
    auto tx = TRY(db_.BeginTx(db::TxMode::kReadOnly, cancel));
    auto row = TRY(tx.QueryRow("SELECT edge_fingerprint FROM recognition_inputs WHERE id=1"));
    const bool usable = row.Text(0) == delta.fingerprint && !rebuild_.load();
    delta.reset = !usable;
    if (usable) {
      auto covers = TRY(tx.Query("SELECT face_id, version FROM face_edge_cover"));
      while (TRY(covers.Next())) {
        const std::int64_t id = covers.Int64(0);
        auto at = position(id);
        if (at && covers.TextView(1) == pool[*at]->version) {
          current[*at] = 1;
        } else {
          delta.invalid.push_back(id);
        }
      }
      auto edges = TRY(tx.Query("SELECT a, b, sim FROM face_edges"));
      while (TRY(edges.Next())) {
        auto a = position(edges.Int64(0));
        auto b = position(edges.Int64(1));
        if (!a || !b || !current[*a] || !current[*b] || *a == *b) continue;
        reused.push_back({std::min(*a, *b), std::max(*a, *b), edges.Double(2)});
      }
    }
  }

  std::vector<std::uint32_t> dirty;
  for (std::size_t i = 0; i < n; ++i) {
    if (current[i]) continue;
    dirty.push_back(static_cast<std::uint32_t>(i));
    delta.covered.emplace_back(pool[i]->id, pool[i]->version);
  }
  const auto d = static_cast<std::int64_t>(dirty.size());
  const auto whole = static_cast<std::int64_t>(n);
  const std::int64_t to_compare = (whole - d) * d + d * (d - 1) / 2;

  std::vector<std::vector<PairEdge>> lists;
  {
    Matrix matrix = MakeMatrix(std::span<const FaceRecord* const>(pool.data(), pool.size()));
    RowPlan plan{.rows = dirty, .from_next = false, .current = &current};
    Compared compared =
        TRY(CompareRows(cancel, matrix, plan, to_compare, settings, progress));
    comparisons_.fetch_add(compared.compared);
    if (compared.capped) {
      auto capped = TRY(CompareCapped(cancel, matrix, settings));
      comparisons_.fetch_add(whole * (whole - 1));
      delta = EdgeDelta::ResetOnly();
      lists.push_back(std::move(capped));
    } else {
      std::size_t total = reused.size();
      for (const auto& list : compared.lists) total += list.size();
      if (total > static_cast<std::size_t>(std::max<std::int64_t>(settings.max_stored_edges, 0))) {
        delta = EdgeDelta::ResetOnly();
      } else {
        std::size_t fresh = total - reused.size();
        delta.added.reserve(fresh);
        for (const auto& list : compared.lists) {
          for (const PairEdge& e : list) delta.added.push_back({ids[e.a], ids[e.b], e.w});
        }
      }
      lists.reserve(compared.lists.size() + 1);
      lists.push_back(std::move(reused));
      for (auto& list : compared.lists) lists.push_back(std::move(list));
    }
  }

  Adjacency graph = BuildAdjacency(n, std::move(lists));
  auto labels = TRY(Spread(cancel, graph, progress));
  return Clustering{std::move(labels), std::move(delta)};
}

base::Status Grouper::Save(const base::Cancel& cancel, const ProgressFn& progress,
                           Snapshot& snapshot, const EdgeDelta* delta) {
  std::lock_guard lock(mu_);
  TRY(cancel.Check());
  if (revision_ != snapshot.revision.corrections) return base::Fail(Superseded());

  auto tx = TRY(db_.BeginTx(db::TxMode::kWrite, cancel));
  // Checks that no input changed and, being a write, holds the lock until the commit.
  TRY(RequireCurrent(tx.Exec(
      "UPDATE recognition_inputs SET generation=generation WHERE id=1 AND generation=?",
      snapshot.revision.generation)));

  TRY(tx.Exec(
      "UPDATE faces SET person_id=NULL, cluster_id=NULL, assigned_by=NULL, accepted=0 "
      "WHERE (assigned_by IS NULL OR assigned_by <> 'user') AND people_excluded <> '' "
      "AND (person_id IS NOT NULL OR cluster_id IS NOT NULL OR assigned_by IS NOT NULL "
      "OR accepted <> 0)"));

  const auto n = static_cast<std::int64_t>(snapshot.faces.size());
  std::map<std::int64_t, const FaceRecord*> covers;  // person -> best confirmed face
  for (std::int64_t i = 0; i < n; ++i) {
    if (i % 100 == 0) Report(progress, "saving", i, n);
    const FaceRecord& f = snapshot.faces[i];
    const bool user = f.assigned_by == "user";
    if (user && f.person != 0) {
      auto [it, fresh] = covers.try_emplace(f.person, &f);
      if (!fresh && f.quality > it->second->quality) it->second = &f;
    }

    const bool unchanged = f.person == f.new_person && f.cluster == f.new_clus &&
                           f.accepted == f.new_accepted &&
                           (user || (f.assigned_by == "auto") == (f.new_person != 0));
    if (!unchanged) {
      const char* by = user ? "user" : (f.new_person != 0 ? "auto" : nullptr);
      TRY(RequireCurrent(tx.Exec(kUpdateFace, NullIfZero(f.new_person), NullIfZero(f.new_clus),
                                 by, f.new_accepted, f.id, f.photo, f.version)));
    }

    const bool wanted = f.new_person != 0 && !user;
    const bool rewrite = wanted ? (!f.score || std::abs(*f.score - f.new_score) >= 1e-9)
                                : f.score.has_value();
    if (rewrite) {
      std::optional<double> score;
      if (wanted) score = f.new_score;
      TRY(RequireCurrent(tx.Exec(kUpdateScore, score, f.id, f.photo, f.version)));
    }
  }

  for (const auto& [person, face] : covers) {
    TRY(tx.Exec(
        "UPDATE persons SET cover_face_id=? WHERE id=? AND (cover_face_id IS NULL OR NOT EXISTS ("
        "SELECT 1 FROM faces f JOIN visible_photos p ON p.id = f.photo_id "
        "WHERE f.id = persons.cover_face_id AND f.person_id = persons.id AND f.rejected = 0 "
        "AND f.people_excluded = '' AND p.status = 'done'))",
        face->id, person));
  }
  TRY(tx.Exec(
      "DELETE FROM persons WHERE id NOT IN (SELECT person_id FROM faces WHERE person_id IS NOT "
      "NULL)"));
  if (delta != nullptr) TRY(delta->Apply(tx));
  TRY(tx.Exec("UPDATE recognition_inputs SET done_generation=?, done_fingerprint=? WHERE id=1",
              snapshot.revision.generation, snapshot.revision.fingerprint));
  return tx.Commit();
}

base::Status Grouper::EdgeDelta::Apply(db::Tx& tx) const {
  if (reset) {
    TRY(tx.Exec("DELETE FROM face_edges"));
    TRY(tx.Exec("DELETE FROM face_edge_cover"));
  }
  for (std::int64_t id : invalid) {
    TRY(tx.Exec("DELETE FROM face_edges WHERE a=? OR b=?", id, id));
    TRY(tx.Exec("DELETE FROM face_edge_cover WHERE face_id=?", id));
  }
  TRY(InsertRows(tx, "INSERT OR REPLACE INTO face_edge_cover(face_id, version) VALUES", 2,
                 covered.size(), [&](std::size_t i, std::vector<db::Arg>& args) {
                   args.emplace_back(covered[i].first);
                   args.emplace_back(std::string_view(covered[i].second));
                 }));
  TRY(InsertRows(tx, "INSERT OR REPLACE INTO face_edges(a, b, sim) VALUES", 3, added.size(),
                 [&](std::size_t i, std::vector<db::Arg>& args) {
                   args.emplace_back(added[i].a);
                   args.emplace_back(added[i].b);
                   args.emplace_back(added[i].w);
                 }));
  TRY(tx.Exec("UPDATE recognition_inputs SET edge_fingerprint=? WHERE id=1", fingerprint));
  return base::Ok();
}

}  // namespace people
