// A decoder that dies on one file, for the crash guard's journey: preloaded into the program, it
// aborts the process when any open call names the path in QUELMA_TEST_ABORT_ON_OPEN, on the
// thread that opens it, exactly as a library crashing on that file would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static void die_on(const char* path) {
  const char* target = getenv("QUELMA_TEST_ABORT_ON_OPEN");
  if (target != NULL && *target != '\0' && path != NULL && strcmp(path, target) == 0) abort();
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
}

#define OPEN(name)                                                  \
  int name(const char* path, int flags, ...) {                      \
    va_list args;                                                   \
    va_start(args, flags);                                          \
    mode_t mode = mode_of(flags, args);                             \
    va_end(args);                                                   \
    die_on(path);                                                   \
    int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, #name);   \
    return real(path, flags, mode);                                 \
  }

#define OPENAT(name)                                                     \
  int name(int dir, const char* path, int flags, ...) {                  \
    va_list args;                                                        \
    va_start(args, flags);                                               \
    mode_t mode = mode_of(flags, args);                                  \
    va_end(args);                                                        \
    die_on(path);                                                        \
    int (*real)(int, const char*, int, ...) = dlsym(RTLD_NEXT, #name);   \
    return real(dir, path, flags, mode);                                 \
  }

#define FORTIFIED(name)                                  \
  int name(const char* path, int flags) {                \
    die_on(path);                                        \
    int (*real)(const char*, int) = dlsym(RTLD_NEXT, #name); \
    return real(path, flags);                            \
  }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
FORTIFIED(__open_2)
FORTIFIED(__open64_2)
