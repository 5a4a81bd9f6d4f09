// The supervision of a run: signals, starting the workers, progress, grace
// and cancel, join and merge.
#include "supervision.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "db_mysql.h"
#include "metrics_http.h"
#include "metrics_text.h"
#include "fleet.h"

namespace {

constexpr std::chrono::microseconds SPAWN_PAUSE{100000};  // after every hundredth worker
constexpr std::chrono::milliseconds SUPERVISE_POLL{50};    // main looks at the workers this often
// A worker's stack. The deepest worker path (connect with its TLS and
// authentication, a report with 512 buckets on the stack, formatted output)
// uses under 40 KiB; the bound leaves a wide margin. The sanitizers' frames
// are several times larger (GCC says so with __SANITIZE_*, clang with
// __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIDELOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIDELOAD_SANITIZED 1
#endif
#endif
#ifdef TIDELOAD_SANITIZED
constexpr size_t WORKER_STACK_SIZE = 4 << 20;
#else
constexpr size_t WORKER_STACK_SIZE = 512 << 10;
#endif

// Signals seen, for the rule that a second one ends the grace period.
std::atomic<int32_t> signalsSeen{0};

void onStopSignal(int sig) {
  signalsSeen.fetch_add(1, std::memory_order_relaxed);
  raiseStopFor(STOP_SIGNAL, 0, static_cast<uint32_t>(sig));
}

// The signals that stop a run with its summaries: SIGHUP too, which a
// dropped terminal or ssh session sends.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGHUP};

}  // namespace

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  // A connection the server or a cancel closed must fail the write, not end
  // the process.
  signal(SIGPIPE, SIG_IGN);
}

namespace {

void blockStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  pthread_sigmask(how, &set, nullptr);
}

void cancelRunningStatements(WorkerSlot* slots, int n) {
  for (int i = 0; i < n; i++) {
    std::lock_guard<std::mutex> g(slots[i].lock);
    if (slots[i].db) db_mysql_cancel(slots[i].db);
  }
}

// Waits until every worker has finished. After a stop request, or when the
// run has outlived its run time, the workers get `grace` seconds to end
// their statements; then the statements still running are cancelled (a
// second signal cancels them at once), so that no run ever needs SIGKILL.
void superviseWorkers(StartGate* gate, WorkerSlot* slots, int created, MsReading run_start,
                      std::chrono::milliseconds run_time, std::chrono::milliseconds grace,
                      RunFollower* follower, const std::vector<TESTSTATS*>& workers) {
  MsReading stop_at{0};
  bool stop_seen = false;
  int32_t signals_at_stop = 0;
  MsReading last_cancel{0};
  bool cancelled = false;
  std::unique_lock<std::mutex> g(gate->lock);
  while (gate->finished < created) {
    gate->changed.wait_for(g, SUPERVISE_POLL);
    const MsReading now = mymclock();
    int running = created - gate->finished;
    g.unlock();
    followRun(follower, workers, now, running, false);
    g.lock();
    if (!stop_seen && stopRequested()) {
      stop_seen = true;
      stop_at = now;
      signals_at_stop = signalsSeen.load();
    }
    // A signal after the one that stopped the run (or any signal, when
    // something else stopped it) does not wait for the grace. Two signals in
    // quick succession may both come before this loop sees the stop (while
    // main starts the workers or waits for them to connect).
    const int32_t signals = signalsSeen.load();
    const bool again = signals_at_stop == 0 ? signals > 0 : signals > 1;
    bool due =
        (stop_seen && (now.since(stop_at) >= grace || again)) || now.since(run_start) > run_time + grace;
    // Repeated while workers remain: one may have been between statements.
    if (due && (!cancelled || now.since(last_cancel) >= std::chrono::seconds{1})) {
      raiseStop();
      g.unlock();
      cancelRunningStatements(slots, created);
      g.lock();
      cancelled = true;
      last_cancel = now;
    }
  }
}

