// Storage figures, reset and clean-up requests, backups and restores of the application service,
// on real data folders, real SQLite libraries and real archives, called through the page's
// bindings with the dialogs scripted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app.h"
#include "app_test_support.h"
#include "backup/zip_archive.h"
#include "backup_archive.h"
#include "base/temp_dir.h"
#include "base/test_files.h"
#include "bindings.h"
#include "scanner/test_util.h"

namespace app {
namespace {

using base::testing::ReadFile;
using base::testing::WriteFile;
using nlohmann::json;
using testing::Journal;
namespace fs = std::filesystem;

// Every path below `root` (relative), folders included.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ignored;
  // The error_code overloads keep a missing or unreadable root from throwing: the iterator then
  // equals the end one at once and the set is empty. Folders reached through a link are not
  // entered, which is the iterator's default.
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// The test shell, with a hook that runs on the emitting thread after each event is recorded.
class HookShell : public testing::TestShell {
 public:
  using TestShell::TestShell;
  void Emit(std::string_view name, const nlohmann::json& data) override {
    TestShell::Emit(name, data);
    // The hook runs synchronously, so whatever it waits for also holds up the thread that emitted
    // the event. BackupIsRefusedWhileAScanRuns depends on this to stop the job thread inside its
    // own report.
    if (hook) hook(name, data);
  }
  std::function<void(std::string_view, const nlohmann::json&)> hook;  // set before it can fire
};

// A running App on its own data folder, with the recording stand-ins for the background services.
class Running {
 public:
  Running(const std::string& data_dir, Journal& journal) : journal_(journal), shell_(journal) {
    std::atomic<bool>* current = &current_;
    App::Services services;
    services.grouper = std::make_unique<testing::RecordingGrouper>(journal_, *current);
    services.duplicates = std::make_unique<testing::RecordingFinder>(journal_);
    services.faces = std::make_unique<testing::RecordingFaces>(journal_);
    services.describe = std::make_unique<testing::RecordingDescribe>(journal_);
    // Fixed answers for disk access and volumes, so no result here depends on the machine's
    // permissions or mounted disks.
    services.full_disk_access = [] { return true; };
    services.volumes = [] { return std::vector<scanner::Volume>{}; };
    auto created = App::Create(data_dir, std::move(services));
    // ASSERT cannot be used in a constructor, so a failed start is recorded here and app_ stays
    // null. Callers have to check ok() before they touch app() or Call().
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return;
    app_ = std::move(*created);
    methods_ = Methods(*app_);
    app_->Startup(shell_);
  }
  ~Running() { Stop(); }
  // Calling this twice is harmless, because the reset leaves app_ null; the destructor relies on
  // that after an explicit Stop. Shutdown comes before the reset so that the App ends its work
  // while it still exists. Call and Exec must not be used afterwards: methods_ still holds entries
  // made for the destroyed App, and app_ is null.
  void Stop() {
    if (app_) app_->Shutdown();
    app_.reset();
  }
  bool ok() const { return app_ != nullptr; }
  App& app() { return *app_; }
  HookShell& shell() { return shell_; }

  base::Result<json> Call(const std::string& name, json args = json::array()) {
    // An unknown name makes at() throw, which fails the test, where operator[] would quietly add
    // an empty Method.
    return methods_.at(name)(args);
  }
  void Exec(const std::string& sql) {
    auto done = app_->db().Exec(sql);
    // ASSERT returns from this helper alone. A failed statement marks the test as failed, but the
    // calling test carries on with its next line.
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

 private:
  Journal& journal_;
  HookShell shell_;
  // Declared before app_ and therefore destroyed after it, since the grouper owned by the App was
  // handed this flag.
  std::atomic<bool> current_{true};
  std::unique_ptr<App> app_;
  std::map<std::string, Method> methods_;
};

// A small library: two roots (one nested), photos, faces, a named person, a tag, jobs, and a
// thumbnail and a face crop of real JPEG bytes for each.
void Fill(Running& r, const std::string& data_dir, const std::string& photos_dir) {
  // The paths are pasted straight into the SQL text, so photos_dir must not contain a single
  // quote.
  r.Exec("INSERT INTO roots(id, path) VALUES(1, '" + photos_dir + "')");
  r.Exec("INSERT INTO roots(id, path, parent_id) VALUES(2, '" + photos_dir + "/sub', 1)");
  r.Exec("INSERT INTO persons(id, name) VALUES(1, 'Ada Lovelace')");
  r.Exec("INSERT INTO tags(id, name) VALUES(1, 'Holiday')");
  for (int id = 1; id <= 3; ++id) {
    // Photo 3 lies in the nested folder but still belongs to root 1: its path is
    // <photos_dir>/sub/3.jpg while photos 1 and 2 sit directly in <photos_dir>. The relinking and
    // nested-folder checks build on this layout.
    const std::string dir = id == 3 ? photos_dir + "/sub" : photos_dir;
    r.Exec("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) VALUES(" +
           std::to_string(id) + ", 1, '" + dir + "/" + std::to_string(id) + ".jpg', '" + dir +
           "', 1, 1, 'done', 'photo')");
    r.Exec(
        "INSERT INTO faces(id, photo_id, bbox, landmarks, det_score, quality, model, person_id) "
        "VALUES(" +
        std::to_string(id) + ", " + std::to_string(id) + ", '[0,0,1,1]', '[]', 0.9, 0.8, 'm', 1)");
    // Previews are found by number: thumbs/<photo id>.jpg and faces/<face id>.jpg. Each photo here
    // has one face with the same id, so both folders end up holding 1.jpg to 3.jpg.
    testing::WriteJpeg(data_dir + "/thumbs/" + std::to_string(id) + ".jpg", id);
    testing::WriteJpeg(data_dir + "/faces/" + std::to_string(id) + ".jpg", 100 + id);
  }
  r.Exec("INSERT INTO photo_tags(photo_id, tag_id) VALUES(1, 1)");
  // A job in state 'queued' shows what a restore does with unfinished work: the round trip expects
  // it back as 'paused'. Tests that restart on this data and must not have a scan running delete
  // the row first.
  r.Exec("INSERT INTO jobs(root_id, kind, state, created_at) VALUES(1, 'scan', 'queued', 1)");
}

// The rows of the tables a restore must bring back, as text.
std::string Dump(db::DB& db) {
  std::string out;
  // The jobs table is left out on purpose of comparison, because a restore changes the state of a
  // queued job and the two dumps would then differ.
  for (std::string table : {"roots", "photos", "faces", "persons", "tags", "photo_tags"}) {
    auto rows = db.Query("SELECT * FROM " + table + " ORDER BY 1");
    EXPECT_TRUE(rows);
    // A failing Next ends the loop just like the end of the rows, so an error in the middle shows
    // up as missing text in the comparison and not as a message of its own.
    while (rows && rows->Next().value_or(false)) {
      out += table + ":";
      for (int i = 0; i < rows->ColumnCount(); ++i) out += " " + rows->Text(i);
      out += "\n";
    }
  }
  return out;
}

// Each test gets a fresh temporary folder with data, photos and out side by side, and an App
// already running on data. Nothing is in the library until a test calls Fill. Keeping out beside
// data matters, since a backup into the data folder is refused.
class BackupOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Join("data");
    photos_ = dir_.Join("photos");
    fs::create_directories(photos_ + "/sub");
    fs::create_directories(dir_.Join("out"));
    Start();
    ASSERT_TRUE(running_->ok());
    // The preview folders are made here because Fill writes its JPEG files straight into them.
    fs::create_directories(data_ + "/thumbs");
    fs::create_directories(data_ + "/faces");
  }
  // The new Running is built before the assignment destroys the old one. Whoever calls this with
  // an App still alive would have two of them on the same data folder, so Stop has to come first,
  // as in Restart.
  void Start() { running_ = std::make_unique<Running>(data_, journal_); }
  void Restart() {
    running_->Stop();
    Start();
    ASSERT_TRUE(running_->ok());
  }
  Running& r() { return *running_; }

