// scan_faces FOLDER DATA_FOLDER RESOURCES [WORKERS]
//
// Scans FOLDER into a library in DATA_FOLDER with the face engine opened from RESOURCES (the
// runtime library and the two models) attached, or with no engine when RESOURCES is "-". Prints
// the job's counts, the faces found, files per second and the peak memory.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "faces/engine.h"
#include "imageio/imageio.h"
#include "scanner/scanner.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fmt::print(stderr, "usage: scan_faces FOLDER DATA_FOLDER RESOURCES|- [WORKERS]\n");
    return 2;
  }
  const std::string folder = argv[1], data = argv[2], resources = argv[3];
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (auto init = imageio::Init(); !init) {
    fmt::print(stderr, "scan_faces: images: {}\n", init.error().message());
    return 1;
  }
  auto db = db::DB::Open(data + "/library.db");
  if (!db) {
    fmt::print(stderr, "scan_faces: {}\n", db.error().message());
    return 1;
  }
  auto scanner = scanner::Scanner::New(**db, data + "/thumbs");
  if (argc == 5) scanner->SetWorkers(std::atoi(argv[4]));
  if (resources != "-") {
    auto engine = faces::Engine::Open(resources, data + "/cache");
    if (!engine) {
      fmt::print(stderr, "scan_faces: {}\n", engine.error().message());
      return 1;
    }
    scanner->SetFaceEngine(std::shared_ptr<const faces::Engine>(std::move(*engine)));
  }

  const auto start = std::chrono::steady_clock::now();
  auto result = scanner->ScanNow({}, folder, scanner::DefaultOptions());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  scanner.reset();
  (void)(*db)->Close();
  if (!result) {
    fmt::print(stderr, "scan_faces: {}\n", result.error().message());
    return 1;
  }
  const scanner::Progress& p = *result;
  fmt::print(
      "state {}  done {}  failed {}  faces {}  seconds {:.2f}  files/s {:.1f}  peak MiB {:.0f}\n",
      p.state, p.done, p.failed, p.faces, elapsed,
      elapsed > 0 ? static_cast<double>(p.done) / elapsed : 0.0,
      static_cast<double>(usage.ru_maxrss) / 1024.0);
  return p.state == "done" ? 0 : 1;
}
