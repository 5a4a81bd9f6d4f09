// The results beyond the reports, from real runs: the JSON document (its
// figures against main's summary of the same run, its histograms against
// the reference HdrHistogram implementation), the progress lines, a run
// stopped by a signal, and the plot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "e2e_reports.h"
#include "harness.h"
#include "histogram.h"

using Json = nlohmann::json;

namespace {

using e2e::readJson;

// One run that every test of the document reads: two workers, prepared and
// text statements, a select that returns rows, inserts that fail after the
// first pass (duplicate keys), a text statement that always fails.
struct DocumentRun {
  e2e::ScriptRun sr;
  e2e::Parsed summary;
  Json doc;
  std::string path;
  std::string table;
};

const DocumentRun& documentRun() {
  static DocumentRun* run = [] {
    auto* d = new DocumentRun;
    // A table of this test program's own: each test runs in a process of its own.
    std::string t = "rs_doc_" + std::to_string(getpid());
    SqlConn c;
    d->sr = e2e::runOnFreshTable(c, t, "id int primary key",
                                 "OPTION LOOP 150 PSMODE ON SHOW 1\nBEGIN\n"
                                 "insert into " + t + " values (1);\n"        // SQL01: fails after one
                                 "select id from " + t + ";\n"                // SQL02: one row
                                 "start transaction;\n"                        // SQL03
                                 "PSOFF select sleep(0.001);\n"                // SQL04: text, a row
                                 "commit;\n"                                   // SQL05
                                 "PSOFF insert into " + t + " values (1);\n"   // SQL06: always fails
                                 "END\n",
                                 {"degree=2", "json=results.json"}, 120);
    c.exec("drop table " + t);
    d->table = t;
    d->path = d->sr.dir + "/results.json";
    d->summary = e2e::parseOutput(d->sr.r.out);
    d->doc = readJson(d->path);
    return d;
  }();
  return *run;
}

const Json* statement(const Json& doc, int sql) {
  for (const Json& s : doc["statements"])
    if (s["sql"] == sql) return &s;
  return nullptr;
}

// Exec, fail and rows of every statement and of the whole run are the very
// figures of main's summary; the errors are kept by code and phase.
TEST(Results, TheDocumentHoldsTheSummarysFigures) {
  const DocumentRun& d = documentRun();
  const Json& doc = d.doc;
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(d.sr.r.status, 0) << d.sr.r.err;
  EXPECT_EQ(doc["format"], "tideload-results");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["run"]["degree"], 2);
  EXPECT_EQ(doc["run"]["script"], d.sr.dir + "/case.tl");
  EXPECT_EQ(doc["run"]["options"]["LOOP"], "150");
  EXPECT_EQ(doc["run"]["options"]["PSMODE"], "ON");
  std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
  EXPECT_TRUE(std::regex_match(doc["run"]["start"].get<std::string>(), iso)) << doc["run"]["start"];
  EXPECT_TRUE(std::regex_match(doc["run"]["end"].get<std::string>(), iso)) << doc["run"]["end"];
  EXPECT_LE(doc["run"]["start"].get<std::string>(), doc["run"]["end"].get<std::string>());
  std::string conn = doc["run"]["connection"];
  if (!sandbox().password.empty()) {
    EXPECT_EQ(conn.find(sandbox().password), std::string::npos) << conn;
    EXPECT_NE(conn.find("/***@"), std::string::npos) << conn;
  }