  // Saves a backup at `path` through the bound operation.
  base::Result<json> BackUp(const std::string& path) {
    // The answer has to be scripted before the call, because the operation opens the dialog itself
    // while it runs. An empty path stands for a dialog that was cancelled.
    r().shell().ScriptSaveFile(path);
    return r().Call("BackUpLibrary");
  }
  base::Result<json> Preview(const std::string& archive) {
    r().shell().ScriptOpenFile(archive);
    return r().Call("PreviewLibraryBackup");
  }
  // Collects the progress events in the order they were recorded since the last journal_.Clear().
  // The journal belongs to the fixture and survives a restart, so a test that looks at one backup
  // alone clears it first.
  std::vector<json> BackupEvents() {
    std::vector<json> out;
    for (const auto& e : journal_.Entries()) {
      if (e.what == "event:backup:progress") out.push_back(e.data);
    }
    return out;
  }

  base::TempDir dir_;
  std::string data_, photos_;
  Journal journal_;
  // Declared last so that it is destroyed first: the App shuts down while the journal it writes to
  // and the folder it works in still exist.
  std::unique_ptr<Running> running_;
};

TEST(BackupTextTest, HumanBytes) {
  // The steps are powers of 1024: 1023 stays in bytes, 1536 / 1024 gives 1.5 KB. GB is the largest
  // unit, so 2^40 bytes read as 1024.0 GB and not as a terabyte.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1024.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(HumanBytes(bytes), text) << bytes;
}

TEST(BackupTextTest, EntryNames) {
  // Accepted are library.db itself and a positive decimal id with .jpg below thumbs or faces. The
  // long id is 2^53 + 1, a number a double cannot hold, so ids of full 64-bit width have to pass.
  for (std::string name :
       {"library.db", "thumbs/1.jpg", "faces/120.jpg", "thumbs/9007199254740993.jpg"}) {
    EXPECT_TRUE(IsBackupEntryName(name)) << name;
  }
  // Each id has exactly one spelling, which is why 01.jpg and 0.jpg fail along with other letter
  // cases and extensions. Parent steps, a leading slash, a backslash or a trailing slash fail too,
  // since an accepted name becomes a path below the data folder.
  for (std::string name :
       {"", "library.db-wal", "thumbs/0.jpg", "thumbs/01.jpg", "thumbs/1.JPG", "thumbs/1.png",
        "thumbs/.jpg", "thumbs/1", "photos/1.jpg", "thumbs/../1.jpg", "/thumbs/1.jpg",
        "thumbs\\1.jpg", "thumbs/1.jpg/", "faces/1a.jpg", "thumbs/-1.jpg", "Thumbs/1.jpg"}) {
    EXPECT_FALSE(IsBackupEntryName(name)) << name;
  }
  std::tm day{};
  // tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026. tm_isdst stays 0,
  // which can shift the time by an hour where summer time applies; starting from noon keeps the
  // date the same.
  day.tm_year = 2026 - 1900;
  day.tm_mon = 2;
  day.tm_mday = 9;
  day.tm_hour = 12;
  EXPECT_EQ(DefaultBackupName(std::mktime(&day)), "Quelma 2026-03-09.quelma");
}

TEST_F(BackupOpsTest, StorageCountsPreviewsAndWhatCanBeFreed) {
  Fill(r(), data_, photos_);
  fs::create_directories(data_ + "/playback/x");
  WriteFile(data_ + "/playback/x/1.mp4", std::string(1000, 'v'));
  WriteFile(data_ + "/coreml", "");  // an entry that is a file counts its own size: 0
  fs::create_symlink(photos_, data_ + "/playback/link");  // a link counts nothing
  auto usage = r().Call("StorageUsage");
  ASSERT_TRUE(usage) << usage.error().message();
  std::int64_t previews = 0;
  for (const char* folder : {"thumbs", "faces"}) {
    for (const auto& e : fs::directory_iterator(data_ + "/" + folder)) previews += fs::file_size(e);
  }
  EXPECT_EQ((*usage)["previewBytes"], previews);
  // The side files of maps.db exist or not depending on the state of the database, so the expected
  // figure is taken from the disk. With the 1000 bytes of video and nothing for the empty file and
  // the link, the sum is 1000 + maps.
  std::int64_t maps = 0;
  for (const char* name : {"maps.db", "maps.db-wal", "maps.db-shm"}) {
    if (fs::exists(data_ + "/" + name)) maps += fs::file_size(data_ + "/" + name);
  }
  EXPECT_EQ((*usage)["removableBytes"], 1000 + maps);

  base::TempDir empty;
  // A folder that has none of the removable entries is a plain zero, not an error.
  RemovableCount none = RemovableBytes(empty.path());
  EXPECT_TRUE(none.status);
  EXPECT_EQ(none.bytes, 0);
}

TEST_F(BackupOpsTest, DeclinedRequestsChangeNothing) {
  for (std::string op : {"ClearLibrary", "FreeStorage"}) {
    r().shell().ScriptMessage("Cancel");
    // Declining is an ordinary outcome: the call succeeds and merely does nothing. Each operation
    // is asked twice, once with Cancel and once with no choice, which is why each title is counted
    // twice below.
    ASSERT_TRUE(r().Call(op));
    r().shell().ScriptMessage("");  // the dialog closed without a choice
    ASSERT_TRUE(r().Call(op));
  }
  EXPECT_FALSE(fs::exists(data_ + "/.clear-library"));
  EXPECT_FALSE(fs::exists(data_ + "/.free-storage"));
  EXPECT_EQ(r().shell().Quits(), 0);
  const auto titles = r().shell().Titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Reset your library?"), 2);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Free up storage?"), 2);
}

