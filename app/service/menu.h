// The application menu: its model (menus, items, accelerators, page commands) and what a click on
// an item does.
//
// Every item but "Close Window" sends its command name to the page as the event "menu"; "Close
// Window" quits, as closing the window does on Linux (a hidden frameless window would leave
// nothing on screen and no way back; interrupted scans resume at the next start). A click before
// the shell's start hook has handed the service its context does nothing.
//
// On Linux the window is frameless, so there is no menu bar: the shell shows the menus as a
// native popup menu under the menu button of the page's title bar (window.showMenu), and makes
// every shortcut an accelerator of the window, which takes the key before the page sees it and
// sends the item's "menu" event instead. The role menus (application, edit, window) are the
// macOS shell's own and have no counterpart there.
//
// The model is built once and is constant afterwards; MenuClick may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Context;
}

namespace app {

enum class MenuRole {
  kNone,         // an ordinary menu of our own
  kApplication,  // the shell's standard menus, made by role
  kEdit,
  kWindow,
};

// The command of "Close Window": handled natively, never sent to the page.
inline constexpr std::string_view kCloseWindowCommand = "close-window";

struct MenuItem {
  std::string label;        // empty for a separator
  std::string accelerator;  // "cmdorctrl+o", "cmdorctrl+shift+r"; keys in lower case
  std::string command;      // the page command, or kCloseWindowCommand
  bool separator() const { return label.empty(); }
};

struct Menu {
  std::string label;  // empty for a role menu
  MenuRole role = MenuRole::kNone;
  std::vector<MenuItem> items;
};

// The top-level menus in order: application (role), "File", edit (role), "View", "Go", "Photo",
// window (role), "Help".
std::vector<Menu> BuildMenu();

// The click on an item with this command: emits "menu" with the command, or quits for
// kCloseWindowCommand. Does nothing while `context` is null (before the start hook ran).
void MenuClick(shell::Context* context, std::string_view command);

}  // namespace app
