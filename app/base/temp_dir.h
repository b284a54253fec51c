// TempDir: a fresh folder of its own for one test (or one scratch job), removed with everything in
// it when the object goes, even folders whose permissions were taken away. Made with mkdtemp under
// $TMPDIR (else /tmp), so parallel tests never share a path. Not thread-safe; one owner.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace base {

class TempDir {
 public:
  TempDir() {
    const char* root = getenv("TMPDIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/quelma-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Give back the access a test took away, so removal can enter every folder.
    ::chmod(path_.c_str(), 0755);
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path; empty when it could not be made.
  const std::string& path() const { return path_; }
  // "<path>/<name>".
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace base
