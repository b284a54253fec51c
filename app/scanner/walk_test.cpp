// The walk on real folders and a real library file: new, changed, moved, missing, failed files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "scanner/test_util.h"

namespace scanner {
namespace {

using testing::Library;
using testing::SetMtime;
using testing::WriteFile;
using testing::WriteJpeg;

// Covers the whole path of a new file, from folder entry to finished row. Each unwanted entry here
// is turned away for a different reason: its folder, its name, its extension, or its kind.
TEST(Walk, FirstScanCataloguesWantedFilesOnly) {
  Library lib;
  const std::string& p = lib.photos;
  WriteJpeg(p + "/a.jpg", "a");
  WriteJpeg(p + "/sub/b.JPG", "b");
  WriteJpeg(p + "/.hidden/c.jpg", "c");
  WriteJpeg(p + "/node_modules/d.jpg", "d");
  WriteJpeg(p + "/Lib.photoslibrary/e.jpg", "e");
  WriteJpeg(p + "/._f.jpg", "f");
  WriteFile(p + "/notes.txt", "text");
  WriteFile(p + "/clip.MOV", "not handled by the picture pipeline");
  // The link and the fifo carry wanted names on purpose. The walk sorts entries by kind before it
  // looks at the name, so neither reaches the file filter or adds to `found`.
  ASSERT_EQ(symlink((p + "/a.jpg").c_str(), (p + "/link.jpg").c_str()), 0);
  ASSERT_EQ(mkfifo((p + "/pipe.jpg").c_str(), 0600), 0);

  Progress r = lib.Scan(p);
  EXPECT_EQ(r.state, "done");
  // The three are a.jpg, sub/b.JPG and clip.MOV. The count covers regular files that pass the
  // filter, whatever becomes of them later.
  EXPECT_EQ(r.found, 3);
  EXPECT_EQ(r.nnew, 3);
  EXPECT_EQ(r.total, 3);
  // A failed file counts as done too: three were queued and three were dealt with, one of them
  // without success.
  EXPECT_EQ(r.done, 3);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos"), 3);
  // A video is catalogued and goes through the video pipeline, which cannot read this one.
  EXPECT_EQ(lib.Status(p + "/clip.MOV"), "failed");
  for (auto path : {p + "/a.jpg", p + "/sub/b.JPG"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(lib.Status(path), "done");
    int64_t id = lib.Id(path);
    EXPECT_TRUE(std::filesystem::exists(lib.scanner->ThumbPath(id)));
    EXPECT_EQ(lib.Int("SELECT width FROM photos WHERE path=?", path), 16);
    // Later renames depend on this row: MatchMove accepts a vanished photo only when its stored
    // digest equals that of the new file.
    EXPECT_EQ(lib.Int("SELECT count(*) FROM photo_move_evidence e JOIN photos p ON p.id=e.photo_id "
                      "WHERE p.path=?",
                      path),
              1);
    // In an empty library no size is a move candidate, so the walk inserts the row with quick_hash
    // 0. The value must be filled in by processing, since MatchMove passes over rows where it is
    // 0.
    EXPECT_NE(lib.Int("SELECT quick_hash FROM photos WHERE path=?", path), 0);
  }
  EXPECT_EQ(lib.Text("SELECT dir FROM photos WHERE path=?", p + "/sub/b.JPG"), p + "/sub");
  EXPECT_EQ(lib.Int("SELECT count(*) FROM roots WHERE path=? AND last_scan_at IS NOT NULL", p), 1);
  auto job = lib.db->QueryRow(
      "SELECT state, progress, total, found, finished_at IS NOT NULL, error FROM jobs");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Text(0), "done");
  EXPECT_EQ(job->Int64(1), 3);
  EXPECT_EQ(job->Int64(2), 3);
  EXPECT_EQ(job->Int64(3), 3);
  EXPECT_TRUE(job->Bool(4));
  EXPECT_EQ(job->Text(5), "");

  // A second scan of an unchanged folder finds nothing to do.
  Progress again = lib.Scan(p);
  EXPECT_EQ(again.state, "done");
  // Equal size and modification time leave the two done rows alone, and the failed video is held
  // back by its retry time. A total of 0 shows that nothing was queued.
  EXPECT_EQ(again.nnew + again.changed + again.moved + again.missing + again.total, 0);
  EXPECT_EQ(lib.Status(p + "/clip.MOV"), "failed");  // waits for its retry time
}

// A rename looks to the walk like three vanished rows and three new files. The sizes of the
// vanished rows make the new files worth hashing, and equal digests then pair each file with its
// old row.
TEST(Walk, RenamedFolderKeepsIdsByMoveEvidence) {
  Library lib;
  const std::string& p = lib.photos;
  for (auto n : {"1", "2", "3"}) WriteJpeg(p + "/trip/" + n + ".jpg", n);
  lib.Scan(p);
  int64_t id1 = lib.Id(p + "/trip/1.jpg");
  ASSERT_EQ(lib.db->Exec("INSERT INTO tags(name) VALUES('beach')").has_value(), true);
  // Tag id 1 relies on 'beach' being the first tag of a fresh library. The tag stands for user
  // data that would be lost from view if the photo came back under a new id.
  ASSERT_TRUE(lib.db->Exec("INSERT INTO photo_tags(photo_id, tag_id) VALUES(?, 1)", id1));

  std::filesystem::rename(p + "/trip", p + "/Trip 2024");
  Progress r = lib.Scan(p);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.moved, 3);
  EXPECT_EQ(r.nnew, 0);
  EXPECT_EQ(r.missing, 0);
  EXPECT_EQ(r.total, 0);  // thumbnails exist: moved rows are done at once
  EXPECT_EQ(lib.Id(p + "/Trip 2024/1.jpg"), id1);
  EXPECT_EQ(lib.Status(p + "/Trip 2024/1.jpg"), "done");
  // The folder is stored apart from the path, so a move has to rewrite both columns.
  EXPECT_EQ(lib.Text("SELECT dir FROM photos WHERE id=?", std::to_string(id1)), p + "/Trip 2024");
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photo_tags WHERE photo_id=?", std::to_string(id1)), 1);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos"), 3);
  // The evidence follows the moved file, so it can move again.
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photo_move_evidence"), 3);
}

