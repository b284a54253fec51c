#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir.h"
#include "shell/shell.h"

namespace shell {
namespace {

class ScriptedDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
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
  EXPECT_EQ((*dialogs)->Next("folder"), "/photos/a");
  EXPECT_EQ((*dialogs)->Next("message"), "Reset");
  EXPECT_EQ((*dialogs)->Next("folder"), "/photos/b");
  EXPECT_EQ((*dialogs)->Next("folder"), std::nullopt);
  EXPECT_EQ((*dialogs)->Next("save"), std::nullopt);
  EXPECT_EQ((*dialogs)->Next("open"), std::nullopt);
}

TEST_F(ScriptedDialogsTest, BadFilesAreErrors) {
  const char* bad[] = {"[]", "{\"folder\": \"/x\"}", "{\"folder\": [1]}", "not json", ""};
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
  EXPECT_EQ(a, ApplicationId("/tmp/lib-a/", false));
  EXPECT_EQ(a, ApplicationId("/tmp/./lib-a", false));
  EXPECT_TRUE(g_application_id_is_valid(a.c_str())) << a;
}

}  // namespace
}  // namespace shell
