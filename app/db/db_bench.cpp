// Throughput of the library database handle beside the sqlite3 command doing the same work on an
// identical library file in the same run:
//   1. 100,000 photo rows inserted through the writer in transactions of 200;
//   2. 8 parallel readers looking photos up by id (100,000 lookups in all);
//   3. 8 parallel readers each reading the whole visible photo list in date order.
// Usage: db_bench <scratch folder> [rows]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both sides commit in groups of this size: the SQL script places its BEGIN and COMMIT lines by it
// and the writer loop steps by it. Changing it keeps the comparison fair.
constexpr int kBatch = 200;
// Sets the number of threads on the handle's side and the number of sqlite3 processes on the
// other, so both sides read with the same parallelism.
constexpr int kReaders = 8;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the whole process with status 1, also when a reader thread calls it. Because it cannot
// return, both Must overloads can treat the code after their check as the success path.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "db_bench: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of a successful result, so move-only values such as transactions and cursors
// pass through it. The overload below takes calls that return only a status.
template <typename T>
T Must(base::Result<T> result, const char* what) {
  if (!result) Die(fmt::format("{}: {}", what, result.error().message()));
  return std::move(*result);
}

void Must(base::Status status, const char* what) {
  if (!status) Die(fmt::format("{}: {}", what, status.error().message()));
}

struct Photo {
  std::string path, dir, camera;
  std::int64_t size, mtime, quick_hash, width, height, taken_at;
  double lat, lon;
};

// Derives each field from the index alone, so the script and the writer loop can call it
// separately and still store the same rows. For i = 4850 the folder is 2001/02: 4850 / 4000 gives
// 1, and 4850 / 400 is 12, whose remainder by 10 is 2.
Photo MakePhoto(int i) {
  // Rows arrive in walk order, folder by folder, as a scan writes them.
  std::string dir = fmt::format("/home/me/Pictures/{}/{:02}", 2000 + i / 4000, i / 400 % 10);
  return Photo{fmt::format("{}/IMG_{:06}.jpg", dir, i),
               dir,
               i % 3 == 0 ? "Apple iPhone 12" : "Canon EOS 5D",
               1'000'000 + i * 37 % 4'000'000,
               1'600'000'000'000'000'000LL + i * 1'000'000'000LL,
               static_cast<std::int64_t>(i) * 0x9E3779B97F4A7C15LL,
               4032,
               3024,
               1'600'000'000 + i * 600LL,
               48.0 + (i % 1000) / 1000.0,
               2.0 + (i % 777) / 1000.0};
}

constexpr const char* kInsert =
    "INSERT INTO photos (root_id, path, dir, size, mtime, quick_hash, width, height, taken_at, "
    "camera, lat, lon, status, kind, content, content_checked) "
    "VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'done', 'photo', 'photo', 1)";

