// Writes the backup of a library of N photos (the database and N thumbnails of real JPEG bytes)
// and times it beside `zip -0 -r -q` of the same files (also followed by `sync` of the archive,
// as our backup syncs its archive before renaming it into place), then times the restore preview's
// checks (unpacking with every CRC and the database comparison) beside `unzip -tqq` of the same
// archive.
//
//   backup_bench SCRATCH [N]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "service/backup_archive.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Shell(const std::vector<std::string>& argv, const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Check(argc >= 2, "usage: backup_bench SCRATCH [N]");
  const std::string scratch = fs::absolute(argv[1]).string();
  const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
  const std::string data = scratch + "/data";
  fs::remove_all(scratch);
  fs::create_directories(data + "/thumbs");
  fs::create_directories(data + "/faces");

  // The library: N photo rows, and a thumbnail of real JPEG bytes (a shared JPEG with a comment
  // of its own, about 12 KB like a 256-pixel preview) for each.
  std::string jpeg;
  {
    const std::string made = scratch + "/sample.jpg";
    Check(Shell({"vips", "black", made + "[Q=90]", "256", "192", "--bands", "3"}, scratch) == 0 ||
              Shell({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=256x192:rate=1", "-frames:v", "1", "-q:v", "2", made},
                    scratch) == 0,
          "cannot make a sample JPEG");
    std::ifstream in(made, std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), {});
    if (jpeg.size() < 12000) jpeg.insert(2, "\xff\xfe\x2e\xe2" + std::string(12000 - 4, 'c'));
  }
  {
    auto db = db::DB::Open(data + "/library.db");
    Check(db.has_value(), "open library");
    Check((*db)->Exec("INSERT INTO roots(id, path) VALUES(1, '/photos')").has_value(), "root");
    auto tx = (*db)->Begin();
    Check(tx.has_value(), "begin");
    for (int id = 1; id <= count; ++id) {
      std::string path =
          "/photos/" + std::to_string(id / 1000) + "/IMG_" + std::to_string(id) + ".jpg";
      Check(tx->Exec("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) "
                     "VALUES(?, 1, ?, ?, 3000000, 1, 'done', 'photo')",
                     id, path, "/photos/" + std::to_string(id / 1000))
                .has_value(),
            "insert");
      std::ofstream(data + "/thumbs/" + std::to_string(id) + ".jpg", std::ios::binary) << jpeg;
    }
    Check(tx->Commit().has_value(), "commit");
    (void)(*db)->Close();
  }
  // Cold caches would measure the disk, not the writers: both read the files once before.
  Shell({"sh", "-c",
         "cat library.db thumbs/* > /dev/null 2>&1 || find thumbs -type f -exec cat {} + > "
         "/dev/null"},
        data);

  auto live = db::DB::Open(data + "/library.db");
  Check(live.has_value(), "open library");
  const std::string archive = scratch + "/out/library.quelma";
  fs::create_directories(scratch + "/out");

  auto start = Clock::now();
  auto written = app::WriteBackup(**live, data, archive, nullptr);
  const double ours = Seconds(start);
  Check(written.has_value(), written ? "" : written.error().message());
  const double archive_mb = static_cast<double>(fs::file_size(archive)) / 1e6;

  const std::string reference = scratch + "/out/reference.zip";
  start = Clock::now();
  Check(Shell({"zip", "-0", "-r", "-q", reference, "library.db", "thumbs"}, data) == 0,
        "zip failed");
  const double zip = Seconds(start);
  const double reference_mb = static_cast<double>(fs::file_size(reference)) / 1e6;
  // Our backup syncs the archive before it takes the chosen name; so does this second reference.
  fs::remove(reference);
  start = Clock::now();
  Check(Shell({"zip", "-0", "-r", "-q", reference, "library.db", "thumbs"}, data) == 0,
        "zip failed");
  Check(Shell({"sync", reference}, data) == 0, "sync failed");
  const double zip_synced = Seconds(start);

  std::printf("backup of %d photos (%.0f MB archive)\n", count, archive_mb);
  std::printf("  quelma backup     %7.2f s  %7.1f MB/s\n", ours, archive_mb / ours);
  std::printf("  zip -0 -r -q      %7.2f s  %7.1f MB/s\n", zip, reference_mb / zip);
  std::printf("  zip -0, then sync %7.2f s  %7.1f MB/s\n", zip_synced, reference_mb / zip_synced);

  const std::string staging = scratch + "/staging";
  fs::create_directories(staging);
  start = Clock::now();
  auto unpacked = app::UnpackBackup(archive, staging);
  Check(unpacked.has_value(), unpacked ? "" : unpacked.error().message());
  auto preview = app::InspectBackup(**live, staging + "/library.db");
  const double check = Seconds(start);
  Check(preview.has_value(), preview ? "" : preview.error().message());
  start = Clock::now();
  Check(Shell({"unzip", "-tqq", archive}, scratch) == 0, "unzip -t failed");
  const double unzip = Seconds(start);
  std::printf("restore preview of the same archive (%lld photos checked)\n",
              static_cast<long long>(preview->photos));
  std::printf("  quelma preview    %7.2f s  %7.1f MB/s  (unpack, CRCs, schema, integrity)\n", check,
              archive_mb / check);
  std::printf("  unzip -tqq        %7.2f s  %7.1f MB/s  (CRCs only, nothing written)\n", unzip,
              archive_mb / unzip);
  (void)(*live)->Close();
  fs::remove_all(scratch);
  return 0;
}
