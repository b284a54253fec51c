// db::DB: the handle of one SQLite database file (the library, the map tile store).
//
// A DB holds one writer connection, which serialises every write of the process, and a pool of
// read-only connections (max(4, available CPUs)) that serve reads while the writer works. A thread
// that already holds a reader or the writer and asks for a reader never waits for one: it gets an
// extra connection, closed when given back, so nested reads cannot lock the pool against itself.
// Callers write plain SQL and never choose a connection: Exec, ExecScript and Begin always use the
// writer; Query and QueryRow go to a reader when IsWrite(sql) says the statement only reads, else
// to the writer; BeginTx(TxMode::kReadOnly) opens a deferred transaction on a reader. Readers see
// the last committed state, never a writer's open transaction.
//
// Every connection is opened by its plain file name (never a "file:" URI built by splicing, so '?',
// '#' and '%' in a path are ordinary characters; OpenMode::kImmutable escapes the path into its
// URI). For the live databases (OpenMode::kLibrary) each runs, before any other statement,
// "PRAGMA journal_mode(WAL)", "PRAGMA foreign_keys(1)", "PRAGMA busy_timeout(10000)",
// "PRAGMA synchronous(NORMAL)", and on readers also "PRAGMA query_only(1)". Writer transactions
// begin with BEGIN IMMEDIATE, so a write waits for the lock at its start, never half-way.
//
// Ownership and threads: whoever opens a DB owns it (std::unique_ptr) and closes it. A DB may be
// used from any number of threads at once; each connection is lent to one caller at a time. A Tx or
// a Rows keeps its connection until it is destroyed (or the Tx commits / rolls back, or the Rows is
// exhausted), and a writer Tx keeps every other writer of the process waiting for that whole time:
// keep them short, and never wait for a second writer while holding one (the same thread trying
// that gets kWriterHeld at once instead of hanging; the writer counts as held by the thread that
// took it, even if it hands the Tx on). Rows, Row and Tx may outlive the DB object safely; after
// Close every call fails with base::kClosed.
//
// Values are always bound as parameters ('?' placeholders); the handle adds nothing to the SQL.
//
// Results: success is the value; "not found" is an error of kind base::kNoRows (QueryRow only);
// failures carry SQLite's message with the kinds of db/errors.h, base::kClosed after Close, and
// base::kCancelled / base::kDeadlineExceeded when a caller's base::Cancel fires (between steps of a
// statement, or while waiting for a connection).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "db/errors.h"

struct sqlite3_stmt;

namespace db {

namespace internal {
class Pool;
class Lease;
}  // namespace internal

// A bytes value, bound as a BLOB (a std::string is bound as TEXT).
struct Blob {
  std::span<const std::byte> bytes;
};

// One bound argument. It borrows what it refers to (text, blob bytes): the referenced data must
// live until the call that receives the argument returns, which is automatic for arguments written
// in the call itself. Integers of any width are bound as 64-bit signed integers (a uint64_t keeps
// its bit pattern), bool as 0 or 1, nullptr / std::nullopt / an empty std::optional as NULL.
class Arg {
 public:
  using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string_view, Blob>;

  Arg(std::nullptr_t) : value_(nullptr) {}
  Arg(std::nullopt_t) : value_(nullptr) {}
  Arg(bool b) : value_(std::int64_t{b ? 1 : 0}) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T n) : value_(static_cast<std::int64_t>(n)) {}
  Arg(double d) : value_(d) {}
  Arg(float f) : value_(static_cast<double>(f)) {}
  // A null pointer binds as NULL.
  Arg(const char* s) : value_(nullptr) {
    if (s != nullptr) value_ = std::string_view(s);
  }
  Arg(std::string_view s) : value_(s) {}
  Arg(const std::string& s) : value_(std::string_view(s)) {}
  Arg(Blob b) : value_(b) {}
  Arg(std::span<const std::byte> b) : value_(Blob{b}) {}
  Arg(std::span<const std::uint8_t> b) : value_(Blob{std::as_bytes(b)}) {}
  Arg(const std::vector<std::uint8_t>& b) : value_(Blob{std::as_bytes(std::span(b))}) {}
  Arg(const std::vector<std::byte>& b) : value_(Blob{std::span(b)}) {}
  template <typename T>
  Arg(const std::optional<T>& o) : value_(nullptr) {
    if (o) value_ = Arg(*o).value_;
  }

