// Job: the state of one running scan job, shared by the job loop's thread (walk, writer), the
// pipeline workers and the progress ticker. Internal to the scanner.
//
// The counters are only changed by atomic addition or store and read one by one for a report;
// the state text is guarded by its own lock. The coverage record is written by the walk and only
// read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/queue.h"
#include "db/db.h"
#include "faces/engine.h"
#include "imageio/imageio.h"
#include "scanner/describe.h"
#include "scanner/options.h"
#include "scanner/progress.h"
#include "scanner/reembed.h"
#include "scanner/roots.h"

namespace scanner {

class Scanner;

// The longer side, in pixels, at which pictures are decoded for face analysis.
inline constexpr int kFaceDecodeSize = 1600;

// One row selected for processing.
struct Pending {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
  int64_t qh = 0;     // stored quick hash, 0 = none
  std::string status;
  std::string faces_model;  // the model its faces were analysed with; empty: none
  // Its stored faces of another embedder than the job's engine's, to be embedded anew.
  std::vector<StoredFace> other_faces;
};

// The outcome of one file.
struct FileResult {
  bool internet_download = false;
  int64_t id = 0;
  std::string status;  // "done" or "failed"
  std::string err;
  imageio::Meta meta;
  int64_t qh = 0;
  int64_t taken_at = 0;
  std::string digest;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string kind = "photo";
  double duration = 0;
  bool transient = false;          // the next scan retries at once
  // The job was paused or cancelled while the file was in work: the file has not failed, its row
  // is left as it was (pending, or done with an older face model) for the next scan, and the
  // writer neither stores nor counts it.
  bool interrupted = false;
  Description look;                // content kind, visual hash, burst; empty for videos
  bool analysed = false;           // faces were analysed; only then are the stored faces replaced
  std::vector<faces::Face> faces;  // geometry in pixels of the whole, upright picture
  // The stored detections stand (the engine's detector made them): faces were not analysed
  // again, and the photo is recorded as analysed with the engine's model.
  bool detections_kept = false;
  std::vector<ReEmbedded> reembedded;  // stored faces with new embeddings
};

// One picture through the pipeline: metadata, thumbnail (written to `thumb` unless the row is done
// and has one), description, capture time, faces when `engine` is not null, content hash.
FileResult ProcessPhoto(const base::Cancel& cancel, const Pending& pending,
                        const faces::Engine* engine, const std::string& thumb);

// Seconds a non-transient failure waits, by the failure count after it: 1, 2, 4, 8, 16 days,
// then 30 days.
int64_t RetryDelay(int64_t fail_count);

// The retry time of a file only the person has read again (Try again clears it): a file that the
// program ended in twice while reading it.
inline constexpr int64_t kNeverByItself = std::numeric_limits<int64_t>::max();

class Job {
 public:
  Job(Scanner& scanner, int64_t id, std::string root, Options options, int64_t root_id,
      int64_t scanned);

  // The whole job: reachability check, walk, processing; the walk's or the processing's error.
  // Paths the walk could not read are stored as problems of the root and fail nothing.
  base::Status Run(const base::Cancel& cancel);
  // Stores the state, writes it with the counters to the job row and reports.
  void SetState(const std::string& state);
  // Stores the state only (the final write is the job loop's).
  void SetStateOnly(const std::string& state) {
    std::lock_guard lock(state_mu_);
    state_ = state;
  }
  void Emit() const;
  Progress Snapshot() const;

  int64_t id() const { return id_; }
  int64_t scanned() const { return scanned_; }

  std::atomic<int64_t> found{0}, total{0}, done{0}, failed{0}, skipped{0}, nnew{0}, changed{0},
      moved{0}, missing{0}, nfaces{0}, in_cloud{0};

 private:
  base::Status Walk(const base::Cancel& cancel);
  // The row a found file is the unique move of, or 0.
  base::Result<int64_t> MatchMove(db::Tx& tx, const std::unordered_set<int64_t>& vanished,
                                  int64_t qh, int64_t size, const std::string& digest);
  base::Status Process(const base::Cancel& cancel);
  FileResult ProcessOne(const base::Cancel& cancel, const Pending& pending);
  base::Status Write(base::Queue<FileResult>& results, const base::Cancel& pool);

  Scanner& s_;
  const int64_t id_;
  const std::string root_;
  const Options opts_;
  const int64_t root_id_;                   // the top-level root the job's photos belong to
  const int64_t scanned_;                   // the job's own root row
  std::unique_ptr<WalkCoverage> coverage_;  // set by Walk, read afterwards
  // The face engine of this job's processing, taken when it starts; null without one.
  std::shared_ptr<const faces::Engine> engine_;

  mutable std::mutex state_mu_;
  std::string state_;  // guarded by state_mu_
};

}  // namespace scanner
