#include "shell/shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/path_text.h"
#include "shell/assets.h"
#include "shell/media_server.h"
#include "shell/runtime_script.h"

// A GInputStream over a slice of an open file, read with pread: the page's scheme streams
// videos and originals through it instead of reading them whole.
struct QuelmaSliceStream {
  GInputStream parent;
  int fd;
  gint64 offset;
  gint64 remaining;
};
struct QuelmaSliceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QuelmaSliceStream, quelma_slice_stream, G_TYPE_INPUT_STREAM)

static gssize quelma_slice_stream_read(GInputStream* stream, void* buffer, gsize count,
                                       GCancellable*, GError** error) {
  auto* self = reinterpret_cast<QuelmaSliceStream*>(stream);
  if (self->remaining <= 0 || self->fd < 0) return 0;
  gsize want = static_cast<gsize>(std::min<gint64>(self->remaining, static_cast<gint64>(count)));
  ssize_t n;
  do {
    n = pread(self->fd, buffer, want, self->offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s", std::strerror(e));
    return -1;
  }
  if (n == 0) self->remaining = 0;  // the file shrank: end early
  self->offset += n;
  self->remaining -= n;
  return n;
}

static gboolean quelma_slice_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QuelmaSliceStream*>(stream);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void quelma_slice_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QuelmaSliceStream*>(object);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(quelma_slice_stream_parent_class)->finalize(object);
}

static void quelma_slice_stream_class_init(QuelmaSliceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = quelma_slice_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = quelma_slice_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = quelma_slice_stream_close;
}