  const Value& value() const { return value_; }

 private:
  Value value_;
};

template <typename... A>
concept Args = (std::constructible_from<Arg, const A&> && ...);

// What a write did: rows changed by the last statement, and the row id of the last insert on the
// connection (as SQLite reports them).
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// The reads derived from a row's typed getters, shared by Row and Rows.
template <typename Self>
class DerivedGetters {
 public:
  bool Bool(int i) const { return self().Int64(i) != 0; }
  std::optional<std::int64_t> NullableInt64(int i) const {
    return self().IsNull(i) ? std::nullopt : std::optional<std::int64_t>(self().Int64(i));
  }
  std::optional<double> NullableDouble(int i) const {
    return self().IsNull(i) ? std::nullopt : std::optional<double>(self().Double(i));
  }
  std::optional<std::string> NullableText(int i) const {
    return self().IsNull(i) ? std::nullopt : std::optional<std::string>(self().Text(i));
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// One row, copied out of the statement: owns its values, holds no connection.
class Row : public DerivedGetters<Row> {
 public:
  struct Column {
    std::string name;
    // NULL, INTEGER, REAL, TEXT (std::string) or BLOB (std::vector<std::uint8_t>).
    std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>
        value;
  };

  Row() = default;
  explicit Row(std::vector<Column> columns) : columns_(std::move(columns)) {}

  // Typed reads of one column. SQLite's conversions apply (a TEXT "12" reads as 12); NULL reads
  // as 0, 0.0, "" or no bytes, and IsNull (or the Nullable* form) tells it apart. A column index
  // out of range reads as NULL.
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;
  std::int64_t Int64(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;
  std::vector<std::uint8_t> Bytes(int i) const;

  const std::vector<Column>& columns() const { return columns_; }

 private:
  std::vector<Column> columns_;
};

// A cursor over the rows of one query. It holds a connection until it is exhausted or destroyed:
// read it to the end or let it go out of scope soon. Move-only.
//
//   auto rows = TRY(db.Query("SELECT id, path FROM photos WHERE root_id = ?", root_id));
//   while (TRY(rows.Next())) use(rows.Int64(0), rows.Text(1));
class Rows : public DerivedGetters<Rows> {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // true: a row is ready for the getters; false: no more rows (the connection is released);
  // an error: the statement failed (the connection is released too).
  base::Result<bool> Next();

  // Typed reads of the current row, as Row's; before the first row and after the last every
  // column reads as NULL.
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;
  std::int64_t Int64(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;
  std::vector<std::uint8_t> Bytes(int i) const;

  // Text and bytes of the current row without copying; valid until the next Next() call.
  std::string_view TextView(int i) const;
  std::span<const std::uint8_t> BytesView(int i) const;

  // The current row copied out.
  Row Copy() const;
  // Every remaining row, copied out; releases the connection.
  base::Result<std::vector<Row>> Collect();

 private:
  friend class DB;
  friend class Tx;
  Rows(std::shared_ptr<internal::Lease> lease, sqlite3_stmt* stmt, bool cached,
       base::Cancel cancel);
  void Release();

  std::shared_ptr<internal::Lease> lease_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  bool has_row_ = false;
  base::Cancel cancel_;
};

// How OpenFile opens a file. kLibrary is how every live database of the program is used; the other
// two serve the checks and preparation of a library backup before it is installed.
enum class OpenMode {
  // Read-write, created when missing, write-ahead logging, the settings described above.
  kLibrary,
  // Read-only, as a file that nothing changes while it is open (no locks, no journal), with
  // SQLite's trusted_schema off so that the file's own views and triggers cannot call functions
  // with side effects: for a copy or an archive's database that is only inspected. Every write
  // fails with kReadOnly. The file must exist.
  kImmutable,
  // Read-write with a rollback journal ("PRAGMA journal_mode(DELETE)") and foreign keys on, for a
  // file that must stay a single self-contained file (a staged library). The file must exist.
  kRollbackJournal,
};

enum class CheckpointMode {
  // Copies what it can at once and never waits: the writer goes on meanwhile, and pages a reader
  // still needs stay in the log.
  kPassive,
  // Copies everything and empties the log file when nobody writes or reads an older state at
  // that moment; otherwise fails with kBusy at once, never holding a writer up.
  kTruncate,
};

enum class TxMode {
  kWrite,     // BEGIN IMMEDIATE on the writer
  kReadOnly,  // BEGIN (deferred) on a reader: one consistent snapshot for several queries
};

// A transaction on one connection. Every statement of a Tx runs on that connection (no routing).
// Destroying a Tx that was neither committed nor rolled back rolls it back. After Commit or
// Rollback the Tx (and any Rows it gave out, once they are done) releases the connection, and
// further calls fail with base::kClosed. Move-only; use it from one thread at a time.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  template <Args... A>
  base::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return Exec(sql, std::span<const Arg>(list, sizeof...(A)));
  }
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args);
  // Several statements separated by ';', without arguments.
  base::Status ExecScript(std::string_view sql);

  template <Args... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return Query(sql, std::span<const Arg>(list, sizeof...(A)));
  }
  base::Result<Rows> Query(std::string_view sql, std::span<const Arg> args);