  // Only statements are listed, in order, with their kinds.
  std::vector<int> sqls;
  for (const Json& s : doc["statements"]) sqls.push_back(s["sql"]);
  EXPECT_EQ(sqls, (std::vector<int>{1, 2, 4, 6}));
  struct Expect {
    int sql;
    const char* kind;
    const char* text;
  } expects[] = {{1, "prepared", "insert into %s values (1)"},
                 {2, "prepared", "select id from %s"},
                 {4, "text", "select sleep(0.001)"},
                 {6, "text", "insert into %s values (1)"}};
  uint64_t exec = 0, fail = 0, rows = 0;
  for (const Expect& e : expects) {
    SCOPED_TRACE("SQL" + std::to_string(e.sql));
    const Json* s = statement(doc, e.sql);
    ASSERT_NE(s, nullptr);
    const e2e::MainStmt* m = e2e::mainStmt(d.summary, e.sql);
    ASSERT_NE(m, nullptr) << d.sr.r.out;
    EXPECT_EQ((*s)["kind"], e.kind);
    std::string text = e.text;
    if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, d.table);
    EXPECT_EQ((*s)["text"], text);
    EXPECT_EQ((*s)["exec"], m->exe);
    EXPECT_EQ((*s)["fail"], m->fail);
    EXPECT_EQ((*s)["rows"], m->rows);
    exec += m->exe;
    fail += m->fail;
    rows += m->rows;
    // The histogram holds every execution that counted; the figures are ordered.
    LatencyHistogram* h = new LatencyHistogram;
    EXPECT_TRUE(hdrDecode((*s)["histogram"], h));
    EXPECT_EQ(h->total, m->exe);
    delete h;
    if (m->exe > 0) {
      EXPECT_LE((*s)["min_us"], (*s)["p50_us"]);
      EXPECT_LE((*s)["p50_us"], (*s)["p90_us"]);
      EXPECT_LE((*s)["p90_us"], (*s)["p95_us"]);
      EXPECT_LE((*s)["p95_us"], (*s)["p99_us"]);
      EXPECT_LE((*s)["p99_us"], (*s)["p99_9_us"]);
      EXPECT_LE((*s)["p99_9_us"], (*s)["max_us"]);
    }
  }
  // One insert of the 300 succeeded; the others failed on the key, in the
  // execute phase, and the text insert failed every time.
  const Json& ins = *statement(doc, 1);
  EXPECT_EQ(ins["exec"], 1);
  EXPECT_EQ(ins["errors"]["execute"]["1062"], 299);
  EXPECT_TRUE(ins["errors"]["fetch"].empty());
  EXPECT_TRUE(ins["errors"]["prepare"].empty());
  EXPECT_NE(ins["errors"]["messages"]["1062"].get<std::string>().find("Duplicate entry"), std::string::npos);
  EXPECT_EQ((*statement(doc, 6))["errors"]["execute"]["1062"], 300);
  EXPECT_EQ((*statement(doc, 4))["rows"], 300);
  // A text statement's latency includes the server's millisecond of sleep.
  EXPECT_GE((*statement(doc, 4))["min_us"], 1000);

  const Json& total = doc["total"];
  ASSERT_TRUE(d.summary.main_total.present) << d.sr.r.out;
  EXPECT_EQ(total["passes"], d.summary.main_total.tran);
  EXPECT_EQ(total["statements"], d.summary.main_total.qtps);
  EXPECT_EQ(total["failures"], fail);
  EXPECT_EQ(total["rows"], rows);
  EXPECT_EQ(total["passes"], 300);
  EXPECT_EQ(total["commit_failures"], 0);
  EXPECT_LE(total["min_us"], total["p50_us"]);
  EXPECT_LE(total["p50_us"], total["p99_us"]);
  EXPECT_LE(total["p99_us"], total["max_us"]);
  LatencyHistogram* all = new LatencyHistogram;
  EXPECT_TRUE(hdrDecode(total["histogram"], all));
  EXPECT_EQ(all->total, exec);
  delete all;

  // The intervals add up to the run.
  uint64_t passes = 0, statements = 0;
  for (const Json& iv : doc["intervals"]) {
    passes += iv["passes"].get<uint64_t>();
    statements += iv["statements"].get<uint64_t>();
  }
  EXPECT_FALSE(doc["intervals"].empty());
  EXPECT_EQ(passes, total["passes"]);
  EXPECT_EQ(statements, total["statements"]);
  // No progress line unless asked for.
  EXPECT_EQ(d.sr.r.err.find("progress t="), std::string::npos) << d.sr.r.err;
}

