// Helpers shared by the imageio tests: a private temp folder, running the Debian tools that make
// fixtures (vips, exiv2, python3), and reading pictures back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "base/test_files.h"

extern char** environ;

namespace imageio::fixtures {

inline const std::string kSamples = QUELMA_SHARED_DIR "/media/exif-samples";

using base::TempDir;

struct Output {
  int status = -1;
  std::string out;
};

// Runs a program with these arguments (no shell) and returns its exit status and output.
inline Output RunTool(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Output output;
  if (rc != 0) {
    close(pipe_fds[0]);
    return output;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

inline void MustRun(const std::vector<std::string>& args) {
  Output o = RunTool(args);
  ASSERT_EQ(o.status, 0) << "command failed: " << args[0] << " "
                         << (args.size() > 1 ? args[1] : "");
}

using base::testing::WriteFile;

// A JPEG of a left-to-right gradient with a red block at the top left, so that any turn or flip
// shows.
inline void MakeJpeg(const std::string& path, int width, int height) {
  MustRun({"vips", "black", path + ".v", std::to_string(width), std::to_string(height), "--bands",
           "3"});
  MustRun({"vips", "draw_rect", path + ".v", "200 40 40", "0", "0", std::to_string(width / 4),
           std::to_string(height / 4), "--fill"});
  MustRun({"vips", "copy", path + ".v", path});
  std::filesystem::remove(path + ".v");
}

// Sets EXIF fields with exiv2's modify commands ("set Exif.Image.Make Canon").
inline void Exiv2Set(const std::string& path, std::initializer_list<std::string> commands) {
  std::vector<std::string> args = {"exiv2"};
  for (const std::string& c : commands) args.push_back("-M" + c);
  args.push_back("mo");
  args.push_back(path);
  MustRun(args);
}

}  // namespace imageio::fixtures
