// Image access at scan scale: WORKERS threads take files from one list, and each file is probed
// and rendered once, as a scan does (thumbnail 512 plus the decodes the mode names). Prints files
// per second and the peak memory each worker added. bench/imageio.sh runs it beside vipsthumbnail.
//
//   imageio_bench small|faces WORKERS OUT_DIR FILE...
//     small: Probe + Thumbnail(512) + Decode(96)
//     faces: Probe + Thumbnail(512) + Decode(1600) + Decode(96)
//     separate: as small, but Thumbnail and Decode called one after the other (two decodes)
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imageio/imageio.h"

namespace {

// Resident memory now, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: imageio_bench small|faces WORKERS OUT_DIR FILE...\n");
    return 2;
  }
  // Decode buffers of a few MB come and go for every file; keep freed memory in the process
  // instead of returning it to the kernel and faulting it in again for the next file.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);

  std::string mode = argv[1];
  int workers = std::max(1, std::atoi(argv[2]));
  std::string out_dir = argv[3];
  std::vector<std::string> files(argv + 4, argv + argc);
  std::vector<int> decodes = mode == "faces" ? std::vector<int>{1600, 96} : std::vector<int>{96};
  bool separate = mode == "separate";

  if (!imageio::Init()) return 1;
  long baseline = ResidentKiB();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
          auto meta = imageio::Probe(files[i]);
          if (separate) {
            auto thumb =
                imageio::Thumbnail(files[i], out_dir + "/" + std::to_string(i) + ".jpg", 512);
            auto small = imageio::Decode(files[i], 96);
            if (!meta || !thumb || !small) ++failures;
            continue;
          }
          imageio::RenderRequest request;
          request.thumbnail = out_dir + "/" + std::to_string(i) + ".jpg";
          request.thumbnail_size = 512;
          request.decodes = decodes;
          imageio::Renders renders = imageio::Render(files[i], request);
          bool ok = meta && renders.thumbnail;
          for (const auto& d : renders.decodes) ok = ok && d.has_value();
          if (!ok) ++failures;
        }
      });
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double per_worker_mib = (PeakKiB() - baseline) / 1024.0 / workers;
  std::printf("files %zu workers %d failed %d seconds %.2f files/s %.1f per-worker-MiB %.0f\n",
              files.size(), workers, failures.load(), seconds, files.size() / seconds,
              per_worker_mib);
  return failures.load() == 0 ? 0 : 1;
}
