// net::Client: the program's HTTP client on libcurl, for the map download and the self-update.
//
// One GET per call, with what those two need and nothing more: an optional single byte range,
// an overall time limit per request, a time limit for the response headers, cancellation that
// aborts a transfer within a fraction of a second, and a cap on the body it keeps. Addresses are
// checked before anything is sent: https for every remote host; plain http only to the loopback
// interface (tests talk to a server of their own there). Redirects are followed only to https.
// Responses are not decompressed (no Accept-Encoding is sent), so a range's bytes arrive as
// stored.
//
// A response with any status is a success of Get: the caller decides what a status means. A
// failure of Get is a host that cannot be reached (net::kUnreachable: its name does not resolve or
// it refuses the connection), another transport failure (net::kTransport), an expired limit
// (net::kTimeout), a transfer that stopped moving (net::kStalled), a refused address
// (net::kRefusedUrl), or the caller's Cancel (base::kCancelled,
// base::kDeadlineExceeded); each message starts with "GET <url>: " (the address without any user
// name or password in it).
//
// Thread-safe: one Client serves any number of concurrent Get calls; they share connections,
// DNS answers and TLS sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "net/errors.h"

namespace net {

struct ClientOptions {
  // Every request, from the start to the body's last byte, must end within this time; zero
  // means no overall limit.
  std::chrono::milliseconds request_timeout{0};
  // The final response's headers must have arrived within this time of the start; zero means no
  // separate limit.
  std::chrono::milliseconds header_timeout{0};
  // The request fails (net::kStalled) once fewer than `stall_bytes` have arrived within this
  // long, however long the request has run: without an overall limit a body that stops, or
  // trickles in a byte a second, never ends otherwise. Zero means no such limit.
  std::chrono::milliseconds stall_timeout{0};
  std::uint64_t stall_bytes = 1;
  // Establishing the connection (TCP and TLS) must end within this time.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Sent as "User-Agent" with every request; empty sends libcurl's default.
  std::string user_agent;
};

// Bytes first to last, both included ("Range: bytes=first-last").
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

struct Request {
  std::string url;
  // A single range, or the whole resource.
  std::optional<ByteRange> range;
  // Further headers, sent as given ("Accept", "application/json").
  std::vector<std::pair<std::string, std::string>> headers;
  // At most this many body bytes are kept; when the server has more, the transfer stops there
  // and Response::body_cut says so. Ask for one byte more than you need to notice a long body.
  std::size_t max_body = 64u << 20;
  // When set, body bytes go here instead of Response::body (still counted against max_body). An
  // error it returns ends the request with that error.
  std::function<base::Status(std::span<const char>)> on_body;
};

struct Response {
  int status = 0;
  // The status code and reason phrase of the final response, as in "206 Partial Content" (a
  // reason the server left out is filled from the standard ones).
  std::string status_line;
  std::string content_type;
  std::string body;
  // Bytes of the body received (also when they went to Request::on_body).
  std::uint64_t body_bytes = 0;
  // The server had more than Request::max_body bytes; the rest was not read.
  bool body_cut = false;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one GET and reads the response (see the header comment for what success means).
  base::Result<Response> Get(const base::Cancel& cancel, const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Shared;
  ClientOptions options_;           // constant after construction
  std::unique_ptr<Shared> shared_;  // locks itself
};

// Ok when the client may talk to `url`: an https address, or an http address whose host is the
// loopback interface (127.0.0.0/8, ::1, localhost). Otherwise net::kRefusedUrl.
base::Status CheckUrl(std::string_view url);

// `url` without the user name and password it may carry, for error messages and logs.
std::string RedactedUrl(std::string_view url);

// The host name of `url` ("example.org"), for messages; empty when the address does not parse.
std::string HostOf(std::string_view url);

// "206 Partial Content" from a status line such as "HTTP/1.1 206 Partial Content" or "HTTP/2 206".
std::string StatusText(std::string_view status_line);

}  // namespace net
