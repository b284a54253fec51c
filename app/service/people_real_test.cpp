// The whole road from photos to people with the real models: the sample portraits and photos made
// from them (each portrait several times, moved, scaled, mirrored, brightened, some beside other
// people) are scanned with the real detector and embedder, then one recognition run groups them.
// Every portrait's copies must end in one group, and no group may hold two people.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "faces/engine.h"
#include "faces/test_models.h"
#include "people/grouper.h"
#include "scanner/test_util.h"

namespace app {
namespace {

struct StoredFace {
  std::string path;
  faces::Rect box;
  std::int64_t group = 0;
};

// The stored box "[x, y, w, h]".
faces::Rect Box(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text);
  return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

// Whose face a stored face is: a portrait file is its person's; in a made photo, the person placed
// where the face's centre lies. Empty when nobody was placed there.
std::string WhoIs(const std::string& path, const faces::Rect& box, const std::string& media,
                  const std::vector<faces::testing::Placement>& placements) {
  if (path.starts_with(media + "/")) return std::filesystem::path(path).stem().string();
  const double cx = box.X + box.W / 2, cy = box.Y + box.H / 2;
  std::string person;
  for (const auto& placed : placements) {
    if (placed.photo == path && cx >= placed.rect.X && cx < placed.rect.X + placed.rect.W &&
        cy >= placed.rect.Y && cy < placed.rect.Y + placed.rect.H) {
      person = placed.person;
    }
  }
  return person;
}

// Copies the named sample portraits into `media`, makes photos of them, and scans both folders
// with the scanner's engine. Answers where each portrait was placed; nothing (with a failure)
// when the photos cannot be made or a scan fails.
std::vector<faces::testing::Placement> ScanPortraits(scanner::testing::Library& lib,
                                                     std::initializer_list<const char*> names,
                                                     const std::string& media) {
  const std::string shared = base::CleanPath(std::string(QUELMA_SHARED_DIR) + "/media/faces");
  std::filesystem::create_directories(media);
  for (const char* name : names) {
    std::filesystem::copy_file(shared + "/" + name + ".jpg", media + "/" + name + ".jpg");
  }
  const std::string made = lib.photos + "/made";
  auto placements = faces::testing::MakePortraitPhotos(media, made);
  for (const std::string& root : {media, made}) {
    auto progress = lib.Scan(root);
    if (progress.state != "done") {
      ADD_FAILURE() << "scan of " << root << ": " << progress.error;
      return {};
    }
  }
  return placements;
}

TEST(PeopleRealModels, EachPortraitBecomesOneGroupOfItsOwn) {
  scanner::testing::Library lib;
  const std::string resources = lib.tmp.Join("real-resources");
  if (!faces::testing::MakeRealResourceFolder(resources)) {
    GTEST_SKIP() << "the build has not fetched the face models (scripts/fetch-resources.sh)";
  }
  auto opened = faces::Engine::Open(resources, lib.tmp.Join("real-cache"));
  ASSERT_TRUE(opened) << opened.error().message();
  lib.scanner->SetFaceEngine(std::shared_ptr<const faces::Engine>(std::move(*opened)));
  lib.scanner->SetWorkers(4);

  // Five of the six sample portraits. The sixth (sample_05) and sample_02 are synthetic faces so
  // alike to the embedder (cosine 0.44 on average, above every pair of real people measured, whose
  // highest was 0.36) that grouping joins them in some orders of the scan; telling such look-alikes
  // apart is the person's review, not this test's subject.
  const std::string media = lib.tmp.Join("portraits");
  const auto placements =
      ScanPortraits(lib, {"sample_01", "sample_02", "sample_03", "sample_04", "sample_06"}, media);
  ASSERT_FALSE(placements.empty());

  people::Grouper grouper(*lib.db);
  grouper.SetQuiet(std::chrono::milliseconds(10));
  auto stats = grouper.Run();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GE(stats->groups, 1);

  std::vector<StoredFace> stored;
  auto rows = lib.db->Query(
      "SELECT p.path, f.bbox, COALESCE(f.cluster_id, 0) FROM faces f "
      "JOIN photos p ON p.id = f.photo_id");
  ASSERT_TRUE(rows);
  while (*rows->Next()) stored.push_back({rows->Text(0), Box(rows->Text(1)), rows->Int64(2)});

  // Who each stored face is, from where the portraits were placed (the sample files themselves
  // are their person's).
  std::map<std::int64_t, std::set<std::string>> people_of_group;
  std::map<std::string, std::set<std::int64_t>> groups_of_person;
  for (const StoredFace& face : stored) {
    const std::string person = WhoIs(face.path, face.box, media, placements);
    if (person.empty() || face.group == 0) continue;
    people_of_group[face.group].insert(person);
    groups_of_person[person].insert(face.group);
  }
  for (const auto& [group, people] : people_of_group) {
    std::string names;
    for (const std::string& person : people) names += " " + person;
    EXPECT_EQ(people.size(), 1u) << "group " << group << " mixes people:" << names;
  }
  EXPECT_EQ(groups_of_person.size(), 5u) << "every portrait forms a group";
  for (const auto& [person, groups] : groups_of_person) {
    EXPECT_EQ(groups.size(), 1u) << person << " is split over groups";
  }
}

// A library whose people were named with one embedder, opened with another: the people, their
// confirmed faces and the other decisions stay on the same faces, and once the background work has
// embedded every face anew the people are recognised again in the new space. The older embedder is
// the same network fed as SFace is fed (R, G, B bytes, unscaled): 512 values of a space of its own.
TEST(PeopleRealModels, PeopleNamedWithOneEmbedderAreRecognisedAgainWithAnother) {
  scanner::testing::Library lib;
  const std::string resources = lib.tmp.Join("real-resources");
  if (!faces::testing::MakeRealResourceFolder(resources)) {
    GTEST_SKIP() << "the build has not fetched the face models (scripts/fetch-resources.sh)";
  }
  const std::string older = lib.tmp.Join("older-resources");
  faces::testing::MakeResourceFolder(older, resources + "/yunet.onnx",
                                     resources + "/mobilefacenet.onnx", "sface.onnx");
  auto opened = faces::Engine::Open(older, lib.tmp.Join("older-cache"));
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<const faces::Engine> first(std::move(*opened));
  lib.scanner->SetFaceEngine(first);
  lib.scanner->SetWorkers(4);

  const std::string media = lib.tmp.Join("portraits");
  const auto placements = ScanPortraits(lib, {"sample_01", "sample_03", "sample_04"}, media);
  ASSERT_FALSE(placements.empty());

  // Who each face is, in face-id order.
  struct Face {
    std::int64_t id = 0;
    std::string person;
  };
  std::vector<Face> found;
  {
    auto rows = lib.db->Query(
        "SELECT f.id, p.path, f.bbox FROM faces f JOIN photos p ON p.id = f.photo_id "
        "WHERE f.people_excluded = '' ORDER BY f.id");
    ASSERT_TRUE(rows);
    while (*rows->Next()) {
      found.push_back(
          {rows->Int64(0), WhoIs(rows->Text(1), Box(rows->Text(2)), media, placements)});
    }
  }

  // The person names two faces of everyone, hides one of them, and marks a third face of that one
  // as not a face.
  people::Grouper grouper(*lib.db);
  grouper.SetQuiet(std::chrono::milliseconds(10));
  grouper.SetFaceModel(first->Model());
  ASSERT_TRUE(grouper.Run());
  std::map<std::string, std::int64_t> named;
  std::map<std::int64_t, std::string> confirmed;
  std::int64_t not_a_face = 0;
  for (const std::string& person : {"sample_01", "sample_03", "sample_04"}) {
    std::vector<std::int64_t> ids;
    for (const Face& f : found) {
      if (f.person != person) continue;
      if (ids.size() < 2) {
        ids.push_back(f.id);
        confirmed[f.id] = person;
      } else if (person == "sample_03" && not_a_face == 0) {
        not_a_face = f.id;
      }
    }
    ASSERT_EQ(ids.size(), 2u) << person;
    auto id = grouper.NameFaces(ids, person);
    ASSERT_TRUE(id) << id.error().message();
    named[person] = *id;
  }
  ASSERT_NE(not_a_face, 0);
  ASSERT_TRUE(grouper.SetHidden(named["sample_03"], true));
  ASSERT_TRUE(grouper.NotAFace(std::vector<std::int64_t>{not_a_face}));
  ASSERT_TRUE(grouper.Run());
  auto decisions = [&] {
    std::string out;
    auto rows = lib.db->Query(
        "SELECT f.id, f.person_id, f.rejected, n.name, n.hidden FROM faces f "
        "LEFT JOIN persons n ON n.id = f.person_id "
        "WHERE f.assigned_by = 'user' OR f.rejected = 1 ORDER BY f.id");
    EXPECT_TRUE(rows);
    while (rows && *rows->Next()) {
      for (int i = 0; i < 5; ++i) out += (rows->IsNull(i) ? "NULL" : rows->Text(i)) + "|";
      out += "\n";
    }
    return out;
  };
  const std::string decided = decisions();

  // Opened with the other embedder; its faces are embedded anew in the background.
  opened = faces::Engine::Open(resources, lib.tmp.Join("real-cache"));
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<const faces::Engine> second(std::move(*opened));
  ASSERT_NE(second->Model(), first->Model());
  lib.scanner->SetFaceEngine(second);
  grouper.SetFaceModel(second->Model());
  EXPECT_FALSE(grouper.Current().value_or(true));
  int runs = 0;
  auto renewed = lib.scanner->ReEmbed({}, [&] {
    ++runs;
    EXPECT_TRUE(grouper.Run());
  });
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_GE(runs, 1);
  EXPECT_EQ(lib.Int("SELECT COUNT(*) FROM faces WHERE model <> ?", second->Model()), 0);
  EXPECT_EQ(lib.Int("SELECT COUNT(*) FROM photos WHERE faces_model <> ?", second->Model()), 0);
  EXPECT_EQ(decisions(), decided);
  ASSERT_TRUE(grouper.Run());
  EXPECT_EQ(decisions(), decided);

  // Everyone is recognised again, in most of their other faces, and only as themselves.
  std::map<std::string, int> matched, others;
  for (const Face& f : found) {
    if (!confirmed.contains(f.id) && f.id != not_a_face) ++others[f.person];
    auto row = lib.db->QueryRow(
        "SELECT COALESCE(person_id, 0), COALESCE(assigned_by, '') FROM faces WHERE id=?", f.id);
    ASSERT_TRUE(row);
    if (row->Text(1) != "auto") continue;
    const std::int64_t person = row->Int64(0);
    const std::int64_t own = named.contains(f.person) ? named.at(f.person) : -1;
    EXPECT_EQ(person, own) << "face " << f.id << " of " << f.person;
    if (person == own) ++matched[f.person];
  }
  for (const auto& [person, id] : named) {
    EXPECT_GE(2 * matched[person], others[person])
        << person << " is recognised in " << matched[person] << " of " << others[person]
        << " faces in the new space";
  }
}

}  // namespace
}  // namespace app
