#include "shell/media_server.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>

#include <future>

#include "base/log.h"

namespace shell {

namespace {

constexpr gsize kChunk = 256 * 1024;

// What is left to send of one response's file; owned by the message.
struct Slice {
  FileDescriptor file;
  std::int64_t offset = 0;
  std::int64_t remaining = 0;
};

// Appends the next chunk of the file, or ends the body. Called once at the start and then each
// time libsoup has written a chunk, so at most one chunk per response sits in memory.
void AppendChunk(SoupServerMessage* msg) {
  auto* slice = static_cast<Slice*>(g_object_get_data(G_OBJECT(msg), "quelma-slice"));
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (slice == nullptr || slice->remaining <= 0) {
    soup_message_body_complete(body);
    return;
  }
  gsize want = static_cast<gsize>(std::min<std::int64_t>(slice->remaining, kChunk));
  auto* buffer = static_cast<char*>(g_malloc(want));
  ssize_t n;
  do {
    n = pread(slice->file.get(), buffer, want, slice->offset);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The file shrank or failed under us: end here; the client sees a short body.
    g_free(buffer);
    slice->remaining = 0;
    soup_message_body_complete(body);
    return;
  }
  slice->offset += n;
  slice->remaining -= n;
  soup_message_body_append(body, SOUP_MEMORY_TAKE, buffer, static_cast<gsize>(n));
  if (slice->remaining <= 0) soup_message_body_complete(body);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void Refuse(SoupServerMessage* msg, guint status, const char* text) {
  soup_server_message_set_status(msg, status, nullptr);
  std::string body = fmt::format("{}\n", text);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

}  // namespace

struct MediaServer::State {
  AssetHandler handler;
  Limits limits;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  int port = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
};

namespace {

constexpr const char kDeadlineKey[] = "quelma-deadline";

// Gives the connection of `msg` until `timeout` from now to send the head of a request, else it is
// shut down and libsoup drops it. A zero timeout only clears the deadline. The deadline lives on
// the connection's socket, so it also covers the wait for the next request of a kept-alive
// connection, for which libsoup starts no message until bytes arrive.
void SetDeadline(SoupServerMessage* msg, const MediaServer::State& state, bool armed) {
  GSocket* socket = soup_server_message_get_socket(msg);
  if (socket == nullptr) return;
  if (!armed) {
    g_object_set_data(G_OBJECT(socket), kDeadlineKey, nullptr);
    return;
  }
  GSource* deadline = g_timeout_source_new(static_cast<guint>(state.limits.header_timeout.count()));
  g_source_set_callback(
      deadline,
      [](gpointer s) -> gboolean {
        g_socket_shutdown(static_cast<GSocket*>(s), TRUE, TRUE, nullptr);
        return G_SOURCE_REMOVE;
      },
      socket, nullptr);
  g_source_attach(deadline, state.context);
  g_object_set_data_full(G_OBJECT(socket), kDeadlineKey, deadline, [](gpointer s) {
    g_source_destroy(static_cast<GSource*>(s));
    g_source_unref(static_cast<GSource*>(s));
  });
}

// A request begins (its head not read yet), its head has been read, or its answer is done and
// the connection waits for the next one.
void OnRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer data) {
  SetDeadline(msg, *static_cast<MediaServer::State*>(data), true);
}
void OnRequestRead(SoupServer*, SoupServerMessage* msg, gpointer data) {
  SetDeadline(msg, *static_cast<MediaServer::State*>(data), false);
}
void OnRequestFinished(SoupServer*, SoupServerMessage* msg, gpointer data) {
  SetDeadline(msg, *static_cast<MediaServer::State*>(data), true);
}

// Two Host headers would let a proxy in front and this server disagree about the target.
bool SeveralHosts(SoupServerMessage* msg) {
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name;
  const char* value;
  int hosts = 0;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (EqualFold(name, "Host")) ++hosts;
  }
  return hosts > 1;
}

// The request line's authority: libsoup builds the address from the Host header for the usual
// "/path" form, and takes it from the line for the absolute form ("GET http://host/path"), which
// must then name this server too.
bool NamesThisServer(SoupServerMessage* msg, const MediaServer::State& state) {
  GUri* uri = soup_server_message_get_uri(msg);
  if (uri == nullptr) return false;
  const char* host = g_uri_get_host(uri);
  return host != nullptr && std::string_view(host) == "127.0.0.1" &&
         g_uri_get_port(uri) == state.port && g_uri_get_userinfo(uri) == nullptr;
}

void HandleRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                   gpointer data) {
  auto* state = static_cast<MediaServer::State*>(data);
  std::string method = soup_server_message_get_method(msg);
  if (method != "GET" && method != "HEAD") {
    Refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
    return;
  }
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  if (SeveralHosts(msg)) {
    Refuse(msg, SOUP_STATUS_BAD_REQUEST, "bad request");
    return;
  }
  const char* host = soup_message_headers_get_one(in, "Host");
  if (host == nullptr || state->host != host) {
    Refuse(msg, SOUP_STATUS_FORBIDDEN, "forbidden");
    return;
  }
  if (!NamesThisServer(msg, *state)) {
    Refuse(msg, SOUP_STATUS_BAD_REQUEST, "bad request");
    return;
  }
  // The first segment is the run's token; the rest is the asset path.
  std::string_view p = path ? path : "";
  if (p.starts_with('/')) p.remove_prefix(1);
  size_t slash = p.find('/');
  if (slash == std::string_view::npos || !ConstantTimeEqual(p.substr(0, slash), state->token)) {
    Refuse(msg, SOUP_STATUS_NOT_FOUND, "404 page not found");
    return;
  }
  Request request;
  request.method = method;
  char* decoded = g_uri_unescape_string(std::string(p.substr(slash)).c_str(), "/");
  if (decoded == nullptr) {
    Refuse(msg, SOUP_STATUS_NOT_FOUND, "404 page not found");
    return;
  }
  request.path = decoded;
  g_free(decoded);
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, in);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    request.headers.push_back({name, value});
  }

  std::optional<Response> answer;
  try {
    answer = state->handler(request);
  } catch (const std::exception& e) {
    base::Log("media", "{}: {}", request.path, e.what());
  }
  if (!answer) {
    Refuse(msg, SOUP_STATUS_NOT_FOUND, "404 page not found");
    return;
  }
  soup_server_message_set_status(msg, static_cast<guint>(answer->status), nullptr);
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  for (const auto& h : answer->headers) {
    if (EqualFold(h.name, "Content-Length")) continue;
    soup_message_headers_replace(out, h.name.c_str(), h.value.c_str());
  }
  const std::int64_t size = answer->BodySize();
  // An answer without a body still ends its body, or the connection waits for one and serves
  // no further request.
  SoupMessageBody* response_body = soup_server_message_get_response_body(msg);
  if (answer->status == 304 || answer->status == 204) {
    soup_message_headers_set_encoding(out, SOUP_ENCODING_NONE);
    soup_message_body_complete(response_body);
    return;
  }
  soup_message_headers_set_content_length(out, size);
  if (answer->head_only || method == "HEAD") {
    soup_message_body_complete(response_body);
    return;
  }
  if (!answer->file.open()) {
    // The body as it is, under the answer's own Content-Type set above (libsoup's
    // set_response would refuse a body without naming a type again, leaving the client waiting
    // for the bytes that Content-Length promised).
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_truncate(body);
    if (!answer->body.empty()) {
      soup_message_body_append(body, SOUP_MEMORY_COPY, answer->body.data(), answer->body.size());
    }
    soup_message_body_complete(body);
    return;
  }
  auto* slice = new Slice{std::move(answer->file), answer->offset, answer->length};
  g_object_set_data_full(G_OBJECT(msg), "quelma-slice", slice,
                         [](gpointer p) { delete static_cast<Slice*>(p); });
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  g_signal_connect(msg, "wrote-chunk",
                   G_CALLBACK(+[](SoupServerMessage* m, gpointer) { AppendChunk(m); }), nullptr);
  AppendChunk(msg);
}

}  // namespace

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

