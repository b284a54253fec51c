// A bind mount of a folder inside itself makes the tree endless; the walk must still end. Mounting
// needs root and is done in a private mount namespace of a child process, so nothing outside the
// test ever sees the mount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "scanner/test_util.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;
using testing::Library;
using testing::WriteJpeg;

constexpr char kLoopVar[] = "QUELMA_SCAN_LOOP_DIR";

// The child, inside `unshare --mount --propagation private`.
TEST(BindLoopChild, Scan) {
  const char* dir = std::getenv(kLoopVar);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the bind-mount test's child";
  const std::string photos = std::string(dir) + "/photos";
  ASSERT_EQ(::mount(photos.c_str(), (photos + "/sub/loop").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  auto db = db::DB::Open(std::string(dir) + "/library.db");
  ASSERT_TRUE(db);
  auto s = Scanner::New(**db, std::string(dir) + "/thumbs");
  auto r = s->ScanNow({}, photos, DefaultOptions());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, "done");
  EXPECT_EQ(r->found, 2);
  s.reset();
  (void)(*db)->Close();
}

TEST(Walk, BindMountLoopEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  testing::TempDir tmp;
  WriteJpeg(tmp.Join("photos/a.jpg"), "a");
  WriteJpeg(tmp.Join("photos/sub/b.jpg"), "b");
  std::filesystem::create_directories(tmp.Join("photos/sub/loop"));
  // Can this machine make a private mount namespace at all?
  pid_t probe = testing::SpawnSelf("Nothing.AtAll", {},
                                   {"/usr/bin/unshare", "--mount", "--propagation", "private"});
  int status = 0;
  ASSERT_GT(probe, 0);
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no mount namespaces here";

  pid_t pid = testing::SpawnSelf("BindLoopChild.Scan", {std::string(kLoopVar) + "=" + tmp.path()},
                                 {"/usr/bin/unshare", "--mount", "--propagation", "private"});
  ASSERT_GT(pid, 0);
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the walk did not end within 30 s";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
}

}  // namespace
}  // namespace scanner
