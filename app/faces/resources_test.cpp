/*
 * Tests the search for the resource folder in two halves. The candidate list is checked as plain
 * text, with made-up paths that need not exist, while the choice among candidates runs against
 * small folders built in a temporary directory. The files in them hold a single byte, because the
 * search looks at names, kinds, owners and modes and does not open a model or load the library.
 * Only the last test reads the real environment, through FindResources.
 */
#include "faces/resources.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "faces/test_models.h"

namespace faces {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the file is on disk when the call
// returns.
void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Makes a folder that HasAll accepts; SFace alone is enough as the embedder. Tests that need an
// incomplete folder start from this and remove a file.
void FillFolder(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* name : {kRuntimeLibrary, kDetectorModel, kSFaceModel}) Touch(folder / name);
}

// The comparison covers the from_walk flag too: false for the environment and program folders,
// true for the walk. The walk from "/a/b" gives three levels, "/a/b", "/a" and "/", with two
// folders each.
TEST(FaceResourceCandidatesTest, OrderFromEnvironmentBundleAndWorkingFolder) {
  auto got = ResourceCandidates("/env/res", "/opt/quelma/bin/quelma", "/a/b");
  std::vector<ResourceCandidate> want{
      {"/env/res", false},
      {"/opt/quelma/bin/../Resources", false},
      {"/opt/quelma/bin/../lib/quelma", false},
      {"/opt/quelma/bin/../resources/amd64", false},
      {"/opt/quelma/bin/../resources", false},
      {"/a/b/resources/amd64", true},
      {"/a/b/resources", true},
      {"/a/resources/amd64", true},
      {"/a/resources", true},
      {"/resources/amd64", true},
      {"/resources", true},
  };
  EXPECT_EQ(got, want);
}