TEST_F(BackupOpsTest, ResetQuitsAndTheNextStartIsEmpty) {
  Fill(r(), data_, photos_);
  r().shell().ScriptMessage("Reset and quit");
  ASSERT_TRUE(r().Call("ClearLibrary"));
  // The shell merely counts the request to quit, so the App is still running here and the marker
  // can be examined. The actual stop and start happen in Restart.
  EXPECT_EQ(r().shell().Quits(), 1);
  struct stat st;
  ASSERT_EQ(::stat((data_ + "/.clear-library").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the marker may be read and
  // written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Restart();
  EXPECT_FALSE(fs::exists(data_ + "/.clear-library"));
  EXPECT_FALSE(fs::exists(data_ + "/thumbs/1.jpg"));
  EXPECT_EQ(r().app().db().QueryRow("SELECT count(*) FROM photos")->Int64(0), 0);
}

TEST_F(BackupOpsTest, FreeStorageKeepsTheLibraryAndPreviews) {
  Fill(r(), data_, photos_);
  fs::create_directories(data_ + "/playback");
  WriteFile(data_ + "/playback/1.mp4", "video");
  r().shell().ScriptMessage("Free storage and quit");
  ASSERT_TRUE(r().Call("FreeStorage"));
  EXPECT_EQ(r().shell().Quits(), 1);
  // Everything is checked between Stop and Start, because the freeing belongs to the shutdown. A
  // look after the next start could not tell which of the two had removed the files.
  running_->Stop();
  EXPECT_FALSE(fs::exists(data_ + "/playback"));
  EXPECT_FALSE(fs::exists(data_ + "/maps.db"));
  EXPECT_FALSE(fs::exists(data_ + "/.free-storage"));
  EXPECT_TRUE(fs::exists(data_ + "/thumbs/1.jpg"));
  EXPECT_TRUE(fs::exists(data_ + "/faces/1.jpg"));
  Start();
  ASSERT_TRUE(r().ok());
  EXPECT_EQ(r().app().db().QueryRow("SELECT count(*) FROM photos")->Int64(0), 3);
}

TEST_F(BackupOpsTest, AMarkerThatCannotBeWrittenIsReported) {
  // A folder in the marker's place makes the open fail for every user, root included, which taking
  // away write permission would not do.
  fs::create_directories(data_ + "/.clear-library");
  r().shell().ScriptMessage("Reset and quit");
  auto reset = r().Call("ClearLibrary");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(),
            "prepare library reset: open " + data_ + "/.clear-library: is a directory");
  // The program may quit only once the marker is on disk. Quitting without it would look like a
  // finished reset while the library is still there.
  EXPECT_EQ(r().shell().Quits(), 0);
  // Removed before the fixture shuts the App down, so that the shutdown finds no entry under the
  // marker's name.
  fs::remove(data_ + "/.clear-library");
}

TEST_F(BackupOpsTest, BackupWritesTheLibraryAndItsPreviewsWithProgress) {
  Fill(r(), data_, photos_);
  fs::remove(data_ + "/thumbs/2.jpg");                        // a missing preview is left out
  const std::string archive = dir_.Join("out/Saved.QUELMA");  // capitals are fine
  journal_.Clear();
  auto today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Gives the date as zipinfo -T prints it, up to and including the dot before the time, for
    // example "20261218.". The dot keeps a longer run of digits from matching.
    return fmt::format("{:04}{:02}{:02}.", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  };
  // The day is taken before and after the backup, since one that runs across midnight may date its
  // entries with either.
  const std::string day_before = today();
  auto saved = BackUp(archive);
  const std::string day_after = today();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, archive);
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The archive is written under a temporary name in the target folder, so a file forgotten there
  // would show up in this listing.
  EXPECT_EQ(Tree(dir_.Join("out")), std::set<std::string>{"Saved.QUELMA"});  // no temporary left

  auto reader = backup::ZipReader::Open(archive);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->comment(), "Quelma library backup v1");
  std::vector<std::string> names;
  for (const auto& e : reader->entries()) names.push_back(e.name);
  // The order is fixed: the database first, then the thumbnails, then the faces, each by id.
  // thumbs/2.jpg was removed above and is skipped without an error, leaving six entries.
  EXPECT_EQ(names, (std::vector<std::string>{"library.db", "thumbs/1.jpg", "thumbs/3.jpg",
                                             "faces/1.jpg", "faces/2.jpg", "faces/3.jpg"}));
  // Info-ZIP reads every entry and compares its CRC, which checks the archive independently of the
  // project's own reader.
  EXPECT_EQ(std::system(("unzip -tqq '" + archive + "'").c_str()), 0);
  // Each entry is dated the day of the backup, as Info-ZIP reads it ("20261218.052301").
  const std::string listing = base::testing::CommandOutput("zipinfo -T '" + archive + "'");
  std::size_t dated = 0;
  // The set folds two equal days into one; a list would count each entry twice on an ordinary day.
  // The matches over all days must add up to the number of entries, six here.
  for (const std::string& day : std::set<std::string>{day_before, day_after}) {
    for (std::size_t at = 0; (at = listing.find(" " + day, at)) != std::string::npos; ++at) ++dated;
  }
  EXPECT_EQ(dated, names.size()) << listing;

  auto events = BackupEvents();
  ASSERT_GE(events.size(), 3u);
  // The first event comes with a total of 0, so whoever shows the progress must not divide by it.
  EXPECT_EQ(events.front(), (json{{"state", "running"}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_EQ(events.back()["done"], events.back()["total"]);
  EXPECT_GT(events.back()["total"].get<std::int64_t>(), 0);

  // A cancelled dialog: no path, no events.
  journal_.Clear();
  auto cancelled = BackUp("");
  // A cancelled dialog counts as success with an empty path, so the page can tell it from a
  // failure.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  EXPECT_TRUE(BackupEvents().empty());
}

TEST_F(BackupOpsTest, AnEmptyLibraryBacksUpItsDatabaseAlone) {
  const std::string archive = dir_.Join("out/empty.quelma");
  ASSERT_TRUE(BackUp(archive));
  auto reader = backup::ZipReader::Open(archive);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entries().size(), 1u);
  EXPECT_EQ(reader->entries()[0].name, "library.db");
}

TEST_F(BackupOpsTest, RefusedBackupsLeaveNothingAndReportFailed) {
  Fill(r(), data_, photos_);
  fs::create_directories(data_ + "/inside");
  // The three paths break two rules: the extension must be .quelma, and the target may lie neither
  // directly in the data folder nor in a folder below it.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_.Join("out/backup.zip"), "choose a file with the .quelma extension"},
      {data_ + "/b.quelma", "save the backup outside Quelma\u2019s data folder"},
      {data_ + "/inside/b.quelma", "save the backup outside Quelma\u2019s data folder"},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that the last event below comes from this attempt and not from the
    // one before.
    journal_.Clear();
    auto result = BackUp(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(fs::exists(c.path));
    EXPECT_EQ(BackupEvents().back()["state"], "failed");
  }
  EXPECT_EQ(Tree(dir_.Join("out")), std::set<std::string>{});

  // A thumbnail that leads out of the data folder.
  fs::remove(data_ + "/thumbs/2.jpg");
  fs::create_symlink(photos_ + "/elsewhere.jpg", data_ + "/thumbs/2.jpg");
  // The target has to exist. A missing preview is simply left out of a backup, so a link leading
  // nowhere would not show that the link itself is the reason for the refusal.
  WriteFile(photos_ + "/elsewhere.jpg", "private");
  // The estimate applies the same check as the backup and gives the same message, so the trouble
  // is reported before a target has been chosen.
  auto estimate = r().Call("BackupEstimate");
  ASSERT_FALSE(estimate);
  EXPECT_EQ(estimate.error().message(), "unexpected preview link thumbs/2.jpg");
  auto linked = BackUp(dir_.Join("out/b.quelma"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "unexpected preview link thumbs/2.jpg");
  EXPECT_EQ(Tree(dir_.Join("out")), std::set<std::string>{});
}

TEST_F(BackupOpsTest, APreviewFolderLinkedOutsideIsRefused) {
  Fill(r(), data_, photos_);
  fs::rename(data_ + "/faces", dir_.Join("faces elsewhere"));
  // The files behind the link are ordinary ones; the folder alone is linked. A check that looked
  // at the last part of the path and nothing else would miss it. The thumbnails pass, so the first
  // preview named is faces/1.jpg.
  fs::create_directory_symlink(dir_.Join("faces elsewhere"), data_ + "/faces");
  auto estimate = r().Call("BackupEstimate");
  ASSERT_FALSE(estimate);
  EXPECT_EQ(estimate.error().message(), "unexpected preview link faces/1.jpg");
}

// A preview that cannot be read fails the writing half-way: no archive under the chosen name and
// no temporary file beside it.
TEST_F(BackupOpsTest, AFailureWhileWritingLeavesNoPartialArchive) {
  Fill(r(), data_, photos_);
  fs::remove(data_ + "/faces/2.jpg");
  // A folder in the place of a preview exists but cannot be read as a file. Faces come last in the
  // archive, so the database and the thumbnails are dealt with before this entry fails.
  fs::create_directory(data_ + "/faces/2.jpg");
  journal_.Clear();
  auto result = BackUp(dir_.Join("out/b.quelma"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("write zip: ")) << result.error().message();
  EXPECT_EQ(Tree(dir_.Join("out")), std::set<std::string>{});
  EXPECT_EQ(BackupEvents().back()["state"], "failed");
}

// --- what a backup killed half-way leaves behind ---

constexpr char kChildVar[] = "QUELMA_BACKUP_CHILD_DIR";

// The entries of a folder by name: 'f' for a file, 'd' for a folder, 'l' for a link.
std::map<std::string, char> Kinds(const std::string& folder) {
  std::map<std::string, char> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // symlink_status describes the link itself; status would report the kind of its target. The
    // link is tested first for the same reason. Only the folder's direct entries are listed,
    // unlike in Tree.
    const auto status = e.symlink_status();
    out[e.path().filename().string()] = fs::is_symlink(status)     ? 'l'
                                        : fs::is_directory(status) ? 'd'
                                                                   : 'f';
  }
  return out;
}

// Starts this test program's test `filter` as a child, with the variable above naming `dir`
// (-1 when it could not be started).
pid_t Child(const std::string& filter, const std::string& dir, std::vector<std::string> wrapper) {
  // The wrapper is a command with its arguments that goes in front of the test program, such as
  // env to set a variable or unshare to give it namespaces of its own.
  return scanner::testing::SpawnSelf(filter, {std::string(kChildVar) + "=" + dir},
                                     std::move(wrapper));
}

// The child of KillNineLeavesNothingForGood: a backup of <dir>/data into <dir>/out, with
// TMPDIR=<dir>/tmp, that stops for good once it has written some bytes and says so in
// <dir>/writing.
TEST(BackupChild, StopsWhileWriting) {
  const char* dir = std::getenv(kChildVar);
  // In an ordinary run the variable is not set and the test skips itself; it does its work when
  // Child starts it.
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of the backup tests";
  const std::string base(dir);
  // The child opens the database file directly, without an App, while the parent's App still has
  // it open.
  auto db = db::DB::Open(base + "/data/library.db");
  ASSERT_TRUE(db);
  (void)WriteBackup(**db, base + "/data", base + "/out/killed.quelma",
                    [&](std::int64_t done, std::int64_t) {
                      // The first report carries 0 and comes before any bytes are written.
                      // Stopping there would leave no partly written archive for the parent to
                      // find.
                      if (done == 0) return;
                      WriteFile(base + "/writing", "");
                      // pause returns whenever a signal has been handled, so it is repeated. The
                      // process stays here until the parent kills it, and no destructor gets to
                      // clean up.
                      for (;;) ::pause();
                    });
}

TEST_F(BackupOpsTest, KillNineLeavesNothingForGood) {
  Fill(r(), data_, photos_);
  r().Exec("DELETE FROM jobs");  // no scan resumes at the restart below to hold the previews
  const std::string tmp = dir_.Join("tmp"), out = dir_.Join("out");
  fs::create_directories(tmp);
  // env runs the test program in its own process, so this pid belongs to the process that writes
  // the backup and the kill below reaches it. TMPDIR is set for the child alone and leaves the
  // parent's as it was.
  pid_t pid = Child("BackupChild.StopsWhileWriting", dir_.path(), {"/usr/bin/env", "TMPDIR=" + tmp});
  ASSERT_GT(pid, 0);
  bool writing = false;
  // Waits up to 60 seconds, 1200 rounds of 50 ms, and ends as soon as the file appears.
  for (int i = 0; i < 1200 && !writing; ++i) {
    writing = fs::exists(dir_.Join("writing"));
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // The child is killed and reaped before `writing` is asserted, so one that never got that far is
  // not left running when the test stops.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(writing) << "the child never wrote";
  // The killed backup left its temporary archive and its copy of the database.
  std::size_t archives = 0;
  for (const auto& [name, kind] : Kinds(out)) {
    EXPECT_TRUE(name.starts_with(".quelma-") && kind == 'f') << name;
    ++archives;
  }
  EXPECT_GE(archives, 1u);
  const auto scratch = Kinds(tmp);
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_TRUE(scratch.begin()->first.starts_with("quelma-backup-"));
  EXPECT_TRUE(fs::exists(tmp + "/" + scratch.begin()->first + "/library.db"));

  // Names like ours that are not what we leave stay: another kind of entry, a link, a name of
  // another length or with other characters, another program's file.
  WriteFile(dir_.Join("elsewhere"), "kept");
  // What counts as a leftover here is a plain file named .quelma- and six letters or digits. abc12
  // is one short, abc12! has a wrong character, abc123.tx is too long, quelma-abc123 lacks the
  // dot, and dir123 and lnk123 have a fitting name but are a folder and a link.
  const std::map<std::string, char> strangers_out = {
      {".quelma-notes", 'f'}, {".quelma-abc12", 'f'},  {".quelma-abc12!", 'f'},
      {".quelma-dir123", 'd'}, {".quelma-lnk123", 'l'}, {".quelma-abc123.tx", 'f'},
      {"quelma-abc123", 'f'},  {"kept.quelma", 'f'}};
  // In the temporary folder a leftover is a folder named quelma-backup- and six characters. file12
  // fits by name but is a file, ab is too short, and lnk123 is a link.
  const std::map<std::string, char> strangers_tmp = {
      {"quelma-backup-file12", 'f'}, {"quelma-backup-ab", 'd'}, {"quelma-backup-lnk123", 'l'}};
  for (const auto& [folder, strangers] :
       {std::pair{out, strangers_out}, std::pair{tmp, strangers_tmp}}) {
    for (const auto& [name, kind] : strangers) {
      const std::string path = folder + "/" + name;
      if (kind == 'f') WriteFile(path, "kept");
      if (kind == 'd') fs::create_directory(path);
      // The links lead to a file whose content is checked at the end, so a clean-up that followed
      // a link would be noticed.
      if (kind == 'l') fs::create_symlink(dir_.Join("elsewhere"), path);
    }
  }

  // The App is stopped before TMPDIR changes, because setenv must not run while other threads may
  // read the environment. The App started below then works with the child's temporary folder.
  running_->Stop();
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string, since the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved_tmp = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  Start();
  // The next start removes the killed backup's copy of the library; the target folder it only
  // knows at the next backup into it.
  EXPECT_EQ(Kinds(tmp), strangers_tmp);
  EXPECT_EQ(Kinds(out).size(), archives + strangers_out.size());
  // While another backup writes into the folder (it holds the folder's lock), nothing there is
  // taken for a leftover.
  {
    int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock belongs to the open file and not to the process, so this lock stands against the App's
    // own descriptor even though both are in one program. A shared lock lets the backup go ahead
    // while it keeps the clean-up away.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    ASSERT_TRUE(BackUp(dir_.Join("out/first.quelma")));
    ::close(held);
    std::size_t left = 0;
    // Adds 1 for each name that is not one of the strangers. The expected sum is the old leftovers
    // plus first.quelma, so nothing was removed under the lock.
    for (const auto& [name, kind] : Kinds(out)) left += !strangers_out.contains(name);
    EXPECT_EQ(left, archives + 1);  // the leftovers and the new backup
  }
  auto saved_again = BackUp(dir_.Join("out/second.quelma"));
  // The App is stopped again for the change of TMPDIR, and the variable is put back before the
  // result is asserted. A failed second backup would otherwise leave later tests with a temporary
  // folder that is deleted with this one.
  running_->Stop();
  if (saved) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(saved_again) << saved_again.error().message();
  std::map<std::string, char> want_out = strangers_out;
  // With the lock released, the second backup has removed the killed one's archive. What remains
  // is both new backups and every stranger.
  want_out["first.quelma"] = 'f';
  want_out["second.quelma"] = 'f';
  EXPECT_EQ(Kinds(out), want_out);
  EXPECT_EQ(Kinds(tmp), strangers_tmp);
  EXPECT_EQ(ReadFile(dir_.Join("elsewhere")), "kept");
  Start();
}

// The child of ATemporaryFolderWithoutRoomIsNamed, inside its own mount namespace: <dir>/tmp is
// a small file system of its own.
TEST(BackupChild, TemporaryFolderWithoutRoom) {
  const char* dir = std::getenv(kChildVar);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of the backup tests";
  const std::string base(dir), tmp = base + "/tmp";
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  auto db = db::DB::Open(base + "/data/library.db");
  ASSERT_TRUE(db);
  // The cases hit two different checks. 16k is less than the library's copy needs and is refused
  // before copying starts. 64m passes that check and is then filled up, so the copying itself runs
  // out of room.
  struct Case {
    const char* size;  // of the temporary folder's file system
    bool fill;         // filled up right after the checks, before the copy
    std::string want;
  } cases[] = {
      {"16k", false, "not enough space in the temporary folder " + tmp + ": the library's copy "},
      {"64m", true, "the temporary folder " + tmp + " is full"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::mount("tmpfs", tmp.c_str(), "tmpfs", 0, (std::string("size=") + c.size).c_str()),
              0)
        << std::strerror(errno);
    auto written = WriteBackup(**db, base + "/data", base + "/out/b.quelma",
                               [&](std::int64_t done, std::int64_t) {
                                 // The report with 0 comes after the space check and before the
                                 // copy, which is the moment needed to use up the room.
                                 if (done != 0 || !c.fill) return;
                                 std::ofstream filler(tmp + "/filler");
                                 const std::string block(1 << 16, 'x');
                                 // Writes blocks of 64 KiB until the stream fails, which happens
                                 // when the file system is full. The stream is local to the
                                 // callback and closed when it returns, so it does not hold the
                                 // mount open.
                                 while (filler.write(block.data(), block.size())) {
                                 }
                               });
    ASSERT_FALSE(written) << c.size;
    EXPECT_TRUE(written.error().message().starts_with(c.want)) << written.error().message();
    EXPECT_TRUE(Tree(base + "/out").empty());
    // Unmounting fails while a file in the folder is still open, so this also shows that the
    // failed backup has closed its copy. Each case then mounts a fresh, empty file system.
    ASSERT_EQ(::umount(tmp.c_str()), 0) << std::strerror(errno);
  }
}

TEST_F(BackupOpsTest, ATemporaryFolderWithoutRoomIsNamed) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  Fill(r(), data_, photos_);
  // A library of some hundred kilobytes, more than the smallest temporary folder holds.
  r().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
           "INSERT INTO tags(name) SELECT 'tag ' || i || ' ' || hex(randomblob(40)) FROM n");
  fs::create_directories(dir_.Join("tmp"));
  // Being mapped to root in its own user namespace lets the child mount a file system without real
  // privileges. The private propagation keeps those mounts out of the parent's view.
  const std::vector<std::string> wrapper = {"/usr/bin/unshare", "--user", "--map-root-user",
                                            "--mount", "--propagation", "private"};
  int status = 0;
  // A filter that matches no test makes the program exit with 0, so any other status means that
  // the wrapper could not set up its namespaces. Then the test is skipped, and a failure of the
  // real child below can be taken as a failure of its checks.
  pid_t probe = Child("Nothing.AtAll", dir_.path(), wrapper);
  ASSERT_GT(probe, 0);
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no mount namespaces here";
  pid_t pid = Child("BackupChild.TemporaryFolderWithoutRoom", dir_.path(), wrapper);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's checks failed; run it with " << kChildVar << "=" << dir_.path();
}

// A real scan holds the previews from its start to its final report: a backup asked for while
// the job reports its end (the job thread waits in the report) is refused at once.
TEST_F(BackupOpsTest, BackupIsRefusedWhileAScanRuns) {
  testing::WriteJpeg(photos_ + "/a.jpg", 1);
  // A placeholder error until the other thread has answered; the assertion on its message would
  // expose a backup that was never asked for.
  base::Result<json> refused = base::Fail("not asked");
  std::atomic<bool> asked{false};
  std::promise<void> answered;
  r().shell().hook = [&](std::string_view name, const json& data) {
    // The backup's own progress events come through this hook too and leave at the name check.
    // exchange is evaluated last, so it is spent on the first "done" report and not on an earlier
    // state, and the promise is fulfilled once; a second set_value would throw.
    if (name != "scan:progress" || data.value("state", "") != "done" || asked.exchange(true))
      return;
    // The hook runs on the job's thread, which holds the previews, so the request comes from a
    // second thread.
    std::thread other([&] { refused = BackUp(dir_.Join("out/b.quelma")); });
    // Joining here keeps the job inside its report, and the previews held, until the backup has
    // answered.
    other.join();
    answered.set_value();
  };
  auto options = r().Call("ScanOptions", json::array({photos_}));
  ASSERT_TRUE(options);
  ASSERT_TRUE(r().Call("StartScan", json::array({photos_, *options})));
  // A backup that waited for the scan would never return while the scan waits for it. The limit
  // turns that deadlock into a failure after 60 seconds.
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "pause the active scan or wait for it to finish before backing up");
  EXPECT_EQ(BackupEvents().back()["state"], "failed");
  EXPECT_FALSE(fs::exists(dir_.Join("out/b.quelma")));
  // Once the job loop has let go of the previews (right after that report) the backup goes ahead.
  base::Result<json> saved = base::Fail("not tried");
  // Up to 500 tries with 20 ms between them, about ten seconds. Each try scripts its own dialog
  // answer through BackUp.
  for (int i = 0; i < 500 && !saved; ++i) {
    saved = BackUp(dir_.Join("out/b.quelma"));
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(saved) << saved.error().message();
}

// While a job holds the scanner's preview lock the backup is refused at once; with readers busy
// on the library it goes ahead.
TEST_F(BackupOpsTest, BackupWaitsForNoScanButForNoReader) {
  Fill(r(), data_, photos_);
  base::Result<json> refused = base::Fail("not run");
  auto held = r().app().scan().WithStablePreviews([&]() -> base::Status {
    // Asked from inside the callback, on the very thread that holds the previews, so a backup that
    // waited for the lock would hang here instead of returning its message.
    refused = BackUp(dir_.Join("out/b.quelma"));
    return base::Ok();
  });
  ASSERT_TRUE(held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "pause the active scan or wait for it to finish before backing up");
  EXPECT_EQ(BackupEvents().back()["state"], "failed");

  auto reading = r().app().db().BeginTx(db::TxMode::kReadOnly);
  ASSERT_TRUE(reading);
  auto rows = reading->Query("SELECT id FROM photos");
  ASSERT_TRUE(rows);
  // SQLite takes a read snapshot with the first row it reads, not with the start of the
  // transaction. Stepping once and keeping `rows` open makes sure that a reader is really active
  // during the backup.
  ASSERT_TRUE(rows->Next().value_or(false));
  auto saved = BackUp(dir_.Join("out/b.quelma"));
  ASSERT_TRUE(saved) << saved.error().message();
}

TEST_F(BackupOpsTest, RoundTripThroughResetAndRestore) {
  Fill(r(), data_, photos_);
  // Rows and preview bytes are recorded before the reset, since both the database and the preview
  // folders are emptied by it.
  const std::string before = Dump(r().app().db());
  std::map<std::string, std::string> previews;
  for (const char* folder : {"thumbs", "faces"}) {
    for (const auto& e : fs::directory_iterator(data_ + "/" + folder)) {
      previews[std::string(folder) + "/" + e.path().filename().string()] = ReadFile(e.path());
    }
  }
  const std::string archive = dir_.Join("out/round.quelma");
  ASSERT_TRUE(BackUp(archive));
  r().shell().ScriptMessage("Reset and quit");
  ASSERT_TRUE(r().Call("ClearLibrary"));
  Restart();
  EXPECT_EQ(r().app().db().QueryRow("SELECT count(*) FROM photos")->Int64(0), 0);

  auto preview = Preview(archive);
  ASSERT_TRUE(preview) << preview.error().message();
  // Only the outer folder is listed. The nested root belongs to it and needs no choice of its own
  // from the person.
  EXPECT_EQ(*preview, (json{{"photos", 3}, {"people", 1}, {"roots", json::array({photos_})}}));
  // A folder relinked to itself changes nothing.
  ASSERT_TRUE(r().Call("RestoreLibrary", json::array({{{photos_, photos_}}})));
  EXPECT_EQ(r().shell().Quits(), 1);
  // Confirming only prepares the restore and asks to quit. The library is replaced across the
  // restart, which is also when this entry disappears.
  EXPECT_TRUE(fs::exists(data_ + "/.restore-pending"));
  Restart();
  EXPECT_FALSE(fs::exists(data_ + "/.restore-pending"));
  // The same rows must come back with the same ids, because the names of the preview files are
  // made from the ids.
  EXPECT_EQ(Dump(r().app().db()), before);
  for (const auto& [name, bytes] : previews) EXPECT_EQ(ReadFile(data_ + "/" + name), bytes) << name;
  // The backup's queued job shows as paused.
  EXPECT_EQ(r().app().db().QueryRow("SELECT state FROM jobs")->Text(0), "paused");
}

TEST_F(BackupOpsTest, RestoreRelinksAMovedFolder) {
  Fill(r(), data_, photos_);
  const std::string archive = dir_.Join("out/moved.quelma");
  ASSERT_TRUE(BackUp(archive));
  const std::string moved = dir_.Join("moved photos");
  // Moved after the backup, so the folder recorded in the archive no longer exists. The preview
  // below must still succeed, or a library whose photos have moved could not be restored.
  fs::rename(photos_, moved);
  ASSERT_TRUE(Preview(archive));

  // Confirming without a reachable folder keeps the preview, so the person can choose again.
  auto wrong = r().Call("RestoreLibrary", json::array({{{photos_, dir_.Join("nowhere")}}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "choose an accessible folder for " + photos_);
  auto relative = r().Call("RestoreLibrary", json::array({{{photos_, "moved photos"}}}));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "choose an accessible folder for " + photos_);
  const std::string unknown = dir_.Join("never scanned");
  auto absent = r().Call("RestoreLibrary", json::array({{{unknown, moved}}}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "the backup holds no folder " + unknown);

  ASSERT_TRUE(r().Call("RestoreLibrary", json::array({{{photos_, moved + "//./"}}})));
  Restart();
  // Both columns are rewritten, and the part below the root is kept: <photos>/sub/3.jpg becomes
  // <moved>/sub/3.jpg with <moved>/sub as its folder.
  auto paths = r().app().db().Query("SELECT path, dir FROM photos ORDER BY id");
  ASSERT_TRUE(paths);
  std::vector<std::pair<std::string, std::string>> got;
  while (paths->Next().value_or(false)) got.emplace_back(paths->Text(0), paths->Text(1));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {moved + "/1.jpg", moved},
                     {moved + "/2.jpg", moved},
                     {moved + "/sub/3.jpg", moved + "/sub"}}));
  // The nested root follows its parent although the request named the parent alone.
  auto roots = r().app().db().Query("SELECT path FROM roots ORDER BY id");
  ASSERT_TRUE(roots);
  std::vector<std::string> root_paths;
  while (roots->Next().value_or(false)) root_paths.push_back(roots->Text(0));
  // Stored cleaned, like every path of the library.
  EXPECT_EQ(root_paths, (std::vector<std::string>{moved, moved + "/sub"}));
}

