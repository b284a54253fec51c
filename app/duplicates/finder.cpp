/*
 * Turns bursts of requests into single checks on a background thread, and lets each check point
 * byte-identical photos at one keeper. Request and Close change the schedule under mu_ and signal
 * wake_; Loop reads the schedule, waits, and runs Check without holding the lock. Check lists
 * candidates, hashes them, then stores digests and keeper choices in one transaction, and compares
 * Hidden before and after to decide whether on_change_ is called.
 */
#include "duplicates/finder.h"

#include <algorithm>
#include <vector>

#include "base/in_hand.h"
#include "base/log.h"
#include "duplicates/hash.h"

namespace duplicates {

std::unique_ptr<Finder> Finder::New(db::DB& db) {
  return New(db, std::chrono::seconds(2), std::chrono::seconds(15));
}

std::unique_ptr<Finder> Finder::New(db::DB& db, Clock::duration quiet, Clock::duration max_wait) {
  return std::unique_ptr<Finder>(new Finder(db, quiet, max_wait));
}

Finder::Finder(db::DB& db, Clock::duration quiet, Clock::duration max_wait)
    : db_(db), quiet_(quiet), max_wait_(max_wait) {
  // Started in the body, when all other members are ready, because Loop uses them at once.
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

Finder::~Finder() { Close(); }

void Finder::Request() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Requests during a check only set a flag, so however many arrive they lead to one repeat.
    if (running_) {
      again_ = true;
      return;
    }
    const Clock::time_point now = Clock::now();
    // With 2 s and 15 s, a request at 0 s plans 2 s and one at 1 s plans 3 s. If they keep coming,
    // one at 14 s gives min(16, max(14, 15)) = 15 s.
    if (!start_at_) {
      first_asked_ = now;
      start_at_ = now + quiet_;
    } else {
      // The quiet period after this request, but never later than the longest wait allows.
      start_at_ = std::min(now + quiet_, std::max(now, first_asked_ + max_wait_));
    }
  }
  wake_.Send();
}

void Finder::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    start_at_.reset();
  }
  // The two stops differ: stop_ cancels a running Check, the thread's own stop ends the waits in
  // Loop.
  stop_.request_stop();
  thread_.request_stop();
  wake_.Send();
  // A callback may call Close on the finder's thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Finder::Loop(std::stop_token stop) {
  const base::Cancel cancel(stop_.get_token());
  while (!stop.stop_requested()) {
    std::optional<Clock::time_point> start_at;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      start_at = start_at_;
    }
    if (!start_at) {
      if (!wake_.Wait(base::Cancel(stop))) return;
      continue;
    }
    if (Clock::now() < *start_at) {
      // A request meanwhile moves the start: look again when woken.
      wake_.WaitFor(*start_at - Clock::now(), base::Cancel(stop));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // A request may have moved the start since it was read; then the wait begins anew. Clearing
      // the start and setting running_ under one lock leaves no gap in which a request sees
      // neither.
      if (closed_ || start_at_ != start_at) continue;
      start_at_.reset();
      running_ = true;
    }
    for (;;) {
      if (on_check_start_) on_check_start_();
      auto changed = Check(cancel);
      if (!changed) {
        if (!changed.error().Is(base::kCancelled) && !changed.error().Is(base::kDeadlineExceeded)) {
          base::Log("duplicates", "{}", changed.error().message());
        }
      } else if (*changed && on_change_) {
        on_change_();
      }
      std::lock_guard lock(mu_);
      // A repeat follows without a quiet period. again_ is tested and running_ cleared under the
      // same lock, so no request is lost between them.
      if (again_ && !closed_) {
        again_ = false;
        continue;
      }
      running_ = false;
      break;
    }
  }
}

