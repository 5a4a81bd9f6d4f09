// What recording costs a worker: the time of one execution's record (its
// report buckets, its microsecond histogram and its counters, all in memory
// only that worker writes), and the memory a worker's histograms and figures
// take for a 5-statement script after a long run.
//
//   build/bench_recording
//
// BM_RecordExecution reports ns per record; BM_WorkerFiguresMemory reports
// the resident memory the figures added (counter "resident_KiB", from
// VmHWM, the peak, so nothing that was touched and given back is missed).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "loop.h"
#include "script.h"
#include "stats.h"

namespace {

// Latencies of a mixed workload, µs: a log-normal body around 150 µs with a
// tail of slow executions up to about 50 ms. Drawn before timing starts.
std::vector<uint32_t> latencies(size_t n) {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> body(std::log(150.0), 0.6);
  std::uniform_real_distribution<double> tail(1000.0, 50000.0);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<uint32_t> v(n);
  for (auto& x : v) x = static_cast<uint32_t>(pick(rng) == 0 ? tail(rng) : body(rng) + 1);
  return v;
}

struct Worker {
  std::unique_ptr<TESTCASE> tc{new TESTCASE{}};
  TESTSTATS* stats = nullptr;
  explicit Worker(uint32_t statements) {
    tc->count = statements;
    tc->rtunit = Millis32{1};
    stats = allocStats(statements);
    tc->stats = stats;
  }
  ~Worker() { freeStats(stats); }
};

void BM_RecordExecution(benchmark::State& state) {
  Worker w(5);
  std::vector<uint32_t> lat = latencies(1 << 16);
  size_t i = 0;
  for (auto _ : state) {
    recordLatency(w.tc.get(), static_cast<int>(i % 5), Micros32{lat[i & 0xFFFF]}, 0);
    i++;
  }
  benchmark::DoNotOptimize(w.stats->qstats[0].hist.total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordExecution);

long statusKiB(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0 && line[n] == ':') kib = strtol(line + n + 1, nullptr, 10);
  fclose(f);
  return kib;
}

// Ten million executions over five statements, with the latencies above:
// the figures' resident memory is what their touched pages hold. Run first
// (see main below), so that the peak the benchmark reads is its own.
void BM_WorkerFiguresMemory(benchmark::State& state) {
  std::vector<uint32_t> lat = latencies(1 << 16);
  for (auto _ : state) {
    Worker w(5);  // the case record is zeroed, so touched, here: only the figures' block is measured
    long before = statusKiB("VmHWM");
    for (size_t i = 0; i < 10000000; i++)
      recordLatency(w.tc.get(), static_cast<int>(i % 5), Micros32{lat[i & 0xFFFF]}, 0);
    long after = statusKiB("VmHWM");
    benchmark::DoNotOptimize(w.stats->qstats[0].hist.total);
    state.counters["resident_KiB"] = static_cast<double>(after - before);
    state.counters["mapped_KiB"] =
        static_cast<double>(offsetof(TESTSTATS, qstats) + 5 * sizeof(QUERYSTATS)) / 1024.0;
  }
}
BENCHMARK(BM_WorkerFiguresMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
