// End-to-end runs of the real binary with one worker against the real server:
// the kinds of entries, sampling, pauses and breaks, preparation modes, result
// capture, value files, error lines and parameter lines.
#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "e2e_reports.h"
#include "harness.h"

using e2e::parseOutput;
using e2e::runScript;

namespace {

// Every kind of entry in one pass: transactions (read-write and read-only),
// commits, prepared and text statements, a break that never fires. Only the
// prepared and text statements show in the reports.
TEST(EndToEndLoop, EveryKindOfEntry) {
  SqlConn c;
  auto sr =
      e2e::runOnFreshTable(c, "lp_kinds", "id int auto_increment primary key, tag varchar(8), ro int",
                           "OPTION LOOP 4 PSMODE ON TRAN OFF\nBEGIN\n"
                           "start transaction;\n"                                                    // 1
                           "insert into lp_kinds(tag) values ('prep');\n"                            // 2
                           "commit;\n"                                                               // 3
                           "start readonly;\n"                                                       // 4
                           "select count(*) from lp_kinds;\n"                                        // 5
                           "COMMIT;\n"                                                               // 6
                           "break;\n"                                                                // 7
                           "start;\n"                                                                // 8
                           "PSOFF insert into lp_kinds(tag, ro) values ('text', @@tx_read_only);\n"  // 9
                           "commit;\nEND\n",                                                         // 10
                           {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from lp_kinds where tag = 'prep'"), 4);
  EXPECT_EQ(c.number("select count(*) from lp_kinds where tag = 'text' and ro = 0"), 4);
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.reports.size(), 1u) << sr.r.out;
  std::vector<int> sqls;
  for (auto& s : p.reports[0].stmts) sqls.push_back(s.sql);
  EXPECT_EQ(sqls, (std::vector<int>{2, 5, 9})) << sr.r.out;
  ASSERT_EQ(p.totals.size(), 1u);
  EXPECT_EQ(p.totals[0].tran, 4);
  EXPECT_EQ(p.totals[0].qtps, 12);
}

// A read-only transaction really is one: a write inside it fails, and the
// failing text statement says so and keeps its line in the reports.
TEST(EndToEndLoop, ReadOnlyTransactionRefusesWrites) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_ro", "id int",
                                 "OPTION LOOP 3\nBEGIN\nstart readonly;\ninsert into lp_ro values (1);\n"
                                 "commit;\nEND\n",
                                 {});
  EXPECT_EQ(c.number("select count(*) from lp_ro"), 0);
  auto p = parseOutput(sr.r.out);
  const auto* s = e2e::mainStmt(p, 2);
  ASSERT_NE(s, nullptr) << sr.r.out;
  EXPECT_EQ(s->exe, 0u);
  EXPECT_EQ(s->fail, 3u);
  EXPECT_EQ(countOccurrences(sr.r.out, "EXECU-01792 : "), 3) << sr.r.out;
}

// Sampling: RANDOM 30 runs in about 30 % of the passes, a break with RANDOM 50
// ends about half the passes before the statement after it, RANDOM 0 (almost)
// never runs. Bounds are five standard deviations wide.
TEST(EndToEndLoop, SamplingAndBreakPercentages) {
  const int passes = 3000;
  auto sr = runScript("OPTION LOOP 3000 PSMODE ON\nBEGIN\nRANDOM 30 select 1;\nselect 2;\n"
                      "RANDOM 50 break;\nselect 3;\nRANDOM 0 PSOFF select 4;\nEND\n",
                      {}, 60);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto p = parseOutput(sr.r.out);
  auto exe = [&](int sql) {
    const auto* s = e2e::mainStmt(p, sql);
    return s ? static_cast<double>(s->exe) : 0.0;
  };
  EXPECT_EQ(exe(2), passes);
  EXPECT_NEAR(exe(1), 0.30 * passes, 5 * 25.1) << sr.r.out;
  EXPECT_NEAR(exe(4), 0.50 * passes, 5 * 27.4) << sr.r.out;
  EXPECT_LE(exe(5), 1.0);
}

// PSCACHE OFF prepares the statement anew before every execution; the rows
// and reports are those of a cached statement.
TEST(EndToEndLoop, PscacheOffPreparesEveryExecution) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_pscache", "id int auto_increment primary key, v int",
                                 "OPTION LOOP 10 PSMODE ON PSCACHE OFF\nDECLARE v INT 1 9\nBEGIN\n"
                                 "insert into lp_pscache(v) values (:v);\nselect v from lp_pscache;\nEND\n",
                                 {});
  EXPECT_EQ(c.number("select count(*) from lp_pscache where v between 1 and 9"), 10);
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.main_stmts.size(), 2u) << sr.r.out;
  EXPECT_EQ(p.main_stmts[0].exe, 10u);
  EXPECT_EQ(p.main_stmts[1].exe, 10u);
  EXPECT_EQ(p.main_stmts[1].rows, 55u);  // 1 + 2 + ... + 10 rows read
  EXPECT_EQ(sr.r.out.find("PARSE-"), std::string::npos) << sr.r.out;
}

