// platform: the small operating-system services that the scanner, the duplicate finder and the
// application service share, so that all of them use one definition of these tests.
//
// - Open hands a file, folder or URL to the desktop's default application (xdg-open).
// - Reveal shows a file selected in the file manager (the FileManager1 D-Bus service), else
//   opens its folder.
// - SameCtime and Dataless read a file's status record.
// - DataHome and DataDir locate the data folder.
// - OpenInside opens a catalogued file for reading only where it lies inside its folder.
//
// All functions are stateless and may be called from any thread. Open and Reveal block until the
// helper command (or the D-Bus call) has finished, which is quick: the helper hands the request to
// the desktop and returns. They print nothing and show nothing themselves.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace platform {

// The file is outside the folder it is read from, or reached through a link below that folder.
inline constexpr base::ErrorKind kOutsideFolder{"outside folder"};

// Runs `xdg-open` with the target as its only argument and waits for it, at most 5 seconds: without
// a desktop session xdg-open runs the application in the foreground, and the request counts as
// delivered once it has run that long. Failure, worded for the person who asked:
// "could not open TARGET: " followed by "no file opener is installed (<exec error>)"
// (base::kCannotStart), "the opener exited with status N" (with what xdg-open means by it and its
// last line on standard error), or "the opener was stopped (signal: <name>)".
base::Status Open(const std::string& target);

// Shows the file or folder selected in the file manager: the desktop's
// org.freedesktop.FileManager1.ShowItems over the session bus when the service answers, otherwise
// `xdg-open` of the containing folder. Failure: "could not show PATH in the file manager: "
// followed by the lstat error (base::kNotFound when the path does not exist) or by why the
// fall-back command failed, in the words of Open.
base::Status Reveal(const std::string& path);

// A file-status result: the status record when the stat call succeeded, none when it did not.
using FileStat = std::optional<struct stat>;

// Stat of the path (following links); none when stat fails.
FileStat Stat(const std::string& path);

// True when either result has no status record (the test cannot tell, so it claims no change),
// or when both status-change times are equal in seconds and nanoseconds.
bool SameCtime(const FileStat& a, const FileStat& b);

// Whether the file is a cloud placeholder whose data is not on the disk. Linux has no such flag:
// always false.
bool Dataless(const FileStat& info);

// The user's data folder: $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
// Failure: the home folder is not known ("$HOME is not defined").
base::Result<std::string> DataHome();

// Whether the absolute cleaned `path` lies strictly below the absolute cleaned `folder`, by
// text alone: false when either is relative or not in the cleaned form, since ".." below the
// folder would climb out of it.
bool LiesInside(std::string_view folder, std::string_view path);

// Opens `path` for reading when it lies inside the folder `folder` and nothing below the folder
// on the way to it is a link. The folder is the one the person chose and may itself be reached
// through links (~/Pictures -> /data/Pictures); a link below it, planted after a scan or named by
// a restored library, could lead anywhere, and the scan never follows one, so every link below
// the folder is refused. The path is opened name by name from the folder without following links,
// so a link swapped in while it is opened cannot lead out either.
//
// Both paths are absolute and cleaned (no ".", "..", doubled or trailing "/"), as the library
// stores them; `path` lies strictly below `folder`.
// Success: the open regular file, read-only, close-on-exec, with blocking reads (a fifo or device
// in its place is never opened for a blocking read).
// Failure: kOutsideFolder ("<path> is not inside its library folder") for a path outside the
// folder, an unclean one, or one with a link below the folder; the file system's error for a
// missing file or folder ("open <path>: no such file or directory", base::kNotFound) or one that
// cannot be read; "<path> is not a regular file" for a folder, fifo or device.
base::Result<base::Fd> OpenInside(const std::string& folder, const std::string& path);

namespace internal {
// Open with the longest wait for xdg-open given (tests use a short one).
base::Status RunOpener(const std::string& target, std::chrono::milliseconds wait);
}  // namespace internal

}  // namespace platform
