/*
 * Drives a running MediaServer over plain TCP sockets, so requests that an HTTP client library
 * would not send, such as doubled Host headers or half a head, reach it byte for byte. The fixture
 * starts a fresh server for each test with a handler that serves one large file and a few answers
 * held in memory; the limit tests start their own servers with other handlers. Handlers run on the
 * server's thread while the test sends and reads on its own, so the order of sending, reading and
 * releasing matters. The receive timeouts turn a missing answer into a failed check.
 */
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <future>
#include <vector>

#include "base/temp_dir.h"

namespace shell {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connected socket whose reads give up after `wait`: an answer that never completes fails
// the test instead of holding it up.
int Connect(int port, std::chrono::seconds wait = std::chrono::seconds(5)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A zero here would mean no timeout at all, so `wait` has to be at least one second.
  timeval tv{static_cast<time_t>(wait.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr = Loopback(port);
  // The function returns a value, so a fatal ASSERT cannot be used here; on failure the caller
  // still gets the descriptor and closes it.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the peer closes or the read times out.
std::string ReadAll(int fd) {
  std::string answer;
  char buffer[65536];
  // A close gives 0 and a timeout gives -1, and both end the loop, so the caller gets whatever
  // arrived and cannot tell which it was. On a connection the server keeps open this would sit out
  // the whole timeout.
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  return answer;
}

// Sends one raw request and reads the whole answer (the request asks the server to close).
std::string Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer = ReadAll(fd);
  close(fd);
  return answer;
}

// One answer of a kept-alive connection, read as a client does: the head, then exactly
// Content-Length bytes. Empty when the answer did not complete in time.
std::string ReadOneAnswer(int fd) {
  std::string data;
  char buffer[4096];
  size_t head_end;
  // The search covers all data again after each read, because the blank line may be split between
  // two reads.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    data.append(buffer, n);
  }
  // Stays 0 when the head names no length, as with a 204: the answer is then complete at the blank
  // line.
  size_t length = 0;
  std::string head = data.substr(0, head_end);
  // Header names may come in any case, so the search runs on a lowered copy. It has the same
  // length as `head`, so the position fits both; the name, colon and space take 16 characters, and
  // stoul stops at the line end.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  if (size_t at = lower.find("content-length: "); at != std::string::npos) {
    length = std::stoul(head.substr(at + 16));
  }
  // For a head ending at 150 and a 19-byte body this waits for 150 + 4 + 19 = 173 bytes. Surplus
  // bytes are returned too, so a body longer than its Content-Length can show up in the comparison
  // of bodies.
  while (data.size() < head_end + 4 + length) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    data.append(buffer, n);
  }
  return data;
}

