/*
 * Checks the menu model row by row and the effect of clicks, then the appearance calls, against a
 * fake shell. The model test flattens all menus into rows of four strings and compares them with a
 * table, so a change to an item, its key or its place must be made in the table too. The click and
 * appearance tests hand a RecordingContext to the functions and afterwards read what it collected.
 */
#include "menu.h"

#include <gtest/gtest.h>

#include <set>

#include "appearance.h"
#include "shell/context.h"

namespace app {
namespace {

// Records what the service asks of the shell; the real shell needs a display.
class RecordingContext : public shell::Context {
 public:
  // Name and data are copied, since the arguments need not outlive the call.
  void Emit(std::string_view name, const nlohmann::json& data) override {
    events.emplace_back(std::string(name), data);
  }
  void Show() override {}
  void Hide() override { ++hides; }
  void Quit() override { ++quits; }
  void SetDarkAppearance(bool dark) override { dark_calls.push_back(dark); }
  std::string ChooseFolder(const shell::FileDialogOptions&) override { return {}; }
  std::string OpenFile(const shell::FileDialogOptions&) override { return {}; }
  std::string SaveFile(const shell::FileDialogOptions&) override { return {}; }
  std::string Message(const shell::MessageDialogOptions&) override { return {}; }

  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<bool> dark_calls;
  int hides = 0;
  int quits = 0;
};

TEST(MenuTest, ModelListsEveryItemInOrder) {
  struct Row {
    const char* menu;
    const char* label;
    const char* accelerator;
    const char* command;
  };
  const std::vector<Row> want = {
      {"File", "Scan a Folder…", "cmdorctrl+o", "add-folder"},
      {"File", "", "", ""},
      {"File", "Settings…", "cmdorctrl+,", "settings"},
      {"File", "", "", ""},
      {"File", "Close Window", "cmdorctrl+w", "close-window"},
      {"View", "Search", "cmdorctrl+f", "search"},
      {"View", "", "", ""},
      {"View", "Larger Thumbnails", "cmdorctrl+=", "zoom-in"},
      {"View", "Smaller Thumbnails", "cmdorctrl+-", "zoom-out"},
      {"Go", "Library", "cmdorctrl+1", "screen:library"},
      {"Go", "People", "cmdorctrl+2", "screen:people"},
      {"Go", "Tags", "cmdorctrl+3", "screen:tags"},
      {"Go", "Relations", "cmdorctrl+4", "screen:relations"},
      {"Go", "Places", "cmdorctrl+5", "screen:places"},
      {"Go", "Timeline", "cmdorctrl+6", "screen:timeline"},
      {"Go", "Scans", "cmdorctrl+7", "screen:scans"},
      {"Go", "", "", ""},
      {"Go", "Back", "cmdorctrl+[", "back"},
      {"Photo", "Add a Tag", "cmdorctrl+t", "tag"},
      {"Photo", "Show in Finder", "cmdorctrl+shift+r", "reveal"},
      {"Help", "Keyboard Shortcuts", "cmdorctrl+/", "shortcuts"},
  };
  // These rows hold c_str() pointers into the strings of `menus`, so `menus` must stay alive and
  // unchanged until the last comparison.
  std::vector<Row> got;
  std::vector<std::string> tops;
  auto menus = BuildMenu();
  for (const auto& m : menus) {
    // Role menus have no label, so a marker stands in for them and keeps their position visible in
    // the list of tops.
    tops.push_back(m.role == MenuRole::kNone ? m.label : "<role>");
    for (const auto& item : m.items) {
      got.push_back(
          {m.label.c_str(), item.label.c_str(), item.accelerator.c_str(), item.command.c_str()});
    }
  }
  EXPECT_EQ(tops, (std::vector<std::string>{"<role>", "File", "<role>", "View", "Go", "Photo",
                                            "<role>", "Help"}));
  // This must stop the test on a mismatch, because the loop below indexes both lists up to
  // want.size().
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The fields are char pointers, so the text has to be compared; EXPECT_EQ would compare
    // addresses.
    EXPECT_STREQ(got[i].menu, want[i].menu) << i;
    EXPECT_STREQ(got[i].label, want[i].label) << i;
    EXPECT_STREQ(got[i].accelerator, want[i].accelerator) << i;
    EXPECT_STREQ(got[i].command, want[i].command) << i;
  }
  // The indices are the places of the "<role>" entries in the list above, which cannot tell one
  // role from another.
  EXPECT_EQ(menus[0].role, MenuRole::kApplication);
  EXPECT_EQ(menus[2].role, MenuRole::kEdit);
  EXPECT_EQ(menus[6].role, MenuRole::kWindow);

  // No two items share a key; plain Ctrl+R belongs to nobody.
  std::set<std::string> keys;
  for (const auto& m : menus) {
    for (const auto& item : m.items) {
      // Separators have no key; without this skip the second one would be reported as a duplicate
      // of the first.
      if (item.accelerator.empty()) continue;
      EXPECT_TRUE(keys.insert(item.accelerator).second) << item.accelerator;
    }
  }
  EXPECT_EQ(keys.count("cmdorctrl+r"), 0u);
}

TEST(MenuTest, ClicksEmitCommandsOnlyOnceTheContextExists) {
  MenuClick(nullptr, "search");  // before the start hook: nothing, and no crash

  RecordingContext context;
  MenuClick(&context, "search");
  MenuClick(&context, "screen:people");
  MenuClick(&context, kCloseWindowCommand);
  // Four clicks on a live context leave two events: the close command turns into a quit, and the
  // empty command is ignored.
  MenuClick(&context, "");

  ASSERT_EQ(context.events.size(), 2u);
  EXPECT_EQ(context.events[0].first, "menu");
  EXPECT_EQ(context.events[0].second, "search");
  EXPECT_EQ(context.events[1].second, "screen:people");
  // Close Window quits, as closing the window does: a hidden window has no way back.
  EXPECT_EQ(context.quits, 1);
  EXPECT_EQ(context.hides, 0);
}

TEST(AppearanceTest, PassesTheModeToTheShell) {
  // A null context must be tolerated; the two entries expected in dark_calls come from the later
  // calls alone.
  SetDarkAppearance(nullptr, true);
  RecordingContext context;
  SetDarkAppearance(&context, false);
  SetDarkAppearance(&context, true);
  EnablePictureInPicture(&context, 20);
  EXPECT_EQ(context.dark_calls, (std::vector<bool>{false, true}));
  // Neither the appearance calls nor EnablePictureInPicture may send the page an event.
  EXPECT_TRUE(context.events.empty());
}

}  // namespace
}  // namespace app
