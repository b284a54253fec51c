/*
 * Checks the shell helpers that turn plain input into a plain answer: scripted dialog replies,
 * application ids, menu accelerators, dark theme lookup and the start folder of choosers. Dialog
 * scripts, theme trees and picture folders are real files in temporary folders, while ids and
 * accelerators are worked out from strings alone. None of the tests opens a window; the
 * accelerator test does pass its results through GTK's own parser.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir.h"
#include "shell/shell.h"

namespace shell {
namespace {

class ScriptedDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Each call overwrites the same dialogs.json, so a script has to be loaded before the next one
  // is written. The temporary stream closes at the end of its statement, so the text is on disk
  // when the path is returned.
  std::string Write(const std::string& text) {
    auto path = dir_.Join("dialogs.json");
    std::ofstream(path) << text;
    return path;
  }
  base::TempDir dir_;
};

TEST_F(ScriptedDialogsTest, AnswersInOrderPerKindThenCancels) {
  auto dialogs = ScriptedDialogs::Load(
      Write(R"({"folder": ["/photos/a", "/photos/b"], "message": ["Reset"], "save": []})"));
  ASSERT_TRUE(dialogs) << dialogs.error().message();
  // Each kind keeps its own place: the "message" answer taken between the two folders does not
  // move the folder list on. A used-up list, an empty one ("save") and a kind the script never
  // names ("open") all give nullopt.
  EXPECT_EQ((*dialogs)->Next("folder"), "/photos/a");
  EXPECT_EQ((*dialogs)->Next("message"), "Reset");
  EXPECT_EQ((*dialogs)->Next("folder"), "/photos/b");
  EXPECT_EQ((*dialogs)->Next("folder"), std::nullopt);
  EXPECT_EQ((*dialogs)->Next("save"), std::nullopt);
  EXPECT_EQ((*dialogs)->Next("open"), std::nullopt);
}

// A native dialog answers bytes; the script spells those that are not UTF-8 as the page does.
TEST_F(ScriptedDialogsTest, AnswersNameBytesThatAreNotUtf8AsThePageSpellsThem) {
  auto dialogs =
      ScriptedDialogs::Load(Write(R"({"folder": ["/photos/caf\udce9", "/photos/café"]})"));
  ASSERT_TRUE(dialogs) << dialogs.error().message();
  EXPECT_EQ((*dialogs)->Next("folder"), "/photos/caf\xE9");
  EXPECT_EQ((*dialogs)->Next("folder"), "/photos/caf\xC3\xA9");
}

TEST_F(ScriptedDialogsTest, BadFilesAreErrors) {
  const char* bad[] = {"[]", "{\"folder\": \"/x\"}", "{\"folder\": [1]}", "not json", "",
                       R"({"folder": ["/photos/\ud800"]})"};
  for (const char* text : bad) {
    auto dialogs = ScriptedDialogs::Load(Write(text));
    EXPECT_FALSE(dialogs) << text;
  }
  EXPECT_FALSE(ScriptedDialogs::Load(dir_.Join("absent.json")));
}

TEST(ApplicationIdTest, OneIdPerDataFolder) {
  EXPECT_EQ(ApplicationId("/home/a/.local/share/Quelma", true), "io.quelma.Quelma");
  std::string a = ApplicationId("/tmp/lib-a", false);
  EXPECT_NE(a, ApplicationId("/tmp/lib-b", false));
  // The id follows the folder and not its spelling: a trailing slash or a "/./" must not yield a
  // second id for the same data.
  EXPECT_EQ(a, ApplicationId("/tmp/lib-a/", false));
  EXPECT_EQ(a, ApplicationId("/tmp/./lib-a", false));
  EXPECT_TRUE(g_application_id_is_valid(a.c_str())) << a;
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

TEST(MenuAcceleratorTest, ShortcutsBecomeAcceleratorsGtkReads) {
  // GTK wants punctuation by key name, such as "comma" for ",". In "cmdorctrl++" the last plus is
  // the key itself, so splitting at every plus would lose it.
  struct Case {
    const char* shortcut;
    const char* accelerator;
    guint keyval;
    GdkModifierType mods;
  } cases[] = {
      {"cmdorctrl+o", "<Control>o", GDK_KEY_o, GDK_CONTROL_MASK},
      {"cmdorctrl+,", "<Control>comma", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"cmdorctrl+=", "<Control>equal", GDK_KEY_equal, GDK_CONTROL_MASK},
      {"cmdorctrl+-", "<Control>minus", GDK_KEY_minus, GDK_CONTROL_MASK},
      {"cmdorctrl+7", "<Control>7", GDK_KEY_7, GDK_CONTROL_MASK},
      {"cmdorctrl+[", "<Control>bracketleft", GDK_KEY_bracketleft, GDK_CONTROL_MASK},
      {"cmdorctrl+/", "<Control>slash", GDK_KEY_slash, GDK_CONTROL_MASK},
      {"cmdorctrl+shift+r", "<Control><Shift>r", GDK_KEY_r,
       GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
      {"cmdorctrl++", "<Control>plus", GDK_KEY_plus, GDK_CONTROL_MASK},
  };
  for (const auto& c : cases) {
    std::string accel = GtkAccelerator(c.shortcut);
    EXPECT_EQ(accel, c.accelerator) << c.shortcut;
    guint keyval = 0;
    GdkModifierType mods{};
    // GTK sets both results to zero when it cannot parse the text, so comparing them shows that
    // the accelerator is readable as well as spelled as expected.
    gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
    EXPECT_EQ(keyval, c.keyval) << c.shortcut;
    EXPECT_EQ(mods, c.mods) << c.shortcut;
  }
  // Plain Ctrl+R is not Show in Finder's shortcut.
  EXPECT_NE(GtkAccelerator("cmdorctrl+r"), GtkAccelerator("cmdorctrl+shift+r"));
  // Each of these must give an empty text and not a partial accelerator: no key at all, an unknown
  // key, a modifier after the key, an unknown modifier, or a key outside ASCII.
  for (const char* odd :
       {"", "cmdorctrl", "cmdorctrl+", "cmdorctrl+f1x", "o+cmdorctrl", "hyper+o", "cmdorctrl+é"}) {
    EXPECT_EQ(GtkAccelerator(odd), "") << odd;
  }
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

TEST(ThemeTest, DarkVariantsAreFoundWhereGtkLooks) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto touch = [&](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(dir.Join(path)).parent_path());
    std::ofstream(dir.Join(path)) << "/* theme */";
  };
  // Arc and Numix sit in different search folders and under different GTK 3 version folders, so
  // both have to be searched. Adwaita is not created at all, yet must be found, as GTK carries it
  // built in.
  touch("user/Arc/gtk-3.0/gtk-dark.css");
  touch("system/Numix/gtk-3.24/gtk-dark.css");
  touch("system/Plain/gtk-3.0/gtk.css");
  touch("system/Gtk2Only/gtk-2.0/gtk-dark.css");
  const std::vector<std::string> dirs = {dir.Join("user"), dir.Join("system")};
  for (const char* name : {"Adwaita", "Arc", "Numix"})
    EXPECT_TRUE(ThemeHasDarkVariant(name, dirs)) << name;
  // "../user/Arc" would reach a dark file that really exists if it were joined to a search folder,
  // so it has to be refused for its form.
  for (const char* name : {"Plain", "Gtk2Only", "Missing", "", "../user/Arc"}) {
    EXPECT_FALSE(ThemeHasDarkVariant(name, dirs)) << name;
  }
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

TEST(ChooserStartFolderTest, FolderChoosersStartInPicturesOthersAtHome) {
  base::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string home = dir.Join("home");
  const std::string pictures = dir.Join("home/Pictures");
  std::filesystem::create_directories(pictures);
  // Never created, so the chooser must notice that the configured folder is absent and fall back
  // to home.
  const std::string missing = dir.Join("home/Bilder");
  // `pictures` is a bare pointer because null (nothing configured) and "" are separate cases. The
  // pointers refer to the strings above, which must outlive the table.
  struct Case {
    const char* name;
    const char* kind;
    const char* pictures;
    std::string want;
  } cases[] = {
      {"a folder chooser with a pictures folder", "folder", pictures.c_str(), pictures},
      {"no pictures folder configured", "folder", nullptr, home},
      {"an empty setting", "folder", "", home},
      {"the pictures folder set to home", "folder", home.c_str(), home},
      {"a pictures folder that does not exist", "folder", missing.c_str(), home},
      {"a file chooser", "open", pictures.c_str(), home},
      {"a save dialog", "save", pictures.c_str(), home},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooserStartFolder(c.kind, home, c.pictures), c.want) << c.name;
}

}  // namespace
}  // namespace shell
