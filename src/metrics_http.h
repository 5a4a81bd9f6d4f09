// The Prometheus endpoint: GET /metrics on a socket of its own, served by
// libmicrohttpd's own thread. A scrape runs the render function given at
// the start; freeze() keeps its last text for the scrapes after the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct MHD_Daemon;

// Where metrics= says to listen. The host is 127.0.0.1 unless one is given.
struct MetricsAddress {
  std::string host;
  uint16_t port = 0;  // 0: one the system picks
};

// Reads metrics=: PORT, :PORT, HOST:PORT or [IPv6]:PORT. False, with what
// is wrong in `why`, when the text is none of them.
bool parseMetricsAddress(const char* text, MetricsAddress* address, char* why, size_t whySize);

class MetricsEndpoint {
 public:
  using Render = std::function<std::string()>;
  MetricsEndpoint() = default;
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on `address` and serves `render`'s text from now on. False,
  // with the reason in `error`, when the address cannot be had (a port that
  // is taken, a host that is not this machine's).
  bool start(const MetricsAddress& address, Render render, std::string* error);
  // Renders once more, and serves that text from now on: the final figures.
  void freeze();
  void stop();
  // http://HOST:PORT/metrics, with the port the system picked for port 0.
  std::string url() const { return url_; }
  // The text a scrape gets now.
  std::string scrape();

 private:

  std::mutex lock_;  // the server's thread and main; never a worker
  Render render_;
  std::string frozen_;
  bool isFrozen_ = false;
  MHD_Daemon* daemon_ = nullptr;
  int socket_ = -1;
  std::string url_;
};
