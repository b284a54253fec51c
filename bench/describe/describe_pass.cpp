// Catalogues the given photos as done, undescribed rows of a fresh library and times one describe
// pass over them (probe, one 96-pixel decode, content kind, visual hash, batched writes).
//   describe_pass LIBRARY_FILE WORKERS PHOTO...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "db/db.h"
#include "imageio/imageio.h"
#include "scanner/describe.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: describe_pass LIBRARY_FILE WORKERS PHOTO...\n");
    return 2;
  }
  // Starts from an empty library, so rows of an earlier run cannot enter the counts; a file that
  // does not exist is no error here.
  std::filesystem::remove(argv[1]);
  auto db = db::DB::Open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  const int workers = std::atoi(argv[2]);
  if (!imageio::Init()) return 1;
  // One transaction holds the root and all photo rows, which spares a commit for each photo.
  auto tx = (*db)->Begin();
  if (!tx || !tx->Exec("INSERT INTO roots(id, path) VALUES(1, '/')")) return 1;
  for (int i = 3; i < argc; ++i) {
    // Status 'done' with content_checked 0 marks the row as catalogued but not yet described. Size
    // and mtime are dummies, not read from the file.
    if (!tx->Exec("INSERT INTO photos(root_id, path, dir, size, mtime, status, content_checked) "
                  "VALUES(1, ?, '/', 1, 1, 'done', 0)",
                  std::filesystem::absolute(argv[i]).string())) {
      return 1;
    }
  }
  // The rows are committed before the clock starts, so the time below covers the describe pass
  // alone.
  if (!tx->Commit()) return 1;

  const auto start = std::chrono::steady_clock::now();
  auto count = scanner::DescribeExisting(**db, base::Cancel(), workers, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!count) {
    std::fprintf(stderr, "describe: %s\n", count.error().message().c_str());
    return 1;
  }
  std::map<std::string, int> kinds;
  // Tallies the kinds after the timing; a failed read ends the loop just as the last row does.
  auto rows = (*db)->Query("SELECT content FROM photos");
  while (rows && rows->Next().value_or(false)) ++kinds[rows->Text(0)];
  // The first three arguments are the program, the library and the workers, so argc - 3 is the
  // number of photos: 10 photos in 2 s print 5.0 files/s. The described count comes from the pass
  // itself and may differ.
  std::printf("ours (describe pass): %d files in %.3f s = %.1f files/s, %lld described;", argc - 3,
              seconds, (argc - 3) / seconds, static_cast<long long>(*count));
  for (const auto& [kind, n] : kinds)
    std::printf(" %s=%d", kind.empty() ? "undecided" : kind.c_str(), n);
  std::printf("\n");
  return 0;
}