static void quelma_slice_stream_init(QuelmaSliceStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

namespace shell {

namespace {

constexpr const char* kScheme = "quelma";
constexpr const char* kPageAddress = "quelma://app/";

// Queues `fn` for the main thread (the default main context). Always queued, never run in
// place: a caller on another thread must not run GTK code while the main thread is busy.
void OnMain(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string JsonText(const nlohmann::json& value) { return base::PageJsonText(value); }

bool IsExternalAddress(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const char* host = g_uri_get_host(uri);
  bool ok = (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
  g_uri_unref(uri);
  return ok;
}

// Opens an http(s) address in the person's browser: xdg-open with the address as its one
// argument, no shell, our descriptors closed; the child is reaped when it ends.
void OpenInBrowser(const std::string& address) {
  if (!IsExternalAddress(address)) {
    base::Log("shell", "refused to open {:?}", address);
    return;
  }
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(address.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(
          nullptr, argv, nullptr,
          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
          nullptr, nullptr, &pid, &error)) {
    base::Log("shell", "open {}: {}", address, error->message);
    g_error_free(error);
    return;
  }
  g_child_watch_add(
      pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
}

// A fixed set of threads for the page's asset requests: a grid of photos asks for hundreds of
// thumbnails at once, which must not become hundreds of threads.
class AssetWorkers {
 public:
  explicit AssetWorkers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~AssetWorkers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    threads_.clear();  // joins after the queue has drained
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void Loop() {
    while (true) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::jthread> threads_;
};

// How long the page may leave the watchdog's question unanswered before its process is ended and
// the page loaded again: a page stuck inside the web engine (its media pipeline has deadlocked
// before now) draws nothing, its own window buttons included, and never recovers by itself.
constexpr gint64 kPageSilenceLimit = 10 * G_USEC_PER_SEC;
constexpr guint kPingSeconds = 2;

// SIGTERM and SIGINT: the handler only notes the signal and who sent it and wakes the loop
// through a pipe; the loop logs the sender and quits. Nothing else is safe inside a handler.
struct SignalNote {
  int signal;
  pid_t sender;  // 0 when the kernel or a terminal sent it
};
int quit_pipe[2] = {-1, -1};

void NoteQuitSignal(int signal, siginfo_t* info, void*) {
  int saved = errno;
  SignalNote note{signal, 0};
  if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE)) {
    note.sender = info->si_pid;
  }
  if (quit_pipe[1] >= 0) {
    ssize_t n = write(quit_pipe[1], &note, sizeof note);
    (void)n;  // a full pipe already holds a quit
  }
  errno = saved;
}

// "SIGTERM from process 4242 (systemd)", for the log line that says why the program quit.
std::string DescribeSignal(const SignalNote& note) {
  std::string text = note.signal == SIGINT    ? "SIGINT"
                     : note.signal == SIGTERM ? "SIGTERM"
                                              : fmt::format("signal {}", note.signal);
  if (note.sender <= 0) return text + " from the terminal or the system";
  std::string name;
  std::ifstream comm(fmt::format("/proc/{}/comm", note.sender));
  std::getline(comm, name);
  return fmt::format("{} from process {}{}", text, note.sender,
                     name.empty() ? "" : fmt::format(" ({})", name));
}

}  // namespace

std::string ChooserStartFolder(std::string_view kind, const std::string& home,
                               const char* pictures) {
  // GTK opens a chooser without a folder on "Recent", where a folder cannot even be selected.
  if (kind == "folder" && pictures != nullptr && *pictures != '\0' && home != pictures &&
      g_file_test(pictures, G_FILE_TEST_IS_DIR)) {
    return pictures;
  }
  return home;
}

namespace {

std::string StartFolderFor(std::string_view kind, const FileDialogOptions& options) {
  if (!options.default_directory.empty()) return options.default_directory;
  return ChooserStartFolder(kind, g_get_home_dir(),
                            g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
}

// Sends the key press and release of a GTK accelerator ("<Control>2", "Escape") to the menu
// holding the keyboard, else to the window, as the display delivers them.
bool PressKeys(GtkWindow* window, const std::string& keys) {
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(keys.c_str(), &keyval, &mods);
  if (keyval == 0 || window == nullptr) return false;
  GtkWidget* target = gtk_grab_get_current();
  GdkWindow* gdk_window =
      gtk_widget_get_window(target ? gtk_widget_get_toplevel(target) : GTK_WIDGET(window));
  if (gdk_window == nullptr) return false;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* entries = nullptr;
  gint n = 0;
  guint16 keycode = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries,
                                        &n) &&
      n > 0) {
    keycode = static_cast<guint16>(entries[0].keycode);
  }
  g_free(entries);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return true;
}

}  // namespace

namespace {

// The folders GTK 3 looks for themes in, in its order.
std::vector<std::string> ThemeDirs() {
  std::vector<std::string> dirs = {std::string(g_get_user_data_dir()) + "/themes",
                                   std::string(g_get_home_dir()) + "/.themes"};
  for (const char* const* d = g_get_system_data_dirs(); *d != nullptr; ++d) {
    dirs.push_back(std::string(*d) + "/themes");
  }
  return dirs;
}

}  // namespace

bool ThemeHasDarkVariant(const std::string& name, const std::vector<std::string>& theme_dirs) {
  if (name == "Adwaita") return true;
  if (name.empty() || name.find('/') != std::string::npos) return false;
  for (const auto& dir : theme_dirs) {
    std::string folder = dir + "/" + name;
    GDir* listing = g_dir_open(folder.c_str(), 0, nullptr);
    if (listing == nullptr) continue;
    bool found = false;
    while (const char* entry = g_dir_read_name(listing)) {
      if (std::string_view(entry).starts_with("gtk-3.") &&
          g_file_test((folder + "/" + entry + "/gtk-dark.css").c_str(), G_FILE_TEST_IS_REGULAR)) {
        found = true;
        break;
      }
    }
    g_dir_close(listing);
    if (found) return true;
  }
  return false;
}

std::string GtkAccelerator(std::string_view shortcut) {
  std::string out;
  std::string key;
  while (!shortcut.empty()) {
    // "+" is a separator unless it is the key itself ("cmdorctrl++").
    size_t plus = shortcut.find('+', 1);
    std::string_view part = shortcut.substr(0, plus);
    shortcut = plus == std::string_view::npos ? std::string_view() : shortcut.substr(plus + 1);
    if (!key.empty()) return {};  // a key must come last
    if (part == "cmdorctrl" || part == "ctrl" || part == "control") {
      out += "<Control>";
    } else if (part == "shift") {
      out += "<Shift>";
    } else if (part == "alt" || part == "option") {
      out += "<Alt>";
    } else {
      static const std::map<std::string_view, std::string_view> kNames = {
          {",", "comma"},        {"=", "equal"},      {"-", "minus"},      {"[", "bracketleft"},
          {"]", "bracketright"}, {"/", "slash"},      {".", "period"},     {";", "semicolon"},
          {"+", "plus"},         {"\\", "backslash"}, {"'", "apostrophe"}, {"`", "grave"},
      };
      if (auto it = kNames.find(part); it != kNames.end()) {
        key = it->second;
      } else if (part.size() == 1 &&
                 ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= '0' && part[0] <= '9'))) {
        key = part;
      } else {
        return {};
      }
    }
  }
  if (key.empty()) return {};
  return out + key;
}

struct Shell::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  Shell* self = nullptr;
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;    // owned by the application
  WebKitWebView* view = nullptr;  // owned by the window
  WebKitWebContext* web_context = nullptr;
  std::unique_ptr<MediaServer> media;
  std::unique_ptr<ScriptedDialogs> dialogs;
  std::unique_ptr<AssetWorkers> asset_workers;  // from Run until every request is answered
  std::atomic<bool> page_ready{false};          // written on the main thread
  std::atomic<bool> quitting{false};
  bool started = false;  // main thread
  // Main thread: the appearance asked for; the window starts dark until the page says otherwise.
  std::optional<bool> dark = true;
  std::optional<std::string> desktop_theme;  // main thread: the theme the desktop set
  GtkDialog* open_dialog = nullptr;          // main thread: the native dialog being shown, if any
  guint signal_watch = 0;                    // main thread: reads the quit signals' pipe
  // The page's watchdog, main thread: the last time the page's process answered (or was given a
  // fresh start), and whether it has been ended for not answering.
  guint watchdog = 0;
  gint64 page_alive_at = 0;
  gint64 last_tick = 0;
  bool page_ended_by_watchdog = false;
  bool recovering = false;  // the page is loading again after its process ended

  mutable std::mutex mu;
  std::condition_variable calls_done;
  int calls_in_flight = 0;                // guarded by mu
  std::map<std::string, Method> methods;  // guarded by mu

  GMenu* menu_model = nullptr;  // main thread: the application menu, built once

  void BuildWindow();
  void BuildMenu();
  void QuitFor(const std::string& why);
  void Ping();
  void PageEnded(WebKitWebProcessTerminationReason reason);
  void ShowMenu(const GdkRectangle& below);
  void ApplyAppearance();
  void HandleAppCall(JSCValue* value, WebKitScriptMessageReply* reply);
  void HandleShellCall(JSCValue* value, WebKitScriptMessageReply* reply);
  void HandleScheme(WebKitURISchemeRequest* request);
  // `shown` describes the dialog for the log of scripted answers.
  std::string RunDialog(const std::string& kind, const std::string& shown,
                        std::function<std::string()> run);
};

