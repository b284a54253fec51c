// Test helper for the recognition runs and screening: a real library made by the real migrations
// in a temp folder of its own, small writers for photos, persons and faces with synthetic unit
// embeddings, and readers of the stored outcome.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/temp_dir.h"
#include "db/db.h"
#include "faces/embedder.h"
#include "people/grouper.h"
#include "people/synthetic_embeddings.h"

namespace people::testing {

// The model stored with a face decides which settings a run picks: the tests expect this one to
// lead to the embedder sface and the next one to mobilefacenet.
inline constexpr char kSFaceModel[] = "yunet-2023mar+sface-2021dec";
inline constexpr char kMobileModel[] = "yunet-2023mar+mobilefacenet-112";

// The defaults describe a face that takes part in grouping: quality 0.9 is above the 0.45 floor,
// and it is neither rejected, loose nor excluded. Tests fill this with designated initializers,
// which C++ wants in declaration order, so moving a field breaks callers that set several.
struct FaceSpec {
  double quality = 0.9;
  std::optional<std::int64_t> person;
  std::optional<std::string> assigned_by;
  std::optional<std::int64_t> cluster;
  bool loose = false;
  bool rejected = false;
  std::string excluded;
  std::string model = kSFaceModel;
  std::optional<double> score;
  std::string bbox = "[10,10,100,100]";
  double det_score = 0.95;
};

// What the save left on one face.
struct Stored {
  // Faces() turns NULL ids into 0 and a NULL assigned_by into an empty string, so a default Stored
  // equals a face without person, group or score.
  std::int64_t person = 0;
  std::int64_t cluster = 0;
  std::string assigned_by;
  bool accepted = false;
  std::optional<double> score;
  // Compares scores exactly, with no tolerance, so two runs must arrive at the same double to
  // count as equal.
  friend bool operator==(const Stored&, const Stored&) = default;
};

// Progress steps seen by a run; the callback may be called from worker threads.
class Recorder {
 public:
  // The callback holds a pointer to this recorder, which must therefore outlive the run it is
  // passed to.
  ProgressFn Fn() {
    return [this](const Progress& p) {
      std::lock_guard lock(mu_);
      steps_.push_back(p);
    };
  }
  std::vector<std::string> Stages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Progress& p : steps_) out.push_back(p.stage);
    return out;
  }
  std::vector<Progress> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<Progress> steps_;
};

class PeopleLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp early and the test body is skipped, but TearDown still runs,
    // which is why it checks db_ before closing.
    ASSERT_FALSE(dir_.path().empty());
    auto opened = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    root_ = Exec("INSERT INTO roots(path) VALUES('/')");
    grouper_ = std::make_unique<Grouper>(*db_);
    grouper_->SetQuiet(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // The grouper works on the database, so it has to go before the database is closed.
    grouper_.reset();
    if (db_) (void)db_->Close();
  }

  // Runs a write and answers the last inserted row id.
  template <typename... A>
  std::int64_t Exec(std::string_view sql, const A&... args) {
    // A failed write marks the test as failed but does not stop it, and the caller then gets 0.
    // The answer is useful after an INSERT only; updates and deletes ignore it.
    auto r = db_->Exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  template <typename... A>
  std::int64_t Int(std::string_view sql, const A&... args) {
    auto r = db_->QueryRow(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    // Answers -1 on failure, which no COUNT can give, so an error is not mistaken for an empty
    // table.
    return r ? r->Int64(0) : -1;
  }
  template <typename... A>
  std::string Text(std::string_view sql, const A&... args) {
    auto r = db_->QueryRow(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->Text(0) : "";
  }
  // Every row of a query as text, one line per row: compares whole tables.
  std::string Dump(std::string_view sql) {
    std::string out;
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << sql;
    if (!rows) return out;
    for (;;) {
      auto next = rows->Next();
      EXPECT_TRUE(next);
      if (!next || !*next) break;
      for (int i = 0; i < rows->ColumnCount(); ++i) {
        // NULL is spelled out, so it differs from an empty text in the comparison.
        out += rows->IsNull(i) ? std::string("NULL") : rows->Text(i);
        out += '|';
      }
      out += '\n';
    }
    return out;
  }
  // Everything a run writes.
  std::string State() {
    // Fixed row orders make two dumps comparable as plain strings. The generation counters are
    // included, so a run that only moved a counter would show up as well.
    return Dump("SELECT id, person_id, cluster_id, assigned_by, accepted, match_score FROM faces "
                "ORDER BY id") +
           Dump("SELECT id, name, cover_face_id FROM persons ORDER BY id") +
           Dump("SELECT a, b, sim FROM face_edges ORDER BY a, b") +
           Dump("SELECT face_id, version FROM face_edge_cover ORDER BY face_id") +
           Dump("SELECT generation, done_generation, done_fingerprint, edge_fingerprint "
                "FROM recognition_inputs");
  }

  std::int64_t AddPhoto(const std::string& status = "done") {
    // The counter keeps paths distinct within one library: the first photo is /p/1.jpg, the second
    // /p/2.jpg.
    ++photos_;
    const std::string path = "/p/" + std::to_string(photos_) + ".jpg";
    return Exec("INSERT INTO photos(root_id, path, dir, size, mtime, status) VALUES(?,?,?,?,?,?)",
                root_, path, std::string("/p"), 1000, 1'600'000'000'000'000'000LL, status);
  }
  std::int64_t AddPerson(const std::string& name) {
    return Exec("INSERT INTO persons(name) VALUES(?)", name);
  }
  std::int64_t AddFace(std::int64_t photo, const std::vector<float>& emb, const FaceSpec& s = {}) {
    auto blob = faces::EncodeEmbedding(emb);
    return AddFaceBlob(photo, blob, s);
  }
  // Takes raw bytes, so a test can store a blob that does not decode to an embedding.
  std::int64_t AddFaceBlob(std::int64_t photo, const std::vector<std::uint8_t>& blob,
                           const FaceSpec& s = {}) {
    return Exec(
        "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, embedding, person_id, "
        "cluster_id, assigned_by, rejected, model, loose, people_excluded, match_score) "
        "VALUES(?, ?, '[]', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        photo, s.bbox, s.det_score, s.quality, blob, s.person, s.cluster, s.assigned_by,
        s.rejected, s.model, s.loose, s.excluded, s.score);
  }
  // A face on a photo of its own.
  std::int64_t AddLoneFace(const std::vector<float>& emb, const FaceSpec& s = {}) {
    return AddFace(AddPhoto(), emb, s);
  }

  // Keyed by face id. Looking up an unknown id with [] yields a default Stored, which looks just
  // like a face with nothing assigned.
  std::map<std::int64_t, Stored> Faces() {
    std::map<std::int64_t, Stored> out;
    auto rows = db_->Query(
        "SELECT id, COALESCE(person_id, 0), COALESCE(cluster_id, 0), COALESCE(assigned_by, ''), "
        "accepted, match_score FROM faces ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) {
      out[rows->Int64(0)] = {rows->Int64(1), rows->Int64(2), rows->Text(3), rows->Bool(4),
                             rows->NullableDouble(5)};
    }
    return out;
  }
  // Pairs come back as stored. Tests compare them with pairs that have the smaller id first, so
  // the save has to keep that order.
  std::set<std::pair<std::int64_t, std::int64_t>> StoredEdges() {
    std::set<std::pair<std::int64_t, std::int64_t>> out;
    auto rows = db_->Query("SELECT a, b FROM face_edges");
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) out.emplace(rows->Int64(0), rows->Int64(1));
    return out;
  }
  bool Done() {
    // IS also compares NULL, so the query gives 0 or 1 even before a first run has filled
    // done_generation. Only the generation is checked here, not the settings the result was made
    // with.
    return Int("SELECT done_generation IS generation FROM recognition_inputs WHERE id=1") == 1;
  }

  Stats MustRun(Grouper& grouper, const ProgressFn& progress = {}) {
    auto stats = grouper.RunContext(base::Cancel(), progress);
    EXPECT_TRUE(stats) << stats.error().message();
    // A failed run is reported and then answered as all zeros, so the test can go on to its other
    // checks.
    return stats.value_or(Stats{});
  }
  Stats MustRun() { return MustRun(*grouper_); }

  // Members are destroyed in reverse order: the grouper first, then the database it uses, then the
  // folder that holds the database file.
  base::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Grouper> grouper_;
  std::int64_t root_ = 0;
  int photos_ = 0;
};

}  // namespace people::testing