// In "HTTP/1.1 200 OK" the code stands at offset 9. An empty or cut-off answer gives 0, which
// equals no expected status.
int Status(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// An answer without a complete head also gives an empty body, so an expected empty body proves
// something only together with the status.
std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Answers held in memory, shaped as the asset routes make them.
std::optional<Response> SmallAnswer(const std::string& path) {
  Response r;
  if (path == "/missing/1") {
    r.status = 404;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.Set("X-Content-Type-Options", "nosniff");
    r.body = "404 page not found\n";
  } else if (path == "/range/1") {
    r.status = 416;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.Set("Content-Range", "bytes */10");
    r.body = "invalid range: failed to overlap\n";
  } else if (path == "/tile/1") {
    r.Set("Content-Type", "application/x-protobuf");
    // The length is given because the third byte is zero: built from the pointer alone, the string
    // would end after two bytes.
    r.body = std::string("\x1a\x02\x00\xff", 4);
  } else if (path == "/broken/1") {
    r.status = 500;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = "gzip: invalid header\n";
  } else if (path == "/empty/1") {
    r.status = 204;
  } else {
    // Not an answer by itself: the fixture's handler goes on to look for the file path.
    return std::nullopt;
  }
  return r;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // That is 3145745 bytes: twelve of the server's 256 KiB chunks and a last one of 17 bytes, so
    // both the repeated and the short final chunk are exercised.
    for (size_t i = 0; i < (3u << 20) + 17; ++i) content_.push_back(static_cast<char>(i * 7));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server can open it.
    std::ofstream(dir_.Join("clip.mp4"), std::ios::binary) << content_;
    auto server = MediaServer::Start([this](const Request& r) -> std::optional<Response> {
      // Runs on the server's thread without a lock. Tests that look at `paths_` do so after the
      // answers have been read, when no request is under way.
      paths_.push_back(r.path);
      if (auto small = SmallAnswer(r.path)) return small;
      if (r.path != "/play/1") return std::nullopt;
      Response out;
      // Every request opens the file anew, because the server moves the descriptor into the state
      // of that one response.
      out.file = FileDescriptor(open(dir_.Join("clip.mp4").c_str(), O_RDONLY | O_CLOEXEC));
      out.offset = 0;
      out.length = static_cast<std::int64_t>(content_.size());
      out.head_only = r.method == "HEAD";
      out.Set("Content-Type", "video/mp4");
      return out;
    });
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  // Stopping the server joins its thread, so the handler, which uses the fixture's members through
  // `this`, cannot run once they are being destroyed.
  void TearDown() override { server_.reset(); }

  // An empty `host` leaves the header out. "Connection: close" is needed because Exchange reads
  // until the server closes.
  std::string Send(const std::string& method, const std::string& path, const std::string& host) {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    text += "Connection: close\r\n\r\n";
    return Exchange(server_->port(), text);
  }

  base::TempDir dir_;
  std::string content_;
  std::vector<std::string> paths_;
  std::unique_ptr<MediaServer> server_;
};

TEST_F(MediaServerTest, ServesOnlyItsOwnTokenHostAndMethods) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const std::string token = "/" + server_->token();
  EXPECT_EQ(server_->base(), "http://" + host + token);
  EXPECT_EQ(server_->token().size(), 32u);

  // The statuses follow the order of the server's checks: method (405), then Host (403), then
  // token (404). The shortened token keeps the slash and 30 digits and fails on its length; in
  // "/play/1" the word "play" is taken for the token; the token alone fails for want of a second
  // slash.
  struct Case {
    std::string method, path, host;
    int status;
  } cases[] = {
      {"GET", token + "/play/1", host, 200},
      {"GET", token + "/play/2", host, 404},  // the handler has nothing
      {"GET", "/" + std::string(32, '0') + "/play/1", host, 404},
      {"GET", token.substr(0, 31) + "/play/1", host, 404},
      {"GET", "/play/1", host, 404},
      {"GET", token, host, 404},
      {"GET", token + "/play/1", "localhost:" + std::to_string(server_->port()), 403},
      {"GET", token + "/play/1", "127.0.0.1", 403},
      {"GET", token + "/play/1", "evil.example:80", 403},
      {"POST", token + "/play/1", host, 405},
      {"DELETE", token + "/play/1", host, 405},
  };
  for (const auto& c : cases) {
    std::string answer = Send(c.method, c.path, c.host);
    EXPECT_EQ(Status(answer), c.status) << c.method << " " << c.path << " @" << c.host;
  }
  // Only requests that passed the checks reached the handler, without the token.
  EXPECT_EQ(paths_, (std::vector<std::string>{"/play/1", "/play/2"}));
}

TEST_F(MediaServerTest, StreamsLargeBodiesWholeAndHeadWithoutBody) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  std::string answer = Send("GET", "/" + server_->token() + "/play/1", host);
  ASSERT_EQ(Status(answer), 200);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(content_.size())), std::string::npos);
  EXPECT_NE(answer.find("Content-Type: video/mp4"), std::string::npos);
  // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not megabytes of
  // bytes.
  EXPECT_TRUE(BodyOf(answer) == content_) << BodyOf(answer).size();

  answer = Send("HEAD", "/" + server_->token() + "/play/1", host);
  EXPECT_EQ(Status(answer), 200);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(content_.size())), std::string::npos);
  EXPECT_EQ(BodyOf(answer), "");
}

