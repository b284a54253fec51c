// The real models through whole scans, held against the faces an earlier, slower decode path
// found on the same photos (testdata/portrait-faces.tsv): the sample portraits, photos of several
// people made from them, and the portraits enlarged to camera size. Making the scan cheaper must
// not lose a face, move a box, change what a face resembles or group people worse.
//
// QUELMA_RECORD_FACES=FILE writes the figures of the build under test to FILE instead of comparing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "faces/detection.h"
#include "faces/embedder.h"
#include "faces/test_models.h"
#include "people/grouper.h"
#include "scanner/faces_writer.h"
#include "scanner/media_test_util.h"
#include "scanner/roots.h"
#include "scanner/scanner.h"

namespace scanner {
namespace {

using testing::Library;

struct FoundFace {
  std::string photo;  // relative to the scanned folder
  faces::Rect box;
  std::int64_t group = 0;  // 0: in no group
  std::vector<float> embedding;
};

std::vector<FoundFace> ReadRecorded(const std::string& file) {
  std::vector<FoundFace> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    FoundFace f;
    fields >> f.photo >> f.box.X >> f.box.Y >> f.box.W >> f.box.H >> f.group;
    float v;
    while (fields >> v) f.embedding.push_back(v);
    out.push_back(std::move(f));
  }
  return out;
}

void WriteRecorded(const std::string& file, const std::string& model,
                   const std::vector<FoundFace>& found) {
  std::ofstream out(file);
  out << "# " << model << ": photo, box x y w h, group, embedding\n";
  for (const FoundFace& f : found) {
    out << f.photo << '\t'
        << fmt::format("{:.2f} {:.2f} {:.2f} {:.2f}", f.box.X, f.box.Y, f.box.W, f.box.H) << '\t'
        << f.group << '\t';
    for (std::size_t i = 0; i < f.embedding.size(); ++i) {
      out << (i ? " " : "") << fmt::format("{:.4f}", f.embedding[i]);
    }
    out << '\n';
  }
}

// Group numbers in order of first appearance, so that two runs' partitions compare as lists.
std::vector<std::int64_t> Partition(const std::vector<std::int64_t>& groups) {
  std::map<std::int64_t, std::int64_t> renumber;
  std::vector<std::int64_t> out;
  for (std::int64_t g : groups) {
    if (g == 0) {
      out.push_back(0);
      continue;
    }
    auto [it, added] = renumber.emplace(g, static_cast<std::int64_t>(renumber.size()) + 1);
    out.push_back(it->second);
  }
  return out;
}

TEST(ScanFaceResults, AgreeWithTheRecordedFaces) {
  Library lib;
  std::shared_ptr<const faces::Engine> engine = testing::RealEngine(lib.tmp);
  if (!engine)
    GTEST_SKIP() << "the build has not fetched the face models (scripts/fetch-resources.sh)";
  const std::string recorded_file = QUELMA_SOURCE_DIR "/app/scanner/testdata/portrait-faces.tsv";
  const char* record = std::getenv("QUELMA_RECORD_FACES");
  {
    std::ifstream head(recorded_file);
    std::string first;
    std::getline(head, first);
    if (!record && first != "# " + engine->Model() + ": photo, box x y w h, group, embedding") {
      GTEST_SKIP() << "the figures were recorded with another model than " << engine->Model();
    }
  }
  lib.scanner->SetFaceEngine(engine);
  lib.scanner->SetWorkers(4);

  const std::string media = CleanPath(std::string(QUELMA_SHARED_DIR) + "/media/faces");
  const std::string root = lib.photos + "/set";
  std::filesystem::create_directories(root + "/samples");
  std::filesystem::create_directories(root + "/large");
  const auto placements = faces::testing::MakePortraitPhotos(media, root + "/made");
  ASSERT_FALSE(placements.empty());
  for (const auto& entry : std::filesystem::directory_iterator(media)) {
    const std::string name = entry.path().filename().string();
    std::filesystem::copy_file(entry.path(), root + "/samples/" + name);
    // Twelve megapixels, as a camera makes them: the decode for faces is then a reduction.
    const std::string command = "vips resize '" + entry.path().string() + "' '" + root + "/large/" +
                                name + "[Q=92]' 3.9 --vscale 2.93";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  Progress r = lib.Scan(root);
  ASSERT_EQ(r.state, "done") << r.error;
  ASSERT_EQ(r.failed, 0);
  auto grouped = people::Grouper(*lib.db).Run();
  ASSERT_TRUE(grouped) << grouped.error().message();

  std::vector<FoundFace> found;
  auto rows = lib.db->Query(
      "SELECT p.path, f.bbox, COALESCE(f.cluster_id, -f.person_id, 0), f.embedding FROM faces f "
      "JOIN photos p ON p.id=f.photo_id ORDER BY p.path, f.id");
  ASSERT_TRUE(rows);
  while (*rows->Next()) {
    FoundFace f;
    f.photo = rows->Text(0).substr(root.size() + 1);
    auto box = ParseBox(rows->Text(1));
    ASSERT_TRUE(box);
    f.box = *box;
    f.group = rows->Int64(2);
    auto embedding = faces::DecodeEmbedding(rows->Bytes(3));
    ASSERT_TRUE(embedding);
    f.embedding = std::move(*embedding);
    found.push_back(std::move(f));
  }
  if (record) {
    WriteRecorded(record, engine->Model(), found);
    GTEST_SKIP() << "recorded " << found.size() << " faces to " << record;
  }

  const std::vector<FoundFace> before = ReadRecorded(recorded_file);
  ASSERT_FALSE(before.empty());
  // Each face found before, matched to the face now found in the same photo that overlaps it most.
  std::vector<std::int64_t> groups_before, groups_now;
  std::set<const FoundFace*> matched;
  double lowest_overlap = 1, lowest_cosine = 1;
  for (const FoundFace& old : before) {
    SCOPED_TRACE(old.photo);
    const FoundFace* best = nullptr;
    double overlap = 0;
    for (const FoundFace& now : found) {
      if (now.photo != old.photo) continue;
      const double iou = faces::IoU(old.box, now.box);
      if (iou > overlap) overlap = iou, best = &now;
    }
    ASSERT_NE(best, nullptr) << "a face found before is no longer found";
    EXPECT_GE(overlap, 0.9);
    const double cosine = faces::Cosine(old.embedding, best->embedding);
    EXPECT_GE(cosine, 0.97);
    lowest_overlap = std::min(lowest_overlap, overlap);
    lowest_cosine = std::min(lowest_cosine, cosine);
    matched.insert(best);
    groups_before.push_back(old.group);
    groups_now.push_back(best->group);
  }
  EXPECT_EQ(matched.size(), before.size()) << "two faces found before became one";
  std::printf("%zu faces recorded, %zu found; lowest box overlap %.3f, lowest cosine %.4f\n",
              before.size(), found.size(), lowest_overlap, lowest_cosine);
  // The person each face shows: the placed portrait it lies in, or the sample it was made from.
  std::vector<std::string> people;
  for (const FoundFace& old : before) {
    std::string person =
        old.photo.starts_with("made/") ? "" : std::filesystem::path(old.photo).stem().string();
    const double cx = old.box.X + old.box.W / 2, cy = old.box.Y + old.box.H / 2;
    for (const auto& placed : placements) {
      if (placed.photo == root + "/" + old.photo && cx >= placed.rect.X &&
          cx < placed.rect.X + placed.rect.W && cy >= placed.rect.Y &&
          cy < placed.rect.Y + placed.rect.H) {
        person = placed.person;
      }
    }
    ASSERT_FALSE(person.empty()) << old.photo << ": a face where no portrait was placed";
    people.push_back(person);
  }
  // Grouping as good as before: two faces of one person grouped together before still are, and
  // two people grouped together now were so before (a group that mixed people may come apart).
  const std::vector<std::int64_t> was = Partition(groups_before), is = Partition(groups_now);
  for (std::size_t i = 0; i < before.size(); ++i) {
    for (std::size_t j = i + 1; j < before.size(); ++j) {
      SCOPED_TRACE(before[i].photo + " and " + before[j].photo);
      const bool together_before = was[i] != 0 && was[i] == was[j];
      const bool together_now = is[i] != 0 && is[i] == is[j];
      if (people[i] == people[j] && together_before) {
        EXPECT_TRUE(together_now);
      }
      if (people[i] != people[j] && together_now) {
        EXPECT_TRUE(together_before);
      }
    }
  }
}

}  // namespace
}  // namespace scanner