namespace {

// Parses a posted call: the text {"method": "...", "args": [...]}.
base::Result<std::pair<std::string, nlohmann::json>> ParseCall(JSCValue* value) {
  if (!jsc_value_is_string(value)) return base::Fail("malformed call");
  char* text = jsc_value_to_string(value);
  auto parsed = base::ParsePageJson(text ? text : "");
  g_free(text);
  if (!parsed && parsed.error().Is(base::kInvalidText)) return base::Fail(parsed.error());
  nlohmann::json call = parsed ? std::move(*parsed) : nlohmann::json();
  if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
    return base::Fail("malformed call");
  }
  nlohmann::json args = call.value("args", nlohmann::json());
  if (args.is_null()) args = nlohmann::json::array();
  if (!args.is_array()) return base::Fail("malformed call");
  return std::pair{call["method"].get<std::string>(), std::move(args)};
}

void ReplyValue(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
  // The script engine copies the bytes into its own string before this returns.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* result = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

}  // namespace

void Shell::Impl::HandleAppCall(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto call = ParseCall(value);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().message().c_str());
    return;
  }
  Method method;
  {
    std::lock_guard lock(mu);
    if (auto it = methods.find(call->first); it != methods.end()) method = it->second;
    if (method) ++calls_in_flight;
  }
  // The journeys follow the page through its calls where no driver reaches it any more (after
  // the page's process was ended and loaded again).
  if (options.automation) base::Log("harness", "call {}", call->first.substr(0, 200));
  if (!method) {
    std::string name = call->first.substr(0, 200);
    webkit_script_message_reply_return_error_message(
        reply, fmt::format("unknown method {}", name).c_str());
    return;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::thread([this, reply, context, method = std::move(method), args = std::move(call->second),
               name = call->first]() mutable {
    base::Result<nlohmann::json> result = base::Fail("internal error");
    try {
      result = method(args);
    } catch (const std::exception& e) {
      base::Log("shell", "{}: {}", name, e.what());
      result = base::Fail(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      result = base::Fail("internal error");
    }
    // A result written as text already (a large list) goes back from its own bytes: a copy of
    // megabytes costs the answer time it has to wait for.
    nlohmann::json prepared;
    std::string text;
    bool ok = result.has_value();
    if (ok && base::PreparedText(*result)) {
      prepared = std::move(*result);
    } else if (ok) {
      try {
        text = JsonText(*result);
      } catch (const std::exception& e) {
        ok = false;
        result = base::Fail(fmt::format("internal error: {}", e.what()));
      }
    }
    // The message reaches the script engine as UTF-8 text: a path in it that is not UTF-8 is
    // written as the page shows such names.
    std::string error = ok ? std::string() : base::DisplayText(result.error().message());
    // The answer goes back, and the call stops counting, on the main thread.
    OnMain([this, reply, context, ok, prepared = std::move(prepared), text = std::move(text),
            error = std::move(error)] {
      if (ok) {
        ReplyValue(reply, context, base::PreparedText(prepared).value_or(text));
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      std::lock_guard lock(mu);
      --calls_in_flight;
      calls_done.notify_all();
    });
  }).detach();
}

void Shell::Impl::HandleShellCall(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto call = ParseCall(value);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().message().c_str());
    return;
  }
  const std::string& op = call->first;
  const nlohmann::json& args = call->second;
  JSCContext* context = jsc_value_get_context(value);
  nlohmann::json result;
  auto pointer = [](int& x, int& y) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    x = y = 0;
    if (device) gdk_device_get_position(device, nullptr, &x, &y);
  };
  if (op == "minimise") {
    gtk_window_iconify(window);
  } else if (op == "toggleMaximise") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (op == "isMaximised") {
    result = static_cast<bool>(gtk_window_is_maximized(window));
  } else if (op == "buttonLayout") {
    // The desktop's title-bar layout ("appmenu:minimize,maximize,close"), which GNOME hands to
    // GTK as this setting; the page draws its own buttons in that order.
    gchar* layout = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &layout, nullptr);
    result = layout ? std::string(layout) : std::string();
    g_free(layout);
  } else if (op == "quit") {
    QuitFor("the page asked");
  } else if (op == "hide") {
    self->Hide();
  } else if (op == "openExternal") {
    if (args.size() != 1 || !args[0].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return;
    }
    std::string address = args[0].get<std::string>();
    if (!IsExternalAddress(address)) {
      webkit_script_message_reply_return_error_message(reply, "only http and https addresses open");
      return;
    }
    OpenInBrowser(address);
  } else if (op == "startMove") {
    int x, y;
    pointer(x, y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "startResize") {
    static const std::map<std::string, GdkWindowEdge> kEdges = {
        {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
        {"e", GDK_WINDOW_EDGE_EAST},        {"w", GDK_WINDOW_EDGE_WEST},
        {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
        {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST},
    };
    auto edge = args.size() == 1 && args[0].is_string() ? kEdges.find(args[0].get<std::string>())
                                                        : kEdges.end();
    if (edge == kEdges.end()) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return;
    }
    int x, y;
    pointer(x, y);
    gtk_window_begin_resize_drag(window, edge->second, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "mediaBase") {
    result = media ? media->base() : "";
  } else if (op == "showMenu") {
    // The rectangle of the page's menu button, in the page's pixels; the menu opens below it.
    bool ok = args.size() == 4;
    for (const auto& a : args) ok = ok && a.is_number();
    if (!ok) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return;
    }
    const double zoom = view ? webkit_web_view_get_zoom_level(view) : 1.0;
    GdkRectangle below{static_cast<int>(args[0].get<double>() * zoom),
                       static_cast<int>(args[1].get<double>() * zoom),
                       std::max(1, static_cast<int>(args[2].get<double>() * zoom)),
                       std::max(1, static_cast<int>(args[3].get<double>() * zoom))};
    ShowMenu(below);
  } else if (op == "closeWindow" && options.automation) {
    // The test harness: what the desktop's close (a window manager's button, Alt+F4) sends.
    gtk_window_close(window);
  } else if (op == "pressKeys" && options.automation) {
    // The test harness: a key press as the display would deliver it to the window (or to the
    // menu that holds the keyboard), so that accelerators and menus see a real key event.
    if (args.size() != 1 || !args[0].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return;
    }
    if (!PressKeys(window, args[0].get<std::string>())) {
      webkit_script_message_reply_return_error_message(reply, "unknown keys");
      return;
    }
  } else {
    webkit_script_message_reply_return_error_message(
        reply, fmt::format("unknown method {}", op.substr(0, 200)).c_str());
    return;
  }
  ReplyValue(reply, context, JsonText(result));
}

void Shell::Impl::HandleScheme(WebKitURISchemeRequest* request) {
  if (!asset_workers) {  // shutting down
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "shutting down");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* decoded = g_uri_unescape_string(path ? path : "/", "/");
  req.path = decoded ? decoded : "";
  g_free(decoded);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      req.headers.push_back({name, value});
    }
  }
  g_object_ref(request);
  {
    std::lock_guard lock(mu);
    ++calls_in_flight;
  }
  asset_workers->Post([this, request, req = std::move(req)]() mutable {
    std::optional<Response> answer;
    if (!req.path.empty() && options.assets) {
      try {
        answer = options.assets(req);
      } catch (const std::exception& e) {
        base::Log("shell", "{}: {}", req.path, e.what());
      }
    }
    if (!answer) answer = EmbeddedFile(req);
    auto shared = std::make_shared<Response>(std::move(*answer));
    OnMain([this, request, shared] {
      Response& r = *shared;
      GInputStream* stream;
      gint64 length = r.head_only ? 0 : r.BodySize();
      if (r.file.open() && !r.head_only) {
        auto* slice =
            static_cast<QuelmaSliceStream*>(g_object_new(quelma_slice_stream_get_type(), nullptr));
        slice->fd = r.file.Release();
        slice->offset = r.offset;
        slice->remaining = r.length;
        stream = G_INPUT_STREAM(slice);
      } else {
        if (r.head_only) r.body.clear();
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
      }
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
      g_object_unref(stream);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& h : r.headers) {
        soup_message_headers_replace(headers, h.name.c_str(), h.value.c_str());
      }
      if (const std::string* type = r.Find("Content-Type")) {
        webkit_uri_scheme_response_set_content_type(response, type->c_str());
      }
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(request);
      std::lock_guard lock(mu);
      --calls_in_flight;
      calls_done.notify_all();
    });
  });
}

