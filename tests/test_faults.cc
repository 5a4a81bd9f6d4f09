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
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "e2e_reports.h"
#include "harness.h"

using e2e::parseOutput;

namespace {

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
  std::unique_ptr<TideloadProcess> process;
  BackgroundRun(const std::string& name, const std::string& script, std::vector<std::string> args) {
    dir = scratchDir(name);
    writeFile(dir + "/case.tl", script);
    args.insert(args.begin(), {"user=" + faultSandbox().conn, "query=case.tl"});
    process = std::make_unique<TideloadProcess>(args, dir);
  }
  void join() { r = process->wait(90); }
  std::string log(int worker) const {
    return readFile(dir + "/w_0000" + std::to_string(worker) + ".log");
  }
};

// Every worker of two has left a row: each has connected and run a pass.
// The scripts insert :w, which a static list {1,2} makes the worker's number.
bool bothWorkersRan(SqlConn& c, const std::string& table, BackgroundRun& run) {
  return waitUntil(
             [&] { return c.number("select count(distinct w) from " + table) == 2 || run.process->ended(); },
             60) &&
         !run.process->ended();
}

// Once the server is stopped: a progress line after the first `lines_before`
// that counts no pass. A whole interval without one says that every worker
// is held in a statement (their pauses are 10 ms), not between two.
bool passesHeld(BackgroundRun& run, int lines_before) {
  return waitUntil(
             [&] {
               const auto lines = splitLines(run.process->err());
               int seen = 0;
               for (const std::string& l : lines) {
                 if (l.rfind("progress t=", 0) != 0) continue;
                 if (++seen > lines_before && l.find(" pass/s=0.0 ") != std::string::npos) return true;
               }
               return run.process->ended();
             },
             60) &&
         !run.process->ended();
}

// What main's summary and its stop line say of a run: when it stopped and
// when it ended, in seconds on the run's own clock.
struct RunClock {
  double stopped_at = -1;
  double ended_at = -1;
};

RunClock runClock(const RunResult& r) {
  RunClock t;
  std::smatch m;
  if (std::regex_search(r.err, m, std::regex("tideload: stopped at ([0-9]+\\.[0-9]) s: ")))
    t.stopped_at = std::stod(m[1]);
  auto p = parseOutput(r.out);
  if (p.main_total.present) t.ended_at = p.main_total.tm;
  return t;
}

