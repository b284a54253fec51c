// A backup archive is a file a person may have got from anywhere: any bytes are unpacked as the
// restore's preview unpacks them, into an empty folder. Whatever the archive says, nothing may
// land outside that folder, nothing but regular files and the two preview folders may be made,
// and never more bytes than the archive itself holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup_archive.h"
#include "base/temp_dir.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static base::TempDir dir;  // one per run; each input reuses its two names
  const std::string archive = dir.Join("in.quelma");
  const std::string target = dir.Join("out");
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  std::error_code error;
  fs::remove_all(target, error);
  if (!fs::create_directory(target, error)) std::abort();

  const base::Status unpacked = app::UnpackBackup(archive, target);

  std::uintmax_t written = 0;
  bool database = false;
  for (auto it = fs::recursive_directory_iterator(target, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status();
    const std::string name = fs::relative(it->path(), target).string();
    if (fs::is_directory(status)) {
      if (name != "thumbs" && name != "faces") std::abort();
      continue;
    }
    if (!fs::is_regular_file(status) || !app::IsBackupEntryName(name)) std::abort();
    written += fs::file_size(it->path());
    database = database || name == "library.db";
  }
  if (error || written > size) std::abort();
  if (unpacked && !database) std::abort();
  // Only what was made in the folder's place may be there: the archive and the target.
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir.path()); it != fs::directory_iterator(); ++it) {
    ++entries;
  }
  if (entries != 2) std::abort();
  return 0;
}
