#include "db/db.h"

#include <fmt/format.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"

namespace db {
namespace internal {
namespace {

constexpr int kBusyTimeoutMs = 10000;
// Prepared statements kept per connection, keyed by their SQL text. Hot statements (the scanner's
// inserts, the page's list queries) then skip parsing; odd ones are evicted when the cache is full.
constexpr size_t kStatementCacheSize = 64;

constexpr std::string_view kClosedMessage = "database is closed";
constexpr std::string_view kTxDoneMessage = "transaction has already been committed or rolled back";

std::string LowerFirst(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

// SQLite's error for a result code, with the kind callers test for.
base::Error SqliteError(sqlite3* handle, int rc, const base::Cancel* cancel = nullptr) {
  int extended = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
  std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  // VACUUM INTO's step answers a plain SQLITE_ERROR for a full disk; the handle keeps the cause.
  if ((rc & 0xff) == SQLITE_FULL || (extended & 0xff) == SQLITE_FULL) {
    return base::Error(kFull, std::move(message));
  }
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return base::Error(kBusy, std::move(message));
    case SQLITE_CONSTRAINT:
      if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return base::Error(kUnique, std::move(message));
      }
      return base::Error(kConstraint, std::move(message));
    case SQLITE_READONLY:
      return base::Error(kReadOnly, std::move(message));
    case SQLITE_INTERRUPT:
      if (cancel != nullptr) {
        if (auto status = cancel->Check(); !status) return status.error();
      }
      return base::Error(std::move(message));
    default:
      return base::Error(std::move(message));
  }
}

// One SQLite connection with its statement cache. Used by one thread at a time (through a Lease).
class Conn {
 public:
  explicit Conn(sqlite3* handle) : handle_(handle) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return handle_; }

  // The first statement of `sql`: a fresh one, or a cached one when it is free. `tail` is what
  // follows it. A null statement means `sql` held only white space or comments.
  base::Result<sqlite3_stmt*> Prepare(std::string_view sql, std::string_view* tail, bool* cached) {
    *cached = false;
    auto found = cache_.find(sql);
    if (found != cache_.end() && !found->second.in_use) {
      found->second.in_use = true;
      *cached = true;
      *tail = {};
      return found->second.stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &rest);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return base::Fail(SqliteError(handle_, rc));
    }
    *tail = sql.substr(static_cast<size_t>(rest - sql.data()));
    bool only_blank = std::all_of(tail->begin(), tail->end(), [](char c) {
      return std::isspace(static_cast<unsigned char>(c));
    });
    // A statement whose cached twin is busy (the same query nested in itself) runs uncached.
    if (stmt != nullptr && only_blank && found == cache_.end()) {
      if (cache_.size() >= kStatementCacheSize) Evict();
      if (cache_.size() < kStatementCacheSize) {
        cache_.emplace(std::string(sql), Cached{stmt, true});
        *cached = true;
      }
    }
    return stmt;
  }

  // Gives a statement back: a cached one is reset for its next use, another one finalized.
  void Finish(sqlite3_stmt* stmt, bool cached) {
    if (stmt == nullptr) return;
    if (!cached) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (auto& [sql, entry] : cache_) {
      if (entry.stmt == stmt) {
        entry.in_use = false;
        return;
      }
    }
    sqlite3_finalize(stmt);  // evicted while in use
  }

  // Finalizes every statement and closes the connection; SQLite's error if it refuses.
  base::Status Close() {
    if (handle_ == nullptr) return base::Ok();
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    int rc = sqlite3_close(handle_);
    if (rc != SQLITE_OK) {
      base::Error error = SqliteError(handle_, rc);
      sqlite3_close_v2(handle_);  // closes once the stragglers are finalized
      handle_ = nullptr;
      return base::Fail(error);
    }
    handle_ = nullptr;
    return base::Ok();
  }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };

  void Evict() {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (!it->second.in_use) {
        sqlite3_finalize(it->second.stmt);
        cache_.erase(it);
        return;
      }
    }
  }

  // Lets the cache be searched with a string_view, without building a std::string per statement.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  sqlite3* handle_;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
};

enum class Side { kWriter, kReader };

