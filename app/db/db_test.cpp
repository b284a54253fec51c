/*
 * Exercises the database handle against real files: one writer connection and a limited set of
 * readers, with each statement sent to one side by its text. The DbTest fixture supplies an open
 * handle with an items table, while the tests about opening and closing manage their own files. A
 * Tx or an open cursor keeps its connection lent out, so the order in which a test commits, reads
 * and destroys them is often the very thing it checks. Threads, barriers and raw sqlite3
 * connections create contention from inside and outside the handle.
 */
#include "db/db.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "sqlite3.h"

namespace db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts the entries of /proc/self/fd, which exists on Linux. The descriptor that lists the folder
// is counted too, but equally in each call, so comparing two counts still shows a leak.
int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Returns null after recording the failure, because a gtest ASSERT cannot be used in a function
// that returns a value. Callers assert on the pointer before using it.
std::unique_ptr<DB> MustOpenFile(const std::string& path) {
  auto db = DB::OpenFile(path);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// Gives each test its own new file, so ids start at 1 and row counts start at 0. Many expectations
// below depend on that.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    db_ = MustOpenFile(dir_.Join("test.db"));
    ASSERT_TRUE(db_);
    // SQLite treats NULLs as distinct in a UNIQUE column, so tests can insert many rows that set
    // only n, while a repeated name still fails.
    ASSERT_TRUE(
        db_->ExecScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT UNIQUE, "
                        "n INTEGER, updated_at INTEGER)"));
  }

  // 1 when `sql` ran on a reader, 0 when it ran on the writer: the statement reports the
  // connection's query_only setting.
  int QueryOnlyOf(const std::string& sql) {
    // A failed query returns -1, which matches neither side, so the caller's comparison fails as
    // well.
    auto row = db_->QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
    return row ? static_cast<int>(row->Int64(0)) : -1;
  }

  // Members are destroyed in reverse order, so the handle declared below closes its files before
  // the folder goes away.
  base::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// The deciding word is the run of ASCII letters after the skipped characters. SELECT, VALUES and
// EXPLAIN go to a reader, and WITH does too unless the text contains insert, update, delete or
// replace anywhere. Everything else counts as a write, including an empty word: the writer can run
// a read, but a reader refuses a write.
TEST(IsWriteTest, RoutesByFirstWord) {
  struct Case {
    const char* sql;
    bool write;
  };
  // The substring rule errs toward the writer: updated_at contains update and 'insertion' contains
  // insert, so both of those plain reads count as writes. SELECT1 and SELECT_x end their word at
  // the digit or underscore and still match SELECT, while SELECTED is a different word.
  const Case cases[] = {
      {"SELECT 1", false},
      {"select 1", false},
      {"  \n\t\r(SELECT 1)", false},
      {"((select * from photos))", false},
      {"VALUES (1)", false},
      {"EXPLAIN SELECT 1", false},
      {"explain query plan select 1", false},
      {"SELECT1", false},  // the word ends at the digit
      {"SELECT_x", false},
      {"SELECTED", true},
      {"WITH q AS (SELECT 1) SELECT * FROM q", false},
      {"with q as (select 1) insert into t select * from q", true},
      {"WITH q AS (SELECT 1) UPDATE t SET a = 1", true},
      {"WITH q AS (SELECT 1) DELETE FROM t", true},
      {"WITH q AS (SELECT 1) REPLACE INTO t VALUES (1)", true},
      {"WITH q AS (SELECT updated_at FROM t) SELECT * FROM q", true},  // plain substring rule
      {"WITH q AS (SELECT 'insertion' AS x) SELECT * FROM q", true},
      {"WITH", false},
      {"", true},
      {"   ", true},
      {"1", true},
      {"_select 1", true},
      {"PRAGMA user_version", true},
      {"INSERT INTO t VALUES (1)", true},
      {"UPDATE t SET a = 1", true},
      {"DELETE FROM t", true},
      {"REPLACE INTO t VALUES (1)", true},
      {"CREATE TABLE t (a)", true},
      {"-- comment\nSELECT 1", true},  // a comment is not skipped
      {"\xC3\xA9SELECT 1", true},      // non-ASCII ends the (empty) word
      {"\fSELECT 1", true},            // only space, tab, CR, LF and '(' are skipped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWrite(c.sql), c.write) << '"' << c.sql << '"';
  }
}

