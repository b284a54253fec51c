// shell::MediaServer: the loopback HTTP server that serves videos and large originals to the
// page, because the web view's media player cannot read the page's own scheme.
//
// It listens on 127.0.0.1 on a free port, answers only GET and HEAD, only for one Host header that
// names exactly that address and port (two Host headers, or a request line naming another
// authority, are refused with 400), and only under a random token that changes with every run
// ("/<token>/play/12"); everything else is refused. Behind it sits the same asset handler as
// behind the page's scheme. File bodies are streamed in chunks as the client takes them; errors
// and other small answers go out whole with their own Content-Type.
//
// A connection that has not sent a whole request head within the header timeout (also between
// requests of a kept-alive connection) is closed, so idle or trickling clients cannot pile up. The
// listen queue holds a page's burst of parallel requests while one is being answered.
//
// It runs its own thread and main context, so a slow disk never stalls the window. Start and
// the destructor are called from one thread; base() is constant after Start.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "shell/http.h"

namespace shell {

class MediaServer {
 public:
  struct Limits {
    // How long a connection may take to send the head of its next request.
    std::chrono::milliseconds header_timeout{15000};
    // Connections the kernel queues for us while the server is busy.
    int backlog = 1024;
  };

  // Binds the port and starts serving. Failure: the socket's error.
  static base::Result<std::unique_ptr<MediaServer>> Start(AssetHandler handler, Limits limits);
  static base::Result<std::unique_ptr<MediaServer>> Start(AssetHandler handler) {
    return Start(std::move(handler), Limits{});
  }
  ~MediaServer();

  // "http://127.0.0.1:<port>/<token>", without a trailing slash.
  const std::string& base() const { return base_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  struct State;

 private:
  MediaServer() = default;

  std::unique_ptr<State> state_;
  std::jthread thread_;
  std::string base_;
  std::string token_;
  int port_ = 0;
};

// 32 random hexadecimal digits from the kernel's generator.
std::string RandomToken();

}  // namespace shell