// With PSCACHE OFF, a re-preparation that fails (the table was dropped after
// the first pass) counts as one failure, writes its PARSE line once, and the
// entry is left out from then on.
TEST(EndToEndLoop, FailedRepreparationRetiresTheEntry) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_gone", "id int",
                                 "OPTION LOOP 5 PSMODE ON PSCACHE OFF\nBEGIN\n"
                                 "select count(*) from lp_gone;\nPSOFF drop table if exists lp_gone;\n"
                                 "PSOFF select 1;\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(countOccurrences(sr.r.out, "PARSE-00001146 : "), 1) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.reports.size(), 1u);
  // The retired entry keeps its line with what it did before.
  ASSERT_FALSE(p.reports[0].stmts.empty()) << sr.r.out;
  EXPECT_EQ(p.reports[0].stmts[0].sql, 1);
  EXPECT_EQ(p.reports[0].stmts[0].exe, 1);
  EXPECT_EQ(p.reports[0].stmts[0].fail, 1);
  const auto* s1 = e2e::mainStmt(p, 1);
  ASSERT_NE(s1, nullptr) << sr.r.out;
  EXPECT_EQ(s1->exe, 1u);   // the first pass, before the drop
  EXPECT_EQ(s1->fail, 1u);  // the second pass's failed re-preparation
  const auto* s3 = e2e::mainStmt(p, 3);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->exe, 5u);
  // It ran before it was retired: a failure, not an entry that never ran.
  EXPECT_NE(sr.r.err.find("tideload: SQL01 failed 1 of 2 executions (1146 No such table: 1)"),
            std::string::npos)
      << sr.r.err;
  EXPECT_EQ(sr.r.err.find("could not be prepared"), std::string::npos) << sr.r.err;
}

// With PSCACHE OFF, a re-preparation that meets a lost connection is one
// failure, but the entry is kept for the next connection: the text was not
// at fault. The server closes the connection while the worker pauses after
// the first pass (the pre-SQL's wait_timeout, which the next connection does
// not get again); the second pass's preparation finds it gone, the third
// reconnects and runs the entry again.
TEST(EndToEndLoop, RepreparationOnALostConnectionKeepsTheEntry) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_idle", "conn bigint",
                                 "OPTION LOOP 3 PSMODE ON PSCACHE OFF WAIT 25000\n"
                                 "PRESQL\nset session wait_timeout = 1;\nBEGIN\n"
                                 "insert into lp_idle values (connection_id());\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(countOccurrences(sr.r.out, "RECON-"), 1) << sr.r.out;
  // Rows from the first connection and from the one after the reconnect.
  EXPECT_EQ(c.number("select count(distinct conn) from lp_idle"), 2) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  const auto* s1 = e2e::mainStmt(p, 1);
  ASSERT_NE(s1, nullptr) << sr.r.out;
  EXPECT_EQ(s1->exe, 2u);
  EXPECT_EQ(s1->fail, 1u);
}

// A case whose only statement cannot be prepared: one PARSE line, no report,
// the failure summary says that the entry never ran, and the worker, which
// ran nothing, counts in the exit status.
TEST(EndToEndLoop, UnpreparableCaseWritesOnlyItsParseLine) {
  auto sr = runScript("OPTION LOOP 3 PSMODE ON\nBEGIN\nselect * from lp_no_such_table;\nEND\n",
                      {});
  EXPECT_EQ(sr.r.status, 1) << sr.r.err;
  EXPECT_NE(
      sr.r.err.find("tideload: 1 of 1 workers could not prepare any of their statements and ran nothing\n"),
      std::string::npos)
      << sr.r.err;
  EXPECT_NE(sr.r.err.find(" s: the worker failed before its first pass\n"), std::string::npos) << sr.r.err;
  // The same with a table that the pre-SQL creates: the statements are
  // prepared before the pre-SQL runs.
  SqlConn c;
  c.exec("drop table if exists lp_presql_made");
  auto made = runScript(
      "OPTION LOOP 3 PSMODE ON\nPRESQL create table lp_presql_made (id int);\nBEGIN\n"
      "select * from lp_presql_made;\nEND\n",
      {});
  EXPECT_EQ(made.r.status, 1) << made.r.err;
  EXPECT_NE(
      made.r.err.find("tideload: SQL01 could not be prepared on 1 worker and never ran there (1146 No such "
                      "table)\n"),
      std::string::npos)
      << made.r.err;
  EXPECT_EQ(c.number("select count(*) from information_schema.tables where table_name = 'lp_presql_made'"),
            1);
  c.exec("drop table lp_presql_made");
  EXPECT_EQ(countOccurrences(sr.r.out, "PARSE-00001146 : "), 1) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  EXPECT_TRUE(p.reports.empty()) << sr.r.out;
  EXPECT_TRUE(p.totals.empty()) << sr.r.out;
  EXPECT_NE(sr.r.err.find("tideload: SQL01 could not be prepared on 1 worker and never ran there "
                          "(1146 No such table)\n"),
            std::string::npos)
      << sr.r.err;
}