void Shell::Impl::BuildMenu() {
  if (options.menu.empty() || menu_model != nullptr) return;
  // One action with the command as its parameter; every item and accelerator names it.
  GSimpleAction* action = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->options.on_menu && parameter) {
                       impl->options.on_menu(g_variant_get_string(parameter, nullptr));
                     }
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);

  menu_model = g_menu_new();
  for (const MenuGroup& group : options.menu) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const MenuItem& item : group.items) {
      if (item.label.empty()) {
        close_section();
        continue;
      }
      GVariant* target = g_variant_new_string(item.command.c_str());
      char* detailed = g_action_print_detailed_name("app.menu", target);
      g_menu_append(section, item.label.c_str(), detailed);
      if (std::string accel = GtkAccelerator(item.accelerator); !accel.empty()) {
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(application, detailed, accels);
      } else if (!item.accelerator.empty()) {
        base::Log("shell", "menu {:?}: cannot read the shortcut {:?}", item.label,
                  item.accelerator);
      }
      g_free(detailed);
      g_variant_unref(g_variant_ref_sink(target));
    }
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(menu_model, group.label.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
}

void Shell::Impl::ShowMenu(const GdkRectangle& below) {
  if (menu_model == nullptr || window == nullptr || view == nullptr) return;
  GtkWidget* menu = gtk_menu_new_from_model(G_MENU_MODEL(menu_model));
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view), nullptr);
  // The menu goes with its closing.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         [](gpointer m) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(m));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(view)), &below,
                         GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void Shell::Impl::ApplyAppearance() {
  if (!dark || window == nullptr) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (!desktop_theme) {
    char* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    desktop_theme = name ? name : "Adwaita";
    g_free(name);
  }
  // A theme without a dark variant would leave GTK's own dialogs light beside a dark page: then
  // the built-in Adwaita, whose dark variant always exists, stands in while the page is dark.
  // High-contrast themes are kept as they are: they are chosen for a reason.
  std::string theme = *desktop_theme;
  if (*dark && !theme.starts_with("HighContrast") && !ThemeHasDarkVariant(theme, ThemeDirs())) {
    theme = "Adwaita";
  }
  char* current = nullptr;
  g_object_get(settings, "gtk-theme-name", &current, nullptr);
  if (current == nullptr || theme != current) {
    g_object_set(settings, "gtk-theme-name", theme.c_str(), nullptr);
  }
  g_free(current);
  g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
}