TEST_F(BackupOpsTest, RestoreNeedsACheckedPreview) {
  auto restore = r().Call("RestoreLibrary", json::array({json::object()}));
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message(), "choose a backup first");
  const std::string archive = dir_.Join("out/b.quelma");
  ASSERT_TRUE(BackUp(archive));
  ASSERT_TRUE(Preview(archive));
  // Cancelling drops the unpacked copy on disk as well as the memory of a checked backup, so the
  // next attempt to restore is refused as if none had been chosen.
  ASSERT_TRUE(r().Call("CancelLibraryRestore"));
  EXPECT_FALSE(fs::exists(data_ + "/.restore-preview"));
  restore = r().Call("RestoreLibrary", json::array({json::object()}));
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message(), "choose a backup first");
  // A preview left when the program quits is gone at the next start.
  ASSERT_TRUE(Preview(archive));
  Restart();
  EXPECT_FALSE(fs::exists(data_ + "/.restore-preview"));
}

// --- hostile archives ---

std::string Le(std::uint64_t value, int bytes) {
  std::string out;
  // The lowest byte goes first, as the ZIP format wants its numbers: Le(0x04034b50, 4) gives the
  // bytes 50 4b 03 04, which begin with "PK".
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// An archive written byte by byte, so that every header can lie.
struct RawEntry {
  std::string name;
  std::string data;
  // The value goes into the headers as it is: 0 means stored and 8 means deflated. The data is
  // never compressed, whatever is claimed.
  int method = 0;
  std::optional<std::uint32_t> crc;           // else the real one
  std::optional<std::uint64_t> claimed_size;  // in both headers, as ZIP64 when past 32 bits
};

// Writes the parts of a ZIP file in order: a local header and data for each entry, then the
// central directory, then the end record with the comment. No name, size or method is checked. The
// counts and name lengths have two bytes, so both must stay below 65536.
std::string RawZip(const std::vector<RawEntry>& entries, const std::string& comment) {
  std::string out, central;
  for (const RawEntry& e : entries) {
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint64_t size = e.claimed_size.value_or(e.data.size());
    // The limit includes 0xFFFFFFFF itself, since in a 32-bit size field this value means that the
    // real size stands in the ZIP64 extra field. For 2^40 both fields hold 0xFFFFFFFF, and the
    // extra carries tag 1, length 16 and the size twice.
    const bool zip64 = size >= 0xFFFFFFFF;
    const std::string extra = zip64 ? Le(1, 2) + Le(16, 2) + Le(size, 8) + Le(size, 8) : "";
    const std::uint32_t small = zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size);
    // Taken before the local header is appended, as the central directory must point to where that
    // header begins.
    const std::uint64_t offset = out.size();
    out += Le(0x04034b50, 4) + Le(zip64 ? 45 : 10, 2) + Le(0, 2) + Le(e.method, 2) + Le(0, 4) +
           Le(crc, 4) + Le(small, 4) + Le(small, 4) + Le(e.name.size(), 2) + Le(extra.size(), 2) +
           e.name + extra + e.data;
    // The central record repeats the same method, CRC and sizes, so a false value is not exposed
    // by the two headers disagreeing.
    central += Le(0x02014b50, 4) + Le(zip64 ? 45 : 20, 2) + Le(zip64 ? 45 : 10, 2) + Le(0, 2) +
               Le(e.method, 2) + Le(0, 4) + Le(crc, 4) + Le(small, 4) + Le(small, 4) +
               Le(e.name.size(), 2) + Le(extra.size(), 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) +
               Le(0, 4) + Le(offset, 4) + e.name + extra;
  }
  const std::uint64_t cd_offset = out.size();
  out += central;
  out += Le(0x06054b50, 4) + Le(0, 2) + Le(0, 2) + Le(entries.size(), 2) + Le(entries.size(), 2) +
         Le(central.size(), 4) + Le(cd_offset, 4) + Le(comment.size(), 2) + comment;
  return out;
}

