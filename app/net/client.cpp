/*
 * Performs blocking HTTP GET requests with libcurl. Client::Get checks the address, sets up an
 * easy handle and drives it through a multi handle on the calling thread, while OnHeader and
 * OnBody gather the answer in a Transfer. The loop in Get enforces cancellation and most time
 * limits itself, and a stop callback cuts its waiting short. Requests of one client share
 * connections, DNS answers and TLS sessions through Client::Shared. The address that prefixes
 * errors from Get has first gone through RedactedUrl.
 */
#include "net/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <stop_token>

namespace net {
namespace {

// The functions here that parse addresses call this themselves, so they work without a Client.
// call_once makes concurrent first callers wait until the set-up is finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Line ends are removed only at the back, where header lines carry them. The result points into
// the argument and is valid only as long as that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Gives an empty text for codes not listed, which StatusText takes as a sign to show the bare
// number.
std::string_view Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Expects the host in lower case, as CheckUrl passes it.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// libcurl's receive buffer, in bytes.
constexpr long kReceiveBuffer = 128 * 1024;

// What one transfer collects; the callbacks write into it on the calling thread.
struct Transfer {
  // Borrowed from the caller of Get, which blocks until the transfer is over.
  const Request* request = nullptr;
  Response response;
  // Set by the blank line that ends the headers; from then on the header time limit no longer
  // applies.
  bool headers_done = false;
  // Tells a stop at max_body, which counts as success, from a real write error.
  bool cut = false;
  // Header and body bytes that arrived, to tell a stalled transfer from a slow one.
  std::uint64_t received = 0;
  // libcurl can report only that writing failed, so the sink's own error is kept here for Get.
  std::optional<base::Error> sink_error;
};

// libcurl hands over one complete header line per call, without a terminating zero. Returning
// anything but the full size would abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->received += n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx answer).
    t->response.status_line = StatusText(line);
    t->response.content_type.clear();
    t->headers_done = false;
    int code = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        // Ends an overlong number before it can overflow the int.
        if (code > 999) break;
      }
    }
    t->response.status = code;
  } else if (Trim(line).empty()) {
    // The blank line after an interim 1xx answer does not count, since the real headers are still
    // to come. A redirect does set the flag, and the status line of the next answer clears it
    // again.
    if (t->response.status >= 200) t->headers_done = true;
  } else if (StartsWithNoCase(line, "content-type:")) {
    // 13 is the length of "content-type:".
    t->response.content_type = std::string(Trim(line.substr(13)));
  }
  return n;
}

