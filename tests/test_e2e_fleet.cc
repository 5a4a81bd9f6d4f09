// One run over several processes (node=i/n with a common start=) against
// the harness's server: the sequence shares of the whole fleet, the common
// start, and the refusals of node= and start=.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "histogram.h"
#include "e2e_reports.h"
#include "fleet.h"
#include "harness.h"

namespace {

using Json = nlohmann::json;

const char* kSeqScript =
    "OPTION LOOP 10 PSMODE ON\nDECLARE\n  id SEQ 1 60\nBEGIN\ninsert into %T values (:id);\nEND\n";

std::string scriptFor(const std::string& table) {
  std::string s = kSeqScript;
  s.replace(s.find("%T"), 2, table);
  return s;
}

// The wall clock `seconds` from now, in Unix seconds, as start= takes it.
int64_t unixSecondsFromNow(int64_t seconds) {
  return std::chrono::floor<std::chrono::seconds>(unixNow().time_since_epoch()).count() + seconds;
}

std::string keysOf(SqlConn& c, const std::string& table) {
  return c.scalar("select concat(count(*), ':', count(distinct id), ':', min(id), ':', max(id), ':', sum(id)) from " +
                  table);
}

// Runs node 1..n of one fleet at once, each with `degree` workers and the
// same start= a few seconds ahead; returns their results documents.
std::vector<Json> runFleet(const std::string& dir, const std::string& script, int nodes, int degree,
                           const std::vector<std::string>& extra = {}) {
  writeFile(dir + "/case.tl", script);
  const std::string start = std::to_string(unixSecondsFromNow(8));
  std::vector<std::unique_ptr<TideloadProcess>> procs;
  for (int i = 1; i <= nodes; i++) {
    std::vector<std::string> args = {"user=" + sandbox().conn, "query=" + dir + "/case.tl",
                                     "degree=" + std::to_string(degree),
                                     "node=" + std::to_string(i) + "/" + std::to_string(nodes), "start=" + start,
                                     "json=" + dir + "/node" + std::to_string(i) + ".json"};
    args.insert(args.end(), extra.begin(), extra.end());
    procs.push_back(std::make_unique<TideloadProcess>(args, dir));
  }
  std::vector<Json> docs;
  for (int i = 0; i < nodes; i++) {
    RunResult r = procs[i]->wait(120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    docs.push_back(Json::parse(readFile(dir + "/node" + std::to_string(i + 1) + ".json"), nullptr, false));
  }
  return docs;
}

// Milliseconds of an ISO 8601 UTC time with milliseconds.
int64_t msOf(const std::string& iso) {
  UnixMs t{std::chrono::milliseconds{-1}};
  EXPECT_TRUE(readStartTime(iso.c_str(), &t)) << iso;
  return t.time_since_epoch().count();
}

// Three nodes of two workers each insert every key of the range once, the
// same keys as one process of six workers; they start together.
TEST(FleetEndToEnd, NodesShareTheSequenceAsOneProcessWould) {
  SqlConn c;
  for (const char* t : {"fleet_seq3", "fleet_seq1"}) {
    c.exec(std::string("drop table if exists ") + t);
    c.exec(std::string("create table ") + t + " (id int primary key)");
  }
  const std::string dir = scratchDir("fleet_seq");
  std::vector<Json> docs = runFleet(dir, scriptFor("fleet_seq3"), 3, 2);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(keysOf(c, "fleet_seq3"), "60:60:1:60:1830");

  writeFile(dir + "/one.tl", scriptFor("fleet_seq1"));
  auto one = runTideload({"user=" + sandbox().conn, "query=" + dir + "/one.tl", "degree=6"}, 60, dir);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(keysOf(c, "fleet_seq1"), keysOf(c, "fleet_seq3"));
  EXPECT_EQ(c.number("select count(*) from fleet_seq1 a join fleet_seq3 b using (id)"), 60);

  // Their gates opened within 100 ms of each other (the results' own
  // start): at start= for a node that was ready by then, and as late as it
  // says for one that a busy machine made late.
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const Json& d : docs) {
    ASSERT_FALSE(d.is_discarded());
    const int64_t late = d["run"]["start_late_ms"].get<int64_t>();
    const int64_t ms = msOf(d["run"]["start"].get<std::string>()) - late;
    EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(msOf(d["run"]["start_at"].get<std::string>())), 100)
        << "start_late_ms " << late;
    lo = std::min(lo, ms);
    hi = std::max(hi, ms);
  }
  EXPECT_LE(hi - lo, 100) << "the nodes' starts, less their lateness, differ by " << hi - lo << " ms";
  for (const Json& d : docs) {
    EXPECT_EQ(d["run"]["node"]["count"], 3);
    EXPECT_EQ(d["run"]["run_id"], docs[0]["run"]["run_id"]);
    EXPECT_EQ(d["run"]["script_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(d["run"]["histogram_settings"]["significant_digits"], 2);
    EXPECT_GE(d["run"]["start_late_ms"], 0);
  }

  // The merge: totals are the nodes' sums, percentiles those of one
  // histogram of every node's latencies, and the summary is one process's.
  const std::string merged = dir + "/fleet.json";
  RunResult m = runTideload({"merge", merged, dir + "/node2.json", dir + "/node1.json", dir + "/node3.json"}, 60, dir);
  ASSERT_EQ(m.status, 0) << m.err;
  Json all = Json::parse(readFile(merged), nullptr, false);
  ASSERT_FALSE(all.is_discarded());
  uint64_t passes = 0, statements = 0;
  LatencyHistogram pooled{};
  hdrReset(&pooled);
  for (const Json& d : docs) {
    passes += d["total"]["passes"].get<uint64_t>();
    statements += d["total"]["statements"].get<uint64_t>();
    LatencyHistogram h{};
    ASSERT_TRUE(hdrDecode(d["statements"][0]["histogram"].get<std::string>(), &h));
    // The encoding keeps counts by slot; the extremes are the node's own.
    h.min = d["statements"][0]["min_us"].get<uint64_t>();
    h.max = d["statements"][0]["max_us"].get<uint64_t>();
    hdrMerge(&pooled, h);
  }
  EXPECT_EQ(passes, 60u);
  EXPECT_EQ(all["total"]["passes"].get<uint64_t>(), passes);
  EXPECT_EQ(all["total"]["statements"].get<uint64_t>(), statements);
  EXPECT_EQ(all["statements"][0]["exec"].get<uint64_t>(), 60u);
  EXPECT_EQ(all["run"]["degree"], 6);
  EXPECT_EQ(all["run"]["node"]["missing"].size(), 0u);
  for (auto [key, p] : {std::pair{"p50_us", 50.0}, {"p90_us", 90.0}, {"p99_us", 99.0}, {"p99_9_us", 99.9}})
    EXPECT_EQ(all["statements"][0][key].get<uint64_t>(), hdrPercentile(pooled, p)) << key;
  EXPECT_EQ(all["statements"][0]["max_us"].get<uint64_t>(), pooled.max);
  // The exact figures beside the histograms: a histogram read back has no
  // sum and the bounds of its slots for its extremes.
  uint64_t elapsed = 0, passElapsed = 0, passExec = 0, minUs = UINT64_MAX, maxUs = 0;
  for (const Json& d : docs) {
    elapsed += d["statements"][0]["elapsed_us"].get<uint64_t>();
    passElapsed += d["pass"]["elapsed_us"].get<uint64_t>();
    passExec += d["pass"]["exec"].get<uint64_t>();
    minUs = std::min(minUs, d["statements"][0]["min_us"].get<uint64_t>());
    maxUs = std::max(maxUs, d["statements"][0]["max_us"].get<uint64_t>());
  }
  EXPECT_EQ(all["statements"][0]["elapsed_us"].get<uint64_t>(), elapsed);
  EXPECT_NEAR(all["statements"][0]["avg_us"].get<double>(), static_cast<double>(elapsed) / 60, 0.01);
  EXPECT_EQ(all["statements"][0]["min_us"].get<uint64_t>(), minUs);
  EXPECT_EQ(all["statements"][0]["max_us"].get<uint64_t>(), maxUs);
  EXPECT_NEAR(all["total"]["avg_us"].get<double>(), static_cast<double>(elapsed) / 60, 0.01);
  EXPECT_EQ(all["pass"]["exec"].get<uint64_t>(), passExec);
  EXPECT_EQ(all["pass"]["elapsed_us"].get<uint64_t>(), passElapsed);
  EXPECT_EQ(passExec, 60u);
  auto summary = e2e::parseOutput(m.out);
  ASSERT_TRUE(summary.main_total.present) << m.out;
  EXPECT_EQ(summary.main_total.tran, 60);
  ASSERT_EQ(summary.main_stmts.size(), 1u) << m.out;
  EXPECT_EQ(summary.main_stmts[0].exe, 60u);

  // Refusals: a node twice, a node missing (unless partial=1), another run.
  struct Refusal {
    std::vector<std::string> inputs;
    const char* message;
  } refusals[] = {
      {{"node1.json", "node1.json", "node2.json"}, "tideload merge: node 1 appears twice"},
      {{"node1.json", "node3.json"}, "tideload merge: node [2] missing of 3 (partial=1 merges the others)"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"merge", dir + "/refused.json"};
    for (const auto& in : r.inputs) args.push_back(dir + "/" + in);
    RunResult rr = runTideload(args, 60, dir);
    EXPECT_EQ(rr.status, 1) << rr.out;
    EXPECT_NE(rr.err.find(r.message), std::string::npos) << rr.err;
  }
  RunResult part = runTideload({"merge", dir + "/part.json", dir + "/node1.json", dir + "/node3.json", "partial=1"},
                               60, dir);
  ASSERT_EQ(part.status, 0) << part.err;
  Json pj = Json::parse(readFile(dir + "/part.json"), nullptr, false);
  EXPECT_EQ(pj["run"]["node"]["missing"], Json::parse("[2]"));
  EXPECT_EQ(pj["statements"][0]["exec"].get<uint64_t>(), 40u);
  // Another run: node 2 under another run id, intervals of another length,
  // an open loop; a partial= that is neither 0 nor 1.
  struct Other {
    const char* field;
    Json value;
    const char* message;
  } others[] = {
      {"/run/run_id", "another", "': its run_id differs"},
      {"/run/interval_s", 7, "': its interval_s differs"},
      {"/schedule", Json::parse(R"({"rate": 100})"), "': its rate= differs"},
  };
  for (const Other& o : others) {
    Json other = docs[1];
    other[Json::json_pointer(o.field)] = o.value;
    writeFile(dir + "/other.json", other.dump());
    RunResult rr = runTideload({"merge", dir + "/refused.json", dir + "/node1.json", dir + "/other.json",
                                dir + "/node3.json"}, 60, dir);
    EXPECT_EQ(rr.status, 1) << o.field;
    EXPECT_NE(rr.err.find("is of another run than"), std::string::npos) << rr.err;
    EXPECT_NE(rr.err.find(o.message), std::string::npos) << rr.err;
  }
  RunResult badPartial = runTideload({"merge", dir + "/refused.json", dir + "/node1.json", "partial=yes"}, 60, dir);
  EXPECT_EQ(badPartial.status, 1);
  EXPECT_EQ(badPartial.err, "tideload merge: partial=yes is not 0 or 1\n");
}

// An open loop over two nodes with a warm-up: the schedule's counts, the
// lag and pass histograms and the warm-up merge like the rest, interval by
// interval too. Each node, and the fleet, accounts for every pass due to
// its workers (rebuilt from the seed) in the warm-up and after it.
TEST(FleetEndToEnd, AnOpenLoopMergesItsScheduleAndWarmUp) {
  const std::string dir = scratchDir("fleet_paced");
  std::vector<Json> docs =
      runFleet(dir, "OPTION PSMODE ON\nBEGIN\nselect 1;\nEND\n", 2, 2,
               {"rate=400", "warmup=1", "time=3", "progress=1", "latency_limit=1000", "seed=31"});
  ASSERT_EQ(docs.size(), 2u);
  for (const Json& d : docs) ASSERT_FALSE(d.is_discarded());
  RunResult m = runTideload({"merge", dir + "/fleet.json", dir + "/node1.json", dir + "/node2.json"}, 60, dir);
  ASSERT_EQ(m.status, 0) << m.err;
  Json all = Json::parse(readFile(dir + "/fleet.json"), nullptr, false);
  ASSERT_FALSE(all.is_discarded());
  auto sumOf = [&](const char* pointer) {
    uint64_t s = 0;
    for (const Json& d : docs) s += d[Json::json_pointer(pointer)].get<uint64_t>();
    return s;
  };
  for (const char* p : {"/pass/exec", "/pass/elapsed_us", "/pass_service/exec", "/lag/exec", "/lag/elapsed_us",
                        "/schedule/late", "/schedule/skipped", "/schedule/behind", "/total/passes",
                        "/warmup/passes", "/warmup/statements", "/warmup/pass/exec", "/warmup/lag/exec"})
    EXPECT_EQ(all[Json::json_pointer(p)].get<uint64_t>(), sumOf(p)) << p;
  EXPECT_GT(sumOf("/pass/exec"), 0u);
  EXPECT_GT(sumOf("/warmup/pass/exec"), 0u);
  EXPECT_EQ(all["schedule"]["rate"], docs[0]["schedule"]["rate"]);
  // Node n runs the fleet's workers 2n − 1 and 2n of four.
  e2e::DuePasses fleet;
  for (uint32_t n = 1; n <= 2; n++) {
    SCOPED_TRACE("node " + std::to_string(n));
    const e2e::DuePasses due = e2e::duePasses(ScheduleKind::Poisson, 31, 400, 2 * n - 1, 2, 4, 1, 3);
    const Json& d = docs[n - 1];
    e2e::expectEveryPassAccounted(d, due.measured);
    EXPECT_EQ(d["warmup"]["passes"].get<uint64_t>() + d["warmup"]["skipped"].get<uint64_t>(), due.warmup);
    fleet.measured += due.measured;
    fleet.warmup += due.warmup;
  }
  EXPECT_EQ(all["total"]["passes"].get<uint64_t>() + all["schedule"]["skipped"].get<uint64_t>() +
                all["schedule"]["behind"].get<uint64_t>(),
            fleet.measured);
  EXPECT_EQ(all["warmup"]["passes"].get<uint64_t>() + all["warmup"]["skipped"].get<uint64_t>(), fleet.warmup);
  // The merged file is a results file like any other: the plot draws it.
  RunResult plot = runShell("/usr/bin/python3 " + sourceDir() + "/tools/tideload-plot " + dir + "/fleet.json -o " +
                            dir + "/fleet.png 2>&1");
  EXPECT_EQ(plot.status, 0) << plot.out;
  EXPECT_EQ(readFile(dir + "/fleet.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Each interval's figures are those of the nodes' histograms added up.
  for (const char* list : {"/intervals", "/warmup/intervals"}) {
    const Json& merged = all[Json::json_pointer(list)];
    size_t longest = 0;
    for (const Json& d : docs) longest = std::max(longest, d[Json::json_pointer(list)].size());
    ASSERT_EQ(merged.size(), longest) << list;
    for (size_t k = 0; k < merged.size(); k++) {
      SCOPED_TRACE(std::string(list) + " " + std::to_string(k));
      LatencyHistogram pass{}, lag{};
      hdrReset(&pass);
      hdrReset(&lag);
      uint64_t passMax = 0, late = 0, passes = 0;
      for (const Json& d : docs) {
        const Json& ivs = d[Json::json_pointer(list)];
        if (k >= ivs.size()) continue;
        LatencyHistogram h{};
        ASSERT_TRUE(hdrDecode(ivs[k]["pass_histogram"].get<std::string>(), &h));
        if (h.total) h.max = ivs[k]["pass_max_us"].get<uint64_t>();  // exact, beside the slot counts
        hdrMerge(&pass, h);
        ASSERT_TRUE(hdrDecode(ivs[k]["lag_histogram"].get<std::string>(), &h));
        hdrMerge(&lag, h);
        passMax = std::max(passMax, ivs[k]["pass_max_us"].get<uint64_t>());
        late += ivs[k]["late"].get<uint64_t>();
        passes += ivs[k]["passes"].get<uint64_t>();
      }
      const Json& iv = merged[k];
      EXPECT_EQ(iv["passes"].get<uint64_t>(), passes);
      EXPECT_EQ(iv["late"].get<uint64_t>(), late);
      EXPECT_EQ(iv["pass_p50_us"].get<uint64_t>(), hdrPercentile(pass, 50));
      EXPECT_EQ(iv["pass_p99_us"].get<uint64_t>(), hdrPercentile(pass, 99));
      EXPECT_EQ(iv["pass_max_us"].get<uint64_t>(), passMax);
      EXPECT_EQ(iv["lag_p99_us"].get<uint64_t>(), hdrPercentile(lag, 99));
    }
  }
}

// A node= or start= that cannot be carried out stops the run before any
// connection, with its reason.
TEST(FleetEndToEnd, RefusedPlacesAndStarts) {
  const std::string dir = scratchDir("fleet_refused");
  writeFile(dir + "/case.tl", "OPTION LOOP 1\nBEGIN\nselect 1;\nEND\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      {{"node=0/3"}, {}, "tideload: node=0/3 is not i/n with 1 <= i <= n <= 32767, or auto\n"},
      {{"node=4/3"}, {}, "tideload: node=4/3 is not i/n"},
      {{"node=auto"}, {}, "tideload: node=auto: neither JOB_COMPLETION_INDEX"},
      {{"node=auto"}, {"JOB_COMPLETION_INDEX=1"}, "JOB_COMPLETION_INDEX is set but TIDELOAD_NODES is not"},
      {{"node=auto"}, {"JOB_COMPLETION_INDEX=3", "TIDELOAD_NODES=3"}, "is not an index from 0 to 2"},
      {{"node=auto"}, {"SLURM_PROCID=0"}, "SLURM_PROCID is set but SLURM_NTASKS is not"},
      {{"start=tomorrow"}, {}, "tideload: start=tomorrow is neither ISO 8601 UTC"},
      {{"start=" + std::to_string(unixSecondsFromNow(90000))}, {}, "is more than 24 hours away"},
      {{"start=2020-01-01T00:00:00Z", "time=10"}, {}, "has passed by more than the run time (10 s)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"user=" + sandbox().conn, "query=" + dir + "/case.tl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runTideload(args, 30, dir, 0, 0, c.env);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

}  // namespace
