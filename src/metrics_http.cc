// The Prometheus endpoint on libmicrohttpd.
#include "metrics_http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metrics_text.h"

namespace {

constexpr unsigned CONNECTION_TIMEOUT_S = 10;  // an idle or slow client is dropped
constexpr unsigned CONNECTION_LIMIT = 16;      // scrapers at once
constexpr int LISTEN_BACKLOG = 16;
// The longest host that parseMetricsAddress accepts.
constexpr size_t HOST_MAX = 255;

// Returns false on an empty span, so "host:" with nothing after the colon is rejected as a port.
bool allDigits(const char* s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// MHD_RESPMEM_MUST_COPY lets the body be a temporary. The response is released right after
// queuing, since MHD keeps its own reference. MHD_NO makes MHD close the connection.
MHD_Result answer(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                  const char* allow = nullptr) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (allow) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char*, size_t*, void**) {
  auto* endpoint = static_cast<MetricsEndpoint*>(cls);
  // Only the exact path "/metrics" is served; any other path gets 404 with a hint.
  if (std::strcmp(url, "/metrics") != 0) return answer(c, MHD_HTTP_NOT_FOUND, "not found: try /metrics\n", "text/plain");
  // Any method but GET, HEAD included, gets 405 with an Allow: GET header.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
    return answer(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain", MHD_HTTP_METHOD_GET);
  // Each accepted request renders through scrape().
  return answer(c, MHD_HTTP_OK, endpoint->scrape(), METRICS_CONTENT_TYPE);
}

// The listening socket of `address`; -1 with the reason in `error`.
int listenOn(const MetricsAddress& address, std::string* error, std::string* url) {
  // AF_UNSPEC resolves both address families, and AI_NUMERICSERV takes the port as a number with
  // no service lookup.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot find host '" + address.host + "': " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  int err = 0;
  // The addresses are tried in order until one both binds and listens. `err` keeps the errno of
  // the last failure for the message.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // A port left in TIME_WAIT by the last run is free; one that something
    // listens on is not.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  // A host containing ':' is IPv6 and is shown in brackets in the URL.
  const bool v6 = address.host.find(':') != std::string::npos;
  const std::string shown = (v6 ? "[" + address.host + "]" : address.host);
  if (fd < 0) {
    *error = "cannot listen on " + shown + ":" + port + ": " + std::strerror(err);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  uint16_t actual = address.port;
  // With port 0 the system picks the port, and getsockname reads it back, so the URL shows the
  // real one. If getsockname fails, the requested port is shown.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  *url = "http://" + shown + ":" + std::to_string(actual) + "/metrics";
  return fd;
}

}  // namespace

bool parseMetricsAddress(const char* text, MetricsAddress* address, char* why, size_t whySize) {
  const size_t len = std::strlen(text);
  const char* colon = std::strrchr(text, ':');
  std::string host;
  const char* port = text;
  if (text[0] == '[') {
    const char* close = std::strchr(text, ']');
    if (!close) {
      snprintf(why, whySize, "'[' without ']'");
      return false;
    }
    if (close[1] != ':') {
      snprintf(why, whySize, "no ':PORT' after ']'");
      return false;
    }
    host.assign(text + 1, static_cast<size_t>(close - text - 1));
    port = close + 2;
    if (host.empty()) {
      snprintf(why, whySize, "an empty host between '[' and ']'");
      return false;
    }
  } else if (colon) {
    host.assign(text, static_cast<size_t>(colon - text));
    port = colon + 1;
    // A colon left in the host means an unbracketed IPv6 address: "::1:9464" would split into host
    // "::1" and port 9464, so it is refused.
    if (host.find(':') != std::string::npos) {
      snprintf(why, whySize, "an IPv6 address is written in brackets, [::1]:9464");
      return false;
    }
  }
  const size_t portLen = len - static_cast<size_t>(port - text);
  if (len == 0) {
    snprintf(why, whySize, "no port");
    return false;
  }
  if (host.size() > HOST_MAX) {
    snprintf(why, whySize, "a host name longer than %zu characters", HOST_MAX);
    return false;
  }
  for (char c : host)
    if (c == ' ' || c == '\t' || c == '/' || c == '@') {
      snprintf(why, whySize, "'%c' in the host", c);
      return false;
    }
  // Up to five digits and at most 65535: "70000" fails, while "00080" gives port 80.
  if (!allDigits(port, portLen) || portLen > 5 || std::atoi(port) > 65535) {
    snprintf(why, whySize, "the port is not a number from 0 to 65535");
    return false;
  }
  address->host = host.empty() ? "127.0.0.1" : host;
  address->port = static_cast<uint16_t>(std::atoi(port));
  return true;
}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

// The socket is opened here and handed to MHD; on any failure, `error` says why and nothing is
// left open.
bool MetricsEndpoint::start(const MetricsAddress& address, Render render, std::string* error) {
  render_ = std::move(render);
  socket_ = listenOn(address, error, &url_);
  if (socket_ < 0) return false;
  // The server's thread takes no stop signal: they all reach main.
  sigset_t all, saved;
  // Every signal is blocked while MHD creates its thread, which inherits the mask. The caller's
  // mask is restored right after.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  // MHD_USE_INTERNAL_POLLING_THREAD runs the server on its own thread. MHD_USE_ITC gives that
  // thread a channel so that stopping can wake it.
  daemon_ = MHD_start_daemon(MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &onRequest, this,
                             MHD_OPTION_LISTEN_SOCKET, socket_, MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S,
                             MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT, MHD_OPTION_END);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!daemon_) {
    *error = "cannot start the HTTP server on " + url_;
    close(socket_);
    socket_ = -1;
    return false;
  }
  return true;
}

// Called on the server's thread for every request. The lock keeps it apart from freeze(). After
// freeze() it returns the kept text, and with no renderer it returns an empty body.
std::string MetricsEndpoint::scrape() {
  std::lock_guard<std::mutex> g(lock_);
  if (isFrozen_) return frozen_;
  return render_ ? render_() : std::string();
}

// Renders one last time, keeps that text and drops the renderer, so later scrapes never call it. A
// second call does nothing.
void MetricsEndpoint::freeze() {
  std::lock_guard<std::mutex> g(lock_);
  if (isFrozen_) return;
  frozen_ = render_ ? render_() : std::string();
  isFrozen_ = true;
  render_ = nullptr;
}

// Both handles are reset after release, so a second call, such as the destructor's after an
// explicit stop, does nothing.
void MetricsEndpoint::stop() {
  if (daemon_) {
    // The listening socket is ours: taken back before the server stops, so
    // that it is closed once, here.
    MHD_quiesce_daemon(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
}
