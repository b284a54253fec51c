// The tag, timeline and graph operations of the application service on a real data folder and
// library database, called through the page's bindings: results, error texts, and the
// "tags:changed" event after every successful change (and never after a failed one).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "app_test_support.h"
#include "base/temp_dir.h"
#include "bindings.h"
#include "library/tags.h"

namespace app {
namespace {

using nlohmann::json;
using testing::Journal;

// The journal's name for the event: "event:" put before the name App emits. Entries are matched on
// this longer form, while the shell's Emit below compares the bare name.
constexpr char kTagsChanged[] = "event:tags:changed";

// Records every event, and at each "tags:changed" what a reader of the library then sees (the
// tags by name and the photo-tag pairs), so a test can tell the change was committed first.
class CommitWatchingShell : public testing::TestShell {
 public:
  explicit CommitWatchingShell(Journal& journal) : TestShell(journal), journal_(journal) {}
  // Takes the snapshot while the event is being delivered, before TestShell gets it. A test can
  // then compare what was readable at that moment with the state it expects, which a read made
  // after the call could not show.
  void Emit(std::string_view name, const nlohmann::json& data) override {
    // Null until Watch is called, so an event emitted before then is passed on without a snapshot.
    // One load into a local makes the null test and the use see the same pointer.
    App* app = app_.load();
    if (name == "tags:changed" && app != nullptr) journal_.Add("seen", Snapshot(app->db()));
    TestShell::Emit(name, data);
  }
  // Called between App::Create and Startup: the shell exists before the App it watches, so it
  // cannot get the pointer in its constructor.
  void Watch(App* app) { app_ = app; }

  // {"tags": {name: id}, "on": [[photo, tag], ...]} as read now.
  static json Snapshot(db::DB& db) {
    // Made as an empty object and an empty array, since a default json is null and would not equal
    // the json::array() that tests expect from a table without rows.
    json tags = json::object();
    json on = json::array();
    // A query or a row that fails ends the reading, so it shows up in a comparison as missing
    // entries.
    if (auto rows = db.Query("SELECT id, name FROM tags ORDER BY id")) {
      while (rows->Next().value_or(false)) tags[rows->Text(1)] = rows->Int64(0);
    }
    // Comparing JSON arrays depends on order, so the pairs are sorted by photo and then by tag.
    // Two numbers in braces become an array such as [1, 5], not an object member, because the
    // first is no string.
    if (auto rows = db.Query("SELECT photo_id, tag_id FROM photo_tags ORDER BY 1, 2")) {
      while (rows->Next().value_or(false)) on.push_back({rows->Int64(0), rows->Int64(1)});
    }
    return {{"tags", tags}, {"on", on}};
  }