// Two rules against wrong moves: a row whose file is still there is not up for a move, and a row
// claimed by two found files goes to neither.
TEST(Walk, CopyIsANewPhotoAndTwoCopiesOfAVanishedOneAreNoMove) {
  Library lib;
  const std::string& p = lib.photos;
  WriteJpeg(p + "/a.jpg", "a");
  WriteJpeg(p + "/b.jpg", "b");
  lib.Scan(p);
  int64_t a = lib.Id(p + "/a.jpg"), b = lib.Id(p + "/b.jpg");

  std::filesystem::create_directories(p + "/copy");
  std::filesystem::copy_file(p + "/a.jpg", p + "/copy/a.jpg");
  // b vanishes and appears twice elsewhere: neither copy may take its id.
  std::filesystem::create_directories(p + "/x");
  std::filesystem::copy_file(p + "/b.jpg", p + "/x/b1.jpg");
  std::filesystem::copy_file(p + "/b.jpg", p + "/x/b2.jpg");
  std::filesystem::remove(p + "/b.jpg");

  Progress r = lib.Scan(p);
  // One copy of a and two of b. Both copies of b match the vanished row, so its claim count is 2
  // and each is inserted as a new photo.
  EXPECT_EQ(r.nnew, 3);
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.missing, 1);
  EXPECT_EQ(lib.Id(p + "/a.jpg"), a);
  EXPECT_NE(lib.Id(p + "/copy/a.jpg"), a);
  EXPECT_EQ(lib.Status(p + "/b.jpg"), "missing");
  // The old row is not handed over, so it stays among the vanished ones and is marked missing
  // under its own id.
  EXPECT_EQ(lib.Int("SELECT id FROM photos WHERE status='missing'"), b);
  EXPECT_EQ(lib.Status(p + "/x/b1.jpg"), "done");
}

TEST(Walk, VanishedWithoutEvidenceBlocksAMatch) {
  Library lib;
  const std::string& p = lib.photos;
  WriteJpeg(p + "/a.jpg", "a");
  lib.Scan(p);
  int64_t a = lib.Id(p + "/a.jpg");
  // The row keeps its size and quick_hash, so MatchMove still finds it as a possible source. With
  // no digest to compare it returns 0, as equal quick hashes alone do not prove equal content.
  ASSERT_TRUE(lib.db->Exec("DELETE FROM photo_move_evidence"));
  std::filesystem::rename(p + "/a.jpg", p + "/b.jpg");
  Progress r = lib.Scan(p);
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.nnew, 1);
  EXPECT_EQ(lib.Status(p + "/a.jpg"), "missing");
  EXPECT_NE(lib.Id(p + "/b.jpg"), a);
}

