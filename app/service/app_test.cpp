// The application service on a real data folder: start and stop hooks, the events around scan
// jobs, the scan, job and browse operations through the page's bindings, and their errors.
#include "app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_test_support.h"
#include "base/in_hand.h"
#include "base/json.h"
#include "base/no_permission_bypass.h"
#include "base/process.h"
#include "base/path_text.h"
#include "base/temp_dir.h"
#include "base/test_files.h"
#include "base/test_in_hand.h"
#include "bindings.h"
#include "data_folder.h"
#include "duplicates/finder.h"
#include "face_loader.h"
#include "faces/test_models.h"
#include "middleware.h"
#include "scanner/media_test_util.h"
#include "videoio/videoio.h"

namespace app {
namespace {

using nlohmann::json;
using testing::Journal;
using testing::TestShell;

// Answers whether stat can reach the path. stat follows links, so a dangling link counts as
// absent, and so does a path whose folder cannot be searched. ConfirmedResetWinsOverCleanUp uses
// it to see which databases a shutdown left behind.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class AppTest : public ::testing::Test {
 protected:
  // Creates only the photos folder. The data folder is merely named here, so a test that needs
  // something in it before Open, such as the one about killed preparations, has to create it
  // first.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    data_ = dir_.Join("data");
    photos_ = dir_.Join("photos");
    std::filesystem::create_directories(photos_);
  }
  void TearDown() override {
    // Some tests shut the App down themselves, so this can be the second Shutdown on the same App,
    // and in tests without Start it is a Shutdown without a Startup. Tests that reset app_ leave a
    // null pointer, hence the check.
    if (app_) app_->Shutdown();
  }

  // Builds the App on data_ with the chosen services. real_grouper_, faces_folder_, quiet_ and
  // longest_ are read here, so setting them later has no effect on this App. It may be called
  // again once the previous App is shut down and destroyed, as two tests do to model another start
  // on the same folder. A failed ASSERT leaves only this function, not the test that called it.
  void Open() {
    App::Services services;
    if (!real_grouper_) {
      // The raw pointer is taken before ownership moves into the services, so that a test can
      // still steer the grouper, for example with Block. With real_grouper_ set, services.grouper
      // is left empty and grouper_ is not assigned, so those tests must not use it.
      auto grouper = std::make_unique<testing::RecordingGrouper>(journal_, current_);
      grouper_ = grouper.get();
      services.grouper = std::move(grouper);
    }
    services.duplicates = std::make_unique<testing::RecordingFinder>(journal_);
    if (faces_folder_.empty()) {
      services.faces = std::make_unique<testing::RecordingFaces>(journal_);
    } else {
      // The engine reaches the scanner as the application's own loader hands it over.
      services.faces = EngineFaceLoaderAt(faces_folder_, [this](auto engine) {
        // The callback is built before the App exists and looks at app_ only when it is called.
        // app_ is null until Create has returned, so an engine handed over earlier than that would
        // be dropped; loading happens after Startup, when the pointer is set.
        if (app_) app_->scan().SetFaceEngine(std::move(engine));
      });
    }
    services.describe = std::make_unique<testing::RecordingDescribe>(journal_);
    // This lambda and those for the volumes, the ffmpeg check and the converter choice read the
    // fixture's members at the time of the call. A test can therefore change the answer after
    // Open, as DeepScan does when it withdraws the permission halfway. The flags are atomic and
    // the list is locked because a call may come from another thread.
    services.full_disk_access = [this] { return full_disk_access_.load(); };
    services.volumes = [this] {
      std::lock_guard lock(volumes_mu_);
      return volumes_;
    };
    services.has_ffmpeg = [this] { return has_ffmpeg_.load(); };
    services.prepare_video = [this](const base::Cancel& cancel, const std::string& source,
                                    const std::string& destination,
                                    videoio::Force force) -> base::Result<videoio::Method> {
      // Counted on entry, before the outcome is known, so a conversion that fails counts too.
      // PlayableCopiesAreMadeOncePerVersionOfTheFile depends on that: four copies made and one
      // failure give 5.
      ++conversions_;
      if (real_converter_) return videoio::Prepare(cancel, source, destination, force);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets a second call queue up
      // What the converter is given to read is what it copies.
      const std::string content = base::testing::ReadFile(source);
      // The file's content picks the outcome: exactly "broken" fails, anything else is copied with
      // a prefix that lets a test tell the copy from the original. The message repeats the source
      // as it was handed over, while the test expects the photo's own path in the text that
      // reaches the page.
      if (content == "broken") return base::Fail("ffmpeg: " + source + ": Invalid data found");
      std::ofstream(destination) << "copy of " << content;
      return force == videoio::Force::kYes ? videoio::Method::kConvert : videoio::Method::kRewrap;
    };
    services.open = [this](const std::string& path) -> base::Status {
      std::lock_guard lock(opened_mu_);
      // Recorded before the outcome is chosen, so a path the opener rejects is listed as well.
      // That lets OpenFileReportsWhatTheDesktopCouldNotOpen tell a request that reached the opener
      // and failed there from one refused earlier.
      opened_.push_back(path);
      if (path.ends_with("nohandler.xyz")) {
        return base::Fail("could not open " + path + ": the opener exited with status 3");
      }
      return base::Ok();
    };
    services.recognition_quiet = quiet_;
    services.recognition_longest = longest_;
    auto created = App::Create(data_, std::move(services));
    ASSERT_TRUE(created) << created.error().message();
    app_ = std::move(*created);
    // The table is made from the App just stored, so it has to be rebuilt on each Open. After app_
    // has been reset, Call must wait for the next Open.
    methods_ = Methods(*app_);
  }

  // Starts the workers and waits until the start-up work has settled.
  void Start() {
    // Two signals mark the start as settled: the face engine's report, which comes even when no
    // models load, and an idle describe pass. The first people run is not waited for here; tests
    // that count people events wait for its "idle" themselves and then clear the journal.
    app_->Startup(shell_);
    ASSERT_TRUE(journal_.WaitForEntry("event:faces:engine"));
    ASSERT_TRUE(journal_.WaitFor([](const auto& e) {
      for (const auto& entry : e) {
        if (entry.what == "event:describe:progress" && entry.data["state"] == "idle") return true;
      }
      return false;
    }));
  }

  // Runs a binding by its page name with already decoded arguments and gives back its JSON or its
  // error. It skips the shell's own parser and writer; the test about names that are not UTF-8
  // uses a separate helper that goes through them.
  base::Result<json> Call(const std::string& name, json args = json::array()) {
    auto method = methods_.find(name);
    // ASSERT cannot be used in a function that returns a value. An unknown name is therefore
    // recorded as a failure and then answered with an error, so the iterator past the end is not
    // dereferenced.
    EXPECT_NE(method, methods_.end()) << name;
    if (method == methods_.end()) return base::Fail("no such method");
    auto result = method->second(args);
    // Text written by the method itself is read back as the page reads it.
    if (result) {
      // Some methods answer with text they have already written as JSON instead of a JSON tree.
      // Parsing that text here lets the tests index both kinds of answer in the same way.
      if (auto text = base::PreparedText(*result)) return base::ParseJson(*text);
    }
    return result;
  }

  // Runs SQL directly on the App's library to set up rows. This goes around the App's operations,
  // so it emits no events and requests no follow-up work by itself.
  void Exec(const std::string& sql) {
    auto done = app_->db().Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // Waits for the final report of job `id`; answers its state.
  std::string WaitForEnd(std::int64_t id) {
    std::string state;
    // The search starts at the oldest entry in the journal, so a job that ended before this call
    // is found too. For the same reason a test must clear the journal before it starts the job and
    // not after, or the final report could be wiped. If the wait gives up, the state stays empty
    // and the caller's comparison fails as well.
    EXPECT_TRUE(journal_.WaitFor([&](const auto& entries) {
      for (const auto& e : entries) {
        // The event name is checked first, because entries of other kinds need not carry a jobId.
        // "paused" and "running" do not count as an end, so a paused job keeps this waiting.
        if (e.what != "event:scan:progress" || e.data["jobId"] != id) continue;
        std::string s = e.data["state"];
        if (s == "done" || s == "failed" || s == "cancelled") {
          state = s;
          return true;
        }
      }
      return false;
    }));
    return state;
  }

  // The order of the members matters, since they are destroyed in reverse. app_ comes after the
  // journal, the shell, the flags and the mutexes that its services refer to, and the temporary
  // folder comes first so that it outlives them all. A new member that a service captures belongs
  // above app_.
  base::TempDir dir_;
  std::string data_, photos_;
  Journal journal_;
  TestShell shell_{journal_};
  // Handed to the recording grouper. For an ended job the cases of
  // OnlyAnEndedJobRequestsFollowUpWork pair true with no people run and false with one, so it
  // stands for whether the grouping is still up to date.
  std::atomic<bool> current_{true};
  std::atomic<bool> full_disk_access_{true};
  std::mutex volumes_mu_;
  // Written by the tests and copied by the volumes service, both under volumes_mu_.
  std::vector<scanner::Volume> volumes_;
  // What Open builds: the real people engine instead of the recording one, and the recognition
  // debounce.
  bool real_grouper_ = false;
  // The real ffmpeg tools make the playable copies instead of a stand-in.
  bool real_converter_ = false;
  // The resources folder of a real face engine for Open to load; empty: none loads.
  std::string faces_folder_;
  // Kept short so that the tests are quick: a request waits for 20 ms without another one, and a
  // stream of requests is held back for about 200 ms at most. Sleeps that are meant to expose an
  // unwanted second run must be longer than the quiet period; Settle's own test shows how the two
  // limits work together.
  std::chrono::milliseconds quiet_{20};
  std::chrono::milliseconds longest_{200};
  std::atomic<bool> has_ffmpeg_{true};
  std::atomic<int> conversions_{0};
  std::mutex opened_mu_;
  std::vector<std::string> opened_;               // guarded by opened_mu_
  testing::RecordingGrouper* grouper_ = nullptr;  // owned by app_
  std::unique_ptr<App> app_;
  std::map<std::string, Method> methods_;
};

// Looks for the state anywhere in the given entries, not just in the latest report. An "idle" left
// over from an earlier run satisfies it at once, which is why callers clear the journal before
// they trigger the run they want to wait for.
bool HasState(const std::vector<Journal::Entry>& entries, const std::string& event,
              const std::string& state) {
  for (const auto& e : entries) {
    if (e.what == event && e.data["state"] == state) return true;
  }
  return false;
}

// Ten requests inside one quiet period must collapse into a single run with a single announcement,
// and a forced reindex must drop the old result before it asks for a run.
TEST_F(AppTest, ABurstOfPeopleRequestsGivesOneRun) {
  Open();
  Start();
  // The start requests a people run of its own. Without waiting for it and clearing the journal,
  // its reports would be counted along with those of the burst.
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  journal_.Clear();
  for (int i = 0; i < 10; ++i) app_->QueueRecognition();
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  // Five times the quiet period of 20 ms, so a second run caused by a leftover request would have
  // shown itself before the entries are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto e = journal_.Entries();
  EXPECT_EQ(Journal::Count(e, "grouper.run"), 1);
  EXPECT_EQ(Journal::Count(e, "event:people:changed"), 1);
  std::vector<std::string> states;
  std::uint64_t last = 0;
  for (const auto& entry : e) {
    if (entry.what != "event:people:index") continue;
    states.push_back(entry.data["state"]);
    // Sequence numbers must rise strictly, and because the comparison starts from 0 the first one
    // must be at least 1. Below, the status call has to answer with the number of the last event,
    // so that a polled status and the events can be put in order.
    EXPECT_GT(entry.data["sequence"].get<std::uint64_t>(), last);
    last = entry.data["sequence"];
  }
  // One run gives "queued", two "running" reports and "idle". A second run would add another
  // "queued", so the exact list also proves that the requests were merged.
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "running", "running", "idle"}));
  auto status = Call("PeopleIndexStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["sequence"], last);
  EXPECT_EQ((*status)["percent"], 100);

  journal_.Clear();
  ASSERT_TRUE(Call("ReindexPeople"));
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  e = journal_.Entries();
  // Position 0 means that the invalidation comes even before the "queued" report. If the run were
  // requested first, it could start while the old result still counted as current.
  EXPECT_EQ(Journal::Index(e, "grouper.invalidate"), 0);
  EXPECT_EQ(Journal::Count(e, "grouper.run"), 1);
}