// Passes on what still fits under max_body. With a limit of 100 and 90 bytes already taken, a
// piece of 20 delivers 10, sets `cut` and stops the transfer. A body that ends exactly at the
// limit is not cut, because then nothing is left over.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->received += n;
  const std::size_t limit = t->request->max_body;
  // The min keeps the unsigned subtraction from wrapping below zero.
  std::size_t room = limit - std::min<std::uint64_t>(limit, t->response.body_bytes);
  std::size_t take = std::min(n, room);
  if (take > 0) {
    if (t->request->on_body) {
      base::Status st = t->request->on_body(std::span<const char>(data, take));
      if (!st) {
        t->sink_error = st.error();
        // Any count other than the one offered makes libcurl end the transfer with a write error.
        return 0;  // aborts the transfer
      }
    } else {
      t->response.body.append(data, take);
    }
    t->response.body_bytes += take;
  }
  if (take < n) {
    t->cut = true;
    return 0;  // more than the caller wants: stop reading here
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Owns a multi handle with one easy handle in it; removes it before cleaning up.
class Multi {
 public:
  explicit Multi(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    if (multi_) curl_multi_add_handle(multi_, easy_);
  }
  // The easy handle is not freed here. Get declares it before this object, so it is cleaned up
  // afterwards, when no multi handle refers to it any more.
  ~Multi() {
    if (multi_) {
      curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
    }
  }
  CURLM* get() const { return multi_; }

 private:
  CURL* easy_;
  CURLM* multi_;
};

// Runs on the thread that requests the stop, or at once if the stop came earlier.
// curl_multi_wakeup may be called from another thread; it only ends the poll, and the loop in Get
// then notices the cancellation.
struct Wakeup {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

// "60 s", or "400 ms" for a limit that is not whole seconds.
std::string Duration(std::chrono::milliseconds d) {
  // 60000 gives "60 s", while 1500 stays "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

// Connections, DNS answers and TLS sessions shared by all requests of one client.
struct Client::Shared {
  // The object's own address is handed to libcurl for the lock callbacks, so it must stay in
  // place; Client holds it through a pointer.
  Shared() : share(curl_share_init()) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // Runs before the mutexes are destroyed, which matters because the cleanup itself can call Lock
  // and Unlock.
  ~Shared() { curl_share_cleanup(share); }

  // libcurl calls this and Unlock around its use of shared data, naming the kind of data, so
  // different kinds do not wait for each other.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[Slot(data)].unlock();
  }
  // The remainder keeps the index inside the array whatever value arrives.
  static std::size_t Slot(curl_lock_data data) { return static_cast<std::size_t>(data) % kSlots; }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST + 1;
  CURLSH* share;
  std::array<std::mutex, kSlots> locks;
};

// Drops the protocol version and makes sure a known code has a reason. "HTTP/1.1 404 Not Found"
// gives "404 Not Found", and so does "HTTP/2 404", since HTTP/2 sends no reason text.
std::string StatusText(std::string_view line) {
  line = Trim(line);
  std::size_t space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? "" : Trim(line.substr(space + 1));
  std::size_t code_end = rest.find(' ');
  // A second space means the server sent its own reason, which is kept as it is.
  if (code_end != std::string_view::npos) return std::string(rest);
  int code = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::string(rest);
    code = code * 10 + (c - '0');
    if (code > 999) return std::string(rest);
  }
  std::string_view reason = Reason(code);
  if (reason.empty()) return std::string(rest);
  return fmt::format("{} {}", rest, reason);
}

std::string RedactedUrl(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return std::string(url);
  // libcurl needs a terminating zero, which a string_view does not promise.
  std::string text(url);
  std::string out = text;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* user = nullptr;
    char* password = nullptr;
    bool has_user = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    bool has_password = curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    curl_free(user);
    curl_free(password);
    // An address without a user or password is returned exactly as given; rebuilding it could
    // change its spelling.
    if (has_user || has_password) {
      // Setting a part to null removes it from the parsed address.
      curl_url_set(u, CURLUPART_USER, nullptr, 0);
      curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
      char* cleaned = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &cleaned, 0) == CURLUE_OK) {
        out = cleaned;
        curl_free(cleaned);
      } else {
        // The original cannot serve as a fallback here, as it is known to contain a user name or
        // password.
        out = "(address withheld)";
      }
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Gives an empty text when the address cannot be parsed or has no host.
std::string HostOf(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string text(url);
  std::string host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

// Admits https to any host and plain http only to this computer. Get calls it before anything is
// sent.
base::Status CheckUrl(std::string_view url) {
  GlobalInit();
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::Errorf(kRefusedUrl, "refused address {}: {}", RedactedUrl(url), why));
  };
  CURLU* u = curl_url();
  if (u == nullptr) return base::Fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  std::string scheme, host;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  // Looked at only after the cleanup, so the handle is freed on the refusal paths as well.
  if (rc != CURLUE_OK) return refuse(curl_url_strerror(rc));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Host names ignore case, but IsLoopbackHost compares exactly.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return refuse("no host");
  if (scheme == "https") return base::Ok();
  if (scheme == "http") {
    if (IsLoopbackHost(host)) return base::Ok();
    return refuse("plain http is allowed only to this computer; use https");
  }
  return refuse("only https addresses are used");
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  GlobalInit();
}

Client::~Client() = default;

