// The example scripts run end to end against the sandbox server: every
// statement entry of each script executes, without failures or error lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "db_loop.h"
#include "db_script.h"
#include "e2e_reports.h"
#include "harness.h"

namespace {

std::string sourceDir() {
  const char* src = getenv("TIDELOAD_SOURCE_DIR");
  return src ? src : "";
}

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
    TESTCASE* tc = getTestCase(script.c_str(), 2, 1);
    ASSERT_NE(tc, nullptr);
    auto p = e2e::parseOutput(r.out);
    for (uint32_t k = 0; k < tc->count; ++k) {
      uint32_t kind = tc->dmls[k].sqltype;
      if (kind != SQL_PREPARED && kind != SQL_TEXT) continue;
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
  EXPECT_EQ(r.err, "");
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
