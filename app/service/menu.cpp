/*
 * Builds the fixed menu model and carries out a click on one of its items. BuildMenu only produces
 * data, and the command string stored in an item is what later comes back to MenuClick, so the two
 * functions share no state and meet only in those strings. A click ends either in the shell's Quit
 * or in one event for the page.
 */
#include "menu.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "events.h"
#include "shell/context.h"

namespace app {

std::vector<Menu> BuildMenu() {
  std::vector<Menu> menus;
  menus.push_back({"", MenuRole::kApplication, {}});
  // An item written as {} has an empty label and so counts as a separator.
  menus.push_back({"File",
                   MenuRole::kNone,
                   {
                       {"Scan a Folder…", "cmdorctrl+o", "add-folder"},
                       {},
                       {"Settings…", "cmdorctrl+,", "settings"},
                       {},
                       {"Close Window", "cmdorctrl+w", std::string(kCloseWindowCommand)},
                   }});
  menus.push_back({"", MenuRole::kEdit, {}});
  menus.push_back({"View",
                   MenuRole::kNone,
                   {
                       {"Search", "cmdorctrl+f", "search"},
                       {},
                       {"Larger Thumbnails", "cmdorctrl+=", "zoom-in"},
                       {"Smaller Thumbnails", "cmdorctrl+-", "zoom-out"},
                   }});
  static constexpr std::pair<const char*, const char*> kScreens[] = {
      {"library", "Library"},     {"people", "People"}, {"tags", "Tags"},
      {"relations", "Relations"}, {"places", "Places"}, {"timeline", "Timeline"},
      {"scans", "Scans"},
  };
  Menu go{"Go", MenuRole::kNone, {}};
  // The position in kScreens decides the shortcut: index 0 gives "cmdorctrl+1" with
  // "screen:library", index 6 gives "cmdorctrl+7" with "screen:scans". Reordering the table
  // changes the keys.
  for (size_t i = 0; i < std::size(kScreens); ++i) {
    go.items.push_back({kScreens[i].second, "cmdorctrl+" + std::to_string(i + 1),
                        std::string("screen:") + kScreens[i].first});
  }
  go.items.push_back({});
  go.items.push_back({"Back", "cmdorctrl+[", "back"});
  menus.push_back(std::move(go));
  menus.push_back({"Photo",
                   MenuRole::kNone,
                   {
                       {"Add a Tag", "cmdorctrl+t", "tag"},
                       {"Show in Finder", "cmdorctrl+shift+r", "reveal"},
                   }});
  menus.push_back({"", MenuRole::kWindow, {}});
  menus.push_back({"Help", MenuRole::kNone, {{"Keyboard Shortcuts", "cmdorctrl+/", "shortcuts"}}});
  return menus;
}

void MenuClick(shell::Context* context, std::string_view command) {
  // Separators carry an empty command, so one that reaches this point is dropped here.
  if (context == nullptr || command.empty()) return;
  if (command == kCloseWindowCommand) {
    base::Log("menu", "Close Window");  // the shell's quit line follows: this says who asked
    context->Quit();
    return;
  }
  context->Emit(kEventMenu, nlohmann::json(std::string(command)));
}

}  // namespace app