TEST_F(MediaServerTest, AnswersHeldInMemoryArriveWholeOnAKeptAliveConnection) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  } cases[] = {
      {"/missing/1", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/range/1", 416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n"},
      {"/tile/1", 200, "application/x-protobuf", std::string("\x1a\x02\x00\xff", 4)},
      {"/broken/1", 500, "text/plain; charset=utf-8", "gzip: invalid header\n"},
      {"/nothing/1", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/empty/1", 204, "", ""},  // libsoup closes the connection after this one
  };
  // One connection for all of them, as the web view keeps it: each answer must end where its
  // Content-Length says, or the next one never comes.
  int fd = Connect(server_->port());
  // Each answer is read to its end before the next request goes out, so bytes left over from one
  // case cannot be taken for the next. "/nothing/1" gets no answer from the handler, and its 404
  // is the server's own.
  for (const auto& c : cases) {
    std::string request = "GET /" + server_->token() + c.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer = ReadOneAnswer(fd);
    ASSERT_FALSE(answer.empty()) << c.path << ": no complete answer";
    EXPECT_EQ(Status(answer), c.status) << c.path;
    EXPECT_EQ(BodyOf(answer), c.body) << c.path;
    if (!c.type.empty()) {
      EXPECT_NE(answer.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << answer;
    }
  }
  close(fd);
  // The same through HEAD: the head alone, with the length of the body left out.
  std::string answer = Send("HEAD", "/" + server_->token() + "/missing/1", host);
  EXPECT_EQ(Status(answer), 404);
  EXPECT_EQ(BodyOf(answer), "");
}

TEST_F(MediaServerTest, RefusesAmbiguousTargets) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const std::string path = "/" + server_->token() + "/play/1";
  // Doubled Host headers are refused before their values are compared, hence 400 and not 403 even
  // with a foreign name. In the absolute forms the Host header is right and the request line
  // decides: one case differs only in the host, another only in the port.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host, 400},
      {"GET " + path + " HTTP/1.1\r\nHost: evil.example\r\nHost: " + host, 400},
      {"GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.example", 400},
      {"GET http://evil.example" + path + " HTTP/1.1\r\nHost: " + host, 400},
      {"GET http://evil.example:" + std::to_string(server_->port()) + path +
           " HTTP/1.1\r\nHost: " + host,
       400},
      {"GET http://127.0.0.1:1" + path + " HTTP/1.1\r\nHost: " + host, 400},
      {"GET http://" + host + path + " HTTP/1.1\r\nHost: " + host, 200},
      {"GET " + path + " HTTP/1.1\r\nHost: " + host, 200},
  };
  for (const auto& c : cases) {
    // The cases stop before the line end of their last header; it is added here with the closing
    // header and the blank line.
    std::string answer = Exchange(server_->port(), c.request + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Status(answer), c.status) << c.request;
  }
}

