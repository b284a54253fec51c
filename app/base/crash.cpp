#include "base/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "base/in_hand.h"

namespace base {
namespace {

// Only async-signal-safe calls from here on: write(2), backtrace_symbols_fd, raise, and the
// record of files in hand, which only reads and stores in mapped memory.
void Write(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void OnFatalSignal(int sig) {
  // The web view's script engine installs a handler of its own that hands on to this one, so a
  // signal can come back here: it is reported once.
  static volatile sig_atomic_t reported = 0;
  if (reported == 0) {
    reported = 1;
    // The files being read name the likely culprit (and mark it for the next start); first, in
    // case taking the stack goes wrong.
    InHand::OnFatalSignal(STDERR_FILENO);
    Write("quelma: fatal signal ");
    const char* name = sigabbrev_np(sig);
    Write(name != nullptr ? name : "?");
    Write(", stack:\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  // The program ends by the signal, as it would have without the report (exit status included):
  // the default action is restored and the signal, blocked while a handler runs, is delivered
  // once the handlers return.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void ReportCrashes() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own report says more.
  return;
#endif
  // backtrace() loads libgcc on its first call, which is not safe inside a handler: load it now.
  void* warm[1];
  backtrace(warm, 1);
  // The handler runs on a stack of its own, so a stack overflow is reported too.
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &action, nullptr);
}

}  // namespace base