TEST_F(DbTest, QueriesRunOnTheSideTheRouteChooses) {
  struct Case {
    const char* sql;
    int query_only;
  };
  // Each statement reads the setting of the connection it lands on. The alias updated contains
  // update, so that CTE goes to the writer and reports 0, although it only reads.
  const Case cases[] = {
      {"SELECT query_only FROM pragma_query_only", 1},
      {" \n\t SELECT query_only FROM pragma_query_only", 1},
      {"select query_only from pragma_query_only", 1},
      {"VALUES ((SELECT query_only FROM pragma_query_only))", 1},
      {"WITH q AS (SELECT query_only FROM pragma_query_only) SELECT * FROM q", 1},
      {"WITH q AS (SELECT query_only AS updated FROM pragma_query_only) SELECT * FROM q", 0},
      {"PRAGMA query_only", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryOnlyOf(c.sql), c.query_only) << c.sql;

  // An EXPLAIN goes to a reader and runs there.
  auto explained = db_->Query("EXPLAIN QUERY PLAN SELECT * FROM items WHERE id = ?", 1);
  ASSERT_TRUE(explained) << explained.error().message();
  // An error from Next becomes false here, so the check demands a real row.
  EXPECT_TRUE(explained->Next().value_or(false));

  // A CTE that ends in an insert reaches the writer and writes.
  auto inserted = db_->Query(
      "WITH q(x) AS (VALUES ('a')) INSERT INTO items (name) SELECT x FROM q "
      "RETURNING id");
  ASSERT_TRUE(inserted) << inserted.error().message();
  ASSERT_TRUE(inserted->Next().value_or(false));
  // RETURNING hands back the new id as a row, which is how an insert can go through Query. The
  // table was empty, so the id is 1.
  EXPECT_EQ(inserted->Int64(0), 1);
}

TEST_F(DbTest, EveryConnectionRunsTheSettings) {
  // Readers (SELECT over the pragma functions) and the writer (PRAGMA statements) alike.
  struct Case {
    const char* sql;
    const char* value;
  };
  const Case cases[] = {
      {"SELECT journal_mode FROM pragma_journal_mode", "wal"},
      {"SELECT foreign_keys FROM pragma_foreign_keys", "1"},
      {"SELECT timeout FROM pragma_busy_timeout", "10000"},
      {"SELECT synchronous FROM pragma_synchronous", "1"},  // NORMAL
      {"SELECT query_only FROM pragma_query_only", "1"},
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "10000"},
      {"PRAGMA synchronous", "1"},
      {"PRAGMA query_only", "0"},
  };
  for (const Case& c : cases) {
    auto row = db_->QueryRow(c.sql);
    ASSERT_TRUE(row) << c.sql << ": " << row.error().message();
    // Text converts integer settings, so one string comparison serves both wal and the numbers.
    EXPECT_EQ(row->Text(0), c.value) << c.sql;
  }
}

TEST_F(DbTest, ArgumentsBindAsTheirSqlTypes) {
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  const std::string text = "it's \"quoted\"; DROP TABLE items; --";
  std::optional<std::int64_t> some = 7;
  std::optional<std::int64_t> none;
  struct Case {
    Arg arg;
    const char* type;
    std::string as_text;
  };
  // Some values mark edges. -9007199254740993 is one past what a double can hold, so a detour
  // through floating point would change it. The largest unsigned value keeps its 64 bits and reads
  // back as -1. An empty string_view or vector may have a null data pointer, which SQLite would
  // bind as NULL, yet both must keep their text or blob type.
  const Case cases[] = {
      {Arg(nullptr), "null", ""},
      {Arg(std::nullopt), "null", ""},
      {Arg(none), "null", ""},
      {Arg(some), "integer", "7"},
      {Arg(true), "integer", "1"},
      {Arg(false), "integer", "0"},
      {Arg(42), "integer", "42"},
      {Arg(std::int64_t{-9007199254740993}), "integer", "-9007199254740993"},
      {Arg(std::uint64_t{0xFFFFFFFFFFFFFFFFull}), "integer", "-1"},
      {Arg(2.5), "real", "2.5"},
      {Arg(text), "text", text},
      {Arg(std::string_view()), "text", ""},
      {Arg(""), "text", ""},
      {Arg(static_cast<const char*>(nullptr)), "null", ""},
      {Arg(bytes), "blob", std::string("\0\1\2\xff", 4)},
      {Arg(std::vector<std::uint8_t>()), "blob", ""},
  };
  for (const Case& c : cases) {
    // The single argument is used three times through ?1: for its type, for its text form and for
    // the raw value. Passing a span selects the call that takes a ready list of arguments.
    auto row = db_->QueryRow("SELECT typeof(?1), CAST(?1 AS TEXT), ?1", std::span(&c.arg, 1));
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Text(0), c.type) << c.as_text;
    // A blob is compared byte by byte from the raw column, because 0 and 255 do not survive as
    // ordinary text. The expected string is built with an explicit length for the same reason: its
    // first byte is 0.
    if (std::string(c.type) == "blob") {
      EXPECT_EQ(row->Bytes(2), std::vector<std::uint8_t>(c.as_text.begin(), c.as_text.end()));
    } else {
      EXPECT_EQ(row->Text(1), c.as_text);
    }
    // Separates NULL from empty: both read as an empty string, but only NULL may report IsNull.
    EXPECT_EQ(row->IsNull(2), std::string(c.type) == "null");
  }
  // Text with quotes and semicolons is data, not SQL.
  ASSERT_TRUE(db_->Exec("INSERT INTO items (name) VALUES (?)", text));
  EXPECT_EQ(db_->QueryRow("SELECT name FROM items")->Text(0), text);
}

TEST_F(DbTest, ExecReportsChangesAndLastInsertId) {
  auto first = db_->Exec("INSERT INTO items (name, n) VALUES (?, ?)", "a", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->last_insert_id, 1);
  EXPECT_EQ(first->rows_affected, 1);
  ASSERT_TRUE(db_->Exec("INSERT INTO items (name, n) VALUES (?, ?)", "b", 1));
  auto update = db_->Exec("UPDATE items SET n = n + 1 WHERE n = ?", 1);
  ASSERT_TRUE(update);
  // Both a and b have n = 1 at this point, so one UPDATE changes two rows.
  EXPECT_EQ(update->rows_affected, 2);
}