// A set of connections on one file: the writer (limit 1) or the readers (limit N). Connections are
// opened on demand up to the limit and kept open until Close.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string path, OpenMode mode, Side side, int limit)
      : path_(std::move(path)), mode_(mode), side_(side), limit_(limit) {}

  Side side() const { return side_; }
  int limit() const { return limit_; }

  // Opens one connection with the settings every connection runs before anything else.
  base::Result<std::unique_ptr<Conn>> OpenConnection() const {
    sqlite3* handle = nullptr;
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = FileName();
    switch (mode_) {
      case OpenMode::kLibrary:
        flags |= SQLITE_OPEN_READWRITE;
        if (side_ == Side::kWriter) flags |= SQLITE_OPEN_CREATE;
        break;
      case OpenMode::kImmutable:
        // "immutable" exists only as a URI parameter; the path goes in percent-escaped, so every
        // character of it is taken literally.
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = ImmutableUri(path_);
        break;
      case OpenMode::kRollbackJournal:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    }
    int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
      int system_errno = handle != nullptr ? sqlite3_system_errno(handle) : 0;
      if (system_errno != 0) message += ": " + LowerFirst(std::strerror(system_errno));
      const base::ErrorKind& kind = SqliteError(handle, rc).kind();
      sqlite3_close(handle);
      return base::Fail(base::Error(kind, message));
    }
    auto conn = std::make_unique<Conn>(handle);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    for (const char* pragma : Pragmas()) {
      rc = sqlite3_exec(handle, pragma, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return base::Fail(SqliteError(handle, rc));
    }
    // Even an immutable file is only "opened" once its header has been read; a file that is not
    // a database must fail here, not at the first query.
    rc = sqlite3_exec(handle, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return base::Fail(SqliteError(handle, rc));
    return conn;
  }

  // Lends a connection: an idle one, a new one while under the limit, else the next one given back.
  // A thread that already holds a reader (a query nested in the loop over another's rows), or
  // holds the writer, never waits: were every reader held by threads that wait for it, they would
  // all wait for each other forever. It gets a connection beyond the limit, closed again when
  // given back.
  base::Result<std::unique_ptr<Conn>> Take(const base::Cancel& cancel) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mu_);
    if (side_ == Side::kWriter && holder_ == self) {
      return base::Fail(kWriterHeld,
                        "this thread already holds the database writer (a transaction or an "
                        "unfinished query); use that instead of waiting for itself");
    }
    const bool nested =
        side_ == Side::kReader && (readers_held_.contains(self) || WriterHeldBy(self));
    auto ready = [&] { return closed_ || !idle_.empty() || open_ < limit_ || nested; };
    if (!ready()) {
      if (cancel.deadline()) {
        cv_.wait_until(lock, cancel.token(), *cancel.deadline(), ready);
      } else {
        cv_.wait(lock, cancel.token(), ready);
      }
      if (!ready()) return base::Fail(cancel.Check().error());
    }
    if (closed_) return base::Fail(base::kClosed, std::string(kClosedMessage));
    if (auto status = cancel.Check(); !status) return base::Fail(status.error());
    std::unique_ptr<Conn> conn;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // reserve the slot while opening without the lock
      lock.unlock();
      auto opened = OpenConnection();
      lock.lock();
      if (!opened) {
        --open_;
        cv_.notify_one();
        return base::Fail(opened.error().Wrap(fmt::format("open {}", path_)));
      }
      conn = std::move(*opened);
    }
    if (side_ == Side::kWriter) holder_ = self;
    if (side_ == Side::kReader) ++readers_held_[self];
    return conn;
  }

  // Takes a connection back: rolls back whatever transaction was left open, then keeps it idle
  // (or closes it when the pool was closed meanwhile).
  // `taker` is the thread that took it (a cursor may be handed on and given back elsewhere).
  void Give(std::unique_ptr<Conn> conn, std::thread::id taker) {
    if (conn && !sqlite3_get_autocommit(conn->handle())) {
      sqlite3_exec(conn->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    std::unique_lock lock(mu_);
    if (side_ == Side::kWriter) holder_ = std::thread::id();
    if (side_ == Side::kReader) {
      if (auto it = readers_held_.find(taker); it != readers_held_.end() && --it->second == 0) {
        readers_held_.erase(it);
      }
    }
    if (closed_ || open_ > limit_) {
      --open_;
      lock.unlock();
      if (auto status = conn->Close(); !status) {
        base::Log("db", "close {}: {}", path_, status.error().message());
      }
      cv_.notify_all();
      return;
    }
    idle_.push_back(std::move(conn));
    lock.unlock();
    cv_.notify_one();
  }

  // Adds a connection that the caller opened (the writer, opened at once by OpenFile).
  void Adopt(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu_);
    ++open_;
    idle_.push_back(std::move(conn));
  }

  // Closes the idle connections now and the lent ones when they come back; the first close error.
  base::Status Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
    base::Status result = base::Ok();
    for (auto& conn : idle) {
      if (auto status = conn->Close(); !status && result) result = status;
    }
    return result;
  }

  // The reader pool asks its writer who holds it (lock order: the readers' lock, then the
  // writer's; the writer never takes the readers').
  void SetWriter(std::shared_ptr<Pool> writer) { writer_ = std::move(writer); }

 private:
  bool WriterHeldBy(std::thread::id thread) const {
    if (!writer_) return false;
    std::lock_guard lock(writer_->mu_);
    return writer_->holder_ == thread;
  }

  std::vector<const char*> Pragmas() const {
    switch (mode_) {
      case OpenMode::kLibrary:
        if (side_ == Side::kReader) {
          return {"PRAGMA journal_mode(WAL)", "PRAGMA foreign_keys(1)",
                  "PRAGMA busy_timeout(10000)", "PRAGMA synchronous(NORMAL)",
                  "PRAGMA query_only(1)"};
        }
        return {"PRAGMA journal_mode(WAL)", "PRAGMA foreign_keys(1)", "PRAGMA busy_timeout(10000)",
                "PRAGMA synchronous(NORMAL)"};
      case OpenMode::kImmutable:
        return {"PRAGMA trusted_schema(OFF)", "PRAGMA query_only(1)"};
      case OpenMode::kRollbackJournal:
        if (side_ == Side::kReader) {
          return {"PRAGMA journal_mode(DELETE)", "PRAGMA foreign_keys(1)",
                  "PRAGMA busy_timeout(10000)", "PRAGMA query_only(1)"};
        }
        return {"PRAGMA journal_mode(DELETE)", "PRAGMA foreign_keys(1)",
                "PRAGMA busy_timeout(10000)"};
    }
    return {};
  }

  // "file:" + the path with every byte outside the unreserved set percent-escaped.
  static std::string ImmutableUri(const std::string& path) {
    // An absolute path gets an empty authority ("file:///x"), so a path that starts with "//"
    // is not read as a host name.
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
        uri += static_cast<char>(c);
      } else {
        uri += fmt::format("%{:02X}", c);
      }
    }
    return uri + "?mode=ro&immutable=1";
  }

  // SQLite reads a name starting with "file:" as a URI and ":memory:" as no file at all; a plain
  // relative path that happens to look like either is meant as a file in the working folder.
  std::string FileName() const {
    if (path_.starts_with("file:") || path_ == ":memory:") return "./" + path_;
    return path_;
  }

  std::shared_ptr<Pool> writer_;  // the reader pool's writer; constant once the DB exists
  const std::string path_;
  const OpenMode mode_;
  const Side side_;
  const int limit_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_: idle + lent + being opened
  bool closed_ = false;                      // guarded by mu_
  std::thread::id holder_;                   // guarded by mu_: the writer's current borrower
  std::unordered_map<std::thread::id, int> readers_held_;  // guarded by mu_: readers per thread
};

