// The walk: compares the stored rows of the job's folder with the files on disk, without reading
// any picture, and writes every change in one transaction at its end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/in_hand.h"
#include "base/log.h"
#include "db/db.h"
#include "scanner/errors.h"
#include "scanner/hash.h"
#include "scanner/job.h"
#include "scanner/scanner.h"
#include "scanner/sys_error.h"
#include "scanner/volumes.h"

namespace scanner {
namespace {

struct Stored {
  int64_t id = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string status;
  std::string err;
  int64_t retry_after = 0;
  bool seen = false;
};

struct Found {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  bool cloud = false;
  int64_t qh = 0;
  std::string digest;
  int64_t move_id = 0;
};

struct Change {
  int64_t id = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string status;
  std::string err;
};

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Child(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A recursive walk in lexical order that follows no link below the root. Each folder is opened
// relative to its parent without following links, so a link swapped in after listing is not
// entered; folders already met (by device and inode) are not entered again, so a bind mount of an
// ancestor cannot make the walk endless.
class TreeWalker {
 public:
  enum class Kind { kFolder, kFile, kOther };
  // Called for each entry below the root: the path, its name, its kind and the descriptor of the
  // folder holding it. Answers whether to enter a folder (ignored for other kinds), or an error
  // that ends the walk.
  using Visit = std::function<base::Result<bool>(const std::string& path, std::string_view name,
                                                 Kind kind, int dir_fd)>;
  // Called when an entry cannot be read; an error ends the walk.
  using Trouble = std::function<base::Status(const std::string& path, const base::Error& error)>;
  // Called for a folder left out because it was already walked.
  using Repeat = std::function<void(const std::string& path)>;

  TreeWalker(Visit visit, Trouble trouble, Repeat repeat)
      : visit_(std::move(visit)), trouble_(std::move(trouble)), repeat_(std::move(repeat)) {}

  // The root is opened following a link: a root that is itself a link to a folder is walked.
  base::Status Walk(const std::string& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      base::Error e = SysError("open", root, errno);
      TRY(trouble_(root, e));
      return base::Fail(e);
    }
    return Folder(fd, root, /*is_root=*/true);
  }

 private:
  base::Status Folder(int fd, const std::string& path, bool is_root) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      if (!visited_.insert({st.st_dev, st.st_ino}).second) {
        ::close(fd);
        repeat_(path);
        return base::Ok();
      }
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      base::Error e = SysError("open", path, errno);
      ::close(fd);
      TRY(trouble_(path, e));
      return is_root ? base::Fail(e) : base::Ok();
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (true) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) {
          base::Error e = SysError("readdirent", path, errno);
          ::closedir(dir);
          TRY(trouble_(path, e));
          return is_root ? base::Fail(e) : base::Ok();
        }
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::string(name), ent->d_type);
    }
    std::sort(entries.begin(), entries.end());
    const int dfd = ::dirfd(dir);
    base::Status status = base::Ok();
    for (auto& [name, type] : entries) {
      std::string child = Child(path, name);
      if (type == DT_UNKNOWN) {
        struct stat cst;
        if (::fstatat(dfd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
          status = trouble_(child, SysError("lstat", child, errno));
          if (!status) break;
          continue;
        }
        type = S_ISDIR(cst.st_mode) ? DT_DIR : S_ISREG(cst.st_mode) ? DT_REG : DT_LNK;
      }
      Kind kind = type == DT_DIR ? Kind::kFolder : type == DT_REG ? Kind::kFile : Kind::kOther;
      auto enter = visit_(child, name, kind, dfd);
      if (!enter) {
        status = base::Fail(enter.error());
        break;
      }
      if (kind != Kind::kFolder || !*enter) continue;
      int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        status = trouble_(child, SysError("open", child, errno));
        if (!status) break;
        continue;
      }
      status = Folder(cfd, child, false);
      if (!status) break;
    }
    ::closedir(dir);
    return status;
  }

  Visit visit_;
  Trouble trouble_;
  Repeat repeat_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

}  // namespace