TEST_F(AppTest, ShutdownDuringAPeopleRunEndsItQuietly) {
  Open();
  Start();
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  // The grouper is blocked before the request so that the run is certain to be in progress when
  // Shutdown begins. Waiting for "grouper.run" then rules out a shutdown that merely catches the
  // request while it is still settling.
  grouper_->Block();
  journal_.Clear();
  app_->QueueRecognition();
  ASSERT_TRUE(journal_.WaitForEntry("grouper.run"));
  app_->Shutdown();
  auto e = journal_.Entries();
  EXPECT_EQ(Journal::Count(e, "event:people:changed"), 0);
  EXPECT_FALSE(HasState(e, "event:people:index", "idle"));
  EXPECT_FALSE(HasState(e, "event:people:index", "failed"));
  EXPECT_EQ(app_->PeopleIndexStatus().state, "running") << "the process is ending";
}

// Calls the describe callback directly, after the start's own pass is idle, so the three reports
// come from this test alone. Each one must give a progress event, while the costlier library
// announcement is limited.
TEST_F(AppTest, DescribeReportsAnnounceLibraryChangesAtMostEveryFiveSeconds) {
  Open();
  Start();
  journal_.Clear();
  // With nothing done yet there is nothing new to show, so this report announces no change. The
  // next one, with 1 done, does; the one after it falls inside the five seconds and is held back,
  // which leaves 1 announcement for 3 progress events.
  app_->OnDescribe(0, 10);
  EXPECT_EQ(Journal::Count(journal_.Entries(), "event:library:changed"), 0);
  app_->OnDescribe(1, 10);
  app_->OnDescribe(2, 10);
  auto e = journal_.Entries();
  EXPECT_EQ(Journal::Count(e, "event:library:changed"), 1);
  EXPECT_EQ(Journal::Count(e, "event:describe:progress"), 3);
  auto describing = Call("Describing");
  ASSERT_TRUE(describing);
  EXPECT_EQ(*describing, json({{"state", "running"}, {"done", 2}, {"total", 10}}));
}

TEST_F(AppTest, StartHookRecoversJobsThenMainWorkerRequestsLoadsAndAnnounces) {
  Open();
  // Enqueued before Startup, so no worker can take the job before its row is changed to "running"
  // by hand. The start must find that row and put it back into the queue, and the job can then end
  // "done".
  auto job = app_->scan().Enqueue(photos_, scanner::DefaultOptions());
  ASSERT_TRUE(job);
  // As a crash leaves it: running, not in any queue.
  Exec("UPDATE jobs SET state='running' WHERE id=" + std::to_string(*job));
  Start();
  EXPECT_EQ(WaitForEnd(*job), "done");

  auto entries = journal_.Entries();
  // These are the positions of the first entry of each kind. The comparisons below require the
  // order watch, people queued, duplicate request, face loading, engine report. A callback set
  // later than position 0 could miss the result of a worker that was already running.
  int watch = Journal::Index(entries, "finder.watch");
  int queued = Journal::Index(entries, "event:people:index");
  int request = Journal::Index(entries, "finder.request");
  int load = Journal::Index(entries, "faces.load");
  int engine = Journal::Index(entries, "event:faces:engine");
  ASSERT_EQ(watch, 0) << "the duplicate callback is set before any worker runs";
  EXPECT_LT(watch, queued);
  EXPECT_LT(queued, request);
  EXPECT_LT(request, load);
  EXPECT_LT(load, engine);
  EXPECT_EQ(entries[queued].data["state"], "queued");
  EXPECT_EQ(
      entries[engine].data,
      json({{"ready", false}, {"provider", ""}, {"model", ""}, {"error", "no face models here"}}));
  // At least one and not exactly one, because the recovered scan ends during this test and wakes
  // the describe pass again. The engine report, on the other hand, belongs to the single load and
  // must appear once.
  EXPECT_GE(Journal::Count(entries, "describe.dates"), 1);
  EXPECT_EQ(Journal::Count(entries, "event:faces:engine"), 1);
  auto info = Call("FaceEngine");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["error"], "no face models here");
}

TEST_F(AppTest, ScanThroughBindingsEndsWithProgressThenLibraryChangedAndReadsBack) {
  Open();
  Start();
  for (int i = 0; i < 3; ++i) testing::WriteJpeg(photos_ + "/p" + std::to_string(i) + ".jpg", i);
  // Cleared after the start has settled, so the duplicate request and the library change checked
  // below belong to this scan and not to the start-up work.
  journal_.Clear();
  auto job = Call("StartScan", json::array({photos_, json::object({{"scope", "folder"}})}));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(WaitForEnd(job->get<std::int64_t>()), "done");
  // The last "done" report is taken as the end, and a change event must come after it. A change
  // announced while the scan was still running does not satisfy this, since the page would then
  // read the library before the final state was in it. While no "done" is there, end stays -1 and
  // the wait goes on.
  ASSERT_TRUE(journal_.WaitFor([](const auto& e) {
    int end = -1;
    for (int i = 0; i < static_cast<int>(e.size()); ++i) {
      if (e[i].what == "event:scan:progress" && e[i].data["state"] == "done") end = i;
    }
    return end >= 0 && Journal::Index(e, "event:library:changed", end) > end;
  }));
  auto entries = journal_.Entries();
  EXPECT_GE(Journal::Count(entries, "finder.request"), 1);

  auto list = Call("Library", json::array({"date", nullptr}));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ((*list)["photos"].size(), 3u);
  // Library rows are arrays, not objects, and the photo's id is their first element.
  std::int64_t id = (*list)["photos"][0][0];
  auto photo = Call("Photo", json::array({id}));
  ASSERT_TRUE(photo) << photo.error().message();
  EXPECT_EQ((*photo)["dir"], photos_);
  EXPECT_EQ((*photo)["status"], "done");
  EXPECT_TRUE((*photo)["lat"].is_null());
  EXPECT_EQ((*photo)["faces"], json::array());

  auto roots = Call("Roots");
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0]["done"], 3);
  EXPECT_EQ((*roots)[0]["reachable"], true);
  auto usage = Call("ScanCacheUsage");
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_GT((*usage)[0]["thumbnailBytes"].get<std::int64_t>(), 0);
}

TEST_F(AppTest, OnlyAnEndedJobRequestsFollowUpWork) {
  Open();
  Start();
  struct Case {
    const char* state;
    bool current;
    bool follow_up;
    bool people_run;
  };
  // "paused" and "running" are paired with a grouping that is out of date, to show that even then
  // nothing is requested before the job has ended. "done" and "cancelled" have a current grouping
  // and so lead to the other follow-up work but no people run; "failed" has an outdated one and
  // leads to both.
  const Case cases[] = {
      {"paused", false, false, false}, {"running", false, false, false},
      {"done", true, true, false},     {"cancelled", true, true, false},
      {"failed", false, true, true},
  };
  // Let the start's people run finish, so a new request shows as "queued".
  ASSERT_TRUE(journal_.WaitFor([](const auto& e) {
    for (const auto& entry : e) {
      if (entry.what == "event:people:index" && entry.data["state"] == "idle") return true;
    }
    return false;
  }));
  auto describe_idle = [](const auto& e) {
    for (const auto& entry : e) {
      if (entry.what == "event:describe:progress" && entry.data["state"] == "idle") return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Set before the report is sent, because the decision about a people run is made inside that
    // call.
    current_ = c.current;
    journal_.Clear();
    scanner::Progress progress;
    // No job with this id exists. The report is made up and passed straight to the handler, so
    // only the handler's reaction is tested and no scan adds events of its own.
    progress.job_id = 7;
    progress.state = c.state;
    app_->OnScanProgress(progress);
    // What the call itself emitted and requested; the describe pass it wakes runs on its own.
    std::vector<Journal::Entry> e;
    // The describe pass runs on another thread, and its entries may land between those of the call
    // at any point. Leaving them out makes the first entry and the counts below depend only on
    // what the call did itself.
    for (auto& entry : journal_.Entries()) {
      if (!entry.what.starts_with("event:describe") && !entry.what.starts_with("describe.")) {
        e.push_back(std::move(entry));
      }
    }
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].what, "event:scan:progress");
    EXPECT_EQ(e[0].data["state"], c.state);
    EXPECT_EQ(Journal::Count(e, "event:library:changed"), c.follow_up ? 1 : 0);
    EXPECT_EQ(Journal::Count(e, "finder.request"), c.follow_up ? 1 : 0);
    EXPECT_EQ(Journal::Count(e, "event:people:index") > 0, c.people_run);
    if (c.follow_up) {
      EXPECT_TRUE(journal_.WaitFor(describe_idle)) << "the describe pass runs again";
    }
    if (c.people_run) {
      // The run must be over before the next case clears the journal, or its late reports would be
      // counted there.
      ASSERT_TRUE(journal_.WaitFor([](const auto& e) {
        for (const auto& entry : e) {
          if (entry.what == "event:people:index" && entry.data["state"] == "idle") return true;
        }
        return false;
      }));
    }
  }
}

