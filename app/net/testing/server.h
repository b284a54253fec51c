// net::testing::Server: a small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks.
//
// It serves byte buffers by path, answers a single "Range: bytes=a-b" with 206 and the exact
// bytes (clipped at the end of the resource; 416 when the range starts past it), keeps
// connections alive, and records every request it reads. A rule chosen by the test can turn any
// request into a fault: ignore the range (200 with the whole resource), a body shorter or longer
// than asked, any status, a delay before the headers or in the middle of the body, a body that
// trickles in a byte at a time, a body cut off
// after some bytes, or a connection dropped without an answer.
//
// Not part of the program. Thread-safe: the test thread may change resources and the rule and read
// the log while connections are served on threads of the server's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string range;  // the Range header as sent, empty when none
  std::string user_agent;
  std::optional<std::uint64_t> first;  // parsed from "bytes=first-last"
  std::optional<std::uint64_t> last;
};

// What to do with one request. The default answers correctly.
struct Behaviour {
  bool ignore_range = false;               // answer 200 with the whole resource
  int status = 0;                          // non-zero: answer this status with a short text body
  std::string reason = "";                 // reason phrase for `status`
  std::string location = "";               // sent as "Location" with `status` (redirects)
  std::uint64_t short_by = 0;              // send (and announce) this many bytes fewer than asked
  std::uint64_t long_by = 0;               // send (and announce) this many bytes more (filler 'x')
  std::optional<std::uint64_t> cut_after;  // announce the full length, close after these bytes
  std::chrono::milliseconds delay_headers{0};  // wait before anything is sent
  std::chrono::milliseconds stall{0};          // wait half-way through the body
  std::chrono::milliseconds trickle{0};        // then send the rest a byte at a time, this apart
  bool drop = false;                           // close the connection without an answer
};

class Server {
 public:
  using Rule = std::function<Behaviour(const RecordedRequest&)>;

  // Listens on 127.0.0.1 with a free port; aborts the test program when it cannot.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>" followed by `path` (which starts with '/').
  std::string Url(const std::string& path) const;
  int port() const { return port_; }

  void Serve(const std::string& path, std::string bytes, std::string content_type = "");
  void SetRule(Rule rule);

  std::vector<RecordedRequest> Requests() const;
  // Requests of one path.
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  void ClearLog();

  // Stops accepting and ends every connection; waits for the server's threads. Idempotent.
  void Stop();

 private:
  struct Resource {
    std::shared_ptr<const std::string> bytes;
    std::string content_type;
  };
  void AcceptLoop();
  void ServeConnection(int fd);
  bool Handle(int fd, const std::string& head);
  // Sleeps for `d` unless the server stops first; false when it stopped.
  bool Sleep(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::map<std::string, Resource> resources_;  // guarded by mu_
  Rule rule_;                                  // guarded by mu_
  std::vector<RecordedRequest> log_;           // guarded by mu_
  std::vector<std::thread> connections_;       // guarded by mu_

  std::thread acceptor_;
};

}  // namespace net::testing