TEST(MediaServerLimitsTest, ClosesConnectionsThatDoNotSendTheirHeadInTime) {
  MediaServer::Limits limits;
  limits.header_timeout = std::chrono::milliseconds(300);
  auto server = MediaServer::Start(
      [](const Request&) -> std::optional<Response> {
        Response r;
        r.Set("Content-Type", "text/plain; charset=utf-8");
        r.body = "ok";
        return r;
      },
      limits);
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // Silent, trickling and idle-after-an-answer connections are all closed by the server: the
  // read ends with the close long before the client's own 5 s limit.
  int silent = Connect(port);
  int trickle = Connect(port);
  // Ends after a header line but without the blank line, so the head stays incomplete until
  // `whole` adds it.
  std::string part = "GET /" + (*server)->token() + "/x/1 HTTP/1.1\r\nHost: " + host + "\r\n";
  ASSERT_GT(send(trickle, part.data(), part.size(), 0), 0);
  int idle = Connect(port);
  std::string whole = part + "\r\n";
  ASSERT_GT(send(idle, whole.data(), whole.size(), 0), 0);
  // Takes the whole answer off the socket, so that the next read on it meets the close and not
  // leftover bytes.
  EXPECT_EQ(Status(ReadOneAnswer(idle)), 200);

  for (int fd : {silent, trickle, idle}) {
    char byte;
    errno = 0;
    // 0 means the server closed the connection; the client's own timeout would give -1 and leave
    // its reason in errno.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0)
        << "not closed by the server: " << strerror(errno);
    close(fd);
  }
  // The server still serves.
  EXPECT_EQ(Status(Exchange(port, whole.substr(0, whole.size() - 2) + "Connection: close\r\n\r\n")),
            200);
}

TEST(MediaServerLimitsTest, QueuesABurstOfConnectionsWhileBusy) {
  // The first request holds the server's only thread; meanwhile a page's burst of parallel
  // requests must be queued by the kernel, not dropped (a dropped attempt is retried only after
  // a second, and not at all while the queue stays full).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> served{0};
  auto server = MediaServer::Start([&](const Request& r) -> std::optional<Response> {
    // Blocks the thread that also accepts connections, so the burst below can only wait in the
    // kernel's queue.
    if (r.path == "/hold/1") released.wait();
    ++served;
    Response out;
    out.Set("Content-Type", "text/plain; charset=utf-8");
    out.body = r.path;
    return out;
  });
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto request = [&](const std::string& path) {
    return "GET /" + (*server)->token() + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n";
  };
  // Waits longer than the usual 5 s, since this answer comes only after the burst has been polled,
  // which may itself take up to 50 rounds of 100 ms.
  int holder = Connect(port, std::chrono::seconds(30));
  std::string hold = request("/hold/1");
  ASSERT_GT(send(holder, hold.data(), hold.size(), 0), 0);

  // Well above GLib's own queue of 10 and below the default backlog of 1024.
  constexpr int kBurst = 200;
  std::vector<pollfd> burst;
  for (int i = 0; i < kBurst; ++i) {
    // Non-blocking, so all attempts are under way together instead of each waiting for the one
    // before.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = Loopback(port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    burst.push_back({fd, POLLOUT, 0});
  }
  // Every attempt completes while the server is still held.
  int connected = 0;
  for (int round = 0; round < 50 && connected < kBurst; ++round) {
    poll(burst.data(), burst.size(), 100);
    // Counted afresh each round, because poll rewrites `revents` for every socket.
    connected = 0;
    for (auto& p : burst) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      // A failed attempt also becomes writable, so the socket's error has to be zero as well.
      if ((p.revents & POLLOUT) && error == 0) ++connected;
    }
  }
  EXPECT_EQ(connected, kBurst);
  release.set_value();
  EXPECT_EQ(Status(ReadAll(holder)), 200);
  close(holder);
  int answered = 0;
  for (int i = 0; i < kBurst; ++i) {
    int fd = burst[i].fd;
    // Back to blocking mode, or ReadAll would return at once with nothing when the answer is not
    // there yet; the timeout set next bounds the wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text = request("/b/" + std::to_string(i));
    // MSG_NOSIGNAL makes a send on a closed connection fail here instead of ending the test
    // process with SIGPIPE.
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) &&
        Status(ReadAll(fd)) == 200) {
      ++answered;
    }
    close(fd);
  }
  EXPECT_EQ(answered, kBurst);
}

TEST(MediaServerTokenTest, EveryRunHasItsOwnToken) {
  std::string a = RandomToken(), b = RandomToken();
  // Two equal tokens would need the same 16 random bytes twice, a chance of 1 in 2^128.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace shell