// The server dies in the middle of a transactional, prepared, cached run and
// comes back on the same port: every worker writes why it reconnects, gets
// a new connection with the session it had (autocommit off, READ COMMITTED),
// prepares its cached statements again, and runs on. The server is killed
// once both workers have run, brought back once both have seen it gone, and
// the run is stopped once both have run again.
TEST(MultiWorkerFaults, KilledServerComesBackAndTheRunGoesOn) {
  const Sandbox& sb = faultSandbox();
  ServerBack back{sb};
  {
    SqlConn c("", &sb);
    c.exec("drop table if exists ft_restart");
    c.exec(
        "create table ft_restart (id int auto_increment primary key, w int, conn bigint, ac int, "
        "iso varchar(32)) engine=innodb");
  }
  BackgroundRun run("restart",
                    "OPTION TRAN ON COMMIT 5 PSMODE ON PSCACHE ON WAIT 20 LOG w_%P.log\n"
                    "STATIC w INTLIST {1,2}\nBEGIN\n"
                    "insert into ft_restart(w, conn, ac, iso) values (:w, connection_id(), @@autocommit, "
                    "@@tx_isolation);\nEND\n",
                    {"degree=2", "time=120"});
  {
    SqlConn c("", &sb);
    ASSERT_TRUE(bothWorkersRan(c, "ft_restart", run)) << "the run did not get going: " << run.process->err();
  }
  killServer(sb);
  ASSERT_TRUE(waitUntil(
      [&] {
        return run.log(1).find("RECON-") != std::string::npos &&
               run.log(2).find("RECON-") != std::string::npos;
      },
      60))
      << "the workers did not see the server go";
  ASSERT_TRUE(restartServer(sb));
  SqlConn c("", &sb);
  const std::string after_restart =
      "from ft_restart where id > " + std::to_string(c.number("select coalesce(max(id), 0) from ft_restart"));
  ASSERT_TRUE(waitUntil(
      [&] { return c.number("select count(distinct w) " + after_restart) == 2 || run.process->ended(); }, 60))
      << "no row of both workers after the restart";
  run.process->signal(SIGINT);
  run.join();

  ASSERT_FALSE(run.r.timed_out);
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_GT(c.number("select count(*) " + after_restart), 0) << "no row after the restart";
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
// summary. A second interrupt does not wait for the grace period. The server
// is stopped once both workers have run a pass, and the interrupt comes once
// the progress lines show the workers held; the time from the interrupt to
// the end is read on the run's own clock.
TEST(MultiWorkerFaults, StoppedServerAndAnInterruptEndWithinTheGrace) {
  const struct {
    const char* name;
    const char* grace;
    int signals;
    double bound;  // seconds from the stop to the end: the wait, and room to spare
  } cases[] = {
      {"grace", "grace=2", 1, 2.0 + 5.0},
      {"twice", "grace=60", 2, 7.0},
  };
  const Sandbox& sb = faultSandbox();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBack back{sb};
    {
      SqlConn conn("", &sb);
      conn.exec("drop table if exists ft_stop");
      conn.exec("create table ft_stop (w int)");
    }
    BackgroundRun run(c.name,
                      "OPTION WAIT 10 PSMODE ON LOG w_%P.log\nSTATIC w INTLIST {1,2}\nBEGIN\n"
                      "insert into ft_stop values (:w);\nEND\n",
                      {"degree=2", "time=60", c.grace, "progress=1"});
    {
      SqlConn conn("", &sb);
      ASSERT_TRUE(bothWorkersRan(conn, "ft_stop", run))
          << "the run did not get going: " << run.process->err();
    }
    int pid = serverPid(sb);
    const int lines_before = countOccurrences(run.process->err(), "progress t=");
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(passesHeld(run, lines_before)) << run.process->err();
    for (int i = 0; i < c.signals; i++) ASSERT_TRUE(run.process->signalTaken(SIGINT));
    run.join();
    kill(pid, SIGCONT);

    ASSERT_FALSE(run.r.timed_out);
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    for (int w = 1; w <= 2; w++) {
      std::string log = run.log(w);
      EXPECT_EQ(countOccurrences(log, "Total  tran="), 1) << log;
    }
    EXPECT_TRUE(parseOutput(run.r.out).main_total.present) << run.r.out;
    const RunClock t = runClock(run.r);
    ASSERT_GE(t.stopped_at, 0) << run.r.err;
    ASSERT_GE(t.ended_at, 0) << run.r.out;
    EXPECT_LT(t.ended_at - t.stopped_at, c.bound);
  }
}

// RECONN ON opens a new connection after every pass. When the server is gone
// for good, the workers say so, keep trying until the run time is over, and
// count as workers that could not run. The server goes once both workers
// have run a pass.
TEST(MultiWorkerFaults, ServerGoneForGoodEndsTheRunWithTheWorkersCounted) {
  const Sandbox& sb = faultSandbox();
  ServerBack back{sb};
  {
    SqlConn c("", &sb);
    c.exec("drop table if exists ft_gone");
    c.exec("create table ft_gone (w int)");
  }
  BackgroundRun run("gone",
                    "OPTION RECONN ON WAIT 50 LOG w_%P.log\nSTATIC w INTLIST {1,2}\nBEGIN\n"
                    "insert into ft_gone values (:w);\nEND\n",
                    {"degree=2", "time=8"});
  {
    SqlConn c("", &sb);
    ASSERT_TRUE(bothWorkersRan(c, "ft_gone", run)) << "the run did not get going: " << run.process->err();
  }
  killServer(sb);
  run.join();

  ASSERT_FALSE(run.r.timed_out);
  EXPECT_EQ(run.r.status, 2) << run.r.err;
  EXPECT_NE(run.r.err.find("tideload: 2 of 2 workers could not reconnect before the run ended\n"),
            std::string::npos)
      << run.r.err;
  for (int w = 1; w <= 2; w++) {
    std::string log = run.log(w);
    EXPECT_EQ(countOccurrences(log, "RECON-"), 1) << log;
    EXPECT_EQ(countOccurrences(log, "Total  tran="), 1) << log;
  }
  // The run's own clock: the run time, and room for the last reconnect attempt.
  const RunClock t = runClock(run.r);
  ASSERT_GE(t.ended_at, 0) << run.r.out;
  EXPECT_LT(t.ended_at, 8.0 + 10.0);
}

}  // namespace

