// A fatal signal (a crash or an abort) writes its name, the files in hand (InHand) and the stack
// of the thread it hit to standard error before the program ends as it would have: the log then
// says where a crash happened, and in which file, instead of only that the window vanished.
#pragma once

namespace base {

// Installs the report for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Call once, early in main.
void ReportCrashes();

}  // namespace base