class HostileArchiveTest : public BackupOpsTest {
 protected:
  void SetUp() override {
    BackupOpsTest::SetUp();
    Fill(r(), data_, photos_);
    // A real, valid library database to put into the archives.
    ASSERT_TRUE(BackUp(dir_.Join("out/valid.quelma")));
    auto reader = backup::ZipReader::Open(dir_.Join("out/valid.quelma"));
    ASSERT_TRUE(reader);
    int fd = ::open(dir_.Join("valid.db").c_str(), O_WRONLY | O_CREAT, 0600);
    // Entry 0 is the database, because a backup writes it first. It is unpacked once per test, and
    // the changed databases are made from this copy.
    ASSERT_TRUE(reader->Extract(0, fd));
    ::close(fd);
    database_ = ReadFile(dir_.Join("valid.db"));
  }

  // A copy of the valid database changed by `sql`, run on a plain connection.
  std::string ChangedDatabase(const std::string& sql) {
    const std::string path = dir_.Join("changed.db");
    fs::remove(path);
    WriteFile(path, database_);
    // With a rollback journal the changes end up in the database file itself. In WAL mode they
    // could still lie in a second file, which ReadFile would not see.
    auto db = db::DB::OpenFile(path, db::OpenMode::kRollbackJournal);
    EXPECT_TRUE(db);
    // A function that returns a value cannot use ASSERT, so a failing script is recorded and the
    // function goes on.
    EXPECT_TRUE((*db)->ExecScript(sql));
    (void)(*db)->Close();
    return ReadFile(path);
  }

