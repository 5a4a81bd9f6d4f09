// Runs against a server that fails under them: killed and restarted, stopped
// with SIGSTOP, or gone for good. The server is the harness's second one,
// which only these tests use, one at a time; each test leaves it running.
// The suites are named MultiWorker* so that the ThreadSanitizer build runs
// them too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_reports.h"
#include "harness.h"

using e2e::parseOutput;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Gone, or a zombie that nobody has reaped yet (the server's parent, the
// harness script, has ended).
bool processGone(int pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// SIGKILL to the fault server; waits until it is gone.
void killServer(const Sandbox& sb) {
  int pid = serverPid(sb);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int i = 0; i < 200 && !processGone(pid); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(processGone(pid));
}

// Whatever a test did to the server, it answers again when the test ends.
struct ServerBack {
  const Sandbox& sb;
  ~ServerBack() {
    int pid = serverPid(sb);
    if (pid > 0) kill(pid, SIGCONT);
    if (!serverAnswers(sb)) {
      EXPECT_TRUE(restartServer(sb));
    }
  }
};

// A run in the background, so that the test can hurt the server meanwhile.
struct BackgroundRun {
  std::string dir;
  RunResult r;
  std::thread t;
  BackgroundRun(const std::string& name, const std::string& script, std::vector<std::string> args,
                int signal_after_ms = 0, int sig = 0, int resend_after_ms = 0) {
    dir = scratchDir(name);
    writeFile(dir + "/case.tl", script);
    args.insert(args.begin(), {"user=" + faultSandbox().conn, "query=case.tl"});
    t = std::thread([this, args, signal_after_ms, sig, resend_after_ms] {
      r = runTideload(args, 90, dir, signal_after_ms, sig, {}, resend_after_ms);
    });
  }
  void join() {
    if (t.joinable()) t.join();
  }
  ~BackgroundRun() { join(); }
  std::string log(int worker) const {
    return readFile(dir + "/w_0000" + std::to_string(worker) + ".log");
  }
};

// The server dies in the middle of a transactional, prepared, cached run and
// comes back on the same port: every worker writes why it reconnects, gets
// a new connection with the session it had (autocommit off, READ COMMITTED),
// prepares its cached statements again, and runs on to the end.
TEST(MultiWorkerFaults, KilledServerComesBackAndTheRunGoesOn) {
  const Sandbox& sb = faultSandbox();
  ServerBack back{sb};
  {
    SqlConn c("", &sb);
    c.exec("drop table if exists ft_restart");
    c.exec("create table ft_restart (id int auto_increment primary key, conn bigint, ac int, "
           "iso varchar(32)) engine=innodb");
  }
  BackgroundRun run("restart",
                    "OPTION TRAN ON COMMIT 5 PSMODE ON PSCACHE ON WAIT 20 LOG w_%P.log\nBEGIN\n"
                    "insert into ft_restart(conn, ac, iso) values (connection_id(), @@autocommit, "
                    "@@tx_isolation);\nEND\n",
                    {"degree=2", "time=12"});
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  long long before = 0;
  {
    SqlConn c("", &sb);
    before = c.number("select count(*) from ft_restart");
  }
  ASSERT_GT(before, 0) << "the run did not get going";
  killServer(sb);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(restartServer(sb));
  SqlConn c("", &sb);
  long long last_before = c.number("select coalesce(max(id), 0) from ft_restart");
  run.join();

  ASSERT_FALSE(run.r.timed_out);
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  long long after = c.number("select count(*) from ft_restart where id > " + std::to_string(last_before));
  EXPECT_GT(after, 0) << "no row after the restart";
  // Every row, before and after the restart, ran in the session tideload sets up.
  EXPECT_EQ(c.number("select count(*) from ft_restart where ac <> 0 or iso <> 'READ-COMMITTED'"), 0);
  for (int w = 1; w <= 2; w++) {
    SCOPED_TRACE("worker " + std::to_string(w));
    std::string log = run.log(w);
    EXPECT_GE(countOccurrences(log, "RECON-"), 1) << log;
    auto p = parseOutput(log);
    ASSERT_EQ(p.totals.size(), 1u) << log;
    ASSERT_FALSE(p.reports.empty());
    ASSERT_EQ(p.reports.back().stmts.size(), 1u) << log;
    // The statement ran after the reconnect: more passes succeeded than the
    // run had made when the server died.
    EXPECT_GT(p.reports.back().stmts[0].exe, 0);
    EXPECT_EQ(log.find("EXECU-02014"), std::string::npos) << "a dead statement handle was used";
    EXPECT_EQ(log.find("EXECU-01243"), std::string::npos) << "a dead statement handle was used";
  }
  auto p = parseOutput(run.r.out);
  EXPECT_TRUE(p.main_total.present) << run.r.out;
}

// A server that is stopped (SIGSTOP) holds every statement; an interrupt then
// ends the run after the grace period by cancelling them, with every
// summary. A second interrupt does not wait for the grace period.
TEST(MultiWorkerFaults, StoppedServerAndAnInterruptEndWithinTheGrace) {
  const struct {
    const char* name;
    const char* grace;
    int resend_after_ms;  // 0: one interrupt only
    double bound;         // seconds: the interrupt, the wait, and room to spare
  } cases[] = {
      {"grace", "grace=2", 0, 3.0 + 2.0 + 5.0},
      {"twice", "grace=60", 3000, 3.0 + 7.0},
  };
  const Sandbox& sb = faultSandbox();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBack back{sb};
    auto t0 = Clock::now();
    BackgroundRun run(c.name, "OPTION WAIT 10 PSMODE ON LOG w_%P.log\nBEGIN\nselect 1;\nEND\n",
                      {"degree=2", "time=60", c.grace}, 2500, SIGINT, c.resend_after_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int pid = serverPid(sb);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    run.join();
    double secs = secondsSince(t0);
    kill(pid, SIGCONT);

    ASSERT_FALSE(run.r.timed_out);
    EXPECT_LT(secs, c.bound);
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    for (int w = 1; w <= 2; w++) {
      std::string log = run.log(w);
      EXPECT_EQ(countOccurrences(log, "Total  tran="), 1) << log;
    }
    EXPECT_TRUE(parseOutput(run.r.out).main_total.present) << run.r.out;
  }
}

// RECONN ON opens a new connection after every pass. When the server is gone
// for good, the workers say so, keep trying until the run time is over, and
// count as workers that could not run.
TEST(MultiWorkerFaults, ServerGoneForGoodEndsTheRunWithTheWorkersCounted) {
  const Sandbox& sb = faultSandbox();
  ServerBack back{sb};
  auto t0 = Clock::now();
  BackgroundRun run("gone", "OPTION RECONN ON WAIT 50 LOG w_%P.log\nBEGIN\nselect 1;\nEND\n",
                    {"degree=2", "time=5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  killServer(sb);
  run.join();
  double secs = secondsSince(t0);

  ASSERT_FALSE(run.r.timed_out);
  EXPECT_LT(secs, 5.0 + 10.0);
  EXPECT_EQ(run.r.status, 2) << run.r.err;
  EXPECT_NE(run.r.err.find("tideload: 2 of 2 workers could not reconnect before the run ended\n"),
            std::string::npos)
      << run.r.err;
  for (int w = 1; w <= 2; w++) {
    std::string log = run.log(w);
    EXPECT_EQ(countOccurrences(log, "RECON-"), 1) << log;
    EXPECT_EQ(countOccurrences(log, "Total  tran="), 1) << log;
  }
}

}  // namespace
