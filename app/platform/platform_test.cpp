#include "platform/platform.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/temp_dir.h"
#include "base/test_files.h"

namespace platform {
namespace {

using base::testing::ReadFile;

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // A null `value` removes the variable, which differs from setting it to "": the DataHome test
  // uses both cases.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Copied into a string before setenv runs, because the pointer getenv returned may no longer
    // be valid once the variable changes.
    if (old) old_ = old;
    // Kept apart from old_ so that a variable that was set but empty is restored as empty rather
    // than removed.
    had_ = old != nullptr;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Guards for the same variable may be nested: they are destroyed in reverse order, so each one
  // restores the value it found.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A stand-in xdg-open first on PATH: it records each argument on a line of its own, then "--",
// waits $QUELMA_TEST_OPEN_SLEEP seconds and exits with $QUELMA_TEST_OPEN_EXIT.
class FakeOpener {
 public:
  // The script's directory goes in front of the existing PATH rather than replacing it, since the
  // script itself still needs `sleep` from there. PATH must already be set, because its value is
  // appended directly.
  FakeOpener()
      : path_("PATH", (dir_.Join("bin") + ":" + getenv("PATH")).c_str()),
        log_("QUELMA_TEST_OPEN_LOG", dir_.Join("calls").c_str()) {
    std::filesystem::create_directory(dir_.Join("bin"));
    std::string script = dir_.Join("bin/xdg-open");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The script has to be complete and no longer open for writing before anything executes it.
    std::ofstream(script)
        << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$QUELMA_TEST_OPEN_LOG\"; done\n"
           "printf -- '--\\n' >> \"$QUELMA_TEST_OPEN_LOG\"\n"
           "sleep ${QUELMA_TEST_OPEN_SLEEP:-0}\n"
           "exit ${QUELMA_TEST_OPEN_EXIT:-0}\n";
    // Without the execute permission the lookup on PATH would not run this file.
    chmod(script.c_str(), 0755);
  }
  // Returns the log of all runs so far, in order, not just the last one. The log is created by the
  // first run; before that the tests expect an empty string.
  std::string Calls() const { return ReadFile(dir_.Join("calls")); }

 private:
  // Declared first because the constructor builds both guards from its path. It is also destroyed
  // last, after PATH has stopped pointing into it.
  base::TempDir dir_;
  ScopedEnv path_, log_;
};

// The "--" after each run shows where its arguments end. A target split at its space would log two
// lines before the "--", and one expanded by a shell would log different text, so comparing the
// whole log catches both.
TEST(PlatformTest, OpenPassesTheTargetAsOneArgument) {
  FakeOpener opener;
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/Pictures/a b/IMG 0001.JPG", "/home/ann/Pictures/a b/IMG 0001.JPG"},
      {"https://example.org/?q=a&b=c", "https://example.org/?q=a&b=c"},
      {"$(touch pwned); `id` 'x' \"y\"", "$(touch pwned); `id` 'x' \"y\""},
      {"-h", "./-h"},  // would otherwise be taken as an option of xdg-open
  };
  std::string want;
  for (const auto& [target, argument] : cases) {
    ASSERT_TRUE(Open(target).has_value()) << target;
    want += argument + "\n--\n";
  }
  EXPECT_EQ(opener.Calls(), want);
}

// A stand-in xdg-open that fails like the real one does where it finds nothing to open with.
class FailingOpener {
 public:
  // `script_body` follows the interpreter line and decides how the run ends: an exit status, text
  // on standard error, or a signal the script sends to itself.
  FailingOpener(const char* script_body)
      : path_("PATH", (dir_.Join("bin") + ":" + getenv("PATH")).c_str()) {
    std::filesystem::create_directory(dir_.Join("bin"));
    std::string script = dir_.Join("bin/xdg-open");
    std::ofstream(script) << "#!/bin/sh\n" << script_body;
    chmod(script.c_str(), 0755);
  }