// Waits until the wall clock reaches `start` (or a stop comes): the
// fleet's nodes open their gates together. Returns how late the gate opens
// when the node was not ready in time.
std::chrono::milliseconds waitForStartTime(UnixMs start) {
  for (;;) {
    const UnixMs now = unixNow();
    if (now >= start) return now - start;
    if (stopRequested()) return std::chrono::milliseconds::zero();
    // Short naps while far, then one absolute sleep to the instant.
    if (start - now > SUPERVISE_POLL) {
      usleep(static_cast<useconds_t>(std::chrono::microseconds{SUPERVISE_POLL}.count()));
      continue;
    }
    const int64_t start_ms = start.time_since_epoch().count();
    timespec at{static_cast<time_t>(start_ms / 1000), static_cast<long>(start_ms % 1000) * 1000000};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return std::chrono::milliseconds::zero();
  }
}

}  // namespace

void runWorkers(const RunPlan* plan, std::chrono::seconds run_time, TESTSTATS* stats, TESTSTATS* warm_stats,
                RunFollower* follower, RunTally* tally, MetricsFeed* feed, MetricsEndpoint* metrics) {
  const CMDOPTIONS* opts = plan->opts;
  StartGate* gate = plan->gate;
  const int degree = opts->degree;
  WorkerSlot* slots = new (std::nothrow) WorkerSlot[degree];
  if (!slots) {
    tally->count(WorkerResult::NotStarted) = degree;
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  // A bounded stack: the default 8 MiB each would reserve 80 GiB of address
  // space for 10,000 workers.
  pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
  // One worker runs without the start barrier: E covers its connect too
  // (unless the run waits for a start time).
  if (degree == 1 && plan->start_at == UnixMs{}) {
    tally->start_time = mymclock();
    tally->start_utc = utcNow();
  }
  int created = 0;
  for (int i = 0; i < degree && !stopRequested(); i++) {
    WorkerSlot* slot = &slots[i];
    slot->plan = plan;
    slot->workerid = plan->first_worker + i + 1;
    slot->stats = allocStats(plan->count);
    if (opts->warmup > 0) slot->warm = allocStats(plan->count);
    if (!slot->stats || (opts->warmup > 0 && !slot->warm)) {
      tally->count(WorkerResult::NotStarted)++;
      continue;
    }
    if (feed) feed->addWorker(slot->stats);
    // The thread inherits the blocked signals, so that they all reach main;
    // main takes them again between two threads.
    blockStopSignals(SIG_BLOCK);
    int rc = pthread_create(&slot->thread, &attr, workerThread, slot);
    blockStopSignals(SIG_UNBLOCK);
    if (rc == 0) {
      slot->created = true;
      created++;
    } else {
      tally->count(WorkerResult::NotStarted)++;
    }
    if (i % 100 == 99) usleep(static_cast<useconds_t>(SPAWN_PAUSE.count()));  // paced, so connects do not all land at once
  }
  pthread_attr_destroy(&attr);
  tally->created = created;
  tally->stopped_in_startup = created + tally->count(WorkerResult::NotStarted) < degree;

  // The run starts the moment the last started worker has connected (or
  // failed to).
  {
    std::unique_lock<std::mutex> g(gate->lock);
    while (gate->arrived < created && !stopRequested())
      gate->changed.wait_for(g, SUPERVISE_POLL);
    if (gate->arrived < created) tally->stopped_in_startup = true;
    if (plan->start_at != UnixMs{}) {
      g.unlock();
      tally->start_late = waitForStartTime(plan->start_at);
      g.lock();
    }
    if (degree > 1 || plan->start_at != UnixMs{}) {
      tally->start_time = mymclock();
      tally->start_utc = utcNow();
    }
    gate->start = MonotonicClock::now();
    gate->open = true;
    gate->changed.notify_all();
  }
  std::vector<TESTSTATS*> workers, warm;
  for (int i = 0; i < degree; i++) {
    if (!slots[i].created) continue;
    workers.push_back(slots[i].stats);
    if (slots[i].warm) warm.push_back(slots[i].warm);
  }
  const MsReading run_start = mymclock();
  const Millis32 warmup{std::chrono::seconds{opts->warmup}};
  tally->measured_start = run_start + warmup;
  tally->measured_start_utc = utcNow(warmup);
  startFollowing(follower, run_start, warmup, warm);
  superviseWorkers(gate, slots, created, run_start, run_time + std::chrono::seconds{opts->warmup},
                   std::chrono::seconds{opts->grace}, follower, workers);
  for (int i = 0; i < degree; i++)
    if (slots[i].created) pthread_join(slots[i].thread, nullptr);
  tally->end_time = mymclock();
  tally->end_utc = utcNow();
  followRun(follower, workers, tally->end_time, 0, true);
  tally->behind = passesBehindAll(workers, MonotonicClock::now());
  if (metrics) metrics->freeze();
  if (degree > 0) {
    tally->first_tls = slots[0].tls;
    tally->first_isolation = slots[0].isolation;
  }
  for (int i = 0; i < degree; i++) {
    if (slots[i].created) {
      tally->count(slots[i].result)++;
      mergeStats(stats, *slots[i].stats, true);
      if (slots[i].warm && warm_stats) mergeStats(warm_stats, *slots[i].warm, true);
    }
    freeStats(slots[i].stats);
    freeStats(slots[i].warm);
  }
  delete[] slots;
}

void lingerAfterRun(std::chrono::seconds linger) {
  const int32_t signals = signalsSeen.load();
  const MsReading start = mymclock();
  while (mymclock().since(start) < linger && signalsSeen.load() == signals)
    usleep(static_cast<useconds_t>(std::chrono::microseconds{SUPERVISE_POLL}.count()));
}

void printWorkerTally(const RunTally& t, int degree) {
  struct Line {
    WorkerResult result;
    const char* what;
  } lines[] = {
      {WorkerResult::NoConnect, "could not connect"},
      {WorkerResult::NotStarted, "could not be started"},
      {WorkerResult::Fatal, "stopped on their fatal error code"},
      {WorkerResult::NoReconnect, "could not reconnect before the run ended"},
      {WorkerResult::Idle, "stopped on the idle rule"},
      {WorkerResult::NotRun, "could not prepare any of their statements and ran nothing"},
  };
  if (t.stopped_in_startup)
    std::fprintf(stderr, "tideload: stopped during start-up: %d of %d workers started\n", t.created, degree);
  for (const Line& l : lines)
    if (t.count(l.result))
      std::fprintf(stderr, "tideload: %d of %d workers %s\n", t.count(l.result), degree, l.what);
}

void printStopLine(FILE* out, const StopReason& why, const RunTally& t, int degree) {
  const MsReading stopped = why.cause != STOP_NONE ? why.at : t.end_time;
  const int32_t since = static_cast<int32_t>(stopped.since(t.start_time).count());
  const double at = since > 0 ? since / 1000.0 : 0.0;
  switch (why.cause) {
    case STOP_IDLE:
      std::fprintf(out,
                   "tideload: stopped at %.1f s: SQL%02d did not succeed once in the last %u s interval (the "
                   "idle rule)\n",
                   at, why.sql, why.detail);
      return;
    case STOP_FATAL:
      std::fprintf(out, "tideload: stopped at %.1f s: SQL%02d failed with error %u, the case's FATAL code\n",
                   at, why.sql, why.detail);
      return;
    case STOP_SIGNAL: {
      const int sig = static_cast<int>(why.detail);
      const char* name = sig == SIGINT    ? "SIGINT"
                         : sig == SIGTERM ? "SIGTERM"
                         : sig == SIGABRT ? "SIGABRT"
                         : sig == SIGHUP  ? "SIGHUP"
                                          : "a signal";
      std::fprintf(out, "tideload: stopped at %.1f s: %s received\n", at, name);
      return;
    }
    case STOP_NONE: break;
  }
  // Every worker ended before its first pass: the run ended as it began.
  const int never = t.count(WorkerResult::NotStarted) + t.count(WorkerResult::NoConnect) + t.count(WorkerResult::NotRun);
  if (degree == 1 && never == 1)
    std::fprintf(out, "tideload: stopped at %.1f s: the worker failed before its first pass\n", at);
  else if (degree > 1 && never == degree)
    std::fprintf(out, "tideload: stopped at %.1f s: all %d workers failed before their first pass\n", at,
                 degree);
}