// Shuts down while a scan is running and a binding call is blocked in a folder dialog. Shutdown
// must refuse new calls at once, wait for the call in flight, store the interrupted job, and give
// up the folder lock only at the end.
TEST_F(AppTest, StopHookWaitsForScanAndCallThenReleasesLockLast) {
  Open();
  Start();
  // So many pictures that the scan is still at work when Shutdown begins. With only a few, the job
  // could end first and its row would read "done" instead of "queued".
  for (int i = 0; i < 1500; ++i) {
    testing::WriteJpeg(photos_ + "/p" + std::to_string(i) + ".jpg", i);
  }
  auto job = app_->StartScan(photos_, scanner::DefaultOptions());
  ASSERT_TRUE(job);
  ASSERT_TRUE(journal_.WaitFor([&](const auto& entries) {
    for (const auto& e : entries) {
      if (e.what == "event:scan:progress" && e.data["state"] == "running") return true;
    }
    return false;
  }));
  // Makes the next folder dialog stay open until Release. The thread started below is then certain
  // to be inside a binding call once WaitUntilOpen returns.
  shell_.Hold();
  std::thread call([&] {
    auto folder = Call("PickFolder");
    EXPECT_TRUE(folder);
  });
  shell_.WaitUntilOpen();
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    app_->Shutdown();
    stopped = true;
  });
  // Gives the other thread time to enter Shutdown, and to return from it if it did not wait for
  // the open call. Without the pause, the check of stopped could pass before Shutdown had even
  // begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stopped) << "shut-down must wait for the call in flight";
  EXPECT_FALSE(DataFolder::Lock(data_)) << "the lock is held until the very end";
  // A call that arrives during the shutdown is answered with an error right away. If it were let
  // in or made to wait, this thread would never get to the Release below.
  auto late = Call("Now");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the application is shutting down");
  // This must come before both joins: the first thread waits for the dialog and the second waits
  // for the first one's call, so joining earlier would block for good.
  shell_.Release();
  call.join();
  stop.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(shell_.Titles(), std::vector<std::string>{"Choose a folder to scan"});
  EXPECT_TRUE(DataFolder::Lock(data_)) << "released at the end of shut-down";
  EXPECT_GT(Journal::Index(journal_.Entries(), "finder.close"), 0);
  // The job loop had stored the interrupted job for the next start before the library closed.
  auto reopened = db::DB::Open(data_ + "/library.db");
  ASSERT_TRUE(reopened);
  auto row = (*reopened)->QueryRow("SELECT state FROM jobs WHERE id=?", *job);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "queued");
  (void)(*reopened)->Close();
}

// Shuts down with each combination of the two exit wishes. Clean-up alone removes maps.db and
// keeps the library; a reset removes both, whether or not clean-up was asked for too.
TEST_F(AppTest, ConfirmedResetWinsOverCleanUp) {
  struct Case {
    bool clear, free;
    bool library_kept, maps_kept;
  };
  const Case cases[] = {
      {true, true, false, false},
      {false, true, true, false},
      {true, false, false, false},
      {false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "clear " << c.clear << " free " << c.free);
    // The cases share one data folder and each opens it anew. The third case removes both
    // databases and the fourth expects both to be there, so opening and starting must also work on
    // a folder that was just emptied.
    Open();
    // Startup is called directly instead of Start, so nothing waits for the workers to settle and
    // Shutdown may follow while they are still busy with the start-up work.
    app_->Startup(shell_);
    if (c.clear) app_->SetClearOnExit();
    if (c.free) app_->SetFreeStorageOnExit();
    app_->Shutdown();
    // The App is destroyed before the files are checked and before the next case opens the same
    // folder. After the last case app_ is null, and TearDown has nothing left to do.
    app_.reset();
    EXPECT_EQ(Exists(data_ + "/library.db"), c.library_kept);
    EXPECT_EQ(Exists(data_ + "/maps.db"), c.maps_kept);
    EXPECT_TRUE(DataFolder::Lock(data_));
  }
}

// Pins the exact texts the page shows. The table mixes refusals by the operations, lookups of rows
// that do not exist, and arguments that the bindings reject before the operation is reached.
TEST_F(AppTest, OperationErrorsAreTheSystemsTexts) {
  Open();
  std::string file = photos_ + "/a.jpg";
  testing::WriteJpeg(file, 1);
  auto queued = app_->StartScan(photos_, scanner::DefaultOptions());  // not started: stays queued
  ASSERT_TRUE(queued);
  struct Case {
    const char* method;
    json args;
    std::string error;
  };
  // An options object may leave out keys: StartScan with an empty object gives the same "choose a
  // folder first" as one that names the folder scope. Values are not converted, so "12" and 1.5
  // are no integers, and 18446744073709551615 is refused because it does not fit a signed 64-bit
  // number. Text from the page is quoted with its special characters escaped.
  const Case cases[] = {
      {"StartScan", json::array({"", json::object({{"scope", "folder"}})}),
       "choose a folder first"},
      {"StartScan", json::array({"", json::object()}), "choose a folder first"},
      {"StartScan", json::array({photos_, json::object({{"scope", "Folder"}})}),
       "unknown scope \"Folder\""},
      {"StartScan", json::array({photos_, json::object({{"scope", "a\"b\n"}})}),
       "unknown scope \"a\\\"b\\n\""},
      {"StartScan", json::array({file, json::object()}), file + " is not a folder"},
      {"Rescan", json::array({999}), "no rows in result set"},
      {"RetryFailed", json::array({999}), "no rows in result set"},
      {"DownloadAndScan", json::array({999}), "no rows in result set"},
      {"ResumeJob", json::array({*queued}), "that scan is not paused"},
      {"Photo", json::array({999}), "no rows in result set"},
      {"RevealInFinder", json::array({999}), "no rows in result set"},
      {"RevealFolder", json::array({"photos"}), "not an absolute folder path: \"photos\""},
      {"RevealFolder", json::array({""}), "not an absolute folder path: \"\""},
      {"RevealFolder", json::array({photos_ + "/none"}), "not a folder: \"" + photos_ + "/none\""},
      {"RevealFolder", json::array({file}), "not a folder: \"" + file + "\""},
      // Strict decoding: App is never called with a malformed argument.
      {"Photo", json::array(), "Photo: expected 1 argument, got 0"},
      {"Photo", json::array({"12"}), "Photo: argument 1 must be an integer"},
      {"Photo", json::array({1.5}), "Photo: argument 1 must be an integer"},
      {"PauseJob", json::array({18446744073709551615ull}), "PauseJob: argument 1 is out of range"},
      {"Now", json::array({1}), "Now: expected 0 arguments, got 1"},
      {"RevealFolder", json::array({json::array({"/"})}),
       "RevealFolder: argument 1 must be a string"},
      {"StartScan", json::array({photos_, "folder"}), "StartScan: argument 2 must be an object"},
      {"StartScan", json::array({photos_, json::object({{"skipHidden", "yes"}})}),
       "StartScan: argument 2: skipHidden has the wrong type"},
      {"StartScan", json::array({photos_, json::object({{"types", json::array({1})}})}),
       "StartScan: argument 2: types has the wrong type"},
      {"Library", json::array({"date", 5}), "Library: argument 2 must be an object"},
      {"Library", json::array({"date", json::object({{"people", "x"}})}), ""},
      {"Problems", json::object({{"root", 1}}), "Problems: arguments must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto result = Call(c.method, c.args);
    ASSERT_FALSE(result) << result->dump();
    // An empty error marks a case whose full wording is not pinned. Only the method's name and the
    // number of the argument must then start the message.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      EXPECT_TRUE(result.error().message().starts_with(std::string(c.method) + ": argument 2"))
          << result.error().message();
    }
  }
  // Nothing but the one queued job was created by the failures.
  auto jobs = app_->Jobs();
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 1u);
}

// The App is opened but not started, so the jobs stay in the queue and can be inspected. Each
// scope decides its own targets, and the path that came with the request matters only for a folder
// scan.
TEST_F(AppTest, DeepScanQueuesOneJobPerTargetOrRefusesWithoutAccess) {
  Open();
  std::filesystem::create_directories(dir_.Join("Alpha"));
  std::filesystem::create_directories(dir_.Join("Zeta"));
  {
    std::lock_guard lock(volumes_mu_);
    volumes_ = {{dir_.Join("Alpha"), "Alpha", false}, {dir_.Join("Zeta"), "Zeta", false}};
  }
  // One job is created for each volume, and the answer is the id of the first, here Alpha's. Jobs
  // lists the newest first, so Alpha is at the back and Zeta at the front.
  auto first = app_->StartScan("ignored", scanner::Options{.scope = "volumes"});
  ASSERT_TRUE(first) << first.error().message();
  auto jobs = app_->Jobs();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ(jobs->back().id, *first);
  EXPECT_EQ(jobs->back().root, dir_.Join("Alpha"));
  EXPECT_EQ(jobs->front().root, dir_.Join("Zeta"));

  {
    std::lock_guard lock(volumes_mu_);
    volumes_.clear();
  }
  // No volumes is not an error: the answer is a success with id 0 and no job is created. A caller
  // has to treat 0 as "nothing started".
  auto none = app_->StartScan("", scanner::Options{.scope = "volumes"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // "home" scans the user's home folder, whatever path the page sent.
  std::filesystem::create_directories(dir_.Join("home"));
  // The value is copied before setenv runs, since the pointer from getenv may no longer hold the
  // old text afterwards. The variable belongs to the whole process, so it is put back before the
  // ASSERT, which could leave the test early.
  const char* old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", dir_.Join("home").c_str(), 1);
  auto home = app_->StartScan(photos_, scanner::Options{.scope = "home"});
  if (old_home) setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(home) << home.error().message();
  jobs = app_->Jobs();
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->front().id, *home);
  EXPECT_EQ(jobs->front().root, dir_.Join("home"));

  full_disk_access_ = false;
  // Without the permission both deep scopes must be refused before a job is made. The folder scope
  // right after them is still accepted with the same setting.
  for (const char* scope : {"home", "volumes"}) {
    auto refused = app_->StartScan("", scanner::Options{.scope = scope});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a deep scan needs Full Disk Access");
  }
  auto folder = app_->StartScan(photos_, scanner::Options{.scope = "folder"});
  EXPECT_TRUE(folder) << "a folder scan needs no such permission";
  auto info = Call("DeepScan");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["fullDiskAccess"], false);
  EXPECT_EQ((*info)["volumes"], json::array());
}

// Options are looked up by the folder's absolute, normalised path, so "/./" at the end or a
// relative name leads to the same entry. An empty path or a folder that was never scanned gives
// the defaults instead of an error.
TEST_F(AppTest, ScanOptionsAreTheStoredOnesOfTheAbsoluteFolder) {
  Open();
  scanner::Options stored = scanner::DefaultOptions();
  stored.skip_dev = false;
  stored.types = std::vector<std::string>{"jpg"};
  ASSERT_TRUE(app_->StartScan(photos_, stored));
  EXPECT_EQ(app_->ScanOptions(photos_), stored);
  EXPECT_EQ(app_->ScanOptions(photos_ + "/./"), stored);
  EXPECT_EQ(app_->ScanOptions(""), scanner::DefaultOptions());
  EXPECT_EQ(app_->ScanOptions(dir_.Join("never")), scanner::DefaultOptions());
  // The working directory is shared by the whole process, so it is saved and put back. The check
  // in between is an EXPECT, which does not return, so the restoring line is reached even when it
  // fails.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(app_->ScanOptions("photos"), stored);
  std::filesystem::current_path(cwd);
}