 private:
  base::TempDir dir_;
  ScopedEnv path_;
};

// Each row runs through both Reveal and Open, which must give the same reason after their own
// prefixes. In the "complains" row the script prints two lines on standard error, and only the
// last one may appear in the message.
TEST(PlatformTest, OpenAndRevealSayWhatFailedAndWhy) {
  base::TempDir dir;
  std::filesystem::create_directory(dir.Join("My Photos"));
  const std::string photo = dir.Join("My Photos/IMG 1.jpg");
  // The photo must exist: Reveal checks the path with lstat first and would otherwise fail before
  // it reached the opener.
  std::ofstream(photo) << "x";
  // No file manager on the session bus: Reveal falls back to the opener.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.Join("no-bus")).c_str());
  // The address above is consulted first; with this variable gone too, no socket of a real desktop
  // session can be found by either route.
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string open_failed = "could not open " + photo + ": ";
  const std::string reveal_failed = "could not show " + photo + " in the file manager: ";
  struct Case {
    const char* name;
    const char* script;  // the stand-in opener's body
    std::string reason;
  };
  const Case cases[] = {
      {"no handler", "exit 3\n",
       "the opener exited with status 3 (no application or file manager to open it was found)"},
      {"complains",
       "echo 'starting' >&2\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n",
       "the opener exited with status 3 (no application or file manager to open it was found): "
       "xdg-open: no method available for opening '" +
           dir.Join("My Photos") + "'"},
      {"action failed", "exit 4\n", "the opener exited with status 4 (the application failed)"},
      {"other status", "exit 7\n", "the opener exited with status 7"},
      {"killed", "kill -9 $$\n", "the opener was stopped (signal: killed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so PATH is back to its former value before the next script is put
    // in front of it.
    FailingOpener opener(c.script);
    auto revealed = Reveal(photo);
    ASSERT_FALSE(revealed.has_value());
    EXPECT_EQ(revealed.error().message(), reveal_failed + c.reason);
    auto opened = Open(photo);
    ASSERT_FALSE(opened.has_value());
    // The complaint names what was handed over: the photo here, its folder for Reveal.
    std::string reason = c.reason;
    // Only the "complains" row contains the quoted folder. The closing quote is part of the search
    // but not of the replaced length, so '.../My Photos' becomes '.../My Photos/IMG 1.jpg' with
    // its quote kept.
    if (auto at = reason.find(dir.Join("My Photos") + "'"); at != std::string::npos) {
      reason.replace(at, dir.Join("My Photos").size(), photo);
    }
    EXPECT_EQ(opened.error().message(), open_failed + reason);
  }

  base::TempDir empty;
  // PATH now holds a single empty directory, so the command cannot be started at all. That must
  // surface as kCannotStart, and the kind must survive the wrapping that Open and Reveal add to
  // the message.
  ScopedEnv path("PATH", empty.path().c_str());
  const std::string missing =
      "no file opener is installed (exec: \"xdg-open\": executable file not found in $PATH)";
  auto not_opened = Open("/x");
  ASSERT_FALSE(not_opened.has_value());
  EXPECT_TRUE(not_opened.error().Is(base::kCannotStart));
  EXPECT_EQ(not_opened.error().message(), "could not open /x: " + missing);
  auto not_shown = Reveal(photo);
  ASSERT_FALSE(not_shown.has_value());
  EXPECT_TRUE(not_shown.error().Is(base::kCannotStart));
  EXPECT_EQ(not_shown.error().message(), reveal_failed + missing);
}

// The script sleeps for 2 seconds while the caller waits 200 ms, so the wait times out and
// RunOpener returns success without knowing the exit status.
TEST(PlatformTest, AnOpenerThatKeepsRunningCountsAsDelivered) {
  FakeOpener opener;
  // The fake records its call, then stays in the foreground like a viewer started without a
  // desktop session would.
  ScopedEnv stays("QUELMA_TEST_OPEN_SLEEP", "2");
  EXPECT_TRUE(internal::RunOpener("/photos/a.jpg", std::chrono::milliseconds(200)).has_value());
  // The script runs from a detached thread and may not have written its log when RunOpener
  // returns, so this polls for up to 100 x 10 ms, about one second.
  for (int i = 0; i < 100 && opener.Calls().empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(opener.Calls(), "/photos/a.jpg\n--\n");
}

// Reveal calls lstat before it tries the bus or the opener, so a missing path ends there with
// ENOENT, reported as kNotFound.
TEST(PlatformTest, RevealOfAMissingPathFailsWithoutRunningAnything) {
  FakeOpener opener;
  base::TempDir dir;
  std::string gone = dir.Join("gone.jpg");
  auto got = Reveal(gone);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kNotFound));
  EXPECT_EQ(got.error().message(),
            "could not show " + gone + " in the file manager: no such file or directory");
  // An empty log proves that the fall-back did not open the containing folder.
  EXPECT_EQ(opener.Calls(), "");
}

// The address names a socket that does not exist, so the connection fails and Reveal hands the
// folder, not the photo, to the opener.
TEST(PlatformTest, RevealWithoutASessionBusOpensTheFolder) {
  FakeOpener opener;
  base::TempDir dir;
  std::filesystem::create_directory(dir.Join("My Photos"));
  std::string photo = dir.Join("My Photos/IMG 1.jpg");
  std::ofstream(photo) << "x";
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.Join("no-bus")).c_str());
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ASSERT_TRUE(Reveal(photo).has_value());
  EXPECT_EQ(opener.Calls(), dir.Join("My Photos") + "\n--\n");
}