// Arguments are handed out across the statements in order, so x goes to the first insert and y to
// the second. The total must match the number of placeholders.
TEST_F(DbTest, ExecRunsEveryStatementAndChecksTheArgumentCount) {
  ASSERT_TRUE(db_->Exec("INSERT INTO items (name) VALUES (?); INSERT INTO items (name) VALUES (?);",
                        "x", "y"));
  EXPECT_EQ(db_->QueryRow("SELECT group_concat(name) FROM items")->Text(0), "x,y");

  struct Case {
    const char* sql;
    std::vector<Arg> args;
  };
  // Covers one argument too few, one too many and a statement that is not a write, so the count is
  // checked on both sides of the route.
  const Case wrong[] = {
      {"INSERT INTO items (name) VALUES (?)", {}},
      {"INSERT INTO items (name) VALUES (?)", {Arg("p"), Arg("q")}},
      {"SELECT ?", {}},
  };
  for (const Case& c : wrong) {
    auto result = db_->Exec(c.sql, std::span<const Arg>(c.args));
    ASSERT_FALSE(result) << c.sql;
    EXPECT_TRUE(result.error().Is(base::kInvalidArgument));
    EXPECT_THAT(result.error().message(), StartsWith("expected "));
    auto query = db_->Query(c.sql, std::span<const Arg>(c.args));
    EXPECT_FALSE(query) << c.sql;
  }
  // A query is one statement: a second one would silently never run.
  auto two = db_->Query("SELECT 1; DELETE FROM items");
  ASSERT_FALSE(two);
  // Still the two rows from the start: the refused inserts stored nothing and the DELETE after the
  // semicolon never ran.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM items")->Int64(0), 2);
  // Text after the first statement is accepted when it holds nothing to run, such as a comment.
  EXPECT_TRUE(db_->Query("SELECT 1; -- trailing comment\n"));
}

// Duplicates in a UNIQUE column and in a primary key both map to kUnique. Foreign key, CHECK and
// NOT NULL failures map to kConstraint, and other SQL errors stay generic. The message is SQLite's
// own text with nothing added.
TEST_F(DbTest, ErrorsCarrySqliteMessagesAndKinds) {
  // A CHECK passes when its value is NULL, so inserting parent 9 without c gets past that rule and
  // fails on the foreign key alone. The row named taken receives id 1, which the primary key case
  // then repeats.
  ASSERT_TRUE(db_->ExecScript(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES "
      "parent(id), c INTEGER CHECK (c > 0));"
      "INSERT INTO parent VALUES (1);"
      "INSERT INTO items (name) VALUES ('taken');"));
  struct Case {
    const char* sql;
    const base::ErrorKind* kind;
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO items (name) VALUES ('taken')", &kUnique,
       "UNIQUE constraint failed: items.name"},
      {"INSERT INTO items (id) VALUES (1)", &kUnique, "UNIQUE constraint failed: items.id"},
      {"INSERT INTO child (parent_id) VALUES (9)", &kConstraint, "FOREIGN KEY constraint failed"},
      {"INSERT INTO child (parent_id, c) VALUES (1, 0)", &kConstraint,
       "CHECK constraint failed: c > 0"},
      {"INSERT INTO child (parent_id) VALUES (NULL)", &kConstraint,
       "NOT NULL constraint failed: child.parent_id"},
      {"SELEC 1", &base::kGeneric, "near \"SELEC\": syntax error"},
      {"SELECT * FROM nowhere", &base::kGeneric, "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    auto result = db_->Exec(c.sql);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_TRUE(result.error().Is(*c.kind)) << c.sql << ": " << result.error().kind().name;
    EXPECT_EQ(result.error().message(), c.message);
  }
  auto none = db_->QueryRow("SELECT id FROM items WHERE name = ?", "absent");
  ASSERT_FALSE(none);
  // QueryRow reports an empty result as an error of its own kind, so callers can tell a missing
  // row from a failed query.
  EXPECT_TRUE(none.error().Is(base::kNoRows));
  EXPECT_EQ(none.error().message(), "no rows in result set");
}

TEST_F(DbTest, ReadOnlyTransactionRunsOnAReader) {
  auto ro = db_->BeginTx(TxMode::kReadOnly);
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(ro->QueryRow("PRAGMA query_only")->Int64(0), 1);
  auto write = ro->Exec("INSERT INTO items (name) VALUES ('x')");
  ASSERT_FALSE(write);
  // The insert gets as far as the reader, and its query_only setting refuses it.
  EXPECT_TRUE(write.error().Is(kReadOnly)) << write.error().message();
  EXPECT_TRUE(ro->Commit());

  for (TxMode mode : {TxMode::kWrite}) {
    auto tx = db_->BeginTx(mode);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->QueryRow("PRAGMA query_only")->Int64(0), 0);
    // BEGIN IMMEDIATE: the write lock is held from the start, so a second connection of another
    // process could not begin writing; in this process the writer is simply lent out.
    EXPECT_TRUE(tx->Commit());
  }
  auto begin = db_->Begin();
  ASSERT_TRUE(begin);
  // Begin without a mode behaves like kWrite.
  EXPECT_EQ(begin->QueryRow("PRAGMA query_only")->Int64(0), 0);
}

// A plain BEGIN would take no lock until the first write, and the other connection could then get
// in between. The transaction here has written nothing, so the busy result can only come from its
// start.
TEST_F(DbTest, WriterTransactionTakesTheWriteLockAtBegin) {
  // A second connection of its own (as another process would have) cannot start writing while
  // our transaction is open, even before our first write.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("test.db").c_str(), &other), SQLITE_OK);
  // This raw connection has no busy timeout, so it returns SQLITE_BUSY at once instead of waiting.
  int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  EXPECT_EQ(rc, SQLITE_BUSY);
  sqlite3_close(other);
}