  // A new SQLite file made by `sql`.
  std::string SqliteFile(const std::string& sql) {
    const std::string path = dir_.Join("other.db");
    WriteFile(path, "");  // an empty file is an empty database
    auto db = db::DB::OpenFile(path, db::OpenMode::kRollbackJournal);
    EXPECT_TRUE(db);
    if (!sql.empty()) EXPECT_TRUE((*db)->ExecScript(sql));
    EXPECT_TRUE((*db)->Exec("VACUUM"));  // a file of pages even when nothing was made
    (void)(*db)->Close();
    return ReadFile(path);
  }

  std::string database_;
};

TEST_F(HostileArchiveTest, RefusedWithTheirMessageAndNothingWrittenOutside) {
  const std::string jpeg = "\xff\xd8\xff\xd9";
  const std::string comment = "Quelma library backup v1";
  // The valid archive with its central directory cut short, and with a ZIP64 locator that
  // points past the end of the file.
  const std::string valid = RawZip({{"library.db", database_}, {"thumbs/1.jpg", jpeg}}, comment);
  // The end record is 22 bytes long plus the comment, which has 24 characters, so it starts 46
  // bytes before the end of the file.
  const size_t eocd = valid.size() - 22 - comment.size();
  // Cuts the last 30 bytes of the central directory and leaves the end record alone, which still
  // states the old length and offset.
  std::string truncated = valid.substr(0, eocd - 30) + valid.substr(eocd);
  // Puts a ZIP64 locator in front of a new end record. The fields of that record are all ones,
  // which sends a reader to the locator, and its offset is a thousand times the size of the valid
  // archive.
  std::string past_end = valid.substr(0, eocd) + Le(0x07064b50, 4) + Le(0, 4) +
                         Le(valid.size() * 1000, 8) + Le(1, 4) + Le(0x06054b50, 4) + Le(0, 4) +
                         Le(0xFFFF, 2) + Le(0xFFFF, 2) + Le(0xFFFFFFFF, 4) + Le(0xFFFFFFFF, 4) +
                         Le(comment.size(), 2) + comment;

  std::string corrupt = database_;
  {
    // An index page whose entries no longer match their rows.
    const std::string path = dir_.Join("corrupt.db");
    WriteFile(path, database_);
    auto db = db::DB::OpenFile(path, db::OpenMode::kImmutable);
    ASSERT_TRUE(db);
    // The root page of the index on the photos' folder. SQLite numbers pages from 1, so page n
    // begins at (n - 1) * page_size: page 3 of 4096 bytes begins at byte 8192.
    auto page = (*db)->QueryRow("SELECT rootpage FROM sqlite_schema WHERE name='photos_dir'");
    ASSERT_TRUE(page);
    auto size = (*db)->QueryRow("SELECT page_size FROM pragma_page_size()");
    (void)(*db)->Close();
    const size_t start =
        static_cast<size_t>(page->Int64(0) - 1) * static_cast<size_t>(size->Int64(0));
    const size_t at = corrupt.find(photos_, start);
    // The text must be found inside this very page; a match further on would damage something
    // else. When nothing is found, find returns the largest size_t, which fails here as well.
    ASSERT_LT(at, start + static_cast<size_t>(size->Int64(0)));
    // Flips the lowest bit of the folder's last letter, turning "photos" into "photor" in one
    // index entry. The length stays the same and the page is still well formed, so it takes a
    // comparison of the index with its rows to notice.
    corrupt[at + photos_.size() - 1] ^= 1;
  }

  // The archives differ from a valid one in a single respect wherever possible. In the case that
  // lies low, the entry claims 3 of its 4 bytes while the CRC covers all 4, so the check after
  // reading fails.
  struct Case {
    std::string label;
    std::string archive;
    // Compared as a whole, so it also fixes which check speaks first: a compressed entry with a
    // forbidden name is refused for the name.
    std::string message;
  } cases[] = {
      {"parent step", RawZip({{"library.db", database_}, {"thumbs/../../evil.jpg", jpeg}}, comment),
       R"(unexpected backup entry "thumbs/../../evil.jpg")"},
      {"absolute", RawZip({{"/tmp/evil.jpg", jpeg}, {"library.db", database_}}, comment),
       R"(unexpected backup entry "/tmp/evil.jpg")"},
      {"backslash", RawZip({{"library.db", database_}, {"thumbs\\1.jpg", jpeg}}, comment),
       R"(unexpected backup entry "thumbs\\1.jpg")"},
      {"outside the pattern", RawZip({{"library.db", database_}, {"thumbs/01.jpg", jpeg}}, comment),
       R"(unexpected backup entry "thumbs/01.jpg")"},
      {"folder entry", RawZip({{"thumbs/", ""}, {"library.db", database_}}, comment),
       R"(unexpected backup entry "thumbs/")"},
      {"duplicate",
       RawZip({{"library.db", database_}, {"thumbs/1.jpg", jpeg}, {"thumbs/1.jpg", jpeg}}, comment),
       "the backup holds thumbs/1.jpg twice"},
      {"the database twice",
       RawZip({{"library.db", database_}, {"thumbs/1.jpg", jpeg}, {"library.db", database_}},
              comment),
       "the backup holds library.db twice"},
      {"compressed", RawZip({{"library.db", database_}, {"thumbs/1.jpg", jpeg, 8}}, comment),
       "the backup holds a compressed entry, which Quelma does not write"},
      {"compressed under a name not allowed",
       RawZip({{"library.db", database_}, {"thumbs/x.png", jpeg, 8}}, comment),
       R"(unexpected backup entry "thumbs/x.png")"},
      {"wrong comment", RawZip({{"library.db", database_}}, "Quelma library backup v2"),
       "unsupported Quelma backup"},
      {"no comment", RawZip({{"library.db", database_}}, ""), "unsupported Quelma backup"},
      {"crc mismatch",
       RawZip({{"library.db", database_}, {"thumbs/1.jpg", jpeg, 0, 0x12345678}}, comment),
       R"(read backup entry "thumbs/1.jpg": CRC error)"},
      {"size that lies low",
       RawZip({{"thumbs/1.jpg", jpeg, 0, {}, 3}, {"library.db", database_}}, comment),
       R"(read backup entry "thumbs/1.jpg": CRC error)"},
      // More than the rest of the file holds: refused before anything is written.
      {"size that lies high",
       RawZip({{"thumbs/1.jpg", jpeg, 0, {}, 2000}, {"library.db", database_}}, comment),
       R"(damaged backup entry "library.db")"},
      {"truncated directory", truncated, "zip archive inconsistent"},
      {"zip64 record past the end", past_end, "zip archive inconsistent"},
      {"2^40 bytes claimed",
       RawZip({{"library.db", database_}, {"thumbs/1.jpg", jpeg, 0, {}, 1ull << 40}}, comment),
       R"(damaged backup entry "thumbs/1.jpg")"},
      {"no database", RawZip({{"thumbs/1.jpg", jpeg}}, comment),
       "the backup has no library database"},
      {"an empty archive", RawZip({}, comment), "the backup has no library database"},
      {"not sqlite", RawZip({{"library.db", std::string(4096, 'x')}}, comment),
       "open " + data_ + "/.restore-preview/library.db: file is not a database"},
      {"a database that is no library",
       RawZip({{"library.db", SqliteFile("CREATE TABLE notes(text)")}}, comment),
       "this file is not a Quelma backup"},
      {"an empty database", RawZip({{"library.db", SqliteFile("")}}, comment),
       "this file is not a Quelma backup"},
      {"a library's version without its tables",
       RawZip({{"library.db", SqliteFile("PRAGMA user_version=21; CREATE TABLE notes(text)")}},
              comment),
       "this file is not a Quelma backup"},
      {"another version",
       RawZip({{"library.db", ChangedDatabase("PRAGMA user_version=3")}}, comment),
       "backup schema 3 requires a compatible Quelma version"},
      {"another schema",
       RawZip({{"library.db", ChangedDatabase("CREATE TABLE extra(x)")}}, comment),
       R"(unexpected library schema object "extra")"},
      {"changed object",
       RawZip({{"library.db",
                ChangedDatabase("DROP INDEX photos_dir; CREATE INDEX photos_dir ON photos(path)")}},
              comment),
       R"(unexpected library schema object "photos_dir")"},
      {"missing object",
       RawZip({{"library.db", ChangedDatabase("DROP INDEX photos_dir")}}, comment),
       "incomplete library schema"},
      {"integrity", RawZip({{"library.db", corrupt}}, comment), "backup failed integrity check"},
  };
  const std::set<std::string> data_before = Tree(data_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The archive gets a folder of its own, so a file unpacked beside it would be seen in the
    // listing below.
    base::TempDir place;
    const std::string archive = place.Join("hostile.quelma");
    WriteFile(archive, c.archive);
    auto result = Preview(archive);
    // Stops at the first archive that is accepted, since its staging folder would stay and make
    // the following cases fail as well.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(Tree(place.path()), std::set<std::string>{"hostile.quelma"});
    EXPECT_EQ(Tree(data_), data_before);  // the staging folder is gone, the library untouched
    EXPECT_FALSE(fs::exists("/tmp/evil.jpg"));
  }
  // A backup without the case-insensitive tag index still passes.
  auto without = Preview([&] {
    const std::string path = dir_.Join("without.quelma");
    WriteFile(path,
              RawZip({{"library.db", ChangedDatabase("DROP INDEX IF EXISTS tags_name_nocase")}},
                     comment));
    return path;
  }());
  // Leaving out this index is allowed, whereas the archive without photos_dir above is refused as
  // an incomplete schema.
  EXPECT_TRUE(without) << without.error().message();
}