// A private session bus (dbus-daemon run through the process runner) for one test.
class PrivateBus {
 public:
  // The configuration listens on a socket in the temporary directory and lets any client own names
  // and send messages. It names no service directories, so the bus has nothing to start on demand
  // and FileManager1 exists only once a test claims it.
  PrivateBus() {
    std::string config = dir_.Join("bus.conf");
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << dir_.Join("bus")
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow own=\"*\"/><allow receive_sender=\"*\"/><allow user=\"*\"/>"
                             "</policy></busconfig>\n";
    // RunProcess blocks for as long as the daemon runs, hence the thread. When the jthread is
    // destroyed it requests a stop, which reaches the run through base::Cancel, and then joins.
    daemon_ = std::jthread([this, config](std::stop_token stop) {
      (void)base::RunProcess({"dbus-daemon", "--nofork", "--config-file=" + config}, {},
                             base::Cancel(stop));
    });
    // Clients can connect only once the socket exists. The wait is bounded at 500 x 10 ms, 5
    // seconds; if the daemon never starts, the constructor still returns and the test fails later
    // at its owns_name() check.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_.Join("bus")); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string address() const { return "unix:path=" + dir_.Join("bus"); }

 private:
  // Outlives daemon_, so the thread has been joined before the directory with the socket and
  // configuration is removed.
  base::TempDir dir_;
  std::jthread daemon_;
};

// Owns org.freedesktop.FileManager1 on the bus and records what ShowItems was asked to show.
class FakeFileManager {
 public:
  // Returns only after Serve has finished its setup, successful or not, so a test may call Reveal
  // or owns_name() straight away.
  explicit FakeFileManager(const std::string& address) {
    server_ = std::jthread([this, address](std::stop_token stop) { Serve(address, stop); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  // Returns a copy made under the lock, because HandleCall appends from the server thread.
  std::vector<std::string> uris() {
    std::lock_guard lock(mu_);
    return uris_;
  }
  // Needs no lock: the value is written before ready_ is set under mu_, and the constructor has
  // waited for ready_.
  bool owns_name() const { return owns_name_; }

 private:
  // Runs on the server thread, dispatched by the context that Serve iterates. `self_pointer` is
  // the object given at registration.
  static void HandleCall(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<FakeFileManager*>(self_pointer);
    if (std::string(method) == "ShowItems") {
      const char** items = nullptr;
      const char* startup = nullptr;
      // With "&s" the strings still belong to `parameters`; only the array that holds them is
      // allocated here. That is why one g_free is enough and why the strings are copied into
      // uris_.
      g_variant_get(parameters, "(^a&s&s)", &items, &startup);
      std::lock_guard lock(self->mu_);
      for (const char** p = items; p && *p; ++p) self->uris_.push_back(*p);
      g_free(items);
    }
    // Null means an empty reply. It is sent after the URIs are stored, so they can be read as soon
    // as Reveal returns; without any reply Reveal would wait for its 5-second timeout and then
    // open the folder.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Body of the server thread: connect, export the object, claim the name, report ready, then
  // dispatch calls until asked to stop.
  void Serve(const std::string& address, std::stop_token stop) {
    GMainContext* context = g_main_context_new();
    // Must come before the object is registered, since GDBus delivers method calls to the context
    // that was the thread's default at registration. Otherwise they would go to the global default
    // context, which nothing here runs.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' "
        "direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {HandleCall, nullptr, nullptr, {}};
    if (bus && node) {
      // Registered before the name is requested, so a client that sees the name also finds the
      // object behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        // The request can be answered without ownership being granted; 1 is the reply for having
        // become the primary owner.
        owns_name_ = answer == 1;
        g_variant_unref(reply);
      }
    }
    {
      // Set even when connecting or parsing failed, as the constructor would otherwise wait
      // forever. owns_name_ then stays false and reports the failure.
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    // The iteration below blocks until there is something to dispatch, and a stop request alone is
    // not such an event, so the callback wakes the context to let the loop test the flag again.
    std::stop_callback wake(stop, [context] { g_main_context_wakeup(context); });
    while (!stop.stop_requested()) g_main_context_iteration(context, TRUE);
    if (bus) {
      // Closed while this thread's context is still the default, before the context is popped and
      // released.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;             // guarded by mu_
  std::vector<std::string> uris_;  // guarded by mu_
  bool owns_name_ = false;         // written before ready_
  // Declared last so that it is destroyed first: the thread is stopped and joined while the mutex
  // and the lists it uses still exist.
  std::jthread server_;
};

// Runs Reveal twice on one bus, without and then with an owner of the FileManager1 name. The
// opener's log must grow in the first run only.
TEST(PlatformTest, RevealAsksTheFileManagerOverDBus) {
  FakeOpener opener;
  PrivateBus bus;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  base::TempDir dir;
  std::string photo = dir.Join("a b#1 é.jpg");
  std::ofstream(photo) << "x";

  // No file manager on the bus yet: the folder is opened instead.
  ASSERT_TRUE(Reveal(photo).has_value());
  EXPECT_EQ(opener.Calls(), dir.path() + "\n--\n");

  FakeFileManager manager(bus.address());
  // Checked first because, without the name, the next Reveal would still succeed through the
  // opener and hide the real cause.
  ASSERT_TRUE(manager.owns_name());
  ASSERT_TRUE(Reveal(photo).has_value());
  ASSERT_EQ(manager.uris().size(), 1u);
  // The path must arrive as an escaped URI: a space becomes %20, "#" becomes %23 so that it does
  // not start a fragment, and "é" becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(manager.uris()[0], "file://" + dir.path() + "/a%20b%231%20%C3%A9.jpg");
  EXPECT_EQ(opener.Calls(), dir.path() + "\n--\n");  // no second xdg-open
}

// Changing the mode updates a file's status-change time but not its modification time, which makes
// it a change that only the former reveals.
TEST(PlatformTest, SameCtimeNoticesAStatusChange) {
  base::TempDir dir;
  std::string file = dir.Join("photo.jpg");
  std::ofstream(file) << "pixels";
  FileStat before = Stat(file);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(SameCtime(before, Stat(file)));
  // The kernel stamps status changes with a coarse clock; let it tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  FileStat after = Stat(file);
  // Confirms that the modification time stayed put, so the difference found next comes from the
  // status-change time.
  EXPECT_EQ(before->st_mtim.tv_nsec, after->st_mtim.tv_nsec);
  EXPECT_FALSE(SameCtime(before, after));
  // Without a status record the test cannot tell, so it claims no change.
  EXPECT_TRUE(SameCtime(std::nullopt, after));
  EXPECT_TRUE(SameCtime(before, std::nullopt));
  EXPECT_TRUE(SameCtime(std::nullopt, std::nullopt));
  EXPECT_FALSE(Stat(dir.Join("missing")).has_value());
}

TEST(PlatformTest, NothingIsDatalessHere) {
  base::TempDir dir;
  std::ofstream(dir.Join("f")) << "x";
  EXPECT_FALSE(Dataless(Stat(dir.Join("f"))));
  EXPECT_FALSE(Dataless(std::nullopt));
}

// A null `xdg` leaves the variable unset, and "" sets it to nothing; both must fall back to $HOME,
// as must a relative path. HOME is set in every row, so the lookup in the user database is not
// reached.
TEST(PlatformTest, DataHomeFollowsTheXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/data", "/home/ann", "/srv/data"},
      {"", "/home/ann", "/home/ann/.local/share"},
      {nullptr, "/home/ann", "/home/ann/.local/share"},
      {"relative/data", "/home/ann", "/home/ann/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = DataHome();
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// Reads the whole of an open file.
std::string Contents(const base::Fd& fd) {
  std::string out;
  char buffer[256];
  // Stops at the end of the file (0) and also on a read error (-1), so a failed read shows up as
  // short content in the comparison.
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// Builds one tree with ordinary files, links and special files, then checks each path against the
// content or the kind of refusal expected.
TEST(PlatformTest, OpenInsideReadsOnlyWhatLiesInsideTheFolder) {
  base::TempDir dir;
  const std::string root = dir.Join("Pictures");
  base::testing::WriteFile(root + "/a.jpg", "photo a");
  base::testing::WriteFile(root + "/2024/06/b.jpg", "photo b");
  base::testing::WriteFile(root + "/name with spaces/c.jpg", "photo c");
  base::testing::WriteFile(dir.Join("secret/shadow"), "not for the page");
  base::testing::WriteFile(dir.Join("secret/inner/shadow"), "not for the page");
  std::filesystem::create_directories(root + "/folder.jpg");
  // Has no writer, so a blocking open for reading would hang the test. OpenInside opens it without
  // blocking and then refuses it as not a regular file.
  ASSERT_EQ(mkfifo((root + "/fifo.jpg").c_str(), 0600), 0);
  // A catalogued folder replaced by a link out, a file replaced by one, a link in the middle of
  // the path, and links that stay inside the folder (the scan never follows those either).
  ASSERT_EQ(symlink("../secret", (root + "/sub").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("secret/shadow").c_str(), (root + "/swapped.jpg").c_str()), 0);
  std::filesystem::create_directories(root + "/trip");
  // Resolved from inside trip: the first ".." leads to Pictures, the second to the temporary
  // directory, so the link ends at secret, outside the folder.
  ASSERT_EQ(symlink("../../secret", (root + "/trip/mid").c_str()), 0);
  ASSERT_EQ(symlink("a.jpg", (root + "/alias.jpg").c_str()), 0);
  ASSERT_EQ(symlink("2024", (root + "/year").c_str()), 0);
  // Must be refused as a link, with kOutsideFolder, and not reported as kNotFound because its
  // target is missing.
  ASSERT_EQ(symlink("missing", (root + "/dangling.jpg").c_str()), 0);
  // The folder the person chose may itself be reached through a link.
  const std::string chosen = dir.Join("chosen");
  ASSERT_EQ(symlink(root.c_str(), chosen.c_str()), 0);

  struct Case {
    // Near misses matter here: root + "x/a.jpg" begins with the text of root, but the next
    // character is "x" and not "/", so it lies outside. The row with "/" as folder walks the whole
    // temporary path name by name, so that path must contain no links.
    std::string folder, path;
    const char* content;  // nullptr: refused
    // Read only for refused rows. A file used as a folder, a.jpg/b.jpg, gives ENOTDIR just as a
    // link does there, but it is not a link, so it counts as kNotFound.
    const base::ErrorKind* kind;
    // Left empty where only the kind is checked.
    std::string message;
  } cases[] = {
      {root, root + "/a.jpg", "photo a", nullptr, ""},
      {root, root + "/2024/06/b.jpg", "photo b", nullptr, ""},
      {root, root + "/name with spaces/c.jpg", "photo c", nullptr, ""},
      {chosen, chosen + "/2024/06/b.jpg", "photo b", nullptr, ""},
      {"/", root + "/a.jpg", "photo a", nullptr, ""},
      {root, root + "/sub/shadow", nullptr, &kOutsideFolder,
       root + "/sub/shadow is not inside its library folder"},
      {root, root + "/sub/inner/shadow", nullptr, &kOutsideFolder, ""},
      {root, root + "/swapped.jpg", nullptr, &kOutsideFolder, ""},
      {root, root + "/trip/mid/shadow", nullptr, &kOutsideFolder, ""},
      {root, root + "/alias.jpg", nullptr, &kOutsideFolder, ""},
      {root, root + "/year/06/b.jpg", nullptr, &kOutsideFolder, ""},
      {root, root + "/dangling.jpg", nullptr, &kOutsideFolder, ""},
      {root, dir.Join("secret/shadow"), nullptr, &kOutsideFolder, ""},
      {root, root + "/../secret/shadow", nullptr, &kOutsideFolder, ""},
      {root, root + "/2024/../a.jpg", nullptr, &kOutsideFolder, ""},
      {root, root + "/./a.jpg", nullptr, &kOutsideFolder, ""},
      {root, root + "//a.jpg", nullptr, &kOutsideFolder, ""},
      {root, root + "/2024/06/", nullptr, &kOutsideFolder, ""},
      {root, root, nullptr, &kOutsideFolder, ""},
      {root, root + "x/a.jpg", nullptr, &kOutsideFolder, ""},
      {root + "/2024/..", root + "/2024/../a.jpg", nullptr, &kOutsideFolder, ""},
      {"Pictures", "Pictures/a.jpg", nullptr, &kOutsideFolder, ""},
      {"", "/a.jpg", nullptr, &kOutsideFolder, ""},
      {root, root + "/gone.jpg", nullptr, &base::kNotFound,
       "open " + root + "/gone.jpg: no such file or directory"},
      {root, root + "/gone/b.jpg", nullptr, &base::kNotFound, ""},
      {root, root + "/a.jpg/b.jpg", nullptr, &base::kNotFound, ""},
      {dir.Join("nowhere"), dir.Join("nowhere/a.jpg"), nullptr, &base::kNotFound, ""},
      {root, root + "/folder.jpg", nullptr, &base::kGeneric,
       root + "/folder.jpg is not a regular file"},
      {root, root + "/fifo.jpg", nullptr, &base::kGeneric, ""},
  };
  for (const auto& c : cases) {
    auto opened = OpenInside(c.folder, c.path);
    if (c.content) {
      ASSERT_TRUE(opened) << c.path << ": " << opened.error().message();
      EXPECT_EQ(Contents(*opened), c.content) << c.path;
      // The file is opened with O_NONBLOCK and the flag is cleared once it proves to be regular;
      // this checks that the caller gets blocking reads.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
      // Keeps the descriptor from leaking into commands the process starts later.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
      continue;
    }
    ASSERT_FALSE(opened) << c.path;
    EXPECT_TRUE(opened.error().Is(*c.kind)) << c.path << ": " << opened.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(opened.error().message(), c.message) << c.path;
    }
  }
}

}  // namespace
}  // namespace platform
