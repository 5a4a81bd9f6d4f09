/*
 * Runs the tideload binary as a child process for the tests and gives them the servers and tools
 * around it. Sandbox servers are read once per process from the env file in the directory an
 * environment variable names. runTideload runs a child to its end, reading its stdout and stderr
 * through pipes while it sends signals and enforces the timeout. TideloadProcess starts a child in
 * the background with its output in files, and callers poll it through ended, waitUntil and
 * waitForText. StallingProxy sits between tideload and a sandbox and can freeze connections after
 * their login; the rest are small HTTP, shell, file and SQL helpers.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

// An empty value counts as unset, so the default is returned for both.
std::string envOr(const char* name, const std::string& dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

// Strips one pair of single quotes only when the value both starts and ends with one; a lone "'"
// is left as it is.
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

namespace {

// Each line is split at its first '=', and a later duplicate key wins. When the env file is
// missing, every field comes back empty and the port is 0, which the accessors below report as a
// failure.
Sandbox loadSandbox(const char* envvar) {
  Sandbox sb;
  sb.dir = envOr(envvar, "");
  std::ifstream in(sb.dir + "/env");
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  sb.conn = kv["TIDELOAD_CONN"];
  sb.port = kv.count("TIDELOAD_PORT") ? std::atoi(kv["TIDELOAD_PORT"].c_str()) : 0;
  sb.socket = kv["TIDELOAD_SOCKET"];
  sb.user = kv["TIDELOAD_USER"];
  sb.password = kv["TIDELOAD_PASSWORD"];
  sb.db = kv["TIDELOAD_DB"];
  sb.db2 = kv["TIDELOAD_DB2"];
  return sb;
}

}  // namespace

// The static is filled once, but the failure is added on every call while conn is empty, so each
// test that uses a missing sandbox fails on its own.
const Sandbox& sandbox() {
  static const Sandbox sb = loadSandbox("TIDELOAD_SANDBOX");
  if (sb.conn.empty()) ADD_FAILURE() << "no sandbox server (TIDELOAD_SANDBOX/env missing)";
  return sb;
}

const Sandbox& faultSandbox() {
  static const Sandbox sb = loadSandbox("TIDELOAD_FAULT_SANDBOX");
  if (sb.conn.empty()) ADD_FAILURE() << "no fault sandbox server (TIDELOAD_FAULT_SANDBOX/env missing)";
  return sb;
}

const Sandbox& tlsSandbox() {
  static const Sandbox sb = loadSandbox("TIDELOAD_TLS_SANDBOX");
  if (sb.conn.empty()) ADD_FAILURE() << "no TLS sandbox server (TIDELOAD_TLS_SANDBOX/env missing)";
  return sb;
}

// A connect within the 5 second timeout is not enough: the ping must also succeed. The handle is
// closed on both paths.
bool serverAnswers(const Sandbox& sb) {
  MYSQL* m = mysql_init(nullptr);
  unsigned int timeout = 5;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  bool ok = mysql_real_connect(m, sb.host.c_str(), sb.user.c_str(), sb.password.c_str(), sb.db.c_str(),
                               static_cast<unsigned>(sb.port), nullptr, 0) != nullptr &&
            mysql_ping(m) == 0;
  mysql_close(m);
  return ok;
}

// A missing or empty pid file reads as "", which atoi turns into 0.
int serverPid(const Sandbox& sb) { return std::atoi(readFile(sb.dir + "/server.pid").c_str()); }

// True only when the sandbox script exits with status 0. The directory is single-quoted for the
// shell, and the script's stdout is discarded.
bool restartServer(const Sandbox& sb) {
  std::string src = envOr("TIDELOAD_SOURCE_DIR", ".");
  std::string cmd = src + "/scripts/mariadb-sandbox.sh restart '" + sb.dir + "' >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Both output pipes are read in 50 ms poll steps until each reaches end of file. On each turn the
// loop decides whether to send `sig` (once by time or by text, and once more by resend time) and
// whether to SIGKILL for the timeout. When a pipe cannot be made, a default RunResult comes back
// without a child being started.
RunResult runTideload(const std::vector<std::string>& args, int timeout_sec, const std::string& cwd,
                      int signal_after_ms, int sig, const std::vector<std::string>& env, int resend_after_ms,
                      const std::string& signal_on_output) {
  RunResult r;
  std::string bin = envOr("TIDELOAD_BIN", "tideload");
  int outp[2], errp[2];
  if (pipe(outp) != 0 || pipe(errp) != 0) return r;
  pid_t pid = fork();
  // The child closes all four pipe ends after the dup2 calls, so the parent sees end of file only
  // once fds 1 and 2 are closed in the child and in anything it started.
  if (pid == 0) {
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    close(outp[0]);
    close(errp[0]);
    close(outp[1]);
    close(errp[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // A failed chdir and a failed execv both exit with 127, the status a shell gives for a command
    // it cannot find.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // putenv keeps the pointer itself; here it points into the child's copy of the caller's
    // strings, which stays valid until execv replaces the image.
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its own write ends, or read would never return 0 and the loop would never
  // end.
  close(outp[1]);
  close(errp[1]);
  auto start = std::chrono::steady_clock::now();
  bool signalled = false;
  bool resent = false;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The whole output gathered so far is searched each turn, so the text is found even when it
    // arrived split across two reads.
    const bool sign = !signal_on_output.empty() && (r.out.find(signal_on_output) != std::string::npos ||
                                                    r.err.find(signal_on_output) != std::string::npos);
    if (!signalled && ((signal_after_ms > 0 && ms >= signal_after_ms) || sign)) {
      kill(pid, sig);
      signalled = true;
    }
    // This second send is independent of the first: with signal_after_ms=500 and
    // resend_after_ms=1500 the child gets `sig` at about 0.5 s and again at about 1.5 s, each
    // within one 50 ms poll.
    if (!resent && resend_after_ms > 0 && ms >= resend_after_ms) {
      kill(pid, sig);
      resent = true;
    }
    // SIGKILL is repeated on every turn past the timeout, and reading goes on until the pipes
    // close, so output written before the kill is still kept.
    if (ms > timeout_sec * 1000LL) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
    int n = poll(fds, 2, 50);
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      // Both 0 (the child closed its end) and an error stop that stream; the loop ends when both
      // are closed.
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A death by signal is encoded as 128 plus the signal number, so a SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

namespace {

// Uses the steady clock, so durations are not affected when the wall clock jumps.
long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Output goes to files named cwd/.run<pid>_<serial>, so runs in the same directory do not collide.
// out_path_ stays empty unless the mode is ToFile with no stdout_path; output sent to a caller's
// path or to the closed pipe is then never read back by out() or wait().
TideloadProcess::TideloadProcess(const std::vector<std::string>& args, const std::string& cwd, Stdout out,
                                 const std::string& stdout_path, const std::vector<std::string>& env) {
  std::string bin = envOr("TIDELOAD_BIN", "tideload");
  static int serial = 0;
  std::string base = cwd + "/.run" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  out_path_ = out == ToFile && stdout_path.empty() ? base + ".out" : "";
  const std::string out_target = stdout_path.empty() ? base + ".out" : stdout_path;
  err_path_ = base + ".err";
  int pipefd[2] = {-1, -1};
  if (out == ToClosedPipe && pipe(pipefd) != 0) ADD_FAILURE() << "no pipe";
  // The clock starts before the fork, so seconds() includes the child's startup.
  start_ns_ = nowNs();
  pid_ = fork();
  if (pid_ == 0) {
    int o = out == ToClosedPipe ? pipefd[1] : open(out_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    // After dup2, fd 1 is the only write end left in the child.
    if (out == ToClosedPipe) {
      close(pipefd[0]);
      close(pipefd[1]);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  if (out == ToClosedPipe) {
    close(pipefd[0]);  // nobody reads: every write fails with EPIPE
    close(pipefd[1]);
  }
}

// An unfinished child is killed and reaped, so no run outlives its test as a running process or a
// zombie.
TideloadProcess::~TideloadProcess() {
  if (pid_ > 0 && !ended()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Does nothing once the child is reaped, so a signal never reaches a pid the system may have given
// to another process.
void TideloadProcess::signal(int sig) {
  if (pid_ > 0 && !ended()) kill(pid_, sig);
}

// After the first successful waitpid, reaped_ caches the result, since a second waitpid on the
// same pid would fail. end_ is the time when the end was first noticed, so it is only as exact as
// the caller's polling (20 ms in waitUntil).
bool TideloadProcess::ended() {
  if (reaped_) return true;
  int st = 0;
  if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) return false;
  reaped_ = true;
  end_ = (nowNs() - start_ns_) / 1e9;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// On timeout the child is killed and reaped here, and the status is set to 137 (128 + SIGKILL) to
// match what ended would have recorded. The output files are read only after the end.
RunResult TideloadProcess::wait(int timeout_sec) {
  RunResult r;
  if (!waitUntil([this] { return ended(); }, timeout_sec)) {
    r.timed_out = true;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    end_ = (nowNs() - start_ns_) / 1e9;
    status_ = 128 + SIGKILL;
  }
  r.status = status_;
  if (!out_path_.empty()) r.out = readFile(out_path_);
  r.err = readFile(err_path_);
  return r;
}

// Frozen at the time of the reap; before that it is the time elapsed so far.
double TideloadProcess::seconds() const { return reaped_ ? end_ : (nowNs() - start_ns_) / 1e9; }

std::string TideloadProcess::err() const { return readFile(err_path_); }

std::string TideloadProcess::out() const { return out_path_.empty() ? "" : readFile(out_path_); }

namespace {

// True while `sig` sent to the process (not to one of its threads) waits to
// be taken: its bit in the ShdPnd mask of /proc/PID/status.
bool signalPending(int pid, int sig) {
  // ShdPnd is a hex mask with bit sig-1 for signal sig; for example "ShdPnd:\t0000000000004000"
  // has bit 14 set, which is signal 15. When the status file is gone, this returns false.
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

}  // namespace

// True as soon as the bit is clear, so a signal taken before the first check also counts. A
// process that has ended counts too.
bool TideloadProcess::signalTaken(int sig, double timeout_sec) {
  signal(sig);
  return waitUntil([&] { return ended() || !signalPending(pid_, sig); }, timeout_sec);
}

bool TideloadProcess::waitForText(const std::string& text, double timeout_sec) {
  auto holds = [&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; };
  // Read once more after the end: the text may have come with the last lines.
  return waitUntil([&] { return holds() || ended(); }, timeout_sec) && holds();
}

// cond is checked before the deadline, so a timeout of 0 still evaluates it once. Between checks
// it sleeps 20 ms.
bool waitUntil(const std::function<bool()>& cond, double timeout_sec) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ------------------------------------------------------------ stalling proxy

struct StallingProxy::Pair {
  int client = -1;
  int server = -1;
  bool stalls = false;  // this connection stalls after its login
};

// Binding the loopback address with port 0 lets the kernel choose a free port, which getsockname
// reads back. The wake_ pipe is never read, so one byte written to it wakes the accept loop and
// every relay thread at once.
StallingProxy::StallingProxy(const Sandbox& server, int stall_from) : server_(server), stall_from_(stall_from) {
  if (pipe(wake_) != 0) ADD_FAILURE() << "no pipe";
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "the proxy cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The wake byte and the join fix pairs_, and the shutdowns end any blocked
// relay. Sockets are closed and Pairs deleted only after every relay thread has joined, so no
// thread touches a freed Pair.
StallingProxy::~StallingProxy() {
  if (wake_[1] >= 0 && write(wake_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the proxy";
  if (accept_thread_.joinable()) accept_thread_.join();  // no connection is added after this
  for (Pair* p : pairs_) {
    shutdown(p->client, SHUT_RDWR);
    shutdown(p->server, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (Pair* p : pairs_) {
    close(p->client);
    close(p->server);
    delete p;
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

// Built in the user/password@host:port:db form that tests pass as user=.
std::string StallingProxy::conn() const {
  return server_.user + "/" + server_.password + "@127.0.0.1:" + std::to_string(port_) + ":" + server_.db;
}

int StallingProxy::stalled() const { return stalled_.load(); }

// Only connections that are relayed normally are cut: their relay threads read 0 and end, while
// stalled connections keep hanging.
void StallingProxy::dropRelayed() {
  std::lock_guard<std::mutex> g(lock_);
  for (Pair* p : pairs_)
    if (!p->stalls) {
      shutdown(p->client, SHUT_RDWR);
      shutdown(p->server, SHUT_RDWR);
    }
}

// Each client gets its own fresh connection to the sandbox. When that connect fails, the client is
// closed at once, so it sees the connection drop rather than a hang.
void StallingProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll (for example EINTR) is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_.port));
    inet_pton(AF_INET, server_.host.c_str(), &a.sin_addr);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    // Connection number n stalls when n >= stall_from: with stall_from=3 the first two relay
    // normally and the third and later ones stall, and stall_from of 0 or 1 stalls them all. The
    // list is changed under lock_ because dropRelayed walks it from the test's thread.
    auto* pair = new Pair{client, server, ++accepted_ >= stall_from_};
    std::lock_guard<std::mutex> g(lock_);
    pairs_.push_back(pair);
    threads_.emplace_back([this, pair] { serve(pair); });
  }
}

// Relays one connection. A stalling one forwards the client's packets until
// the first that starts a command (sequence number 0 after the login
// packet), then reads and drops everything the client sends.
void StallingProxy::serve(Pair* pair) {
  std::string pending;  // client bytes not yet forwarded: a packet not yet whole
  int packets = 0;      // client packets seen
  bool stalling = false;
  char buf[16384];
  for (;;) {
    // While stalling, the server side is polled for no events, so its data stays unread.
    pollfd fds[3] = {{pair->client, POLLIN, 0}, {pair->server, static_cast<short>(stalling ? 0 : POLLIN), 0},
                     {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    // On the wake byte the thread returns without shutting the sockets down; the destructor does
    // that.
    if (fds[2].revents) return;
    if (fds[1].revents) {
      ssize_t n = read(pair->server, buf, sizeof buf);
      if (n <= 0 || write(pair->client, buf, static_cast<size_t>(n)) != n) break;
    }
    if (!fds[0].revents) continue;
    ssize_t n = read(pair->client, buf, sizeof buf);
    if (n <= 0) break;
    if (stalling) continue;  // swallowed
    // A non-stalling connection is copied byte for byte, with no packet parsing.
    if (!pair->stalls) {
      if (write(pair->server, buf, static_cast<size_t>(n)) != n) break;
      continue;
    }
    // Client bytes are framed as packets: a 3-byte little-endian payload length, then a sequence
    // byte. For example, the header 05 00 00 00 starts a 5-byte payload with sequence 0. The first
    // packet is always forwarded; a later packet with sequence 0 starts the stall.
    pending.append(buf, static_cast<size_t>(n));
    size_t whole = 0;  // bytes of pending in whole packets to forward
    while (pending.size() - whole >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(pending.data() + whole);
      size_t len = h[0] | (h[1] << 8) | (h[2] << 16);
      // A packet that is not yet whole stays in pending until more bytes arrive.
      if (pending.size() - whole < 4 + len) break;
      if (++packets > 1 && h[3] == 0) {
        stalling = true;
        stalled_++;
        break;
      }
      whole += 4 + len;
    }
    if (whole && write(pair->server, pending.data(), whole) != static_cast<ssize_t>(whole)) break;
    // Whole packets before the stalling one are forwarded; from that packet on, everything is
    // dropped.
    pending.erase(0, stalling ? pending.size() : whole);
  }
  // The client or the server went away: so does the other side.
  shutdown(pair->client, SHUT_RDWR);
  shutdown(pair->server, SHUT_RDWR);
}

// The request uses HTTP/1.0, so the server closes after its answer and the reply is read until end
// of file. Any failure, including a deadline reached before the close, returns a default
// HttpAnswer. A host containing ':' is taken as an IPv6 literal.
HttpAnswer httpRequest(const std::string& host, int port, const std::string& method, const std::string& path,
                       double timeout_sec) {
  HttpAnswer a;
  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &in4->sin_addr);
    len = sizeof *in4;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return a;
  }
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      close(fd);
      return a;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t eol = all.find("\r\n");
  size_t end = all.find("\r\n\r\n");
  // Both a status line and the blank line after the headers are required.
  if (eol == std::string::npos || end == std::string::npos || all.compare(0, 5, "HTTP/") != 0) return a;
  size_t sp = all.find(' ');
  // The status is the number after the first space: "HTTP/1.0 200 OK" gives 200.
  a.status = std::atoi(all.c_str() + sp + 1);
  // For "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody", headers is "A: b\r\n" (keeping the CRLF that ends
  // the last header) and body is "body"; with no headers it is "".
  a.headers = all.substr(eol + 2, end - eol);
  a.body = all.substr(end + 4);
  return a;
}

HttpAnswer httpGet(const std::string& url, double timeout_sec) {
  // http://HOST:PORT/PATH
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return {};
  size_t hostStart = scheme.size();
  size_t slash = url.find('/', hostStart);
  std::string hostPort = url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  // rfind picks the port's colon even when an IPv6 host inside the brackets has colons of its own.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return httpRequest(host, std::atoi(hostPort.c_str() + colon + 1), "GET", path, timeout_sec);
}

// Only the command's stdout is captured; stderr goes to the test's own stderr. A shell that died
// by a signal gives status -1.
RunResult runShell(const std::string& command) {
  RunResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each test gets its own directory named suite.test.name, with '/' (as in parameterized names)
// replaced by '_'. The directory is emptied on every call, so a second call with the same name in
// the same test wipes the first one's files.
std::string scratchDir(const std::string& name) {
  std::string root = envOr("TIDELOAD_WORK_DIR", "/tmp/tideload-testwork");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string sub = name;
  if (info) sub = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
  for (auto& c : sub)
    if (c == '/') c = '_';
  std::filesystem::path p = std::filesystem::path(root) / sub;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string; serverPid and out() rely on that before
// the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits only on '\n' and keeps any '\r'. "a\n\nb" gives "a", "", "b", and a final '\n' adds no
// empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa".
int countOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) n++;
  return n;
}

// Uses the main sandbox when no server is given, and that server's database when db is empty. A
// failed connect is reported but the handle is kept, so later queries fail with their own errors.
SqlConn::SqlConn(const std::string& db, const Sandbox* server) {
  const Sandbox& sb = server ? *server : sandbox();
  m_ = mysql_init(nullptr);
  if (!mysql_real_connect(m_, sb.host.c_str(), sb.user.c_str(), sb.password.c_str(),
                          (db.empty() ? sb.db : db).c_str(), static_cast<unsigned>(sb.port), nullptr, 0)) {
    ADD_FAILURE() << "cannot connect to the sandbox: " << mysql_error(m_);
  }
}

SqlConn::~SqlConn() {
  if (m_) mysql_close(m_);
}

// The loop frees every result of a multi-statement text; a result left unread would make the next
// query fail out of sync.
void SqlConn::exec(const std::string& sql) {
  if (mysql_query(m_, sql.c_str()) != 0) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << mysql_error(m_);
    return;
  }
  // Drain any result so the connection stays usable.
  do {
    MYSQL_RES* res = mysql_store_result(m_);
    if (res) mysql_free_result(res);
  } while (mysql_next_result(m_) == 0);
}

// A SQL NULL comes back as the text "NULL", and a statement with no result set gives no rows.
std::vector<std::vector<std::string>> SqlConn::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  if (mysql_query(m_, sql.c_str()) != 0) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << mysql_error(m_);
    return out;
  }
  MYSQL_RES* res = mysql_store_result(m_);
  if (!res) return out;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::vector<std::string> r;
    for (unsigned i = 0; i < n; i++) r.push_back(row[i] ? row[i] : "NULL");
    out.push_back(r);
  }
  mysql_free_result(res);
  return out;
}

// Returns the first column of the first row, or "" when there is none; number() turns that into 0
// through atoll.
std::string SqlConn::scalar(const std::string& sql) {
  auto r = rows(sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

long long SqlConn::number(const std::string& sql) { return std::atoll(scalar(sql).c_str()); }

// The socket stays bound and listening for the object's life, so its kernel-chosen loopback port
// stays taken. On any failure fd_ is -1 and port_ is left as it was.
HeldPort::HeldPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

std::string sourceDir() {
  const char* d = std::getenv("TIDELOAD_SOURCE_DIR");
  return d && *d ? d : ".";
}
