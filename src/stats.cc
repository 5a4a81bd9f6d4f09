// The running figures of a run: per-worker blocks, and their sum.
#include "stats.h"
#include "schedule.h"
#include "shared_figure.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstring>

namespace {

// Keeps the start of an error message, cut to the field and terminated.
void keepMessage(char (&field)[ERROR_TEXT_SIZE], const char* text) {
  // A null text keeps an empty message; at most 63 bytes are copied, so the NUL always fits in the
  // 64-byte field.
  size_t n = text ? strnlen(text, ERROR_TEXT_SIZE - 1) : 0;
  memcpy(field, text ? text : "", n);
  field[n] = '\0';
}

}  // namespace

// Codes are found by a linear search over the at most 8 held; the first failure of a new code
// claims the next free slot.
void countError(ErrorTable* t, uint32_t code, FailPhase phase, const char* text) {
  // One writer, read meanwhile by the metrics endpoint: counts are bumped,
  // and a new code is published (`used`) once its fields are in place.
  for (uint32_t i = 0; i < t->used; i++) {
    if (t->codes[i].code == code) {
      bump(t->codes[i].count[phase], 1);
      return;
    }
  }
  // With all 8 slots taken by other codes, a ninth code is counted only by phase in `other`, and
  // its code and message are lost.
  if (t->used == ERROR_CODES_MAX) {
    bump(t->other[phase], 1);
    return;
  }
  ErrorCount& e = t->codes[t->used];
  e.code = code;
  e.count[phase] = 1;
  keepMessage(e.text, text);
  // `used` is stored last, with release, so a reader that loads it with acquire sees the new
  // slot's code, count and text complete.
  storeRelease(t->used, t->used + 1);
}

void mergeErrors(ErrorTable* into, const ErrorTable& from) {
  for (uint32_t i = 0; i < from.used; i++) {
    const ErrorCount& e = from.codes[i];
    ErrorCount* c = nullptr;
    for (uint32_t j = 0; j < into->used && !c; j++)
      if (into->codes[j].code == e.code) c = &into->codes[j];
    // A code new to `into` takes a copy of the slot, message included, with its counts zeroed so
    // that the add below does not count them twice.
    if (!c && into->used < ERROR_CODES_MAX) {
      c = &into->codes[into->used++];
      *c = e;
      for (uint64_t& n : c->count) n = 0;
    }
    // When `into` is full, the code's counts go to `into->other`, by phase.
    for (int p = 0; p < FAIL_PHASES; p++) (c ? c->count[p] : into->other[p]) += e.count[p];
  }
  for (int p = 0; p < FAIL_PHASES; p++) into->other[p] += from.other[p];
}

void countUnprepared(SetupFailure* f, uint32_t code, const char* text) {
  // Only the first worker to fail sets the code and message; each later one only adds to
  // `workers`.
  if (f->workers++ != 0) return;
  f->code = code;
  keepMessage(f->text, text);
}

namespace {

size_t statsSize(uint32_t count) {
  // Entries are clamped to 32, and allocStats stores the same clamped count, so freeStats unmaps
  // exactly the length mapped: a count of 40 maps 32 entries.
  if (count > STATS_ENTRIES) count = STATS_ENTRIES;
  return offsetof(TESTSTATS, qstats) + count * sizeof(QUERYSTATS);
}

}  // namespace

TESTSTATS* allocStats(uint32_t count) {
  // A mapping of its own: zero pages that cost nothing until they are
  // written, so entries and buckets a run never uses take no memory.
  void* mem = mmap(nullptr, statsSize(count), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  TESTSTATS* st = static_cast<TESTSTATS*>(mem);
  st->count = count > STATS_ENTRIES ? STATS_ENTRIES : count;
  return st;
}

void freeStats(TESTSTATS* stats) {
  if (stats) munmap(stats, statsSize(stats->count));
}

void mergeStats(TESTSTATS* into, const TESTSTATS& from, bool withErrors) {
  into->passes += readFigure(from.passes);
  into->executions += readFigure(from.executions);
  into->pass_ms += readFigure(from.pass_ms);
  into->cfail += readFigure(from.cfail);
  into->late += readFigure(from.late);
  into->skipped += readFigure(from.skipped);
  hdrMerge(&into->pass, from.pass);
  hdrMerge(&into->pass_service, from.pass_service);
  hdrMerge(&into->lag, from.lag);
  // Only the entries that both blocks hold are added.
  uint32_t count = from.count < into->count ? from.count : into->count;
  for (uint32_t k = 0; k < count; k++) {
    QUERYSTATS& q = into->qstats[k];
    const QUERYSTATS& w = from.qstats[k];
    // Only the buckets the worker marked as used are read, capped at 512, and `into` keeps the
    // larger mark so that main's own reads stay inside what was written.
    uint32_t used = loadRelaxed(w.buckets_used);
    if (used > HIST_BUCKETS) used = HIST_BUCKETS;
    for (uint32_t b = 0; b < used; b++) {
      q.buckets[b].executions += readFigure(w.buckets[b].executions);
      q.buckets[b].latency_us += readFigure(w.buckets[b].latency_us);
    }
    if (used > q.buckets_used) q.buckets_used = used;
    q.totalrows += readFigure(w.totalrows);
    q.totalexec += readFigure(w.totalexec);
    q.totalelap += readFigure(w.totalelap);
    q.totalfail += readFigure(w.totalfail);
    hdrMerge(&q.hist, w.hist);
    if (withErrors) {
      mergeErrors(&q.errors, w.errors);
      if (w.unprepared.workers != 0) {
        if (q.unprepared.workers == 0) q.unprepared = w.unprepared;
        else q.unprepared.workers += w.unprepared.workers;
      }
    }
  }
}

uint64_t passesBehindOf(const TESTSTATS& w, MonoTime now) {
  // Acquire pairs with the worker's final release store: once UINT64_MAX is seen, `behind` is its
  // final count.
  const uint64_t next = loadAcquire(w.next_due_ns);
  if (next == UINT64_MAX) return loadRelaxed(w.behind);
  return passesBehind(now, monoTimeOf(next), Nanos64{loadRelaxed(w.due_gap_ns)},
                      monoTimeOf(loadRelaxed(w.due_end_ns)));
}