TEST_F(DbTest, WriterWaitsForAnotherProcessHoldingTheWriteLock) {
  // A connection of its own stands for another process: it holds the write lock for a while, and
  // our write waits for it instead of failing with "database is locked".
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("test.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO items (name) VALUES ('theirs')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The lock is held for 300 ms, well inside the 10,000 ms busy timeout of our connections, so the
  // insert below has to wait and then succeed.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto ours = db_->Exec("INSERT INTO items (name) VALUES ('ours')");
  // The thread still uses the raw connection, so it is joined before the close. Both happen before
  // the assertion, which would otherwise leave the test with them pending.
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(ours) << ours.error().message();
  // Ordering by id shows the sequence of the commits: theirs was stored first, and ours followed
  // after the wait.
  EXPECT_EQ(db_->QueryRow("SELECT group_concat(name) FROM (SELECT name FROM items ORDER BY id)")
                ->Text(0),
            "theirs,ours");
}

TEST_F(DbTest, TransactionCommitsOrRollsBack) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    // Leaving the block destroys the Tx without a commit, which rolls the insert back and returns
    // the writer. The Begin below depends on that return.
    ASSERT_TRUE(tx->Exec("INSERT INTO items (name) VALUES ('dropped')"));
  }  // destroyed without commit
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM items")->Int64(0), 0);

  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO items (name) VALUES ('kept')"));
  // A query through the Tx sees its own uncommitted row. The cursor is left open on purpose, so
  // that the commit happens underneath it.
  auto rows = tx->Query("SELECT name FROM items");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next().value_or(false));
  EXPECT_EQ(rows->TextView(0), "kept");
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(db_->QueryRow("SELECT name FROM items")->Text(0), "kept");

  // The Tx is finished: every further call says so.
  auto again = tx->Exec("INSERT INTO items (name) VALUES ('late')");
  ASSERT_FALSE(again);
  // A finished Tx refuses its calls instead of passing them to a connection that may already be
  // lent to someone else. A second Commit and a late Rollback fail in the same way.
  EXPECT_TRUE(again.error().Is(base::kClosed));
  EXPECT_FALSE(tx->Commit());
  EXPECT_FALSE(tx->Rollback());

  // Rows given out by the Tx still read after the commit.
  EXPECT_FALSE(rows->Next().value_or(true));
}

// In WAL mode a reader works from the last commit, so it neither waits for the open transaction
// nor sees its changes. It reads n = 1 and one row until the commit, then n = 2 and two rows.
TEST_F(DbTest, ReaderSeesLastCommittedStateWhileWriterTransactionIsOpen) {
  ASSERT_TRUE(db_->Exec("INSERT INTO items (name, n) VALUES ('a', 1)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("UPDATE items SET n = 2"));
  ASSERT_TRUE(tx->Exec("INSERT INTO items (name, n) VALUES ('b', 2)"));

  // Another thread reads while this one holds the writer.
  std::int64_t n = 0, count = 0;
  std::thread reader([&] {
    n = db_->QueryRow("SELECT n FROM items WHERE name = 'a'")->Int64(0);
    count = db_->QueryRow("SELECT COUNT(*) FROM items")->Int64(0);
  });
  // The join also makes n and count readable here without a lock.
  reader.join();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(count, 1);

  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(db_->QueryRow("SELECT n FROM items WHERE name = 'a'")->Int64(0), 2);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM items")->Int64(0), 2);
}

TEST_F(DbTest, CheckpointCopiesTheLogIntoTheFileWithoutTheWriter) {
  const std::string file = dir_.Join("test.db");
  // A missing file counts as size 0.
  auto size = [](const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  ASSERT_TRUE(db_->QueryRow("PRAGMA wal_autocheckpoint(0)"));
  for (int i = 0; i < 50; ++i) {
    // 2,000 random bytes become 4,000 hex characters, so the 50 rows hold at least 200,000 bytes.
    // The size check after the passive copy uses this figure.
    ASSERT_TRUE(db_->Exec("INSERT INTO items (name) VALUES (hex(randomblob(2000)))"));
  }
  const std::uintmax_t before = size(file);
  // The writer is busy with a transaction of its own meanwhile; the copy neither waits for it
  // nor takes its pages.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  // The uncommitted row is not part of what the passive copy has to move, so copied_pages can
  // still equal log_pages.
  ASSERT_TRUE(tx->Exec("INSERT INTO items (name) VALUES ('open')"));
  auto passive = db_->Checkpoint(CheckpointMode::kPassive);
  ASSERT_TRUE(passive) << passive.error().message();
  EXPECT_GT(passive->log_pages, 50);
  EXPECT_EQ(passive->copied_pages, passive->log_pages);
  EXPECT_GT(size(file), before + 50 * 4000);
  // Emptying the log gives way to the open transaction at once instead of holding other writers
  // off while it waits.
  auto refused = db_->Checkpoint(CheckpointMode::kTruncate);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kBusy)) << refused.error().message();
  ASSERT_TRUE(tx->Commit());

  auto emptied = db_->Checkpoint(CheckpointMode::kTruncate);
  ASSERT_TRUE(emptied) << emptied.error().message();
  EXPECT_EQ(emptied->log_pages, 0);
  EXPECT_EQ(size(file + "-wal"), 0u);
  // The 50 inserted rows and the one committed by the transaction.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM items")->Int64(0), 51);
}

// Only this thread could give the writer back, so waiting for it would never end. The handle
// recognises the holder and returns kWriterHeld, and after the commit the same insert works.
TEST_F(DbTest, SameThreadAskingForTheWriterTwiceFailsInsteadOfHanging) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  auto exec = db_->Exec("INSERT INTO items (name) VALUES ('x')");
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error().Is(kWriterHeld));
  auto second = db_->Begin();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kWriterHeld));
  // Reads go to readers and are fine.
  EXPECT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM items"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(db_->Exec("INSERT INTO items (name) VALUES ('x')"));
}

