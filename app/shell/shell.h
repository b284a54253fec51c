// shell::Shell: our desktop shell on GTK 3 and WebKitGTK: one window showing the page, the
// bridge through which the page calls the bound operations of `App`, events to the page, the
// page's own `quelma://` scheme, the loopback media server and the native dialogs.
//
// Life of a run, all on the main thread:
//   auto shell = Shell::Create(options);
//   if (shell->Register() == Instance::kSecondary) { shell->ActivatePrimary(); return 0; }
//   ... lock the data folder, open the library ...
//   shell->Bind("Jobs", handler);            // the bound operations
//   shell->Run();                             // start hook, loop, then the stop hook
//
// A second launch for the same data folder finds the first through the session bus, presents
// its window and ends. Without a session bus every launch is a primary one and the data-folder
// lock refuses the second, which says so in a dialog (ShowStartFailure).
//
// Bound calls: the page posts {method, args}; each call runs on a thread of its own; its result
// goes back on the main thread as JSON text (the page parses it), or its error text as a
// rejection. Unknown methods and malformed calls are answered with an error. Calls in flight are
// counted, and Run waits for them before it calls the stop hook.
//
// Thread-safety: Bind before Run; the shell::Context methods from any thread; the rest on the
// main thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/context.h"
#include "shell/http.h"

namespace shell {

// A bound operation: `args` is the JSON array of the page's arguments, in order (empty when it
// passed none). The result is sent to the page as JSON; the error's message becomes the text the
// page's promise rejects with. Runs on a thread of its own; an exception counts as a failure.
using Method = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;

// The application menu as the shell shows it: menus of items, each item sending a command name
// to `Options::on_menu` when chosen from the menu or by its accelerator.
struct MenuItem {
  std::string label;        // empty for a separator
  std::string accelerator;  // "cmdorctrl+shift+r"; keys in lower case; empty for none
  std::string command;
};
struct MenuGroup {
  std::string label;
  std::vector<MenuItem> items;
};

// The GTK accelerator of a "cmdorctrl+shift+r" shortcut ("<Control><Shift>r"); empty when a part
// is not understood.
std::string GtkAccelerator(std::string_view shortcut);

// Whether GTK finds a dark variant of the theme `name`: Adwaita's is built in, others need a
// gtk-3.x/gtk-dark.css in one of `theme_dirs` (the folders GTK searches for themes).
bool ThemeHasDarkVariant(const std::string& name, const std::vector<std::string>& theme_dirs);

struct Options {
  std::string title = "Quelma";
  std::string application_id = "io.quelma.Quelma";
  int width = 1280;
  int height = 820;
  int min_width = 960;
  int min_height = 600;
  bool start_hidden = false;
  // The program's request handler, asked first for every request of the page's scheme and of
  // the media server.
  AssetHandler assets;
  // The application menu: shown by the page's menu button (window.showMenu), its accelerators
  // active in the window. `on_menu` runs on the main thread with the chosen item's command.
  std::vector<MenuGroup> menu;
  std::function<void(const std::string& command)> on_menu;
  // Run on the main thread once the window exists, with the shell as the context.
  std::function<void(Context&)> on_start;
  // Run on the main thread after the loop has ended and every call has returned.
  std::function<void()> on_stop;
  // Test harness: let WebKitWebDriver drive the window.
  bool automation = false;
  // Test harness: a JSON file of scripted dialog answers ({"folder": ["/x"], "save": [...],
  // "open": [...], "message": ["OK"]}); each dialog takes the next answer of its kind, or
  // cancels when none is left.
  std::string scripted_dialogs;
};

enum class Instance { kPrimary, kSecondary };

class Shell final : public Context {
 public:
  // Initialises nothing that needs a display yet. Failure: the scripted dialogs file unreadable.
  static base::Result<std::unique_ptr<Shell>> Create(Options options);
  ~Shell() override;

  // Claims the application id on the session bus.
  Instance Register();
  // Asks the running primary instance to present its window.
  void ActivatePrimary();

  void Bind(std::string name, Method method);

  // Builds the window, runs the start hook and the loop until Quit (closing the window, the
  // page's quit, SIGTERM and SIGINT all quit, each logged with what asked), then waits for calls
  // in flight and runs the stop hook. While it runs, a page that stops answering for 10 s has
  // its process ended, and a page whose process ended is loaded again at the address it had.
  // Failure: the display or the media server could not be opened.
  base::Status Run();

  // Calls of the page still running.
  int CallsInFlight() const;

  // shell::Context.
  void Emit(std::string_view name, const nlohmann::json& data) override;
  void Show() override;
  void Hide() override;
  void Quit() override;
  void SetDarkAppearance(bool dark) override;
  std::string ChooseFolder(const FileDialogOptions& options) override;
  std::string OpenFile(const FileDialogOptions& options) override;
  std::string SaveFile(const FileDialogOptions& options) override;
  std::string Message(const MessageDialogOptions& options) override;

  struct Impl;

 private:
  explicit Shell(Options options);

  std::unique_ptr<Impl> impl_;
};

// The folder a file chooser without a default folder opens in: the pictures folder for a folder
// chooser (`kind` "folder") when `pictures` names an existing folder other than home, else `home`.
std::string ChooserStartFolder(std::string_view kind, const std::string& home,
                               const char* pictures);

// Tells the person, in a native message dialog, that the program could not start and why:
// started from the desktop's menu, nobody sees standard error. Returns false without a display.
// Runs its own loop until the dialog is closed; call it only when no Shell runs.
bool ShowStartFailure(const std::string& message);

// The application id for a data folder: the plain id for the default folder, and one of its
// own for any other folder, so that two libraries can run side by side.
std::string ApplicationId(const std::string& data_dir, bool default_folder);

// Scripted dialog answers: the next answer of `kind`, or nullopt when none is left. Parsing
// failures are errors with the file's name.
class ScriptedDialogs {
 public:
  static base::Result<std::unique_ptr<ScriptedDialogs>> Load(const std::string& path);
  std::optional<std::string> Next(const std::string& kind);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;  // guarded by mu_
};

}  // namespace shell