// Makes a SQL string literal by doubling each single quote, so it's becomes 'it''s'. Only the
// script needs this, since the handle binds its values.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Runs `sqlite3 <db>` with its standard input from `script` and its output discarded.
void RunSqlite(const std::string& db, const std::string& script) {
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  // The child leaves through _exit on failure, which skips the exit handlers and buffers it
  // inherited from the parent. Status 127 then reaches the parent's check below like a failure of
  // sqlite3 itself.
  if (pid == 0) {
    std::FILE* in = std::freopen(script.c_str(), "r", stdin);
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    if (in == nullptr || out == nullptr) _exit(127);
    // With -bail the shell stops at the first failing statement and exits with an error, so a
    // half-run script cannot pass for a fast one. Its error output is not redirected and stays
    // visible.
    execlp("sqlite3", "sqlite3", "-bail", db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("sqlite3 failed on " + script);
}

// The ratio divides the reference time by ours, so a value above 1 means the handle was faster.
// With 100,000 rows in 0.5 s against 1.0 s it prints 200,000 and 100,000 rows/s and a ratio of
// 2.00x.
void Report(const char* title, std::int64_t rows, double ours, double reference) {
  std::printf("%s\n", title);
  std::printf("  %-22s %12.0f rows/s  (%.3f s)\n", "quelma db::DB", rows / ours, ours);
  std::printf("  %-22s %12.0f rows/s  (%.3f s)\n", "sqlite3 command", rows / reference, reference);
  std::printf("  ratio %.2fx\n\n", reference / ours);
  // Empties the buffer before the next fork. A child would otherwise inherit the pending text and
  // write it a second time when it reopens its stdout.
  std::fflush(stdout);
}

// The same settings our connections use, for the reference's connection.
constexpr const char* kReferencePragmas =
    ".timeout 10000\nPRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=1;\nPRAGMA "
    "synchronous=NORMAL;\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: db_bench <scratch folder> [rows]");
  const std::filesystem::path dir = argv[1];
  const int rows = argc > 2 ? std::atoi(argv[2]) : 100'000;
  std::filesystem::create_directories(dir);
  const std::string ours_path = dir / "ours.db";
  const std::string ref_path = dir / "reference.db";
  for (const auto& p : {ours_path, ref_path}) {
    // The log and shared-memory companions go together with each database file, so nothing left
    // from an earlier run is paired with the new one. Removing a file that does not exist is not
    // an error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p + suffix);
  }

  // Two identical new libraries with one root.
  for (const auto& p : {ours_path, ref_path}) {
    // Open also leaves the library's tables in the new file, which the insert into roots relies
    // on. The timed part later uses OpenFile on the prepared file.
    auto db = Must(db::DB::Open(p), "open");
    // The photo inserts on both sides name root_id 1, so this row has to come first.
    Must(db->Exec("INSERT INTO roots (id, path) VALUES (1, '/home/me/Pictures')"), "root");
    Must(db->Close(), "close");
  }

  // 1. Inserts.
  const std::string insert_script = dir / "insert.sql";
  {
    // The stream lives in this block so that it is flushed and closed before sqlite3 reads the
    // script.
    std::ofstream out(insert_script);
    out << kReferencePragmas;
    for (int i = 0; i < rows; ++i) {
      if (i % kBatch == 0) out << "BEGIN IMMEDIATE;\n";
      Photo p = MakePhoto(i);
      out << fmt::format(
          "INSERT INTO photos (root_id, path, dir, size, mtime, quick_hash, width, height, "
          "taken_at, camera, lat, lon, status, kind, content, content_checked) VALUES (1, {}, {}, "
          "{}, {}, {}, {}, {}, {}, {}, {:.6f}, {:.6f}, 'done', 'photo', 'photo', 1);\n",
          Quote(p.path), Quote(p.dir), p.size, p.mtime, p.quick_hash, p.width, p.height, p.taken_at,
          Quote(p.camera), p.lat, p.lon);
      // The second condition closes a short last group. With 450 rows, COMMIT follows rows 199,
      // 399 and 449.
      if (i % kBatch == kBatch - 1 || i == rows - 1) out << "COMMIT;\n";
    }
  }
  auto db = Must(db::DB::OpenFile(ours_path), "open");
  auto start = Clock::now();
  for (int i = 0; i < rows; i += kBatch) {
    // The transaction belongs to one pass of the loop and is committed before the next Begin,
    // because a thread that still holds the writer is refused a second time.
    auto tx = Must(db->Begin(), "begin");
    for (int k = i; k < std::min(rows, i + kBatch); ++k) {
      Photo p = MakePhoto(k);
      Must(tx.Exec(kInsert, p.path, p.dir, p.size, p.mtime, p.quick_hash, p.width, p.height,
                   p.taken_at, p.camera, p.lat, p.lon),
           "insert");
    }
    Must(tx.Commit(), "commit");
  }
  double ours = Seconds(start);
  start = Clock::now();
  // This time also covers starting the process and parsing the script's text, just as our time
  // covers building and binding the photos.
  RunSqlite(ref_path, insert_script);
  double reference = Seconds(start);
  Report(fmt::format("insert {} photos in transactions of {}", rows, kBatch).c_str(), rows, ours,
         reference);

  // 2. Point lookups by id, spread over 8 readers.
  const int per_reader = rows / kReaders;
  std::vector<std::string> lookup_scripts;
  std::vector<std::vector<int>> ids(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    // A fixed seed per reader gives the same ids on every run, and the script and the vector get
    // them from the same draw.
    std::mt19937 random(static_cast<unsigned>(r));
    std::string script = dir / fmt::format("lookup-{}.sql", r);
    std::ofstream out(script);
    out << ".timeout 10000\n";
    for (int k = 0; k < per_reader; ++k) {
      // Ids run from 1 to rows, which relies on the inserts having numbered the photos that way.
      // An id without a row would make QueryRow fail and Must end the run.
      int id = static_cast<int>(random() % static_cast<unsigned>(rows)) + 1;
      ids[r].push_back(id);
      out << "SELECT id, path, size, mtime, taken_at, width, height FROM photos WHERE id = " << id
          << ";\n";
    }
    lookup_scripts.push_back(script);
  }
  start = Clock::now();
  {
    // Leaving this block destroys the vector, which joins the threads, so the time taken after it
    // includes the slowest reader.
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      // The reader number is captured by value because the loop goes on changing r while the
      // threads run. The other names outlive the block and can be references.
      threads.emplace_back([&, r] {
        std::int64_t sum = 0;
        for (int id : ids[r]) {
          auto row = Must(db->QueryRow("SELECT id, path, size, mtime, taken_at, width, height "
                                       "FROM photos WHERE id = ?",
                                       id),
                          "lookup");
          sum += row.Int64(2);
        }
        // Gives the sum a visible use, so the column reads cannot be dropped as unused work.
        if (sum == 42) std::puts("");
      });
    }
  }
  ours = Seconds(start);
  start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] { RunSqlite(ref_path, lookup_scripts[r]); });
    }
  }
  reference = Seconds(start);
  Report(
      fmt::format("{} readers looking up {} photos by id", kReaders, per_reader * kReaders).c_str(),
      per_reader * kReaders, ours, reference);

  // 3. The whole visible list in date order, once per reader.
  constexpr const char* kList =
      "SELECT id, dir, taken_at, mtime, duration, content FROM visible_photos "
      "WHERE status = 'done' AND kind != 'live' ORDER BY taken_at DESC, id DESC";
  const std::string list_script = dir / "list.sql";
  // The temporary stream closes at the end of this statement, so the script is complete before the
  // readers start.
  std::ofstream(list_script) << ".timeout 10000\n" << kList << ";\n";
  start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        auto cursor = Must(db->Query(kList), "list");
        // Counts rows with a nonzero id. The total must equal rows, which catches a filter that
        // hides photos or a list that ends early.
        std::int64_t n = 0;
        while (Must(cursor.Next(), "next")) n += cursor.Int64(0) != 0;
        if (n != rows) Die("list came back short");
      });
    }
  }
  ours = Seconds(start);
  start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] { RunSqlite(ref_path, list_script); });
    }
  }
  reference = Seconds(start);
  Report(
      fmt::format("{} readers each reading the visible list of {} photos", kReaders, rows).c_str(),
      static_cast<std::int64_t>(rows) * kReaders, ours, reference);

  Must(db->Close(), "close");
  return 0;
}