// Sixteen threads run 40 rounds each, and (t + r) % 4 gives every thread ten rounds of each kind.
// That makes 160 single inserts and 160 transactions of three rows, so 640 values must be stored
// at the end.
TEST_F(DbTest, ParallelReadersAndWritersLoseNothingAndNeverSeeBusy) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::set<std::int64_t> committed;  // guarded by mu
  // Threads record an error and stop instead of using gtest assertions, which would only return
  // from the lambda. The main thread checks the list after the joins.
  auto fail = [&](const base::Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.message());
    ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        switch ((t + r) % 4) {
          case 0: {  // single statement
            // Each value is unique: t * 1000 + r is at most 15039, and the transactions add 0,
            // 100000 or 200000. A lost or doubtful row can therefore be seen by its number.
            auto res = db_->Exec("INSERT INTO items (n) VALUES (?)", t * 1000 + r);
            if (!res) return fail(res.error());
            std::lock_guard lock(mu);
            committed.insert(t * 1000 + r);
            break;
          }
          case 1: {  // a transaction of several writes
            auto tx = db_->Begin();
            if (!tx) return fail(tx.error());
            for (int k = 0; k < 3; ++k) {
              if (auto res =
                      tx->Exec("INSERT INTO items (n) VALUES (?)", t * 1000 + r + k * 100000);
                  !res) {
                return fail(res.error());
              }
            }
            if (auto c = tx->Commit(); !c) return fail(c.error());
            // The mutex is taken after the commit, so it is never held across database work and
            // the threads compete only for connections. Values are recorded only once their commit
            // succeeded.
            std::lock_guard lock(mu);
            for (int k = 0; k < 3; ++k) committed.insert(t * 1000 + r + k * 100000);
            break;
          }
          case 2: {  // a cursor read
            auto rows = db_->Query("SELECT n FROM items ORDER BY id");
            if (!rows) return fail(rows.error());
            while (true) {
              auto next = rows->Next();
              if (!next) return fail(next.error());
              if (!*next) break;
            }
            break;
          }
          default: {  // a snapshot read
            // The first count fixes the snapshot of the read-only transaction. The second must
            // match it even when other threads commit in between.
            auto tx = db_->BeginTx(TxMode::kReadOnly);
            if (!tx) return fail(tx.error());
            auto a = tx->QueryRow("SELECT COUNT(*) FROM items");
            auto b = tx->QueryRow("SELECT COUNT(*) FROM items");
            if (!a) return fail(a.error());
            if (!b) return fail(b.error());
            if (a->Int64(0) != b->Int64(0)) return fail(base::Error("snapshot changed"));
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  auto rows = db_->Query("SELECT n FROM items");
  ASSERT_TRUE(rows);
  std::set<std::int64_t> stored;
  while (rows->Next().value_or(false)) stored.insert(rows->Int64(0));
  // Comparing the sets works in both directions: a committed value that is absent and a stored
  // value that was never confirmed both fail.
  EXPECT_EQ(stored, committed);
}

// Opening creates the database file but not its folder. The descriptor count before and after
// shows that the failed attempt gave everything back.
TEST(DbOpenTest, MissingFolderFailsWithPathAndLeaksNothing) {
  base::TempDir dir;
  std::string path = dir.Join("missing/library.db");
  int before = OpenDescriptors();
  auto db = DB::OpenFile(path);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), StartsWith("open " + path + ": "));
  EXPECT_THAT(db.error().message(), HasSubstr("unable to open database file"));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));

  // Open has to report the same prefix as OpenFile, and leak nothing either.
  auto migrated = DB::Open(path);
  ASSERT_FALSE(migrated);
  EXPECT_THAT(migrated.error().message(), StartsWith("open " + path + ": "));
  EXPECT_EQ(OpenDescriptors(), before);
}