base::Status Job::Walk(const base::Cancel& cancel) {
  db::DB& db = s_.db_;

  // 1. The stored rows of the folder. A walk of "/" leaves the volumes alone.
  std::unordered_map<std::string, Stored> stored;
  {
    auto [lo, hi] = PathRange(root_);
    auto rows =
        TRY(db.QueryContext(cancel,
                            "SELECT id, path, size, mtime, status, error, retry_after FROM photos "
                            "WHERE path >= ? AND path < ?",
                            lo, hi));
    while (TRY(rows.Next())) {
      std::string path = rows.Text(1);
      if (root_ == "/" && OnVolume(path)) continue;
      stored.emplace(std::move(path), Stored{rows.Int64(0), rows.Int64(2), rows.Int64(3),
                                             rows.Text(4), rows.Text(5), rows.Int64(6), false});
    }
  }

  // 2. Filter, coverage, now.
  Filter filter(opts_);
  coverage_ = std::make_unique<WalkCoverage>(root_, filter);
  WalkCoverage& coverage = *coverage_;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  std::vector<Found> found_files;
  std::vector<Change> changes;

  // 3. The walk itself.
  auto trouble = [&](const std::string& path, const base::Error& error) -> base::Status {
    base::Log("scan", "cannot access \"{}\": {}", path, error.message());
    coverage.CannotRead(path, error);
    return base::Ok();
  };
  auto repeat = [&](const std::string& path) { coverage.Exclude(path); };
  auto visit = [&](const std::string& path, std::string_view name, TreeWalker::Kind kind,
                   int dir_fd) -> base::Result<bool> {
    TRY(cancel.Check());
    if (kind == TreeWalker::Kind::kFolder) {
      if (filter.SkipDir(path, name, false)) {
        coverage.Exclude(path);
        return false;
      }
      return true;
    }
    if (kind == TreeWalker::Kind::kOther) {
      // Links are never followed: the file behind one is neither catalogued nor declared missing.
      // A catalogued file that became a link (or a fifo) is gone, though: its row goes missing
      // rather than leading to whatever the link names.
      if (!stored.contains(path)) coverage.Exclude(path);
      return false;
    }
    if (!filter.WantFile(name)) return false;
    struct stat st;
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      coverage.CannotRead(path, SysError("lstat", path, errno));
      return false;
    }
    if (!S_ISREG(st.st_mode)) {  // replaced since it was listed
      if (!stored.contains(path)) coverage.Exclude(path);
      return false;
    }
    found.fetch_add(1);
    const int64_t size = st.st_size;
    const int64_t mtime = MtimeNanos(st);
    // Linux has no cloud placeholders: a regular file's content is always on the disk.
    const bool cloud = false;
    if (cloud) in_cloud.fetch_add(1);

    auto it = stored.find(path);
    if (it == stored.end()) {
      found_files.push_back(Found{path, size, mtime, cloud, 0, {}, 0});
      return false;
    }
    Stored& row = it->second;
    row.seen = true;
    const bool same = row.size == size && row.mtime == mtime;
    const bool cloud_row = row.status == "skipped" && row.err == kInCloudText;
    const bool small_row = row.status == "skipped" && row.err.starts_with("smaller than ");
    auto change = [&](std::string status, std::string err) {
      changes.push_back(Change{row.id, size, mtime, std::move(status), std::move(err)});
    };
    if (small_row && !cloud) {
      change("pending", "");
    } else if (row.status == "failed" && same && !cloud && row.retry_after > now) {
      // The retry is not due yet.
    } else if (row.status == "failed" && same && !cloud) {
      change("pending", "");
    } else if (row.status != "missing" && !cloud_row && same) {
      // Unchanged.
    } else if (cloud_row && cloud) {
      // Still only in the cloud.
    } else if (cloud) {
      change("skipped", kInCloudText);
    } else if (row.status == "missing" && same) {
      change(FileExists(s_.ThumbPath(row.id)) ? "done" : "pending", "");
    } else if (cloud_row) {
      change("pending", "");
    } else {
      change("pending", "");
      changed.fetch_add(1);
    }
    return false;
  };
  TRY(TreeWalker(visit, trouble, repeat).Walk(root_));

  // 4. Vanished rows: not met, not already missing, in an area that was read and is wanted.
  std::unordered_set<int64_t> vanished;
  std::set<int64_t> candidate_sizes;
  for (const auto& [path, row] : stored) {
    if (row.seen || row.status == "missing") continue;
    if (coverage.State(path, false) == Coverage::kVanished) {
      vanished.insert(row.id);
      candidate_sizes.insert(row.size);
    }
  }

  // 5. Sizes of photos already missing anywhere in the library.
  {
    auto rows =
        TRY(db.QueryContext(cancel, "SELECT DISTINCT size FROM photos WHERE status='missing'"));
    while (TRY(rows.Next())) candidate_sizes.insert(rows.Int64(0));
  }

  // 6. Hash the files that could be moves; files of other sizes are never read.
  for (Found& f : found_files) {
    if (f.cloud || !candidate_sizes.contains(f.size)) continue;
    // A file the program ended in twice is not read here: it is inserted as new, and only a
    // person's Try again has it read.
    if (base::InHand::Refused(f.path, base::Work::kRead)) continue;
    auto held = TRY(base::InHand::Hold(f.path, base::Work::kRead, cancel));
    auto qh = QuickHash(f.path, f.size);
    f.qh = qh ? *qh : 0;
    if (f.qh != 0) {
      auto digest = ContentHash(cancel, f.path, f.size, f.mtime);
      if (digest) f.digest = std::move(*digest);
    }
    TRY(cancel.Check());
  }

  // 7. One transaction for every change of the walk; a cancellation rolls it back.
  db::Tx tx = TRY(db.BeginTx(db::TxMode::kWrite, cancel));

  // 8. Changes decided during the walk.
  for (const Change& c : changes) {
    TRY(
        tx.Exec("UPDATE photos SET size=?1, mtime=?2, status=?3, error=?4, "
                "quick_hash=CASE WHEN ?3='pending' THEN 0 ELSE quick_hash END, "
                "fail_count=CASE WHEN size<>?1 OR mtime<>?2 THEN 0 ELSE fail_count END, "
                "retry_after=CASE WHEN size<>?1 OR mtime<>?2 THEN 0 ELSE retry_after END "
                "WHERE id=?5",
                c.size, c.mtime, c.status, c.err, c.id));
  }

  // 10. Match moves; a row claimed by more than one found file is nobody's move.
  std::map<int64_t, int> claims;
  for (Found& f : found_files) {
    if (f.cloud || !candidate_sizes.contains(f.size) || f.qh == 0 || f.digest.empty()) continue;
    f.move_id = TRY(MatchMove(tx, vanished, f.qh, f.size, f.digest));
    if (f.move_id != 0) ++claims[f.move_id];
  }

  // 11. Apply the found files in walk order.
  static constexpr char kInsert[] =
      "INSERT INTO photos(root_id, path, dir, size, mtime, quick_hash, status, error) "
      "VALUES(?,?,?,?,?,?,?,?)";
  for (const Found& f : found_files) {
    TRY(cancel.Check());
    const std::string dir = ParentDir(f.path);
    if (f.cloud) {
      TRY(tx.Exec(kInsert, root_id_, f.path, dir, f.size, f.mtime, 0, "skipped", kInCloudText));
      nnew.fetch_add(1);
    } else if (f.move_id != 0 && claims[f.move_id] == 1) {
      const char* status = FileExists(s_.ThumbPath(f.move_id)) ? "done" : "pending";
      TRY(tx.Exec(
          "UPDATE photos SET root_id=?, path=?, dir=?, mtime=?, status=?, error='' WHERE id=?",
          root_id_, f.path, dir, f.mtime, status, f.move_id));
      TRY(StoreMoveEvidence(tx, f.move_id, f.digest, f.size, f.mtime));
      vanished.erase(f.move_id);
      moved.fetch_add(1);
    } else {
      TRY(tx.Exec(kInsert, root_id_, f.path, dir, f.size, f.mtime, f.qh, "pending", ""));
      nnew.fetch_add(1);
    }
  }

  // 12. What should have been met and was not.
  for (int64_t id : vanished) {
    TRY(tx.Exec("UPDATE photos SET status='missing' WHERE id=?", id));
    missing.fetch_add(1);
  }

  // What this walk could not read, with why, in place of what earlier walks of the folder could
  // not read: a folder readable again is no longer a problem. A walk of "/" leaves the volumes'
  // records to the walks of the volumes.
  {
    auto [lo, hi] = PathRange(root_);
    std::vector<int64_t> earlier;
    {
      auto rows = TRY(tx.Query(
          "SELECT id, path FROM unreadable_paths WHERE path = ? OR (path >= ? AND path < ?)",
          root_, lo, hi));
      while (TRY(rows.Next())) {
        if (root_ == "/" && OnVolume(rows.TextView(1))) continue;
        earlier.push_back(rows.Int64(0));
      }
    }
    for (int64_t id : earlier) TRY(tx.Exec("DELETE FROM unreadable_paths WHERE id=?", id));
    for (const auto& [path, reason] : coverage.Reasons()) {
      TRY(tx.Exec(
          "INSERT INTO unreadable_paths(root_id, path, error) VALUES(?,?,?) "
          "ON CONFLICT(path) DO UPDATE SET root_id=excluded.root_id, error=excluded.error",
          root_id_, path, reason));
    }
  }

  // 13.
  return tx.Commit();
}

