// Deep-scan targets from the mount table, and the preview bytes per root.
#include "scanner/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir.h"
#include "db/db.h"
#include "scanner/scanner.h"

namespace scanner {
namespace {

// Builds one mount table line in the mountinfo layout: the fifth field is the mount point and the
// file system type follows the lone "-". The device stays the same in each line, so the three
// volumes expected below also show that different mount points on one device are not merged.
std::string Line(const std::string& mount_point, const std::string& type) {
  return "36 35 98:0 / " + mount_point + " rw,noatime master:1 - " + type + " /dev/sdb1 rw\n";
}

TEST(Volumes, OnlyLocalVolumesBelowTheVolumeFoldersSortedByName) {
  // Zeta is listed twice but expected once. The doubled backslash hands the parser the table's own
  // escape \040, an octal space, which must come back decoded as "My Disk". The last line begins
  // with /mnt/ yet leads out of it through "..", so a plain prefix test would wrongly accept it.
  std::string table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" +
                      Line("/media/me/Zeta", "exfat") + Line("/run/media/me/Alpha", "ext4") +
                      Line("/mnt/share", "nfs4") + Line("/mnt/smb", "cifs") +
                      Line("/media/me/sshfs", "fuse.sshfs") + Line("/proc", "proc") +
                      Line("/home", "ext4") + Line("/mnt/My\\040Disk", "vfat") +
                      Line("/mnt/.hidden", "ext4") + Line("/media/me/Zeta", "exfat") +
                      "broken line\n" + "1 2 3 4 /mnt/short\n" + Line("/mnt/../etc", "ext4");
  auto volumes = VolumesFromMountInfo(table);
  // Name order is the exact reverse of path order here (/media, /mnt, /run), so sorting by path
  // would fail the test.
  std::vector<Volume> expected = {
      {"/run/media/me/Alpha", "Alpha", false},
      {"/mnt/My Disk", "My Disk", false},
      {"/media/me/Zeta", "Zeta", false},
  };
  EXPECT_EQ(volumes, expected);
  EXPECT_TRUE(VolumesFromMountInfo("").empty());
}

TEST(Volumes, TheComputersOwnDiskComesFirst) {
  auto targets = Volumes();
  // Fatal on purpose: targets[0] below must not be read from an empty list. The loop then accepts
  // any number of further volumes, since that depends on the machine running the test.
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], (Volume{"/", "This computer", true}));
  for (size_t i = 1; i < targets.size(); ++i) EXPECT_FALSE(targets[i].internal);
  EXPECT_TRUE(FullDiskAccess());
}

TEST(Volumes, BackupDisksAreRecognisedByTheirMarkers) {
  base::TempDir dir;
  EXPECT_FALSE(IsBackupDisk(dir.path()));
  for (const char* marker : {"Backups.backupdb", ".com.apple.timemachine.donotpresent",
                             ".com.apple.TimeMachine.SnapshotHistory.plist"}) {
    // A new folder for each marker proves that one alone is enough; the file is empty, so only its
    // name can count.
    base::TempDir disk;
    std::ofstream(disk.Join(marker)) << "";
    EXPECT_TRUE(IsBackupDisk(disk.path())) << marker;
  }
  // A dangling link still counts: markers are looked for without following links.
  base::TempDir linked;
  std::filesystem::create_symlink("/nonexistent", linked.Join("Backups.backupdb"));
  EXPECT_TRUE(IsBackupDisk(linked.path()));
}

TEST(PreviewUsage, SumsExistingPreviewsPerTopLevelRoot) {
  base::TempDir dir;
  auto opened = db::DB::Open(dir.Join("library.db"));
  ASSERT_TRUE(opened);
  auto& db = **opened;
  auto scanner = Scanner::New(db, dir.Join("thumbs"));
  std::filesystem::create_directories(dir.Join("thumbs"));
  std::filesystem::create_directories(dir.Join("faces"));
  for (const char* sql :
       {"INSERT INTO roots(id, path) VALUES(1, '/a'), (2, '/b'), (3, '/c')",
        "INSERT INTO roots(id, path, parent_id) VALUES(4, '/a/in', 1)",
        "INSERT INTO photos(id, root_id, path, dir, size, mtime) VALUES"
        " (1, 1, '/a/1', '/a', 1, 1), (2, 1, '/a/2', '/a', 1, 1), (3, 2, '/b/3', '/b', 1, 1),"
        " (4, 4, '/a/in/4', '/a/in', 1, 1)",
        "INSERT INTO faces(id, photo_id, bbox, landmarks, det_score, quality, model) VALUES"
        " (10, 1, '[]', '[]', 1, 1, 'm'), (11, 3, '[]', '[]', 1, 1, 'm')"}) {
    ASSERT_TRUE(db.Exec(sql)) << sql;
  }
  // A stream that cannot open its file reports nothing here, so the folders must exist before the
  // first write.
  auto write = [](const std::string& path, size_t bytes) {
    std::ofstream(path) << std::string(bytes, 'x');
  };
  write(scanner->ThumbPath(1), 100);
  write(scanner->ThumbPath(3), 7);
  write(scanner->ThumbPath(4), 1000);  // a nested root's photo: not counted anywhere
  write(scanner->FacePath(10), 20);
  std::filesystem::create_directories(scanner->FacePath(11));  // not a regular file
  auto usage = PreviewUsage(db, *scanner);
  ASSERT_TRUE(usage) << usage.error().message();
  // Root 1 has 100 bytes from photo 1, nothing for photo 2, which has no file, and 20 from face
  // 10. Root 2 has 7 from photo 3 and 0 for face 11, whose path is a folder. Root 3 has no photos
  // but still gets an entry.
  std::vector<CacheUsage> expected = {{1, 100, 20}, {2, 7, 0}, {3, 0, 0}};
  EXPECT_EQ(*usage, expected);

  // A missing thumbnail folder must count as zero bytes, not as an error.
  std::filesystem::remove_all(dir.Join("thumbs"));
  usage = PreviewUsage(db, *scanner);
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)[0].thumbnail_bytes, 0);
  (void)db.Close();
}

}  // namespace
}  // namespace scanner