// Builds a library by hand, with a nested root, photos in each state and an unreadable folder, and
// checks the numbers of Roots, Jobs and Problems against it. It then changes one row at a time to
// show that counts kept between calls do not go stale.
TEST_F(AppTest, RootsJobsAndProblemsCountWhatThePageShows) {
  Open();
  Exec(
      "INSERT INTO roots(id, path, options_json, last_scan_at) VALUES(1, '/quelma-missing-root', "
      "'{}', 50)");
  Exec("INSERT INTO roots(id, path, parent_id) VALUES(2, '/quelma-missing-root/inner', 1)");
  Exec("INSERT INTO roots(id, path) VALUES(3, '/empty')");
  // Inserts a photo under root 1 with its id as the file name. The files do not exist, which is
  // fine here because these counts come from the rows.
  auto add = [&](int id, const std::string& status, const std::string& kind,
                 const std::string& error, const std::string& model, int retry_after) {
    auto r = app_->db().Exec(
        "INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind, error, "
        "faces_model, retry_after) VALUES(?, 1, ?, '/quelma-missing-root', 1, 1, ?, ?, ?, ?, ?)",
        id, "/quelma-missing-root/" + std::to_string(id) + ".jpg", status, kind, error, model,
        retry_after);
    ASSERT_TRUE(r) << r.error().message();
  };
  // Traced by hand: photo 1 is the only one counted as done, since 2 is a motion part. Photo 3
  // goes to inCloud because of its error text and 4 to skipped. Photos 5 and 6 plus the unreadable
  // folder make 3 failed, and 7 and 8 are the missing and the pending one. Of the two faces below,
  // the rejected one is not counted.
  add(1, "done", "photo", "", "m1", 0);
  add(2, "done", "live", "", "m1", 0);
  add(3, "skipped", "photo", kCloudOnlyMarker, "", 0);
  add(4, "skipped", "photo", "too small", "", 0);
  add(5, "failed", "photo", "broken", "", 4'000'000'000);
  add(6, "failed", "photo", "broken", "", 4'000'000'000);
  add(7, "missing", "photo", "", "", 0);
  add(8, "pending", "photo", "", "", 0);
  Exec(
      "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, model) "
      "VALUES(1, '[0,0,1,1]', '[]', 1, 1, 'm')");
  Exec(
      "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, model, rejected) "
      "VALUES(1, '[0,0,1,1]', '[]', 1, 1, 'm', 1)");
  // A folder a walk could not read; its id is a photo's id too.
  Exec(
      "INSERT INTO unreadable_paths(id, root_id, path, error) VALUES(5, 1, "
      "'/quelma-missing-root/locked', 'open /quelma-missing-root/locked: permission denied')");
  // 35 jobs against a list that holds 30. The last one, with created_at 34, belongs to the nested
  // root, so the first row of the answer shows both the order, newest first, and the parent's path
  // in partOf.
  for (int i = 0; i < 35; ++i) {
    Exec("INSERT INTO jobs(kind, root_id, state, created_at) VALUES('scan', " +
         std::string(i == 34 ? "2" : "1") + ", 'done', " + std::to_string(i) + ")");
  }

  auto roots = Call("Roots");
  ASSERT_TRUE(roots) << roots.error().message();
  // Three roots are stored but two are listed: the nested one is left out because it has a parent.
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[1]["path"], "/quelma-missing-root");
  const json expected = {{"id", 1},          {"path", "/quelma-missing-root"},
                         {"lastScanAt", 50}, {"done", 1},
                         {"pending", 1},     {"failed", 3},
                         {"skipped", 1},     {"missing", 1},
                         {"faces", 1},       {"inCloud", 1},
                         {"needFaces", 0},   {"reachable", false}};
  // Compares only the keys named in expected, so a further key in the answer does not break the
  // test.
  for (const auto& [key, value] : expected.items()) {
    EXPECT_EQ((*roots)[1][key], value) << key;
  }
  EXPECT_EQ((*roots)[0]["path"], "/empty");
  EXPECT_EQ((*roots)[0]["done"], 0);

  auto jobs = Call("Jobs");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 30u);
  EXPECT_EQ((*jobs)[0]["createdAt"], 34);
  EXPECT_EQ((*jobs)[0]["root"], "/quelma-missing-root/inner");
  EXPECT_EQ((*jobs)[0]["partOf"], "/quelma-missing-root");
  EXPECT_EQ((*jobs)[1]["partOf"], "");

  auto problems = Call("Problems", json::array({1}));
  ASSERT_TRUE(problems);
  std::vector<std::string> paths;
  for (const auto& p : *problems) paths.push_back(p["path"]);
  // Failures come before skipped files, which is why 4.jpg is last in spite of its path. The photo
  // that is only in the cloud and the missing one are not listed as problems.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/quelma-missing-root/5.jpg", "/quelma-missing-root/6.jpg",
                                      "/quelma-missing-root/locked",
                                      "/quelma-missing-root/4.jpg"}));
  // An unreadable folder is listed under the negative of its row id. Row 5 becomes -5, which keeps
  // it apart from photo 5 in the same list.
  EXPECT_EQ((*problems)[2]["id"], -5);
  EXPECT_EQ((*problems)[2]["status"], "failed");
  EXPECT_EQ((*problems)[2]["retryAfter"], 0);

  // RetryFailed makes every failed file due now; the root is not a folder here, so no job.
  auto retried = app_->RetryFailed(1);
  // The call answers with an error because the folder is not there, yet the retry times have been
  // reset by then: the count of 8 below covers all the photos in the table.
  ASSERT_FALSE(retried);
  auto due = app_->db().QueryRow("SELECT count(*) FROM photos WHERE retry_after=0");
  ASSERT_TRUE(due);
  EXPECT_EQ(due->Int64(0), 8);

  // The counts are kept between calls; every change they count shows in the next call, and
  // whether a folder is there is asked every time.
  struct Change {
    const char* sql;
    const char* key;
    int value;
  };
  // The changes add up, and each value builds on the steps before it. Making photo 8 done raises
  // that count from 1 to 2, and turning the motion part into an ordinary photo raises it to 3. The
  // last step moves the missing photo to root 3, where it is checked after the loop.
  const Change changes[] = {
      {"UPDATE photos SET status='done', faces_model='m1' WHERE id=8", "done", 2},
      {"UPDATE faces SET rejected=1 WHERE rejected=0", "faces", 0},
      {"DELETE FROM unreadable_paths", "failed", 2},
      {"UPDATE photos SET error='too large' WHERE id=3", "inCloud", 0},
      {"UPDATE photos SET kind='photo' WHERE id=2", "done", 3},
      {"UPDATE roots SET last_scan_at=60 WHERE id=1", "lastScanAt", 60},
      {"UPDATE photos SET root_id=3 WHERE id=7", "missing", 0},
  };
  for (const Change& change : changes) {
    Exec(change.sql);
    roots = Call("Roots");
    ASSERT_TRUE(roots) << roots.error().message();
    EXPECT_EQ((*roots)[1][change.key], change.value) << change.sql;
  }
  EXPECT_EQ((*roots)[0]["missing"], 1);
  const std::string later = photos_ + "/later";
  Exec("INSERT INTO roots(id, path) VALUES(4, '" + later + "')");
  roots = Call("Roots");
  ASSERT_TRUE(roots) << roots.error().message();
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[2]["reachable"], false);
  // Creating the folder changes no row in the library. A reachable flag kept together with the
  // counts would therefore still say false in the next answer.
  ASSERT_TRUE(std::filesystem::create_directory(later));
  roots = Call("Roots");
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ((*roots)[2]["reachable"], true);
}

// A folder the scan cannot read does not fail the scan: every other file is imported, the job
// ends done, and the folder is listed with its reason among the root's problems.
TEST_F(AppTest, AnUnreadableFolderIsAProblemOfItsOwnAndTheScanEndsDone) {
  // Root reads any folder; App's threads, started below, inherit the lowered rights.
  base::NoPermissionBypass no_bypass;
  Open();
  Start();
  testing::WriteJpeg(photos_ + "/a.jpg", 1);
  std::filesystem::create_directories(photos_ + "/locked");
  testing::WriteJpeg(photos_ + "/locked/b.jpg", 2);
  // Rights are taken away only after the picture is inside, as nothing could be written there
  // afterwards.
  ASSERT_EQ(chmod((photos_ + "/locked").c_str(), 0), 0);

  auto job = Call("StartScan", json::array({photos_, json::object({{"scope", "folder"}})}));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(WaitForEnd(job->get<std::int64_t>()), "done");
  auto jobs = Call("Jobs");
  ASSERT_TRUE(jobs) << jobs.error().message();
  EXPECT_EQ((*jobs)[0]["state"], "done");
  EXPECT_EQ((*jobs)[0]["error"], "");

  auto roots = Call("Roots");
  ASSERT_TRUE(roots) << roots.error().message();
  ASSERT_EQ(roots->size(), 1u);
  // Only a.jpg is counted as done. The one failure is the folder itself; b.jpg was never seen by
  // the scan and appears in no count.
  EXPECT_EQ((*roots)[0]["done"], 1);
  EXPECT_EQ((*roots)[0]["failed"], 1);
  auto problems = Call("Problems", json::array({(*roots)[0]["id"]}));
  ASSERT_TRUE(problems) << problems.error().message();
  ASSERT_EQ(problems->size(), 1u);
  const json& folder = (*problems)[0];
  // The negative id tells an unreadable folder from a photo, whose ids are positive.
  EXPECT_LT(folder["id"].get<std::int64_t>(), 0);
  EXPECT_EQ(folder["path"], photos_ + "/locked");
  EXPECT_EQ(folder["status"], "failed");
  EXPECT_EQ(folder["error"], "open " + photos_ + "/locked: permission denied");
  EXPECT_EQ(folder["retryAfter"], 0);
}

// The Library's header, its filter bar and the Scans screen count the same photos: the visible
// ones. A byte-identical copy hidden behind its keeper and a Live Photo's motion part are counted
// nowhere; a video is a photo of the library everywhere.
TEST_F(AppTest, EveryPhotoCountCountsTheVisiblePhotos) {
  Open();
  Start();
  std::filesystem::create_directories(photos_ + "/copies");
  for (int i = 0; i < 3; ++i) testing::WriteJpeg(photos_ + "/p" + std::to_string(i) + ".jpg", i);
  testing::WriteJpeg(photos_ + "/copies/p0.jpg", 0);  // the same bytes as p0.jpg
  testing::WriteJpeg(photos_ + "/IMG_0001.JPG", 7);
  // IMG_0001.MOV has the same stem as IMG_0001.JPG and so becomes the motion part of a Live Photo,
  // while clip.mp4 has no still next to it and stays a video. The clips are made by ffmpeg, and
  // the test fails if the tool cannot make them.
  for (const auto& [name, seconds] : {std::pair{"IMG_0001.MOV", "2"}, {"clip.mp4", "1"}}) {
    const std::string cmd =
        "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i color=black:s=64x48:r=10:d=" +
        std::string(seconds) + " -pix_fmt yuv420p -c:v libx264 -preset ultrafast '" + photos_ +
        "/" + name + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  auto job = app_->StartScan(photos_, scanner::DefaultOptions());
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_EQ(WaitForEnd(*job), "done");
  // The App holds the recording finder, which only notes requests. The real finder is run by hand
  // on the same library so that the copy of p0.jpg is in fact hidden before the counts are
  // compared.
  auto finder = duplicates::Finder::New(app_->db());
  auto hid = finder->Check(base::Cancel());
  ASSERT_TRUE(hid) << hid.error().message();
  ASSERT_TRUE(*hid);
  ASSERT_EQ(app_->db().QueryRow("SELECT kind FROM photos WHERE path=?", photos_ + "/IMG_0001.MOV")
                ->Text(0),
            "live");

  // Three pictures, one of the two copies, the Live Photo's still and the video.
  const std::int64_t visible = 5;
  auto list = Call("Library", json::array({"date", nullptr}));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)["photos"].size(), visible);
  auto facets = Call("FilterOptions");
  ASSERT_TRUE(facets) << facets.error().message();
  std::int64_t in_folders = 0;
  // Added up over the folders, because it does not matter here which of the two identical files
  // was kept and which folder therefore lost one.
  for (const auto& folder : (*facets)["folders"]) in_folders += folder["photos"].get<std::int64_t>();
  EXPECT_EQ(in_folders, visible);
  auto roots = Call("Roots");
  ASSERT_TRUE(roots) << roots.error().message();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0]["done"], visible);
}

