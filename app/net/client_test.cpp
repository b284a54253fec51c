#include "net/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/testing/server.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::Server;

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(NetCheckUrl, AllowsHttpsAnywhereAndHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/builds.json", true},
      {"HTTPS://Example.org/a", true},
      {"http://127.0.0.1:8080/a.pmtiles", true},
      {"http://127.1.2.3/a", true},
      {"http://localhost/a", true},
      {"http://[::1]:9/a", true},
      {"http://example.org/a", false},
      {"http://127.0.0.1.example.org/a", false},
      {"http://10.0.0.1/a", false},
      {"ftp://example.org/a", false},
      {"file:///etc/passwd", false},
      {"example.org/a", false},
      {"", false},
      {"https://", false},
  };
  for (const Case& c : cases) {
    base::Status st = CheckUrl(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kRefusedUrl)) << c.url;
    }
  }
}

TEST(NetStatusText, KeepsTheReasonOrFillsTheStandardOne) {
  EXPECT_EQ(StatusText("HTTP/1.1 206 Partial Content\r\n"), "206 Partial Content");
  EXPECT_EQ(StatusText("HTTP/2 200\r\n"), "200 OK");
  EXPECT_EQ(StatusText("HTTP/1.1 599 Odd\r\n"), "599 Odd");
  EXPECT_EQ(StatusText("HTTP/2 599"), "599");
}

class NetClientTest : public ::testing::Test {
 protected:
  NetClientTest() {
    data_ = Bytes(100000);
    server_.Serve("/a.bin", data_);
  }
  base::Result<Response> Get(Request r, ClientOptions o = {}) {
    o.user_agent = "QuelmaTest/1";
    Client client(o);
    if (r.url.empty()) r.url = server_.Url("/a.bin");
    return client.Get(base::Cancel(), r);
  }
  Server server_;
  std::string data_;
};

TEST_F(NetClientTest, RangeAnswersTheExactBytesAndSendsTheHeaders) {
  Request r;
  r.range = ByteRange{10, 4009};
  auto resp = Get(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->status_line, "206 Partial Content");
  EXPECT_EQ(resp->body, data_.substr(10, 4000));
  EXPECT_FALSE(resp->body_cut);
  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "bytes=10-4009");
  EXPECT_EQ(log[0].user_agent, "QuelmaTest/1");
}

TEST_F(NetClientTest, AnyStatusIsAnAnswerForTheCaller) {
  server_.SetRule([](const testing::RecordedRequest&) {
    Behaviour b;
    b.status = 503;
    b.reason = "Service Unavailable";
    return b;
  });
  auto resp = Get({});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->status_line, "503 Service Unavailable");
}

TEST_F(NetClientTest, BodyCapStopsReadingAndSaysSo) {
  Request r;
  r.max_body = 1001;
  auto resp = Get(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body_cut);
  EXPECT_EQ(resp->body, data_.substr(0, 1001));
}

TEST_F(NetClientTest, BodySinkGetsTheBytesAndItsErrorEndsTheRequest) {
  std::string got;
  Request r;
  r.on_body = [&](std::span<const char> b) {
    got.append(b.data(), b.size());
    return base::Ok();
  };
  auto resp = Get(r);
  ASSERT_TRUE(resp);
  EXPECT_EQ(got, data_);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(resp->body_bytes, data_.size());

  r.on_body = [](std::span<const char>) { return base::Status(base::Fail("disk full")); };
  resp = Get(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + server_.Url("/a.bin") + ": disk full");
}

TEST_F(NetClientTest, FaultsBecomeErrorsOfTheirKind) {
  struct Case {
    const char* name;
    Behaviour how;
    ClientOptions options;
    const base::ErrorKind* kind;
  };
  Behaviour drop;
  drop.drop = true;
  Behaviour cut;
  cut.cut_after = 500;
  Behaviour slow_headers;
  slow_headers.delay_headers = 3s;
  Behaviour stall;
  stall.stall = 3s;
  ClientOptions header_limit;
  header_limit.header_timeout = 300ms;
  ClientOptions overall_limit;
  overall_limit.request_timeout = 300ms;
  ClientOptions stall_limit;
  stall_limit.stall_timeout = 300ms;
  stall_limit.stall_bytes = 64;
  Behaviour trickle;
  trickle.trickle = 20ms;
  const Case cases[] = {
      {"dropped connection", drop, {}, &kTransport},
      {"body cut off", cut, {}, &kTransport},
      {"headers too late", slow_headers, header_limit, &kTimeout},
      {"stalled body", stall, overall_limit, &kTimeout},
      {"headers late for the overall limit", slow_headers, overall_limit, &kTimeout},
      {"stalled body, no overall limit", stall, stall_limit, &kStalled},
      {"a body that trickles", trickle, stall_limit, &kStalled},
      {"headers late for the stall limit", slow_headers, stall_limit, &kStalled},
  };
  for (const Case& c : cases) {
    server_.SetRule([how = c.how](const testing::RecordedRequest&) { return how; });
    auto resp = Get({}, c.options);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(resp.error().Is(*c.kind)) << c.name << ": " << resp.error().message();
    EXPECT_TRUE(resp.error().message().starts_with("GET " + server_.Url("/a.bin") + ": "))
        << resp.error().message();
    if (c.kind == &kTimeout || c.kind == &kStalled) {
      EXPECT_TRUE(resp.error().message().ends_with(" within 300 ms")) << resp.error().message();
    }
  }
}

