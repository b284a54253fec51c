// Shared by the duplicate finder's tests: a private temp folder and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/temp_dir.h"
#include "base/test_files.h"

namespace duplicates::testing {

using base::TempDir;

using base::testing::WriteFile;

// The modification time in Unix nanoseconds; 0 when the file cannot be read.
inline int64_t MtimeNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace duplicates::testing