void Shell::Impl::BuildWindow() {
  web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      web_context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->HandleScheme(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(
        web_context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "Quelma");
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                             return static_cast<Impl*>(d)->view;
                           }),
                           data);
        }),
        this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kRuntimeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "app", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::app",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->HandleAppCall(value, reply);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(content, "script-message-with-reply-received::shell",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->HandleShellCall(value, reply);
                     return TRUE;
                   }),
                   this);

  view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
      "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  GdkRGBA background = {23 / 255.0, 21 / 255.0, 19 / 255.0, 0};
  webkit_web_view_set_background_color(view, &background);

  // The default context menu is off.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // No new windows; navigation stays on our scheme; http(s) links open in the browser.
  g_signal_connect(
      view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
        WebKitURIRequest* r = webkit_navigation_action_get_request(action);
        const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
        if (uri && IsExternalAddress(uri)) OpenInBrowser(uri);
        return nullptr;
      }),
      nullptr);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer) -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* r = webkit_navigation_action_get_request(action);
        std::string uri = r && webkit_uri_request_get_uri(r) ? webkit_uri_request_get_uri(r) : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (uri.starts_with("quelma:") || uri == "about:blank")) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        if (IsExternalAddress(uri) && webkit_navigation_action_is_user_gesture(action)) {
          OpenInBrowser(uri);
        } else if (!uri.empty()) {
          base::Log("shell", "blocked navigation to {:?}", uri.substr(0, 200));
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (event == WEBKIT_LOAD_STARTED) impl->page_ready = false;
                     if (event == WEBKIT_LOAD_FINISHED) {
                       impl->page_ready = true;
                       if (impl->recovering) base::Log("shell", "the page is back");
                       impl->recovering = false;
                     }
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer data) { static_cast<Impl*>(data)->PageEnded(reason); }),
                   this);
  page_alive_at = g_get_monotonic_time();
  watchdog = g_timeout_add_seconds(
      kPingSeconds,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->Ping();
        return G_SOURCE_CONTINUE;
      },
      this);

  GtkWidget* win = gtk_application_window_new(application);
  window = GTK_WINDOW(win);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, TRUE);
  // Translucent where a compositor makes that possible.
  if (GdkScreen* screen = gtk_widget_get_screen(win)) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
        visual && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
    }
  }
  // Closing the window quits, as the page's own close button does: a hidden window would leave
  // nothing on screen and no way back (interrupted scans resume at the next start). The window
  // itself goes at the end of Run, once every call has returned.
  g_signal_connect(win, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->QuitFor("the window was closed");
                     return TRUE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  ApplyAppearance();
  webkit_web_view_load_uri(view, kPageAddress);
  if (!options.start_hidden) gtk_window_present(window);
}

