// End-to-end runs of the real binary with several workers against the real
// server: database state after the run and the reports on the way. These are
// also the runs the ThreadSanitizer build repeats.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "e2e_reports.h"
#include "harness.h"

using e2e::parseOutput;
using e2e::runScript;

namespace {

// Rows per connection id, sorted, from a table with a `conn` column.
std::vector<long long> rowsPerConnection(SqlConn& c, const std::string& table) {
  std::vector<long long> out;
  for (auto& row : c.rows("select count(*) from " + table + " group by conn order by 1"))
    out.push_back(std::stoll(row[0]));
  return out;
}

struct ModeCase {
  const char* name;
  const char* psmode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
class MultiWorkerLoop : public ::testing::TestWithParam<ModeCase> {};

// Every worker runs exactly LOOP passes: rows inserted = workers x loop, and
// the Total lines and main's summary say the same.
TEST_P(MultiWorkerLoop, RowsAndTotalsMatchWorkersTimesLoop) {
  std::string table = std::string("lp_loop_") + GetParam().name;
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, table, "id int auto_increment primary key, conn bigint",
                                 std::string("OPTION LOOP 25 PSMODE ") + GetParam().psmode +
                                     "\nBEGIN\ninsert into " + table +
                                     "(conn) values (connection_id());\n"
                                     "END\n",
                                 {"degree=3"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(rowsPerConnection(c, table), (std::vector<long long>{25, 25, 25}));

  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.totals.size(), 3u) << sr.r.out;
  for (const auto& t : p.totals) {
    EXPECT_EQ(t.tran, 25);
    EXPECT_EQ(t.qtps, 25);
    EXPECT_EQ(t.avg_us, t.ela_ms * 1000 / t.tran);
  }
  ASSERT_TRUE(p.main_total.present) << sr.r.out;
  EXPECT_EQ(p.main_total.tran, 75);
  EXPECT_EQ(p.main_total.qtps, 75);
  const auto* s = e2e::mainStmt(p, 1);
  ASSERT_NE(s, nullptr) << sr.r.out;
  EXPECT_EQ(s->exe, 75u);
  EXPECT_EQ(s->fail, 0u);
  EXPECT_EQ(s->rows, 75u);
  EXPECT_EQ(s->rows_per_exec, 1.0);
  // Nothing else but the banner lines: two of main's and two of every worker.
  EXPECT_EQ(p.unmatched.size(), 8u) << sr.r.out;
  for (const auto& l : p.unmatched) EXPECT_NE(l.find("tideload"), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Modes, MultiWorkerLoop,
                         ::testing::Values(ModeCase{"prepared", "ON"}, ModeCase{"text", "OFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

// COMMIT 5 over 12 passes: transactions of 5, 5 and the final commit's 2, and
// every row is visible after the run. Each pass records whether a transaction
// was already open when it began (a SET does not open one).
TEST(MultiWorkerEndToEnd, CommitCadenceAndFinalCommit) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(
      c, "lp_cadence", "id int auto_increment primary key, conn bigint, open int",
      "OPTION LOOP 12 TRAN ON COMMIT 5 TRANWAIT 10\nBEGIN\nset @open := @@in_transaction;\n"
      "insert into lp_cadence(conn, open) values (connection_id(), @open);\nEND\n",
      {"degree=2"});
  EXPECT_EQ(sr.r.status, 0);
  EXPECT_EQ(c.number("select count(*) from lp_cadence"), 24);
  std::map<std::string, std::string> pattern;
  for (auto& r : c.rows("select conn, open from lp_cadence order by id")) pattern[r[0]] += r[1];
  ASSERT_EQ(pattern.size(), 2u);
  for (auto& [conn, opens] : pattern)
    EXPECT_EQ(opens, "011110111101") << "connection " << conn;
}

struct ReconnCase {
  const char* name;
  const char* options;
  int loop;
  std::vector<long long> rows_per_connection;  // sorted
  int autocommit;                              // @@autocommit in every row
};
void PrintTo(const ReconnCase& c, std::ostream* os) { *os << c.name; }
class MultiWorkerReconnect : public ::testing::TestWithParam<ReconnCase> {};

// RECONN: a new connection after every pass, for text statements and for
// prepared ones, uncached (prepared before every execution) or cached (moved
// to every new connection); with TRAN after every commit pass instead, each
// new connection put back into transaction mode (autocommit off).
TEST_P(MultiWorkerReconnect, NewConnectionEveryPass) {
  const ReconnCase& cs = GetParam();
  std::string table = std::string("lp_reconn_") + cs.name;
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, table, "id int auto_increment primary key, conn bigint, ac int",
                                 "OPTION LOOP " + std::to_string(cs.loop) + " RECONN ON " + cs.options +
                                     "\nBEGIN\ninsert into " + table +
                                     "(conn, ac) values (connection_id(), @@autocommit);\nEND\n",
                                 {"degree=2"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from " + table), 2 * cs.loop);
  EXPECT_EQ(c.number("select count(*) from " + table + " where ac <> " + std::to_string(cs.autocommit)), 0);
  EXPECT_EQ(rowsPerConnection(c, table), cs.rows_per_connection) << sr.r.out;
  EXPECT_EQ(sr.r.out.find("EXECU-"), std::string::npos) << sr.r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MultiWorkerReconnect,
    ::testing::Values(ReconnCase{"text", "PSMODE OFF", 6, std::vector<long long>(12, 1), 1},
                      ReconnCase{"uncached", "PSMODE ON PSCACHE OFF", 6, std::vector<long long>(12, 1), 1},
                      ReconnCase{"cached", "PSMODE ON PSCACHE ON", 6, std::vector<long long>(12, 1), 1},
                      // 3 connections per worker, 5 passes each.
                      ReconnCase{"tran", "TRAN ON COMMIT 5", 15, std::vector<long long>(6, 5), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// GROUPS 2 with four workers: workers 2 and 4 are group 1, workers 1 and 3
// group 2. GROUP 1 runs in group 1 only, GROUP -1 everywhere but group 1,
// an entry without group everywhere.
TEST(MultiWorkerEndToEnd, WorkerGroupsPositiveAndNegative) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_groups", "w int, tag varchar(8)",
                                 "OPTION LOOP 3 GROUPS 2 PSMODE ON\nSTATIC w INTLIST {1,2,3,4}\nBEGIN\n"
                                 "GROUP 1 insert into lp_groups values (:w, 'pos1');\n"
                                 "GROUP -1 insert into lp_groups values (:w, 'neg1');\n"
                                 "insert into lp_groups values (:w, 'all');\nEND\n",
                                 {"degree=4"});
  EXPECT_EQ(sr.r.status, 0);
  auto rows = c.rows("select w, tag, count(*) from lp_groups group by w, tag order by w, tag");
  std::vector<std::vector<std::string>> want = {
      {"1", "all", "3"}, {"1", "neg1", "3"}, {"2", "all", "3"}, {"2", "pos1", "3"},
      {"3", "all", "3"}, {"3", "neg1", "3"}, {"4", "all", "3"}, {"4", "pos1", "3"}};
  EXPECT_EQ(rows, want) << sr.r.out;
}

// Two workers update two rows in opposite order inside transactions, so that
// they deadlock. The victim's transaction is rolled back by the server: its
// first update is lost and counts as a transaction that did not commit, so
// the rows hold exactly the successful updates less the lost ones.
TEST(MultiWorkerEndToEnd, DeadlockLosesTheTransactionAndSaysSo) {
  SqlConn c;
  c.exec("drop table if exists lp_deadlock");
  c.exec("create table lp_deadlock (id int primary key, v int) engine=InnoDB");
  c.exec("insert into lp_deadlock values (1, 0), (2, 0)");
  auto sr = runScript("OPTION LOOP 20 TIME 60 PSMODE ON TRAN ON COMMIT 1 GROUPS 2\nBEGIN\n"
                      "GROUP 1 update lp_deadlock set v = v + 1 where id = 1;\n"
                      "GROUP 2 update lp_deadlock set v = v + 1 where id = 2;\n"
                      "GROUP 1 SLEEP 100 update lp_deadlock set v = v + 1 where id = 2;\n"
                      "GROUP 2 SLEEP 100 update lp_deadlock set v = v + 1 where id = 1;\nEND\n",
                      {"degree=2"}, 120);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.totals.size(), 2u) << sr.r.out;
  long deadlocks = countOccurrences(sr.r.out, "EXECU-01213 : ");
  EXPECT_GE(deadlocks, 1) << "the workers never deadlocked:\n" << sr.r.out;
  EXPECT_EQ(p.totals[0].cfail + p.totals[1].cfail, deadlocks) << sr.r.out;
  long executed = 0;
  for (const auto& s : p.main_stmts) executed += s.exe;
  EXPECT_EQ(c.number("select sum(v) from lp_deadlock"), executed - deadlocks) << sr.r.out;
  EXPECT_NE(sr.r.err.find("transaction" + std::string(deadlocks == 1 ? "" : "s") + " did not commit"),
            std::string::npos)
      << sr.r.err;
}

// An execution failing with the case's FATAL code stops every worker after
// its current pass; each still writes its summary, and the workers that hit
// the code count in the exit status.
TEST(MultiWorkerEndToEnd, FatalErrorStopsEveryWorker) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(
      c, "lp_fatal", "id int primary key",
      "OPTION FATAL 1062 SKIP 0 WAIT 200 PSMODE ON\nBEGIN\ninsert into lp_fatal values (1);\nEND\n",
      {"degree=3", "time=60"}, 40);
  EXPECT_GE(sr.r.status, 1);
  EXPECT_LE(sr.r.status, 2);  // the worker that inserted the row never failed
  EXPECT_NE(sr.r.err.find("tideload: SQL01 failed "), std::string::npos) << sr.r.err;
  EXPECT_NE(sr.r.err.find(" (1062 Duplicate entry: "), std::string::npos) << sr.r.err;
  EXPECT_NE(sr.r.err.find("tideload: " + std::to_string(sr.r.status) +
                          " of 3 workers stopped on their fatal error code\n"),
            std::string::npos)
      << sr.r.err;
  EXPECT_TRUE(
      std::regex_search(sr.r.err, std::regex("^tideload: stopped at [0-9]+\\.[0-9] s: SQL01 failed with "
                                             "error 1062, the case's FATAL code\n")))
      << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from lp_fatal"), 1);
  EXPECT_GE(countOccurrences(sr.r.out, "EXECU-01062 : Duplicate entry"), 1) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  // Every worker writes its case summary; a worker that saw the stop before
  // its first pass has no Total line (it completed no pass).
  EXPECT_EQ(p.reports.size(), 3u) << sr.r.out;
  EXPECT_GE(p.totals.size(), 2u) << sr.r.out;
  ASSERT_TRUE(p.main_total.present);
  EXPECT_EQ(p.main_total.tran, e2e::sumTran(p));
  EXPECT_LT(p.main_total.tm, 20.0);  // the run's own clock: it did not go on for its time
}

// SIGINT while the workers run: each finishes its pass and writes its
// summary, main writes the process-wide summary, and the exit status is 0.
// The signal comes once every worker has left a row: each has run a pass.
TEST(MultiWorkerEndToEnd, SigintEndsTheRunWithEverySummary) {
  SqlConn c;
  c.exec("drop table if exists lp_sigint");
  c.exec("create table lp_sigint (id int auto_increment primary key, conn bigint)");
  std::string dir = scratchDir("sigint");
  writeFile(dir + "/case.tl",
            "OPTION WAIT 50\nBEGIN\ninsert into lp_sigint(conn) values (connection_id());\nEND\n");
  TideloadProcess run({"user=" + sandbox().conn, "query=case.tl", "degree=3", "time=60"}, dir);
  ASSERT_TRUE(waitUntil(
      [&] { return c.number("select count(distinct conn) from lp_sigint") == 3 || run.ended(); }, 60))
      << run.err();
  run.signal(SIGINT);
  RunResult r = run.wait(60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  auto p = parseOutput(r.out);
  ASSERT_EQ(p.totals.size(), 3u) << r.out;
  ASSERT_TRUE(p.main_total.present) << r.out;
  EXPECT_EQ(p.main_total.tran, e2e::sumTran(p));
  // Autocommit: every counted pass left its row.
  EXPECT_EQ(c.number("select count(*) from lp_sigint"), p.main_total.tran);
  for (const auto& t : p.totals) EXPECT_GT(t.tran, 0);
}

// time= on the command line replaces the script's TIME and ends the run at
// the first pass after it: the time is checked at every pass, so slow passes
// do not stretch the run.
TEST(MultiWorkerEndToEnd, CommandLineTimeEndsTheRun) {
  auto sr = runScript("OPTION TIME 1h WAIT 20 PSMODE ON\nBEGIN\nselect 1;\nEND\n",
                      {"degree=2", "time=2"}, 30);
  EXPECT_EQ(sr.r.status, 0);
  EXPECT_EQ(sr.r.err.find("stopped at"), std::string::npos) << "it ran its time: " << sr.r.err;
  auto p = parseOutput(sr.r.out);
  ASSERT_TRUE(p.main_total.present) << sr.r.out;
  EXPECT_GE(p.main_total.tm, 2.0);  // the run's own clock
  EXPECT_LT(p.main_total.tm, 20.0);
  ASSERT_EQ(p.totals.size(), 2u) << sr.r.out;
  for (const auto& t : p.totals) {
    EXPECT_GT(t.tran, 1);
    EXPECT_EQ(t.tran, t.qtps);
  }
}

// A statement that outlives the run time by more than the grace period is
// cancelled: the run ends, every worker writes its summary.
TEST(MultiWorkerEndToEnd, StatementOutlivingTheRunTimeIsCancelled) {
  auto sr = runScript("OPTION LOG w_%P.log\nBEGIN\nselect sleep(20);\nEND\n",
                      {"degree=2", "time=2", "grace=1"}, 40);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  for (int w = 1; w <= 2; w++) {
    std::string log = readFile(sr.dir + "/w_0000" + std::to_string(w) + ".log");
    auto p = parseOutput(log);
    EXPECT_EQ(p.totals.size(), 1u) << log;
    ASSERT_FALSE(p.reports.empty()) << log;
    ASSERT_EQ(p.reports.back().stmts.size(), 1u) << log;
    EXPECT_EQ(p.reports.back().stmts[0].fail, 1) << log;
  }
  auto p = parseOutput(sr.r.out);
  ASSERT_TRUE(p.main_total.present) << sr.r.out;
  // The run's own clock: the run time, the grace, and room to spare; far
  // from the 20 s the statements would have taken.
  EXPECT_LT(p.main_total.tm, 2.0 + 1.0 + 5.0);
}

// Passes of 0.5 s: the run time is checked before every pass, not every
// 51st. The run's own clock (tm=) says how long it ran: its 2 s, the pass
// under way then, and room for a slow machine.
TEST(MultiWorkerEndToEnd, SlowPassesEndAtTheRunTime) {
  auto sr = runScript("OPTION TIME 2\nBEGIN\nselect sleep(0.5);\nEND\n", {"degree=2"}, 30);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto p = parseOutput(sr.r.out);
  ASSERT_TRUE(p.main_total.present) << sr.r.out;
  EXPECT_GE(p.main_total.tm, 2.0);
  EXPECT_LT(p.main_total.tm, 2.0 + 0.5 + 1.0);
  ASSERT_EQ(p.totals.size(), 2u) << sr.r.out;
  for (const auto& t : p.totals) EXPECT_LE(t.tran, 5);
}

// LOG with %P: one file per worker, each with the banner and the worker's
// reports; standard output keeps only main's summary. More than 100 workers:
// the start is paced, every worker runs and is joined, and main's summary
// adds them all up.
TEST(MultiWorkerEndToEnd, LogFilePerWorker) {
  const int degree = 120;
  auto sr = runScript("OPTION LOOP 4 LOG w_%P.log\nBEGIN\nselect 1;\nEND\n", {"degree=120"}, 120);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.err, "");
  for (int w = 1; w <= degree; w++) {
    char name[32];
    snprintf(name, sizeof name, "/w_%05d.log", w);
    SCOPED_TRACE(name);
    std::string log = readFile(sr.dir + name);
    auto lines = splitLines(log);
    ASSERT_GE(lines.size(), 4u) << log;
    EXPECT_EQ(lines[0].rfind("tideload", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("tideload", 0), 0u) << lines[1];
    auto p = parseOutput(log);
    ASSERT_EQ(p.totals.size(), 1u) << log;
    EXPECT_EQ(p.totals[0].tran, 4);
    EXPECT_EQ(p.main_headers, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(sr.dir + "/w_00121.log"));
  auto p = parseOutput(sr.r.out);
  EXPECT_TRUE(p.totals.empty()) << sr.r.out;
  EXPECT_EQ(p.main_total.tran, 480);
  const auto* s = e2e::mainStmt(p, 1);
  ASSERT_NE(s, nullptr) << sr.r.out;  // the workers stored the case's statement count
  EXPECT_EQ(s->exe, 480u);
}

// LOG without %P: all workers share one file; no worker's lines are
// overwritten by another's, and every line is whole.
TEST(MultiWorkerEndToEnd, SharedLogFileKeepsEveryWorker) {
  const int degree = 8;
  auto sr = runScript("OPTION LOOP 10 LOG run.log\nBEGIN\nselect 1;\nEND\n", {"degree=8"});
  EXPECT_EQ(sr.r.status, 0);
  std::string log = readFile(sr.dir + "/run.log");
  auto p = parseOutput(log);
  EXPECT_EQ(p.totals.size(), static_cast<size_t>(degree)) << log;
  for (const auto& t : p.totals) EXPECT_EQ(t.tran, 10);
  EXPECT_EQ(p.reports.size(), static_cast<size_t>(degree)) << log;
  // Two banner lines per worker; every other line is a report line.
  EXPECT_EQ(p.unmatched.size(), 2u * degree) << log;
  for (const auto& l : p.unmatched) EXPECT_EQ(l.rfind("tideload", 0), 0u) << l;
}

// Case summaries, Total lines and main's summary of one run hold together:
// bucket lines add up to their statement line, percentages end at 100.00,
// per-execution and per-second figures follow from the counts, and main's
// figures are the sums of the workers'.
TEST(MultiWorkerEndToEnd, ReportArithmetic) {
  SqlConn c;
  c.exec("drop table if exists lp_arith");
  c.exec("drop table if exists lp_arith_src");
  c.exec("create table lp_arith (id int auto_increment primary key, v int)");
  c.exec("create table lp_arith_src (id int primary key)");
  c.exec("insert into lp_arith_src values (1), (2), (3)");
  auto sr = runScript(
      "OPTION LOOP 150 PSMODE ON RTUNIT 1 LOG w_%P.log NAME {arith case}\n"
      "DECLARE v INT 1 100\nBEGIN\nselect id from lp_arith_src;\n"
      "insert into lp_arith(v) values (:v);\nPSOFF select id from lp_arith_src where id < 3;\n"
      "END\n",
      {"degree=2"});
  EXPECT_EQ(sr.r.status, 0);
  EXPECT_EQ(c.number("select count(*) from lp_arith"), 300);

  unsigned long long exe_by_sql[4] = {0, 0, 0, 0};
  long tran = 0, qtps = 0, ela_ms = 0;
  for (int w = 1; w <= 2; w++) {
    SCOPED_TRACE("worker " + std::to_string(w));
    std::string log = readFile(sr.dir + "/w_0000" + std::to_string(w) + ".log");
    auto p = parseOutput(log);
    ASSERT_EQ(p.reports.size(), 1u) << log;  // the run is shorter than SHOW
    EXPECT_EQ(p.reports[0].title, "arith case");
    ASSERT_EQ(p.reports[0].stmts.size(), 3u) << log;
    const long rows_per_exec[4] = {0, 3, 1, 2};
    for (const auto& s : p.reports[0].stmts) {
      EXPECT_EQ(s.exe, 150);
      EXPECT_EQ(s.fail, 0);
      EXPECT_EQ(s.rows, 150 * rows_per_exec[s.sql]);
      EXPECT_LE(s.avg_us * s.exe, (s.ela_ms + 1) * 1000);
      EXPECT_GT((s.avg_us + 1) * s.exe, s.ela_ms * 1000);
      e2e::expectBucketsConsistent(s, static_cast<unsigned long long>(s.exe), 1);
      exe_by_sql[s.sql] += static_cast<unsigned long long>(s.exe);
    }
    ASSERT_EQ(p.totals.size(), 1u);
    const auto& t = p.totals[0];
    EXPECT_EQ(t.tran, 150);
    EXPECT_EQ(t.qtps, 450);
    EXPECT_EQ(t.avg_us, t.ela_ms * 1000 / t.tran);
    // Both rates come from one run time T: tran*1000/T and qtps*1000/T.
    EXPECT_NEAR(static_cast<double>(t.qtps_rate), t.tran_rate * 3.0, 3.0 + t.qtps_rate * 0.01);
    tran += t.tran;
    qtps += t.qtps;
    ela_ms += t.ela_ms;
  }

  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.main_headers, 1);
  ASSERT_EQ(p.main_stmts.size(), 3u) << sr.r.out;
  const double rows_per_exec[4] = {0, 3.0, 1.0, 2.0};
  for (const auto& s : p.main_stmts) {
    SCOPED_TRACE("SQL" + std::to_string(s.sql));
    EXPECT_EQ(s.exe, exe_by_sql[s.sql]);
    EXPECT_EQ(s.rows_per_exec, rows_per_exec[s.sql]);
    EXPECT_EQ(s.rows, static_cast<unsigned long long>(rows_per_exec[s.sql] * s.exe));
    // exe/s = exe * 1000 / E, with E known to 0.05 s from tm.
    double lo = s.exe * 1000.0 / ((s.tm + 0.05) * 1000.0);
    double hi = s.tm > 0.05 ? s.exe * 1000.0 / ((s.tm - 0.05) * 1000.0) : 1e18;
    EXPECT_GE(static_cast<double>(s.exe_rate), lo - 1);
    EXPECT_LE(static_cast<double>(s.exe_rate), hi);
    EXPECT_NEAR(s.ela_s, s.avg_us * s.exe / 1e6, 0.01 + s.exe / 1e6);
    e2e::expectBucketsConsistent(s, s.exe, 1);
  }
  ASSERT_TRUE(p.main_total.present);
  EXPECT_EQ(p.main_total.tran, tran);
  EXPECT_EQ(p.main_total.qtps, qtps);
  EXPECT_NEAR(p.main_total.ela_s, ela_ms / 1000.0, 0.006);
  EXPECT_EQ(p.main_total.avg_us, static_cast<long long>(ela_ms) * 1000 / tran);
}

// A statement of the worker's selection without one successful execution in
// a whole SHOW interval stops every worker at that interval report. A
// statement that only failed keeps its line, with exe=0, in every report.
// The run says why it stopped, and fails: it did not run for its time.
// (SHOW is at least 10 s, so this is the one long run of the suite.)
TEST(MultiWorkerEndToEnd, IdleEntryStopsTheRunAtTheIntervalReport) {
  auto sr = runScript(
      "OPTION SHOW 10 WAIT 100 PSMODE ON LOG w_%P.log\nBEGIN\nselect 1;\nRANDOM 0 select 2;\n"
      "PSOFF select * from lp_no_such_table;\nEND\n",
      {"degree=2", "time=60"}, 45);
  // The workers whose report found the idle statement; each counts.
  EXPECT_GE(sr.r.status, 1);
  EXPECT_LE(sr.r.status, 2);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(sr.r.err, m,
                        std::regex("^tideload: stopped at ([0-9]+\\.[0-9]) s: SQL0([23]) did not succeed "
                                   "once in the last 10 s interval \\(the idle rule\\)\n")))
      << sr.r.err;
  EXPECT_GE(std::stod(m[1]), 10.0);  // at the first interval report
  EXPECT_LT(std::stod(m[1]), 20.0);
  EXPECT_NE(
      sr.r.err.find("tideload: " + std::to_string(sr.r.status) + " of 2 workers stopped on the idle rule\n"),
      std::string::npos)
      << sr.r.err;
  int interval_reports = 0;
  for (int w = 1; w <= 2; w++) {
    SCOPED_TRACE("worker " + std::to_string(w));
    std::string log = readFile(sr.dir + "/w_0000" + std::to_string(w) + ".log");
    auto p = parseOutput(log);
    // The interval report (unless the other worker's report stopped this one
    // first) and the case summary.
    ASSERT_GE(p.reports.size(), 1u) << log;
    ASSERT_LE(p.reports.size(), 2u) << log;
    ASSERT_EQ(p.totals.size(), 1u) << log;
    // The idle entry never ran: no line. The failing one failed in every pass.
    for (const auto& r : p.reports) {
      EXPECT_EQ(r.title, "CASE SUMMARY");
      for (const auto& s : r.stmts) {
        EXPECT_TRUE(s.sql == 1 || s.sql == 3) << log;
        if (s.sql != 3) continue;
        EXPECT_EQ(s.exe, 0);
        EXPECT_EQ(s.fail, r.stmts[0].exe);
      }
    }
    if (p.reports.size() == 2) {
      interval_reports++;
      ASSERT_EQ(p.reports[0].stmts.size(), 2u) << log;
      EXPECT_EQ(p.reports[0].stmts[1].sql, 3);
      const auto& s = p.reports[0].stmts[0];
      EXPECT_GT(s.exe, 100);  // about 10 s of 10 ms passes
      e2e::expectBucketsConsistent(s, static_cast<unsigned long long>(s.exe), 1);
    }
  }
  EXPECT_GE(interval_reports, 1);
  auto p = parseOutput(sr.r.out);
  ASSERT_TRUE(p.main_total.present) << sr.r.out;
  EXPECT_LT(p.main_total.tm, 25.0);  // the run's own clock: stopped, not run for its 60 s
  const auto* s3 = e2e::mainStmt(p, 3);
  ASSERT_NE(s3, nullptr) << sr.r.out;
  EXPECT_EQ(s3->exe, 0u);
  EXPECT_GT(s3->fail, 200u);
}

// Every worker draws its own values, and seed= replays them: four workers
// insert :v from INT 1 1000001 with their number (a static list hands worker
// w the element w); each worker's sequence differs from the others', and a
// second run with the same seed inserts the very same sequences.
TEST(MultiWorkerEndToEnd, WorkersDrawTheirOwnValuesAndASeedReplaysThem) {
  SqlConn c;
  const std::string script =
      "OPTION LOOP 200 PSMODE ON\nSTATIC w INTLIST {1,2,3,4}\nDECLARE v INT 1 1000001\n"
      "BEGIN\ninsert into mw_seed(w, v) values (:w, :v);\nEND\n";
  auto sequences = [&](const std::vector<std::string>& extra, std::string* err) {
    auto sr =
        e2e::runOnFreshTable(c, "mw_seed", "id int auto_increment primary key, w int, v int", script, extra);
    EXPECT_EQ(sr.r.status, 0) << sr.r.err;
    *err = sr.r.err;
    std::map<int, std::vector<long long>> byWorker;
    for (auto& row : c.rows("select w, v from mw_seed order by id"))
      byWorker[std::stoi(row[0])].push_back(std::stoll(row[1]));
    return byWorker;
  };
  std::string err;
  auto first = sequences({"degree=4", "seed=12345", "progress=60"}, &err);
  EXPECT_NE(err.find("tideload: seed 12345\n"), std::string::npos) << err;
  ASSERT_EQ(first.size(), 4u);
  for (auto& [w, seq] : first) {
    ASSERT_EQ(seq.size(), 200u) << w;
    for (auto& [w2, seq2] : first) {
      if (w2 <= w) continue;
      EXPECT_NE(seq, seq2) << "workers " << w << " and " << w2;
    }
    // Values over the whole range, not a corner of it.
    EXPECT_GT(*std::max_element(seq.begin(), seq.end()), 900000) << w;
    EXPECT_LT(*std::min_element(seq.begin(), seq.end()), 100000) << w;
  }
  EXPECT_EQ(sequences({"degree=4", "seed=12345"}, &err), first);
  EXPECT_EQ(err.find("tideload: seed"), std::string::npos) << "the seed line comes with progress= only";
  auto other = sequences({"degree=4", "seed=54321"}, &err);
  EXPECT_NE(other, first);
}

// A signal stops the run: the run says when and why, and keeps its status
// (0: every worker ran). The signal comes once the first progress line shows
// that the run is under way.
TEST(MultiWorkerEndToEnd, ASignalSaysWhyTheRunStopped) {
  std::string dir = scratchDir("signal");
  writeFile(dir + "/case.tl", "OPTION WAIT 20 LOG w_%P.log\nBEGIN\nselect 1;\nEND\n");
  RunResult r = runTideload({"user=" + sandbox().conn, "query=case.tl", "degree=2", "time=60", "progress=1"},
                            60, dir, 0, SIGTERM, {}, 0, "progress t=");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("\ntideload: stopped at ([0-9]+\\.[0-9]) s: SIGTERM received\n")))
      << r.err;
  EXPECT_GE(std::stod(m[1]), 1.0);  // after the first progress interval
  EXPECT_LT(std::stod(m[1]), 50.0);
  EXPECT_EQ(countOccurrences(r.err, "tideload: stopped at"), 1) << r.err;
  EXPECT_TRUE(parseOutput(r.out).main_total.present) << r.out;
}

// report=summary: standard output holds main's summary alone, as a
// sysbench user expects it; the workers' reports go to their LOG files when
// the script names them, and nowhere otherwise. Without it, nothing changes.
TEST(MultiWorkerEndToEnd, ReportSummaryLeavesStandardOutputToMain) {
  SqlConn c;
  // A failing statement too: its error lines are the workers' as well.
  const std::string body =
      "BEGIN\ninsert into lp_summary values (1);\nPSOFF select * from lp_no_such_table;\nEND\n";
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log ? "with LOG" : "without LOG");
    const std::string script = std::string("OPTION LOOP 20") + (log ? " LOG w_%P.log" : "") + "\n" + body;
    auto sr = e2e::runOnFreshTable(c, "lp_summary", "id int", script, {"degree=3", "report=summary"});
    EXPECT_EQ(sr.r.status, 0) << sr.r.err;
    auto p = parseOutput(sr.r.out);
    EXPECT_TRUE(p.reports.empty() && p.totals.empty()) << sr.r.out;
    EXPECT_EQ(p.main_headers, 1) << sr.r.out;
    ASSERT_TRUE(p.main_total.present) << sr.r.out;
    EXPECT_EQ(p.main_total.tran, 60);
    EXPECT_EQ(p.unmatched.size(), 2u) << sr.r.out;  // main's two banner lines, nothing of the workers
    EXPECT_EQ(sr.r.out.find("EXECU-"), std::string::npos) << sr.r.out;
    EXPECT_NE(sr.r.err.find("tideload: SQL02 failed 60 of 60 executions (1146 No such table: 60)\n"),
              std::string::npos)
        << sr.r.err;
    EXPECT_EQ(c.number("select count(*) from lp_summary"), 60);
    for (int w = 1; w <= 3; w++) {
      std::string name = sr.dir + "/w_0000" + std::to_string(w) + ".log";
      if (!log) {
        EXPECT_FALSE(std::filesystem::exists(name));
        continue;
      }
      std::string text = readFile(name);
      auto wp = parseOutput(text);
      ASSERT_EQ(wp.reports.size(), 1u) << text;  // the case summary
      ASSERT_EQ(wp.totals.size(), 1u) << text;
      EXPECT_EQ(wp.totals[0].tran, 20);
      EXPECT_EQ(countOccurrences(text, "EXECU-01146 : "), 20) << text;
    }
  }
  // Without report=summary, the workers' reports are on standard output, as always.
  auto sr = e2e::runOnFreshTable(c, "lp_summary", "id int", "OPTION LOOP 20\n" + body, {"degree=3"});
  auto p = parseOutput(sr.r.out);
  EXPECT_EQ(p.reports.size(), 3u) << sr.r.out;
  EXPECT_EQ(p.totals.size(), 3u) << sr.r.out;
  EXPECT_EQ(countOccurrences(sr.r.out, "EXECU-01146 : "), 60) << sr.r.out;
}

// A sequence starts at its minimum, in every worker's share: each worker's
// first pass takes the first value of its share, and every value comes once
// before any comes again.
TEST(MultiWorkerEndToEnd, SequencesStartAtTheirMinimum) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(
      c, "lp_seq_start", "conn bigint, id int, big bigint",
      "OPTION LOOP 7 PSMODE ON\nDECLARE\n  id SEQ 1 10\n  big BIGSEQ 5000000001 5000000010\n"
      "BEGIN\ninsert into lp_seq_start values (connection_id(), :id, :big);\nEND\n",
      {"degree=2"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto rows = c.rows(
      "select group_concat(id order by id), group_concat(big - 5000000000 order by id) "
      "from lp_seq_start group by conn order by min(id)");
  ASSERT_EQ(rows.size(), 2u);
  // Seven passes over shares of five: 1 to 5, then 1 and 2 again.
  EXPECT_EQ(rows[0][0], "1,1,2,2,3,4,5");
  EXPECT_EQ(rows[0][1], "1,1,2,2,3,4,5");
  EXPECT_EQ(rows[1][0], "6,6,7,7,8,9,10");
  EXPECT_EQ(rows[1][1], "6,6,7,7,8,9,10");
}

}  // namespace

// A host list with two databases on the same server: consecutive workers take
// consecutive entries, every worker passes the barrier, prints its banner and
// runs its passes on its own entry's database.
TEST(MultiWorkerEndToEnd, HostListSpreadsWorkersOverItsEntries) {
  const Sandbox& sb = sandbox();
  SqlConn c;
  std::string entry = "127.0.0.1:" + std::to_string(sb.port) + ":";
  std::string hosts = sb.user + "/" + sb.password + "@" + entry + sb.db + "," + entry + sb.db2;
  auto sr =
      e2e::runOnFreshTable(c, "lp_hosts", "id int auto_increment primary key, db varchar(64), conn bigint",
                           "OPTION LOOP 3\nBEGIN\ninsert into " + sb.db +
                               ".lp_hosts(db, conn) values (database(), connection_id());\nEND\n",
                           {"degree=4", "user=" + hosts});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto per_db = c.rows("select db, count(*), count(distinct conn) from lp_hosts group by db order by db");
  ASSERT_EQ(per_db.size(), 2u) << sr.r.out;
  EXPECT_EQ(per_db[0], (std::vector<std::string>{sb.db, "6", "2"}));
  EXPECT_EQ(per_db[1], (std::vector<std::string>{sb.db2, "6", "2"}));
  auto p = parseOutput(sr.r.out);
  EXPECT_EQ(p.totals.size(), 4u) << sr.r.out;
  EXPECT_EQ(p.main_total.tran, 12);
  // Two banner lines of main's summary and two of every worker.
  EXPECT_EQ(p.unmatched.size(), 10u) << sr.r.out;
  EXPECT_EQ(sr.r.out.find(sb.password), std::string::npos);
}
