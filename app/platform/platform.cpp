#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "base/utf8.h"

namespace platform {
namespace {

std::string ErrnoText(int err) {
  std::string text = strerrordesc_np(err) ? strerrordesc_np(err) : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The last non-empty line of a command's standard error, without its line break.
std::string LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const std::size_t newline = text.find_last_of('\n');
  if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  return base::ValidUtf8(text);
}

// What became of a run of xdg-open, in words that say why nothing was shown: the opener is
// missing, or it gave up (its exit status, what it means, and its last line of complaint).
base::Status OpenerOutcome(const base::Result<base::ProcessResult>& run) {
  if (!run) {
    if (run.error().Is(base::kCannotStart)) {
      return base::Fail(base::kCannotStart,
                        "no file opener is installed (" + run.error().message() + ")");
    }
    return base::Fail(run.error().Wrap("the opener could not be run"));
  }
  if (run->Success()) return base::Ok();
  std::string reason;
  if (run->term_signal != 0) {
    reason = "the opener was stopped (" + run->Check().error().message() + ")";
  } else {
    reason = fmt::format("the opener exited with status {}", run->exit_code);
    // The exit statuses xdg-open documents.
    switch (run->exit_code) {
      case 2:
        reason += " (the file does not exist)";
        break;
      case 3:
        reason += " (no application or file manager to open it was found)";
        break;
      case 4:
        reason += " (the application failed)";
        break;
      default:
        break;
    }
  }
  if (std::string said = LastLine(run->err); !said.empty()) reason += ": " + said;
  return base::Fail(reason);
}

}  // namespace

namespace internal {

base::Status RunOpener(const std::string& target, std::chrono::milliseconds wait) {
  // xdg-open reads a leading "-" as an option; "./" keeps a relative name a name.
  std::string argument = !target.empty() && target[0] == '-' ? "./" + target : target;
  // On a desktop xdg-open hands the request over and exits at once. Without one it runs the
  // application itself in the foreground until the user closes it: after `wait` the request
  // counts as delivered and the run finishes (and is reaped) on its own thread.
  auto outcome = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> done = outcome->get_future();
  std::thread([argument, outcome] {
    base::ProcessOptions options;
    // The opener's complaint is a line or two; an application it starts in the foreground may
    // print far more, which nobody reads.
    options.output_limit = 4096;
    outcome->set_value(OpenerOutcome(base::RunProcess({"xdg-open", argument}, options)));
  }).detach();
  if (done.wait_for(wait) == std::future_status::ready) return done.get();
  return base::Ok();
}

}  // namespace internal

namespace {

base::Status RunOpener(const std::string& target) {
  return internal::RunOpener(target, std::chrono::seconds(5));
}

struct GObjectDeleter {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// The session bus address, without GLib's fall-back of launching a new bus when none is known.
std::string SessionBusAddress() {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    std::error_code ec;
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket;
  }
  return "";
}

// Asks the desktop's file manager to show the item selected. False when no file manager answers.
bool ShowItemsOverDBus(const std::string& absolute_path) {
  std::string address = SessionBusAddress();
  if (address.empty()) return false;
  GError* error = nullptr;
  GPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  char* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, &error);
  if (!uri) {
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return false;
  }
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(uri);
  bool shown = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return shown;
}

}  // namespace

base::Status Open(const std::string& target) {
  if (auto opened = RunOpener(target); !opened) {
    return base::Fail(opened.error().Wrap("could not open " + target));
  }
  return base::Ok();
}

base::Status Reveal(const std::string& path) {
  const std::string failed = "could not show " + path + " in the file manager";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    return base::Fail(err == ENOENT || err == ENOTDIR ? base::kNotFound : base::kGeneric,
                      failed + ": " + ErrnoText(err));
  }
  std::string absolute = path;
  if (!base::IsAbsPath(absolute)) {
    std::error_code ec;
    absolute = std::filesystem::absolute(path, ec).string();
    if (ec) return base::Fail(failed + ": " + ec.message());
  }
  absolute = base::CleanPath(absolute);
  if (ShowItemsOverDBus(absolute)) return base::Ok();
  if (auto opened = RunOpener(base::DirPath(absolute)); !opened) {
    return base::Fail(opened.error().Wrap(failed));
  }
  return base::Ok();
}

FileStat Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool SameCtime(const FileStat& a, const FileStat& b) {
  if (!a || !b) return true;
  return a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

bool Dataless(const FileStat&) { return false; }

bool LiesInside(std::string_view folder, std::string_view path) {
  if (!base::IsAbsPath(folder) || !base::IsAbsPath(path)) return false;
  if (base::CleanPath(folder) != folder || base::CleanPath(path) != path) return false;
  return path.size() > folder.size() && path.starts_with(folder) &&
         (folder == "/" || path[folder.size()] == '/');
}

base::Result<base::Fd> OpenInside(const std::string& folder, const std::string& path) {
  auto outside = [&] {
    return base::Fail(kOutsideFolder, fmt::format("{} is not inside its library folder", path));
  };
  auto failed = [&](int err) {
    return base::Fail(err == ENOENT || err == ENOTDIR ? base::kNotFound : base::kGeneric,
                      fmt::format("open {}: {}", path, ErrnoText(err)));
  };
  if (!LiesInside(folder, path)) return outside();
  std::vector<std::string_view> names;
  std::string_view rest = std::string_view(path).substr(folder == "/" ? 1 : folder.size() + 1);
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    names.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  names.push_back(rest);

  // The folder itself is followed wherever the person's path to it leads.
  base::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return failed(errno);
  // Whether `name` in `at` is a link, after an open refused it (a link to a folder gives ENOTDIR
  // with O_DIRECTORY, any link ELOOP).
  auto is_link = [](int at, const std::string& name) {
    struct stat st;
    return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  };
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    base::Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.open()) {
      const int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && is_link(dir.get(), name)) return outside();
      return failed(err);
    }
    dir = std::move(next);
  }
  // Non-blocking, so that a fifo or device in place of the file cannot stall the reader.
  const std::string name(names.back());
  base::Fd file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file.open()) {
    const int err = errno;
    if (err == ELOOP && is_link(dir.get(), name)) return outside();
    return failed(err);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(fmt::format("{} is not a regular file", path));
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
  return file;
}

base::Result<std::string> DataHome() {
  // The XDG rules: an unset, empty or relative $XDG_DATA_HOME is ignored.
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = getenv("HOME");
  std::string home_dir = home && *home ? home : "";
  if (home_dir.empty()) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
      home_dir = found->pw_dir;
    }
  }
  if (home_dir.empty()) {
    return base::Fail(base::kNotFound, "neither $XDG_DATA_HOME nor $HOME are defined");
  }
  return home_dir + "/.local/share";
}

}  // namespace platform