// Reads single photos from hand-made rows: a still with its motion part, faces of different kinds
// and a tag, the motion part itself, and a hidden copy.
TEST_F(AppTest, PhotoDetailFacesLiveMotionPartAndTags) {
  Open();
  Exec("INSERT INTO roots(id, path) VALUES(1, '/p')");
  // lat is SQL text and is used for the longitude as well, so "NULL" stores no place and "1.5"
  // stores 1.5 for both.
  auto add = [&](int id, const std::string& name, const std::string& kind, const char* lat) {
    Exec(
        "INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind, lat, lon, "
        "taken_at) VALUES(" +
        std::to_string(id) + ", 1, '/p/" + name + "', '/p', 1, 1, 'done', '" + kind + "', " + lat +
        ", " + lat + ", NULL)");
  };
  // The still and its motion part differ in letter case, IMG_1 and img_1, and must be paired all
  // the same. The link is one-way: the still answers 2 as its liveId, the motion part 0.
  add(1, "IMG_1.jpg", "photo", "NULL");
  add(2, "img_1.MOV", "live", "NULL");
  add(3, "copy.jpg", "photo", "1.5");
  add(4, "keeper.jpg", "photo", "NULL");
  auto face = [&](int photo, const char* box, int rejected, const char* excluded) {
    Exec(std::string("INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, model, "
                     "rejected, people_excluded) VALUES(") +
         std::to_string(photo) + ", '" + box + "', '[]', 0.9, 0.5, 'm', " +
         std::to_string(rejected) + ", '" + excluded + "')");
  };
  // Five faces are stored on photo 1 and three are expected. The rejected one and the one with an
  // exclusion reason are left out, the larger box comes before the smaller, and the malformed one
  // is kept at the end with zeros from its bad value on.
  face(1, "[0,0,10,10]", 0, "");
  face(1, "[5,5,40,20]", 0, "");
  face(1, "[5,5,90,90]", 1, "");
  face(1, "[5,5,80,80]", 0, "small");
  face(1, "[1,2,\"x\",4]", 0, "");
  face(3, "[0,0,10,10]", 0, "");
  // Photo 3 is a hidden byte-identical copy of photo 4.
  Exec(
      "INSERT INTO photo_fingerprints(photo_id, digest, keeper_id) VALUES(3, 'd', 4), (4, 'd', 4)");
  Exec("INSERT INTO tags(id, name) VALUES(1, 'beach')");
  Exec("INSERT INTO photo_tags(photo_id, tag_id) VALUES(1, 1)");

  auto still = Call("Photo", json::array({1}));
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ((*still)["liveId"], 2);
  EXPECT_EQ((*still)["name"], "IMG_1.jpg");
  // A photo without a capture time answers 0 here, while a missing place answers null, because 0
  // is a valid coordinate.
  EXPECT_EQ((*still)["takenAt"], 0);
  EXPECT_TRUE((*still)["lat"].is_null());
  EXPECT_TRUE((*still)["lon"].is_null());
  ASSERT_EQ((*still)["faces"].size(), 3u);
  EXPECT_EQ((*still)["faces"][0]["box"], json({5, 5, 40, 20}));
  EXPECT_EQ((*still)["faces"][1]["box"], json({0, 0, 10, 10}));
  EXPECT_EQ((*still)["faces"][2]["box"], json({1, 2, 0, 0})) << "decoded up to the bad value";
  EXPECT_EQ((*still)["tags"], json::array({{{"id", 1}, {"name", "beach"}, {"count", 1}}}));

  auto motion = Call("Photo", json::array({2}));
  ASSERT_TRUE(motion);
  EXPECT_EQ((*motion)["liveId"], 0);
  auto copy = Call("Photo", json::array({3}));
  ASSERT_TRUE(copy);
  // A face is stored for this photo, but as a hidden copy it shows none. Its other details, such
  // as the place, are still answered.
  EXPECT_EQ((*copy)["faces"], json::array());
  EXPECT_EQ((*copy)["lat"], 1.5);
}

TEST_F(AppTest, AboutNamesLinuxAndTheRelease) {
  Open();
  auto about = Call("About");
  ASSERT_TRUE(about);
  EXPECT_EQ((*about)["system"], "Linux");
  EXPECT_FALSE((*about)["arch"].get<std::string>().empty());
  EXPECT_EQ((*about)["version"], Version);
  struct Case {
    const char* text;
    const char* release;
  };
  // PRETTY_NAME wins when it is there; otherwise NAME is used, followed by VERSION_ID if there is
  // one, as in "Fedora 40". Single and double quotes are removed and escaped quotes restored, and
  // text without a usable line gives an empty release.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"say \\\"hi\\\"\"", "say \"hi\""},
      {"", ""},
      {"garbage without equals", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseFromOsRelease(c.text), c.release) << c.text;
}

// --- people operations ---

