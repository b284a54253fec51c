#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/temp_dir.h"

namespace shell {
namespace {

// Sends one raw request and reads the whole answer (the server closes after it).
std::string Exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  close(fd);
  return answer;
}

int Status(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (size_t i = 0; i < (3u << 20) + 17; ++i) content_.push_back(static_cast<char>(i * 7));
    std::ofstream(dir_.Join("clip.mp4"), std::ios::binary) << content_;
    auto server = MediaServer::Start([this](const Request& r) -> std::optional<Response> {
      paths_.push_back(r.path);
      if (r.path != "/play/1") return std::nullopt;
      Response out;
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
  void TearDown() override { server_.reset(); }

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
  EXPECT_TRUE(BodyOf(answer) == content_) << BodyOf(answer).size();

  answer = Send("HEAD", "/" + server_->token() + "/play/1", host);
  EXPECT_EQ(Status(answer), 200);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(content_.size())), std::string::npos);
  EXPECT_EQ(BodyOf(answer), "");
}

TEST(MediaServerTokenTest, EveryRunHasItsOwnToken) {
  std::string a = RandomToken(), b = RandomToken();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace shell
