// shell::Context: what the application service may ask of the desktop shell while it runs.
//
// The shell (app/shell) implements it; the application service, the menu and the appearance
// helper hold a pointer to it from the start hook on. Keeping the interface here, free of GTK,
// lets the service stay below the shell: only main.cpp joins the two.
//
// Every method may be called from any thread. Emit, the window operations and SetDarkAppearance
// queue their work on the main thread and return at once; the dialogs run on the main thread
// while the calling thread waits for the answer (never call them from the main thread itself).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One entry of a file dialog's type menu: "Backups" with {"*.zip"}.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

struct FileDialogOptions {
  std::string title;
  std::string default_directory;
  std::string default_filename;
  std::vector<FileFilter> filters;
};

enum class MessageKind { kInfo, kWarning, kError, kQuestion };

struct MessageDialogOptions {
  MessageKind kind = MessageKind::kWarning;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in the order shown; empty means one "OK"
  std::string default_button;        // pressed by Enter
  std::string cancel_button;         // answered when the dialog is closed without a choice
};

class Context {
 public:
  virtual ~Context() = default;

  // Sends the event `name` to the page, with `data` as its one value (a null `data` sends the
  // event without a value). Dropped while no page has loaded; never blocks, never fails.
  virtual void Emit(std::string_view name, const nlohmann::json& data) = 0;

  // Window and application.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Quit() = 0;
  // Follows the page's light or dark mode; remembered until the window exists.
  virtual void SetDarkAppearance(bool dark) = 0;

  // Native dialogs, transient for the window. Each answers the chosen path or button text, or an
  // empty text when the person cancelled.
  virtual std::string ChooseFolder(const FileDialogOptions& options) = 0;
  virtual std::string OpenFile(const FileDialogOptions& options) = 0;
  virtual std::string SaveFile(const FileDialogOptions& options) = 0;
  virtual std::string Message(const MessageDialogOptions& options) = 0;
};

}  // namespace shell