// A file rewritten under the same path keeps its row and id, but everything derived from its
// content has to be made anew.
TEST(Walk, ChangedInPlaceIsProcessedAgain) {
  Library lib;
  const std::string& p = lib.photos;
  WriteJpeg(p + "/a.jpg", "a");
  lib.Scan(p);
  int64_t a = lib.Id(p + "/a.jpg");
  auto evidence = [&] {
    return lib.Text("SELECT digest FROM photo_move_evidence WHERE photo_id=?", std::to_string(a));
  };
  std::string before = evidence();

  WriteJpeg(p + "/a.jpg", "a, edited");
  Progress r = lib.Scan(p);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(lib.Id(p + "/a.jpg"), a);
  EXPECT_EQ(lib.Status(p + "/a.jpg"), "done");
  // Old evidence would tie the row to content that no longer exists, and a later move of the
  // edited file could not be matched.
  EXPECT_NE(evidence(), before);
  EXPECT_EQ(lib.Int("SELECT size FROM photos WHERE id=?", std::to_string(a)),
            static_cast<int64_t>(testing::JpegBytes("a, edited").size()));

  // Only the modification time changes: processed again too.
  SetMtime(p + "/a.jpg", 1000000000);
  r = lib.Scan(p);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.done, 1);
  // The walk itself does not write taken_at, so the new value proves that the photo went through
  // processing again.
  EXPECT_EQ(lib.Int("SELECT taken_at FROM photos WHERE id=?", std::to_string(a)), 1000000000);
}

// A missing row whose path is met again with the same size and modification time is revived in
// place. The thumbnail alone decides whether it is done at once or queued.
TEST(Walk, VanishedFileBecomesMissingAndComesBackAsItself) {
  Library lib;
  const std::string& p = lib.photos;
  WriteJpeg(p + "/a.jpg", "a");
  WriteJpeg(p + "/b.jpg", "b");
  lib.Scan(p);
  int64_t a = lib.Id(p + "/a.jpg"), b = lib.Id(p + "/b.jpg");
  // Renaming keeps size and modification time, so both files will still equal their stored rows
  // when they return.
  std::filesystem::rename(p + "/a.jpg", lib.tmp.Join("away.jpg"));
  std::filesystem::rename(p + "/b.jpg", lib.tmp.Join("b.jpg"));

  Progress r = lib.Scan(p);
  EXPECT_EQ(r.missing, 2);
  EXPECT_EQ(lib.Status(p + "/a.jpg"), "missing");

  // a returns with its thumbnail still there: done at once; b's thumbnail is gone: processed.
  std::filesystem::rename(lib.tmp.Join("away.jpg"), p + "/a.jpg");
  std::filesystem::rename(lib.tmp.Join("b.jpg"), p + "/b.jpg");
  std::filesystem::remove(lib.scanner->ThumbPath(b));
  r = lib.Scan(p);
  EXPECT_EQ(r.missing, 0);
  EXPECT_EQ(r.nnew, 0);
  // A return is not a change: `changed` rises only when size or modification time differs from the
  // row.
  EXPECT_EQ(r.changed, 0);
  // Only b is queued, because its thumbnail was deleted; a goes straight from missing to done.
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(lib.Id(p + "/a.jpg"), a);
  EXPECT_EQ(lib.Id(p + "/b.jpg"), b);
  EXPECT_EQ(lib.Status(p + "/a.jpg"), "done");
  EXPECT_EQ(lib.Status(p + "/b.jpg"), "done");
  EXPECT_TRUE(std::filesystem::exists(lib.scanner->ThumbPath(b)));
}