TEST(NetClientUnreachable, HostsThatCannotBeReachedAreTheirOwnKind) {
  // Nothing listens on this port any more: the connection is refused.
  auto gone = std::make_unique<Server>();
  const std::string refused = gone->Url("/a.bin");
  gone->Stop();
  const std::string cases[] = {"https://nowhere.invalid/a.bin", refused};
  Client client({});
  for (const std::string& url : cases) {
    Request r;
    r.url = url;
    auto resp = client.Get({}, r);
    ASSERT_FALSE(resp) << url;
    EXPECT_TRUE(resp.error().Is(kUnreachable)) << resp.error().message();
    EXPECT_TRUE(resp.error().message().starts_with("GET " + url + ": ")) << resp.error().message();
  }
}

TEST(NetHostOf, NamesTheHostOrNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://build.example.org/v4.pmtiles", "build.example.org"},
      {"https://ann:secret@example.org:8443/a", "example.org"},
      {"http://127.0.0.1:9/a", "127.0.0.1"},
      {"http://[::1]:9/a", "[::1]"},
      {"not an address", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(HostOf(url), host) << url;
}

TEST_F(NetClientTest, HeaderLimitDoesNotCutASlowBody) {
  Behaviour stall;
  stall.stall = 1500ms;
  server_.SetRule([stall](const testing::RecordedRequest&) { return stall; });
  ClientOptions o;
  o.header_timeout = 1s;
  auto resp = Get({}, o);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, data_);
}

// A slow body is no stall as long as every window brings its bytes.
TEST_F(NetClientTest, StallLimitDoesNotCutASlowBody) {
  Behaviour slow;
  slow.stall = 200ms;
  slow.trickle = 1ms;
  server_.SetRule([slow](const testing::RecordedRequest&) { return slow; });
  server_.Serve("/slow.bin", data_.substr(0, 400));
  Request r;
  r.url = server_.Url("/slow.bin");
  ClientOptions o;
  o.stall_timeout = 5s;
  o.stall_bytes = 64;
  auto resp = Get(r, o);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, data_.substr(0, 400));
}

TEST_F(NetClientTest, CancellationAbortsAStalledTransfer) {
  Behaviour stall;
  stall.stall = 30s;
  server_.SetRule([stall](const testing::RecordedRequest&) { return stall; });
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  Client client({});
  Request r;
  r.url = server_.Url("/a.bin");
  auto resp = client.Get(base::Cancel(stop.get_token()), r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::kCancelled));
  EXPECT_EQ(resp.error().message(), "GET " + r.url + ": context canceled");
  server_.Stop();
}

TEST_F(NetClientTest, AlreadyCancelledSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  Client client({});
  Request r;
  r.url = server_.Url("/a.bin");
  auto resp = client.Get(base::Cancel(stop.get_token()), r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::kCancelled));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(NetClientTest, RedirectsAreFollowedOnlyToHttps) {
  server_.SetRule([this](const testing::RecordedRequest& r) {
    Behaviour b;
    if (r.path == "/moved") {
      b.status = 302;
      b.reason = "Found";
      b.location = server_.Url("/a.bin");
    }
    return b;
  });
  Request r;
  r.url = server_.Url("/moved");
  auto resp = Get(r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kRefusedUrl)) << resp.error().message();
  EXPECT_EQ(server_.Requests("/a.bin").size(), 0u);
}

TEST_F(NetClientTest, RemotePlainHttpIsRefusedBeforeAnyTraffic) {
  Request r;
  r.url = "http://example.org/builds.json";
  auto resp = Get(r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kRefusedUrl));
}

TEST_F(NetClientTest, ErrorsNeverShowCredentialsFromTheAddress) {
  server_.SetRule([](const testing::RecordedRequest&) { return Behaviour{.drop = true}; });
  Request r;
  r.url = "http://maps:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/a.bin";
  auto resp = Get(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message().find("s3cret"), std::string::npos) << resp.error().message();
  EXPECT_TRUE(resp.error().message().starts_with("GET " + server_.Url("/a.bin") + ": "))
      << resp.error().message();
  auto refused = CheckUrl("http://maps:s3cret@example.org/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(RedactedUrl("https://example.org/a?b=c"), "https://example.org/a?b=c");
}

TEST_F(NetClientTest, ConcurrentRequestsShareTheClient) {
  Client client({});
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        Request r;
        r.url = server_.Url("/a.bin");
        std::uint64_t first = static_cast<std::uint64_t>(i * 1000 + k);
        r.range = ByteRange{first, first + 99};
        auto resp = client.Get(base::Cancel(), r);
        if (resp && resp->body == data_.substr(first, 100)) ++good;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace net