// SQLite opens a file without reading it, so the error would normally appear at the first
// statement. The test requires OpenFile itself to find it.
TEST(DbOpenTest, FileThatIsNotADatabaseFailsToOpenAndLeaksNothing) {
  base::TempDir dir;
  std::string path = dir.Join("notes.db");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  int before = OpenDescriptors();
  auto db = DB::OpenFile(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "open " + path + ": file is not a database");
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DbOpenTest, PathsWithUriCharactersOpenTheNamedFile) {
  // Read as a URI, a?mode=ro.db would name the file a with an option, and b#frag.db would name b.
  // Each name is therefore written into a table and read back through a second open, which shows
  // that both opens reached the same file.
  base::TempDir dir;
  // Each name must be the file that is created and opened, characters and all.
  for (const char* name : {"a?mode=ro.db", "b#frag.db", "c%41%2F.db", "d?_pragma=query_only(1).db",
                           "file:e.db", ":memory:"}) {
    std::string path = dir.Join(name);
    {
      auto db = MustOpenFile(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
      ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?)", name));
      ASSERT_TRUE(db->Close());
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    auto db = MustOpenFile(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->QueryRow("SELECT x FROM t")->Text(0), name);
  }
  // Relative names that look like URIs or the in-memory name are files in the working folder.
  auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the loop,
  // before the expectations that follow.
  std::filesystem::current_path(dir.path());
  for (const char* name : {"file:rel.db", ":memory:"}) {
    auto db = MustOpenFile(name);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE IF NOT EXISTS r (x)"));
    ASSERT_TRUE(db->Close());
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir.Join("file:rel.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join(":memory:")));
  // Nothing else was created beside the named files and their WAL companions.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string file = entry.path().filename();
    // A name cut at its ? or # would leave a file such as a or b, without a dot, and fail here.
    // The exception covers :memory: and its companions with a dash suffix.
    EXPECT_TRUE(file.find('.') != std::string::npos || file == ":memory:" ||
                file.starts_with(":memory:-"))
        << file;
  }
}

// Reads, writes, transactions, the schema version and checkpoints all have to give the same kind
// and message, whichever connection they would have used.
TEST(DbCloseTest, EveryUseAfterCloseFailsWithClosed) {
  base::TempDir dir;
  auto db = MustOpenFile(dir.Join("c.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());  // twice is fine

  auto expect_closed = [](const base::Error& e) {
    EXPECT_TRUE(e.Is(base::kClosed)) << e.message();
    EXPECT_EQ(e.message(), "database is closed");
  };
  expect_closed(db->Exec("INSERT INTO t VALUES (1)").error());
  expect_closed(db->ExecScript("INSERT INTO t VALUES (1)").error());
  expect_closed(db->Query("SELECT * FROM t").error());
  expect_closed(db->QueryRow("SELECT * FROM t").error());
  expect_closed(db->QueryRow("PRAGMA user_version").error());
  expect_closed(db->Begin().error());
  expect_closed(db->BeginTx(TxMode::kReadOnly).error());
  expect_closed(db->SchemaVersion().error());
  expect_closed(db->Checkpoint(CheckpointMode::kPassive).error());
}

// Cursors and transactions keep what they need alive by themselves. Close does not wait for them
// or break them; their connections close when they are given back.
TEST(DbCloseTest, CursorsAndTransactionsOutliveCloseAndTheHandle) {
  base::TempDir dir;
  std::string path = dir.Join("c.db");
  int before = OpenDescriptors();
  // Optionals let the cursor and the transaction move out of the inner block and be destroyed at a
  // chosen moment.
  std::optional<Rows> rows;
  std::optional<Tx> tx;
  {
    auto db = MustOpenFile(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->ExecScript("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);"));
    auto r = db->Query("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(r);
    rows.emplace(std::move(*r));
    auto t = db->Begin();
    ASSERT_TRUE(t);
    tx.emplace(std::move(*t));
    // This insert is still uncommitted when the handle closes, so the later commit has real work
    // to do.
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (3)"));
    EXPECT_TRUE(db->Close());
  }  // the handle is gone
  ASSERT_TRUE(rows->Next().value_or(false));
  EXPECT_EQ(rows->Int64(0), 1);
  ASSERT_TRUE(tx->Commit());
  // The resets return both connections. The descriptor count is compared only after them, as it
  // would include open files before.
  rows.reset();
  tx.reset();
  EXPECT_EQ(OpenDescriptors(), before);  // the lent connections closed when given back

  auto db = MustOpenFile(path);
  // Two rows from the script plus the one committed after the handle was gone.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t")->Int64(0), 3);
}

TEST(DbCloseTest, CloseWakesWaitersForTheWriter) {
  base::TempDir dir;
  auto db = MustOpenFile(dir.Join("w.db"));
  ASSERT_TRUE(db);
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  std::optional<base::Error> waiter_error;
  std::thread waiter([&] {
    auto r = db->Exec("CREATE TABLE t (x)");
    if (!r) waiter_error = r.error();
  });
  // Gives the other thread time to start waiting for the writer. If it is slower than that, it
  // finds the handle closed and gets the same error, so the result does not depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The transaction still holds the writer here, so Close has to return without it and wake the
  // waiter itself.
  ASSERT_TRUE(db->Close());
  waiter.join();
  ASSERT_TRUE(waiter_error);
  EXPECT_TRUE(waiter_error->Is(base::kClosed));
}

TEST_F(DbTest, CancelStopsWaitingAndLongStatements) {
  // Already cancelled: nothing runs.
  std::stop_source stopped;
  stopped.request_stop();
  // A token that is already stopped is noticed before the statement runs, and the count below
  // confirms that no row was stored.
  auto r = db_->ExecContext(base::Cancel(stopped.get_token()), "INSERT INTO items (n) VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled));
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM items")->Int64(0), 0);

  // A deadline ends a long query between its steps.
  base::Cancel soon = base::Cancel().WithTimeout(std::chrono::milliseconds(50));
  auto slow = db_->QueryRowContext(
      soon, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::kDeadlineExceeded)) << slow.error().message();

  // Waiting for the writer held by another thread ends on cancel.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  std::stop_source source;
  std::optional<base::Error> error;
  std::thread waiter([&] {
    auto res =
        db_->ExecContext(base::Cancel(source.get_token()), "INSERT INTO items (n) VALUES (2)");
    if (!res) error = res.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The writer is not released until after the join, so the waiting insert can end only through
  // the cancel.
  source.request_stop();
  waiter.join();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->Is(base::kCancelled));
  ASSERT_TRUE(tx->Commit());
  // The connection is usable after an interrupted statement.
  EXPECT_TRUE(db_->Exec("INSERT INTO items (n) VALUES (3)"));
}

TEST_F(DbTest, RowsReadTypedColumns) {
  std::vector<std::uint8_t> blob = {9, 8, 7};
  ASSERT_TRUE(
      db_->Exec("INSERT INTO items (name, n, updated_at) VALUES (?, ?, ?)", "a", 5, nullptr));
  // Columns 0 to 2 come from the table, 3 is a real, 4 is the bound blob and 5 is text that reads
  // as the integer 12.
  auto rows = db_->Query("SELECT name, n, updated_at, 1.5, ?, '12' FROM items", blob);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next().value_or(false));
  EXPECT_EQ(rows->ColumnCount(), 6);
  EXPECT_EQ(rows->ColumnName(0), "name");
  EXPECT_EQ(rows->Text(0), "a");
  EXPECT_EQ(rows->Int64(1), 5);
  EXPECT_TRUE(rows->IsNull(2));
  EXPECT_EQ(rows->NullableInt64(2), std::nullopt);
  EXPECT_EQ(rows->NullableInt64(1), 5);
  EXPECT_DOUBLE_EQ(rows->Double(3), 1.5);
  EXPECT_EQ(rows->Bytes(4), blob);
  EXPECT_EQ(rows->Int64(5), 12);
  // A column index past the end reads as NULL.
  EXPECT_TRUE(rows->IsNull(99));
  // The copy owns its values, so it can be kept when the cursor moves on, and it converts types in
  // the same way as the live row.
  Row copy = rows->Copy();
  EXPECT_EQ(copy.Text(0), "a");
  EXPECT_EQ(copy.Int64(1), 5);
  EXPECT_TRUE(copy.IsNull(2));
  EXPECT_EQ(copy.Bytes(4), blob);
  EXPECT_EQ(copy.Int64(5), 12);
  EXPECT_FALSE(rows->Next().value_or(true));
  // Once Next has reported the end there is no current row, and the column count drops to 0.
  EXPECT_EQ(rows->ColumnCount(), 0);

  auto all = db_->Query("SELECT n FROM items");
  ASSERT_TRUE(all);
  auto collected = all->Collect();
  ASSERT_TRUE(collected);
  ASSERT_EQ(collected->size(), 1u);
}

TEST_F(DbTest, SameStatementNestedAndManyDistinctStatementsOnOneConnection) {
  ASSERT_TRUE(db_->ExecScript("INSERT INTO items (n) VALUES (1), (2), (3);"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  // The same text open twice on one connection: two independent cursors.
  auto outer = tx->Query("SELECT n FROM items ORDER BY n");
  ASSERT_TRUE(outer);
  std::vector<std::int64_t> pairs;
  while (outer->Next().value_or(false)) {
    auto inner = tx->Query("SELECT n FROM items ORDER BY n");
    ASSERT_TRUE(inner);
    while (inner->Next().value_or(false)) pairs.push_back(outer->Int64(0) * 10 + inner->Int64(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{11, 12, 13, 21, 22, 23, 31, 32, 33}));

  // More distinct statements than the connection keeps prepared, while a cursor is open.
  auto open = tx->Query("SELECT n FROM items ORDER BY n");
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->Next().value_or(false));
  // The number is formatted into the SQL instead of being bound, so this makes 200 different
  // statements. The filter picks the row with n = 1, which gives i + 1.
  for (int i = 0; i < 200; ++i) {
    auto row = tx->QueryRow(fmt::format("SELECT {} + n FROM items WHERE n = ?", i), 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Int64(0), i + 1);
  }
  ASSERT_TRUE(open->Next().value_or(false));
  // The cursor opened before the loop continues at its second row, so making room for other
  // statements did not touch the one in use.
  EXPECT_EQ(open->Int64(0), 2);
  ASSERT_TRUE(tx->Commit());
}

TEST_F(DbTest, ReaderPoolHasAtLeastFourConnections) {
  EXPECT_GE(db_->reader_limit(), 4);
  // As many cursors as the limit can be open at once without waiting, and a thread that holds
  // readers may open more (its nested queries must not wait for itself).
  std::vector<Rows> open;
  // Goes two past the limit on one thread. All the readers are held by this thread, so waiting for
  // a free one would never end, and the handle has to open more.
  for (int i = 0; i < db_->reader_limit() + 2; ++i) {
    auto rows = db_->Query("SELECT ?", i);
    ASSERT_TRUE(rows);
    open.push_back(std::move(*rows));
  }
  for (auto& rows : open) EXPECT_TRUE(rows.Next().value_or(false));
}

TEST_F(DbTest, NestedReadsOnEveryReaderAtOnceDoNotWaitForEachOther) {
  ASSERT_TRUE(db_->ExecScript("INSERT INTO items (n) VALUES (1), (2);"));
  // Every reader is held by a thread looping over rows, and each then asks for one more.
  const int threads = db_->reader_limit();
  // Holds every thread until each has a reader open. Without it some threads could finish early
  // and free a reader, and the test would pass without any contention.
  std::barrier all_holding(threads);
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      auto outer = db_->Query("SELECT n FROM items ORDER BY n");
      if (!outer || !outer->Next().value_or(false)) return;
      all_holding.arrive_and_wait();
      auto inner = db_->QueryRow("SELECT COUNT(*) FROM items WHERE n >= ?", outer->Int64(0));
      // The outer cursor stands on n = 1, so the inner count covers both rows.
      if (inner && inner->Int64(0) == 2) ++done;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(done.load(), threads);
  // The connections beyond the limit were closed again: the limit still holds for new work.
  std::vector<Rows> open;
  for (int i = 0; i < db_->reader_limit(); ++i) {
    auto rows = db_->Query("SELECT 1");
    ASSERT_TRUE(rows);
    open.push_back(std::move(*rows));
  }
}

TEST_F(DbTest, WriterHolderReadsWhileEveryReaderWaitsForTheWriter) {
  // Each reader is held by a thread that then waits for the writer, which this thread holds and
  // keeps while it reads through the handle: the read must not wait for them.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO items (n) VALUES (1)"));
  const int threads = db_->reader_limit();
  // One place more than the workers, for the main thread: it starts reading only when every reader
  // is held.
  std::barrier all_holding(threads + 1);
  std::atomic<int> wrote{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto rows = db_->Query("SELECT 1");
      all_holding.arrive_and_wait();
      // The cursor stays open while Exec waits for the writer, so this thread keeps its reader for
      // the whole wait.
      if (rows && db_->Exec("INSERT INTO items (n) VALUES (?)", 100 + t)) ++wrote;
    });
  }
  all_holding.arrive_and_wait();
  auto seen = db_->QueryRow("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(seen) << seen.error().message();
  // A holder of the writer still reads through the handle on a separate reader, not on its own
  // transaction.
  EXPECT_EQ(seen->Int64(0), 0);  // the committed state: our insert is not committed yet
  ASSERT_TRUE(tx->Commit());
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrote.load(), threads);
  // One row from the main thread's transaction plus one from each worker.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM items")->Int64(0), threads + 1);
}

TEST(DbOpenModeTest, ImmutableOpenReadsTheNamedFileAndWritesNothing) {
  base::TempDir dir;
  // These names contain option syntax, a fragment mark and a percent sequence that would change if
  // it were decoded. Each has to open the file with that literal name, in immutable mode too.
  for (const char* name : {"plain.db", "a?mode=rw&immutable=0.db", "b#c.db", "d%2541 e.db"}) {
    std::string path = dir.Join(name);
    {
      auto db = MustOpenFile(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(
          db->ExecScript("CREATE TABLE t (x); INSERT INTO t VALUES (42);"
                         "CREATE VIEW v AS SELECT x FROM t;"));
      // Closing the last connection moves the log into the main file. That matters because an
      // immutable open in SQLite reads only the main file.
      ASSERT_TRUE(db->Close());
    }
    auto size_before = std::filesystem::file_size(path);
    auto db = DB::OpenFile(path, OpenMode::kImmutable);
    ASSERT_TRUE(db) << name << ": " << db.error().message();
    EXPECT_EQ((*db)->QueryRow("SELECT x FROM v")->Int64(0), 42) << name;
    EXPECT_EQ((*db)->QueryRow("PRAGMA trusted_schema")->Int64(0), 0);
    EXPECT_EQ((*db)->QueryRow("SELECT trusted_schema FROM pragma_trusted_schema")->Int64(0), 0);
    auto write = (*db)->Exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write);
    // Even the connection used for writes refuses them in this mode, and the file size stays the
    // same after the close.
    EXPECT_TRUE(write.error().Is(kReadOnly)) << write.error().message();
    ASSERT_TRUE((*db)->Close());
    EXPECT_EQ(std::filesystem::file_size(path), size_before);
  }
  // Nothing is created for a name that does not exist, and junk is refused at open.
  int before = OpenDescriptors();
  auto missing = DB::OpenFile(dir.Join("absent.db"), OpenMode::kImmutable);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("open " + dir.Join("absent.db") + ": "));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("absent.db")));
  {
    std::FILE* f = std::fopen(dir.Join("junk.db").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(4096, 'j').c_str(), f);
    std::fclose(f);
  }
  auto junk = DB::OpenFile(dir.Join("junk.db"), OpenMode::kImmutable);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "open " + dir.Join("junk.db") + ": file is not a database");
  // Covers both refused opens, the absent file and the junk file.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DbOpenModeTest, RollbackJournalModeKeepsOneSelfContainedFile) {
  base::TempDir dir;
  std::string path = dir.Join("staged.db");
  {
    auto db = MustOpenFile(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->ExecScript("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE c (p INTEGER REFERENCES p(id));"
                       "INSERT INTO p VALUES (1);"));
  }
  // The file was created in WAL mode by the block above, so this open also has to switch it. The
  // journal mode read back as delete confirms that.
  auto db = DB::OpenFile(path, OpenMode::kRollbackJournal);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ((*db)->QueryRow("PRAGMA journal_mode")->Text(0), "delete");
  EXPECT_EQ((*db)->QueryRow("SELECT foreign_keys FROM pragma_foreign_keys")->Int64(0), 1);
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->Exec("INSERT INTO c VALUES (1)"));
  // Parent 2 does not exist. The failed statement does not end the transaction, so the first child
  // row can still be committed.
  auto broken = tx->Exec("INSERT INTO c VALUES (2)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(kConstraint));
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE((*db)->Close());
  // After the close neither a log nor a journal remains, so the database file can be moved on its
  // own.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));

  auto missing = DB::OpenFile(dir.Join("absent.db"), OpenMode::kRollbackJournal);
  // Unlike the default mode, this one does not create a file that is absent.
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("absent.db")));
}

}  // namespace
}  // namespace db
