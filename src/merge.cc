// The results of a fleet's nodes merged into one results document: counters
// added, histograms added slot by slot and every percentile read again from
// the sums, interval by interval and for the totals.
#include "merge.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "histogram.h"
#include "report.h"
#include "results.h"
#include "stats.h"
#include "worker.h"

namespace {

using Json = nlohmann::ordered_json;

struct NodeFile {
  std::string path;
  Json doc;
};

bool fail(const std::string& what) {
  std::fprintf(stderr, "tideload merge: %s\n", what.c_str());
  return false;
}

bool loadNode(const std::string& path, NodeFile* out) {
  std::ifstream in(path);
  if (!in) return fail("cannot read '" + path + "': " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  out->path = path;
  out->doc = Json::parse(text.str(), nullptr, false);
  if (out->doc.is_discarded() || !out->doc.is_object() || out->doc.value("format", "") != "tideload-results")
    return fail("'" + path + "' is not a tideload results file");
  const Json& run = out->doc["run"];
  if (!run.contains("run_id") || !run.contains("node"))
    return fail("'" + path + "' has no run id or node: it was written by a tideload without node=");
  return true;
}

uint64_t u64(const Json& j, const char* key) { return j.contains(key) ? j[key].get<uint64_t>() : 0; }

// Adds the histogram of `from` (its "histogram" encoding) into `into`.
bool addHistogram(LatencyHistogram* into, const Json& from, const std::string& where) {
  auto h = std::make_unique<LatencyHistogram>();
  hdrReset(h.get());
  const std::string text = from.value("histogram", "");
  if (!text.empty() && !hdrDecode(text, h.get())) return fail(where + ": a histogram that cannot be read");
  hdrMerge(into, *h);
  return true;
}

// The latency fields of `j` read again from `h`.
void setLatency(Json* j, const LatencyHistogram& h) {
  const Json fields = latencyJson(h);
  for (auto& [k, v] : fields.items()) (*j)[k] = v;
}

// Adds the failures by error code of `from` into `into`.
void addErrors(Json* into, const Json& from) {
  for (auto& [phase, codes] : from.items()) {
    if (!into->contains(phase)) (*into)[phase] = Json::object();
    if (phase == "messages") {
      for (auto& [code, text] : codes.items())
        if (!(*into)["messages"].contains(code)) (*into)["messages"][code] = text;
      continue;
    }
    for (auto& [code, n] : codes.items())
      (*into)[phase][code] = ((*into)[phase].contains(code) ? (*into)[phase][code].get<uint64_t>() : 0) +
                             n.get<uint64_t>();
  }
}

// The latency objects beside the statements ("pass", "pass_service", "lag"
// and any other with a histogram): added like a statement's.
bool mergeLatencyObjects(Json* into, const std::vector<const Json*>& from, const std::string& where) {
  for (auto& [key, value] : into->items()) {
    if (!value.is_object() || !value.contains("histogram")) continue;
    auto h = std::make_unique<LatencyHistogram>();
    hdrReset(h.get());
    for (const Json* f : from)
      if (f->contains(key) && !addHistogram(h.get(), (*f)[key], where + " " + key)) return false;
    setLatency(&value, *h);
  }
  return true;
}

// The process-wide summary of the fleet from the merged document, in the
// same lines as one process's.
void printSummary(const Json& doc) {
  uint32_t count = 0;
  for (const Json& s : doc["statements"]) count = std::max<uint32_t>(count, s["sql"].get<uint32_t>());
  TESTSTATS* stats = allocStats(count);
  if (!stats) return;
  stats->count = count;
  for (const Json& s : doc["statements"]) {
    QUERYSTATS& q = stats->qstats[s["sql"].get<uint32_t>() - 1];
    q.totalexec = u64(s, "exec");
    q.totalfail = u64(s, "fail");
    q.totalrows = u64(s, "rows");
    q.totalelap = u64(s, "elapsed_us");
    for (const Json& b : s["buckets"]) {
      const int i = b[0].get<int>();
      if (i < 0 || i >= HIST_BUCKETS) continue;
      q.buckets[i].executions = b[1].get<uint64_t>();
      q.buckets[i].latency_us = b[2].get<uint64_t>();
    }
  }
  const Json& t = doc["total"];
  stats->passes = u64(t, "passes");
  stats->executions = u64(t, "statements");
  stats->pass_ms = u64(t, "pass_ms");
  stats->cfail = u64(t, "commit_failures");
  char version1[128], version2[128];
  getBanners(version1, version2);
  printProcessSummary(stdout, stats, t["elapsed_ms"].get<int32_t>(), doc["run"].value("rtunit_ms", 1), version1,
                      version2);
  std::fflush(stdout);
  freeStats(stats);
}

bool mergeNodes(std::vector<NodeFile>& nodes, bool partial, Json* out) {
  const Json& first = nodes[0].doc["run"];
  const int32_t count = first["node"]["count"].get<int32_t>();
  std::vector<std::string> seen(static_cast<size_t>(count) + 1);
  for (const NodeFile& n : nodes) {
    const Json& run = n.doc["run"];
    for (const char* key : {"run_id", "script_sha256", "histogram_settings", "rtunit_ms"})
      if (run.value(key, Json()) != first.value(key, Json()))
        return fail("'" + n.path + "' is of another run than '" + nodes[0].path + "': its " + key + " differs");
    if (run["node"]["count"].get<int32_t>() != count)
      return fail("'" + n.path + "' counts " + run["node"]["count"].dump() + " nodes, '" + nodes[0].path +
                  "' " + std::to_string(count));
    const int32_t index = run["node"]["index"].get<int32_t>();
    if (index < 1 || index > count) return fail("'" + n.path + "' has node index " + std::to_string(index));
    if (!seen[index].empty())
      return fail("node " + std::to_string(index) + " appears twice: '" + seen[index] + "' and '" + n.path + "'");
    seen[index] = n.path;
  }
  Json missing = Json::array();
  for (int32_t i = 1; i <= count; i++)
    if (seen[i].empty()) missing.push_back(i);
  if (!missing.empty() && !partial)
    return fail("node" + std::string(missing.size() > 1 ? "s " : " ") + missing.dump() +
                " missing of " + std::to_string(count) + " (partial=1 merges the others)");

  Json doc = nodes[0].doc;
  Json& run = doc["run"];
  int64_t degree = 0, late = 0;
  std::string start = run["start"], end = run["end"];
  for (const NodeFile& n : nodes) {
    const Json& r = n.doc["run"];
    degree += r.value("degree", 0);
    late = std::max<int64_t>(late, r.value("start_late_ms", 0));
    start = std::min(start, r["start"].get<std::string>());
    end = std::max(end, r["end"].get<std::string>());
  }
  run["degree"] = degree;
  run["start"] = start;
  run["end"] = end;
  run["start_late_ms"] = late;
  Json merged = Json::array();
  for (int32_t i = 1; i <= count; i++)
    if (!seen[i].empty()) merged.push_back(i);
  run["node"] = Json{{"index", 0}, {"count", count}, {"merged", merged}, {"missing", missing}};

  // Statements, by their entry number.
  for (Json& s : doc["statements"]) {
    auto h = std::make_unique<LatencyHistogram>();
    hdrReset(h.get());
    std::vector<uint64_t> bexec(HIST_BUCKETS), bela(HIST_BUCKETS);
    uint64_t exec = 0, fails = 0, rows = 0, elapsed = 0, unprepared = 0;
    Json errors = Json::object();
    for (const NodeFile& n : nodes)
      for (const Json& o : n.doc["statements"]) {
        if (o["sql"] != s["sql"]) continue;
        exec += u64(o, "exec");
        fails += u64(o, "fail");
        rows += u64(o, "rows");
        elapsed += u64(o, "elapsed_us");
        unprepared += u64(o, "unprepared_workers");
        addErrors(&errors, o["errors"]);
        for (const Json& b : o["buckets"]) {
          const int i = b[0].get<int>();
          if (i < 0 || i >= HIST_BUCKETS) continue;
          bexec[i] += b[1].get<uint64_t>();
          bela[i] += b[2].get<uint64_t>();
        }
        if (!addHistogram(h.get(), o, n.path)) return false;
      }
    s["exec"] = exec;
    s["fail"] = fails;
    s["rows"] = rows;
    s["elapsed_us"] = elapsed;
    setLatency(&s, *h);
    s["errors"] = errors;
    s["unprepared_workers"] = unprepared;
    Json buckets = Json::array();
    for (int b = 0; b < HIST_BUCKETS; b++)
      if (bexec[b]) buckets.push_back(Json::array({b, bexec[b], bela[b]}));
    s["buckets"] = buckets;
  }

  // Totals.
  {
    Json& t = doc["total"];
    auto h = std::make_unique<LatencyHistogram>();
    hdrReset(h.get());
    int64_t elapsed = 0;
    for (const char* key : {"passes", "pass_ms", "statements", "failures", "rows", "commit_failures"}) t[key] = 0;
    std::vector<const Json*> totals;
    for (const NodeFile& n : nodes) {
      const Json& o = n.doc["total"];
      for (const char* key : {"passes", "pass_ms", "statements", "failures", "rows", "commit_failures"})
        t[key] = t[key].get<uint64_t>() + u64(o, key);
      elapsed = std::max<int64_t>(elapsed, o.value("elapsed_ms", 0));
      if (!addHistogram(h.get(), o, n.path)) return false;
      totals.push_back(&o);
    }
    t["elapsed_ms"] = elapsed;
    setLatency(&t, *h);
    if (!mergeLatencyObjects(&t, totals, "total")) return false;
  }
  {
    std::vector<const Json*> docs;
    for (const NodeFile& n : nodes) docs.push_back(&n.doc);
    if (!mergeLatencyObjects(&doc, docs, "results")) return false;
  }

  // Intervals: the nodes' gates opened at start=, so interval k of every
  // node covers the same time.
  size_t intervals = 0;
  for (const NodeFile& n : nodes) intervals = std::max(intervals, n.doc["intervals"].size());
  Json ivs = Json::array();
  for (size_t k = 0; k < intervals; k++) {
    Json iv;
    auto h = std::make_unique<LatencyHistogram>();
    hdrReset(h.get());
    uint64_t passes = 0, statements = 0, failures = 0;
    double t = 0, seconds = 0;
    bool part = false;
    for (const NodeFile& n : nodes) {
      if (k >= n.doc["intervals"].size()) continue;
      const Json& o = n.doc["intervals"][k];
      passes += u64(o, "passes");
      statements += u64(o, "statements");
      failures += u64(o, "failures");
      t = std::max(t, o.value("t", 0.0));
      seconds = std::max(seconds, o.value("seconds", 0.0));
      part = part || o.value("partial", false);
      if (!addHistogram(h.get(), o, n.path)) return false;
    }
    iv["t"] = t;
    iv["seconds"] = seconds;
    iv["passes"] = passes;
    iv["statements"] = statements;
    iv["failures"] = failures;
    iv["p50_us"] = hdrPercentile(*h, 50);
    iv["p95_us"] = hdrPercentile(*h, 95);
    iv["p99_us"] = hdrPercentile(*h, 99);
    iv["max_us"] = h->max;
    iv["passes_per_s"] = seconds > 0 ? static_cast<double>(passes) / seconds : 0.0;
    iv["statements_per_s"] = seconds > 0 ? static_cast<double>(statements) / seconds : 0.0;
    iv["failures_per_s"] = seconds > 0 ? static_cast<double>(failures) / seconds : 0.0;
    iv["partial"] = part;
    iv["histogram"] = hdrBase64(hdrEncodeCompressed(*h));
    ivs.push_back(iv);
  }
  doc["intervals"] = ivs;
  *out = std::move(doc);
  return true;
}

}  // namespace

int tideload_merge(int argc, char** argv) {
  bool partial = false;
  std::vector<std::string> paths;
  for (int i = 0; i < argc; i++) {
    if (strncasecmp(argv[i], "partial=", 8) == 0)
      partial = std::strcmp(argv[i] + 8, "1") == 0;
    else
      paths.emplace_back(argv[i]);
  }
  if (paths.size() < 2) {
    std::fprintf(stderr, "Usage: tideload merge OUT.json IN.json [IN.json ...] [partial=1]\n");
    return 1;
  }
  std::vector<NodeFile> nodes(paths.size() - 1);
  for (size_t i = 1; i < paths.size(); i++)
    if (!loadNode(paths[i], &nodes[i - 1])) return 1;
  Json merged;
  try {
    if (!mergeNodes(nodes, partial, &merged)) return 1;
  } catch (const Json::exception& e) {
    fail(std::string("a results file lacks what a node writes: ") + e.what());
    return 1;
  }
  printSummary(merged);
  const std::string text = merged.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (!replaceFile(paths[0].c_str(), text)) {
    fail("cannot write '" + paths[0] + "': " + std::strerror(errno));
    return 1;
  }
  return 0;
}
