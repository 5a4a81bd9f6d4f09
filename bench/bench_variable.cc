// Hot-path costs of the variable subsystem: name lookup, one regeneration
// pass, one value-file row, and the value-file load.
//
// Every heap allocation of the process goes through the counting malloc
// below; each benchmark reports the allocations made inside its timed loop as
// the counter "allocs" (it must stay 0 for the per-pass operations).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_variable.h"
#include "value_file.h"

extern "C" {
// The glibc entry points the definitions below forward to; defining malloc, calloc and realloc in
// extern "C" puts them in place of the library's for every allocation the process makes, the
// benchmark library's included.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

// Relaxed ordering is enough: the counter is only read as a total before and after a loop, never
// to order other memory.
static std::atomic<unsigned long> allocations{0};

void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Releases are forwarded uncounted: "allocs" counts allocations made, not blocks returned.
void free(void* p) { __libc_free(p); }
}

namespace {

unsigned long allocationCount() { return allocations.load(std::memory_order_relaxed); }

const char* const kNames[20] = {
    "id",         "customer_id", "order_id",  "name",        "email",
    "created_at", "updated_at",  "status",    "amount",      "price",
    "quantity",   "warehouse",   "district",  "item_code",   "description",
    "w_id",       "d_id",        "c_last",    "ol_supply_w", "note"};

// The block comes from calloc, so the table is zeroed before initVariableTable fills it; dropTable
// pairs freeVariableTable with free on the same block.
VariableTable* newTable() {
  auto* vt = static_cast<VariableTable*>(calloc(1, sizeof(VariableTable)));
  initVariableTable(vt, randomStreamFor(1, 1));
  return vt;
}

void dropTable(VariableTable* vt) {
  freeVariableTable(vt);
  free(vt);
}

// The twenty names are created before timing; the loop walks i through 0 to 19, so each lookup
// asks for the next name in turn and every name is looked up equally often.
void BM_findVariable(benchmark::State& state) {
  VariableTable* vt = newTable();
  for (const char* n : kNames) createVariable(vt, n, VarType::Int, 1, 1000);
  unsigned i = 0;
  // Read after the variables exist, so their creation's allocations stay out of "allocs".
  unsigned long before = allocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(findVariable(vt, kNames[i]));
    i = (i + 1) % 20;
  }
  state.counters["allocs"] = static_cast<double>(allocationCount() - before);
  dropTable(vt);
}
BENCHMARK(BM_findVariable);

// Ten generated variables, one of every generated kind.
VariableTable* mixedTable() {
  VariableTable* vt = newTable();
  // Setting autogen on each variable marks it as generated rather than static, so every
  // genRandomValue pass makes a new value for all ten.
  createVariable(vt, "id", VarType::Int, 1, 1000000)->autogen = 1;
  setIntListValue(vt, "w_id", "1,2,3,4,5,6,7,8,9,10", 20)->autogen = 1;
  createVariable(vt, "price", VarType::Float, 1, 10000)->autogen = 1;
  createVariable(vt, "amount", VarType::Double, -500, 500)->autogen = 1;
  createVariable(vt, "big", VarType::BigInt, 0, 2000000000)->autogen = 1;
  createVariable(vt, "seq", VarType::Seq, 1, 1000000)->autogen = 1;
  createVariable(vt, "name", VarType::Char, 10, 30)->autogen = 1;
  setStringListValue(vt, "status", "new,paid,shipped,closed", 23)->autogen = 1;
  createVariable(vt, "day", VarType::Date, -30, 30)->autogen = 1;
  createVariable(vt, "created_at", VarType::DateTime, -365, 0)->autogen = 1;
  return vt;
}

void BM_genRandomValue(benchmark::State& state) {
  VariableTable* vt = mixedTable();
  genRandomValue(vt);  // the first local-time conversion may load the zone file
  unsigned long before = allocationCount();
  for (auto _ : state) genRandomValue(vt);
  state.counters["allocs"] = static_cast<double>(allocationCount() - before);
  // Fixed at 10, the number mixedTable creates, so the time per pass can be divided per variable.
  state.counters["vars_per_pass"] = 10;
  dropTable(vt);
}
BENCHMARK(BM_genRandomValue);

// The directory is made once, on the first call, and every benchmark puts its file in it; main's
// rmdir at the end only removes it if each benchmark has unlinked its file.
std::string scratch() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/bench_variable.XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// A value file of about `bytes` bytes: five columns of mixed values.
std::string makeValueFile(const char* name, size_t bytes) {
  std::string path = scratch() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  fputs("id,name,price,created_at,note\n", f);
  // 30 is the length of the header line with its newline; the loop stops at the first row that
  // brings the total to bytes or more, so the file can run past bytes by up to one row.
  size_t written = 30;
  char line[256];
  for (unsigned k = 1; written < bytes; k++) {
    // For k = 1 the row is "1,customer-7919,1.01,2024-02-02 12:01:00,lorem ipsum 1" ending in CR
    // LF; every row ends that way.
    int n = snprintf(line, sizeof line, "%u,customer-%u,%u.%02u,2024-%02u-%02u 12:%02u:%02u,lorem ipsum %u\r\n",
                     k, k * 7919u % 100000u, k % 10000u, k % 100u, 1 + k % 12u, 1 + k % 28u, k % 60u,
                     (k / 60) % 60u, k);
    fwrite(line, 1, static_cast<size_t>(n), f);
    written += static_cast<size_t>(n);
  }
  fclose(f);
  return path;
}

void BM_genRandomFileValue(benchmark::State& state) {
  std::string path = makeValueFile("rows.csv", 1 << 20);
  FILELIST* fdata = readFileValueList(path.c_str());
  VariableTable* vt = newTable();
  createVariable(vt, "id", VarType::Int, 1, 10);
  createVariable(vt, "price", VarType::Double, 1, 10);
  genRandomFileValue(vt, fdata);  // names without a variable are added once, here
  unsigned long before = allocationCount();
  for (auto _ : state) genRandomFileValue(vt, fdata);
  state.counters["allocs"] = static_cast<double>(allocationCount() - before);
  dropTable(vt);
  freeFileValueList(fdata);
  unlink(path.c_str());
}
BENCHMARK(BM_genRandomFileValue);

void BM_readFileValueList(benchmark::State& state) {
  // A 50 MiB file is loaded whole and freed in each iteration; MinTime(2.0) keeps the run going at
  // least two seconds.
  std::string path = makeValueFile("values.csv", 50u << 20);
  struct stat st;
  stat(path.c_str(), &st);
  unsigned long before = allocationCount();
  uint32_t rows = 0;
  for (auto _ : state) {
    FILELIST* f = readFileValueList(path.c_str());
    // A failed load ends the benchmark with an error instead of reading rows from a null list.
    if (f == nullptr) {
      state.SkipWithError("load failed");
      break;
    }
    rows = f->rows;
    freeFileValueList(f);
  }
  state.counters["allocs"] = static_cast<double>(allocationCount() - before);
  state.counters["rows"] = rows;
  // The byte rate counts the file's full size, from stat, once per load.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
  unlink(path.c_str());
}
BENCHMARK(BM_readFileValueList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rmdir(scratch().c_str());
  return 0;
}