// A connection on loan from a pool; gives it back when the last holder (a Tx and its Rows, or a
// lone Rows) lets go.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)), taker_(std::this_thread::get_id()) {}
  ~Lease() { pool_->Give(std::move(conn_), taker_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Conn& conn() { return *conn_; }
  sqlite3* handle() { return conn_->handle(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::thread::id taker_;
};

namespace {

base::Result<std::shared_ptr<Lease>> Borrow(const std::shared_ptr<Pool>& pool,
                                            const base::Cancel& cancel) {
  auto conn = TRY(pool->Take(cancel));
  return std::make_shared<Lease>(pool, std::move(conn));
}

// Lets a long statement notice the caller's cancel between its steps.
class ProgressGuard {
 public:
  ProgressGuard(sqlite3* handle, const base::Cancel& cancel) : handle_(handle) {
    if (cancel.token().stop_possible() || cancel.deadline()) {
      sqlite3_progress_handler(handle_, 1000, &ProgressGuard::Check,
                               const_cast<base::Cancel*>(&cancel));
      active_ = true;
    }
  }
  ~ProgressGuard() {
    if (active_) sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
  }
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

 private:
  static int Check(void* data) { return static_cast<const base::Cancel*>(data)->Done() ? 1 : 0; }
  sqlite3* handle_;
  bool active_ = false;
};

base::Status BindOne(sqlite3_stmt* stmt, int index, const Arg& arg, sqlite3_destructor_type keep) {
  static const char kEmpty[] = "";
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          // An empty view may have no data pointer, which SQLite would bind as NULL.
          const char* data = v.empty() ? kEmpty : v.data();
          return sqlite3_bind_text64(stmt, index, data, v.size(), keep, SQLITE_UTF8);
        } else {
          if (v.bytes.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
          return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), keep);
        }
      },
      arg.value());
  if (rc != SQLITE_OK) return base::Fail(SqliteError(sqlite3_db_handle(stmt), rc));
  return base::Ok();
}