class PeopleOpsTest : public AppTest {
 protected:
  // Waits for the start's people run, then forgets what happened so far.
  void StartSettled() {
    Start();
    ASSERT_TRUE(
        journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
    journal_.Clear();
  }
  // A face on a photo of its own, with the given person (0 for none) and how it was assigned.
  std::int64_t AddFace(std::int64_t person = 0, const std::string& by = "") {
    // The root is inserted with the first face and reused afterwards, so a test that adds no faces
    // has no root row either.
    if (root_ == 0) root_ = Insert("INSERT INTO roots(path) VALUES('/people')");
    const std::string path = "/people/" + std::to_string(++photos_) + ".jpg";
    std::int64_t photo =
        Insert(fmt::format("INSERT INTO photos(root_id, path, dir, size, mtime, status) "
                           "VALUES({}, '{}', '/people', 1, 1, 'done')",
                           root_, path));
    // Person 0 and an empty origin are written as SQL NULL, which is how an unassigned face is
    // stored. The row goes straight into the table, so adding faces requests no people run.
    return Insert(fmt::format(
        "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, model, person_id, "
        "assigned_by) VALUES({}, '[0,0,10,10]', '[]', 0.9, 0.9, 'm', {}, {})",
        photo, person == 0 ? "NULL" : std::to_string(person),
        by.empty() ? "NULL" : "'" + by + "'"));
  }
  std::int64_t Insert(const std::string& sql) {
    auto done = app_->db().Exec(sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().message();
    // The fallback 0 is returned only after the failure has been recorded. It is no valid row id,
    // and AddFace would take a root_ of 0 as "not inserted yet".
    return done ? done->last_insert_id : 0;
  }
  std::int64_t root_ = 0;
  // Hides the fixture's folder path of the same name. A test in this class that needs the folder
  // has to write AppTest::photos_.
  int photos_ = 0;
};

TEST_F(PeopleOpsTest, FailedChangesEmitNothingAndRequestNoRun) {
  Open();
  StartSettled();
  std::int64_t face = AddFace();
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  // The refusals cover an empty list, a name of blanks only, a name of 81 characters, merging a
  // person with itself, and persons or groups that do not exist. The later rows are malformed
  // arguments, where 1 is not accepted for true and a single wrong element spoils a whole list.
  const std::vector<Case> cases = {
      {"NameFaces", json::array({json::array(), "Anna"}), "no faces chosen"},
      {"NameFaces", json::array({json::array({face}), " "}), "enter a name"},
      {"MoveReviewed", json::array({json::array({face}), std::string(81, 'a')}),
       "that name is too long"},
      {"MergePeople", json::array({5, 5}), "choose a different person"},
      {"MoveFaces", json::array({json::array({face}), 77}), "that person no longer exists"},
      {"ReviewFaces", json::array({77, json::array(), json::array()}), "no faces chosen"},
      {"UnreviewFaces", json::array({77, json::array(), json::array()}), "nothing to undo"},
      {"NameGroup", json::array({3, "Anna"}),
       "that group has changed; reopen People and try again"},
      {"RenamePerson", json::array({77, "Anna"}), "that person no longer exists"},
      // Strict arguments: the operation is not called.
      {"NameFaces", json::array({json::array({1, "x"}), "Anna"}),
       "NameFaces: argument 1 must be a list of integers"},
      {"NameFaces", json::array({json::array({face})}), "NameFaces: expected 2 arguments, got 1"},
      {"HidePerson", json::array({1, 1}), "HidePerson: argument 2 must be true or false"},
      {"MergePeople", json::array({1, 1.5}), "MergePeople: argument 2 must be an integer"},
      {"ReviewFaces", json::array({1, json::array(), json::object()}),
       "ReviewFaces: argument 3 must be a list of integers"},
      {"NextToConfirm", json::array({json::number_unsigned_t{18446744073709551615ULL}}),
       "NextToConfirm: argument 1 is out of range"},
      {"PeopleFaces", json::array({7, 1}), "PeopleFaces: argument 1 must be a string"},
      {"RenamePerson", json::array({1, nullptr}), "RenamePerson: argument 2 must be a string"},
      {"PeopleOverview", json::array({1}), "PeopleOverview: expected 0 arguments, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto result = Call(c.method, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  // Longer than the quiet period of 20 ms, so a run requested by mistake would already have left
  // entries in the journal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The journal must be empty as a whole, not merely without certain events. The message after the
  // check is evaluated only when the check fails, that is when there is a first entry to name.
  EXPECT_TRUE(journal_.Entries().empty()) << journal_.Entries().front().what;
  // Several of the refused calls carried a valid name or a valid face. No person may be left over
  // from a change that was given up halfway.
  auto persons = app_->db().QueryRow("SELECT COUNT(*) FROM persons");
  ASSERT_TRUE(persons);
  EXPECT_EQ(persons->Int64(0), 0);
}

TEST_F(PeopleOpsTest, QuickCorrectionsEmitAChangeEachAndLeadToOneRun) {
  // Must be set before Open, which hands the values to the App. One second is far longer than the
  // five calls take, so they fall into one quiet period, and the ten seconds keep the longest wait
  // from cutting it short.
  quiet_ = std::chrono::milliseconds(1000);
  longest_ = std::chrono::milliseconds(10000);
  Open();
  StartSettled();
  std::vector<std::int64_t> faces;
  for (int i = 0; i < 5; ++i) faces.push_back(AddFace());
  auto named = Call("NameFaces", json::array({json::array({faces[0]}), "Anna"}));
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_TRUE(named->is_number_integer());
  const std::int64_t anna = *named;
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  journal_.Clear();
  // Each move must announce a change, including the first, whose face is Anna's already. The count
  // of 5 is taken before the quiet second is over, so the change announced by the run is not in it
  // yet.
  for (int i = 0; i < 5; ++i) {
    auto moved = Call("MoveFaces", json::array({json::array({faces[i]}), anna}));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(moved->is_null());
  }
  EXPECT_EQ(Journal::Count(journal_.Entries(), "event:people:changed"), 5);
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto e = journal_.Entries();
  EXPECT_EQ(Journal::Count(e, "grouper.run"), 1);
  // One "queued" for the whole series, then the run's own change.
  EXPECT_EQ(Journal::Count(e, "event:people:changed"), 6);
  // The run is requested before the change is announced. A page that reloads on the change event
  // therefore finds the index already marked as queued.
  EXPECT_EQ(e[0].what, "event:people:index");
  EXPECT_EQ(e[0].data["state"], "queued");
  EXPECT_EQ(e[1].what, "event:people:changed");
}

// A name and a hidden flag do not alter which faces belong together, so the page must be told of
// the change but no grouping is due.
TEST_F(PeopleOpsTest, RenameAndHideEmitAChangeButRequestNoRun) {
  Open();
  StartSettled();
  std::int64_t face = AddFace();
  auto named = Call("NameFaces", json::array({json::array({face}), "anna"}));
  ASSERT_TRUE(named);
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  journal_.Clear();
  ASSERT_TRUE(Call("RenamePerson", json::array({*named, "Anna"})));
  ASSERT_TRUE(Call("HidePerson", json::array({*named, true})));
  // Longer than the longest wait of 200 ms, so even a request that was held back as long as
  // possible would have started its run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto e = journal_.Entries();
  EXPECT_EQ(Journal::Count(e, "event:people:changed"), 2);
  EXPECT_EQ(Journal::Count(e, "event:people:index"), 0);
  EXPECT_EQ(Journal::Count(e, "grouper.run"), 0);
  auto names = Call("PeopleNames");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, json::array({{{"id", *named},
                                  {"name", "Anna"},
                                  {"cover", face},
                                  {"faces", 0},
                                  {"photos", 0},
                                  {"auto", 0},
                                  {"hidden", true}}}));
}

TEST_F(PeopleOpsTest, OperationsAnswerTheShapesThePageReads) {
  Open();
  StartSettled();
  std::int64_t a = AddFace();
  std::int64_t b = AddFace();
  auto split = Call("MoveReviewed", json::array({json::array({a, b}), "Bert"}));
  ASSERT_TRUE(split) << split.error().message();
  // Both lists are present and empty, not null, so the page can go through them without a check.
  EXPECT_EQ(*split, json({{"waiting", json::array()}, {"confirmed", json::array()}}));
  auto overview = Call("PeopleOverview");
  ASSERT_TRUE(overview);
  ASSERT_EQ((*overview)["people"].size(), 1u);
  const std::int64_t bert = (*overview)["people"][0]["id"];
  EXPECT_EQ((*overview)["people"][0]["faces"], 2);
  EXPECT_EQ((*overview)["groups"], json::array());
  EXPECT_EQ((*overview)["total"], 2);
  auto faces = Call("PeopleFaces", json::array({"person", bert}));
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 2u);
  EXPECT_EQ((*faces)[0]["assignedBy"], "user");
  auto review = Call("ReviewFaces", json::array({bert, json::array(), json::array({b})}));
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ(*review, json({{"waiting", json::array()}, {"confirmed", json::array()}}));
  auto next = Call("NextToConfirm", json::array({0}));
  ASSERT_TRUE(next);
  // An id of 0 means that nobody is waiting to be confirmed; the call itself still succeeds.
  EXPECT_EQ((*next)["id"], 0);
  // The calls run in this order on the state the previous ones left behind. An empty list for
  // RegroupFaces and a group number that does not exist are accepted here, unlike the empty list
  // that NameFaces refuses. At the end Bert has no faces and is no longer listed, and the total is
  // 1 because only face a still counts.
  for (auto [method, args] : std::vector<std::pair<std::string, json>>{
           {"UnreviewFaces", json::array({bert, json::array({b}), json::array()})},
           {"TakeOutOfGroup", json::array({json::array({b})})},
           {"RegroupFaces", json::array({json::array()})},
           {"UngroupFaceGroup", json::array({9, json::array({b})})},
           {"NotAFace", json::array({json::array({b})})},
           {"UngroupPerson", json::array({bert})},
           {"RemoveFaces", json::array({json::array({a})})},
       }) {
    auto done = Call(method, args);
    EXPECT_TRUE(done) << method << ": " << done.error().message();
  }
  auto after = Call("PeopleOverview");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["people"], json::array());
  EXPECT_EQ((*after)["total"], 1);  // b is "not a face"
}

TEST_F(PeopleOpsTest, TheRealEngineRunsAndReindexForgetsItsResult) {
  real_grouper_ = true;
  Open();
  StartSettled();
  // The fallback is chosen so that an error fails the check: value_or(false) where true is
  // expected, and value_or(true) where false is expected.
  ASSERT_TRUE(app_->people().Current().value_or(false));
  std::int64_t face = AddFace();
  ASSERT_TRUE(Call("NameFaces", json::array({json::array({face}), "Anna"})));
  // Naming the face makes the stored grouping outdated. This has to be read right after the call,
  // because once the quiet period is over the run makes it current again.
  EXPECT_FALSE(app_->people().Current().value_or(true));
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  EXPECT_TRUE(app_->people().Current().value_or(false));
  // The run's stages reached the page through the tracker.
  bool loading = false;
  for (const auto& entry : journal_.Entries()) {
    // The "loading" stage is reported by the real engine while it works, so finding it here shows
    // that its progress is passed on to the page's events.
    if (entry.what == "event:people:index" && entry.data["stage"] == "loading") loading = true;
  }
  EXPECT_TRUE(loading);

  journal_.Clear();
  ASSERT_TRUE(Call("ReindexPeople"));
  EXPECT_FALSE(app_->people().Current().value_or(true));
  ASSERT_TRUE(
      journal_.WaitFor([](const auto& e) { return HasState(e, "event:people:index", "idle"); }));
  EXPECT_TRUE(app_->people().Current().value_or(false));
}

// A library named with one embedder and started with another: the background work embeds every
// face anew where it stands, the names stay on their faces, and grouping follows in the new space.
TEST_F(PeopleOpsTest, AnotherEmbedderAtStartIsCaughtUpWithInTheBackground) {
  real_grouper_ = true;
  const std::string older = dir_.Join("older-resources");
  const std::string newer = dir_.Join("newer-resources");
  // Both resource folders have the same detector and differ in the embedding model. The faces
  // found therefore stay the same and only their embeddings have to be made again.
  faces::testing::MakeResourceFolder(older, faces::testing::Model("det.onnx"),
                                     faces::testing::Model("emb.onnx"), "sface.onnx");
  faces::testing::MakeResourceFolder(newer, faces::testing::Model("det.onnx"),
                                     faces::testing::Model("mfn.onnx"), "mobilefacenet.onnx");
  const std::string folder = AppTest::photos_;
  for (int i = 0; i < 4; ++i) {
    scanner::testing::WriteFaceJpeg(folder + "/" + std::to_string(i) + ".jpg", 640, 160, 160);
  }
  // Read by Open, so it decides which engine this first App loads. It is changed between the two
  // Opens to act as an application that came with another model.
  faces_folder_ = older;
  Open();
  StartSettled();
  // ScanNow works in the calling thread without a job, so the four faces are in the library when
  // it returns. Only two of them are named below; the other two must later be matched to Anna by
  // the engine.
  auto scanned = app_->scan().ScanNow({}, folder, scanner::DefaultOptions());
  ASSERT_TRUE(scanned) << scanned.error().message();
  ASSERT_EQ(scanned->faces, 4);
  const std::string first_model = app_->FaceEngine().model;
  std::vector<std::int64_t> ids;
  {
    auto rows = app_->db().Query("SELECT id FROM faces ORDER BY id");
    ASSERT_TRUE(rows);
    while (*rows->Next()) ids.push_back(rows->Int64(0));
  }
  ASSERT_TRUE(Call("NameFaces", json::array({json::array({ids[0], ids[1]}), "Anna"})));
  // The first App must be shut down and destroyed before the folder is opened again, because it
  // holds the lock on the data folder until then.
  app_->Shutdown();
  app_.reset();

  faces_folder_ = newer;
  // Without this, the engine and idle reports of the first App would satisfy the waits in Start,
  // and the test would go on before the second engine was loaded.
  journal_.Clear();
  Open();
  Start();
  const std::string model = app_->FaceEngine().model;
  ASSERT_NE(model, first_model);
  EXPECT_EQ(app_->people().FaceModel(), model);
  // Both conditions are needed: no face is left with another model, and the grouping was computed
  // after that. Looking at the faces alone could pass before the new run had assigned anyone.
  auto caught_up = [&] {
    auto row = app_->db().QueryRow("SELECT COUNT(*) FROM faces WHERE model <> ?", model);
    return row && row->Int64(0) == 0 && app_->people().Current().value_or(false);
  };
  // Polls for up to 500 times 20 ms, about ten seconds without the time for the queries, and stops
  // as soon as the work is done. The ASSERT after it turns running out of time into a failure.
  for (int i = 0; i < 500 && !caught_up(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(caught_up());
  std::vector<std::int64_t> now;
  auto rows = app_->db().Query(
      "SELECT f.id, COALESCE(n.name, ''), COALESCE(f.assigned_by, ''), length(f.embedding) "
      "FROM faces f LEFT JOIN persons n ON n.id = f.person_id ORDER BY f.id");
  ASSERT_TRUE(rows);
  while (*rows->Next()) {
    now.push_back(rows->Int64(0));
    // The photos are alike: the faces not named are Anna's matches, found in the new space.
    const bool named = rows->Int64(0) == ids[0] || rows->Int64(0) == ids[1];
    EXPECT_EQ(rows->Text(1), "Anna") << rows->Int64(0);
    EXPECT_EQ(rows->Text(2), named ? "user" : "auto") << rows->Int64(0);
    EXPECT_EQ(rows->Int64(3), 512 * 4);
  }
  // The same ids in the same order show that the rows were updated in place. Deleting and
  // inserting them again would have given new ids and lost the names attached to them.
  EXPECT_EQ(now, ids);
  // The photos carry the model's name as well. A photo left with the old one would count as still
  // needing its faces.
  auto counted = app_->db().QueryRow("SELECT COUNT(*) FROM photos WHERE faces_model <> ?", model);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Int64(0), 0);
}

TEST(Quote, EscapesLikeTheSystemsMessages) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Folder", "\"Folder\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"rtl\xe2\x80\xae", "\"rtl\\u202e\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(Settle, QuietPeriodLongestWaitAndCancel) {
  using namespace std::chrono;
  base::Signal signal;
  // No further request: returns after the quiet period.
  auto start = steady_clock::now();
  // Nothing was sent on the signal, so this call shows that the quiet period is waited out in full
  // even without a request.
  ASSERT_TRUE(Settle({}, signal, milliseconds(50), seconds(5)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));

  // Requests every 10 ms keep it settling past the quiet period, but never past the longest wait.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      signal.Send();
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  start = steady_clock::now();
  // The sender's pause of 10 ms is far below the quiet period of 300 ms, so a quiet period never
  // completes and only the longest wait of 900 ms ends the call. Had the requests not restarted
  // the period, it would return after about 300 ms, below the 400 ms demanded. The upper bound of
  // 3200 ms leaves room for a busy machine.
  ASSERT_TRUE(Settle({}, signal, milliseconds(300), milliseconds(900)));
  auto took = steady_clock::now() - start;
  // Cleared before the join, since the sender's loop ends only when it sees the flag.
  sending = false;
  sender.join();
  EXPECT_GT(took, milliseconds(400)) << "requests restarted the quiet period";
  EXPECT_LT(took, milliseconds(900 + 300 + 2000)) << "the longest wait holds";

  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, so the answer must be the cancelled error and not a
  // success after the quiet period. Callers can tell by it that no run should follow.
  auto cancelled = Settle(base::Cancel(stop.get_token()), signal, seconds(5), seconds(10));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// Sorted because the order in which a directory is read is not defined. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AppTest, AVideoTheProgramEndedInTwiceWhilePreparingItIsNotPreparedAgain) {
  const std::string clip = photos_ + "/clip.avi", other = photos_ + "/other.avi";
  std::ofstream(clip) << "a video";
  std::ofstream(other) << "another video";
  // The record of the killed runs is written into the data folder before the App exists, so the
  // folder has to be made here. Open must come afterwards to find that record as a later start
  // would.
  std::filesystem::create_directories(data_);
  // Two earlier runs ended (killed) while preparing the clip.
  ASSERT_TRUE(base::testing::KilledWhileHolding(data_, clip, base::Work::kPlayableCopy));
  Open();
  Start();
  ASSERT_TRUE(app_->db().Exec("INSERT INTO roots(id, path) VALUES(1, ?)", photos_));
  for (auto [id, path] : {std::pair{5, clip}, std::pair{6, other}}) {
    ASSERT_TRUE(
        app_->db().Exec("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) "
                        "VALUES(?, 1, ?, ?, 7, 7, 'done', 'video')",
                        id, path, photos_));
  }
  // The refusal comes from the record of the earlier runs, not from the converter: the counter
  // stays 0. The second video shows that the record applies to one file and does not stop
  // preparation altogether.
  auto refused = Call("PrepareVideo", json::array({5, false}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), base::kStoppedWhilePreparing);
  EXPECT_EQ(conversions_.load(), 0);
  // The video itself stays in the library, and other videos are prepared.
  EXPECT_EQ(app_->db().QueryRow("SELECT status FROM photos WHERE id=5")->Text(0), "done");
  EXPECT_TRUE(Call("PrepareVideo", json::array({6, false})));
  EXPECT_EQ(conversions_.load(), 1);
}

TEST_F(AppTest, PlayableCopiesAreMadeOncePerVersionOfTheFile) {
  Open();
  Exec("INSERT INTO roots(id, path) VALUES(1, '" + photos_ + "')");
  // The sizes and times are made up and do not match the files written below. The name of a copy
  // is built from the row: id 5, size 100 and the modification time give
  // 5-100-1700000000000000001.mp4, so a change in any of the three leads to a new name. The time
  // has nanosecond digits, which must survive in full.
  Exec(
      fmt::format("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) VALUES "
                  "(5, 1, '{0}/clip.mpg', '{0}', 100, 1700000000000000001, 'done', 'video'), "
                  "(51, 1, '{0}/other.wmv', '{0}', 7, 7, 'done', 'video'), "
                  "(6, 1, '{0}/gone.mov', '{0}', 1, 1, 'missing', 'video'), "
                  "(7, 1, '{0}/broken.mov', '{0}', 1, 1, 'done', 'video')",
                  photos_));
  for (const char* name : {"clip.mpg", "other.wmv", "gone.mov"}) {
    base::testing::WriteFile(photos_ + "/" + name, std::string("video ") + name);
  }
  base::testing::WriteFile(photos_ + "/broken.mov", "broken");
  const std::string playback = data_ + "/playback";

  auto paths = app_->PlaybackPath(5);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->source, photos_ + "/clip.mpg");
  EXPECT_EQ(paths->copy, playback + "/5-100-1700000000000000001.mp4");
  // A video marked missing is treated like an id that does not exist, even though its file is on
  // the disk here.
  for (std::int64_t id : {6, 99}) {
    auto none = app_->PlaybackPath(id);
    ASSERT_FALSE(none) << id;
    EXPECT_EQ(none.error().message(), "no rows in result set") << id;
    EXPECT_FALSE(Call("PrepareVideo", json::array({id, false}))) << id;
  }

