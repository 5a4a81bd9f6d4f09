// The example scripts run end to end against the sandbox server: every
// statement entry of each script executes, without failures or error lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e_reports.h"
#include "harness.h"
#include "loop.h"
#include "script.h"

namespace {

TEST(ExamplesRun, EveryStatementOfEveryExampleRuns) {
  const Sandbox& sb = sandbox();
  ASSERT_FALSE(sourceDir().empty());
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sourceDir() + "/examples")) {
    const std::string path = entry.path().string();
    // demo.tl needs the schema that scripts/demo.sh loads first.
    if (entry.path().extension() != ".tl" || entry.path().stem() == "demo") continue;
    SCOPED_TRACE(path);
    ++seen;
    const std::string dir = scratchDir("example_" + entry.path().stem().string());
    RunResult r = runTideload({"user=" + sb.conn, "query=" + path, "degree=2", "time=3"}, 90, dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;

    // Worker reports go to standard output or to the script's log files.
    std::string reports = r.out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) reports += readFile(f.path().string());
    EXPECT_EQ(reports.find("PARSE-"), std::string::npos) << reports.substr(0, 2000);
    EXPECT_EQ(reports.find("EXECU-"), std::string::npos) << reports.substr(0, 2000);
    EXPECT_EQ(reports.find("FETCH-"), std::string::npos) << reports.substr(0, 2000);

    const std::string script = readFile(path);
    TESTCASE* tc = getTestCase(script.c_str(), 2, 1, randomStreamFor(1, 1));
    ASSERT_NE(tc, nullptr);
    auto p = e2e::parseOutput(r.out);
    for (uint32_t k = 0; k < tc->count; ++k) {
      StatementKind kind = tc->dmls[k].sqltype;
      if (kind != StatementKind::Prepared && kind != StatementKind::Text) continue;
      SCOPED_TRACE("SQL" + std::to_string(k + 1) + ": " + tc->dmls[k].query);
      const auto* line = e2e::mainStmt(p, static_cast<int>(k + 1));
      ASSERT_NE(line, nullptr) << r.out;
      EXPECT_GT(line->exe, 0u);
      EXPECT_EQ(line->fail, 0u);
    }
    releaseTestCase(tc);
    freeTestCase(tc);
  }
  EXPECT_GE(seen, 4);
}

}  // namespace

namespace {

// The README's short example, as the README shows it.
std::string readmeExample() {
  std::string readme = readFile(sourceDir() + "/README.md");
  size_t at = readme.find("## A short example");
  size_t open = readme.find("```\n", at);
  size_t close = readme.find("```\n", open + 4);
  if (at == std::string::npos || open == std::string::npos || close == std::string::npos) return "";
  return readme.substr(open + 4, close - open - 4);
}

// The README's short example runs against the tables it names, without a
// warning, and every order gets the price its SETVAR captured.
TEST(ExamplesRun, TheReadmeExampleRuns) {
  ASSERT_FALSE(sourceDir().empty());
  std::string script = readmeExample();
  ASSERT_NE(script.find("SETVAR"), std::string::npos) << script;
  SqlConn c;
  c.exec("drop table if exists item");
  c.exec("drop table if exists orders");
  c.exec("create table item (id int primary key, price double not null, stock int not null)");
  c.exec("insert into item select seq, seq / 100, 1000000 from seq_1_to_100000");
  c.exec("create table orders (item_id int, qty int, price double, note varchar(64))");
  std::string dir = scratchDir("readme");
  writeFile(dir + "/orders.tl", script);
  RunResult r =
      runTideload({"user=" + sandbox().conn, "query=orders.tl", "degree=2", "time=2", "report=summary"}, 60, dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard error holds the closing line alone.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("summary t=[0-9.]+ passes=[1-9]\\d* pass/s=[0-9.]+ stmt/s=[0-9.]+ err/s=0\\.0 "
                        "pass_p50=\\d+us pass_p95=\\d+us pass_p99=\\d+us pass_max=\\d+us\n")))
      << r.err;
  // As the README runs it: main's summary alone on standard output.
  auto p = e2e::parseOutput(r.out);
  EXPECT_TRUE(p.reports.empty() && p.totals.empty()) << r.out;
  EXPECT_TRUE(p.main_total.present) << r.out;
  EXPECT_GT(c.number("select count(*) from orders"), 10);
  EXPECT_EQ(c.number("select count(*) from orders where price is null"), 0);
  EXPECT_EQ(c.number("select count(*) from orders o join item i on i.id = o.item_id where o.price <> i.price"), 0);
  EXPECT_EQ(c.number("select count(*) from orders where qty not between 1 and 9 or length(note) not between 8 and 31"),
            0);
  c.exec("drop table item");
  c.exec("drop table orders");
}

}  // namespace