// Binds the next arguments to the placeholders of `stmt`; `used` counts the arguments taken.
base::Status Bind(sqlite3_stmt* stmt, std::span<const Arg> args, size_t* used,
                  sqlite3_destructor_type keep) {
  int count = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(count) > args.size() - *used) {
    return base::Fail(base::kInvalidArgument,
                      fmt::format("expected {} arguments, got {}", *used + count, args.size()));
  }
  for (int i = 1; i <= count; ++i) {
    TRY(BindOne(stmt, i, args[*used + i - 1], keep));
  }
  *used += static_cast<size_t>(count);
  return base::Ok();
}

// Runs every statement of `sql` on the connection, binding the arguments in order.
base::Result<ExecResult> ExecOn(Conn& conn, const base::Cancel& cancel, std::string_view sql,
                                std::span<const Arg> args) {
  TRY(cancel.Check());
  ProgressGuard progress(conn.handle(), cancel);
  size_t used = 0;
  std::string_view rest = sql;
  while (true) {
    std::string_view tail;
    bool cached = false;
    sqlite3_stmt* stmt = TRY(conn.Prepare(rest, &tail, &cached));
    if (stmt == nullptr) break;
    // The arguments stay alive until this call returns, so SQLite need not copy them.
    if (auto status = Bind(stmt, args, &used, SQLITE_STATIC); !status) {
      conn.Finish(stmt, cached);
      return base::Fail(status.error());
    }
    // The last statement must use up the arguments; checked before it runs, so a wrong call
    // changes nothing (earlier statements of a script may have run: callers use a Tx for that).
    bool last = std::all_of(tail.begin(), tail.end(),
                            [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (last && used != args.size()) {
      conn.Finish(stmt, cached);
      return base::Fail(base::kInvalidArgument,
                        fmt::format("expected {} arguments, got {}", used, args.size()));
    }
    int rc;
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      base::Error error = SqliteError(conn.handle(), rc, &cancel);
      conn.Finish(stmt, cached);
      return base::Fail(error);
    }
    conn.Finish(stmt, cached);
    if (tail.empty()) break;
    rest = tail;
  }
  if (used != args.size()) {
    return base::Fail(base::kInvalidArgument,
                      fmt::format("expected {} arguments, got {}", used, args.size()));
  }
  return ExecResult{sqlite3_changes64(conn.handle()), sqlite3_last_insert_rowid(conn.handle())};
}

base::Result<std::pair<sqlite3_stmt*, bool>> PrepareQuery(Conn& conn, std::string_view sql,
                                                          std::span<const Arg> args) {
  std::string_view tail;
  bool cached = false;
  sqlite3_stmt* stmt = TRY(conn.Prepare(sql, &tail, &cached));
  if (stmt == nullptr) return base::Fail(base::kInvalidArgument, "empty query");
  // A second statement would silently never run: refuse it.
  std::string_view extra_tail;
  bool extra_cached = false;
  sqlite3_stmt* extra = nullptr;
  if (!tail.empty()) {
    auto next = conn.Prepare(tail, &extra_tail, &extra_cached);
    if (next) extra = *next;
    conn.Finish(extra, extra_cached);
    if (!next || extra != nullptr) {
      conn.Finish(stmt, cached);
      return base::Fail(base::kInvalidArgument, "a query must be a single statement");
    }
  }
  size_t used = 0;
  // A cursor outlives this call, and so may outlive the caller's argument values: copy them.
  auto status = Bind(stmt, args, &used, SQLITE_TRANSIENT);
  if (status && used != args.size()) {
    status = base::Fail(base::kInvalidArgument,
                        fmt::format("expected {} arguments, got {}", used, args.size()));
  }
  if (!status) {
    conn.Finish(stmt, cached);
    return base::Fail(status.error());
  }
  return std::pair{stmt, cached};
}

}  // namespace
}  // namespace internal

