/*
 * Checks the data folder on real temporary folders, first within one process and then with
 * several. The table tests fill a folder, add marker or staging files, call OpenDataFolder and
 * compare the whole tree with the expected one. For the process tests this binary starts itself
 * again, filtered to the DataFolderHolder test, which claims the folder and waits for SIGTERM.
 * Parent and child meet through an environment variable, which turns the holder on, and a ".ready"
 * file beside the folder, which carries its pid.
 */
#include "data_folder.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/temp_dir.h"
#include "db/db.h"

extern "C" char** environ;

namespace app {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders as needed and replaces a file that already exists.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string. The waiting loops below rely on this
// while a pid file has not been written yet.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `dir`, as relative paths ("thumbs/1.jpg"), folders with a trailing "/".
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  // The iterator does not descend into linked folders, so a link shows up as a single entry.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // is_directory follows links, so the second test is needed to list a link to a folder without
    // the slash.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// Sets a variable for the length of a scope, or unsets it when `value` is null, and puts the old
// state back at the end. `had_` tells a variable that was unset from one that was set but empty.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv need not survive
    // the change.
    if (const char* old = getenv(name)) old_ = old;
    had_ = getenv(name) != nullptr;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { had_ ? setenv(name_.c_str(), old_.c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A data folder with every entry a running library has, plus the restore staging folders.
void FillLibrary(const std::string& d) {
  for (const char* f : {"thumbs/1.jpg", "thumbs/2.jpg", "faces/7.jpg", "coreml/model/cache.bin",
                        "playback/3.mp4", "library.db", "library.db-wal", "library.db-shm",
                        "maps.db", "maps.db-wal", "maps.db-shm"}) {
    // The text names the file and starts with "old", so a test can tell a file that stayed from
    // one that a restore put in its place.
    Write(d + "/" + f, std::string("old ") + f);
  }
}

TEST(DataFolderTest, DataDirComesFromTheEnvironmentAsSet) {
  struct Case {
    const char* env;
    const char* xdg;
    const char* want;
  };
  const Case cases[] = {
      {"relative/lib", "/xdg", "relative/lib"},  // not made absolute
      {"/a//b/../c/", "/xdg", "/a//b/../c/"},    // not cleaned
      {"", "/xdg", "/xdg/Quelma"},               // empty means unset
      {nullptr, "/xdg", "/xdg/Quelma"},
  };
  for (const auto& c : cases) {
    // Both variables are set anew for each case and restored at the end of the pass, so no case
    // sees the values of another.
    ScopedEnv data("QUELMA_DATA_DIR", c.env);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto got = DataDir();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DataFolderTest, LockCreatesTheFolderAndRefusesASecondClaim) {
  base::TempDir tmp;
  // Fixes the mask so that the modes checked below are exact: 0755 under 022 stays 0755, while a
  // stricter mask such as 077 would give 0700.
  mode_t old_mask = umask(022);
  std::string dir = tmp.Join("a/b/Quelma");
  auto first = DataFolder::Lock(dir);
  umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->Locked());
  EXPECT_EQ(first->Entry("library.db"), dir + "/library.db");
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(tmp.Join("a")).permissions(), fs::perms(0755));

  // flock conflicts between two open descriptions, even in one process.
  auto second = DataFolder::Lock(dir);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "cannot lock library " + dir +
                " (is Quelma already running?): resource temporarily unavailable");

  // Moving keeps the one lock; releasing frees it.
  DataFolder moved = std::move(*first);
  // The lock must still be held by `moved`, although `first` has given up its descriptor.
  EXPECT_FALSE(DataFolder::Lock(dir).has_value());
  moved.Release();
  // The second call finds the descriptor at -1 and does nothing.
  moved.Release();
  EXPECT_FALSE(moved.Locked());
  // This claim is a temporary, so its lock is freed again at the end of the statement.
  EXPECT_TRUE(DataFolder::Lock(dir).has_value());
}

TEST(DataFolderTest, ARelativeFolderIsTakenFromTheWorkingFolderAsGiven) {
  base::TempDir tmp;
  fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  ScopedEnv data("QUELMA_DATA_DIR", "rel/Quelma");
  auto dir = DataDir();
  auto folder = OpenDataFolder(*dir);
  // The working folder is put back before the first assertion, so a failure cannot leave the
  // process inside a folder that is about to be removed.
  fs::current_path(before);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(folder->path(), "rel/Quelma");
  EXPECT_TRUE(fs::is_directory(tmp.Join("rel/Quelma")));
}

TEST(DataFolderTest, LockFailsWithTheFileSystemsError) {
  base::TempDir tmp;
  Write(tmp.Join("file"), "x");
  auto got = DataFolder::Lock(tmp.Join("file"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "mkdir " + tmp.Join("file") + ": not a directory");
  // The claim asks for the parent first, and that parent is a file. The message therefore names
  // the file and not the "Quelma" below it.
  auto below = DataFolder::Lock(tmp.Join("file/Quelma"));
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message(), "mkdir " + tmp.Join("file") + ": not a directory");
}

TEST(DataFolderTest, PendingChangesAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // files made besides the full library
    std::set<std::string> want;      // the data folder afterwards
  };
  const std::set<std::string> full = {
      "thumbs/",        "thumbs/1.jpg",   "thumbs/2.jpg",  "faces/",
      "faces/7.jpg",    "coreml/",        "coreml/model/", "coreml/model/cache.bin",
      "playback/",      "playback/3.mp4", "library.db",    "library.db-wal",
      "library.db-shm", "maps.db",        "maps.db-wal",   "maps.db-shm"};
  // Builds an expected tree from the full one. Names are dropped before others are added, so a
  // name in both sets stays.
  auto with = [&](std::set<std::string> add, std::set<std::string> drop = {}) {
    std::set<std::string> out = full;
    for (auto& d : drop) out.erase(d);
    out.insert(add.begin(), add.end());
    return out;
  };
  // Some cases guard a particular point. ".restore-pending-not" shows that names must match
  // exactly and not by their beginning. The interrupted restore has no staged thumbs, as if they
  // had been moved already, so the live thumbs must stay. The reset with a staged restore must end
  // with the staged files alone.
  const Case cases[] = {
      {"nothing pending", {"notes.txt"}, with({"notes.txt"})},
      {"reset removes the library but nothing else",
       {".clear-library", "notes.txt", ".restore-pending-not/x"},
       {"notes.txt", ".restore-pending-not/", ".restore-pending-not/x"}},
      {"free storage keeps the library, previews and faces",
       {".free-storage"},
       {"thumbs/", "thumbs/1.jpg", "thumbs/2.jpg", "faces/", "faces/7.jpg", "library.db",
        "library.db-wal", "library.db-shm"}},
      {"a reset takes a pending free storage with it", {".clear-library", ".free-storage"}, {}},
      {"a stale restore preview goes",
       {".restore-preview/library.db", ".restore-preview/thumbs/1.jpg"},
       full},
      {"a staged restore replaces the library and drops the old journal",
       {".restore-pending/library.db", ".restore-pending/thumbs/9.jpg",
        ".restore-pending/faces/8.jpg"},
       with({"thumbs/9.jpg", "faces/8.jpg"},
            {"thumbs/1.jpg", "thumbs/2.jpg", "faces/7.jpg", "library.db-wal", "library.db-shm"})},
      {"an interrupted restore is completed",
       {".restore-pending/library.db", ".restore-pending/faces/8.jpg"},
       with({"faces/8.jpg"}, {"faces/7.jpg", "library.db-wal", "library.db-shm"})},
      {"a reset runs before a staged restore",
       {".clear-library", ".restore-pending/library.db", ".restore-pending/thumbs/9.jpg"},
       {"library.db", "thumbs/", "thumbs/9.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir tmp;
    FillLibrary(tmp.path());
    // The "new" text sets these files apart from the "old" ones of FillLibrary.
    for (const auto& f : c.extra) Write(tmp.Join(f), "new " + f);
    auto opened = OpenDataFolder(tmp.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(Tree(tmp.path()), c.want);
    // The tree shows only that library.db exists. Its text shows which one it is, the staged or
    // the original.
    if (c.want.contains("library.db")) {
      bool restored =
          std::find(c.extra.begin(), c.extra.end(), ".restore-pending/library.db") != c.extra.end();
      EXPECT_EQ(Read(tmp.Join("library.db")),
                restored ? "new .restore-pending/library.db" : "old library.db");
    }
  }
}

TEST(DataFolderTest, AResetLeavesLinkedFoldersAlone) {
  base::TempDir tmp, photos;
  Write(photos.Join("IMG_0001.JPG"), "the user's photo");
  // The link stands where the reset expects a folder of its own, so following it would delete the
  // file outside.
  fs::create_directory_symlink(photos.path(), tmp.Join("thumbs"));
  Write(tmp.Join(".clear-library"), "");
  ASSERT_TRUE(OpenDataFolder(tmp.path()).has_value());
  // symlink_status looks at the link itself. A plain exists on the path would follow it and report
  // on the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.Join("thumbs"))));
  EXPECT_EQ(Read(photos.Join("IMG_0001.JPG")), "the user's photo");
}

// Makes removing `file` fail: a read-only parent for ordinary users, the immutable flag for root
// (who may remove anything else). Undone by the destructor.
class Undeletable {
 public:
  explicit Undeletable(std::string file) : file_(std::move(file)) {
    if (geteuid() != 0) {
      // Deleting a file needs write permission on its folder, not on the file, so the folder is
      // what gets locked down.
      chmod(fs::path(file_).parent_path().c_str(), 0555);
      ok_ = true;
    } else {
      // chattr may be missing or the file system may not support the flag. `ok_` then stays false
      // and the test skips itself.
      auto r = base::RunProcess({"chattr", "+i", file_});
      ok_ = r && r->Success();
    }
  }
  // Must run before the temporary folder is cleaned up, or that would fail as well. Declaring the
  // object after the TempDir gives this order, since locals are destroyed in reverse.
  ~Undeletable() {
    if (geteuid() != 0) {
      chmod(fs::path(file_).parent_path().c_str(), 0755);
    } else {
      (void)base::RunProcess({"chattr", "-i", file_});
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string file_;
  bool ok_ = false;
};

TEST(DataFolderTest, AFailedRemovalNamesTheEntryKeepsTheMarkerAndFailsTheStart) {
  base::TempDir tmp;
  FillLibrary(tmp.path());
  Write(tmp.Join(".clear-library"), "");
  Undeletable stuck(tmp.Join("faces/7.jpg"));
  if (!stuck.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
  auto got = OpenDataFolder(tmp.path());
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 asks whether the message starts with this text. The cause that follows
  // is left open because the two ways of blocking the removal give different errors.
  EXPECT_EQ(
      got.error().message().rfind("remove faces: unlinkat " + tmp.Join("faces/7.jpg") + ": ", 0),
      0u)
      << got.error().message();
  // Entries before it are gone, it and those after it stay, and so does the request.
  EXPECT_FALSE(fs::exists(tmp.Join("thumbs")));
  EXPECT_TRUE(fs::exists(tmp.Join("library.db")));
  EXPECT_TRUE(fs::exists(tmp.Join(".clear-library")));
  // The failed start released the lock.
  EXPECT_TRUE(DataFolder::Lock(tmp.path()).has_value());
}

TEST(DataFolderTest, AStagedRestoreWithStrayFilesFailsAsInstallError) {
  base::TempDir tmp;
  FillLibrary(tmp.path());
  // The staging folder holds one file the restore knows and one it does not. The first is moved,
  // and the second keeps the folder from being removed at the end.
  Write(tmp.Join(".restore-pending/library.db"), "new");
  Write(tmp.Join(".restore-pending/unexpected.txt"), "?");
  auto got = OpenDataFolder(tmp.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "install library backup: remove " +
                                       tmp.Join(".restore-pending") + ": directory not empty");
  EXPECT_EQ(Read(tmp.Join("library.db")), "new");  // what could be installed was
}

TEST(DataFolderTest, AResetLibraryOpensEmpty) {
  base::TempDir tmp;
  {
    // The block closes this database before the reset deletes its file.
    auto db = db::DB::Open(tmp.Join("library.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->Exec("INSERT INTO tags(name) VALUES ('holiday')").has_value());
    ASSERT_TRUE((*db)->Close().has_value());
  }
  Write(tmp.Join(".clear-library"), "");
  auto folder = OpenDataFolder(tmp.path());
  ASSERT_TRUE(folder.has_value());
  auto db = db::DB::Open(folder->Entry(kLibraryDB));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // That the query works at all shows that opening made a new database with its tables. The count
  // of 0 shows that the row inserted above is gone.
  auto count = (*db)->QueryRow("SELECT count(*) FROM tags");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->Int64(0), 0);
}

// What the program does at start, in a process of its own: this test binary runs itself with the
// filter below and QUELMA_TEST_HOLDER_DIR set. It claims the folder, opens the library, writes its
// pid to "<dir>.ready" and holds everything until SIGTERM. With QUELMA_TEST_HOLDER_SPAWN set it
// first starts a long-running child of its own (as the program starts ffmpeg or xdg-open).
TEST(DataFolderHolder, HoldsTheLibraryUntilTerminated) {
  // In an ordinary run of the test binary the variable is not set, and without this skip the test
  // would wait for a signal that nobody sends.
  const char* dir = getenv("QUELMA_TEST_HOLDER_DIR");
  if (!dir) GTEST_SKIP() << "run by the multi-process tests below";
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  // Blocked before any thread is started, because new threads inherit the mask. A SIGTERM then
  // stays pending until sigwait takes it, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  auto folder = OpenDataFolder(dir);
  if (!folder) {
    fprintf(stderr, "quelma: %s\n", folder.error().message().c_str());
    // Leaves without running destructors or the test framework's own ending, so that the exit code
    // is exactly the 1 the parent looks for.
    _exit(1);
  }
  auto library = db::DB::Open(folder->Entry(kLibraryDB));
  if (!library) _exit(1);
  if (const char* sleeper = getenv("QUELMA_TEST_HOLDER_SPAWN")) {
    std::string pid_file = sleeper;
    // RunProcess returns only when its child has ended, so it gets a thread of its own, detached
    // because nobody waits for it. The shell writes its pid and then becomes the sleep through
    // exec, so the pid in the file is that of the sleeping process.
    std::thread([pid_file] {
      (void)base::RunProcess({"sh", "-c", "echo $$ > \"$1\"; exec sleep 30", "sh", pid_file});
    }).detach();
    // And one started the way a library might, with nothing closed for it: only close-on-exec
    // keeps the lock out of it.
    std::string raw_file = pid_file + ".raw";
    const char* argv[] = {"sh",   "-c", "echo $$ > \"$1\"; exec sleep 30", "sh", raw_file.c_str(),
                          nullptr};
    pid_t raw = -1;
    posix_spawnp(&raw, "sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    // Both children must be running before the parent is told that the holder is ready, since the
    // test reads their pids later.
    while (Read(pid_file).empty() || Read(raw_file).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Written last, as the parent takes it to mean that the folder is claimed and the database open.
  // It lies beside the folder, not in it, so the library's own content is unchanged.
  Write(std::string(dir) + ".ready", std::to_string(getpid()));
  int signal_number = 0;
  while (sigwait(&quit, &signal_number) != 0) {
  }
  (void)(*library)->Close();
  // The database is closed first and the lock freed after it, so the next process to claim the
  // folder does not meet an open database.
  folder->Release();
  _exit(0);
}

// A holder process running in the background of a test.
class Holder {
 public:
  explicit Holder(const std::string& dir, std::vector<std::string> env = {}) : dir_(dir) {
    env.push_back("QUELMA_TEST_HOLDER_DIR=" + dir);
    // The process runs on a thread because RunProcess blocks until it ends. `env` is captured by
    // copy, since the constructor's parameter is gone long before that.
    runner_ = std::jthread([this, env] {
      base::ProcessOptions options;
      options.env = env;
      // The link in /proc names the running test binary, so the child is the same program with
      // another filter.
      result_ = base::RunProcess({fs::read_symlink("/proc/self/exe").string(),
                                  "--gtest_filter=DataFolderHolder.HoldsTheLibraryUntilTerminated"},
                                 options);
      // Set after the result is stored, and also when the process could not be started at all.
      done_ = true;
    });
    // Ends when the pid appears or when the process has finished, so a holder that fails at start
    // does not leave the test waiting. A ready file from an earlier holder would end the wait too
    // early and must be removed first.
    while (!done_ && Read(dir_ + ".ready").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string pid = Read(dir_ + ".ready");
    // Without a pid the value is -1. running() then reports false, and Stop sends no signal.
    pid_ = pid.empty() ? -1 : std::stoi(pid);
  }
  bool running() const { return pid_ > 0 && !done_; }
  // Sends the signal and waits for the process to end.
  base::Result<base::ProcessResult> Stop(int signal_number) {
    if (pid_ > 0) ::kill(pid_, signal_number);
    // The thread writes `result_`, so it has to be joined before the result is read.
    runner_.join();
    return result_;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::atomic<bool> done_{false};
  base::Result<base::ProcessResult> result_ = base::Fail("not run");
  // Declared last so that it is destroyed first: its destructor joins the thread while the members
  // that thread writes still exist.
  std::jthread runner_;
};

// Runs a holder to its end in the foreground. It suits a copy that is expected to be refused,
// since one that got the lock would wait for a signal.
base::Result<base::ProcessResult> RunHolderOnce(const std::string& dir) {
  base::ProcessOptions options;
  options.env = {"QUELMA_TEST_HOLDER_DIR=" + dir};
  return base::RunProcess({fs::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=DataFolderHolder.HoldsTheLibraryUntilTerminated"},
                          options);
}

TEST(DataFolderProcessTest, ASecondCopyIsRefusedAndTouchesNothing) {
  base::TempDir tmp;
  std::string dir = tmp.Join("Quelma");
  Holder first(dir);
  ASSERT_TRUE(first.running());
  // A reset requested now must not be carried out by the refused copy.
  Write(dir + "/thumbs/1.jpg", "preview");
  // Written only once the first copy is up, as that copy's own start would have carried out the
  // reset.
  Write(dir + "/.clear-library", "");

  auto second = RunHolderOnce(dir);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->exit_code, 1);
  EXPECT_NE(second->err.find("cannot lock library " + dir +
                             " (is Quelma already running?): resource temporarily unavailable"),
            std::string::npos)
      << second->err;
  // Both entries are on the reset list, so their presence shows that the refused copy stopped
  // before it looked at the marker.
  EXPECT_TRUE(fs::exists(dir + "/thumbs/1.jpg"));
  EXPECT_TRUE(fs::exists(dir + "/library.db"));

  auto ended = first.Stop(SIGTERM);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
}

TEST(DataFolderProcessTest, AKilledCopyDoesNotBlockTheNextStart) {
  base::TempDir tmp;
  std::string dir = tmp.Join("Quelma");
  Holder first(dir);
  ASSERT_TRUE(first.running());
  // SIGKILL leaves the holder no chance to call Release, so the lock can be freed only by the
  // system closing its descriptors.
  auto killed = first.Stop(SIGKILL);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->term_signal, SIGKILL);

  // The killed holder left this file behind. The next one would otherwise read the dead pid from
  // it and count as ready at once.
  fs::remove(dir + ".ready");
  Holder next(dir);
  EXPECT_TRUE(next.running());
  auto ended = next.Stop(SIGTERM);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
}

TEST(DataFolderProcessTest, AChildOfTheProgramDoesNotKeepTheLock) {
  base::TempDir tmp;
  std::string dir = tmp.Join("Quelma");
  std::string sleeper_file = tmp.Join("sleeper.pid");
  // The variable makes the holder start two sleeping children, one through RunProcess and one
  // through posix_spawnp directly.
  Holder first(dir, {"QUELMA_TEST_HOLDER_SPAWN=" + sleeper_file});
  ASSERT_TRUE(first.running());
  auto ended = first.Stop(SIGTERM);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;

  pid_t sleeper = std::stoi(Read(sleeper_file));
  pid_t raw_sleeper = std::stoi(Read(sleeper_file + ".raw"));
  // Signal 0 is not delivered and only asks whether the process exists. If the children had
  // already ended, the claim below would succeed without proving anything.
  ASSERT_EQ(::kill(sleeper, 0), 0) << "the children should outlive the program for this test";
  ASSERT_EQ(::kill(raw_sleeper, 0), 0);
  // An flock belongs to the open file, which an inherited descriptor would share. Had either child
  // received one, the lock would still be held here although the holder has ended.
  auto claimed = DataFolder::Lock(dir);
  EXPECT_TRUE(claimed.has_value()) << claimed.error().message();
  ::kill(sleeper, SIGKILL);
  ::kill(raw_sleeper, SIGKILL);
}

}  // namespace
}  // namespace app