// Results of every shape are read to their end, so the connection stays in
// step with the server: a pre-SQL that returns rows, a text CALL with two
// result sets and a final status, a prepared statement that returns rows
// without beginning with "select ". Left unread, each made every later command
// fail with "commands out of sync".
TEST(EndToEndLoop, ResultsOfEveryShapeAreReadToTheirEnd) {
  SqlConn c;
  c.exec("drop procedure if exists lp_two_results");
  c.exec("create procedure lp_two_results() begin select 1 union all select 2; select 3; end");
  auto sr = runScript(
      "OPTION LOOP 4 PSMODE ON\nPRESQL\nselect 'pre';\nBEGIN\n"
      "(select 1 union all select 2);\n"      // 1: prepared, in parentheses
      "PSOFF call lp_two_results();\n"        // 2: text, rows of its first result
      "select 5;\n"                           // 3: prepared query
      "PSOFF select 6 union all select 7;\n"  // 4: text query
      "call lp_two_results();\nEND\n",        // 5: prepared, rows of its first result
      {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.out.find("EXECU-"), std::string::npos) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  struct Want {
    int sql;
    unsigned long long rows;
  };
  for (const Want& w : {Want{1, 8}, Want{2, 8}, Want{3, 4}, Want{4, 8}, Want{5, 8}}) {
    const auto* s = e2e::mainStmt(p, w.sql);
    ASSERT_NE(s, nullptr) << "SQL" << w.sql << "\n" << sr.r.out;
    EXPECT_EQ(s->exe, 4u) << "SQL" << w.sql;
    EXPECT_EQ(s->fail, 0u) << "SQL" << w.sql;
    EXPECT_EQ(s->rows, w.rows) << "SQL" << w.sql;
  }
}

// Whether a statement returns rows is the server's answer, never the
// statement's first word: every form that returns rows has them counted,
// prepared and as text alike, and a statement that returns none counts the
// rows it changed. Four passes of each.
TEST(EndToEndLoop, RowsAreCountedForEveryStatementThatReturnsThem) {
  SqlConn c;
  c.exec("drop table if exists lp_forms");
  c.exec("create table lp_forms (id int primary key, c int)");
  c.exec("insert into lp_forms values (1, 10), (2, 20), (3, 30)");
  c.exec("drop procedure if exists lp_forms_call");
  c.exec("create procedure lp_forms_call() select c from lp_forms");
  const struct {
    const char* form;
    const char* text;
    unsigned long long rows;  // of one execution
  } forms[] = {
      {"select", "select c from lp_forms", 3},
      {"select and a newline", "SELECT\nc from lp_forms", 3},
      {"with", "with x as (select c from lp_forms) select c from x", 3},
      {"parentheses", "(select c from lp_forms where id = 2)", 1},
      {"a block comment", "/* point select */ select c from lp_forms where id = 2", 1},
      {"a hash comment", "# point select\nselect c from lp_forms", 3},
      {"a dash comment", "-- point select\nselect c from lp_forms where id > 1", 2},
      {"values", "values (1), (2)", 2},
      {"show", "show tables like 'lp_forms'", 1},
      {"call", "call lp_forms_call()", 3},
      {"select into a variable", "select c into @lp from lp_forms where id = 1", 1},
      {"update", "update lp_forms set c = c + 1", 3},
  };
  std::string body;
  for (const auto& f : forms) body += std::string(f.text) + ";\n";
  for (const char* mode : {"ON", "OFF"}) {
    SCOPED_TRACE(std::string("PSMODE ") + mode);
    auto sr = runScript(std::string("OPTION LOOP 4 PSMODE ") + mode + "\nBEGIN\n" + body + "END\n",
                        {"json=results.json"});
    ASSERT_EQ(sr.r.status, 0) << sr.r.err << sr.r.out;
    const nlohmann::json doc = e2e::readJson(sr.dir + "/results.json");
    ASSERT_EQ(doc["statements"].size(), std::size(forms)) << doc["statements"].dump();
    for (size_t k = 0; k < std::size(forms); k++) {
      const nlohmann::json& s = doc["statements"][k];
      SCOPED_TRACE(forms[k].form);
      EXPECT_EQ(s["exec"], 4);
      EXPECT_EQ(s["fail"], 0) << s["errors"].dump();
      EXPECT_EQ(s["rows"], 4 * forms[k].rows);
    }
  }
}

// SETVAR copies the first row of a query into the variables named like its
// columns; later statements of the same pass, prepared and text, send the
// captured values.
TEST(EndToEndLoop, SetvarFeedsALaterStatement) {
  SqlConn c;
  c.exec("drop table if exists lp_setvar_src");
  c.exec("drop table if exists lp_setvar_dst");
  c.exec("create table lp_setvar_src (id int primary key, v int, s varchar(16))");
  c.exec("insert into lp_setvar_src values (1, 4242, 'hello'), (2, 7, 'two')");
  c.exec("create table lp_setvar_dst (v int, s varchar(16), via varchar(8))");
  auto sr = runScript(
      "OPTION LOOP 3 PSMODE ON\nSTATIC v INT 0 s CHAR none\nBEGIN\n"
      "SETVAR select v, s from lp_setvar_src order by id;\n"
      "insert into lp_setvar_dst values (:v, :s, 'prep');\n"
      "PSOFF insert into lp_setvar_dst values (:v, :s, 'text');\nEND\n",
      {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  auto rows = c.rows("select v, s, via, count(*) from lp_setvar_dst group by v, s, via order by via");
  std::vector<std::vector<std::string>> want = {{"4242", "hello", "prep", "3"},
                                                {"4242", "hello", "text", "3"}};
  EXPECT_EQ(rows, want) << sr.r.out;
}

// A value file named by data= feeds its rows into the variables named by its
// header; every inserted pair is a row of the file.
TEST(EndToEndLoop, ValueFileFeedsInserts) {
  SqlConn c;
  std::string dir = scratchDir("vfile");
  std::string vals = dir + "/values.csv";
  writeFile(vals, "a,b\n1,one\n2,two\n3,three\n4,four\n");
  auto sr = e2e::runOnFreshTable(c, "lp_vfile", "a int, b varchar(16), via varchar(8)",
                                 "OPTION LOOP 40 PSMODE ON\nSTATIC a INT 0 b CHAR x\nBEGIN\n"
                                 "insert into lp_vfile values (:a, :b, 'prep');\n"
                                 "PSOFF insert into lp_vfile values (:a, :b, 'text');\nEND\n",
                                 {"data=" + vals});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from lp_vfile"), 80);
  std::set<std::string> seen;
  for (auto& r : c.rows("select distinct a, b from lp_vfile")) seen.insert(r[0] + "," + r[1]);
  std::set<std::string> allowed = {"1,one", "2,two", "3,three", "4,four"};
  for (auto& s : seen) EXPECT_TRUE(allowed.count(s)) << s;
  EXPECT_GE(seen.size(), 3u);  // 40 random picks of 4 rows
  // Both statements of a pass send the same row.
  EXPECT_EQ(c.number("select count(*) from (select a from lp_vfile group by a having "
                     "sum(via = 'prep') <> sum(via = 'text')) x"),
            0);
}

// A value-file row with fewer values than the header gives NULL for the
// missing names, in prepared and text statements alike, never the previous
// row's value; a value longer than 255 bytes is reported once.
TEST(EndToEndLoop, ShortValueFileRowsGiveNull) {
  SqlConn c;
  std::string dir = scratchDir("vshort");
  std::string vals = dir + "/values.csv";
  writeFile(vals, "a,b,n\n1,one,10\n2\n3,three\n4,four,40\n5," + std::string(300, 'L') + ",50\n");
  auto sr = e2e::runOnFreshTable(c, "lp_vshort", "a int, b varchar(300), n int, via varchar(8)",
                                 "OPTION LOOP 60 PSMODE ON\nSTATIC n INT 0\nBEGIN\n"
                                 "insert into lp_vshort values (:a, :b, :n, 'prep');\n"
                                 "PSOFF insert into lp_vshort values (:a, :b, :n, 'text');\nEND\n",
                                 {"data=" + vals});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.err, "tideload: value file '" + vals +
                          "': 1 value longer than 255 bytes is cut to 255 bytes\n");
  EXPECT_EQ(c.number("select count(*) from lp_vshort"), 120);
  std::set<std::string> seen;
  for (auto& r : c.rows("select distinct a, b, n, via from lp_vshort where a < 5"))
    seen.insert(r[0] + "," + r[1] + "," + r[2] + "," + r[3]);
  std::set<std::string> allowed = {"1,one,10,prep",   "1,one,10,text",   "2,NULL,NULL,prep",
                                   "2,NULL,NULL,text", "3,three,NULL,prep", "3,three,NULL,text",
                                   "4,four,40,prep",   "4,four,40,text"};
  for (auto& v : seen) EXPECT_TRUE(allowed.count(v)) << v;
  EXPECT_GE(seen.size(), 6u);  // 60 picks of 5 rows
}

// A failed commit is written and counted: the statements of the rolled back
// transaction stay counted as executed, and the Total line shows that their
// work was lost.
TEST(EndToEndLoop, FailedCommitsAreWrittenAndCounted) {
  SqlConn c;
  // Inside an active XA transaction a plain commit is refused (XAER_RMFAIL).
  auto sr = e2e::runOnFreshTable(c, "lp_cfail", "id int",
                                 "OPTION LOOP 3 PSMODE ON\nBEGIN\nPSOFF xa start 'lp';\n"
                                 "insert into lp_cfail values (1);\ncommit;\nPSOFF xa end 'lp';\n"
                                 "PSOFF xa rollback 'lp';\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from lp_cfail"), 0);
  EXPECT_EQ(countOccurrences(sr.r.out, "COMMIT-01399 : "), 3) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.totals.size(), 1u) << sr.r.out;
  EXPECT_EQ(p.totals[0].cfail, 3);
  const auto* s2 = e2e::mainStmt(p, 2);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->exe, 3u);
}