// The reference implementation reads every histogram the document holds and
// finds the same counts, slot by slot, and the same percentiles (tideload
// holds a percentile within the exact minimum and maximum; the reference
// reports the slot's highest value).
TEST(Results, TheReferenceImplementationReadsTheHistograms) {
  const DocumentRun& d = documentRun();
  ASSERT_TRUE(d.doc.is_object());
  std::string jar = "/usr/share/java/hdrhistogram.jar";
  struct stat st;
  ASSERT_EQ(stat(jar.c_str(), &st), 0) << "needs libhdrhistogram-java and a JDK (scripts/test.sh installs them)";
  std::string classes = scratchDir("hdrcheck");
  RunResult javac = runShell("javac -cp " + jar + " -d " + classes + " " + sourceDir() + "/tests/java/HdrCheck.java 2>&1");
  ASSERT_EQ(javac.status, 0) << javac.out;

  std::vector<const Json*> figures;
  std::string input;
  for (const Json& s : d.doc["statements"]) {
    figures.push_back(&s);
    input += s["histogram"].get<std::string>() + "\n";
  }
  figures.push_back(&d.doc["total"]);
  input += d.doc["total"]["histogram"].get<std::string>() + "\n";
  writeFile(classes + "/input", input);
  RunResult java = runShell("java -cp " + jar + ":" + classes + " HdrCheck < " + classes + "/input 2>&1");
  ASSERT_EQ(java.status, 0) << java.out;
  auto lines = splitLines(java.out);
  ASSERT_EQ(lines.size(), figures.size()) << java.out;

  std::regex shape("total=(\\d+) p50=(\\d+) p90=(\\d+) p95=(\\d+) p99=(\\d+) p99_9=(\\d+) max=(\\d+) "
                   "highest=(\\d+) slots=(.*)");
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    const Json& f = *figures[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape));
    auto num = [&](int k) { return std::stoull(m[k].str()); };
    LatencyHistogram* h = new LatencyHistogram;
    ASSERT_TRUE(hdrDecode(f["histogram"], h));
    EXPECT_EQ(num(1), h->total);
    EXPECT_GE(num(8), static_cast<uint64_t>(HDR_HIGHEST));
    // Slot by slot: "value:count" with the slot's highest equivalent value.
    std::string ours;
    for (uint32_t k = 0; k < HDR_COUNTS; k++)
      if (h->counts[k]) {
        if (!ours.empty()) ours += ",";
        ours += std::to_string(hdrHighestEquivalent(k)) + ":" + std::to_string(h->counts[k]);
      }
    EXPECT_EQ(m[9].str(), ours);
    if (h->total > 0) {
      uint64_t lo = f["min_us"], hi = f["max_us"];
      const char* keys[] = {"p50_us", "p90_us", "p95_us", "p99_us", "p99_9_us"};
      for (int k = 0; k < 5; k++) {
        uint64_t reference = std::min<uint64_t>(std::max<uint64_t>(num(2 + k), lo), hi);
        EXPECT_EQ(f[keys[k]].get<uint64_t>(), reference) << keys[k];
      }
      EXPECT_EQ(num(7), hdrHighestEquivalent(hdrIndex(hi)));
    }
    delete h;
  }
}

