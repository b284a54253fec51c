// library_bench: times the browsing queries on a generated library (see libgen) beside the same
// statements in the form the schema's view suggests, run by the sqlite3 command on the same file
// in the same run.
//
//   library_bench LIBRARY.db [ROUNDS]
//
// Each figure is the best of ROUNDS runs (default 3), after one warm-up run that brings the file
// into the page cache for both sides; wall time and CPU time (user + system) are shown. The
// reference prints its rows to /dev/null; ours builds the result the page receives. The list and
// the facets are timed twice: through a library::Cache that already keeps the library's columns
// (every call after the first while the library does not change), and through a new Cache that
// must read them first (the first call, or the first after a change).
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "db/db.h"
#include "library/cache.h"
#include "library/facets.h"
#include "library/query.h"
#include "library/sections.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVisibleByView =
    "p.status = 'done' AND p.kind != 'live' AND p.id IN (SELECT id FROM visible_photos)";
constexpr const char* kUsableFaceByView =
    "f.rejected=0 AND f.people_excluded='' AND f.photo_id IN\n\t(SELECT id FROM visible_photos "
    "WHERE status='done')";
const std::string kColumns =
    "SELECT p.id, p.dir, COALESCE(p.taken_at, 0), p.mtime / 1000000000, CASE WHEN p.kind = "
    "'video' THEN MAX(1, CAST(ROUND(p.duration) AS INTEGER)) ELSE 0 END, CASE p.content WHEN "
    "'photo' THEN 1 WHEN 'screenshot' THEN 2 WHEN 'graphic' THEN 3 ELSE 0 END FROM photos p WHERE ";

std::string ListSql(const char* order) {
  return kColumns + kVisibleByView + " ORDER BY " + order + ";\n";
}

std::string FacetsSql() {
  std::string v = kVisibleByView;
  return "SELECT pr.id, pr.name, COALESCE(pr.cover_face_id, 0), COUNT(DISTINCT f.photo_id) FROM "
         "persons pr JOIN faces f ON f.person_id = pr.id AND f.rejected = 0 JOIN photos p ON p.id "
         "= f.photo_id AND " +
         v + " WHERE pr.hidden = 0 AND " + kUsableFaceByView +
         " GROUP BY pr.id ORDER BY pr.name COLLATE NOCASE;\n"
         "SELECT tg.id, tg.name, COUNT(p.id) FROM tags tg LEFT JOIN photo_tags pt ON pt.tag_id = "
         "tg.id LEFT JOIN photos p ON p.id = pt.photo_id AND " +
         v +
         " GROUP BY tg.id ORDER BY tg.name COLLATE NOCASE;\n"
         "SELECT p.dir, COUNT(*) FROM photos p WHERE " +
         v +
         " GROUP BY p.dir ORDER BY p.dir;\n"
         "SELECT DISTINCT CAST(strftime('%Y', p.taken_at, 'unixepoch', 'localtime') AS INTEGER) "
         "AS y\n\t\tFROM photos p WHERE " +
         v +
         " AND p.taken_at > 0 ORDER BY y DESC;\n"
         "SELECT COUNT(*) FROM photos p WHERE " +
         v + " AND (p.taken_at IS NULL OR p.taken_at <= 0);\n";
}

std::string EventSql() {
  return std::string("SELECT p.id, COALESCE(p.taken_at, 0), p.lat, p.lon FROM photos p WHERE ") +
         kVisibleByView + "\n\t\tORDER BY COALESCE(p.taken_at, 0), p.id;\n";
}

// CPU seconds of this process (who = RUSAGE_SELF) or of its finished children.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Timing {
  double wall = 1e30, cpu = 1e30;  // best of the rounds
};

// Wall time and CPU time (user + system): on a busy machine the CPU time is the steadier figure.
Timing Best(int rounds, int who, const std::function<bool()>& run) {
  run();  // warm-up
  Timing best;
  for (int i = 0; i < rounds; ++i) {
    double cpu = CpuSeconds(who);
    auto start = Clock::now();
    if (!run()) return {-1, -1};
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
    best.cpu = std::min(best.cpu, CpuSeconds(who) - cpu);
  }
  return best;
}

// VmRSS of /proc/self/status.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

bool Sqlite3(const std::string& db, const std::string& script_path) {
  std::string cmd = fmt::format("sqlite3 -bail '{}' < '{}' > /dev/null", db, script_path);
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: library_bench LIBRARY.db [ROUNDS]\n");
    return 2;
  }
  std::string path = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto opened = db::DB::Open(path);
  if (!opened) {
    std::fprintf(stderr, "library_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  db::DB& db = **opened;
  auto count = db.QueryRow("SELECT COUNT(*) FROM photos");
  size_t listed = 0;

  struct Case {
    const char* name;
    std::function<bool(library::Cache&)> ours;
    std::string reference_sql;
    bool kept = true;  // also timed with a cache that keeps the columns already
  };
  auto kept = std::make_unique<library::Cache>();
  library::Cache& cache = *kept;
  std::vector<Case> cases = {
      {"photo list, date order",
       [&](library::Cache& c) {
         auto d = c.Query(db, "month", {});
         if (d) listed = d->photos.size();
         return d.has_value();
       },
       ListSql("p.taken_at DESC, p.id DESC")},
      {"photo list, folder order",
       [&](library::Cache& c) { return c.Query(db, "folder", {}).has_value(); },
       ListSql("p.dir, p.taken_at, p.id")},
      {"facets (five statements)",
       [&](library::Cache& c) { return c.FilterOptionsFor(db, {}).has_value(); }, FacetsSql()},
      {"sections by event",
       [&](library::Cache&) { return library::Sections(db, "event", {}).has_value(); }, EventSql(),
       false},
  };

  std::string script = path + ".bench.sql";
  fmt::print("library {}: {} photos, best of {}\n", path, count ? count->Int64(0) : -1, rounds);
  fmt::print("{:<38} {:>10} {:>10} {:>14} {:>14}\n", "seconds", "ours", "ours cpu", "sqlite3",
             "sqlite3 cpu");
  for (const Case& c : cases) {
    std::ofstream(script) << c.reference_sql;
    Timing reference = Best(rounds, RUSAGE_CHILDREN, [&] { return Sqlite3(path, script); });
    auto row = [&](const std::string& name, const Timing& ours) {
      fmt::print("{:<38} {:>10.3f} {:>10.3f} {:>14.3f} {:>14.3f}\n", name, ours.wall, ours.cpu,
                 reference.wall, reference.cpu);
    };
    if (c.kept) row(c.name, Best(rounds, RUSAGE_SELF, [&] { return c.ours(cache); }));
    row(c.kept ? std::string(c.name) + ", first call" : c.name, Best(rounds, RUSAGE_SELF, [&] {
          library::Cache fresh;
          return c.ours(fresh);
        }));
  }
  std::remove(script.c_str());
  fmt::print("{} photos listed\n", listed);
  // What the kept columns hold in memory: the resident size with them and after letting them go.
  malloc_trim(0);  // what the cases freed is not counted
  long with = ResidentKiB();
  kept.reset();
  malloc_trim(0);
  fmt::print("kept columns: {:.1f} MB resident\n", (with - ResidentKiB()) / 1024.0);
  (void)db.Close();
  return 0;
}
