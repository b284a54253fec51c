// Scanner: the scanning of library roots, as a queue of scan jobs run one at a time.
//
// A job (a row of `jobs`) walks its folder, comparing the stored photo rows with the files now on
// disk (new, changed, moved, vanished files; all changes of one walk in one transaction), then runs
// the files that need work through a pool of workers (metadata, thumbnail, hashes) whose results
// one writer stores in short batches. Jobs report progress every 250 ms and at each change of
// state; they can be paused, resumed and cancelled; a job cut short by shut-down or a crash is
// queued again by RecoverInterrupted at the next start and runs before any new one.
//
// Ownership: the application creates one Scanner per library and keeps it until shut-down; the
// Scanner borrows the database handle, which must outlive it. Thread safety: every public method
// may be called from any thread while Run works on its own; the hook must be set before Run starts
// and is then called from the job loop's thread and the progress ticker, possibly at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/in_hand.h"
#include "base/signal.h"
#include "db/db.h"
#include "faces/engine.h"
#include "scanner/options.h"
#include "scanner/progress.h"

namespace scanner {

class Job;

// Half the logical processors, at least one.
int WorkerCount();

class Scanner {
 public:
  using ProgressHook = std::function<void(const Progress&)>;

  // A scanner writing thumbnails to `thumb_dir`; face crops go to "faces" beside it.
  static std::unique_ptr<Scanner> New(db::DB& db, std::string thumb_dir);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Receives every report of every job. Set before Run.
  void SetOnProgress(ProgressHook hook) { on_progress_ = std::move(hook); }
  // The number of pipeline workers (WorkerCount() by default). Set before Run.
  void SetWorkers(int workers) { workers_ = workers < 1 ? 1 : workers; }
  int workers() const { return workers_; }
  // The face engine photos and videos are analysed with, once it is loaded; null: none, photos
  // are done without faces. May be set at any time: a running job keeps the engine it started
  // with, and the engine stays alive while a job holds it.
  void SetFaceEngine(std::shared_ptr<const faces::Engine> engine);
  std::shared_ptr<const faces::Engine> face_engine() const;

  // Paths of previews; they only build the path.
  std::string ThumbPath(int64_t photo_id) const;
  std::string FacePath(int64_t face_id) const;
  const std::string& thumb_dir() const { return thumb_dir_; }

  // Queues again the jobs a shut-down or crash left queued, walking or running (error cleared), in
  // ascending id order. Called once at start-up before Run.
  base::Status RecoverInterrupted();

  // Sets aside the files that were being read at two abnormal ends of the program (`struck`, from
  // base::InHand::Open; other kinds of work are passed over): their rows turn "failed" with
  // base::kStoppedWhileReading and a retry time no scan reaches, so that no scan, describe pass or
  // duplicate search reads them again by itself; the person's Try again (which clears the retry
  // time) still has the next scan read them. Rows that are missing stay as they are. Called at
  // start-up before RecoverInterrupted. One transaction; failure: the database's error.
  base::Status SetAside(const std::vector<base::Struck>& struck);

  // Folds every root that lies inside another into the outermost one: parent_id set (or cleared
  // when its container is gone), its photos moved to the parent. One transaction.
  base::Status MergeNested();

  // The job loop: runs queued jobs one at a time until `cancel` stops. A job running at that
  // moment ends "queued", to be resumed at the next start.
  void Run(const base::Cancel& cancel);

  // Queues a scan of `root` with `options` and answers its job id. A queued job for the same
  // cleaned folder and byte-identical options is reused. Fails when the folder is not one
  // ("%s is not a folder", or the file system's error), or on a database error.
  base::Result<int64_t> Enqueue(std::string_view root, const Options& options);

  // A running job ends "paused" (resumable); a queued one leaves the queue as "paused".
  void Pause(int64_t job_id);
  // Queues a paused job again; it walks from the start. "that scan is not paused" otherwise.
  base::Status Resume(int64_t job_id);
  // A running job ends "cancelled"; a queued one leaves the queue as "cancelled". Paused and
  // finished jobs stay as they are.
  void Cancel(int64_t job_id);

  // Brings the stored faces of done photos into the space of the attached engine's embedder
  // (reembed.h) without detecting them again: the pipeline's number of workers decode and embed,
  // the calling thread writes in short transactions and calls `on_saved` (may be empty) after each
  // commit, so that grouping follows as the faces arrive. A photo whose detections are the
  // engine's detector's is then recorded as analysed with the engine's model, and so is a photo of
  // that detector without faces; a photo that cannot be read is logged and left as it was.
  // Answers the number of photos changed (0 without an engine); the cancel's error when stopped.
  // Safe beside a running job: both write faces only where they still hold what was read.
  base::Result<int64_t> ReEmbed(const base::Cancel& cancel, const std::function<void()>& on_saved);

  // Runs `routine` while no job can write previews. Fails at once with "pause the active scan or
  // wait for it to finish before backing up" (kBusy) while a job runs.
  base::Status WithStablePreviews(const std::function<base::Status()>& routine);

  // Creates a job and runs it on the calling thread; answers the final report, and an error with
  // the report's text when the job failed.
  base::Result<Progress> ScanNow(const base::Cancel& cancel, std::string_view root,
                                 const Options& options);

 private:
  friend class Job;
  Scanner(db::DB& db, std::string thumb_dir);

  struct Created {
    int64_t job_id;
    int64_t root_id;
  };
  base::Result<Created> CreateJob(std::string_view root, const Options& options);
  base::Result<int64_t> Waiting(std::string_view root, const Options& options);
  void Push(int64_t job_id);
  // Takes the next queued job and registers it as running, under mu_, so that a Pause or Cancel
  // that comes before the job starts is not lost. 0 when the queue is empty.
  int64_t TakeNext(std::shared_ptr<std::stop_source>& stop);
  Progress RunJob(const base::Cancel& loop, int64_t job_id, std::shared_ptr<std::stop_source> stop);
  void Emit(const Progress& progress) const;

  db::DB& db_;  // borrowed; constant
  const std::string thumb_dir_;
  const std::string face_dir_;
  int workers_;               // set before Run
  ProgressHook on_progress_;  // set before Run

  std::mutex preview_mu_;  // held by the job loop for the whole of each job
  std::mutex enqueue_mu_;  // makes look-up and creation in Enqueue one step
  std::mutex mu_;
  std::deque<int64_t> queue_;  // guarded by mu_
  // The running job's stop source (at most one entry); guarded by mu_.
  std::map<int64_t, std::shared_ptr<std::stop_source>> cancels_;
  std::set<int64_t> pausing_;  // guarded by mu_
  base::Signal wake_;
  mutable std::mutex engine_mu_;
  std::shared_ptr<const faces::Engine> engine_;  // guarded by engine_mu_
};

}  // namespace scanner