 private:
  Journal& journal_;
  // Atomic because the test's thread sets it while events may arrive on other threads, as when
  // eight threads add tags at once.
  std::atomic<App*> app_{nullptr};
};

// Runs a real App over a temporary data folder, with recording services around it. Each test
// starts with root 1, photos 1 to 4, no tags made by the fixture and an empty journal, so its
// counts of events start at zero.
class TagOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    App::Services services;
    services.grouper = std::make_unique<testing::RecordingGrouper>(journal_, current_);
    services.duplicates = std::make_unique<testing::RecordingFinder>(journal_);
    services.faces = std::make_unique<testing::RecordingFaces>(journal_);
    services.describe = std::make_unique<testing::RecordingDescribe>(journal_);
    // Fixed answers, so the results do not depend on the permissions or the volumes of the machine
    // running the tests.
    services.full_disk_access = [] { return true; };
    services.volumes = [] { return std::vector<scanner::Volume>{}; };
    services.recognition_quiet = std::chrono::milliseconds(20);
    services.recognition_longest = std::chrono::milliseconds(200);
    auto created = App::Create(dir_.Join("data"), std::move(services));
    ASSERT_TRUE(created) << created.error().message();
    app_ = std::move(*created);
    methods_ = Methods(*app_);
    // Must come before Startup, so that a tag event from then on is recorded with its snapshot.
    shell_.Watch(app_.get());
    app_->Startup(shell_);
    // Startup sets off background work. Waiting for the engine's event here, and for the describe
    // pass to go idle below, keeps those late entries out of the journal a test reads.
    ASSERT_TRUE(journal_.WaitForEntry("event:faces:engine"));
    ASSERT_TRUE(journal_.WaitFor([](const auto& e) {
      for (const auto& entry : e) {
        if (entry.what == "event:describe:progress" && entry.data["state"] == "idle") return true;
      }
      return false;
    }));
    // The root goes in first because the photos below refer to it as root_id 1.
    Exec("INSERT INTO roots(id, path) VALUES(1, '/p')");
    // Photos 1 to 4, taken mid-June 2024 (the same month in every time zone).
    for (int id = 1; id <= 4; ++id) {
      // 1718452800 is noon UTC on 15 June 2024, far enough from both ends of the month for any
      // zone's offset.
      Exec(
          "INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind, taken_at) "
          "VALUES(" +
          std::to_string(id) + ", 1, '/p/" + std::to_string(id) +
          ".jpg', '/p', 1, 1, 'done', 'photo', 1718452800)");
    }
    // Drops the startup entries; from here on the journal holds what the test itself causes.
    journal_.Clear();
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped early, and TearDown runs even then.
    if (app_) app_->Shutdown();
  }

  // Goes through the same table of bindings the page uses, so argument decoding is tested along
  // with App. An unknown name fails the test and also returns an error, so that the end iterator
  // is not dereferenced.
  base::Result<json> Call(const std::string& name, json args) {
    auto method = methods_.find(name);
    EXPECT_NE(method, methods_.end()) << name;
    if (method == methods_.end()) return base::Fail("no such method");
    return method->second(args);
  }
  // The call's result; a failure fails the test.
  json Ok(const std::string& name, json args) {
    // Gives null after a failure. A method that has no result also gives null, which is why
    // callers compare such calls with nullptr.
    auto result = Call(name, args);
    EXPECT_TRUE(result) << name << " " << args.dump() << ": " << result.error().message();
    return result ? *result : json();
  }

  // Writes straight to the database, past App's tag methods, so preparing rows this way announces
  // nothing. A failed assertion leaves only this helper; the test calling it goes on.
  void Exec(const std::string& sql) {
    auto done = app_->db().Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // Counts since the journal was last cleared, not since the App started.
  int Announced() { return Journal::Count(journal_.Entries(), kTagsChanged); }
  json Now() { return CommitWatchingShell::Snapshot(app_->db()); }
  // What a reader saw at the latest "tags:changed".
  json SeenLast() {
    // Searches from the newest entry back; null means no snapshot was taken since the last Clear.
    auto entries = journal_.Entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->what == "seen") return it->data;
    }
    return nullptr;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the App
  // goes before the shell, the journal and the flag that it or its services were given.
  base::TempDir dir_;
  Journal journal_;
  CommitWatchingShell shell_{journal_};
  std::atomic<bool> current_{true};
  std::unique_ptr<App> app_;
  std::map<std::string, Method> methods_;
};

