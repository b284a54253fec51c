// scan_folder FOLDER DATA_FOLDER [WORKERS]
//
// Scans FOLDER into the library in DATA_FOLDER (created when missing; "library.db" and "thumbs"
// inside it) with the real scanner and the default options, printing a progress line at most
// every second and, at the end, the job's counts, the time taken, files per second and the
// process's peak memory. Exit status 0 when the job ended "done".
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "db/db.h"
#include "imageio/imageio.h"
#include "scanner/scanner.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: scan_folder FOLDER DATA_FOLDER [WORKERS]\n");
    return 2;
  }
  const std::string folder = argv[1], data = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) {
    fmt::print(stderr, "scan_folder: cannot create {}: {}\n", data, ec.message());
    return 1;
  }
  if (auto init = imageio::Init(); !init) {
    fmt::print(stderr, "scan_folder: images: {}\n", init.error().message());
    return 1;
  }
  auto db = db::DB::Open(data + "/library.db");
  if (!db) {
    fmt::print(stderr, "scan_folder: {}\n", db.error().message());
    return 1;
  }
  auto scanner = scanner::Scanner::New(**db, data + "/thumbs");
  if (argc == 4) scanner->SetWorkers(std::atoi(argv[3]));

  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::mutex print_mu;
  double last_print = -1;
  scanner->SetOnProgress([&](const scanner::Progress& p) {
    std::lock_guard lock(print_mu);
    double now = seconds();
    if (now - last_print < 1.0 && p.state == "running") return;
    last_print = now;
    fmt::print(stderr, "{:7.1f}s  {:8}  found {}  done {}/{}  failed {}\n", now, p.state, p.found,
               p.done, p.total, p.failed);
  });

  auto result = scanner->ScanNow({}, folder, scanner::DefaultOptions());
  const double elapsed = seconds();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  scanner.reset();
  (void)(*db)->Close();
  if (!result) {
    fmt::print(stderr, "scan_folder: {}\n", result.error().message());
    return 1;
  }
  const scanner::Progress& p = *result;
  fmt::print("state {}  found {}  new {}  changed {}  moved {}  missing {}  done {}  failed {}\n",
             p.state, p.found, p.nnew, p.changed, p.moved, p.missing, p.done, p.failed);
  fmt::print("workers {}  seconds {:.2f}  files/s {:.1f}  peak MiB {:.0f}  minor faults {}\n",
             argc == 4 ? std::atoi(argv[3]) : scanner::WorkerCount(), elapsed,
             elapsed > 0 ? static_cast<double>(p.done) / elapsed : 0.0,
             static_cast<double>(usage.ru_maxrss) / 1024.0, usage.ru_minflt);
  return p.state == "done" ? 0 : 1;
}