// The plot tool draws the document into a PNG, and the same picture into
// an SVG, whose texts say which panel holds what: passes and statements per
// second on axes of their own (failures on a third, as some failed), the
// latencies per interval, the percentile plot up to 99.99 %, and a legend
// outside it with every statement that ran.
TEST(Results, ThePlotIsDrawn) {
  const DocumentRun& d = documentRun();
  ASSERT_TRUE(d.doc.is_object());
  const std::string tool = "/usr/bin/python3 " + sourceDir() + "/tools/tideload-plot " + d.path;
  std::string png = d.sr.dir + "/report.png";
  RunResult plot = runShell(tool + " -o " + png + " 2>&1");
  ASSERT_EQ(plot.status, 0) << plot.out << " (needs python3-matplotlib; scripts/test.sh installs it)";
  std::string bytes = readFile(png);
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  std::string svgPath = d.sr.dir + "/report.svg";
  plot = runShell(tool + " -o " + svgPath + " 2>&1");
  ASSERT_EQ(plot.status, 0) << plot.out;
  const std::string svg = readFile(svgPath);
  // The panels, one group each, in drawing order.
  std::vector<std::string> panels;
  for (size_t at = svg.find("<g id=\"axes_"); at != std::string::npos;) {
    size_t next = svg.find("<g id=\"axes_", at + 1);
    panels.push_back(svg.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  auto panelWith = [&](const std::string& text) {
    for (size_t i = 0; i < panels.size(); i++)
      if (panels[i].find(">" + text + "<") != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  const int passes = panelWith("passes/s"), statements = panelWith("statements/s"),
            failures = panelWith("failures/s"), latency = panelWith("latency per interval, all statements"),
            percentiles = panelWith("latency by percentile, whole run");
  for (int p : {passes, statements, failures, latency, percentiles}) ASSERT_GE(p, 0) << svg.substr(0, 3000);
  EXPECT_EQ(std::set<int>({passes, statements, failures, latency, percentiles}).size(), 5u);
  for (const char* tick : {"0%", "50%", "90%", "99%", "99.9%", "99.99%"})
    EXPECT_NE(panels[static_cast<size_t>(percentiles)].find(std::string(">") + tick + "<"), std::string::npos) << tick;
  EXPECT_NE(panels[static_cast<size_t>(percentiles)].find(">latency (µs)<"), std::string::npos);
  for (const char* series : {"p50", "p95", "p99", "max", "pass p99"})
    EXPECT_NE(panels[static_cast<size_t>(latency)].find(std::string(">") + series + "<"), std::string::npos) << series;
  // Every statement that ran is in the legend, which is not on the percentile panel.
  int legend = -1;
  for (const Json& st : d.doc["statements"]) {
    if (st["exec"].get<uint64_t>() == 0) continue;
    char name[16];
    snprintf(name, sizeof name, "SQL%02d  p99", st["sql"].get<int>());
    size_t at = svg.find(std::string(">") + name);
    ASSERT_NE(at, std::string::npos) << name;
    for (size_t i = 0; i < panels.size(); i++)
      if (panels[i].find(std::string(">") + name) != std::string::npos) legend = static_cast<int>(i);
    EXPECT_NE(legend, percentiles);
  }
  EXPECT_GE(legend, 0);
  // The passes' own curve, in the legend with their p99.
  EXPECT_NE(svg.find(">passes  p99 "), std::string::npos);

  // The percentile curves agree with the document's own percentiles: the
  // curve's latency just before x = 1 / (1 − p) is the statement's p.
  const std::string check =
      "import importlib.machinery, importlib.util, json, sys\n"
      "loader = importlib.machinery.SourceFileLoader('plot', sys.argv[1])\n"
      "plot = importlib.util.module_from_spec(importlib.util.spec_from_loader('plot', loader))\n"
      "loader.exec_module(plot)\n"
      "doc = json.load(open(sys.argv[2]))\n"
      "for s in doc['statements'] + [doc['total'], doc['pass']]:\n"
      "    if not s.get('exec', s.get('statements')): continue\n"
      "    xs, ys = plot.percentile_curve(plot.decode_histogram(s['histogram']), s['min_us'], s['max_us'])\n"
      "    for p, key in ((0.5, 'p50_us'), (0.9, 'p90_us'), (0.99, 'p99_us'), (0.999, 'p99_9_us')):\n"
      "        x = (1 - 1e-9) / (1 - p)\n"
      "        at = max(i for i in range(len(xs)) if xs[i] <= x)\n"
      "        print(s.get('sql', 'total'), key, ys[at], s[key])\n";
  writeFile(d.sr.dir + "/check.py", check);
  RunResult curves =
      runShell("/usr/bin/python3 " + d.sr.dir + "/check.py " + sourceDir() + "/tools/tideload-plot " + d.path + " 2>&1");
  ASSERT_EQ(curves.status, 0) << curves.out;
  int compared = 0;
  for (const std::string& line : splitLines(curves.out)) {
    char what[16], key[16];
    unsigned long long drawn = 0, documented = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%15s %15s %llu %llu", what, key, &drawn, &documented), 4) << line;
    EXPECT_EQ(drawn, documented) << line;
    compared++;
  }
  EXPECT_GE(compared, 4 * 4) << curves.out;
}

// Without matplotlib the tool says which package to install, for --help as
// for a drawing, instead of a traceback. (-S keeps Python's site packages,
// matplotlib among them, out of reach.)
TEST(Results, ThePlotNamesItsPackageWhenMatplotlibIsMissing) {
  const DocumentRun& d = documentRun();
  const std::string tool = "/usr/bin/python3 -S " + sourceDir() + "/tools/tideload-plot ";
  RunResult help = runShell(tool + "--help 2>&1");
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_NE(help.out.find("usage: tideload-plot"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("install the package python3-matplotlib"), std::string::npos) << help.out;
  RunResult draw = runShell(tool + d.path + " -o " + d.sr.dir + "/none.png 2>&1");
  EXPECT_EQ(draw.status, 1) << draw.out;
  EXPECT_NE(draw.out.find("tideload-plot: needs matplotlib"), std::string::npos) << draw.out;
  EXPECT_NE(draw.out.find("install the package python3-matplotlib (apt-get install python3-matplotlib)"),
            std::string::npos)
      << draw.out;
  for (const RunResult* r : {&help, &draw}) EXPECT_EQ(r->out.find("Traceback"), std::string::npos) << r->out;
  EXPECT_FALSE(std::filesystem::exists(d.sr.dir + "/none.png"));
}

// progress=1 for a 6-second run: one line a second for the whole process,
// while the per-worker reports stay as they are.
TEST(Results, ProgressLines) {
  auto sr = e2e::runScript("OPTION PSMODE ON SHOW 100\nBEGIN\nselect sleep(0.001);\nPSOFF select 1;\nEND\n",
                           {"degree=3", "time=6", "progress=1", "json=results.json"}, 60);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  std::regex shape(
      "progress t=(\\d+) workers=(\\d+) pass/s=([0-9.]+) stmt/s=([0-9.]+) err/s=([0-9.]+) "
      "p50=(\\d+)us p95=(\\d+)us p99=(\\d+)us max=(\\d+)us pass_p95=(\\d+)us pass_p99=(\\d+)us");
  int count = 0, lastT = 0;
  for (const std::string& line : splitLines(sr.r.err)) {
    std::smatch m;
    if (line.rfind("progress", 0) != 0) continue;
    SCOPED_TRACE(line);
    ASSERT_TRUE(std::regex_match(line, m, shape));
    count++;
    // A line a second, at the second of the run it is written in: a reporter
    // that wakes late on a busy machine writes the later second, never an
    // earlier one twice.
    const int t = std::stoi(m[1].str());
    EXPECT_GT(t, lastT);
    EXPECT_LE(t, 7);
    lastT = t;
    // All three run until the end, where they stop one by one.
    int workers = std::stoi(m[2].str());
    if (t < 6) {
      EXPECT_EQ(workers, 3);
    } else {
      EXPECT_LE(workers, 3);
    }
    double pass = std::stod(m[3].str()), stmt = std::stod(m[4].str());
    EXPECT_GT(pass, 0);
    // Two statements a pass; a pass that straddles the interval's end
    // counts its statements in one interval and itself in the next.
    EXPECT_NEAR(stmt, 2 * pass, 2 * 3 + 0.01 * stmt);
    EXPECT_EQ(std::stod(m[5].str()), 0);
    uint64_t p50 = std::stoull(m[6].str()), p95 = std::stoull(m[7].str()), p99 = std::stoull(m[8].str()),
             max = std::stoull(m[9].str());
    EXPECT_LE(p50, p95);
    EXPECT_LE(p95, p99);
    EXPECT_LE(p99, max);
    // A pass holds a statement of at least 1 ms and one more.
    uint64_t pass_p95 = std::stoull(m[10].str()), pass_p99 = std::stoull(m[11].str());
    EXPECT_GE(pass_p95, 1000u);
    EXPECT_LE(pass_p95, pass_p99);
  }
  // Lines at 1..5 s, and at 6 s unless the run ended first; a busy machine
  // may skip a second, never most of them.
  EXPECT_GE(count, 3) << sr.r.err;
  EXPECT_LE(count, 6) << sr.r.err;
  // The document has an interval for every line, and the run's rest.
  Json doc = readJson(sr.dir + "/results.json");
  ASSERT_TRUE(doc.is_object());
  EXPECT_GE(doc["intervals"].size(), static_cast<size_t>(count));
  EXPECT_LE(doc["intervals"].size(), static_cast<size_t>(count) + 1);
  // The worker reports are there as before: one Total line per worker.
  EXPECT_EQ(e2e::parseOutput(sr.r.out).totals.size(), 3u);
}

// A run stopped by SIGINT still writes a whole document, with what ran. The
// signal comes once a progress line has counted statements.
TEST(Results, AnInterruptedRunWritesItsDocument) {
  const std::string dir = scratchDir("interrupted");
  writeFile(dir + "/case.tl", "OPTION PSMODE ON\nBEGIN\nselect sleep(0.001);\nEND\n");
  TideloadProcess run(
      {"user=" + sandbox().conn, "query=case.tl", "degree=2", "time=60", "json=results.json", "progress=1"},
      dir);
  const std::regex counted("progress t=\\S+ workers=2 pass/s=\\S+ stmt/s=[0-9.]*[1-9]");
  ASSERT_TRUE(waitUntil([&] { return std::regex_search(run.err(), counted) || run.ended(); }, 60))
      << run.err();
  run.signal(SIGINT);
  RunResult r = run.wait(60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc = readJson(dir + "/results.json");
  ASSERT_TRUE(doc.is_object());
  EXPECT_GT(doc["total"]["statements"].get<uint64_t>(), 0u);
  EXPECT_EQ(doc["statements"][0]["exec"], doc["total"]["statements"]);
  EXPECT_LT(doc["total"]["elapsed_ms"].get<int>(), 30000);
  // No temporary file is left beside it.
  RunResult ls = runShell("ls -A " + dir);
  EXPECT_EQ(ls.out.find(".tmp"), std::string::npos) << ls.out;
}

// An entry that no worker could prepare never ran: the document and the
// failure summary count the workers, and the entry that did run is whole.
TEST(Results, AnUnpreparableEntryIsCountedByWorker) {
  auto sr = e2e::runScript("OPTION LOOP 3 PSMODE ON\nBEGIN\nselect * from rs_no_such_table;\nselect 1;\nEND\n",
                           {"degree=2", "json=results.json"});
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  EXPECT_NE(sr.r.err.find("tideload: SQL01 could not be prepared on 2 workers and never ran there "
                          "(1146 No such table)\n"),
            std::string::npos)
      << sr.r.err;
  Json doc = readJson(sr.dir + "/results.json");
  const Json* s1 = statement(doc, 1);
  const Json* s2 = statement(doc, 2);
  ASSERT_TRUE(s1 && s2) << doc.dump(1).substr(0, 2000);
  EXPECT_EQ((*s1)["unprepared_workers"], 2);
  EXPECT_EQ((*s1)["exec"], 0);
  EXPECT_EQ((*s1)["fail"], 0);
  EXPECT_EQ((*s2)["unprepared_workers"], 0);
  EXPECT_EQ((*s2)["exec"], 6);
}

// The intervals of a real run: each one's maximum is a latency that was
// measured (the largest of them all is the statement's exact maximum, never
// the top of its histogram slot), its percentiles stay below it, its rates
// are its counts over its measured length, and only the last is partial.
TEST(Results, IntervalsHoldTheExactMaximumAndTheirRates) {
  auto sr = e2e::runScript(
      "OPTION TIME 3 PSMODE ON\nBEGIN\nselect sleep(0.01);\n"
      "RANDOM 20 select sleep(0.1);\nEND\n",
      {"degree=2", "progress=1", "json=results.json"}, 60);
  EXPECT_EQ(sr.r.status, 0) << sr.r.err;
  Json doc = readJson(sr.dir + "/results.json");
  const Json& iv = doc["intervals"];
  ASSERT_GE(iv.size(), 3u) << doc["intervals"].dump(1);
  uint64_t largest = 0, largest_pass = 0;
  double t = 0;
  size_t full = 0;
  for (size_t i = 0; i < iv.size(); i++) {
    SCOPED_TRACE("interval " + std::to_string(i));
    const Json& j = iv[i];
    // The last is the rest of the run (unless the run ended as an interval did).
    if (i + 1 < iv.size()) {
      EXPECT_FALSE(j["partial"]);
    }
    full += !j["partial"];
    double secs = j["seconds"];
    EXPECT_NEAR(j["t"].get<double>(), t + secs, 1e-9);
    t = j["t"];
    if (!j["partial"]) {
      EXPECT_GT(secs, 0.5);  // read when due on the schedule, or a little later
      EXPECT_LT(secs, 10.0);
    }
    EXPECT_NEAR(j["passes_per_s"].get<double>(), j["passes"].get<double>() / secs, 1e-6);
    EXPECT_NEAR(j["statements_per_s"].get<double>(), j["statements"].get<double>() / secs, 1e-6);
    EXPECT_NEAR(j["failures_per_s"].get<double>(), j["failures"].get<double>() / secs, 1e-6);
    uint64_t max = j["max_us"];
    if (j["statements"] == 0) continue;
    EXPECT_GE(max, j["p99_us"].get<uint64_t>());
    EXPECT_GE(j["p99_us"].get<uint64_t>(), j["p50_us"].get<uint64_t>());
    EXPECT_GE(max, 10000u);
    if (max > largest) largest = max;
    // The passes' own figures: a pass holds its statements.
    uint64_t pass_max = j["pass_max_us"];
    EXPECT_GE(pass_max, j["pass_p99_us"].get<uint64_t>());
    EXPECT_GE(j["pass_p99_us"].get<uint64_t>(), j["pass_p95_us"].get<uint64_t>());
    EXPECT_GE(j["pass_p95_us"].get<uint64_t>(), j["pass_p50_us"].get<uint64_t>());
    // Every pass holds the 10 ms statement; the medians of passes and of
    // statements are different quantiles of different populations, so one
    // is not bounded by the other.
    EXPECT_GE(j["pass_p50_us"].get<uint64_t>(), 10000u);
    EXPECT_GE(pass_max, max);
    if (pass_max > largest_pass) largest_pass = pass_max;
  }
  EXPECT_EQ(largest_pass, doc["pass"]["max_us"].get<uint64_t>());
  // A measured maximum is the top of its histogram slot once in hundreds
  // (the slot of a 100 ms latency is 512 µs wide); the top of the slot used
  // to stand for every interval's maximum.
  int slotTops = 0;
  for (const Json& j : iv) {
    uint64_t max = j["max_us"];
    if (max != 0 && max == hdrHighestEquivalent(hdrIndex(max))) slotTops++;
  }
  EXPECT_LE(slotTops, 1) << iv.dump(1);
  const Json* slow = statement(doc, 2);
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(largest, doc["total"]["max_us"].get<uint64_t>());
  EXPECT_EQ(largest, (*slow)["max_us"].get<uint64_t>());
  EXPECT_GE(largest, 100000u);
  // The progress lines say the same maxima.
  std::regex line(
      "progress t=\\d+ workers=\\d+ pass/s=[0-9.]+ stmt/s=[0-9.]+ err/s=[0-9.]+ p50=\\d+us "
      "p95=\\d+us p99=\\d+us max=(\\d+)us pass_p95=\\d+us pass_p99=\\d+us");
  size_t n = 0;
  for (const std::string& l : splitLines(sr.r.err)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    ASSERT_LT(n, iv.size());
    EXPECT_EQ(std::stoull(m[1]), iv[n]["max_us"].get<uint64_t>()) << l;
    n++;
  }
  EXPECT_EQ(n, full);  // every interval but the partial one
}

// A document that cannot be written is an error, said once, before any
// connection: a run whose results would be lost does not start. (A document
// whose directory goes away during the run still fails the run at its end.)
TEST(Results, AnUnwritableDocumentFailsTheRun) {
  SqlConn c;
  c.exec("drop table if exists rs_unwritable");
  c.exec("create table rs_unwritable (id int)");
  const std::string script = "OPTION LOOP 2\nBEGIN\ninsert into rs_unwritable values (1);\nEND\n";
  struct Case {
    std::string json, reason;
  } cases[] = {
      {"no/such/dir/results.json", "No such file or directory"},
      {".", "Is a directory"},
      {"case.tl/results.json", "Not a directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.json);
    for (const char* check : {"check=0", "check=1"}) {
      auto sr = e2e::runScript(script, {"json=" + k.json, check});
      EXPECT_EQ(sr.r.status, 1);
      EXPECT_EQ(sr.r.err, "tideload: cannot write the results to '" + k.json + "': " + k.reason + "\n");
      EXPECT_EQ(sr.r.out, "");
    }
  }
  EXPECT_EQ(c.number("select count(*) from rs_unwritable"), 0) << "nothing ran";
  if (geteuid() != 0) {  // root writes into a read-only directory all the same
    std::string ro = scratchDir("readonly");
    chmod(ro.c_str(), 0555);
    auto sr = e2e::runScript(script, {"json=" + ro + "/results.json"});
    EXPECT_EQ(sr.r.status, 1);
    EXPECT_EQ(sr.r.err,
              "tideload: cannot write the results to '" + ro + "/results.json': Permission denied\n");
    chmod(ro.c_str(), 0755);
  }
}

// The document goes through a temporary file next to it. A link planted at
// every name a temporary file named after the process would take must not
// turn the write into an overwrite of the file it points to, nor leave the
// results as a link: the temporary file is created anew, never opened
// through a link. The results get the mode of a new file (0644 less the umask).
TEST(Results, TheDocumentNeverFollowsALink) {
  std::string dir = scratchDir("links");
  const std::string victim = dir + "/victim.txt";
  writeFile(victim, "precious\n");
  writeFile(dir + "/case.tl", "OPTION LOOP 2\nBEGIN\nselect 1;\nEND\n");
  // The process ids that come next; the run must take one of them.
  const long last = std::atol(readFile("/proc/sys/kernel/ns_last_pid").c_str());
  ASSERT_GT(last, 0);
  const long links = 5000;
  for (long pid = last + 1; pid <= last + links; pid++)
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/r.json.tmp." + std::to_string(pid)).c_str()), 0);
  mode_t saved = umask(027);
  TideloadProcess run({"query=case.tl", "user=" + sandbox().conn, "json=r.json"}, dir);
  umask(saved);
  RunResult r = run.wait(60);
  ASSERT_FALSE(r.timed_out);
  ASSERT_GT(run.pid(), last);
  ASSERT_LE(run.pid(), last + links) << "too many processes started meanwhile: the run's name had no link";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(victim), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat((dir + "/r.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(readFile(dir + "/r.json").find("\"statements\""), std::string::npos);
  // Every link is still there, still a link to the victim; nothing else is left.
  long seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("r.json.tmp.", 0) != 0) continue;
    EXPECT_TRUE(e.is_symlink()) << name;
    EXPECT_EQ(std::filesystem::read_symlink(e.path()).string(), victim) << name;
    seen++;
  }
  EXPECT_EQ(seen, links);
}

}  // namespace