// A text statement that fails writes its error line every time, and the run
// says after the summary what failed and why. (SKIP and FATAL: below, for
// text statements as for prepared ones.)
TEST(EndToEndLoop, FailingTextStatementsSayWhy) {
  auto sr = runScript("OPTION LOOP 4\nBEGIN\nselect * from lp_no_such_table;\nselect 1;\nEND\n", {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(countOccurrences(sr.r.out, "EXECU-01146 : Table"), 4) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.reports.size(), 1u);
  ASSERT_EQ(p.reports[0].stmts.size(), 2u) << sr.r.out;
  EXPECT_EQ(p.reports[0].stmts[0].exe, 0);
  EXPECT_EQ(p.reports[0].stmts[0].fail, 4);
  EXPECT_EQ(p.reports[0].stmts[0].avg_us, 0);
  // After the summary, what failed and why.
  EXPECT_EQ(sr.r.err, "tideload: SQL01 failed 4 of 4 executions (1146 No such table: 4)\n");
}

// A string literal or quoted identifier holds no reference, read as the
// server reads it: a backslash escapes the quote after it, a doubled quote
// stands for one, and a quote inside backticks opens nothing. Prepared and
// text statements alike store exactly what the literal says; a session with
// NO_BACKSLASH_ESCAPES (set by the pre-SQL) reads a backslash as itself.
TEST(EndToEndLoop, QuotesAreReadAsTheServerReadsThem) {
  const struct {
    const char* statement;
    const char* stored;
  } forms[] = {
      {"insert into lp_quotes (v) values ('back\\':id')", "back':id"},
      {"insert into lp_quotes (v) values ('it''s :id')", "it's :id"},
      {"insert into lp_quotes (v) values (concat('a\\\\', :id))", "a\\7"},
      {"insert into lp_quotes (v) values (\"dq \\\" :id\")", "dq \" :id"},
      {"insert into lp_quotes (`v`) select concat(`it's`.c, :id) from (select 'b' as c) as `it's`", "b7"},
  };
  for (const char* mode : {"PSMODE OFF", "PSMODE ON"}) {
    SCOPED_TRACE(mode);
    std::string script = std::string("OPTION LOOP 1 ") + mode + "\nSTATIC id INT 7\nBEGIN\n";
    for (const auto& f : forms) script += std::string(f.statement) + ";\n";
    script += "END\n";
    SqlConn c;
    auto sr =
        e2e::runOnFreshTable(c, "lp_quotes", "n int auto_increment primary key, v varchar(32)", script, {});
    EXPECT_EQ(sr.r.status, 0) << sr.r.err << sr.r.out;
    EXPECT_EQ(sr.r.err, "");
    auto rows = c.rows("select v from lp_quotes order by n");
    ASSERT_EQ(rows.size(), std::size(forms)) << sr.r.out;
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i][0], forms[i].stored) << forms[i].statement;
  }
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_quotes", "n int auto_increment primary key, v varchar(32)",
                                 "OPTION LOOP 1\nSTATIC id INT 7\n"
                                 "PRESQL set sql_mode = 'NO_BACKSLASH_ESCAPES';\nBEGIN\n"
                                 "insert into lp_quotes (v) values (concat('nb\\', :id, 'x\\'));\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.err, "");
  EXPECT_EQ(c.scalar("select v from lp_quotes"), "nb\\7x\\");
}