  // Two calls at once for one video: one conversion, the second finds the copy.
  ASSERT_TRUE(Call("PrepareVideo", json::array({51, false})));
  std::thread other([&] { EXPECT_TRUE(Call("PrepareVideo", json::array({5, false}))); });
  EXPECT_TRUE(Call("PrepareVideo", json::array({5, false})));
  other.join();
  EXPECT_EQ(conversions_.load(), 2);
  EXPECT_EQ(Listing(playback),
            (std::vector<std::string>{"5-100-1700000000000000001.mp4", "51-7-7.mp4"}));
  EXPECT_EQ(base::testing::ReadFile(playback + "/5-100-1700000000000000001.mp4"),
            "copy of video clip.mpg");

  // The file changed: a copy under the new name replaces the old one; 51's copy stays.
  Exec("UPDATE photos SET size=200 WHERE id=5");
  ASSERT_TRUE(Call("PrepareVideo", json::array({5, false})));
  EXPECT_EQ(conversions_.load(), 3);
  // Only the outdated copy of video 5 is removed. Its id is the start of the other's, 5 and 51, so
  // clearing by a bare prefix of the name would take the copy of 51 along.
  EXPECT_EQ(Listing(playback),
            (std::vector<std::string>{"5-200-1700000000000000001.mp4", "51-7-7.mp4"}));
  // Converting again rebuilds even an existing copy.
  ASSERT_TRUE(Call("PrepareVideo", json::array({5, true})));
  EXPECT_EQ(conversions_.load(), 4);