std::string Shell::Impl::RunDialog(const std::string& kind, const std::string& shown,
                                   std::function<std::string()> run) {
  if (dialogs) {
    // What a person would have seen, for the journeys that check it.
    base::Log("shell", "scripted {} dialog: {}", kind, shown);
    return dialogs->Next(kind).value_or("");
  }
  if (quitting) return {};
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  OnMain([this, done, run = std::move(run)] {
    done->set_value(quitting || window == nullptr ? std::string() : run());
  });
  return answer.get();
}

namespace {

GtkWidget* FileChooser(GtkWindow* parent, GtkFileChooserAction action, const FileDialogOptions& o,
                       const char* accept, std::string_view kind) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(o.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_current_folder(chooser, StartFolderFor(kind, o).c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!o.default_filename.empty()) {
      gtk_file_chooser_set_current_name(chooser, o.default_filename.c_str());
    }
  }
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return dialog;
}

// Runs a dialog to its answer. Quitting answers an open dialog with a cancel, so that neither the
// loop nor the call waiting for the dialog holds up shut-down.
int RunDialogWidget(GtkDialog*& slot, GtkWidget* dialog) {
  slot = GTK_DIALOG(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  slot = nullptr;
  return response;
}

std::string ChooserNote(std::string_view kind, const FileDialogOptions& options) {
  return fmt::format("{:?} in {}", options.title, StartFolderFor(kind, options));
}

std::string RunChooser(GtkDialog*& slot, GtkWidget* dialog) {
  std::string path;
  if (RunDialogWidget(slot, dialog) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return path;
}

}  // namespace

Shell::Shell(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->self = this;
}

Shell::~Shell() {
  if (impl_->menu_model) g_object_unref(impl_->menu_model);
  if (impl_->application) g_object_unref(impl_->application);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

base::Result<std::unique_ptr<Shell>> Shell::Create(Options options) {
  std::unique_ptr<Shell> shell(new Shell(std::move(options)));
  Impl& impl = *shell->impl_;
  if (!impl.options.scripted_dialogs.empty()) {
    impl.dialogs = TRY(ScriptedDialogs::Load(impl.options.scripted_dialogs));
  }
  const char* id = g_application_id_is_valid(impl.options.application_id.c_str())
                       ? impl.options.application_id.c_str()
                       : "io.quelma.Quelma";
  impl.application = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl.application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* i = static_cast<Impl*>(data);
                     // A second launch activates us: present the window we have.
                     if (i->window) gtk_window_present(i->window);
                   }),
                   &impl);
  return shell;
}

Instance Shell::Register() {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->application), nullptr, &error)) {
    base::Log("shell", "cannot register the application: {}", error->message);
    g_error_free(error);
    return Instance::kPrimary;
  }
  return g_application_get_is_remote(G_APPLICATION(impl_->application)) ? Instance::kSecondary
                                                                        : Instance::kPrimary;
}

void Shell::ActivatePrimary() {
  g_application_activate(G_APPLICATION(impl_->application));
  // Let the message reach the bus before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->application))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

void Shell::Bind(std::string name, Method method) {
  std::lock_guard lock(impl_->mu);
  impl_->methods[std::move(name)] = std::move(method);
}

int Shell::CallsInFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls_in_flight;
}

