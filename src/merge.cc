// The results of a fleet's nodes merged into one results document: counters
// added, histograms added slot by slot and every percentile read again from
// the sums, interval by interval and for the totals.
#include "merge.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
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

// Prints the message to stderr under the tool's prefix and returns false, so that a caller can end
// with `return fail(...)`.
bool fail(const std::string& what) {
  std::fprintf(stderr, "tideload merge: %s\n", what.c_str());
  return false;
}

// Reads the whole file and parses it without exceptions. It then accepts it only as a JSON object
// whose "format" is "tideload-results" and whose "run" carries both a run_id and a node. On any
// failure it prints why and returns false, and `out` is left partly filled.
bool loadNode(const std::string& path, NodeFile* out) {
  std::ifstream in(path);
  if (!in) return fail("cannot read '" + path + "': " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  out->path = path;
  // The third argument, false, makes a parse error yield a discarded value instead of throwing,
  // which the next line checks.
  out->doc = Json::parse(text.str(), nullptr, false);
  if (out->doc.is_discarded() || !out->doc.is_object() || out->doc.value("format", "") != "tideload-results")
    return fail("'" + path + "' is not a tideload results file");
  const Json& run = out->doc["run"];
  if (!run.contains("run_id") || !run.contains("node"))
    return fail("'" + path + "' has no run id or node: it was written by a tideload without node=");
  return true;
}

// Two values alike whatever the order of their objects' members (a file
// that another JSON tool rewrote may hold them in another order).
bool sameValue(const Json& a, const Json& b) {
  // Both sides are dumped and parsed again into nlohmann::json, whose objects keep their members
  // sorted by key. So {"a":1,"b":2} and {"b":2,"a":1} compare equal here, though as ordered_json
  // they would not.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// A missing key reads as 0. A key that holds something other than an unsigned number throws
// Json::exception.
uint64_t u64(const Json& j, const char* key) { return j.contains(key) ? j[key].get<uint64_t>() : 0; }

// Where a histogram of a results document is, and the exact figures a node
// kept beside it: the encoding holds counts by slot alone, so a histogram
// read back has the slot's bounds for its extremes and no sum.
struct HistogramFields {
  const char* encoding;  // HdrHistogram V2 compressed, base64
  const char* max;       // the exact largest value, µs (nullptr: none kept)
  bool latency_fields;   // min_us, elapsed_us or avg_us, clamped beside it
};
// For statements and totals, the exact min_us, elapsed_us (or avg_us) and clamped are kept beside
// the histogram as well as max_us.
constexpr HistogramFields kLatency{"histogram", "max_us", true};
constexpr HistogramFields kIntervalLatency{"histogram", "max_us", false};
constexpr HistogramFields kIntervalPass{"pass_histogram", "pass_max_us", false};
// The lag histogram has no exact maximum beside it, so its merged extremes stay at the slot
// bounds.
constexpr HistogramFields kIntervalLag{"lag_histogram", nullptr, false};

// Adds the histogram of `from` into `into`, with the exact figures kept
// beside it.
bool addHistogram(LatencyHistogram* into, const Json& from, const std::string& where,
                  const HistogramFields& f = kLatency) {
  // Each source is decoded into a fresh histogram, so the exact figures set below apply to this
  // node's counts alone before they are added into `into`.
  auto h = std::make_unique<LatencyHistogram>();
  hdrReset(h.get());
  const std::string text = from.value(f.encoding, "");
  // An absent or empty encoding is not an error: it adds an empty histogram.
  if (!text.empty() && !hdrDecode(text, h.get()))
    return fail(where + ": a histogram that cannot be read");
  // The exact figures are taken only when the node counted something, so a node with no executions
  // brings no min_us or max_us into the sum.
  if (h->total) {
    if (f.max && from.contains(f.max)) h->max = u64(from, f.max);
    if (f.latency_fields) {
      if (from.contains("min_us")) h->min = u64(from, "min_us");
      // The sum comes from elapsed_us when it is present. Otherwise it is avg_us times the count,
      // rounded: an avg_us of 12.5 over 4 executions gives 50.
      if (from.contains("elapsed_us"))
        h->sum = u64(from, "elapsed_us");
      else if (from.contains("avg_us"))
        h->sum = static_cast<uint64_t>(std::llround(from["avg_us"].get<double>() * static_cast<double>(h->total)));
      h->clamped = u64(from, "clamped");
    }
  }
  hdrMerge(into, *h);
  return true;
}

// The latency fields of `j` read again from `h`.
void setLatency(Json* j, const LatencyHistogram& h) {
  // Overwrites every field that latencyJson produces and leaves the object's other members as they
  // were.
  const Json fields = latencyJson(h);
  for (auto& [k, v] : fields.items()) (*j)[k] = v;
}

// Adds the failures by error code of `from` into `into`.
void addErrors(Json* into, const Json& from) {
  // For each phase, counts by error code are added. "messages" instead maps a code to its text,
  // and the first text seen for a code is kept.
  for (auto& [phase, codes] : from.items()) {
    if (!into->contains(phase)) (*into)[phase] = Json::object();
    if (phase == "messages") {
      for (auto& [code, text] : codes.items())
        if (!(*into)["messages"].contains(code)) (*into)["messages"][code] = text;
      continue;
    }
    // A code new to `into` starts from 0: {"1205":3} from one node and {"1205":2} from another
    // give 5.
    for (auto& [code, n] : codes.items())
      (*into)[phase][code] = ((*into)[phase].contains(code) ? (*into)[phase][code].get<uint64_t>() : 0) +
                             n.get<uint64_t>();
  }
}

// The latency objects beside the statements ("pass", "pass_service", "lag"
// and any other with a histogram): added like a statement's, their count
// and summed latency with them.
bool mergeLatencyObjects(Json* into, const std::vector<const Json*>& from, const std::string& where) {
  // Walks the members of `into`, which is a copy of the first node's, so an object that only other
  // nodes have is not merged. A node lacking a member adds nothing to it.
  for (auto& [key, value] : into->items()) {
    if (!value.is_object() || !value.contains("histogram")) continue;
    auto h = std::make_unique<LatencyHistogram>();
    hdrReset(h.get());
    for (const Json* f : from)
      if (f->contains(key) && !addHistogram(h.get(), (*f)[key], where + " " + key)) return false;
    setLatency(&value, *h);
    // exec and elapsed_us are rewritten from the merged count and sum only where the object
    // already holds them.
    if (value.contains("exec")) value["exec"] = h->total;
    if (value.contains("elapsed_us")) value["elapsed_us"] = h->sum;
  }
  return true;
}

// The process-wide summary of the fleet from the merged document, in the
// same lines as one process's.
void printSummary(const Json& doc) {
  uint32_t count = 0;
  // The highest entry number sets the table size, so entry n goes to qstats[n - 1].
  for (const Json& s : doc["statements"]) count = std::max<uint32_t>(count, s["sql"].get<uint32_t>());
  TESTSTATS* stats = allocStats(count);
  // If the table cannot be allocated, no summary is printed, but the merged file is still written.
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
      // Bucket indices outside 0..HIST_BUCKETS-1 are skipped instead of written out of range.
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
  // rtunit_ms reads as 1 when the run has none.
  printProcessSummary(stdout, stats, RunLength{t["elapsed_ms"].get<int32_t>()},
                      doc["run"].value("rtunit_ms", 1), version1, version2);
  std::fflush(stdout);
  freeStats(stats);
}

// The member `key` of each of `docs` that has it.
std::vector<const Json*> member(const std::vector<const Json*>& docs, const char* key) {
  // Documents without the member are skipped, so the result can be shorter than `docs`.
  std::vector<const Json*> out;
  for (const Json* d : docs)
    if (d->contains(key)) out.push_back(&(*d)[key]);
  return out;
}

// Adds `key` over all the objects; an object without it counts 0.
uint64_t sum(const std::vector<const Json*>& from, const char* key) {
  uint64_t total = 0;
  for (const Json* f : from) total += u64(*f, key);
  return total;
}

// A totals object ("total", "warmup"): counters added, the statements'
// latencies read again from the added histograms, the longest E.
bool mergeTotals(Json* into, const std::vector<const Json*>& from, const std::string& where) {
  auto h = std::make_unique<LatencyHistogram>();
  hdrReset(h.get());
  int64_t elapsed = 0;
  // Plain counters are summed across the nodes.
  for (const char* key : {"passes", "pass_ms", "statements", "failures", "rows", "commit_failures"})
    (*into)[key] = sum(from, key);
  for (const Json* o : from) {
    // elapsed_ms takes the largest node's value, not the sum.
    elapsed = std::max<int64_t>(elapsed, o->value("elapsed_ms", 0));
    // All the nodes' total histograms go into one, from which setLatency then rewrites the totals'
    // latency fields.
    if (!addHistogram(h.get(), *o, where)) return false;
  }
  (*into)["elapsed_ms"] = elapsed;
  setLatency(into, *h);
  return mergeLatencyObjects(into, from, where);
}

// Intervals: the nodes' gates opened at start=, so interval k of every node
// covers the same time; their counters are added and their percentiles read
// again from their added histograms.
bool mergeIntervals(Json* into, const std::vector<const Json*>& lists) {
  // The interval count is the longest node's list. With lists of 10 and 12, intervals 11 and 12
  // hold the second node's figures alone.
  size_t intervals = 0;
  for (const Json* l : lists) intervals = std::max(intervals, l->size());
  std::vector<IntervalFigures> merged;
  bool paced = false;
  for (size_t k = 0; k < intervals; k++) {
    std::vector<const Json*> at;
    for (const Json* l : lists)
      if (k < l->size()) at.push_back(&(*l)[k]);
    auto h = std::make_unique<LatencyHistogram>();
    auto ph = std::make_unique<LatencyHistogram>();
    auto lh = std::make_unique<LatencyHistogram>();
    for (LatencyHistogram* x : {h.get(), ph.get(), lh.get()}) hdrReset(x);
    // t and seconds take the largest value among the nodes that have interval k.
    double t = 0, seconds = 0;
    bool part = false;
    const std::string where = "interval " + std::to_string(k + 1);
    for (const Json* o : at) {
      t = std::max(t, o->value("t", 0.0));
      seconds = std::max(seconds, o->value("seconds", 0.0));
      // The merged interval is partial if any node marked its own interval partial.
      part = part || o->value("partial", false);
      // Any node's interval that holds "late" makes every merged interval carry the schedule
      // columns.
      paced = paced || o->contains("late");
      // Three histograms are added per interval: statement latency with its exact max, pass time
      // with pass_max_us, and lag with no exact max. Of the lag histogram, only the p99 is kept.
      if (!addHistogram(h.get(), *o, where, kIntervalLatency) || !addHistogram(ph.get(), *o, where, kIntervalPass) ||
          !addHistogram(lh.get(), *o, where, kIntervalLag))
        return false;
    }
    IntervalFigures f{};
    f.t = t;
    f.seconds = seconds;
    f.passes = sum(at, "passes");
    f.statements = sum(at, "statements");
    f.failures = sum(at, "failures");
    f.p50 = hdrPercentile(*h, 50);
    f.p95 = hdrPercentile(*h, 95);
    f.p99 = hdrPercentile(*h, 99);
    f.max = h->max;
    f.pass_p50 = hdrPercentile(*ph, 50);
    f.pass_p95 = hdrPercentile(*ph, 95);
    f.pass_p99 = hdrPercentile(*ph, 99);
    f.pass_max = ph->max;
    f.lag_p99 = hdrPercentile(*lh, 99);
    f.late = sum(at, "late");
    f.skipped = sum(at, "skipped");
    f.behind = sum(at, "behind");
    f.partial = part;
    // The summed histograms are encoded again, so each merged interval carries them as a node's
    // does.
    f.histogram = hdrBase64(hdrEncodeCompressed(*h));
    f.pass_histogram = hdrBase64(hdrEncodeCompressed(*ph));
    f.lag_histogram = hdrBase64(hdrEncodeCompressed(*lh));
    merged.push_back(std::move(f));
  }
  // The same entries as a node writes, through the same writer.
  *into = intervalsJson(merged, paced);
  return true;
}

// Checks that every file belongs to the same run and has a distinct node index. It then copies the
// first file's document and overwrites, part by part, the run header, statements, totals, latency
// objects, schedule counters, intervals and warm-up with merged figures.
bool mergeNodes(std::vector<NodeFile>& nodes, bool partial, Json* out) {
  const Json& first = nodes[0].doc["run"];
  const int32_t count = first["node"]["count"].get<int32_t>();
  // Slot i holds the path of the file that claimed node index i; slot 0 is never used.
  std::vector<std::string> seen(static_cast<size_t>(count) + 1);
  for (const NodeFile& n : nodes) {
    const Json& run = n.doc["run"];
    // These run fields must match the first file's, regardless of member order. A key absent from
    // both files compares as null to null and passes.
    for (const char* key : {"run_id", "script_sha256", "histogram_settings", "rtunit_ms", "interval_s"})
      if (!sameValue(run.value(key, Json()), first.value(key, Json())))
        return fail("'" + n.path + "' is of another run than '" + nodes[0].path + "': its " + key + " differs");
    // An open loop's rate is the fleet's: every node was given the same.
    const Json rate = n.doc.contains("schedule") ? n.doc["schedule"]["rate"] : Json();
    // Both files without a schedule pass. One with a schedule and one without counts as a
    // different rate.
    if (!sameValue(rate, nodes[0].doc.contains("schedule") ? nodes[0].doc["schedule"]["rate"] : Json()))
      return fail("'" + n.path + "' is of another run than '" + nodes[0].path + "': its rate= differs");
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
  // Absent node indices end the merge unless partial=1: with a count of 4 and files for nodes 1, 2
  // and 4, it reports "node [3] missing of 4".
  if (!missing.empty() && !partial)
    return fail("node" + std::string(missing.size() > 1 ? "s " : " ") + missing.dump() +
                " missing of " + std::to_string(count) + " (partial=1 merges the others)");

  // Whatever is not overwritten below keeps the first file's values.
  Json doc = nodes[0].doc;
  Json& run = doc["run"];
  int64_t degree = 0, late = 0;
  // start and end are compared as text, so the minimum and maximum are the earliest and latest
  // only when every node writes them in the same fixed-width form.
  std::string start = run["start"], end = run["end"];
  for (const NodeFile& n : nodes) {
    const Json& r = n.doc["run"];
    // degree is summed over the nodes; start_late_ms keeps the largest lateness.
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
  // Index 0 marks the document as a merge. It lists the nodes merged and those missing.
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
        // A histogram that cannot be read is reported with the path of its file.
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

  std::vector<const Json*> docs;
  for (const NodeFile& n : nodes) docs.push_back(&n.doc);
  if (!mergeTotals(&doc["total"], member(docs, "total"), "total")) return false;
  // The top-level latency objects, those holding a "histogram", are merged across the whole
  // documents.
  if (!mergeLatencyObjects(&doc, docs, "results")) return false;
  if (doc.contains("schedule")) {
    Json& sched = doc["schedule"];
    // The schedule's late, skipped and behind counters are summed over the nodes that have a
    // schedule.
    for (const char* key : {"late", "skipped", "behind"}) sched[key] = sum(member(docs, "schedule"), key);
  }
  if (!mergeIntervals(&doc["intervals"], member(docs, "intervals"))) return false;
  // The warm-up is merged only when the first file has one; late and skipped are summed only where
  // its warm-up holds them.
  if (doc.contains("warmup")) {
    const std::vector<const Json*> warm = member(docs, "warmup");
    Json& w = doc["warmup"];
    if (!mergeTotals(&w, warm, "warm-up")) return false;
    if (!mergeLatencyObjects(&w, warm, "warm-up")) return false;
    for (const char* key : {"late", "skipped"})
      if (w.contains(key)) w[key] = sum(warm, key);
    if (w.contains("intervals") && !mergeIntervals(&w["intervals"], member(warm, "intervals"))) return false;
  }
  *out = std::move(doc);
  return true;
}

}  // namespace

// Every argument that starts with "partial=" (any case) sets the flag, wherever it stands. The
// others are paths: the first is the output and the rest are the inputs.
int tideload_merge(int argc, char** argv) {
  bool partial = false;
  std::vector<std::string> paths;
  for (int i = 0; i < argc; i++) {
    if (strncasecmp(argv[i], "partial=", 8) == 0) {
      const char* v = argv[i] + 8;
      // Only "0" and "1" are accepted.
      if (std::strcmp(v, "0") != 0 && std::strcmp(v, "1") != 0) {
        fail(std::string("partial=") + v + " is not 0 or 1");
        return 1;
      }
      partial = v[0] == '1';
    } else
      paths.emplace_back(argv[i]);
  }
  // At least the output and one input are needed. A single input merges alone, but then it passes
  // only if its count is 1 or partial=1 is given.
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
  // The summary is printed before the file is written, so it is shown even when the write then
  // fails.
  printSummary(merged);
  // Two-space indentation, non-ASCII characters kept as they are, and invalid UTF-8 replaced
  // instead of throwing.
  const std::string text = merged.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (!replaceFile(paths[0].c_str(), text)) {
    fail("cannot write '" + paths[0] + "': " + std::strerror(errno));
    return 1;
  }
  return 0;
}
