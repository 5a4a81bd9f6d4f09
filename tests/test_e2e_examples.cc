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