base::Result<bool> Finder::Check(const base::Cancel& cancel) {
  int64_t generation = 0;
  {
    auto row = TRY(db_.QueryRowContext(
        cancel, "SELECT generation, done_generation FROM duplicate_inputs WHERE id=1"));
    // Read before the candidates. If this is 7 and a scan raises it to 8 during hashing, 7 is
    // recorded and the next check does not return early.
    generation = row.Int64(0);
    if (!row.IsNull(1) && row.Int64(1) == generation) return false;
  }

  std::vector<Candidate> candidates;
  {
    auto rows = TRY(db_.QueryContext(
        cancel,
        "SELECT p.id, p.path, p.size, p.mtime FROM photos p "
        "WHERE p.status='done' AND p.quick_hash != 0 "
        "AND NOT EXISTS (SELECT 1 FROM photo_fingerprints f WHERE f.photo_id=p.id) "
        "AND EXISTS (SELECT 1 FROM photos o WHERE o.id != p.id AND o.status='done' "
        "AND o.quick_hash=p.quick_hash AND o.size=p.size) "
        "ORDER BY p.id"));
    while (TRY(rows.Next())) {
      candidates.push_back({rows.Int64(0), rows.Text(1), rows.Int64(2), rows.Int64(3)});
    }
  }

  struct Fingerprint {
    const Candidate* candidate;
    std::string digest;
  };
  std::vector<Fingerprint> fingerprints;
  bool complete = true;
  for (const Candidate& candidate : candidates) {
    auto held = base::InHand::Hold(candidate.path, base::Work::kRead, cancel);
    if (!held) return base::Fail(held.error());
    auto digest = Hash(cancel, candidate);
    if (!digest) {
      if (digest.error().Is(base::kCancelled) || digest.error().Is(base::kDeadlineExceeded)) {
        return base::Fail(digest.error());
      }
      // An unreadable file does not stop the others, but the generation stays unrecorded, so the
      // next check tries it again.
      complete = false;
      continue;
    }
    fingerprints.push_back({&candidate, std::move(*digest)});
  }
  TRY(cancel.Check());

  const std::string before = TRY(Hidden());
  if (before_write_) before_write_();

  {
    auto tx = TRY(db_.BeginTx(db::TxMode::kWrite, cancel));
    // Each new row first names itself as keeper, which PickKeepers takes as no choice made yet.
    for (const Fingerprint& f : fingerprints) {
      // Stores nothing for a photo changed since it was listed.
      TRY(tx.Exec(
          "INSERT OR REPLACE INTO photo_fingerprints(photo_id,digest,keeper_id) "
          "SELECT id, ?, id FROM photos WHERE id=? AND path=? AND size=? AND mtime=? "
          "AND status='done'",
          f.digest, f.candidate->id, f.candidate->path, f.candidate->size, f.candidate->mtime));
    }
    TRY(PickKeepers(tx));
    if (complete) {
      TRY(tx.Exec("UPDATE duplicate_inputs SET done_generation=? WHERE id=1", generation));
    }
    TRY(tx.Commit());
  }

  const std::string after = TRY(Hidden());
  return before != after;
}

base::Status Finder::PickKeepers(db::Tx& tx) {
  struct Member {
    int64_t photo_id;
    int64_t keeper_id;
    int64_t faces;
    int64_t tags;
  };
  struct Group {
    std::string digest;
    std::vector<Member> members;
  };
  std::vector<Group> groups;
  {
    auto rows = TRY(tx.Query(
        "SELECT f.digest, f.photo_id, f.keeper_id,"
        " (SELECT COUNT(*) FROM faces x WHERE x.photo_id=f.photo_id AND x.assigned_by='user'),"
        " (SELECT COUNT(*) FROM photo_tags t WHERE t.photo_id=f.photo_id) "
        "FROM photo_fingerprints f ORDER BY f.digest, f.photo_id"));
    while (TRY(rows.Next())) {
      std::string_view digest = rows.TextView(0);
      // Rows come sorted by digest, so comparing with the last group is enough, and no group is
      // ever empty.
      if (groups.empty() || groups.back().digest != digest)
        groups.push_back({std::string(digest), {}});
      groups.back().members.push_back({rows.Int64(1), rows.Int64(2), rows.Int64(3), rows.Int64(4)});
    }
  }

  for (const Group& group : groups) {
    const auto& members = group.members;
    auto is_member = [&](int64_t id) {
      return std::any_of(members.begin(), members.end(),
                         [id](const Member& m) { return m.photo_id == id; });
    };
    std::optional<int64_t> keeper;
    // An earlier choice stays: the first member that names another member as its keeper.
    for (const Member& m : members) {
      if (m.keeper_id != m.photo_id && is_member(m.keeper_id)) {
        keeper = m.keeper_id;
        break;
      }
    }
    if (!keeper) {
      // User-assigned faces count first, then tags; on a tie the strict comparison keeps the
      // lowest id. With faces and tags of (0,3), (1,0) and (1,0) for photos 4, 5 and 9, photo 5
      // wins.
      const Member* best = &members.front();
      for (const Member& m : members) {
        if (m.faces > best->faces || (m.faces == best->faces && m.tags > best->tags)) best = &m;
      }
      keeper = best->photo_id;
    }
    for (const Member& m : members) {
      // Also resets a photo whose keeper left the group: alone, it becomes its own keeper.
      if (m.keeper_id != *keeper) {
        TRY(tx.Exec("UPDATE photo_fingerprints SET keeper_id=? WHERE photo_id=?", *keeper,
                    m.photo_id));
      }
    }
  }
  return base::Ok();
}

// Requires equal digests on both rows, so a stale keeper reference does not count as hidden. The
// fixed order makes the two strings in Check comparable.
base::Result<std::string> Finder::Hidden() {
  auto row = TRY(db_.QueryRow(
      "SELECT group_concat(photo_id) FROM (SELECT f.photo_id FROM photo_fingerprints f "
      "JOIN photo_fingerprints k ON k.photo_id=f.keeper_id AND k.digest=f.digest "
      "WHERE f.keeper_id != f.photo_id ORDER BY 1)"));
  return row.Text(0);
}

}  // namespace duplicates