// A query whose result breaks off after some rows (a subquery that returns
// two rows from the 300th row on) fails in both protocols alike: a FETCH
// line per execution, no success, the rows read before the error counted.
// The client library leaves the error of a prepared statement's fetch on the
// connection, not on the statement.
TEST(EndToEndLoop, AResultThatBreaksOffIsAFetchFailure) {
  for (const char* mode : {"ON", "OFF"}) {
    SCOPED_TRACE(std::string("PSMODE ") + mode);
    auto sr = runScript(std::string("OPTION LOOP 2 PSMODE ") + mode +
                            "\nBEGIN\nselect if(seq < 300, seq, (select 1 union select 2)) from seq_1_to_1000;\n"
                            "select 1;\nEND\n",
                        {});
    EXPECT_EQ(sr.r.status, 0) << sr.r.err;
    EXPECT_EQ(countOccurrences(sr.r.out, "FETCH-01242 : Subquery returns more than 1 row\n"), 2) << sr.r.out;
    auto p = parseOutput(sr.r.out);
    const auto* s = e2e::mainStmt(p, 1);
    ASSERT_NE(s, nullptr) << sr.r.out;
    EXPECT_EQ(s->exe, 0u);
    EXPECT_EQ(s->fail, 2u);
    EXPECT_EQ(s->rows, 2u * 299u);
    const auto* s2 = e2e::mainStmt(p, 2);
    ASSERT_NE(s2, nullptr) << sr.r.out;
    EXPECT_EQ(s2->exe, 2u) << "the connection stays usable";
    EXPECT_EQ(sr.r.err, "tideload: SQL01 failed 2 of 2 executions (1242 Subquery returns more than 1 row: 2)\n");
  }
}

