// A run spread over many client machines: which node of the fleet this
// process is (node=), when the whole fleet starts (start=), and the run id
// that the nodes' results share (run=).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clocks.h"

constexpr int32_t MAX_NODES = 32767;  // nodes × MAX_DEGREE workers stay below 2^31
constexpr std::chrono::hours MAX_START_AHEAD{24};

// This process's place in the fleet: node `index` of `count` (1-based).
// Without node= a process is node 1 of 1.
struct NodePlace {
  int32_t index = 1;
  int32_t count = 1;
};

// The worker numbers of a node: its workers are first+1 … first+degree of
// a fleet of `fleetDegree` workers.
struct WorkerRange {
  int32_t first;        // global number of the node's first worker, less one
  int32_t fleetDegree;  // workers of the whole fleet
};
WorkerRange workerRange(const NodePlace& node, int32_t degree);

// The environment as node=auto reads it (getenv for the program).
using EnvLookup = std::function<const char*(const char*)>;

// Reads node=: "i/n" with 1 ≤ i ≤ n ≤ MAX_NODES, or "auto": the index and
// count of a Kubernetes Indexed Job (JOB_COMPLETION_INDEX, with the count in
// TIDELOAD_NODES) or of a Slurm step (SLURM_PROCID, SLURM_NTASKS), whose
// indexes start at 0. False with the reason in `why`.
bool readNodePlace(const char* text, const EnvLookup& env, NodePlace* out, std::string* why);

// Reads start=: ISO 8601 UTC (2026-12-13T16:45:00Z, fractions of a second
// allowed) or Unix seconds; false when it is neither.
bool readStartTime(const char* text, UnixMs* start);
// Whether a start time may be waited for at `now`: at most a day ahead, and
// not further in the past than the run time. False with the reason.
bool startTimeUsable(UnixMs start, UnixMs now, std::chrono::seconds run_time, std::string* why);
// The wall clock, to the millisecond.
UnixMs unixNow();
// ISO 8601 UTC with milliseconds.
std::string isoUtc(UnixMs t);

// SHA-256 of `bytes`, as 64 lowercase hexadecimal digits (libcrypto's).
std::string sha256Hex(const std::string& bytes);
// The run id of a fleet's results: run= when given, otherwise the SHA-256
// of the script and the start time (every node of one run reads the same;
// the epoch itself: no start time).
std::string runIdFor(const char* run, const std::string& script, UnixMs start);
