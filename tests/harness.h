// Helpers shared by the tests: the sandbox server started by the test harness,
// running the tideload binary, scratch files and a plain SQL connection for
// setting up and checking database state.
#pragma once

#include <mysql.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Sandbox {
  std::string dir;       // where the harness keeps the server (data, pid file, env)
  std::string conn;      // tideload connection string: user/password@127.0.0.1:port:db
  std::string host = "127.0.0.1";
  int port = 0;
  std::string socket;
  std::string user;
  std::string password;
  std::string db;
  std::string db2;
};

// The sandbox of this test run; fails the calling test when there is none.
const Sandbox& sandbox();
// The server the fault tests may kill, stop and restart.
const Sandbox& faultSandbox();
// The server with TLS (its certificates under dir + "/tls"), which the TLS
// tests may reconfigure and restart, one at a time.
const Sandbox& tlsSandbox();
// The process id of a sandbox's server, as its pid file holds it (0: none).
int serverPid(const Sandbox& sb);
// Starts a sandbox's server again on its port after a test killed it; true
// when it answers.
bool restartServer(const Sandbox& sb);
// True when the server takes a connection and answers a ping.
bool serverAnswers(const Sandbox& sb);

struct RunResult {
  int status = -1;   // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs build/tideload with `args`, in `cwd` when given, with `env` added to
// its environment; kills it after `timeout_sec`. `signal_after_ms` > 0 sends
// `sig` that long after the start, and `resend_after_ms` > 0 sends it again
// that long after the start. A non-empty `signal_on_output` sends `sig` once
// standard output or standard error holds that text instead (a sign that
// the run is under way, whatever the machine's load).
RunResult runTideload(const std::vector<std::string>& args, int timeout_sec = 60, const std::string& cwd = "",
                      int signal_after_ms = 0, int sig = 0, const std::vector<std::string>& env = {},
                      int resend_after_ms = 0, const std::string& signal_on_output = "");

// A tideload run in the background, for tests that act on it while it runs
// (signals at a sign that it is under way, a server that stalls): its
// standard error goes to a file, its standard output to a file, to a path
// given (/dev/full), or to a pipe whose reading end is closed at once.
class TideloadProcess {
 public:
  enum Stdout { ToFile, ToClosedPipe };
  TideloadProcess(const std::vector<std::string>& args, const std::string& cwd, Stdout out = ToFile,
                  const std::string& stdout_path = "", const std::vector<std::string>& env = {});
  ~TideloadProcess();  // kills a run that is still going
  TideloadProcess(const TideloadProcess&) = delete;
  TideloadProcess& operator=(const TideloadProcess&) = delete;
  int pid() const { return pid_; }
  void signal(int sig);
  // Sends `sig` and waits until the process has taken it (it is no longer
  // pending), so that a signal sent next is not merged into this one, however
  // slowly the process gets the processor. False when it did not take it
  // within `timeout_sec` and is still running.
  bool signalTaken(int sig, double timeout_sec = 30);
  // Waits until standard output (when it goes to a file of its own) or
  // standard error holds `text`, a sign that the run is under way; false
  // when the run ended without it or `timeout_sec` passed.
  bool waitForText(const std::string& text, double timeout_sec);
  // True once it has ended (reaped).
  bool ended();
  // Waits for the end, at most `timeout_sec` (then SIGKILL and timed_out);
  // err is what it wrote there, and out too when it went to a file of its own.
  RunResult wait(int timeout_sec);
  // Seconds from the start to the end (or to now while it runs).
  double seconds() const;
  // Standard error so far.
  std::string err() const;
  // Standard output so far, when it goes to a file of its own.
  std::string out() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  double end_ = 0;
  std::string out_path_;  // standard output, when it went to a file of its own
  std::string err_path_;
  long long start_ns_ = 0;
};

// Polls `cond` every 20 ms for at most `timeout_sec`; true when it held.
bool waitUntil(const std::function<bool()>& cond, double timeout_sec);

// A TCP proxy on 127.0.0.1 in front of a server, for a server that stalls:
// it relays every connection's login, and from connection number
// `stall_from` on (1: the first) it then swallows what the client sends and
// answers nothing, as a server that hangs once it has accepted the login.
// The connections before relay both ways. Threads of its own serve it; it
// ends with the object.
class StallingProxy {
 public:
  StallingProxy(const Sandbox& server, int stall_from);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;
  // tideload's connection string to the server through the proxy.
  std::string conn() const;
  // Connections that passed their login and now stall.
  int stalled() const;
  // Closes every connection that relays (a connection lost for its client).
  void dropRelayed();

 private:
  struct Pair;
  void acceptLoop();
  void serve(Pair* pair);
  const Sandbox& server_;
  const int stall_from_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written at the end: every thread's poll wakes
  std::atomic<int> accepted_{0};
  std::atomic<int> stalled_{0};
  std::mutex lock_;
  std::vector<Pair*> pairs_;          // owned; under lock_
  std::vector<std::thread> threads_;  // one per connection; under lock_
  std::thread accept_thread_;
};

// The source tree the tests were built from (TIDELOAD_SOURCE_DIR, which
// CTest sets; "." when run by hand from it).
std::string sourceDir();

// Runs `command` with /bin/sh, returning its standard output (standard error
// too when the command redirects it) and its exit status; no time bound, so
// the command must end by itself.
RunResult runShell(const std::string& command);

// One HTTP/1.0 request to a loopback address (host 127.0.0.1 or ::1), read
// to the end: status 0 when no answer came within `timeout_sec`.
struct HttpAnswer {
  int status = 0;
  std::string headers;  // the lines after the status line, as sent
  std::string body;
};
HttpAnswer httpRequest(const std::string& host, int port, const std::string& method, const std::string& path,
                       double timeout_sec = 10);
// The same for a URL http://HOST:PORT/PATH (host in brackets for IPv6).
HttpAnswer httpGet(const std::string& url, double timeout_sec = 10);

// A fresh empty directory for one test, under the build tree.
std::string scratchDir(const std::string& name);
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);
int countOccurrences(const std::string& text, const std::string& needle);

// A loopback TCP port that something listens on, held until the object goes:
// an address that is taken, for the refusals of a port in use.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain client connection to the sandbox's test database.
class SqlConn {
 public:
  explicit SqlConn(const std::string& db = "", const Sandbox* sb = nullptr);
  ~SqlConn();
  SqlConn(const SqlConn&) = delete;
  SqlConn& operator=(const SqlConn&) = delete;
  void exec(const std::string& sql);  // fails the test on error
  std::vector<std::vector<std::string>> rows(const std::string& sql);  // NULL reads "NULL"
  std::string scalar(const std::string& sql);
  long long number(const std::string& sql);
  MYSQL* handle() { return m_; }

 private:
  MYSQL* m_ = nullptr;
};