// An error without a short name of its own is named by enough of its
// message to be read, in the summary after the run.
TEST(EndToEndLoop, FailureSummaryShowsAReadableMessage) {
  auto sr = runScript("OPTION LOOP 2\nBEGIN\n{signal sqlstate '45000' set mysql_errno = 1461, message_text = "
                      "'Can''t create more than max_prepared_stmt_count statements (current value: 16382)'};\nEND\n",
                      {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.err,
            "tideload: SQL01 failed 2 of 2 executions (1461 Can't create more than max_prepared_stmt_count "
            "statements...: 2)\n");
}

// A re-run of a SEQ insert whose keys all exist: every execution fails with a
// duplicate key, which the default SKIP code keeps out of the log; the lines
// after the summary still say what happened.
TEST(EndToEndLoop, FailuresAreSummedUpAfterTheSummary) {
  SqlConn c;
  const std::string script =
      "OPTION LOOP 50 PSMODE ON\nDECLARE id SEQ 1 50\nBEGIN\ninsert into lp_rerun values (:id);\n"
      "PSOFF insert into lp_rerun_log values (1);\nEND\n";
  c.exec("drop table if exists lp_rerun_log");
  c.exec("create table lp_rerun_log (n int)");
  auto first = e2e::runOnFreshTable(c, "lp_rerun", "id int primary key", script, {});
  EXPECT_EQ(first.r.err, "");
  auto sr = runScript(script, {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.out.find("EXECU-"), std::string::npos) << sr.r.out;
  EXPECT_EQ(sr.r.err, "tideload: SQL01 failed 50 of 50 executions (1062 Duplicate entry: 50)\n");
  EXPECT_EQ(c.number("select count(*) from lp_rerun"), 50);
  EXPECT_EQ(c.number("select count(*) from lp_rerun_log"), 100);
}

// A text statement whose rendered text does not fit the 64 KiB statement
// buffer is never sent (not even cut short): the execution fails, the run goes on.
TEST(EndToEndLoop, OverlongRenderedTextIsNeverSent) {
  SqlConn c;
  std::string refs;
  for (int i = 0; i < 300; i++) refs += (i ? ", :a" : ":a");  // 300 x 257 bytes rendered
  auto sr = e2e::runOnFreshTable(c, "lp_overlong", "n int",
                                 "OPTION LOOP 3\nSTATIC a CHAR " + std::string(255, 'q') +
                                     "\nBEGIN\ninsert into lp_overlong values (length(concat(" + refs +
                                     ")));\ninsert into lp_overlong values (length(:a));\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from lp_overlong"), 3);
  EXPECT_EQ(c.number("select count(*) from lp_overlong where n = 255"), 3);
  auto p = parseOutput(sr.r.out);
  const auto* s1 = e2e::mainStmt(p, 1);
  ASSERT_NE(s1, nullptr) << sr.r.out;
  EXPECT_EQ(s1->exe, 0u);
  EXPECT_EQ(s1->fail, 3u);
  EXPECT_EQ(countOccurrences(sr.r.out, "EXECU-02000 : statement text longer than 65535 bytes"), 3)
      << sr.r.out;
  ASSERT_EQ(p.totals.size(), 1u);
  EXPECT_EQ(p.totals[0].tran, 3);
  EXPECT_EQ(p.totals[0].qtps, 3);
}

struct CodeCase {
  std::string name;
  std::string protocol;  // PSMODE
  std::string options;
  int execu_lines;
  int status;
  long passes, fails;  // passes run, executions of the insert that failed
  std::string err;     // standard error, a pattern
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

// The same codes for both protocols.
std::vector<CodeCase> codeCases() {
  const std::string four = "tideload: SQL01 failed 4 of 5 executions \\(1062 Duplicate entry: 4\\)\n";
  const std::string fatal =
      "tideload: stopped at [0-9]+\\.[0-9] s: SQL01 failed with error 1062, the case's FATAL code\n"
      "tideload: SQL01 failed 1 of 2 executions \\(1062 Duplicate entry: 1\\)\n"
      "tideload: 1 of 1 workers stopped on their fatal error code\n";
  std::vector<CodeCase> cases;
  for (const auto& [protocol, psmode] : {std::pair{"prepared", "ON"}, std::pair{"text", "OFF"}}) {
    const std::string p = protocol;
    cases.push_back({p + "_default", psmode, "", 0, 0, 5, 4, four});
    cases.push_back({p + "_none", psmode, "SKIP 0", 4, 0, 5, 4, four});
    cases.push_back({p + "_other", psmode, "SKIP 1146", 4, 0, 5, 4, four});
    cases.push_back({p + "_fatal", psmode, "SKIP 0 FATAL 1062", 1, 1, 2, 1, fatal});
  }
  return cases;
}

class EndToEndCodes : public ::testing::TestWithParam<CodeCase> {};

// Duplicate keys after the first pass, for prepared and for text statements:
// the default SKIP 1062 counts them as failures without a line; SKIP 0 writes
// one EXECU line per failure; a SKIP of another code replaces the default.
// Failures never stop the loop, unless their code is the case's FATAL code:
// then the run stops after that pass, says why, and fails.
TEST_P(EndToEndCodes, SkipAndFatalCodes) {
  const CodeCase& cs = GetParam();
  const std::string table = "lp_codes_" + cs.name;
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, table, "id int primary key",
                                 "OPTION LOOP 5 PSMODE " + cs.protocol + " " + cs.options +
                                     "\nBEGIN\ninsert into " + table + " values (7);\nselect 1;\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, cs.status) << sr.r.err;
  EXPECT_TRUE(std::regex_match(sr.r.err, std::regex(cs.err))) << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from " + table), 1);
  EXPECT_EQ(countOccurrences(sr.r.out, "EXECU-01062 : Duplicate entry"), cs.execu_lines) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.reports.size(), 1u);
  ASSERT_FALSE(p.reports[0].stmts.empty());
  EXPECT_EQ(p.reports[0].stmts[0].sql, 1);
  EXPECT_EQ(p.reports[0].stmts[0].exe, 1);
  EXPECT_EQ(p.reports[0].stmts[0].fail, cs.fails);
  const auto* s = e2e::mainStmt(p, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->fail, static_cast<unsigned long long>(cs.fails));
  ASSERT_EQ(p.totals.size(), 1u);
  EXPECT_EQ(p.totals[0].tran, cs.passes);
}

INSTANTIATE_TEST_SUITE_P(Protocols, EndToEndCodes, ::testing::ValuesIn(codeCases()),
                         [](const auto& info) { return info.param.name; });

struct ParamCase {
  const char* name;
  const char* level;
  const char* label;
  int lines;
};
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }
class EndToEndParam : public ::testing::TestWithParam<ParamCase> {};