namespace {

// The sysbench workloads of examples/sysbench, run by name with their
// parameters as a sysbench user runs them: the loader makes sbtest1 to
// sbtest4 (define=tables=4) with sysbench's schema and value shapes, two
// workers per table; each workload runs against them with two workers per
// table, and the row counts hold: the reads and oltp_write_only's delete +
// insert keep every table at its ids 1 to 10000, oltp_insert adds exactly
// the rows it inserted. The cleanup drops them again.
const int kTables = 4;
const long long kRows = 10000;

long long tableCount(SqlConn& c) {
  return c.number(
      "select count(*) from information_schema.tables where table_schema = database() and table_name like "
      "'sbtest%'");
}

// Rows of sbtest1 .. sbtest4 together.
long long rowsOfAll(SqlConn& c) {
  long long n = 0;
  for (int t = 1; t <= kTables; t++) n += c.number("select count(*) from sbtest" + std::to_string(t));
  return n;
}

// Each table holds exactly the ids 1 to 10000, and every c and pad has
// sysbench's shape: eleven digits in groups joined by dashes. Loaded k lie
// within the table's size (the index updates of the workloads raise them).
void expectSysbenchTables(SqlConn& c, bool loaded) {
  for (int t = 1; t <= kTables; t++) {
    const std::string table = "sbtest" + std::to_string(t);
    SCOPED_TRACE(table);
    EXPECT_EQ(c.rows("select count(*), count(distinct id), min(id), max(id) from " + table),
              (std::vector<std::vector<std::string>>{{"10000", "10000", "1", "10000"}}));
    if (loaded) {
      EXPECT_EQ(c.number("select count(*) from " + table + " where k not between 1 and 10000"), 0);
    }
    EXPECT_EQ(c.number("select count(*) from " + table +
                       " where c not regexp '^([0-9]{11}-){9}[0-9]{11}$' or pad not regexp '^([0-9]{11}-){4}[0-9]{11}$'"),
              0);
  }
}

struct WorkloadRun {
  RunResult r;
  e2e::Parsed p;
  nlohmann::json doc;
};

WorkloadRun runWorkload(const std::string& name, const std::vector<std::string>& extra) {
  WorkloadRun w;
  const std::string dir = scratchDir("sysbench_" + name);
  std::vector<std::string> args = {"user=" + sandbox().conn, "query=" + name, "json=results.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  w.r = runTideload(args, 240, dir);
  EXPECT_FALSE(w.r.timed_out);
  EXPECT_EQ(w.r.status, 0) << w.r.err;
  EXPECT_EQ(w.r.out.find("PARSE-"), std::string::npos) << w.r.out.substr(0, 2000);
  w.p = e2e::parseOutput(w.r.out);
  w.doc = nlohmann::json::parse(readFile(dir + "/results.json"), nullptr, false);
  EXPECT_TRUE(w.doc.is_object());
  return w;
}

// Every statement ran; what failed is only what concurrent transactions on
// one table may meet: a deadlock rolls a transaction back, and the insert of
// a delete that was rolled back then finds its key (a duplicate).
void expectEveryStatementRan(const WorkloadRun& w) {
  ASSERT_TRUE(w.doc.is_object());
  for (const auto& st : w.doc["statements"]) {
    SCOPED_TRACE("SQL" + std::to_string(st["sql"].get<int>()) + " " + st["text"].get<std::string>());
    const auto exec = st["exec"].get<unsigned long long>(), fail = st["fail"].get<unsigned long long>();
    EXPECT_GT(exec, 0u);
    EXPECT_LE(fail * 100, exec) << st["errors"].dump();
    for (const char* phase : {"execute", "fetch", "prepare"})
      for (const auto& [code, count] : st["errors"][phase].items())
        EXPECT_TRUE(code == "1213" || code == "1062") << phase << " " << code << ": " << count;
  }
}

TEST(SysbenchExamples, TheLoaderFillsTheTablesAndEveryWorkloadKeepsItsRowCount) {
  ASSERT_FALSE(sourceDir().empty());
  SqlConn c;
  // Whatever an earlier run left: the cleanup script drops it.
  c.exec("create table if not exists sbtest7 (id int)");
  WorkloadRun cleanup = runWorkload("oltp_cleanup", {});
  EXPECT_EQ(tableCount(c), 0);

  // Two workers per table, each 50 inserts of 100 rows; each worker creates
  // its table once, in its first pass.
  const std::string tables = "define=tables=" + std::to_string(kTables);
  WorkloadRun load = runWorkload("oltp_prepare", {"degree=" + std::to_string(2 * kTables), tables});
  expectEveryStatementRan(load);
  const auto* create = e2e::mainStmt(load.p, 1);
  const auto* insert = e2e::mainStmt(load.p, 2);
  ASSERT_NE(create, nullptr) << load.r.out;
  ASSERT_NE(insert, nullptr) << load.r.out;
  EXPECT_EQ(create->exe, 2u * kTables);
  EXPECT_EQ(insert->exe, 100u * kTables);
  EXPECT_EQ(insert->fail, 0u);
  EXPECT_EQ(tableCount(c), kTables);
  expectSysbenchTables(c, true);
  // Random values, as sysbench's: hardly a c repeats, and k is drawn from
  // sysbench's special distribution by default: three in four from the
  // middle 1 % of the ids.
  EXPECT_GT(c.number("select count(distinct c) from sbtest1"), kRows - 5);
  const long long hot = c.number("select count(*) from sbtest2 where k between 4951 and 5051");
  EXPECT_GT(hot, kRows * 70 / 100);
  EXPECT_LT(hot, kRows * 82 / 100);
  EXPECT_EQ(c.number("select count(*) from information_schema.statistics where table_schema = database() and "
                     "table_name = 'sbtest3' and index_name = 'k_3' and column_name = 'k'"),
            1);

  // Two workers per table; the reads and the delete + insert pairs keep
  // every table as it was, the updates keep the shapes.
  for (const char* name : {"oltp_point_select", "oltp_read_only", "oltp_read_write", "oltp_write_only"}) {
    SCOPED_TRACE(name);
    WorkloadRun w = runWorkload(name, {"degree=" + std::to_string(2 * kTables), "time=3", tables});
    expectEveryStatementRan(w);
    expectSysbenchTables(c, false);
  }

  // oltp_insert adds one row per successful insert, no more and no fewer.
  const long long before = rowsOfAll(c);
  WorkloadRun ins = runWorkload("oltp_insert", {"degree=" + std::to_string(2 * kTables), "time=3", tables});
  expectEveryStatementRan(ins);
  const auto* added = e2e::mainStmt(ins.p, 1);
  ASSERT_NE(added, nullptr) << ins.r.out;
  EXPECT_GT(added->exe, 0u);
  EXPECT_EQ(rowsOfAll(c) - before, static_cast<long long>(added->exe));
  EXPECT_EQ(c.number("select count(*) from sbtest4 where c not regexp '^([0-9]{11}-){9}[0-9]{11}$'"), 0);

  runWorkload("oltp_cleanup", {});
  EXPECT_EQ(tableCount(c), 0);
}

}  // namespace