// A link or fifo at a catalogued path is neither marked as seen nor excluded from coverage, so the
// row counts as vanished. At a path without a row it is excluded instead.
TEST(Walk, CataloguedFileReplacedByALinkOrFifoGoesMissing) {
  Library lib;
  const std::string& p = lib.photos;
  WriteJpeg(p + "/a.jpg", "a");
  WriteJpeg(p + "/b.jpg", "b");
  WriteJpeg(p + "/c.jpg", "c");
  WriteFile(lib.tmp.Join("secret.txt"), "not a photo");
  lib.Scan(p);
  ASSERT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='done'"), 3);

  // a now names another file, b a photo of the same folder; c became a fifo.
  std::filesystem::remove(p + "/a.jpg");
  ASSERT_EQ(symlink(lib.tmp.Join("secret.txt").c_str(), (p + "/a.jpg").c_str()), 0);
  std::filesystem::remove(p + "/b.jpg");
  ASSERT_EQ(symlink((p + "/c.jpg").c_str(), (p + "/b.jpg").c_str()), 0);
  std::filesystem::remove(p + "/c.jpg");
  // Opening a fifo for reading can block until a writer appears, so the scan finishing at all
  // shows that it was not opened. The link b.jpg now leads to this fifo as well.
  ASSERT_EQ(mkfifo((p + "/c.jpg").c_str(), 0600), 0);
  Progress r = lib.Scan(p);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.missing, 3);
  for (auto name : {"/a.jpg", "/b.jpg", "/c.jpg"}) EXPECT_EQ(lib.Status(p + name), "missing") << name;
  // A link that was never catalogued is still left alone.
  ASSERT_EQ(symlink(lib.tmp.Join("secret.txt").c_str(), (p + "/new.jpg").c_str()), 0);
  r = lib.Scan(p);
  // Rows already missing are passed over when vanished rows are gathered, so the three from before
  // are not counted again.
  EXPECT_EQ(r.nnew + r.missing, 0);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE path=?", p + "/new.jpg"), 0);
}

TEST(Walk, MissingPhotoFoundInAnotherRootMovesThere) {
  Library lib;
  const std::string one = lib.tmp.Join("one"), two = lib.tmp.Join("two");
  WriteJpeg(one + "/a.jpg", "a");
  std::filesystem::create_directories(two);
  lib.Scan(one);
  int64_t a = lib.Id(one + "/a.jpg");
  std::filesystem::rename(one + "/a.jpg", lib.tmp.Join("a.jpg"));
  // This scan is needed first. A scan of `two` does not treat rows of `one` as vanished; it can
  // claim one only once its status is missing, which is looked up across the whole library.
  lib.Scan(one);
  ASSERT_EQ(lib.Status(one + "/a.jpg"), "missing");
  std::filesystem::rename(lib.tmp.Join("a.jpg"), two + "/a.jpg");
  Progress r = lib.Scan(two);
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(lib.Id(two + "/a.jpg"), a);
  EXPECT_EQ(lib.Int("SELECT root_id FROM photos WHERE id=?", std::to_string(a)),
            lib.Int("SELECT id FROM roots WHERE path=?", two));
}

// Not being met is no proof of being gone. A row goes missing only if its area was read and its
// type is still wanted, so narrower options must not cost the library any photos.
TEST(Walk, ExcludedAreasAndUnwantedTypesKeepTheirRows) {
  Library lib;
  const std::string& p = lib.photos;
  WriteJpeg(p + "/a.jpg", "a");
  WriteJpeg(p + "/keep/b.jpg", "b");
  WriteFile(p + "/c.png", testing::JpegBytes("c"));
  lib.Scan(p);
  ASSERT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='done'"), 3);

  // Only JPEG files wanted now, and keep/ replaced by a link to where it went.
  Options jpeg_only = DefaultOptions();
  jpeg_only.types = std::vector<std::string>{"jpg"};
  std::filesystem::rename(p + "/keep", lib.tmp.Join("kept"));
  // The walk meets `keep` as a link without a row of its own and excludes that path, which covers
  // the row of keep/b.jpg below it.
  std::filesystem::create_directory_symlink(lib.tmp.Join("kept"), p + "/keep");
  Progress r = lib.Scan(p, jpeg_only);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.missing, 0);
  EXPECT_EQ(lib.Status(p + "/c.png"), "done");
  // A link is never followed; the row behind it keeps its status.
  EXPECT_EQ(lib.Status(p + "/keep/b.jpg"), "done");
}