TEST_F(TagOpsTest, AddTagReusesATagInAnyLetterCaseAndAnnouncesAfterCommit) {
  // The outer spaces go and the inner run of three becomes one, so the stored name is "Harbour
  // walk".
  json first = Ok("AddTag", json::array({json::array({1, 2}), "  Harbour   walk "}));
  ASSERT_TRUE(first.is_number_integer());
  const std::int64_t id = first;
  EXPECT_GT(id, 0);
  ASSERT_EQ(Announced(), 1);
  auto entries = journal_.Entries();
  EXPECT_TRUE(entries[Journal::Index(entries, kTagsChanged)].data.is_null()) << "no payload";
  const json after_first = {{"tags", {{"Harbour walk", id}}},
                            {"on", json::array({{1, id}, {2, id}})}};
  EXPECT_EQ(SeenLast(), after_first) << "the change was visible to readers when announced";

  // Another spelling of the same name puts the same tag on, and keeps the stored spelling.
  EXPECT_EQ(Ok("AddTag", json::array({json::array({2, 3}), "HARBOUR WALK"})), id);
  // A tab between the words counts as a space. Photo 3 carries the tag already, so this call adds
  // no pair, yet it is the third one announced.
  EXPECT_EQ(Ok("AddTag", json::array({json::array({3}), "harbour\twalk"})), id);
  EXPECT_EQ(Announced(), 3);
  // Photos 2 and 3 were each named twice, and each has one pair.
  const json after = {{"tags", {{"Harbour walk", id}}},
                      {"on", json::array({{1, id}, {2, id}, {3, id}})}};
  EXPECT_EQ(Now(), after);
  EXPECT_EQ(SeenLast(), after);

  // The count is taken over the photos asked about: three of these four carry the tag. A photo
  // without tags and an empty list of photos both give an empty list, not an error.
  EXPECT_EQ(Ok("TagsOf", json::array({json::array({1, 2, 3, 4})})),
            json::array({{{"id", id}, {"name", "Harbour walk"}, {"count", 3}}}));
  EXPECT_EQ(Ok("TagsOf", json::array({json::array({4})})), json::array());
  EXPECT_EQ(Ok("TagsOf", json::array({json::array()})), json::array());
  EXPECT_EQ(Announced(), 3) << "reading tags announces nothing";
}

