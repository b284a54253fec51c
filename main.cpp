// Quelma's entry point: claims the data folder, completes what the previous run left for the start,
// opens the library and runs until it is asked to quit.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>

#include "base/log.h"
#include "data_folder.h"
#include "db/db.h"

#ifndef QUELMA_VERSION
#define QUELMA_VERSION "dev"
#endif

namespace {

int StartFailed(const base::Error& error) {
  base::Log("quelma", "{}", error.message());
  return 1;
}

}  // namespace

int main() {
  app::Version = QUELMA_VERSION;

  // Quit requests are taken by sigwait below, never by an asynchronous handler: blocked here,
  // before any thread exists, so every thread inherits the mask. A peer closing a socket or pipe
  // must not end the program either.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto data_dir = app::DataDir();
  if (!data_dir) return StartFailed(data_dir.error());
  // Held until the end of main; a second copy on the same folder stops here.
  auto folder = app::OpenDataFolder(*data_dir);
  if (!folder) return StartFailed(folder.error());

  auto library = db::DB::Open(folder->Entry(app::kLibraryDB));
  if (!library) return StartFailed(library.error());
  base::Log("quelma", "library open at {}", folder->Entry(app::kLibraryDB));

  int signal_number = 0;
  while (sigwait(&quit, &signal_number) != 0) {
  }

  if (auto closed = (*library)->Close(); !closed) {
    base::Log("quelma", "close library: {}", closed.error().message());
  }
  folder->Release();
  return 0;
}
