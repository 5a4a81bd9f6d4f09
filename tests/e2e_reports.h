// Helpers of the end-to-end tests: running a script through the real binary
// and reading the report lines and results document it writes back into
// numbers, and the passes an open loop's schedule holds, rebuilt from its
// seed.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "schedule.h"

namespace e2e {

// A results document (json=); one that does not parse fails the test and
// shows its beginning.
inline nlohmann::json readJson(const std::string& path) {
  std::string text = readFile(path);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << path << ":\n" << text.substr(0, 2000);
  return j;
}

// Writes `script` into a fresh scratch directory and runs it there with the
// sandbox connection and the extra command-line arguments; a run that had to
// be killed fails the test.
struct ScriptRun {
  std::string dir;
  RunResult r;
};

inline ScriptRun runScript(const std::string& script, const std::vector<std::string>& extra,
                           int timeout_sec = 30, int signal_after_ms = 0, int sig = 0) {
  ScriptRun sr;
  sr.dir = scratchDir("run");
  std::string path = sr.dir + "/case.tl";
  writeFile(path, script);
  std::vector<std::string> args = {"user=" + sandbox().conn, "query=" + path};
  args.insert(args.end(), extra.begin(), extra.end());
  sr.r = runTideload(args, timeout_sec, sr.dir, signal_after_ms, sig);
  EXPECT_FALSE(sr.r.timed_out) << "the run had to be killed";
  return sr;
}

// The prologue of most end-to-end tests: a fresh table (dropped and created
// again), then the script's run, which must end by itself.
inline ScriptRun runOnFreshTable(SqlConn& c, const std::string& table, const std::string& columns,
                                 const std::string& script, const std::vector<std::string>& extra,
                                 int timeout_sec = 30, int signal_after_ms = 0, int sig = 0) {
  c.exec("drop table if exists " + table);
  c.exec("create table " + table + " (" + columns + ")");
  return runScript(script, extra, timeout_sec, signal_after_ms, sig);
}

#define E2E_STAMP "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "

// A worker's Total line.
struct WorkerTotal {
  long tran, tran_rate, qtps, qtps_rate, ela_ms, avg_us;
  long cfail;  // commits that failed (0 when the line does not say)
};
// A statement line of a worker report, with its bucket lines.
struct Bucket {
  long edge_ms, exec, ela_ms, avg_us;
  double pct, cum;
};
struct WorkerStmt {
  int sql;
  long exe, fail, rows, ela_ms, avg_us;
  std::vector<Bucket> buckets;
};
// One report (interval report or case summary) of a worker: the statements
// written after one header line.
struct WorkerReport {
  std::string title;
  std::vector<WorkerStmt> stmts;
};

struct MainStmt {
  int sql;
  double tm;
  unsigned long long exe, exe_rate, fail, rows;
  double rows_per_exec, ela_s;
  unsigned long long avg_us;
  std::vector<Bucket> buckets;
};
struct MainTotal {
  bool present = false;
  double tm;
  long long tran, tran_rate, qtps, qtps_rate;
  double ela_s;
  long long avg_us;
};

// Everything one stream of output holds. Worker reports are kept in the order
// they were written; with several workers on one stream they interleave by
// whole lines, so tests that parse bucket lines give each worker its own log.
struct Parsed {
  std::vector<WorkerReport> reports;
  std::vector<WorkerTotal> totals;
  std::vector<MainStmt> main_stmts;
  MainTotal main_total;
  int main_headers = 0;
  std::vector<std::string> unmatched;  // lines of no known report shape
};

inline Parsed parseOutput(const std::string& text) {
  static const std::regex header("^" E2E_STAMP "=+ (.*) =+$");
  static const std::regex wstmt("^" E2E_STAMP
                                "SQL(\\d\\d)  exe=(\\d+) fail=(\\d+) row=(\\d+) ela=(\\d+) ms "
                                "avg=(\\d+) us$");
  static const std::regex wbucket("^" E2E_STAMP
                                  "SQL(\\d\\d)  +(\\d+) ms  exec= *(\\d+), ela= *(\\d+) ms, avg= "
                                  "*(\\d+) us, pct= *([0-9.]+), *([0-9.]+)$");
  static const std::regex wtotal("^" E2E_STAMP
                                 "Total  tran=(\\d+)=(\\d+)/s, qtps=(\\d+)=(\\d+)/s, ela=(\\d+) ms, "
                                 "avg=(\\d+) us(?: cfail=(\\d+))?$");
  static const std::regex mheader("^" E2E_STAMP " =+ CASE SUMMARY =+$");
  static const std::regex mstmt("^" E2E_STAMP
                                " SQL(\\d\\d) tm=([0-9.]+)s exe=(\\d+)=(\\d+)/s f=(\\d+) "
                                "row=(\\d+)=([0-9.]+)/e ela=([0-9.]+)s avg=(\\d+)us$");
  static const std::regex mbucket("^" E2E_STAMP
                                  " SQL(\\d\\d) +(\\d+) ms  exec= *(\\d+), ela= *(\\d+) ms, avg= "
                                  "*(\\d+) us, pct= *([0-9.]+)%, +([0-9.]+)%$");
  static const std::regex mtotal("^" E2E_STAMP
                                 " Total tm=([0-9.]+)s tran=(\\d+)=(\\d+)/s, qtps=(\\d+)=(\\d+)/s, "
                                 "ela=([0-9.]+)s, avg=(\\d+)us$");
  Parsed p;
  std::smatch m;
  auto L = [&](int i) { return std::stol(m[i].str()); };
  auto U = [&](int i) { return std::stoull(m[i].str()); };
  auto D = [&](int i) { return std::stod(m[i].str()); };
  for (const std::string& line : splitLines(text)) {
    if (std::regex_match(line, m, mheader)) {
      p.main_headers++;
    } else if (std::regex_match(line, m, header)) {
      p.reports.push_back({m[1].str(), {}});
    } else if (std::regex_match(line, m, wstmt)) {
      if (p.reports.empty()) p.reports.push_back({"", {}});
      p.reports.back().stmts.push_back(
          {static_cast<int>(L(1)), L(2), L(3), L(4), L(5), L(6), {}});
    } else if (std::regex_match(line, m, wbucket)) {
      if (p.reports.empty() || p.reports.back().stmts.empty()) {
        p.unmatched.push_back(line);
        continue;
      }
      p.reports.back().stmts.back().buckets.push_back({L(2), L(3), L(4), L(5), D(6), D(7)});
    } else if (std::regex_match(line, m, wtotal)) {
      p.totals.push_back({L(1), L(2), L(3), L(4), L(5), L(6), m[7].matched ? L(7) : 0});
    } else if (std::regex_match(line, m, mstmt)) {
      p.main_stmts.push_back({static_cast<int>(L(1)), D(2), U(3), U(4), U(5), U(6), D(7), D(8),
                              U(9), {}});
    } else if (std::regex_match(line, m, mbucket)) {
      if (p.main_stmts.empty()) {
        p.unmatched.push_back(line);
        continue;
      }
      p.main_stmts.back().buckets.push_back({L(2), L(3), L(4), L(5), D(6), D(7)});
    } else if (std::regex_match(line, m, mtotal)) {
      p.main_total = {true, D(1), static_cast<long long>(U(2)), static_cast<long long>(U(3)),
                      static_cast<long long>(U(4)), static_cast<long long>(U(5)), D(6),
                      static_cast<long long>(U(7))};
    } else {
      p.unmatched.push_back(line);
    }
  }
  return p;
}

// Main's summary without a statement or a Total line.
inline bool summaryHeaderOnly(const Parsed& p) {
  return p.main_headers == 1 && p.main_stmts.empty() && !p.main_total.present;
}

inline const MainStmt* mainStmt(const Parsed& p, int sql) {
  for (const auto& s : p.main_stmts)
    if (s.sql == sql) return &s;
  return nullptr;
}

inline long sumTran(const Parsed& p) {
  long n = 0;
  for (const auto& t : p.totals) n += t.tran;
  return n;
}

// Checks the arithmetic that ties a statement line to its bucket lines: the
// bucket counts add up, every percentage is the bucket's share and the
// cumulative one ends at 100.00.
template <typename Stmt>
void expectBucketsConsistent(const Stmt& s, unsigned long long exe, long rtunit) {
  SCOPED_TRACE("SQL" + std::to_string(s.sql));
  ASSERT_FALSE(s.buckets.empty());
  unsigned long long sum = 0;
  long last_edge = 0;
  for (const Bucket& b : s.buckets) {
    EXPECT_GT(b.exec, 0);
    EXPECT_GT(b.edge_ms, last_edge);
    EXPECT_EQ(b.edge_ms % rtunit, 0);
    last_edge = b.edge_ms;
    sum += static_cast<unsigned long long>(b.exec);
    EXPECT_NEAR(b.pct, 100.0 * b.exec / static_cast<double>(exe), 0.006);
    EXPECT_NEAR(b.cum, 100.0 * sum / static_cast<double>(exe), 0.006);
    // A bucket labelled e holds latencies below e ms (the last one also longer).
    if (b.edge_ms < 512 * rtunit) {
      EXPECT_LT(b.avg_us, b.edge_ms * 1000);
    }
    EXPECT_GE(b.avg_us, (b.edge_ms - rtunit) * 1000);
    // ela (ms) and avg (us) are two floors of the same summed latency.
    EXPECT_LE(b.avg_us * b.exec, (b.ela_ms + 1) * 1000);
    EXPECT_GT((b.avg_us + 1) * b.exec, b.ela_ms * 1000);
  }
  EXPECT_EQ(sum, exe);
  EXPECT_EQ(s.buckets.back().cum, 100.0);
}

// The passes due to workers `first` … `first + workers − 1` of a fleet of
// `degree` at `rate` with `kind`, rebuilt from the seed as each worker's
// schedule holds them: in the warm-up, and in the `seconds` after it.
struct DuePasses {
  uint64_t warmup = 0, measured = 0;
};
inline DuePasses duePasses(ScheduleKind kind, uint64_t seed, double rate, uint32_t first, uint32_t workers,
                           uint32_t degree, int warmup_s, int seconds) {
  const MonoTime anchor = monoTimeOf(1000000000);
  const MonoTime warm_end = anchor + std::chrono::seconds{warmup_s};
  const MonoTime end = warm_end + std::chrono::seconds{seconds};
  DuePasses due;
  for (uint32_t w = first; w < first + workers; w++) {
    PassSchedule s;
    startSchedule(&s, kind, rate, w, degree, anchor, end, Nanos64::zero(), scheduleStream(seed, w));
    due.warmup += stepScheduleTo(&s, warm_end);
    due.measured += stepScheduleTo(&s, end);
  }
  return due;
}

// An open loop's results account for every pass due in the measured time
// once: passes + skipped + behind is `due`; the intervals' passes and skips
// add up to the totals, and the last interval holds the run's behind.
inline void expectEveryPassAccounted(const nlohmann::json& doc, uint64_t due) {
  const uint64_t passes = doc["total"]["passes"], skipped = doc["schedule"]["skipped"],
                 behind = doc["schedule"]["behind"];
  EXPECT_EQ(passes + skipped + behind, due)
      << passes << " passes, " << skipped << " skipped, " << behind << " behind";
  uint64_t iv_passes = 0, iv_skipped = 0;
  for (const nlohmann::json& iv : doc["intervals"]) {
    iv_passes += iv["passes"].get<uint64_t>();
    iv_skipped += iv["skipped"].get<uint64_t>();
  }
  EXPECT_EQ(iv_passes, passes);
  EXPECT_EQ(iv_skipped, skipped);
  ASSERT_FALSE(doc["intervals"].empty());
  EXPECT_EQ(doc["intervals"].back()["behind"].get<uint64_t>(), behind);
}

}  // namespace e2e