// Any HTTP status counts as a result, 404 and 500 included; callers must look at it themselves. An
// error means a refused address, a cancellation, a time limit, a failure in the transfer or one
// reported by on_body.
base::Result<Response> Client::Get(const base::Cancel& cancel, const Request& request) const {
  TRY(CheckUrl(request.url));
  // Errors are logged and shown: they never carry a user name or password from the address.
  const std::string context = fmt::format("GET {}", RedactedUrl(request.url));
  // A request cancelled beforehand ends here without opening a connection.
  if (base::Status st = cancel.Check(); !st) return base::Fail(st.error().Wrap(context));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::Fail(base::Errorf(kTransport, "{}: cannot start a request", context));
  CURL* c = easy.get();

  Transfer transfer;
  transfer.request = &request;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Returns the head of the list, which stays the same once the list has an entry. Without the
    // release, reset would free the very list it is about to hold.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  if (request.range) {
    // Both ends are inclusive: 0-99 asks for 100 bytes.
    add_header(fmt::format("Range: bytes={}-{}", request.range->first, request.range->last));
  }
  for (const auto& [name, value] : request.headers) add_header(fmt::format("{}: {}", name, value));
  // No "Expect" or "Accept-Encoding" games: bytes travel as stored.
  add_header("Accept-Encoding: identity");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals, which would affect the whole process and its other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Plain http gets this far only for loopback hosts, because CheckUrl has refused the rest.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // CheckUrl sees only the first address, so redirects are limited here: they may lead to https
  // alone, even when the request began with http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Limits the connection phase alone; the loop below watches the other limits.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Bodies of megabytes (map runs, updates) arrive in fewer, larger pieces than libcurl's default
  // 16 KiB: fewer reads and callbacks per megabyte.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  {
    // A proxy from the environment never sees requests to this computer.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Stays empty when the limit is zero or negative, which means no limit.
  std::optional<Clock::time_point> request_end;
  if (options_.request_timeout.count() > 0) request_end = start + options_.request_timeout;
  std::optional<Clock::time_point> header_end;
  if (options_.header_timeout.count() > 0) header_end = start + options_.header_timeout;

  Multi multi(c);
  if (multi.get() == nullptr) {
    return base::Fail(base::Errorf(kTransport, "{}: cannot start a request", context));
  }
  // Declared after `multi`, so it is gone (and no longer running) before the handle is.
  std::stop_callback wake(cancel.token(), Wakeup{multi.get()});

  std::optional<base::Error> stopped;
  // Start of the current stall window; `received` holds the byte count at that moment.
  Clock::time_point moved = start;
  std::uint64_t received = 0;
  int running = 1;
  while (true) {
    // Does whatever work is ready without blocking, and calls OnHeader and OnBody from here.
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      return base::Fail(base::Errorf(kTransport, "{}: {}", context, curl_multi_strerror(mc)));
    }
    // Tested before the limits, so an answer that completes at the last moment is not reported as
    // a timeout.
    if (running == 0) break;
    const Clock::time_point now = Clock::now();
    if (base::Status st = cancel.Check(); !st) {
      stopped = st.error().Wrap(context);
      break;
    }
    if (request_end && now >= *request_end) {
      stopped = base::Errorf(kTimeout, "{}: no complete answer within {}", context,
                             Duration(options_.request_timeout));
      break;
    }
    if (header_end && !transfer.headers_done && now >= *header_end) {
      stopped = base::Errorf(kTimeout, "{}: no response headers within {}", context,
                             Duration(options_.header_timeout));
      break;
    }
    // Each window of the stall limit must bring its bytes; a window that does starts the next.
    if (transfer.received - received >= std::max<std::uint64_t>(options_.stall_bytes, 1)) {
      received = transfer.received;
      moved = now;
    }
    const bool stall_limit = options_.stall_timeout.count() > 0;
    if (stall_limit && now - moved >= options_.stall_timeout) {
      stopped = base::Errorf(kStalled, "{}: less than {} B arrived within {}", context,
                             std::max<std::uint64_t>(options_.stall_bytes, 1),
                             Duration(options_.stall_timeout));
      break;
    }
    // Sleeps for a second at most, or less if one of the limits or the caller's deadline falls due
    // sooner.
    Clock::time_point wake_at = now + std::chrono::seconds(1);
    if (stall_limit) wake_at = std::min(wake_at, moved + options_.stall_timeout);
    if (request_end) wake_at = std::min(wake_at, *request_end);
    if (header_end && !transfer.headers_done) wake_at = std::min(wake_at, *header_end);
    if (cancel.deadline()) wake_at = std::min(wake_at, *cancel.deadline());
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count();
    // The cast rounds down, so without the extra millisecond the poll could wake just short of a
    // limit and spin. With 0.4 ms left it waits 1 ms; a moment already past also gives 1.
    wait_ms = std::clamp<long long>(wait_ms + 1, 1, 1000);
    // Returns early when a socket is ready or Wakeup fires.
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (mc != CURLM_OK) {
      return base::Fail(base::Errorf(kTransport, "{}: {}", context, curl_multi_strerror(mc)));
    }
  }
  if (stopped) return base::Fail(*stopped);

  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  // Comes before the libcurl result, which would only say that writing failed.
  if (transfer.sink_error) return base::Fail(transfer.sink_error->Wrap(context));
  // OnBody stopped the transfer on purpose at max_body, so the part received is a valid answer,
  // marked by body_cut.
  if (result == CURLE_WRITE_ERROR && transfer.cut) result = CURLE_OK;
  if (result != CURLE_OK) {
    // The error buffer is more specific than the general text for the code, but it can be empty.
    std::string detail = error_text[0] != '\0' ? std::string(Trim(error_text))
                                               : std::string(curl_easy_strerror(result));
    const base::ErrorKind& kind =
        result == CURLE_OPERATION_TIMEDOUT                                        ? kTimeout
        : result == CURLE_UNSUPPORTED_PROTOCOL                                    ? kRefusedUrl
        : result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ? kUnreachable
                                                                                  : kTransport;
    return base::Fail(base::Errorf(kind, "{}: {}", context, detail));
  }
  transfer.response.body_cut = transfer.cut;
  // The transfer ended without a status line that OnHeader could read a code from.
  if (transfer.response.status == 0) {
    return base::Fail(base::Errorf(kTransport, "{}: no HTTP response", context));
  }
  // A member is not moved implicitly on return, so without std::move the body would be copied.
  return std::move(transfer.response);
}

}  // namespace net
