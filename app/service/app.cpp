#include "app.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include "base/in_hand.h"
#include "base/log.h"
#include "describe_pass.h"
#include "duplicate_finder.h"
#include "face_loader.h"
#include "maps/store.h"
#include "platform/platform.h"
#include "videoio/videoio.h"

namespace app {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One code point decoded from `text` at `i`; the length 0 marks a byte that starts no valid
// sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t length = 0;
  char32_t min = 0;
  char32_t rune = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, min = 0x80, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, min = 0x800, rune = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (i + length > text.size()) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0, 0};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {rune, length};
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto [rune, length] = DecodeRune(text, i);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if ((rune >= 0x80 && rune < 0xA0) || rune == 0xAD || rune == 0xFEFF ||
                   (rune >= 0x2028 && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069)) {
          // Invisible or direction-changing characters would make the quoted text lie.
          out += rune > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(rune))
                               : fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

base::Status Settle(const base::Cancel& cancel, base::Signal& signal, SteadyClock::duration quiet,
                    SteadyClock::duration longest) {
  const auto deadline = SteadyClock::now() + longest;
  while (true) {
    auto wait = std::min(quiet, deadline - SteadyClock::now());
    if (wait <= SteadyClock::duration::zero()) return base::Ok();
    if (!signal.WaitFor(wait, cancel)) {
      // Time ran out, or the cancel stopped the wait.
      TRY(cancel.Check());
      return base::Ok();
    }
  }
}

// --- creation ---

base::Result<std::unique_ptr<App>> App::Create(const std::string& data_dir) {
  return Create(data_dir, Services{});
}

base::Result<std::unique_ptr<App>> App::Create(const std::string& data_dir, Services services) {
  auto folder = TRY(OpenDataFolder(data_dir));
  RemoveBackupLeftovers();
  auto db = TRY(db::DB::Open(folder.Entry(kLibraryDB)));
  auto maps = maps::Store::Open(folder.Entry(kMapsDB));
  if (!maps) {
    (void)db->Close();
    return base::Fail(maps.error());
  }
  auto scan = scanner::Scanner::New(*db, folder.Entry(kThumbsDir));
  auto grouper = std::make_unique<people::Grouper>(*db);
  if (!services.grouper) {
    const scanner::Scanner* scanner = scan.get();
    services.grouper = PeopleEngine(
        *grouper, [scanner](std::int64_t face_id) { return scanner->FacePath(face_id); });
  }
  // Both borrow the library; Shutdown closes the finder before the database.
  if (!services.duplicates) services.duplicates = NewDuplicateFinder(*db);
  if (!services.faces) {
    // A job keeps the engine it started with; the scanner lets go of it when the loader closes.
    scanner::Scanner* scanner = scan.get();
    services.faces = EngineFaceLoader(
        [scanner](std::shared_ptr<const faces::Engine> engine) {
          scanner->SetFaceEngine(std::move(engine));
        });
  }
  if (!services.describe) services.describe = NewDescribePass(*db, scan->workers());
  if (!services.full_disk_access) services.full_disk_access = scanner::FullDiskAccess;
  if (!services.volumes) services.volumes = [] { return scanner::Volumes(); };
  if (!services.has_ffmpeg) services.has_ffmpeg = videoio::HasFFmpeg;
  if (!services.prepare_video) {
    services.prepare_video = [](const base::Cancel& cancel, const std::string& source,
                                const std::string& destination, videoio::Force force) {
      return videoio::Prepare(cancel, source, destination, force);
    };
  }
  if (!services.open) services.open = platform::Open;
  if (!services.reveal) services.reveal = platform::Reveal;
  return std::unique_ptr<App>(new App(data_dir, std::move(folder), std::move(db), std::move(*maps),
                                      std::move(scan), std::move(grouper), std::move(services)));
}

App::App(std::string data_dir, DataFolder folder, std::unique_ptr<db::DB> db,
         std::unique_ptr<maps::Store> maps, std::unique_ptr<scanner::Scanner> scan,
         std::unique_ptr<people::Grouper> people, Services services)
    : data_dir_(std::move(data_dir)),
      library_lock_(std::move(folder)),
      db_(std::move(db)),
      maps_(std::move(maps)),
      scan_(std::move(scan)),
      people_(std::move(people)),
      services_(std::move(services)) {}

App::~App() { Shutdown(); }

// --- events ---

void App::Emit(std::string_view name, const nlohmann::json& data) {
  shell::Context* context = ctx_.load();
  if (context != nullptr) context->Emit(name, data);
}

void App::EmitPeopleIndex(const std::optional<PeopleIndexProgress>& status) {
  if (status && ctx_.load() != nullptr) Emit(kEventPeopleIndex, ToJson(*status));
}

// --- start ---

