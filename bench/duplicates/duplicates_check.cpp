// Catalogues every regular file of a folder as a done photo of one fresh library (all with the
// same quick hash, so that every file of a shared size is a candidate), then times one duplicate
// check. Prints the files and bytes read, the seconds and the throughput, and the hidden copies.
//   duplicates_check FOLDER LIBRARY_FILE
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "duplicates/finder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: duplicates_check FOLDER LIBRARY_FILE\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::filesystem::remove(argv[2]);
  auto db = db::DB::Open(argv[2]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  auto tx = (*db)->Begin();
  if (!tx || !tx->Exec("INSERT INTO roots(id, path) VALUES(1, ?)", folder)) return 1;
  int64_t files = 0, bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    ++files;
    bytes += st.st_size;
    if (!tx->Exec("INSERT INTO photos(root_id, path, dir, size, mtime, quick_hash, status) "
                  "VALUES(1, ?, ?, ?, ?, 1, 'done')",
                  entry.path().string(), folder, static_cast<int64_t>(st.st_size), mtime)) {
      return 1;
    }
  }
  if (!tx->Commit()) return 1;

  auto finder = duplicates::Finder::New(**db);
  const auto start = std::chrono::steady_clock::now();
  auto changed = finder->Check(base::Cancel());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!changed) {
    std::fprintf(stderr, "check: %s\n", changed.error().message().c_str());
    return 1;
  }
  auto hidden = (*db)->QueryRow(
      "SELECT COUNT(*) FROM photos WHERE id NOT IN "
      "(SELECT id FROM visible_photos)");
  std::printf("ours (duplicate check): %lld files, %.1f MB in %.3f s = %.0f MB/s, %lld hidden\n",
              static_cast<long long>(files), bytes / 1e6, seconds, bytes / 1e6 / seconds,
              static_cast<long long>(hidden ? hidden->Int64(0) : -1));
  finder->Close();
  return 0;
}