TEST_F(TagOpsTest, FailuresReturnTheLibrarysTextsAndAnnounceNothing) {
  const std::int64_t beach = Ok("CreateTag", json::array({"beach"}));
  const std::int64_t sea = Ok("CreateTag", json::array({"sea"}));
  // The two CreateTag calls above announced themselves; clearing lets the count at the end be
  // zero.
  journal_.Clear();
  const json before = Now();
  const std::string long_name(61, 'a');
  // Only 31 letters but 62 bytes. That it is refused like the 61 plain letters shows that the
  // limit goes by bytes, not by characters.
  std::string long_two_byte;
  for (int i = 0; i < 31; ++i) long_two_byte += "\u00e9";  // 62 bytes
  struct Case {
    const char* method;
    json args;
    std::string error;
  };
  // The first ten names are turned down by the library: "BEACH" and " Beach  " clash with "beach"
  // because letter case and outer spaces do not count. The rest fail while the arguments are
  // decoded, with positions counted from 1. The number 18446744073709551615 is an integer but
  // exceeds a signed 64-bit value, hence "out of range" and not a complaint about its type.
  const Case cases[] = {
      {"AddTag", json::array({json::array({1}), ""}), "enter a tag name"},
      {"AddTag", json::array({json::array({1, 2}), " \t\n "}), "enter a tag name"},
      {"AddTag", json::array({json::array({1}), long_name}), "that tag name is too long"},
      {"AddTag", json::array({json::array({1}), long_two_byte}), "that tag name is too long"},
      {"CreateTag", json::array({"   "}), "enter a tag name"},
      {"CreateTag", json::array({long_name}), "that tag name is too long"},
      {"RenameTag", json::array({sea, "BEACH"}), "a tag with that name already exists"},
      {"RenameTag", json::array({sea, " Beach  "}), "a tag with that name already exists"},
      {"RenameTag", json::array({beach, ""}), "enter a tag name"},
      {"RenameTag", json::array({beach, long_name}), "that tag name is too long"},
      // Strict decoding: App is never called with a malformed argument.
      {"AddTag", json::array({1, "beach"}), "AddTag: argument 1 must be a list of integers"},
      {"AddTag", json::array({json::array({1, "2"}), "beach"}),
       "AddTag: argument 1 must be a list of integers"},
      {"AddTag", json::array({json::array({1.5}), "beach"}),
       "AddTag: argument 1 must be a list of integers"},
      {"AddTag", json::array({nullptr, "beach"}), "AddTag: argument 1 must be a list of integers"},
      {"AddTag", json::array({json::array({1}), 5}), "AddTag: argument 2 must be a string"},
      {"AddTag", json::array({json::array({1})}), "AddTag: expected 2 arguments, got 1"},
      {"RemoveTag", json::array({json::array({1}), "1"}),
       "RemoveTag: argument 2 must be an integer"},
      {"RemoveTag", json::array({json::array({18446744073709551615ull}), beach}),
       "RemoveTag: argument 1 is out of range"},
      {"TagsOf", json::array(), "TagsOf: expected 1 argument, got 0"},
      {"TagsOf", json::array({json::object({{"ids", json::array({1})}})}),
       "TagsOf: argument 1 must be a list of integers"},
      {"CreateTag", json::array({5}), "CreateTag: argument 1 must be a string"},
      {"RenameTag", json::array({"sea", "ocean"}), "RenameTag: argument 1 must be an integer"},
      {"DeleteTag", json::array({json::array({beach})}),
       "DeleteTag: argument 1 must be an integer"},
      {"DeleteTag", json::object({{"id", beach}}), "DeleteTag: arguments must be a list"},
      {"Timeline", json::array({json::array({1}), json::array({2})}),
       "Timeline: expected 1 argument, got 2"},
      {"Timeline", json::array({json::array({true})}),
       "Timeline: argument 1 must be a list of integers"},
      {"CoOccurrence", json::array({1}), "CoOccurrence: expected 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    // Names the method and its arguments in a failure, since the assertions below are shared by
    // the whole table.
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto result = Call(c.method, c.args);
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(Announced(), 0);
  EXPECT_EQ(Now(), before) << "no failure changed a tag";

  // A name that cannot be a tag gives no tag id.
  const std::int64_t ids[] = {1};
  // Called on App directly, because the binding passes only the error on and the id beside it can
  // be seen only here.
  AddedTag added = app_->AddTag(ids, "  ");
  EXPECT_EQ(added.id, 0);
  ASSERT_FALSE(added.status);
  EXPECT_EQ(added.status.error().message(), "enter a tag name");
  EXPECT_EQ(Announced(), 0);
}

TEST_F(TagOpsTest, AddTagKeepsTheTagItMadeWhenPuttingItOnFails) {
  // Photo 1 exists, so a pair for it would show that the assignment had been done in part.
  const std::int64_t ids[] = {1, 999};  // no photo 999: the whole assignment is refused
  AddedTag added = app_->AddTag(ids, "ghost");
  ASSERT_FALSE(added.status);
  ASSERT_GT(added.id, 0) << "the id of the tag made by the first step";
  const std::int64_t one[] = {999};
  // Asks the library for the same refusal with photo 999 alone, so the expected text comes from
  // the library and is not repeated here.
  auto direct = library::SetTag(app_->db(), one, added.id, library::TagChange::kAdd);
  ASSERT_FALSE(direct);
  EXPECT_EQ(added.status.error().message(), direct.error().message()) << "the library's error";
  EXPECT_EQ(Now(), json({{"tags", {{"ghost", added.id}}}, {"on", json::array()}}))
      << "the tag stays, photo 1 does not carry it";

  // An existing tag in another spelling gives its id with the error.
  AddedTag again = app_->AddTag(ids, "GHOST");
  // The status is still an error, but the first step found the tag, so the id is that of "ghost"
  // and no second tag is made.
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.id, added.id);

  // Through the bindings the page sees the error, and the new tag stays all the same.
  auto bound = Call("AddTag", json::array({json::array({2, 999}), "ghost two"}));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), direct.error().message());
  json now = Now();
  EXPECT_TRUE(now["tags"].contains("ghost two"));
  EXPECT_EQ(now["on"], json::array());
  // Three calls failed in their second step. App emits only after both steps succeed, so even the
  // two that made a tag announced nothing.
  EXPECT_EQ(Announced(), 0);
}

