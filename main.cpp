// Quelma's entry point: creates the application service (data folder claimed, pending changes
// completed, library open) and runs the desktop shell with it until the person quits or closes
// the window (or SIGINT / SIGTERM; the shell logs what asked).
//
// Order matters: a second launch for the same library must find the running one and present its
// window before it touches the data folder, so the shell claims its application id first; the
// data-folder lock then refuses a second copy where no session bus can tell them apart, and the
// refusal is shown in a dialog as well as on standard error.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/crash.h"
#include "base/log.h"
#include "db/db.h"
#include "service/app.h"
#include "service/bindings.h"
#include "service/data_folder.h"
#include "service/events.h"
#include "service/menu.h"
#include "service/middleware.h"
#include "shell/shell.h"

#ifndef QUELMA_VERSION
#define QUELMA_VERSION "dev"
#endif

namespace {

// A start that fails says why on standard error and, where there is a display, in a dialog: a
// person who started the program from the desktop's menu sees no standard error.
int StartFailed(const base::Error& error) {
  base::Log("quelma", "{}", error.message());
  shell::ShowStartFailure(error.message());
  return 1;
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Methods only the end-to-end harness gets (QUELMA_E2E set): they prove the bridge itself.
void BindHarnessMethods(shell::Shell& shell, shell::Context*& context, db::DB& library) {
  shell.Bind("TestEcho",
             [](const nlohmann::json& args) -> base::Result<nlohmann::json> { return args; });
  shell.Bind("TestFail", [](const nlohmann::json& args) -> base::Result<nlohmann::json> {
    return base::Fail(args.size() == 1 && args[0].is_string() ? args[0].get<std::string>()
                                                              : "failed");
  });
  // An event with quotes, a newline and a byte that is not UTF-8 in its payload.
  shell.Bind("TestEmit", [&context](const nlohmann::json&) -> base::Result<nlohmann::json> {
    if (context == nullptr) return base::Fail("not started");
    context->Emit(app::kEventMenu, nlohmann::json(std::string("say \"hi\"\nraw:\xff!")));
    app::ScanProgress progress;
    progress.job_id = 1;
    progress.root = std::string("/photos/\"odd\"\n\xfe");
    progress.state = "running";
    context->Emit(app::kEventScanProgress, app::ToJson(progress));
    return nlohmann::json(true);
  });
  shell.Bind("TestLarge", [](const nlohmann::json&) -> base::Result<nlohmann::json> {
    nlohmann::json rows = nlohmann::json::array();
    std::string filler(1000, 'x');
    for (int i = 0; i < 2048; ++i) rows.push_back({{"i", i}, {"s", filler}});
    return rows;
  });
  // A call that is still using the library when shut-down begins.
  shell.Bind("TestSlow", [&library](const nlohmann::json&) -> base::Result<nlohmann::json> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto row = library.QueryRow("SELECT count(*) FROM photos");
    base::Log("harness", "slow call done: {}",
              row ? std::to_string(row->Int64(0)) : row.error().message());
    if (!row) return base::Fail(row.error());
    return row->Int64(0);
  });
  // Meets `n` calls of itself before answering: only calls that truly run side by side meet.
  struct Rendezvous {
    std::mutex mu;
    std::condition_variable met;
    std::int64_t arrived = 0;  // guarded by mu
  };
  auto rendezvous = std::make_shared<Rendezvous>();
  shell.Bind("TestRendezvous",
             [rendezvous](const nlohmann::json& args) -> base::Result<nlohmann::json> {
               if (args.size() != 1 || !args[0].is_number_integer()) return base::Fail("bad count");
               std::int64_t n = args[0].get<std::int64_t>();
               std::unique_lock lock(rendezvous->mu);
               ++rendezvous->arrived;
               rendezvous->met.notify_all();
               if (!rendezvous->met.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return rendezvous->arrived >= n; })) {
                 return base::Fail("alone");
               }
               return nlohmann::json("met");
             });
  shell.Bind("TestProcessId", [](const nlohmann::json&) -> base::Result<nlohmann::json> {
    return static_cast<std::int64_t>(getpid());
  });
  shell.Bind("TestDialog", [&context](const nlohmann::json&) -> base::Result<nlohmann::json> {
    if (context == nullptr) return base::Fail("not started");
    return nlohmann::json(context->ChooseFolder({.title = "Choose a folder to scan"}));
  });
}

}  // namespace

