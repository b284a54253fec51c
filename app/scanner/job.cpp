#include "scanner/job.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/log.h"
#include "scanner/errors.h"
#include "scanner/scanner.h"
#include "scanner/sys_error.h"

namespace scanner {

int64_t RetryDelay(int64_t fail_count) {
  constexpr int64_t kDay = 86400;
  if (fail_count < 1) fail_count = 1;
  if (fail_count > 5) return 30 * kDay;
  return kDay << (fail_count - 1);
}

Job::Job(Scanner& scanner, int64_t id, std::string root, Options options, int64_t root_id,
         int64_t scanned)
    : s_(scanner),
      id_(id),
      root_(std::move(root)),
      opts_(std::move(options)),
      root_id_(root_id),
      scanned_(scanned) {}

base::Status Job::Run(const base::Cancel& cancel) {
  // A Pause or Cancel that arrived while the job was being taken from the queue ends it here.
  TRY(cancel.Check());
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    base::Error cause = SysError("stat", root_, errno);
    return base::Fail(base::Errorf(kUnreachable, "{} is not reachable: {}", root_, cause));
  }
  SetState(kWalking);
  TRY(Walk(cancel));
  SetState(kRunning);
  base::Status processed = Process(cancel);
  // A folder the walk could not read does not fail the job: everything else was scanned, and the
  // walk stored each such path with its reason as a problem of the root, listed beside the files
  // that failed.
  if (base::Status covered = coverage_ ? coverage_->Err() : base::Ok(); !covered) {
    base::Log("scan", "{}", covered.error().message());
  }
  return processed;
}

void Job::SetState(const std::string& state) {
  {
    std::lock_guard lock(state_mu_);
    state_ = state;
  }
  // The row follows the job when it can; a failed write changes nothing for the job itself.
  (void)s_.db_.Exec("UPDATE jobs SET state=?, progress=?, total=? WHERE id=?", state, done.load(),
                    total.load(), id_);
  Emit();
}

void Job::Emit() const { s_.Emit(Snapshot()); }

Progress Job::Snapshot() const {
  Progress p;
  p.job_id = id_;
  p.root_id = root_id_;
  p.root = root_;
  {
    std::lock_guard lock(state_mu_);
    p.state = state_;
  }
  p.found = found.load();
  p.total = total.load();
  p.done = done.load();
  p.failed = failed.load();
  p.skipped = skipped.load();
  p.nnew = nnew.load();
  p.changed = changed.load();
  p.moved = moved.load();
  p.missing = missing.load();
  p.faces = nfaces.load();
  p.in_cloud = in_cloud.load();
  return p;
}

}  // namespace scanner