TEST_F(TagOpsTest, DeleteTagTakesItOffEveryPhotoAndOutOfTheFacets) {
  const std::int64_t beach = Ok("AddTag", json::array({json::array({1, 2, 3}), "beach"}));
  const std::int64_t sea = Ok("AddTag", json::array({json::array({1}), "sea"}));
  auto facets = app_->FilterOptions();
  ASSERT_TRUE(facets) << facets.error().message();
  // Stops the test here if the size is wrong, before the elements are indexed.
  ASSERT_EQ(facets->tags.size(), 2u);
  EXPECT_EQ(facets->tags[0].name, "beach");
  EXPECT_EQ(facets->tags[0].photos, 3);
  journal_.Clear();

  EXPECT_EQ(Ok("DeleteTag", json::array({beach})), nullptr);
  EXPECT_EQ(Announced(), 1);
  // App deletes only the row in tags. That the pairs for photos 1, 2 and 3 are gone as well shows
  // the cascade at work, while photo 1 keeps "sea".
  const json after = {{"tags", {{"sea", sea}}}, {"on", json::array({{1, sea}})}};
  EXPECT_EQ(Now(), after);
  EXPECT_EQ(SeenLast(), after);
  EXPECT_EQ(Ok("TagsOf", json::array({json::array({1, 2, 3})})),
            json::array({{{"id", sea}, {"name", "sea"}, {"count", 1}}}));
  facets = app_->FilterOptions();
  ASSERT_TRUE(facets) << facets.error().message();
  ASSERT_EQ(facets->tags.size(), 1u);
  EXPECT_EQ(facets->tags[0].id, sea);
  // Photo 2 carried only "beach", so its own view must now give an empty list.
  auto photo = Call("Photo", json::array({2}));
  ASSERT_TRUE(photo) << photo.error().message();
  EXPECT_EQ((*photo)["tags"], json::array());
}

// App announces whenever the library reports success, without asking whether a row changed. These
// cases hold it to that.
TEST_F(TagOpsTest, ChangesThatChangeNothingStillSucceedAndAnnounce) {
  const std::int64_t beach = Ok("AddTag", json::array({json::array({1, 2}), "beach"}));
  const std::int64_t sea = Ok("CreateTag", json::array({"sea"}));
  journal_.Clear();
  struct Case {
    const char* method;
    json args;
    json result;
  };
  // Tag 999 and photo 777 do not exist. Removing accepts such ids, whereas adding a tag to an
  // unknown photo fails. Renaming "beach" to "beach" does not clash with itself, and AddTag with
  // no photos only looks up or makes the tag.
  const Case cases[] = {
      {"DeleteTag", json::array({999}), nullptr},
      {"RemoveTag", json::array({json::array({1, 2}), 999}), nullptr},
      {"RemoveTag", json::array({json::array({3, 4}), beach}), nullptr},
      {"RemoveTag", json::array({json::array({1, 777}), sea}), nullptr},
      {"RemoveTag", json::array({json::array(), beach}), nullptr},
      {"RenameTag", json::array({999, "anything"}), nullptr},
      {"RenameTag", json::array({beach, "beach"}), nullptr},
      {"CreateTag", json::array({"SEA"}), sea},
      {"CreateTag", json::array({"  sea "}), sea},
      {"AddTag", json::array({json::array(), "Sea"}), sea},
      {"AddTag", json::array({json::array({1}), "Beach"}), beach},
  };
  const json before = Now();
  // A running count, so each case must add exactly one event; a silent case and a double one
  // cannot cancel out.
  int announced = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_EQ(Ok(c.method, c.args), c.result);
    EXPECT_EQ(Announced(), ++announced);
    EXPECT_EQ(Now(), before);
  }

  // Renaming to the tag's own name in another letter case is a change, and announced.
  EXPECT_EQ(Ok("RenameTag", json::array({sea, "  Sea  "})), nullptr);
  EXPECT_EQ(Announced(), ++announced);
  // The stored spelling changes to the new one, without its outer spaces, under the same id.
  EXPECT_EQ(SeenLast()["tags"], json({{"beach", beach}, {"Sea", sea}}));
}