base::Status Shell::Run() {
  Impl& impl = *impl_;
  GApplication* app = G_APPLICATION(impl.application);
  if (!g_application_get_is_registered(app)) Register();
  if (gdk_display_get_default() == nullptr) {
    return base::Fail("cannot open the display");
  }
  auto media = MediaServer::Start(
      impl.options.assets ? impl.options.assets
                          : AssetHandler([](const Request&) { return std::optional<Response>(); }));
  if (!media) return base::Fail(media.error());
  impl.media = std::move(*media);
  impl.asset_workers =
      std::make_unique<AssetWorkers>(std::max(4u, std::thread::hardware_concurrency()));

  struct sigaction previous[2] = {};
  const int quit_signals[2] = {SIGTERM, SIGINT};
  bool signals_installed = false;
  if (pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action = {};
    action.sa_sigaction = NoteQuitSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 2; ++i) sigaction(quit_signals[i], &action, &previous[i]);
    signals_installed = true;
    impl.signal_watch = g_unix_fd_add(
        quit_pipe[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          SignalNote note;
          while (read(fd, &note, sizeof note) == static_cast<ssize_t>(sizeof note)) {
            static_cast<Impl*>(data)->QuitFor(DescribeSignal(note));
          }
          return G_SOURCE_CONTINUE;
        },
        &impl);
  } else {
    base::Log("shell", "cannot watch for SIGTERM and SIGINT: {}", std::strerror(errno));
  }
  // The window is built in the primary instance's first activation, which g_application_run
  // sends as it starts; later activations (a second launch) present it.
  g_application_hold(app);
  OnMain([&impl, this] {
    if (impl.window) return;
    impl.BuildMenu();
    impl.BuildWindow();
    if (impl.options.on_start && !impl.started) {
      impl.started = true;
      impl.options.on_start(*this);
    }
  });
  g_application_run(app, 0, nullptr);
  impl.quitting = true;
  // A signal from now on finds the program quitting already: the handler stays, the pipe takes it.
  if (impl.signal_watch != 0) g_source_remove(impl.signal_watch);
  impl.signal_watch = 0;
  if (impl.watchdog != 0) g_source_remove(impl.watchdog);
  impl.watchdog = 0;

  // Wait for the page's calls; their answers and any dialog they wait for need the loop.
  while (CallsInFlight() > 0) g_main_context_iteration(nullptr, TRUE);
  impl.asset_workers.reset();
  if (impl.options.on_stop) impl.options.on_stop();
  impl.page_ready = false;
  if (impl.window) {
    gtk_widget_destroy(GTK_WIDGET(impl.window));
    impl.window = nullptr;
    impl.view = nullptr;
  }
  impl.media.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (signals_installed) {
    for (int i = 0; i < 2; ++i) sigaction(quit_signals[i], &previous[i], nullptr);
    for (int& fd : quit_pipe) {
      close(fd);
      fd = -1;
    }
  }
  return base::Ok();
}

void Shell::Emit(std::string_view name, const nlohmann::json& data) {
  if (!impl_->page_ready) return;
  std::string text = data.is_null() ? std::string() : JsonText(data);
  OnMain([impl = impl_.get(), name = std::string(name), text = std::move(text)] {
    if (!impl->page_ready || impl->view == nullptr) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        impl->view, "if (window.quelmaShell) window.quelmaShell.deliver(name, text); return 0;", -1,
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);  // a page that went away meanwhile: dropped
        },
        nullptr);
  });
}

void Shell::Show() {
  OnMain([impl = impl_.get()] {
    if (impl->window) gtk_window_present(impl->window);
  });
}

void Shell::Hide() {
  OnMain([impl = impl_.get()] {
    if (impl->window) gtk_widget_hide(GTK_WIDGET(impl->window));
  });
}

void Shell::Quit() {
  OnMain([impl = impl_.get()] { impl->QuitFor("the program asked"); });
}

void Shell::Impl::QuitFor(const std::string& why) {
  // One line per request, so that a stop nobody expected can be traced to its sender.
  base::Log("shell", "quit: {}", why);
  quitting = true;
  if (open_dialog) gtk_dialog_response(open_dialog, GTK_RESPONSE_CANCEL);
  g_application_quit(G_APPLICATION(application));
}

void Shell::Impl::Ping() {
  if (view == nullptr || quitting) return;
  const gint64 now = g_get_monotonic_time();
  // A loop of ours that stalled (a slow machine, a debugger) says nothing about the page.
  static constexpr gint64 kLateTick = 3 * kPingSeconds * G_USEC_PER_SEC;
  if (last_tick != 0 && now - last_tick > kLateTick) page_alive_at = now;
  last_tick = now;
  if (page_ended_by_watchdog) return;  // its end is on the way
  if (now - page_alive_at > kPageSilenceLimit) {
    base::Log("shell", "the page has not answered for {} s: ending its process",
              (now - page_alive_at) / G_USEC_PER_SEC);
    page_ended_by_watchdog = true;
    webkit_web_view_terminate_web_process(view);
    return;
  }
  // WebKit notices an unresponsive page only during input or a load: ask it something trivial.
  webkit_web_view_evaluate_javascript(
      view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          static_cast<Impl*>(data)->page_alive_at = g_get_monotonic_time();
          g_object_unref(value);
        }
        if (error) g_error_free(error);
      },
      this);
}