using internal::Lease;
using internal::Pool;
using internal::Side;

// ---- Row --------------------------------------------------------------------------------------

int Row::ColumnCount() const { return static_cast<int>(columns_.size()); }

std::string Row::ColumnName(int i) const {
  if (i < 0 || i >= ColumnCount()) return {};
  return columns_[i].name;
}

bool Row::IsNull(int i) const {
  return i < 0 || i >= ColumnCount() || std::holds_alternative<std::nullptr_t>(columns_[i].value);
}

std::int64_t Row::Int64(int i) const {
  if (IsNull(i)) return 0;
  return std::visit(
      [](const auto& v) -> std::int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) return v;
        if constexpr (std::is_same_v<T, double>) return static_cast<std::int64_t>(v);
        if constexpr (std::is_same_v<T, std::string>) {
          return static_cast<std::int64_t>(std::strtoll(v.c_str(), nullptr, 10));
        }
        return 0;
      },
      columns_[i].value);
}

double Row::Double(int i) const {
  if (IsNull(i)) return 0;
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) return static_cast<double>(v);
        if constexpr (std::is_same_v<T, double>) return v;
        if constexpr (std::is_same_v<T, std::string>) return std::strtod(v.c_str(), nullptr);
        return 0;
      },
      columns_[i].value);
}

std::string Row::Text(int i) const {
  if (IsNull(i)) return {};
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("{}", v);
        if constexpr (std::is_same_v<T, double>) return fmt::format("{}", v);
        if constexpr (std::is_same_v<T, std::string>) return v;
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return std::string(v.begin(), v.end());
        }
        return {};
      },
      columns_[i].value);
}

