// app_bench: what the page waits for when it lists the library: the bound "Library" call through
// App (argument decoding, the query from the columns App keeps, the JSON text, as the shell sends
// it) beside App's query alone and the bare library query on the same database, in the same run;
// and the folder list ("Roots") kept between calls beside the same call counting again.
//
//   app_bench LIBRARY.db [ROUNDS]
//
// The library file is copied into a fresh data folder first, so App opens (and locks) a folder of
// its own. Each figure is the best of ROUNDS runs (default 5) after one warm-up run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "service/app.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "service/bindings.h"
#include "library/query.h"

namespace {

using Clock = std::chrono::steady_clock;

double BestMs(int rounds, const std::function<void()>& work) {
  work();  // warm-up: the file in the page cache, the readers open
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: app_bench LIBRARY.db [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  base::TempDir dir;
  const std::string data = dir.Join("data");
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(argv[1], data + "/library.db");
  auto created = app::App::Create(data);
  if (!created) {
    fmt::print(stderr, "{}\n", created.error().message());
    return 1;
  }
  app::App& app = **created;
  auto methods = app::Methods(app);
  auto& library = methods.at("Library");

  for (const char* grouping : {"date", "folder", "event"}) {
    std::size_t rows = 0, bytes = 0;
    double bare = BestMs(rounds, [&] {
      auto data = library::Query(app.db(), grouping, library::Filter{});
      if (!data) {
        fmt::print(stderr, "query: {}\n", data.error().message());
        std::exit(1);
      }
      rows = data->photos.size();
    });
    // App answers from the columns it keeps between calls; its own query comes before the text.
    double kept = BestMs(rounds, [&] {
      auto data = app.Library(grouping, library::Filter{});
      if (!data) {
        fmt::print(stderr, "App.Library: {}\n", data.error().message());
        std::exit(1);
      }
    });
    double ours = BestMs(rounds, [&] {
      auto value = library(nlohmann::json::array({grouping, nullptr}));
      if (!value) {
        fmt::print(stderr, "Library: {}\n", value.error().message());
        std::exit(1);
      }
      bytes = base::DumpJson(*value).size();
    });
    fmt::print(
        "Library {:<7} {:>8} photos  through App with JSON text {:6.1f} ms ({:.1f} MB)   "
        "App's query alone {:6.1f} ms (JSON share {:5.1f} ms)   bare query {:6.1f} ms\n",
        grouping, rows, ours, bytes / 1e6, kept, ours - kept, bare);
  }

  // The folder list the page asks for with every Library load: kept between calls, and counted
  // again after a change (made before each timed call, outside the time).
  auto& roots = methods.at("Roots");
  auto call_roots = [&] {
    if (auto value = roots(nlohmann::json::array()); !value) {
      fmt::print(stderr, "Roots: {}\n", value.error().message());
      std::exit(1);
    }
  };
  double kept_roots = BestMs(rounds, call_roots);
  double counted = 1e300;
  for (int i = 0; i < rounds; ++i) {
    if (auto changed = app.db().Exec("UPDATE roots SET last_scan_at = ? WHERE id = (SELECT "
                                     "min(id) FROM roots)",
                                     i);
        !changed) {
      fmt::print(stderr, "change: {}\n", changed.error().message());
      return 1;
    }
    auto start = Clock::now();
    call_roots();
    counted =
        std::min(counted, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  fmt::print("Roots   kept {:6.1f} ms   counted again after a change {:6.1f} ms\n", kept_roots,
             counted);
  app.Shutdown();
  return 0;
}