void Shell::Impl::PageEnded(WebKitWebProcessTerminationReason reason) {
  const char* how = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded its memory limit"
                        : "was ended";
  page_ready = false;
  if (quitting || view == nullptr) {
    base::Log("shell", "the page's process {}", how);
    return;
  }
  recovering = true;
  // Loaded from the address it had, so the page comes back on the screen it showed.
  const char* uri = webkit_web_view_get_uri(view);
  std::string address =
      uri != nullptr && std::string_view(uri).starts_with("quelma:") ? uri : kPageAddress;
  base::Log("shell", "the page's process {}: loading {} again", how, address);
  OnMain([this, address] {
    if (quitting || view == nullptr) return;
    page_ended_by_watchdog = false;
    page_alive_at = g_get_monotonic_time();
    webkit_web_view_load_uri(view, address.c_str());
  });
}

void Shell::SetDarkAppearance(bool dark) {
  OnMain([impl = impl_.get(), dark] {
    impl->dark = dark;
    impl->ApplyAppearance();
  });
}

std::string Shell::ChooseFolder(const FileDialogOptions& options) {
  return impl_->RunDialog("folder", ChooserNote("folder", options), [impl = impl_.get(), options] {
    return RunChooser(impl->open_dialog,
                      FileChooser(impl->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options,
                                  "_Select", "folder"));
  });
}

std::string Shell::OpenFile(const FileDialogOptions& options) {
  return impl_->RunDialog("open", ChooserNote("open", options), [impl = impl_.get(), options] {
    return RunChooser(impl->open_dialog, FileChooser(impl->window, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                     options, "_Open", "open"));
  });
}

std::string Shell::SaveFile(const FileDialogOptions& options) {
  return impl_->RunDialog("save", ChooserNote("save", options), [impl = impl_.get(), options] {
    return RunChooser(impl->open_dialog, FileChooser(impl->window, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                     options, "_Save", "save"));
  });
}

std::string Shell::Message(const MessageDialogOptions& options) {
  return impl_->RunDialog(
      "message", fmt::format("{:?}", options.title), [impl = impl_.get(), options] {
        GtkMessageType type = GTK_MESSAGE_WARNING;
        switch (options.kind) {
          case MessageKind::kInfo:
            type = GTK_MESSAGE_INFO;
            break;
          case MessageKind::kWarning:
            type = GTK_MESSAGE_WARNING;
            break;
          case MessageKind::kError:
            type = GTK_MESSAGE_ERROR;
            break;
          case MessageKind::kQuestion:
            type = GTK_MESSAGE_QUESTION;
            break;
        }
        GtkWidget* dialog = gtk_message_dialog_new(impl->window, GTK_DIALOG_MODAL, type,
                                                   GTK_BUTTONS_NONE, "%s", options.title.c_str());
        if (!options.message.empty()) {
          gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                   options.message.c_str());
        }
        std::vector<std::string> buttons = options.buttons;
        if (buttons.empty()) buttons.push_back("OK");
        for (size_t i = 0; i < buttons.size(); ++i) {
          gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
          if (buttons[i] == options.default_button) {
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(i));
          }
        }
        int response = RunDialogWidget(impl->open_dialog, dialog);
        gtk_widget_destroy(dialog);
        if (response >= 0 && static_cast<size_t>(response) < buttons.size())
          return buttons[response];
        return options.cancel_button;
      });
}

bool ShowStartFailure(const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", "Quelma couldn’t start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quelma");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

std::string ApplicationId(const std::string& data_dir, bool default_folder) {
  if (default_folder) return "io.quelma.Quelma";
  char* absolute = g_canonicalize_filename(data_dir.c_str(), nullptr);
  std::string key = absolute ? absolute : data_dir;
  g_free(absolute);
  // FNV-1a: a stable short name for the folder; the bus only needs it distinct.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("io.quelma.Quelma.L{:016x}", h);
}

base::Result<std::unique_ptr<ScriptedDialogs>> ScriptedDialogs::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("scripted dialogs {}: cannot read", path));
  std::stringstream text;
  text << in.rdbuf();
  // Answers stand for the native dialog's bytes, so they are spelled as the page spells names.
  auto parsed = base::ParsePageJson(text.str());
  if (!parsed) {
    return base::Fail(fmt::format("scripted dialogs {}: {}", path, parsed.error().message()));
  }
  const nlohmann::json& j = *parsed;
  if (!j.is_object())
    return base::Fail(fmt::format("scripted dialogs {}: not a JSON object", path));
  auto out = std::make_unique<ScriptedDialogs>();
  for (const auto& [kind, list] : j.items()) {
    if (!list.is_array()) {
      return base::Fail(fmt::format("scripted dialogs {}: {} is not a list", path, kind));
    }
    for (const auto& answer : list) {
      if (!answer.is_string()) {
        return base::Fail(fmt::format("scripted dialogs {}: answers are texts", path));
      }
      out->answers_[kind].push_back(answer.get<std::string>());
    }
  }
  return out;
}

std::optional<std::string> ScriptedDialogs::Next(const std::string& kind) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(kind);
  if (it == answers_.end() || it->second.empty()) return std::nullopt;
  std::string answer = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return answer;
}

}  // namespace shell
