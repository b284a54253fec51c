// Serves one file through the media server as /play/1 (ranges included, as the video element
// asks for them) and a 16 KiB answer held in memory as /small/1 (the size of a thumbnail), prints
// the address of /play/1 and runs until its standard input closes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/media_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: shell_media_server FILE\n");
    return 2;
  }
  std::string path = argv[1];
  auto server =
      shell::MediaServer::Start([path](const shell::Request& r) -> std::optional<shell::Response> {
        if (r.path == "/small/1") {
          shell::Response small;
          small.Set("Content-Type", "image/jpeg");
          small.body.assign(16 << 10, 'x');
          return small;
        }
        if (r.path != "/play/1") return std::nullopt;
        shell::Response out;
        out.file = shell::FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!out.file.open() || fstat(out.file.get(), &st) != 0) return std::nullopt;
        out.length = st.st_size;
        out.head_only = r.method == "HEAD";
        out.Set("Content-Type", "video/mp4");
        return out;
      });
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().message());
    return 1;
  }
  fmt::print("{}/play/1\n", (*server)->base());
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