  template <Args... A>
  base::Result<Row> QueryRow(std::string_view sql, const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return QueryRow(sql, std::span<const Arg>(list, sizeof...(A)));
  }
  // The first row; base::kNoRows when there is none.
  base::Result<Row> QueryRow(std::string_view sql, std::span<const Arg> args);

  base::Status Commit();
  base::Status Rollback();

  TxMode mode() const { return mode_; }

 private:
  friend class DB;
  Tx(std::shared_ptr<internal::Lease> lease, TxMode mode, base::Cancel cancel);
  base::Status Usable() const;

  std::shared_ptr<internal::Lease> lease_;
  TxMode mode_ = TxMode::kWrite;
  base::Cancel cancel_;
};

class DB {
 public:
  // Opens (creating when missing) the file with both pools and no schema work, as the map tile
  // store uses it. The writer connection is opened and set up now; readers open on first use.
  // Failure: "open <path>: <cause>" (a missing folder, a file that is not a database, a lock held
  // elsewhere past the busy timeout), with nothing left open.
  static base::Result<std::unique_ptr<DB>> OpenFile(const std::string& path,
                                                    OpenMode mode = OpenMode::kLibrary);

  // Opens the library database and brings its schema to the newest version (migrations and the
  // repair step). Failure: the open error above, or the migration's error ("migration <name>:
  // <cause>", "repair version <n> library: <cause>"), with the handle closed.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs the statement(s) on the writer. Several statements separated by ';' run in order, each
  // taking the next of the arguments; the number of arguments must match the placeholders.
  template <Args... A>
  base::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    return ExecContext(base::Cancel(), sql, args...);
  }
  template <Args... A>
  base::Result<ExecResult> ExecContext(const base::Cancel& cancel, std::string_view sql,
                                       const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return ExecContext(cancel, sql, std::span<const Arg>(list, sizeof...(A)));
  }
  base::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) {
    return ExecContext(base::Cancel(), sql, args);
  }
  base::Result<ExecResult> ExecContext(const base::Cancel& cancel, std::string_view sql,
                                       std::span<const Arg> args);

  // A multi-statement script without arguments on the writer (outside any Tx of the caller).
  base::Status ExecScript(std::string_view sql);

  // Runs a query on the side IsWrite(sql) chooses and returns a cursor over its rows.
  template <Args... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) {
    return QueryContext(base::Cancel(), sql, args...);
  }
  template <Args... A>
  base::Result<Rows> QueryContext(const base::Cancel& cancel, std::string_view sql,
                                  const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return QueryContext(cancel, sql, std::span<const Arg>(list, sizeof...(A)));
  }
  base::Result<Rows> Query(std::string_view sql, std::span<const Arg> args) {
    return QueryContext(base::Cancel(), sql, args);
  }
  base::Result<Rows> QueryContext(const base::Cancel& cancel, std::string_view sql,
                                  std::span<const Arg> args);

  // The first row of a query, routed like Query; base::kNoRows when there is none. The connection
  // is released before it returns.
  template <Args... A>
  base::Result<Row> QueryRow(std::string_view sql, const A&... args) {
    return QueryRowContext(base::Cancel(), sql, args...);
  }
  template <Args... A>
  base::Result<Row> QueryRowContext(const base::Cancel& cancel, std::string_view sql,
                                    const A&... args) {
    const Arg list[] = {Arg(args)..., Arg(nullptr)};
    return QueryRowContext(cancel, sql, std::span<const Arg>(list, sizeof...(A)));
  }
  base::Result<Row> QueryRow(std::string_view sql, std::span<const Arg> args) {
    return QueryRowContext(base::Cancel(), sql, args);
  }
  base::Result<Row> QueryRowContext(const base::Cancel& cancel, std::string_view sql,
                                    std::span<const Arg> args);

  // BEGIN IMMEDIATE on the writer.
  base::Result<Tx> Begin() { return BeginTx(TxMode::kWrite); }
  // kWrite: as Begin; kReadOnly: a deferred transaction on a reader. The cancel applies to waiting
  // for the connection and to every statement of the transaction.
  base::Result<Tx> BeginTx(TxMode mode, const base::Cancel& cancel = base::Cancel());

  // The schema version (PRAGMA user_version, read on the writer).
  base::Result<int> SchemaVersion();

  // Copies the committed pages of the write-ahead log into the database file, on a reader
  // connection (see CheckpointMode). Answers the log's pages and how many of them are now in the
  // file (both 0 when the file has no log). Failure: kBusy while another checkpoint runs or, for
  // kTruncate, while a writer or a reader of an older state is there; other SQLite errors;
  // base::kClosed after Close.
  struct Checkpointed {
    int log_pages = 0;
    int copied_pages = 0;
  };
  base::Result<Checkpointed> Checkpoint(CheckpointMode mode);

  // Closes the readers, then the writer; returns the writer's error if any, else the readers'.
  // Connections lent out at this moment close when given back. Calling it again returns Ok.
  base::Status Close();

  const std::string& path() const { return path_; }
  // How many reader connections are kept; only nested reads (see above) open more for a while.
  int reader_limit() const;

 private:
  DB(std::string path, std::shared_ptr<internal::Pool> writer,
     std::shared_ptr<internal::Pool> readers);

  std::string path_;  // constant after construction
  // The pools lock themselves; these pointers are constant after construction.
  std::shared_ptr<internal::Pool> writer_;
  std::shared_ptr<internal::Pool> readers_;
};

// The routing rule: false (a read, for a reader) when the first word, after leading white space and
// '(' characters, is SELECT, VALUES or EXPLAIN in any letter case, or is WITH and the upper-cased
// statement contains none of INSERT, UPDATE, DELETE, REPLACE anywhere; true (the writer) otherwise,
// including an empty first word. The first word is the run of ASCII letters at that point.
bool IsWrite(std::string_view sql);

}  // namespace db
