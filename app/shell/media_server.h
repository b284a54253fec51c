// shell::MediaServer: the loopback HTTP server that serves videos and large originals to the
// page, because the web view's media player cannot read the page's own scheme.
//
// It listens on 127.0.0.1 on a free port, answers only GET and HEAD, only for a Host header that
// names exactly that address and port, and only under a random token that changes with every
// run ("/<token>/play/12"); everything else is refused. Behind it sits the same asset handler as
// behind the page's scheme. File bodies are streamed in chunks as the client takes them.
//
// It runs its own thread and main context, so a slow disk never stalls the window. Start and
// the destructor are called from one thread; base() is constant after Start.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "shell/http.h"

namespace shell {

class MediaServer {
 public:
  // Binds the port and starts serving. Failure: the socket's error.
  static base::Result<std::unique_ptr<MediaServer>> Start(AssetHandler handler);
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