// PARAM levels: ERROR after failed executions, NODATA also after queries
// without rows, ALL after every successful execution.
TEST_P(EndToEndParam, ParameterLines) {
  std::string table = std::string("lp_param_") + GetParam().name;
  SqlConn c;
  // Pass 1 inserts id 5, passes 2-4 fail on the duplicate; the select finds
  // nothing for id 6.
  auto sr = e2e::runOnFreshTable(c, table, "id int primary key",
                                 std::string("OPTION LOOP 4 PSMODE ON PARAM ") + GetParam().level +
                                     "\nSTATIC id INT 5 other INT 6\nBEGIN\ninsert into " + table +
                                     " values (:id);\nselect id from " + table + " where id = :other;\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  std::string label = std::string(GetParam().label) + " Query Params: ";
  EXPECT_EQ(countOccurrences(sr.r.out, label), GetParam().lines) << sr.r.out;
  if (std::string(GetParam().name) == "error") {
    EXPECT_EQ(countOccurrences(sr.r.out, "ERROR   Query Params: id=5\n"), 3) << sr.r.out;
  }
  if (std::string(GetParam().name) == "nodata") {
    EXPECT_EQ(countOccurrences(sr.r.out, "NODATA  Query Params: other=6\n"), 4) << sr.r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, EndToEndParam,
                         ::testing::Values(ParamCase{"none", "NO", "ERROR  ", 0},
                                           ParamCase{"error", "ERROR", "ERROR  ", 3},
                                           ParamCase{"nodata", "NODATA", "NODATA ", 4},
                                           // insert once + select four times
                                           ParamCase{"all", "ALL", "ALL    ", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// SUBMIT commits right after its entry: in a transactional case that would
// otherwise commit only at the end, the statement after a submitted one
// starts a new transaction in every pass.
TEST(EndToEndLoop, SubmitCommitsRightAfterItsEntry) {
  SqlConn c;
  auto sr =
      e2e::runOnFreshTable(c, "lp_submit", "id int auto_increment primary key, tag varchar(8), open int",
                           "OPTION LOOP 4 TRAN ON COMMIT 100\nBEGIN\n"
                           "set @open := @@in_transaction;\n"
                           "insert into lp_submit(tag, open) values ('plain', @open);\n"
                           "SUBMIT insert into lp_submit(tag) values ('sub');\n"
                           "set @open := @@in_transaction;\n"
                           "insert into lp_submit(tag, open) values ('after', @open);\nEND\n",
                           {});
  EXPECT_EQ(sr.r.status, 0);
  EXPECT_EQ(c.number("select count(*) from lp_submit"), 12);
  std::string plain, after;
  for (auto& r : c.rows("select tag, open from lp_submit where tag <> 'sub' order by id"))
    (r[0] == "plain" ? plain : after) += r[1];
  EXPECT_EQ(after, "0000");  // committed by SUBMIT just before
  EXPECT_EQ(plain, "0111");  // the 'after' row's transaction is still open
}

}  // namespace

namespace {

// A pause before an entry (SLEEP, WAIT) or before the commit (TRANWAIT) is
// in the pass's time and never in the statement's latency, for prepared and
// text statements alike. Every pause is about 10 ms on average; a select's
// median latency stays far below it.
TEST(EndToEndLoop, PausesAreInThePassAndNotInTheLatency) {
  const struct {
    const char* name;
    const char* options;
    const char* prefix;
    long min_pass_us;  // the Total line's average pass
  } pauses[] = {
      {"SLEEP", "", "SLEEP 100 ", 10000},        // 10 ms
      {"WAIT", "", "WAIT 200 ", 6000},           // 0 to 19.9 ms, 10 ms on average; 5 sd below
      {"TRANWAIT", "TRAN ON TRANWAIT 100", "", 10000},  // 10 ms before every commit
  };
  for (const auto& pause : pauses) {
    for (const char* mode : {"ON", "OFF"}) {
      SCOPED_TRACE(std::string(pause.name) + ", PSMODE " + mode);
      auto sr = runScript(std::string("OPTION LOOP 60 PSMODE ") + mode + " " + pause.options + "\nBEGIN\n" +
                              pause.prefix + "select 1;\nEND\n",
                          {"json=r.json"});
      ASSERT_EQ(sr.r.status, 0) << sr.r.err;
      auto p = parseOutput(sr.r.out);
      ASSERT_EQ(p.totals.size(), 1u) << sr.r.out;
      EXPECT_EQ(p.totals[0].tran, 60);
      EXPECT_GE(p.totals[0].avg_us, pause.min_pass_us) << sr.r.out;
      auto doc = nlohmann::json::parse(readFile(sr.dir + "/r.json"), nullptr, false);
      ASSERT_FALSE(doc.is_discarded());
      EXPECT_EQ(doc["statements"][0]["exec"].get<uint64_t>(), 60u);
      EXPECT_LT(doc["statements"][0]["p50_us"].get<uint64_t>(), 3000u);
    }
  }
}

// Values with quotes and backslashes reach the table as they were written,
// through text statements (escaped for the connection, which follows its
// NO_BACKSLASH_ESCAPES mode set in the pre-SQL) and prepared ones (sent as
// parameters).
TEST(EndToEndLoop, QuotesAndBackslashesReachTheTableUnchanged) {
  const std::string value = "O'Reilly \\ back\\slash \"q\" \\' '' \\\\ %_";
  const struct {
    const char* name;
    const char* presql;
  } modes[] = {
      {"default", ""},
      {"no_backslash_escapes", "PRESQL\nset session sql_mode = concat(@@sql_mode, ',NO_BACKSLASH_ESCAPES');\n"},
  };
  SqlConn c;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    auto sr = e2e::runOnFreshTable(c, "lp_escape", "via varchar(8), v varchar(64), mode varchar(200)",
                                   "OPTION LOOP 2 PSMODE ON\nSTATIC v CHAR {" + value + "}\n" + m.presql +
                                       "BEGIN\nPSOFF insert into lp_escape values ('text', :v, @@sql_mode);\n"
                                       "insert into lp_escape values ('prepared', :v, @@sql_mode);\nEND\n",
                                   {});
    EXPECT_EQ(sr.r.status, 0) << sr.r.err;
    EXPECT_EQ(sr.r.out.find("EXECU-"), std::string::npos) << sr.r.out;
    auto rows = c.rows("select via, v, mode like '%NO_BACKSLASH_ESCAPES%' from lp_escape order by via");
    ASSERT_EQ(rows.size(), 4u) << sr.r.out;
    for (const auto& r : rows) {
      EXPECT_EQ(r[1], value) << r[0];
      EXPECT_EQ(r[2], std::string(m.presql[0] ? "1" : "0")) << r[0];
    }
  }
}

// The limits at their edges: a statement of 8191 bytes and a pre-SQL text of
// 1023 bytes run whole (each inserts its own length); one byte more refuses
// the script before any connection.
TEST(EndToEndLoop, TextLimitsAtTheirEdges) {
  // A statement or pre-SQL text of `len` bytes that inserts the length of a
  // literal padding it out.
  auto head = [](const std::string& tag) { return "insert into lp_edge values ('" + tag + "', length('"; };
  const std::string tail = "'))";
  auto text = [&](const std::string& tag, size_t len) {
    return head(tag) + std::string(len - head(tag).size() - tail.size(), 'x') + tail;
  };
  const struct {
    const char* name;
    bool presql;
    size_t len;
    const char* err;  // null: the run goes on
  } cases[] = {
      {"statement_8191", false, 8191, nullptr},
      {"statement_8192", false, 8192, ":3: statement of 8192 bytes is longer than 8191 bytes\n"},
      {"presql_1023", true, 1023, nullptr},
      {"presql_1024", true, 1024, ":3: pre-SQL text of 1024 bytes is longer than 1023 bytes\n"},
  };
  SqlConn c;
  for (const auto& cs : cases) {
    for (const char* mode : {"ON", "OFF"}) {
      SCOPED_TRACE(std::string(cs.name) + ", PSMODE " + mode);
      const std::string t = text(cs.name, cs.len);
      ASSERT_EQ(t.size(), cs.len);
      std::string script = std::string("OPTION LOOP 1 PSMODE ") + mode + "\n" +
                           (cs.presql ? "PRESQL\n" + t + ";\nBEGIN\nselect 1;\nEND\n"
                                      : "BEGIN\n" + t + ";\nEND\n");
      auto sr = e2e::runOnFreshTable(c, "lp_edge", "tag varchar(32), n int", script, {});
      if (cs.err) {
        EXPECT_EQ(sr.r.status, 1);
        EXPECT_EQ(sr.r.err, "tideload: " + sr.dir + "/case.tl" + cs.err);
        EXPECT_EQ(sr.r.out, "");
        EXPECT_EQ(c.number("select count(*) from lp_edge"), 0);
      } else {
        EXPECT_EQ(sr.r.status, 0) << sr.r.err;
        EXPECT_EQ(c.scalar("select concat(tag, ' ', n) from lp_edge"),
                  std::string(cs.name) + " " + std::to_string(cs.len - head(cs.name).size() - tail.size()));
      }
    }
  }
}

// A transaction lost with its connection is a transaction that did not
// commit: a connection that kills itself inside a TRAN ON pass loses the
// pass's insert, every time, and the worker reconnects for the next pass.
TEST(EndToEndLoop, ATransactionLostWithItsConnectionCountsAsNotCommitted) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_lost", "n int",
                                 "OPTION LOOP 3 TRAN ON COMMIT 1\nBEGIN\ninsert into lp_lost values (1);\n"
                                 "kill connection_id();\nEND\n",
                                 {});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(c.number("select count(*) from lp_lost"), 0);
  EXPECT_EQ(countOccurrences(sr.r.out, "RECON-"), 2) << sr.r.out;
  auto p = parseOutput(sr.r.out);
  ASSERT_EQ(p.totals.size(), 1u) << sr.r.out;
  EXPECT_EQ(p.totals[0].tran, 3);
  EXPECT_EQ(p.totals[0].cfail, 3);
  EXPECT_NE(sr.r.err.find("tideload: 3 transactions did not commit\n"), std::string::npos) << sr.r.err;
}

}  // namespace

// ONCE: an entry runs once per worker, in its first pass, and not again in
// the passes after it, also not after a reconnect: the server closes the
// connection while each worker pauses after a pass, the second pass's insert
// finds it gone, and the third reconnects and inserts, without the ONCE entry.
TEST(EndToEndLoop, OnceRunsInOnePassPerWorkerAlsoOverReconnects) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_once", "what varchar(10), conn bigint",
                                 "OPTION LOOP 3 WAIT 25000\n"
                                 "PRESQL\nset session wait_timeout = 1;\nBEGIN\n"
                                 "ONCE insert into lp_once values ('once', connection_id());\n"
                                 "insert into lp_once values ('pass', connection_id());\nEND\n",
                                 {"degree=2"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_GE(countOccurrences(sr.r.out, "RECON-"), 2) << sr.r.out;
  EXPECT_EQ(c.rows("select what, count(*) from lp_once group by what order by what"),
            (std::vector<std::vector<std::string>>{{"once", "2"}, {"pass", "4"}}));
  EXPECT_EQ(c.number("select count(distinct conn) from lp_once where what = 'pass'"), 4);
  auto p = parseOutput(sr.r.out);
  const auto* once = e2e::mainStmt(p, 1);
  ASSERT_NE(once, nullptr) << sr.r.out;
  EXPECT_EQ(once->exe, 2u);
}

// The idle rule passes over a ONCE entry: it runs in one pass of the whole
// run, so an interval without it says nothing (here one that sampling never
// lets run). The run goes on past its first interval report and ends as
// asked. (SHOW is at least 10 s: an 11 s run.)
TEST(EndToEndLoop, TheIdleRulePassesOverOnceEntries) {
  SqlConn c;
  auto sr = e2e::runOnFreshTable(c, "lp_once_idle", "v int",
                                 "OPTION SHOW 10 WAIT 1000\nBEGIN\n"
                                 "RANDOM 0 ONCE select 1;\n"
                                 "insert into lp_once_idle values (1);\nEND\n",
                                 {"time=11"}, 45);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_EQ(sr.r.err.find("idle rule"), std::string::npos) << sr.r.err;
  EXPECT_GT(c.number("select count(*) from lp_once_idle"), 50);
}