// Only the root is opened through a link. Rows are stored under the link's path, not under the
// path of the folder it leads to.
TEST(Walk, RootThatIsALinkIsWalked) {
  Library lib;
  WriteJpeg(lib.photos + "/a.jpg", "a");
  const std::string link = lib.tmp.Join("link");
  std::filesystem::create_directory_symlink(lib.photos, link);
  Progress r = lib.Scan(link);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(lib.Status(link + "/a.jpg"), "done");
}

TEST(Walk, FailedFilesWaitTheirBackOff) {
  Library lib;
  const std::string& p = lib.photos;
  WriteFile(p + "/bad.jpg", "this is not a picture at all");
  WriteFile(p + "/empty.jpg", "");
  const std::string bad = p + "/bad.jpg";

  auto retry_in_days = [&] {
    auto row = lib.db->QueryRow(
        "SELECT retry_after - strftime('%s','now'), fail_count, error "
        "FROM photos WHERE path=?",
        bad);
    EXPECT_TRUE(row);
    // Some seconds pass between the scan and this query, so the rest is just under whole days. The
    // added hour makes up for it: 86398 s alone would give 0 days, but 86398 + 3600 gives 1.
    return std::make_tuple((row->Int64(0) + 3600) / 86400, row->Int64(1), row->Text(2));
  };

  Progress r = lib.Scan(p);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(retry_in_days(),
            std::make_tuple(int64_t{1}, int64_t{1}, std::string("not a readable image")));
  // An empty file cannot be read: transient, tried again by every scan.
  EXPECT_EQ(lib.Int("SELECT retry_after FROM photos WHERE path=?", p + "/empty.jpg"), 0);

  // Not due: left alone (only the empty file is tried again).
  r = lib.Scan(p);
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(std::get<1>(retry_in_days()), 1);

  // The wait doubles with each failure and stops at 30 days, where the next step would have been
  // 32.
  const int64_t expected_days[] = {2, 4, 8, 16, 30, 30};
  for (int64_t days : expected_days) {
    // Moves the retry time into the past instead of waiting for it. Size and modification time
    // stay the same, so the walk re-queues the file without clearing fail_count.
    ASSERT_TRUE(lib.db->Exec("UPDATE photos SET retry_after=1 WHERE path=?", bad));
    lib.Scan(p);
    EXPECT_EQ(std::get<0>(retry_in_days()), days);
  }
  // One failure from the first scan and six from the loop; the scan before the retry time added
  // none.
  EXPECT_EQ(std::get<1>(retry_in_days()), 7);

  // Changing the file re-queues it at once and clears the count.
  WriteJpeg(bad, "now a picture");
  r = lib.Scan(p);
  // The new size sends the row down the changed branch, which ignores the retry time. The empty
  // file is queued again as a failed one and does not count here.
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(lib.Status(bad), "done");
  EXPECT_EQ(lib.Int("SELECT fail_count FROM photos WHERE path=?", bad), 0);
}

TEST(Walk, FailedFileThatComesBackIsProcessedAgain) {
  Library lib;
  const std::string& p = lib.photos;
  const std::string a = p + "/a.jpg", away = lib.tmp.Join("a.jpg");
  WriteJpeg(a, "a");
  // While the job runs, the walked file is swapped for another: its thumbnail gets written, then
  // its content hash fails.
  bool swapped = false;
  lib.scanner->SetOnProgress([&](const Progress& pr) {
    // The exchange lets the swap happen once, at the first report in the running state; later
    // reports leave the files alone.
    if (pr.state == "running" && !std::exchange(swapped, true)) {
      std::filesystem::rename(a, away);
      WriteJpeg(a, "another picture, longer");
    }
  });
  lib.Scan(p);
  // The callback refers to local variables of this test, so it is detached before the scanner is
  // used further.
  lib.scanner->SetOnProgress(nullptr);
  ASSERT_EQ(lib.Status(a), "failed");
  std::filesystem::remove(a);
  lib.Scan(p);
  ASSERT_EQ(lib.Status(a), "missing");
  // The walked version comes back unchanged: no thumbnail of a failed attempt may pass it off as
  // processed.
  std::filesystem::rename(away, a);
  Progress r = lib.Scan(p);
  EXPECT_EQ(r.changed, 0);
  // A total of 0 would mean that the walk had found a leftover thumbnail and set the row to done
  // without processing it.
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(lib.Status(a), "done");
  EXPECT_EQ(lib.Int("SELECT width FROM photos WHERE path=?", a), 16);
}

}  // namespace
}  // namespace scanner
