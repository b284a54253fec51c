/*
 * Runs a small HTTP server on threads of its own. One thread accepts connections and starts
 * another for each, which cuts the incoming bytes into request heads and has them parsed, logged,
 * put to the rule and answered one by one. The resources, the rule, the log and the thread list
 * are shared under mu_, which is not held while an answer is sent. Polls time out and delays wake
 * up on stopping_, so that a stop can join the threads.
 */
#include "net/testing/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace net::testing {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64 (about 1.8e19), so the
  // loop can't overflow; a longer number counts as no number, like an empty one.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Server::Server() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0) {
    std::perror("test server");
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // The exchange lets one caller do the shutdown; a later call, such as the destructor's after an
  // explicit Stop, returns at once.
  if (stopping_.exchange(true)) {
    return;
  }
  stop_cv_.notify_all();
  // The acceptor is joined before the list is taken, so no connection thread can be added after
  // the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // Joined without mu_, because a connection thread may still need the lock in Handle or Sleep to
  // finish.
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

std::string Server::Url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void Server::Serve(const std::string& path, std::string bytes, std::string content_type) {
  std::lock_guard lock(mu_);
  resources_[path] =
      Resource{std::make_shared<const std::string>(std::move(bytes)), std::move(content_type)};
}

void Server::SetRule(Rule rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<RecordedRequest> Server::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Server::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// wait_for gives up mu_ while it waits, so other requests go on meanwhile. The caller must not
// hold mu_.
bool Server::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void Server::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the loop goes without looking at stopping_.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Without this, small writes could be held back and joined, which would blur the gaps of a
    // trickled body.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

namespace {

// Sends everything; false when the peer went away.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer shows up as an error here instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void Server::ServeConnection(int fd) {
  std::string buffer;
  char chunk[16384];
  while (!stopping_) {
    // One recv may bring part of a head or several heads, so what follows the blank line stays in
    // the buffer for the next round.
    std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      if (!Handle(fd, head)) break;
      continue;
    }
    if (buffer.size() > 65536) break;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 50);
    if (ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
}

// Returns whether the connection may carry another request; on false ServeConnection closes it,
// which is how a drop, a cut body and "Connection: close" take effect.
bool Server::Handle(int fd, const std::string& head) {
  RecordedRequest req;
  std::string_view text(head);
  std::size_t line_end = text.find("\r\n");
  std::string_view request_line = text.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(request_line.substr(0, sp1));
  req.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  bool close_after = false;
  std::size_t pos = line_end + 2;
  while (pos < text.size()) {
    std::size_t e = text.find("\r\n", pos);
    if (e == std::string_view::npos || e == pos) break;
    std::string_view line = text.substr(pos, e - pos);
    pos = e + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "range") req.range = std::string(value);
    if (name == "user-agent") req.user_agent = std::string(value);
    if (name == "connection" && Lower(value) == "close") close_after = true;
  }
  if (std::string_view r = req.range; r.starts_with("bytes=")) {
    r.remove_prefix(6);
    std::size_t dash = r.find('-');
    if (dash != std::string_view::npos && r.find(',') == std::string_view::npos) {
      // A missing side stays empty: "5-" gives first 5 and no last, "-5" gives no first and is
      // answered with 400 below.
      req.first = ParseNumber(r.substr(0, dash));
      req.last = ParseNumber(r.substr(dash + 1));
    }
  }

  Behaviour how;
  std::optional<Resource> resource;
  {
    std::lock_guard lock(mu_);
    // Logged before the rule runs, so requests that are then delayed or dropped are in the log
    // too.
    log_.push_back(req);
    // The rule runs with mu_ held and so must not call the server's locking methods, such as
    // Requests or SetRule.
    if (rule_) how = rule_(req);
    auto it = resources_.find(req.path);
    // Copies the shared pointer, so the bytes outlive a Serve that replaces this path while the
    // answer is being sent.
    if (it != resources_.end()) resource = it->second;
  }

  if (how.delay_headers.count() > 0 && !Sleep(how.delay_headers)) return false;
  if (how.drop) return false;

  std::string connection = close_after ? "close" : "keep-alive";
  if (how.status != 0 || !resource) {
    int status = how.status != 0 ? how.status : 404;
    std::string reason = how.status != 0 ? how.reason : "Not Found";
    std::string body = fmt::format("status {}\n", status);
    std::string location = how.location.empty() ? "" : "Location: " + how.location + "\r\n";
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nContent-Type: text/plain\r\nConnection: {}"
        "\r\n\r\n{}",
        status, reason, location, body.size(), connection, body);
    return SendAll(fd, out) && !close_after;
  }

  const std::string& bytes = *resource->bytes;
  const std::uint64_t size = bytes.size();
  int status = 200;
  std::string reason = "OK";
  std::uint64_t first = 0, count = size;
  std::string extra;
  if (!req.range.empty() && !how.ignore_range) {
    bool valid = req.first.has_value() && (req.last.has_value() || req.range.back() == '-');
    std::uint64_t last = req.last.value_or(size == 0 ? 0 : size - 1);
    if (!valid || *req.first > last) {
      std::string out = fmt::format(
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: {}\r\n\r\n", connection);
      return SendAll(fd, out) && !close_after;
    }
    if (*req.first >= size) {
      std::string out = fmt::format(
          "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0"
          "\r\nConnection: {}\r\n\r\n",
          size, connection);
      return SendAll(fd, out) && !close_after;
    }
    first = *req.first;
    // An end past the resource is clipped: of 100 bytes, "90-150" gives min(150, 99) - 90 + 1 = 10
    // bytes and "bytes 90-99/100". An empty resource never gets here, so size - 1 can't wrap.
    count = std::min(last, size - 1) - first + 1;
    status = 206;
    reason = "Partial Content";
    extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, first + count - 1, size);
  }
  std::string body = bytes.substr(first, count);
  // Content-Length below is taken after these changes, while Content-Range still names the range
  // without them.
  if (how.short_by > 0)
    body.resize(body.size() - std::min<std::uint64_t>(how.short_by, body.size()));
  if (how.long_by > 0) body.append(how.long_by, 'x');
  if (!resource->content_type.empty()) {
    extra += fmt::format("Content-Type: {}\r\n", resource->content_type);
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: {}\r\n\r\n",
                                status, reason, extra, body.size(), connection);
  if (!SendAll(fd, out)) return false;
  std::string_view rest(body);
  // The headers have already announced the whole body, so closing now leaves the client short of
  // bytes.
  if (how.cut_after) {
    SendAll(fd, rest.substr(0, std::min<std::uint64_t>(*how.cut_after, rest.size())));
    return false;
  }
  if (how.stall.count() > 0) {
    std::size_t half = rest.size() / 2;
    if (!SendAll(fd, rest.substr(0, half))) return false;
    if (!Sleep(how.stall)) return false;
    rest.remove_prefix(half);
  }
  if (how.trickle.count() > 0) {
    for (; !rest.empty(); rest.remove_prefix(1)) {
      if (!SendAll(fd, rest.substr(0, 1)) || !Sleep(how.trickle)) return false;
    }
  }
  return SendAll(fd, rest) && !close_after;
}

}  // namespace net::testing