// A loopback listening socket on a free port with a listen queue of `backlog` (GLib's own
// listener would take 10, which a page's burst of requests overflows: dropped connection
// attempts are retried by the client only after a second).
GSocket* ListenSocket(int backlog, GError** error) {
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) return nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  g_socket_set_listen_backlog(socket, backlog);
  bool ok = g_socket_bind(socket, address, TRUE, error) && g_socket_listen(socket, error);
  g_object_unref(address);
  if (!ok) {
    g_object_unref(socket);
    return nullptr;
  }
  return socket;
}

}  // namespace

base::Result<std::unique_ptr<MediaServer>> MediaServer::Start(AssetHandler handler, Limits limits) {
  std::unique_ptr<MediaServer> server(new MediaServer());
  server->state_ = std::make_unique<State>();
  State* state = server->state_.get();
  state->handler = std::move(handler);
  state->limits = limits;
  state->token = RandomToken();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  std::promise<base::Result<int>> bound;
  auto ready = bound.get_future();
  server->thread_ = std::jthread([state, &bound] {
    g_main_context_push_thread_default(state->context);
    state->server = soup_server_new("server-header", "Quelma", nullptr);
    soup_server_add_handler(state->server, nullptr, HandleRequest, state, nullptr);
    g_signal_connect(state->server, "request-started", G_CALLBACK(OnRequestStarted), state);
    g_signal_connect(state->server, "request-read", G_CALLBACK(OnRequestRead), state);
    g_signal_connect(state->server, "request-finished", G_CALLBACK(OnRequestFinished), state);
    GError* error = nullptr;
    GSocket* socket = ListenSocket(state->limits.backlog, &error);
    gboolean ok =
        socket != nullptr &&
        soup_server_listen_socket(state->server, socket, SoupServerListenOptions(0), &error);
    if (socket) g_object_unref(socket);
    if (!ok) {
      bound.set_value(base::Fail(fmt::format("media server: {}", error->message)));
      g_error_free(error);
      g_object_unref(state->server);
      state->server = nullptr;
      g_main_context_pop_thread_default(state->context);
      return;
    }
    int port = 0;
    GSList* uris = soup_server_get_uris(state->server);
    if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    state->host = fmt::format("127.0.0.1:{}", port);
    state->port = port;
    bound.set_value(port);
    g_main_loop_run(state->loop);
    soup_server_disconnect(state->server);
    g_object_unref(state->server);
    state->server = nullptr;
    // Let the cancelled connections finish their clean-up on this context.
    while (g_main_context_iteration(state->context, FALSE)) {
    }
    g_main_context_pop_thread_default(state->context);
  });
  auto port = ready.get();
  if (!port) {
    server->thread_.join();
    return base::Fail(port.error());
  }
  server->port_ = *port;
  server->token_ = state->token;
  server->base_ = fmt::format("http://127.0.0.1:{}/{}", *port, state->token);
  return server;
}

MediaServer::~MediaServer() {
  if (state_ && state_->loop) {
    GMainLoop* loop = state_->loop;
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
  }
  if (thread_.joinable()) thread_.join();
  if (state_) {
    if (state_->loop) g_main_loop_unref(state_->loop);
    if (state_->context) g_main_context_unref(state_->context);
  }
}

}  // namespace shell