int main() {
  app::Version = QUELMA_VERSION;
  base::ReportCrashes();
  // A peer closing a socket or pipe must not end the program.
  signal(SIGPIPE, SIG_IGN);

  auto data_dir = app::DataDir();
  if (!data_dir) return StartFailed(data_dir.error());
  // QUELMA_E2E: the end-to-end harness drives the window (automation, its own methods, and
  // scripted dialog answers from QUELMA_TEST_DIALOGS).
  const bool harness = EnvSet("QUELMA_E2E");
  // The harness may have a development build act as a release of the version it names (the
  // self-update journey); nothing else can change the version.
  if (harness && EnvSet("QUELMA_TEST_VERSION")) app::Version = std::getenv("QUELMA_TEST_VERSION");

  // Filled in once the data folder is ours; the shell asks for assets only after Run begins.
  std::unique_ptr<app::App> service;
  std::unique_ptr<app::Middleware> middleware;
  shell::Context* context = nullptr;

  shell::Options options;
  options.application_id = shell::ApplicationId(*data_dir, !EnvSet("QUELMA_DATA_DIR"));
  options.start_hidden = EnvSet("QUELMA_HIDDEN");
  options.automation = harness;
  if (harness && EnvSet("QUELMA_TEST_DIALOGS")) {
    options.scripted_dialogs = std::getenv("QUELMA_TEST_DIALOGS");
  }
  options.assets = [&middleware](const shell::Request& r) -> std::optional<shell::Response> {
    return middleware ? middleware->Handle(r) : std::nullopt;
  };
  // The application menu: the role menus are the desktop's own business; every other item
  // reaches the page as a "menu" event (or, for Close Window, quits), from the menu button of
  // the page's title bar or by its shortcut.
  for (const app::Menu& menu : app::BuildMenu()) {
    if (menu.role != app::MenuRole::kNone) continue;
    shell::MenuGroup group{menu.label, {}};
    for (const app::MenuItem& item : menu.items) {
      group.items.push_back({item.label, item.accelerator, item.command});
    }
    options.menu.push_back(std::move(group));
  }
  options.on_menu = [&context](const std::string& command) { app::MenuClick(context, command); };
  options.on_start = [&](shell::Context& c) {
    context = &c;
    service->Startup(c);
  };
  // The shell calls this once every call of the page has returned. Shutdown stops the workers,
  // closes the databases and releases the data-folder lock, last.
  options.on_stop = [&] {
    context = nullptr;
    service->Shutdown();
    base::Log("shell", "stopped");
  };
  auto created = shell::Shell::Create(options);
  if (!created) return StartFailed(created.error());
  shell::Shell& shell = **created;
  if (shell.Register() == shell::Instance::kSecondary) {
    shell.ActivatePrimary();
    return 0;
  }

  auto made = app::App::Create(*data_dir);
  if (!made) return StartFailed(made.error());
  service = std::move(*made);
  middleware = std::make_unique<app::Middleware>(app::Middleware::Options{
      .data_dir = service->data_dir(),
      .library = &service->db(),
      .tiles = app::TilesFrom(service->tiles()),
      .playback = [app = service.get()](std::int64_t photo_id) -> base::Result<std::string> {
        return TRY(app->PlaybackPath(photo_id)).copy;
      }});
  app::BindAll(*service, [&shell](std::string name, app::Method method) {
    shell.Bind(std::move(name), std::move(method));
  });
  if (harness) BindHarnessMethods(shell, context, service->db());

  auto run = shell.Run();
  // The service goes before the shell it borrowed its context from; nothing runs any more.
  middleware.reset();
  service.reset();
  if (!run) return StartFailed(run.error());
  return 0;
}