base::Result<int64_t> Job::MatchMove(db::Tx& tx, const std::unordered_set<int64_t>& vanished,
                                     int64_t qh, int64_t size, const std::string& digest) {
  if (digest.empty()) return 0;
  auto rows = TRY(tx.Query(
      "SELECT p.id, p.path, p.status, COALESCE((SELECT e.digest FROM photo_move_evidence e "
      "WHERE e.photo_id=p.id AND e.size=p.size AND e.mtime=p.mtime), '') "
      "FROM photos p WHERE p.quick_hash=? AND p.quick_hash<>0 AND p.size=? ORDER BY p.id",
      qh, size));
  struct Candidate {
    int64_t id;
    std::string evidence;
  };
  std::vector<Candidate> eligible;
  auto [lo, hi] = PathRange(root_);
  while (TRY(rows.Next())) {
    const int64_t id = rows.Int64(0);
    const std::string path = rows.Text(1);
    const bool inside = path >= lo && path < hi;
    // Inside the folder but in an area this walk skipped or could not read: its file may be there.
    if (inside && coverage_->State(path, true) != Coverage::kSeen) continue;
    if (rows.Text(2) != "missing" && !vanished.contains(id)) continue;
    eligible.push_back(Candidate{id, rows.Text(3)});
  }
  int64_t chosen = 0;
  for (const Candidate& c : eligible) {
    // A possible source whose content cannot be confirmed blocks every match.
    if (c.evidence.empty()) return 0;
    if (c.evidence == digest) {
      if (chosen != 0) return 0;
      chosen = c.id;
    }
  }
  return chosen;
}

}  // namespace scanner