namespace {

// A run at rate=100 over two workers with even starts, 6 s: 600 passes on
// the schedule. Once a progress line has counted passes, the server is
// stopped for one second. Returns the document.
nlohmann::json runThroughAStall(const std::string& name, const std::string& script,
                                const std::vector<std::string>& extra) {
  const Sandbox& sb = faultSandbox();
  std::vector<std::string> args = {"degree=2", "time=6", "rate=100", "schedule=uniform", "progress=1",
                                   "json=results.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  BackgroundRun run(name, script, args);
  const std::regex counted("progress t=\\d+ workers=2 pass/s=[0-9.]*[1-9]");
  EXPECT_TRUE(waitUntil([&] { return std::regex_search(run.process->err(), counted) || run.process->ended(); },
                        60))
      << run.process->err();
  EXPECT_FALSE(run.process->ended()) << run.process->err();
  const int pid = serverPid(sb);
  EXPECT_GT(pid, 0);
  if (pid > 0 && !run.process->ended()) {
    EXPECT_EQ(kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid, SIGCONT);
  }
  run.join();
  EXPECT_FALSE(run.r.timed_out);
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  // The figures of the stall, for whoever reads the test's output.
  std::cout << run.r.err;
  auto doc = nlohmann::json::parse(readFile(run.dir + "/results.json"), nullptr, false);
  EXPECT_TRUE(doc.is_object()) << run.r.err;
  return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

// Coordinated omission, undone: the workers of an open loop that a stalled
// server held do not hold the schedule. Timed from their actual start the
// passes look as quick as ever (the two that were held are under 1 %);
// timed from when they were due, the passes of the stall took hundreds of
// ms, and the lag says how far behind they started. Every pass of the
// schedule ran (or, at the very end, is counted as behind).
TEST(MultiWorkerFaults, AnOpenLoopTimesTheStallFromTheSchedule) {
  ServerBack back{faultSandbox()};
  auto doc = runThroughAStall("openloop", "OPTION PSMODE ON\nBEGIN\nselect 1;\nEND\n", {});
  ASSERT_TRUE(doc.contains("pass"));
  const uint64_t service_p99 = doc["pass_service"]["p99_us"], pass_p99 = doc["pass"]["p99_us"];
  std::cout << "service p99 " << service_p99 << " us, scheduled p99 " << pass_p99 << " us, lag p99 "
            << doc["lag"]["p99_us"] << " us, lag max " << doc["lag"]["max_us"] << " us\n";
  // Low beside the stall (a busy machine's scheduling delays may reach the
  // tens of ms), while the passes timed from the schedule hold the stall.
  EXPECT_LT(service_p99, 250000u);
  EXPECT_GE(pass_p99, 300000u);
  EXPECT_GE(pass_p99, 3 * service_p99);
  EXPECT_GE(doc["lag"]["p99_us"].get<uint64_t>(), 300000u);
  EXPECT_GE(doc["lag"]["max_us"].get<uint64_t>(), 800000u);
  // The stall is in the statements' figures only as the two held executions.
  EXPECT_GE(doc["statements"][0]["max_us"].get<uint64_t>(), 800000u);
  EXPECT_EQ(doc["schedule"]["skipped"], 0);
  const uint64_t passes = doc["total"]["passes"], behind = doc["schedule"]["behind"];
  EXPECT_EQ(passes + behind, 600u) << passes << " passes, " << behind << " behind";
  // Behind only at the very end, if a busy machine woke a worker late there.
  EXPECT_LE(behind, 30u);
}

// The same stall with latency_limit=50: the passes due more than 50 ms
// before the server came back are skipped, about the 100 of the stall, and
// counted; none of them reached the server, whose table holds a row for
// every pass that ran and none besides.
TEST(MultiWorkerFaults, ALatencyLimitSkipsThePassesOfTheStall) {
  const Sandbox& sb = faultSandbox();
  ServerBack back{sb};
  {
    SqlConn c("", &sb);
    c.exec("drop table if exists ft_skipped");
    c.exec("create table ft_skipped (w int, ts datetime(6)) engine=memory");
  }
  auto doc = runThroughAStall(
      "skipped", "OPTION PSMODE ON\nSTATIC w INTLIST {1,2}\nBEGIN\ninsert into ft_skipped values (:w, now(6));\nEND\n",
      {"latency_limit=50"});
  ASSERT_TRUE(doc.contains("schedule"));
  SqlConn c("", &sb);
  const long long rows = c.number("select count(*) from ft_skipped");
  c.exec("drop table ft_skipped");
  const uint64_t passes = doc["total"]["passes"], skipped = doc["schedule"]["skipped"],
                 behind = doc["schedule"]["behind"];
  std::cout << "skipped " << skipped << ", late " << doc["schedule"]["late"] << ", passes " << passes
            << ", behind " << behind << "\n";
  EXPECT_GE(skipped, 80u);
  // The skips are the stall's: two neighbouring intervals hold about the
  // 100 passes due while the server was stopped. A busy machine may wake a
  // worker more than 50 ms late elsewhere too, and those passes are skipped
  // as well, so the run's total is bounded loosely (by half the schedule).
  uint64_t stallSkips = 0;
  const auto& iv = doc["intervals"];
  for (size_t k = 0; k + 1 < iv.size(); k++)
    stallSkips = std::max(stallSkips, iv[k]["skipped"].get<uint64_t>() + iv[k + 1]["skipped"].get<uint64_t>());
  EXPECT_GE(stallSkips, 80u) << iv.dump();
  EXPECT_LE(skipped, 300u);
  EXPECT_EQ(static_cast<uint64_t>(rows), passes);
  EXPECT_EQ(passes + skipped + behind, 600u);
  // The two passes the stall held were late.
  EXPECT_GE(doc["schedule"]["late"].get<uint64_t>(), 2u);
  EXPECT_EQ(doc["schedule"]["latency_limit_ms"], 50);
}

namespace {

// What holds an open loop in its run: nothing, tideload itself or the
// server for a second in the middle of it, or tideload for two seconds
// across its end.
enum class Held { Nothing, Tideload, Server, TideloadAtTheEnd };

}  // namespace

// The open loop accounts for every pass it was given and lasts its time,
// with either schedule, whether it runs quietly, the whole tideload process
// is held (SIGSTOP, as an overloaded machine or a debugger holds it) or the
// server is: rate=100 over two workers for 5 s with latency_limit=100, held
// for a second once a progress line counts passes; or tideload held from the
// fourth second's progress line for two seconds, across the end, without a
// limit (which would skip the passes that wake after the end). Every pass
// due in the 5 s (rebuilt from the seed) ran, was skipped or is behind, in
// the totals and the intervals; no pass started later than the limit after
// it was due; the run lasted 5 s by its own clock, and not much more.
TEST(MultiWorkerFaults, AnOpenLoopAccountsForEveryPassAndLastsItsTime) {
  const struct {
    ScheduleKind kind;
    Held held;
  } cases[] = {
      {ScheduleKind::Uniform, Held::Nothing}, {ScheduleKind::Uniform, Held::Tideload},
      {ScheduleKind::Uniform, Held::Server},  {ScheduleKind::Uniform, Held::TideloadAtTheEnd},
      {ScheduleKind::Poisson, Held::Nothing}, {ScheduleKind::Poisson, Held::Tideload},
      {ScheduleKind::Poisson, Held::Server},  {ScheduleKind::Poisson, Held::TideloadAtTheEnd},
  };
  const Sandbox& sb = faultSandbox();
  const uint64_t seed = 4242;
  for (const auto& c : cases) {
    const char* schedule = c.kind == ScheduleKind::Uniform ? "uniform" : "poisson";
    const char* held = c.held == Held::Nothing    ? "nothing held"
                       : c.held == Held::Tideload ? "tideload held"
                       : c.held == Held::Server   ? "the server held"
                                                  : "tideload held across the end";
    SCOPED_TRACE(std::string(schedule) + ", " + held);
    ServerBack back{sb};
    const bool limited = c.held != Held::TideloadAtTheEnd;
    std::vector<std::string> args = {"degree=2", "time=5", "rate=100", std::string("schedule=") + schedule,
                                     "seed=" + std::to_string(seed), "progress=1", "json=results.json"};
    if (limited) args.push_back("latency_limit=100");
    BackgroundRun run(std::string("accounted_") + schedule, "OPTION PSMODE ON\nBEGIN\nselect 1;\nEND\n", args);
    const std::regex sign(c.held == Held::TideloadAtTheEnd ? "progress t=4 "
                                                           : "progress t=\\d+ workers=2 pass/s=[0-9.]*[1-9]");
    ASSERT_TRUE(
        waitUntil([&] { return std::regex_search(run.process->err(), sign) || run.process->ended(); }, 60))
        << run.process->err();
    ASSERT_FALSE(run.process->ended()) << run.process->err();
    const int pid = c.held == Held::Server ? serverPid(sb) : c.held == Held::Nothing ? 0 : run.process->pid();
    if (pid > 0) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      std::this_thread::sleep_for(std::chrono::seconds(c.held == Held::TideloadAtTheEnd ? 2 : 1));
      kill(pid, SIGCONT);
    }
    run.join();
    ASSERT_FALSE(run.r.timed_out);
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    const nlohmann::json doc = e2e::readJson(run.dir + "/results.json");
    ASSERT_TRUE(doc.contains("schedule")) << run.r.err;
    const uint64_t due = e2e::duePasses(c.kind, seed, 100, 1, 2, 2, 0, 5).measured;
    if (c.kind == ScheduleKind::Uniform) {
      EXPECT_EQ(due, 500u);
    }
    e2e::expectEveryPassAccounted(doc, due);
    std::cout << schedule << ", " << held << ": " << due << " due, " << doc["total"]["passes"] << " passes, "
              << doc["schedule"]["skipped"] << " skipped, " << doc["schedule"]["behind"] << " behind\n";
    // The passes of the held second, due longer ago than the limit when the
    // workers could go on, were skipped; those of the end, which the run
    // never reached, are behind.
    if (c.held == Held::Tideload || c.held == Held::Server) {
      EXPECT_GE(doc["schedule"]["skipped"].get<uint64_t>(), 50u) << doc["schedule"];
    }
    if (c.held == Held::TideloadAtTheEnd) {
      EXPECT_GE(doc["schedule"]["behind"].get<uint64_t>(), 30u) << doc["schedule"];
    }
    if (limited) {
      EXPECT_LE(doc["lag"]["max_us"].get<uint64_t>(), 100000u) << doc["lag"].dump();
    }
    const int elapsed = doc["total"]["elapsed_ms"];
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 5000 + 5000);
  }
}

// A worker that lost its server backs off between its attempts to reconnect
// (100 ms, doubling to 5 s), but no wait goes past the run time. With the
// server gone for good at L, a second or two into a run of 9 s, attempts
// come at L + 0.1, 0.3, 0.7, 1.5, 3.1 and 6.3 s, and the wait after the last
// would end at L + 11.3 s; the run ends at 9 s instead. A closed loop and an
// open one alike; the open one still accounts for every pass of its
// schedule.
TEST(MultiWorkerFaults, ReconnectWaitsEndWithTheRunTime) {
  const struct {
    const char* name;
    std::vector<std::string> pacing;
  } cases[] = {
      {"closed", {}},
      {"open", {"rate=50", "schedule=uniform", "progress=1"}},
  };
  const Sandbox& sb = faultSandbox();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBack back{sb};
    {
      SqlConn conn("", &sb);
      conn.exec("drop table if exists ft_backoff");
      conn.exec("create table ft_backoff (w int)");
    }
    std::vector<std::string> args = {"degree=2", "time=9", "json=results.json"};
    args.insert(args.end(), c.pacing.begin(), c.pacing.end());
    BackgroundRun run(std::string("backoff_") + c.name,
                      "OPTION WAIT 50 LOG w_%P.log\nSTATIC w INTLIST {1,2}\nBEGIN\n"
                      "insert into ft_backoff values (:w);\nEND\n",
                      args);
    {
      SqlConn conn("", &sb);
      ASSERT_TRUE(bothWorkersRan(conn, "ft_backoff", run))
          << "the run did not get going: " << run.process->err();
    }
    killServer(sb);
    run.join();
    ASSERT_FALSE(run.r.timed_out);
    EXPECT_EQ(run.r.status, 2) << run.r.err;
    EXPECT_NE(run.r.err.find("tideload: 2 of 2 workers could not reconnect before the run ended\n"),
              std::string::npos)
        << run.r.err;
    const RunClock t = runClock(run.r);
    ASSERT_GE(t.ended_at, 0) << run.r.out;
    EXPECT_GE(t.ended_at, 9.0);
    EXPECT_LT(t.ended_at, 10.5);
    // 50 passes a second for 9 s: those that ran (failed or not), and those
    // due while the workers waited to reconnect, behind.
    if (!c.pacing.empty()) {
      e2e::expectEveryPassAccounted(e2e::readJson(run.dir + "/results.json"), 450);
    }
  }
}