// An empty environment value and an absent path each add no entry. "/" gives one level only, as
// the root is its own parent, and "/a/b/" must give the same six folders as "/a/b" would, with
// none repeated.
TEST(FaceResourceCandidatesTest, MissingPiecesAreLeftOut) {
  struct Case {
    std::string env;
    std::optional<std::string> exe, cwd;
    std::vector<std::string> want;
  } cases[] = {
      {"", std::nullopt, "/", {"/resources/amd64", "/resources"}},
      {"", "/x/quelma", std::nullopt,
       {"/x/../Resources", "/x/../lib/quelma", "/x/../resources/amd64", "/x/../resources"}},
      {"rel/res", std::nullopt, std::nullopt, {"rel/res"}},  // used unchanged
      {"", std::nullopt, "/a/b/", {"/a/b/resources/amd64", "/a/b/resources", "/a/resources/amd64",
                                   "/a/resources", "/resources/amd64", "/resources"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> folders;
    for (const auto& candidate : ResourceCandidates(c.env, c.exe, c.cwd)) {
      folders.push_back(candidate.folder);
    }
    EXPECT_EQ(folders, c.want) << c.env << " " << c.cwd.value_or("-");
  }
}

TEST(FaceFirstResourceFolderTest, PassesOverIncompleteFoldersAndCleansTheResult) {
  testing::TempDir dir;
  fs::path env = fs::path(dir.path()) / "env";
  fs::create_directories(env);
  Touch(env / kRuntimeLibrary);
  Touch(env / kDetectorModel);  // no embedder: passed over
  fs::path bundle = fs::path(dir.path()) / "app" / "Resources";
  FillFolder(bundle);
  // The file system resolves the ".." in the second candidate, so "bin" has to exist for the files
  // behind it to be found. The result is expected without ".." and without the final slash.
  fs::create_directories(fs::path(dir.path()) / "app" / "bin");
  auto got = FirstResourceFolder({{env.string(), false},
                                  {(fs::path(dir.path()) / "app/bin/../Resources/").string(), false}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bundle.string());
}

// The program finds its resources from where it lies, whatever the working folder: installed
// (/usr/bin/quelma with /usr/lib/quelma) and in the build tree (build/quelma beside resources/).
TEST(FaceFirstResourceFolderTest, FoundFromTheProgramsOwnPlaceInEachLayout) {
  struct Case {
    const char* name;
    const char* exe;        // below the layout's root
    const char* resources;  // below the layout's root
  } cases[] = {
      {"installed", "usr/bin/quelma", "usr/lib/quelma"},
      {"build tree", "build/quelma", "resources"},
      {"build tree with an architecture folder", "build/quelma", "resources/amd64"},
      {"application bundle", "Quelma.app/Contents/MacOS/quelma", "Quelma.app/Contents/Resources"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // The layout sits one level down, so that the walk up from "elsewhere", which tries <temporary
    // folder>/resources, cannot reach the build tree's resources folder by itself. A match must
    // therefore come from the program's path.
    const fs::path layout = fs::path(dir.path()) / "layout";
    FillFolder(layout / c.resources);
    // The program's folder must exist because candidates go through it, as in
    // usr/bin/../lib/quelma.
    fs::create_directories((layout / c.exe).parent_path());
    Touch(layout / c.exe);
    // A working folder elsewhere, with nothing above it.
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    auto got = FirstResourceFolder(
        ResourceCandidates("", (layout / c.exe).string(), elsewhere.string()));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, (layout / c.resources).string()) << c.name;
  }
}

// The three candidates fail for different reasons: a folder in place of the detector file, an
// embedder link that leads nowhere, and a folder that does not exist. The last is marked as a walk
// folder, yet it ends in the same not-found error, since completeness is checked before ownership.
TEST(FaceFirstResourceFolderTest, NothingUsableIsTheFetchHint) {
  testing::TempDir dir;
  fs::path with_folder = fs::path(dir.path()) / "dir-model";
  FillFolder(with_folder);
  fs::remove(with_folder / kDetectorModel);
  fs::create_directories(with_folder / kDetectorModel);  // a folder named yunet.onnx
  fs::path dangling = fs::path(dir.path()) / "dangling";
  FillFolder(dangling);
  fs::remove(dangling / kSFaceModel);
  fs::create_symlink(dangling / "nowhere.onnx", dangling / kSFaceModel);
  auto got = FirstResourceFolder({{with_folder.string(), false}, {dangling.string(), false},
                                  {(fs::path(dir.path()) / "absent").string(), true}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kNotFound));
  // The text is spelled out rather than taken from kModelsNotFound, so a change to the constant
  // shows up here.
  EXPECT_EQ(got.error().message(), "face models not found: run scripts/fetch-resources.sh");
}

TEST(FaceFirstResourceFolderTest, LinksAreFollowed) {
  testing::TempDir dir;
  fs::path real = fs::path(dir.path()) / "real";
  FillFolder(real);
  fs::path linked = fs::path(dir.path()) / "linked";
  fs::create_directories(linked);
  for (const char* name : {kRuntimeLibrary, kDetectorModel, kSFaceModel}) {
    fs::create_symlink(real / name, linked / name);
  }
  EXPECT_TRUE(HasAll(linked.string()));
}

// The runtime and the detector are present in every case, so HasAll and FirstResourceFolder must
// succeed exactly when an embedder is found. In the last case `sface` is false because a file and
// a folder cannot share the name.
TEST(FaceEmbedderModelTest, SFaceWhereItIsThereElseMobileFaceNet) {
  struct Case {
    const char* name;
    bool sface, mobilefacenet;
    bool sface_is_folder;
    std::optional<std::string> want;
  } cases[] = {
      {"only sface", true, false, false, kSFaceModel},
      {"only mobilefacenet", false, true, false, kMobileFaceNetModel},
      {"both: sface wins", true, true, false, kSFaceModel},
      {"neither", false, false, false, std::nullopt},
      {"a folder named sface.onnx does not count", false, true, true, kMobileFaceNetModel},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    fs::path folder = fs::path(dir.path()) / c.name;
    fs::create_directories(folder);
    Touch(folder / kRuntimeLibrary);
    Touch(folder / kDetectorModel);
    if (c.sface) Touch(folder / kSFaceModel);
    if (c.sface_is_folder) fs::create_directories(folder / kSFaceModel);
    if (c.mobilefacenet) Touch(folder / kMobileFaceNetModel);
    EXPECT_EQ(EmbedderModel(folder.string()), c.want) << c.name;
    EXPECT_EQ(HasAll(folder.string()), c.want.has_value()) << c.name;
    auto found = FirstResourceFolder({{folder.string(), false}});
    EXPECT_EQ(found.has_value(), c.want.has_value()) << c.name;
    if (!found) {
      EXPECT_EQ(found.error().message(), kModelsNotFound) << c.name;
    }
  }
}

// Opening either the folder or the library to others is enough to turn a walk folder down. The
// last case opens both and is still used, because the check applies only to candidates with
// from_walk set.
TEST(FaceFirstResourceFolderTest, WalkFoldersWritableByOthersAreNotLoaded) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    bool folder_open, library_open;
    bool from_walk;
    bool want_used;
  } cases[] = {
      {"private walk folder", false, false, true, true},
      {"walk folder writable by others", true, false, true, false},
      {"walk library writable by others", false, true, true, false},
      {"named by the environment: the person chose it", true, true, false, true},
  };
  for (const Case& c : cases) {
    fs::path folder = fs::path(dir.path()) / c.name;
    // The modes are set explicitly after the files are made, since those given at creation depend
    // on the process's umask.
    FillFolder(folder);
    ::chmod(folder.c_str(), c.folder_open ? 0777 : 0755);
    ::chmod((folder / kRuntimeLibrary).c_str(), c.library_open ? 0666 : 0644);
    auto got = FirstResourceFolder({{folder.string(), c.from_walk}});
    EXPECT_EQ(got.has_value(), c.want_used) << c.name;
  }
}

// "/a/b/../c/" covers both steps, folding ".." and dropping the final slash, while "/" must keep
// its only character. The empty path becomes ".", the current folder.
TEST(FaceCleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/a/b/../c/", "/a/c"}, {"/", "/"}, {"a/./b", "a/b"}, {"", "."}, {"/x//y", "/x/y"}};
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The variable is set with "/." at its end, which normalises to a trailing slash that is then
// dropped, so the result equals the plain folder path.
TEST(FaceFindResourcesTest, TheEnvironmentFolderComesFirst) {
  testing::TempDir dir;
  FillFolder(dir.path());
  ::setenv("QUELMA_RESOURCES", (dir.path() + "/.").c_str(), 1);
  // The variable is removed right after the call and before the assertions, so a failed
  // ASSERT_TRUE, which leaves the test at once, cannot carry it into later tests.
  auto got = FindResources();
  ::unsetenv("QUELMA_RESOURCES");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir.path());
}

}  // namespace
}  // namespace faces