namespace {

// How much the start hook's workers step back: at this niceness a busy worker gets about a tenth
// of a processor that the window's threads also want.
constexpr int kBackgroundNice = 10;

// The start hook's work (recognition, describing, scans) runs behind the window: on a library of
// 100,000 photos it would otherwise take the processors from the first Library call and the page
// painting its answer. The threads these workers start (the scan's and the people engine's
// workers) inherit the niceness. A failure only leaves the thread as it was.
void RunBehindWindow() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

}  // namespace

void App::Startup(shell::Context& context) {
  ctx_.store(&context);
  // Picture in picture does not exist in this web view; the page hides it.
  services_.duplicates->SetOnChange([this] {
    QueueRecognition();
    Emit(kEventLibraryChanged);
    Emit(kEventPeopleChanged);
  });
  // What the last run was reading when it ended abnormally is counted before anything reads
  // again; a file it ended in twice is set aside rather than resumed.
  if (auto struck = base::InHand::Open(data_dir_); !struck) {
    base::Log("in hand", "{}", struck.error().message());
  } else if (auto set_aside = scan_->SetAside(*struck); !set_aside) {
    base::Log("in hand", "{}", set_aside.error().message());
  }
  workers_ = std::make_unique<base::TaskGroup>();
  // The page's first calls are the photo list and its facets: their columns are read now, while
  // the window and its web process start, rather than after the page asks for them.
  workers_->Go([this](const base::Cancel&) {
    if (auto warmed = browse_.Warm(*db_); !warmed) {
      base::Log("library", "reading the photo list ahead: {}", warmed.error().message());
    }
    return base::Ok();
  });
  if (auto recovered = scan_->RecoverInterrupted(); !recovered) {
    base::Log("recover jobs", "{}", recovered.error().message());
  }
  if (auto merged = scan_->MergeNested(); !merged) {
    base::Log("merge nested folders", "{}", merged.error().message());
  }
  workers_->Go([this](const base::Cancel& cancel) {
    RunBehindWindow();
    return RecognitionWorker(cancel);
  });
  scan_->SetOnProgress([this](const scanner::Progress& p) { OnScanProgress(p); });
  workers_->Go([this](const base::Cancel& cancel) {
    RunBehindWindow();
    return DescribeWorker(cancel);
  });
  describe_.Send();
  workers_->Go([this](const base::Cancel& cancel) {
    RunBehindWindow();
    return MainWorker(cancel);
  });
}

base::Status App::MainWorker(const base::Cancel& cancel) {
  QueueRecognition();
  services_.duplicates->Request();
  LoadFaces();
  // The folder list is counted for the face model now known, on a task of its own so that the
  // scans waiting below do not wait for it; the page asks for it with the photo list.
  workers_->Go([this](const base::Cancel&) {
    if (auto counted = Roots(); !counted) {
      base::Log("scan", "counting the folders ahead: {}", counted.error().message());
    }
    return base::Ok();
  });
  FaceEngineInfo info = FaceEngine();
  if (info.ready) {
    base::Log("faces", "ready ({}, {})", info.provider, info.model);
  } else {
    base::Log("faces", "{}", info.error);
  }
  Emit(kEventFacesEngine, ToJson(info));
  if (info.ready) {
    // Faces embedded by another model are brought into this one's space beside the scans; people
    // grouping follows as they arrive.
    workers_->Go([this](const base::Cancel& stop) {
      RunBehindWindow();
      auto renewed = scan_->ReEmbed(stop, [this] { QueueRecognition(); });
      if (stop.Done()) return base::Ok();
      if (!renewed) base::Log("faces", "{}", renewed.error().message());
      // A grouping made in another embedder's space is stale even when no face needed work.
      auto current = services_.grouper->Current();
      if (!current || !*current) QueueRecognition();
      return base::Ok();
    });
  }
  scan_->Run(cancel);
  return base::Ok();
}

void App::LoadFaces() {
  FaceEngineInfo info;
  auto loaded = services_.faces->Load(library_lock_.Entry(kCoreMLDir));
  if (loaded) {
    info.ready = true;
    info.provider = loaded->provider;
    info.model = loaded->model;
    // Grouping works in the space of the embedder that analyses new faces.
    people_->SetFaceModel(info.model);
    engine_ = std::move(*loaded);
  } else {
    info.error = loaded.error().message();
  }
  std::lock_guard lock(mu_);
  engine_info_ = std::move(info);
}

base::Status App::RecognitionWorker(const base::Cancel& cancel) {
  while (true) {
    if (!recognition_.Wait(cancel)) return base::Ok();
    if (!Settle(cancel, recognition_, services_.recognition_quiet, services_.recognition_longest)) {
      return base::Ok();
    }
    Regroup(cancel);
  }
}