// A schema-valid library that names files outside its own folders: a restore would have the
// media routes serve them.
TEST_F(HostileArchiveTest, PhotosOutsideTheirFoldersAreRefused) {
  const std::string comment = "Quelma library backup v1";
  // The neighbouring folder, <photos>2/1.jpg, begins with the same text as <photos>, so the
  // comparison has to include the slash. In the last case the path does begin with its root,
  // <photos>/sub/.., and the root itself has to be refused as not clean.
  struct Case {
    std::string label;
    std::string sql;
  } cases[] = {
      {"a system file", "UPDATE photos SET path='/etc/shadow', dir='/etc' WHERE id=1"},
      {"a parent step", "UPDATE photos SET path='" + photos_ + "/../../etc/shadow' WHERE id=1"},
      {"a doubled slash", "UPDATE photos SET path='" + photos_ + "//1.jpg' WHERE id=1"},
      {"a neighbouring folder", "UPDATE photos SET path='" + photos_ + "2/1.jpg' WHERE id=1"},
      {"the folder itself", "UPDATE photos SET path='" + photos_ + "' WHERE id=1"},
      {"a relative path", "UPDATE photos SET path='1.jpg' WHERE id=1"},
      {"another root's folder",
       "INSERT INTO roots(id, path) VALUES(3, '/etc'); UPDATE photos SET root_id=3 WHERE id=1"},
      {"an unclean folder", "UPDATE roots SET path='" + photos_ +
                                "/sub/..' WHERE id=2; "
                                "UPDATE photos SET root_id=2, path='" +
                                photos_ + "/sub/../1.jpg' WHERE id=1"},
  };
  const std::set<std::string> data_before = Tree(data_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::TempDir place;
    const std::string archive = place.Join("hostile.quelma");
    WriteFile(archive, RawZip({{"library.db", ChangedDatabase(c.sql)}}, comment));
    auto result = Preview(archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "this backup names files outside its folders");
    // Here the database is unpacked and opened before the refusal comes, so the staging folder did
    // hold a copy and must have been removed again.
    EXPECT_EQ(Tree(data_), data_before);
  }
  // A photo of a nested folder lies inside the outer one it belongs to.
  base::TempDir place;
  const std::string archive = place.Join("nested.quelma");
  WriteFile(
      archive,
      RawZip({{"library.db", ChangedDatabase("UPDATE photos SET root_id=1 WHERE id=3")}}, comment));
  auto nested = Preview(archive);
  EXPECT_TRUE(nested) << nested.error().message();
}

}  // namespace
}  // namespace app