TEST_F(TagOpsTest, SimultaneousAddsOfOneNewNameMakeOneTag) {
  // Makes photos 100 to 107, one for each thread, so the eight pairs are distinct and a lost one
  // shows in the count.
  Exec(
      "INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) "
      "SELECT 100 + value, 1, '/p/x' || value || '.jpg', '/p', 1, 1, 'done', 'photo' "
      "FROM json_each('[0,1,2,3,4,5,6,7]')");
  // Eight spellings that differ only in letter case and outer spaces, so they name one tag.
  const char* spellings[] = {"Sunset", "SUNSET", "sunset", " sunset ",
                             "SunSet", "sUnSeT", "sunseT", "Sunset"};
  // Each thread writes its own element, so no lock is needed. A failed call leaves 0, which either
  // makes a second distinct value or, if all fail, is caught by the check for a positive id.
  std::vector<std::int64_t> got(8);
  {
    // The inner block ends the life of these threads, and a jthread joins when destroyed, so the
    // results are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto result = Call("AddTag", json::array({json::array({100 + i}), spellings[i]}));
        if (result) got[i] = *result;
      });
    }
  }
  std::set<std::int64_t> distinct(got.begin(), got.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_GT(*distinct.begin(), 0);
  json now = Now();
  EXPECT_EQ(now["tags"].size(), 1u);
  EXPECT_EQ(now["on"].size(), 8u);
  // One event for each successful call, whether it made the tag or found it.
  EXPECT_EQ(Announced(), 8);
}

TEST_F(TagOpsTest, TimelineAndGraphPassTheLibrarysViewsThrough) {
  Exec("INSERT INTO persons(id, name, hidden) VALUES(7, 'Ann', 0), (3, 'Bob', 0), (9, 'Hid', 1)");
  // 1704067200 is the start of 2024 in UTC; 45 days later is 15 February.
  Exec("UPDATE photos SET taken_at = 1704067200 + 86400 * 45 WHERE id = 4");  // mid-February
  // Adds one face of `person` in `photo`; calling it twice with the same pair makes two faces.
  auto face = [&](int photo, int person) {
    Exec(
        "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, model, person_id) "
        "VALUES(" +
        std::to_string(photo) + ", '[0,0,1,1]', '[]', 0.9, 0.5, 'm', " + std::to_string(person) +
        ")");
  };
  face(1, 7);
  face(1, 3);
  face(1, 9);
  face(2, 7);
  face(2, 7);  // one photo, counted once
  face(4, 7);
  face(3, 9);

  // Ann (7) is in photos 1 and 2 in June and 4 in February. The hidden person 9 still gets a
  // timeline when asked for, and the unknown 42 gets an empty list of months, not an error.
  const json want_timeline = json::array({
      {{"person", 3}, {"months", json::array({{{"month", "2024-06"}, {"count", 1}}})}},
      {{"person", 7},
       {"months",
        json::array({{{"month", "2024-02"}, {"count", 1}}, {{"month", "2024-06"}, {"count", 2}}})}},
      {{"person", 9}, {"months", json::array({{{"month", "2024-06"}, {"count", 2}}})}},
      {{"person", 42}, {"months", json::array()}},
  });
  EXPECT_EQ(Ok("Timeline", json::array({json::array({3, 7, 9, 42})})), want_timeline);
  EXPECT_EQ(Ok("Timeline", json::array({json::array()})), json::array());

  // The hidden person is left out here, along with the pairs it would form. Ann and Bob share
  // photo 1 only, which gives a single edge, with the smaller id in "a".
  const json want_graph = {
      {"nodes", json::array({{{"id", 7}, {"name", "Ann"}, {"cover", 0}, {"photos", 3}},
                             {{"id", 3}, {"name", "Bob"}, {"cover", 0}, {"photos", 1}}})},
      {"edges", json::array({{{"a", 3}, {"b", 7}, {"photos", 1}}})},
  };
  EXPECT_EQ(Ok("CoOccurrence", json::array()), want_graph);
  EXPECT_EQ(Announced(), 0);
}

}  // namespace
}  // namespace app