  // A failed conversion is the converter's error.
  auto failed = Call("PrepareVideo", json::array({7, false}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ffmpeg: " + photos_ + "/broken.mov: Invalid data found");

  // Without the tools, even an existing copy is not ready.
  has_ffmpeg_ = false;
  auto none = Call("PrepareVideo", json::array({5, false}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no-converter");
  // Still 5, made up of video 51, three for video 5 and the failed one. The request without the
  // tools did not reach the converter.
  EXPECT_EQ(conversions_.load(), 5);

  auto bad = Call("PrepareVideo", json::array({5, "yes"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "PrepareVideo: argument 2 must be true or false");
}

// A video that was catalogued and made playable, and then swapped for a link to another file: a
// link in place of the file, or in place of the folder it lies in. Neither the converter nor any
// route may hand the page what the link names, and the copy made before is no longer served.
TEST_F(AppTest, AVideoSwappedForALinkIsNeitherConvertedNorServed) {
  Open();
  Exec("INSERT INTO roots(id, path) VALUES(1, '" + photos_ + "')");
  // Lies in the test's folder but outside the photos folder, which is the only root of this
  // library.
  base::testing::WriteFile(dir_.Join("secret/clip.avi"), "not for the page");
  struct Case {
    std::int64_t id;
    std::string path;
    std::string link;  // replaced by a link to secret/...
    std::string target;
  } cases[] = {
      {1, photos_ + "/clip.avi", photos_ + "/clip.avi", dir_.Join("secret/clip.avi")},
      {2, photos_ + "/trip/clip.avi", photos_ + "/trip", dir_.Join("secret")},
  };
  // Uses the App's own PlaybackPath to find the copies, so the routes are tested with the same
  // check that the preparation relies on.
  Middleware media(
      Middleware::Options{.data_dir = data_,
                          .library = &app_->db(),
                          .playback = [this](std::int64_t id) -> base::Result<std::string> {
                            return TRY(app_->PlaybackPath(id)).copy;
                          }});
  // Fetches a route and gives back its status and content. An answer carries its content either as
  // text or as an open file with an offset and a length, and in the second case the bytes are read
  // from there so that both kinds can be compared alike.
  auto get = [&](const std::string& route) {
    shell::Request request;
    request.path = route;
    auto answer = media.Handle(request);
    EXPECT_TRUE(answer) << route;
    std::string body = answer->body;
    if (answer->file.open()) {
      body.resize(static_cast<size_t>(answer->length));
      EXPECT_EQ(pread(answer->file.get(), body.data(), body.size(), answer->offset),
                answer->length);
    }
    return std::make_pair(answer->status, body);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::testing::WriteFile(c.path, "the video");
    Exec(
        fmt::format("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) "
                    "VALUES({}, 1, '{}', '{}', 9, 9, 'done', 'video')",
                    c.id, c.path, std::filesystem::path(c.path).parent_path().string()));
    ASSERT_TRUE(Call("PrepareVideo", json::array({c.id, false})));
    const std::string full = fmt::format("/full/{}", c.id), play = fmt::format("/play/{}", c.id);
    // Both routes must serve the video before the swap. Otherwise the 404 answers below could come
    // from a wrong setup and not from the link.
    EXPECT_EQ(get(full), std::make_pair(200, std::string("the video")));
    EXPECT_EQ(get(play), std::make_pair(200, std::string("copy of the video")));

    // The name has to be free before symlink can take it. In the second case this removes the
    // whole folder, and the video's own name then leads through a linked folder to an ordinary
    // file, which a check of the last path element alone would miss.
    std::filesystem::remove_all(c.link);
    ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
    const int before = conversions_.load();
    // Without forcing, a copy made before the swap exists and could simply be reported as ready.
    // The refusal must come first in that case too, and the converter's counter must not move.
    for (bool convert : {false, true}) {
      auto refused = Call("PrepareVideo", json::array({c.id, convert}));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), c.path + " is not inside its library folder");
    }
    EXPECT_EQ(conversions_.load(), before);
    EXPECT_EQ(get(full), std::make_pair(404, std::string("404 page not found\n")));
    EXPECT_EQ(get(play), std::make_pair(404, std::string("404 page not found\n")));
  }
}

// The real tools read the file through the descriptor we opened, whatever its kind of container.
TEST_F(AppTest, PlayableCopiesOfRealVideosAreMadeFromTheOpenedFile) {
  // Needs the real tools, so it is skipped where they are not installed.
  if (!videoio::HasFFmpeg()) GTEST_SKIP() << "no ffmpeg here";
  real_converter_ = true;
  Open();
  Exec("INSERT INTO roots(id, path) VALUES(1, '" + photos_ + "')");
  struct Case {
    std::int64_t id;
    const char* name;
    std::vector<std::string> codecs;
  } cases[] = {
      {1, "old clip.avi", {"-c:v", "mpeg4", "-c:a", "mp3"}},
      {2, "camera.MTS", {"-c:v", "libx264", "-c:a", "ac3", "-f", "mpegts"}},
      {3, "dvd.mpg", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = photos_ + "/" + c.name;
    // Two generated inputs of one second each, a picture and a tone. ffmpeg applies options to the
    // file that follows them, so the codecs go after the inputs and the output path goes last. The
    // arguments are passed as a list without a shell, which keeps the space in "old clip.avi"
    // intact.
    std::vector<std::string> argv = {"ffmpeg", "-v",    "error", "-y",
                                     "-f",     "lavfi", "-i",    "testsrc=s=160x120:r=10:d=1",
                                     "-f",     "lavfi", "-i",    "sine=d=1"};
    argv.insert(argv.end(), c.codecs.begin(), c.codecs.end());
    argv.push_back(path);
    auto made = base::RunProcess(argv);
    ASSERT_TRUE(made && made->Success()) << (made ? made->err : made.error().message());
    Exec(
        fmt::format("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) "
                    "VALUES({}, 1, '{}', '{}', 1, 1, 'done', 'video')",
                    c.id, path, photos_));
    auto prepared = Call("PrepareVideo", json::array({c.id, false}));
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto paths = app_->PlaybackPath(c.id);
    ASSERT_TRUE(paths) << paths.error().message();
    auto codecs = videoio::Codecs(paths->copy);
    ASSERT_TRUE(codecs) << codecs.error().message();
    // The sources hold different video codecs, but the copy must have one of these two, whether it
    // was rewrapped or converted.
    EXPECT_TRUE(codecs->video == "h264" || codecs->video == "hevc") << codecs->video;
  }
  // The tools' complaint names the person's file, not the descriptor they read it through.
  base::testing::WriteFile(photos_ + "/broken.avi", "RIFF but nothing else");
  Exec(fmt::format("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) "
                   "VALUES(9, 1, '{0}/broken.avi', '{0}', 1, 1, 'done', 'video')",
                   photos_));
  auto broken = Call("PrepareVideo", json::array({9, false}));
  ASSERT_FALSE(broken);
  // The message must name the file the person knows. The descriptor path through which the tools
  // read it would mean nothing to them, so the text is checked for both.
  EXPECT_NE(broken.error().message().find(photos_ + "/broken.avi"), std::string::npos)
      << broken.error().message();
  EXPECT_EQ(broken.error().message().find("/proc/"), std::string::npos)
      << broken.error().message();
}

TEST_F(AppTest, OpenFileReportsWhatTheDesktopCouldNotOpen) {
  Open();
  Exec("INSERT INTO roots(id, path) VALUES(1, '" + photos_ + "')");
  // Id 3 is left out on purpose, to serve as the unknown photo below. Row 5 belongs to root 1 but
  // its path lies outside that root's folder, and row 6 has no file.
  Exec(
      fmt::format("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind) VALUES "
                  "(1, 1, '{0}/a.jpg', '{0}', 1, 1, 'done', 'photo'), "
                  "(2, 1, '{0}/nohandler.xyz', '{0}', 1, 1, 'missing', 'photo'), "
                  "(4, 1, '{0}/swapped.jpg', '{0}', 1, 1, 'done', 'photo'), "
                  "(5, 1, '/etc/passwd', '/etc', 1, 1, 'done', 'photo'), "
                  "(6, 1, '{0}/gone.jpg', '{0}', 1, 1, 'done', 'photo')",
                  photos_));
  base::testing::WriteFile(photos_ + "/a.jpg", "photo");
  base::testing::WriteFile(photos_ + "/nohandler.xyz", "photo");
  base::testing::WriteFile(dir_.Join("secret.txt"), "not for the desktop");
  // The link lies inside the library folder but leads out of it, so a check of the path's text
  // alone would accept it.
  ASSERT_EQ(symlink(dir_.Join("secret.txt").c_str(), (photos_ + "/swapped.jpg").c_str()), 0);
  EXPECT_TRUE(Call("OpenFile", json::array({1})));
  // A 'missing' row whose file came back is still opened.
  auto failed = Call("OpenFile", json::array({2}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "could not open " + photos_ + "/nohandler.xyz: the opener exited with status 3");
  struct Case {
    int id;
    std::string message;
  } refused[] = {
      {3, "no rows in result set"},
      {4, photos_ + "/swapped.jpg is not inside its library folder"},
      {5, "/etc/passwd is not inside its library folder"},
      {6, "open " + photos_ + "/gone.jpg: no such file or directory"},
  };
  for (const Case& c : refused) {
    auto answer = Call("OpenFile", json::array({c.id}));
    ASSERT_FALSE(answer) << c.id;
    EXPECT_EQ(answer.error().message(), c.message) << c.id;
  }
  std::lock_guard lock(opened_mu_);
  // Only the two ordinary files reached the opener. The refused requests left no trace, which
  // shows that they were stopped before the desktop was asked.
  EXPECT_EQ(opened_, (std::vector<std::string>{photos_ + "/a.jpg", photos_ + "/nohandler.xyz"}));
}

TEST_F(AppTest, DevBuildIsAnyVersionThatIsNotAReleaseOne) {
  Open();
  struct Case {
    const char* version;
    bool release;
  } cases[] = {
      {"v1.2.14.261117", true}, {"v0.0.0.0", true},  {"0.1.0", false},     {"v1.2.3", false},
      {"v1.2.3.4.5", false},    {"v1.2.x.4", false}, {"v1..3.4", false},   {"V1.2.3.4", false},
      {"dev", false},           {"", false},         {"v1.2.3.4 ", false}, {"v-1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersion(c.version), c.release) << c.version;
  // Version is shared by the whole program and About answers with it too, so it is put back at the
  // end. The checks in between are EXPECTs and cannot return before that.
  const std::string saved = Version;
  Version = "v1.2.14.261117";
  EXPECT_EQ(Call("DevBuild"), json(false));
  Version = "0.1.0";
  EXPECT_EQ(Call("DevBuild"), json(true));
  Version = saved;
}

// Names copied from older systems and cameras are Latin-1 bytes. Every call here goes the way the
// page's calls go: arguments as JSON text read by the shell's parser, answers written by its
// writer.
TEST_F(AppTest, NamesThatAreNotUtf8ReachThePageAndComeBackByteForByte) {
  Open();
  Start();
  // Unlike Call, this takes the arguments as text and gives the answer as text, through the same
  // parser and writer as the page's calls. An error from the parser comes back in the same way as
  // one from the method.
  auto page_call = [&](const std::string& name,
                       const std::string& args) -> base::Result<std::string> {
    json parsed = TRY(base::ParsePageJson(args));
    return base::PageJsonText(TRY(methods_.at(name)(parsed)));
  };
  auto read = [](const base::Result<std::string>& text) {
    EXPECT_TRUE(text) << text.error().message();
    // A failed call is recorded and answered as null, so the tests check the type of the value
    // before they use it.
    return text ? base::ParsePageJson(*text).value_or(json()) : json();
  };
  // Writes bytes as a JSON string in the form the page would hold, so that paths can be put into
  // the argument text without escaping them by hand.
  auto quoted = [](const std::string& bytes) {
    std::string out;
    base::AppendJsonString(out, bytes);
    return out;
  };
  // A root named in Latin-1, and below an ordinary root a Latin-1 folder with a Latin-1 file, a
  // folder below it, and its sibling of the same name in UTF-8.
  const std::string root = dir_.Join("R\xF6m");
  const std::string latin = photos_ + "/caf\xE9";
  const std::string utf8 = photos_ + "/caf\xC3\xA9";
  for (const auto& folder : {root, latin + "/sub", utf8}) {
    std::filesystem::create_directories(folder);
  }
  testing::WriteJpeg(root + "/r.jpg", 1);
  testing::WriteJpeg(latin + "/\xC5lborg.jpg", 2);
  testing::WriteJpeg(latin + "/sub/b.jpg", 3);
  testing::WriteJpeg(utf8 + "/c.jpg", 4);

  // The folder dialog answers bytes; the page gets them escaped and hands them back as they came.
  shell_.ScriptFolder(root);
  auto answer = page_call("PickFolder", "[]");
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string picked = *answer;
  EXPECT_EQ(picked, "\"" + dir_.path() + "/R\\udcf6m\"");
  auto job = read(page_call("StartScan", "[" + picked + R"(,{"scope":"folder","types":["jpg"]}])"));
  ASSERT_TRUE(job.is_number_integer());
  EXPECT_EQ(WaitForEnd(job.get<std::int64_t>()), "done");
  job = read(page_call("StartScan", "[" + quoted(photos_) + R"(,{"scope":"folder"}])"));
  ASSERT_TRUE(job.is_number_integer());
  EXPECT_EQ(WaitForEnd(job.get<std::int64_t>()), "done");
  // The lookup succeeds only if the folder's name came back with the same bytes under which the
  // scan stored its options. The types of this root differ from the defaults to make that visible.
  EXPECT_EQ(read(page_call("ScanOptions", "[" + picked + "]"))["types"], json::array({"jpg"}));

  json roots = read(page_call("Roots", "[]"));
  ASSERT_EQ(roots.size(), 2u);
  std::vector<std::string> root_paths;
  for (const auto& r : roots) root_paths.push_back(r["path"]);
  std::vector<std::string> want = {photos_, root};
  // Both lists are sorted, since this test is about the names and not about the order of the
  // roots.
  std::sort(root_paths.begin(), root_paths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(root_paths, want);

  // The two folders named "café" stay two, each with its own photos, and the filter of one finds
  // it and the folder below it only.
  auto options_text = page_call("FilterOptions", "[]");
  ASSERT_TRUE(options_text) << options_text.error().message();
  EXPECT_NE(options_text->find(quoted(latin)), std::string::npos) << *options_text;
  auto counts = [](const json& options) {
    std::map<std::string, int> folders;
    for (const auto& f : options["folders"]) folders[f["path"]] = f["photos"];
    return folders;
  };
  // Four folders with one photo each. If the Latin-1 and the UTF-8 spelling were merged or
  // repaired along the way, two of the entries would fall together.
  EXPECT_EQ(counts(read(options_text)),
            (std::map<std::string, int>{{latin, 1}, {latin + "/sub", 1}, {utf8, 1}, {root, 1}}));
  const std::string by_latin = R"({"folder":)" + quoted(latin) + "}";
  json list = read(page_call("Library", R"(["folder",)" + by_latin + "]"));
  // The filter takes in the folder and the one below it, one photo each. The photo in the UTF-8
  // sibling would make it 3.
  EXPECT_EQ(list["photos"].size(), 2u);
  EXPECT_EQ(list["dirs"], json::array({latin, latin + "/sub"}));
  list = read(page_call("Library", R"(["date",{"folder":)" + quoted(utf8) + "}]"));
  EXPECT_EQ(list["dirs"], json::array({utf8}));
  EXPECT_EQ(counts(read(page_call("FilterOptionsFor", "[" + by_latin + "]")))[latin], 1);

  list = read(page_call("Library", R"(["date",{"folder":)" + quoted(latin + "/sub") + "}]"));
  ASSERT_EQ(list["photos"].size(), 1u);
  list = read(page_call("Library", R"(["date",)" + by_latin + "]"));
  bool found = false;
  // Goes through the rows to find the file by its name, because the order by date is not what
  // matters here. The flag makes sure that it was found at all.
  for (const auto& row : list["photos"]) {
    json photo = read(page_call("Photo", "[" + row[0].dump() + "]"));
    if (photo["name"] == "\xC5lborg.jpg") {
      found = true;
      EXPECT_EQ(photo["dir"], latin);
      EXPECT_EQ(photo["path"], latin + "/\xC5lborg.jpg");
    }
  }
  EXPECT_TRUE(found);

  // A path the page never got, spelled with escapes the writer never makes, is refused.
  auto spelled = page_call("StartScan", R"(["/p/caf\udcc3\udca9",{}])");
  // The two escapes stand for the bytes C3 and A9, which together are a valid "é". The writer
  // would have sent that character itself, so accepting this form would give one path two
  // spellings.
  ASSERT_FALSE(spelled);
  EXPECT_EQ(spelled.error().message(), "invalid text: escaped bytes that spell UTF-8 characters");
  auto missing = page_call("RevealFolder", "[" + quoted(photos_ + "/caf\xE8") + "]");
  ASSERT_FALSE(missing);
  // Error texts are meant for reading, so the byte appears here as \xe8 in the manner of Quote and
  // not as the surrogate escape used for values that go back and forth.
  EXPECT_EQ(missing.error().message(), "not a folder: \"" + photos_ + "/caf\\xe8\"");
}

}  // namespace
}  // namespace app