std::vector<std::uint8_t> Row::Bytes(int i) const {
  if (IsNull(i)) return {};
  if (auto* blob = std::get_if<std::vector<std::uint8_t>>(&columns_[i].value)) return *blob;
  std::string text = Text(i);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// ---- Rows -------------------------------------------------------------------------------------

Rows::Rows(std::shared_ptr<Lease> lease, sqlite3_stmt* stmt, bool cached, base::Cancel cancel)
    : lease_(std::move(lease)), stmt_(stmt), cached_(cached), cancel_(std::move(cancel)) {}

Rows::Rows(Rows&& other) noexcept
    : lease_(std::move(other.lease_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(other.cached_),
      has_row_(std::exchange(other.has_row_, false)),
      cancel_(std::move(other.cancel_)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Release();
    lease_ = std::move(other.lease_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
    has_row_ = std::exchange(other.has_row_, false);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

Rows::~Rows() { Release(); }

void Rows::Release() {
  has_row_ = false;
  if (stmt_ != nullptr) {
    lease_->conn().Finish(stmt_, cached_);
    stmt_ = nullptr;
  }
  lease_.reset();
}

base::Result<bool> Rows::Next() {
  has_row_ = false;
  if (stmt_ == nullptr) return false;
  if (auto status = cancel_.Check(); !status) {
    Release();
    return base::Fail(status.error());
  }
  int rc;
  {
    internal::ProgressGuard progress(lease_->handle(), cancel_);
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  if (rc == SQLITE_DONE) {
    Release();
    return false;
  }
  base::Error error = internal::SqliteError(lease_->handle(), rc, &cancel_);
  Release();
  return base::Fail(error);
}

int Rows::ColumnCount() const { return has_row_ ? sqlite3_column_count(stmt_) : 0; }

std::string Rows::ColumnName(int i) const {
  if (i < 0 || i >= ColumnCount()) return {};
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? name : "";
}

bool Rows::IsNull(int i) const {
  return i < 0 || i >= ColumnCount() || sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

std::int64_t Rows::Int64(int i) const { return IsNull(i) ? 0 : sqlite3_column_int64(stmt_, i); }

double Rows::Double(int i) const { return IsNull(i) ? 0 : sqlite3_column_double(stmt_, i); }

std::string_view Rows::TextView(int i) const {
  if (IsNull(i)) return {};
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  int size = sqlite3_column_bytes(stmt_, i);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::string Rows::Text(int i) const { return std::string(TextView(i)); }

std::span<const std::uint8_t> Rows::BytesView(int i) const {
  if (IsNull(i)) return {};
  const void* data = sqlite3_column_blob(stmt_, i);
  int size = sqlite3_column_bytes(stmt_, i);
  if (data == nullptr) return {};
  return std::span(static_cast<const std::uint8_t*>(data), static_cast<size_t>(size));
}

std::vector<std::uint8_t> Rows::Bytes(int i) const {
  auto view = BytesView(i);
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

Row Rows::Copy() const {
  std::vector<Row::Column> columns;
  int count = ColumnCount();
  columns.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Row::Column column{ColumnName(i), nullptr};
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        column.value = sqlite3_column_int64(stmt_, i);
        break;
      case SQLITE_FLOAT:
        column.value = sqlite3_column_double(stmt_, i);
        break;
      case SQLITE_TEXT:
        column.value = Text(i);
        break;
      case SQLITE_BLOB:
        column.value = Bytes(i);
        break;
      default:
        break;
    }
    columns.push_back(std::move(column));
  }
  return Row(std::move(columns));
}

base::Result<std::vector<Row>> Rows::Collect() {
  std::vector<Row> rows;
  while (TRY(Next())) rows.push_back(Copy());
  return rows;
}

// ---- Tx ---------------------------------------------------------------------------------------

Tx::Tx(std::shared_ptr<Lease> lease, TxMode mode, base::Cancel cancel)
    : lease_(std::move(lease)), mode_(mode), cancel_(std::move(cancel)) {}

Tx::Tx(Tx&& other) noexcept = default;

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (lease_) (void)Rollback();
    lease_ = std::move(other.lease_);
    mode_ = other.mode_;
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

Tx::~Tx() {
  if (lease_) (void)Rollback();
}

base::Status Tx::Usable() const {
  if (!lease_) return base::Fail(base::kClosed, std::string(internal::kTxDoneMessage));
  return base::Ok();
}

base::Result<ExecResult> Tx::Exec(std::string_view sql, std::span<const Arg> args) {
  TRY(Usable());
  return internal::ExecOn(lease_->conn(), cancel_, sql, args);
}

base::Status Tx::ExecScript(std::string_view sql) {
  TRY(Exec(sql, std::span<const Arg>()));
  return base::Ok();
}

base::Result<Rows> Tx::Query(std::string_view sql, std::span<const Arg> args) {
  TRY(Usable());
  TRY(cancel_.Check());
  auto [stmt, cached] = TRY(internal::PrepareQuery(lease_->conn(), sql, args));
  return Rows(lease_, stmt, cached, cancel_);
}

base::Result<Row> Tx::QueryRow(std::string_view sql, std::span<const Arg> args) {
  Rows rows = TRY(Query(sql, args));
  if (!TRY(rows.Next())) return base::Fail(base::kNoRows, "no rows in result set");
  return rows.Copy();
}

base::Status Tx::Commit() {
  TRY(Usable());
  std::shared_ptr<Lease> lease = std::move(lease_);
  int rc = sqlite3_exec(lease->handle(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    base::Error error = internal::SqliteError(lease->handle(), rc);
    sqlite3_exec(lease->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    return base::Fail(error);
  }
  return base::Ok();
}

base::Status Tx::Rollback() {
  TRY(Usable());
  std::shared_ptr<Lease> lease = std::move(lease_);
  if (sqlite3_get_autocommit(lease->handle())) return base::Ok();  // SQLite ended it already
  int rc = sqlite3_exec(lease->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(internal::SqliteError(lease->handle(), rc));
  return base::Ok();
}

// ---- DB ---------------------------------------------------------------------------------------

namespace {

int ReaderLimit() {
  int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(4, cpus);
}

}  // namespace

DB::DB(std::string path, std::shared_ptr<Pool> writer, std::shared_ptr<Pool> readers)
    : path_(std::move(path)), writer_(std::move(writer)), readers_(std::move(readers)) {}

DB::~DB() { (void)Close(); }

base::Result<std::unique_ptr<DB>> DB::OpenFile(const std::string& path, OpenMode mode) {
  if (path.empty()) return base::Fail("open : no file name");
  auto writer = std::make_shared<Pool>(path, mode, Side::kWriter, 1);
  auto conn = writer->OpenConnection();
  if (!conn) return base::Fail(conn.error().Wrap(fmt::format("open {}", path)));
  writer->Adopt(std::move(*conn));
  auto readers = std::make_shared<Pool>(path, mode, Side::kReader, ReaderLimit());
  readers->SetWriter(writer);
  return std::unique_ptr<DB>(new DB(path, std::move(writer), std::move(readers)));
}

base::Result<ExecResult> DB::ExecContext(const base::Cancel& cancel, std::string_view sql,
                                         std::span<const Arg> args) {
  auto lease = TRY(internal::Borrow(writer_, cancel));
  return internal::ExecOn(lease->conn(), cancel, sql, args);
}

base::Status DB::ExecScript(std::string_view sql) {
  TRY(Exec(sql, std::span<const Arg>()));
  return base::Ok();
}

base::Result<Rows> DB::QueryContext(const base::Cancel& cancel, std::string_view sql,
                                    std::span<const Arg> args) {
  const auto& pool = IsWrite(sql) ? writer_ : readers_;
  auto lease = TRY(internal::Borrow(pool, cancel));
  auto [stmt, cached] = TRY(internal::PrepareQuery(lease->conn(), sql, args));
  return Rows(std::move(lease), stmt, cached, cancel);
}

base::Result<Row> DB::QueryRowContext(const base::Cancel& cancel, std::string_view sql,
                                      std::span<const Arg> args) {
  Rows rows = TRY(QueryContext(cancel, sql, args));
  if (!TRY(rows.Next())) return base::Fail(base::kNoRows, "no rows in result set");
  return rows.Copy();
}

base::Result<Tx> DB::BeginTx(TxMode mode, const base::Cancel& cancel) {
  const auto& pool = mode == TxMode::kReadOnly ? readers_ : writer_;
  auto lease = TRY(internal::Borrow(pool, cancel));
  const char* begin = mode == TxMode::kReadOnly ? "BEGIN" : "BEGIN IMMEDIATE";
  int rc;
  {
    internal::ProgressGuard progress(lease->handle(), cancel);
    rc = sqlite3_exec(lease->handle(), begin, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return base::Fail(internal::SqliteError(lease->handle(), rc, &cancel));
  return Tx(std::move(lease), mode, cancel);
}

base::Result<int> DB::SchemaVersion() {
  Row row = TRY(QueryRow("PRAGMA user_version"));
  return static_cast<int>(row.Int64(0));
}

base::Result<DB::Checkpointed> DB::Checkpoint(CheckpointMode mode) {
  auto lease = TRY(internal::Borrow(readers_, base::Cancel()));
  Checkpointed result;
  const int how =
      mode == CheckpointMode::kTruncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
  // A truncating copy holds new writers off while it waits for the others: it must not wait at
  // all, or a write begun meanwhile (the next download, say) waits out its own busy timeout and
  // fails. It is tried once; whoever is busy, the copy is left to a later one.
  if (mode == CheckpointMode::kTruncate) sqlite3_busy_timeout(lease->handle(), 0);
  int rc = sqlite3_wal_checkpoint_v2(lease->handle(), nullptr, how, &result.log_pages,
                                     &result.copied_pages);
  if (mode == CheckpointMode::kTruncate)
    sqlite3_busy_timeout(lease->handle(), internal::kBusyTimeoutMs);
  if (rc != SQLITE_OK) return base::Fail(internal::SqliteError(lease->handle(), rc));
  // Without a log SQLite answers -1 for both.
  result.log_pages = std::max(result.log_pages, 0);
  result.copied_pages = std::max(result.copied_pages, 0);
  return result;
}

base::Status DB::Close() {
  base::Status readers = readers_->Close();
  base::Status writer = writer_->Close();
  if (!writer) return writer;
  return readers;
}

int DB::reader_limit() const { return readers_->limit(); }

// ---- routing ----------------------------------------------------------------------------------

bool IsWrite(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() &&
         (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' || sql[i] == '(')) {
    ++i;
  }
  size_t start = i;
  while (i < sql.size() && ((sql[i] >= 'A' && sql[i] <= 'Z') || (sql[i] >= 'a' && sql[i] <= 'z'))) {
    ++i;
  }
  std::string word(sql.substr(start, i - start));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word == "SELECT" || word == "VALUES" || word == "EXPLAIN") return false;
  if (word != "WITH") return true;
  std::string upper(sql.substr(i));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace db