void App::Regroup(const base::Cancel& cancel) {
  EmitPeopleIndex(people_index_.Begin(SteadyClock::now()));
  PeopleProgressFn progress = [this](const std::string& stage, std::int64_t done,
                                     std::int64_t total) {
    EmitPeopleIndex(people_index_.Update(stage, done, total, SteadyClock::now()));
  };
  base::Status result = services_.grouper->Screen(cancel, progress);
  if (result) result = services_.grouper->Run(cancel, progress);
  if (cancel.Done()) return;  // shutting down: no log, no event
  if (!result) base::Log("recognition", "{}", result.error().message());
  Emit(kEventPeopleChanged);
  // Whether a request is waiting: look, and put it back.
  const bool waiting = recognition_.TryReceive();
  if (waiting) recognition_.Send();
  std::string error = result ? std::string() : result.error().message();
  EmitPeopleIndex(people_index_.Finish(result ? nullptr : &error, waiting));
}

void App::QueueRecognition() {
  EmitPeopleIndex(people_index_.Queued());
  recognition_.Send();
}

void App::ReindexPeople() {
  if (auto invalidated = services_.grouper->Invalidate(); !invalidated) {
    base::Log("recognition", "{}", invalidated.error().message());
  }
  QueueRecognition();
}

base::Status App::DescribeWorker(const base::Cancel& cancel) {
  while (true) {
    if (!describe_.Wait(cancel)) return base::Ok();
    std::int64_t changed = 0;
    auto dated = services_.describe->DateFromNames(cancel);
    if (dated) {
      changed += *dated;
    } else if (!cancel.Done()) {
      base::Log("dates from names", "{}", dated.error().message());
    }
    auto described = services_.describe->DescribeExisting(
        cancel, [this](std::int64_t done, std::int64_t total) { OnDescribe(done, total); });
    SetDescribing("idle", 0, 0);
    if (described) {
      changed += *described;
    } else if (!cancel.Done()) {
      base::Log("describe photos", "{}", described.error().message());
    }
    if (changed > 0) Emit(kEventLibraryChanged);
  }
}

void App::OnDescribe(std::int64_t done, std::int64_t total) {
  SetDescribing("running", done, total);
  if (done <= 0) return;
  bool announce = false;
  {
    std::lock_guard lock(announce_mu_);
    auto now = SteadyClock::now();
    if (!announced_ || now - last_announce_ >= std::chrono::seconds(5)) {
      announced_ = true;
      last_announce_ = now;
      announce = true;
    }
  }
  if (announce) Emit(kEventLibraryChanged);
}

void App::SetDescribing(std::string state, std::int64_t done, std::int64_t total) {
  DescribeProgress progress{std::move(state), done, total};
  {
    std::lock_guard lock(mu_);
    describing_ = progress;
  }
  Emit(kEventDescribeProgress, ToJson(progress));
}

void App::OnScanProgress(const scanner::Progress& progress) {
  Emit(kEventScanProgress, ToJson(ToEvent(progress)));
  const std::string& state = progress.state;
  if (state != scanner::kDone && state != scanner::kCancelled && state != scanner::kFailed) return;
  auto current = services_.grouper->Current();
  if (!current || !*current) QueueRecognition();
  services_.duplicates->Request();
  describe_.Send();
  Emit(kEventLibraryChanged);
}

FaceEngineInfo App::FaceEngine() const {
  std::lock_guard lock(mu_);
  return engine_info_;
}

DescribeProgress App::Describing() const {
  std::lock_guard lock(mu_);
  DescribeProgress progress = describing_;
  if (progress.state.empty()) progress.state = "idle";
  return progress;
}

// --- calls ---

App::CallGuard::~CallGuard() {
  if (app_ == nullptr) return;
  std::lock_guard lock(app_->calls_mu_);
  if (--app_->calls_ == 0) app_->calls_idle_.notify_all();
}

base::Result<App::CallGuard> App::Enter() {
  std::lock_guard lock(calls_mu_);
  if (stopping_) return base::Fail(base::kClosed, "the application is shutting down");
  ++calls_;
  return CallGuard(this);
}

// --- stop ---

void App::Shutdown() {
  {
    std::lock_guard lock(calls_mu_);
    if (stopped_) return;
    stopped_ = stopping_ = true;
  }
  // Calls that convert a video stop their ffmpeg, so that shut-down need not wait for it.
  calls_stop_.request_stop();
  CancelMaps();
  if (workers_) workers_->Stop();
  // Map and update downloads run as counted tasks of `workers_` and stop with it.
  {
    std::unique_lock lock(calls_mu_);
    calls_idle_.wait(lock, [this] { return calls_ == 0; });
  }
  if (workers_) (void)workers_->Wait();
  services_.duplicates->Close();
  // Nothing reads any more: an end from here on is no crash of a file.
  base::InHand::Close(data_dir_);
  (void)db_->Close();
  (void)maps_->Close();
  if (engine_ && engine_->close) engine_->close();
  if (clear_on_exit_) {
    if (auto cleared = ClearLibraryFiles(data_dir_); !cleared) {
      base::Log("clear library", "{}", cleared.error().message());
    }
  } else if (free_storage_on_exit_) {
    if (auto freed = FreeStorageFiles(data_dir_); !freed) {
      base::Log("free storage", "{}", freed.error().message());
    }
  }
  ctx_.store(nullptr);
  library_lock_.Release();
}

}  // namespace app
