// node=, start= and the fleet's worker numbers.
#include "fleet.h"

#include <strings.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

namespace {

// A whole number of digits alone (no sign, no blanks), at most 18 digits.
bool readWhole(const char* s, size_t len, int64_t* out) {
  // Eighteen digits keep v below 10^18, so v * 10 + digit never overflows int64_t; an empty or
  // longer field is refused rather than partly read.
  if (len == 0 || len > 18) return false;
  int64_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// A null string reads as not a number, so an unset variable fails the same way a malformed one
// does.
bool readWhole(const char* s, int64_t* out) { return s && readWhole(s, std::strlen(s), out); }

// node=auto from one pair of variables: a 0-based index and a count.
bool fromEnvironment(const EnvLookup& env, const char* indexVar, const char* countVar, NodePlace* out,
                     std::string* why) {
  const char* index = env(indexVar);
  const char* count = env(countVar);
  // Only the count is checked for presence here; readNodePlace calls this only once it has seen
  // that the index variable is set and non-empty.
  if (!count || !*count) {
    *why = std::string("node=auto: ") + indexVar + " is set but " + countVar + " is not";
    return false;
  }
  int64_t i = 0, n = 0;
  if (!readWhole(count, &n) || n < 1 || n > MAX_NODES) {
    *why = std::string("node=auto: ") + countVar + "='" + count + "' is not a count from 1 to " +
           std::to_string(MAX_NODES);
    return false;
  }
  if (!readWhole(index, &i) || i >= n) {
    *why = std::string("node=auto: ") + indexVar + "='" + index + "' is not an index from 0 to " +
           std::to_string(n - 1) + " (" + countVar + "=" + count + ")";
    return false;
  }
  // The variables count from 0 and NodePlace counts from 1: SLURM_PROCID=0 with SLURM_NTASKS=4
  // gives node 1 of 4.
  out->index = static_cast<int32_t>(i + 1);
  out->count = static_cast<int32_t>(n);
  return true;
}

}  // namespace

// Node 2 of 3 with degree 4 gives first 4 and fleetDegree 12, so that node's workers are numbered
// 5 to 8.
WorkerRange workerRange(const NodePlace& node, int32_t degree) {
  return {(node.index - 1) * degree, node.count * degree};
}

bool readNodePlace(const char* text, const EnvLookup& env, NodePlace* out, std::string* why) {
  if (strcasecmp(text, "auto") == 0) {
    // An empty value counts as unset, and the Job's variable is tried before Slurm's, so it wins
    // when both are present.
    auto set = [&](const char* var) {
      const char* v = env(var);
      return v && *v;
    };
    if (set("JOB_COMPLETION_INDEX")) return fromEnvironment(env, "JOB_COMPLETION_INDEX", "TIDELOAD_NODES", out, why);
    if (set("SLURM_PROCID")) return fromEnvironment(env, "SLURM_PROCID", "SLURM_NTASKS", out, why);
    *why =
        "node=auto: neither JOB_COMPLETION_INDEX (with TIDELOAD_NODES) nor SLURM_PROCID (with SLURM_NTASKS) is set";
    return false;
  }
  const char* slash = std::strchr(text, '/');
  int64_t i = 0, n = 0;
  // The part before the slash is read by its length, so "/5" fails as an empty index, and "1/2/3"
  // fails because "2/3" holds a non-digit.
  if (!slash || !readWhole(text, static_cast<size_t>(slash - text), &i) || !readWhole(slash + 1, &n) || n < 1 ||
      n > MAX_NODES || i < 1 || i > n) {
    *why = std::string("node=") + text + " is not i/n with 1 <= i <= n <= " + std::to_string(MAX_NODES) +
           ", or auto";
    return false;
  }
  out->index = static_cast<int32_t>(i);
  out->count = static_cast<int32_t>(n);
  return true;
}

bool readStartTime(const char* text, UnixMs* start) {
  int64_t secs = 0;
  // Bare digits are Unix seconds; a date fails here at its first '-' and goes on to the ISO form.
  if (readWhole(text, &secs)) {
    *start = UnixMs{std::chrono::seconds{secs}};
    return true;
  }
  // YYYY-MM-DDThh:mm:ss[.fff]Z
  tm t{};
  int consumed = 0;
  // %n must reach 19 characters, the width of the full date and time, so fields written with fewer
  // digits are refused.
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return false;
  if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 59 || t.tm_year < 1970)
    return false;
  const char* p = text + consumed;
  int64_t ms = 0;
  if (*p == '.') {
    int64_t scale = 100;
    p++;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // Each digit weighs a tenth of the one before: ".25" gives 200 + 50 = 250 ms, and digits after
    // the third add nothing once scale reaches 0.
    for (; std::isdigit(static_cast<unsigned char>(*p)); p++, scale /= 10) ms += (*p - '0') * scale;
  }
  if (std::strcmp(p, "Z") != 0) return false;
  const int day = t.tm_mday, month = t.tm_mon;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm normalizes an impossible day instead of failing: February 30 comes back as a day in
  // March, and the comparison below rejects it.
  time_t s = timegm(&t);
  tm back{};
  gmtime_r(&s, &back);
  if (back.tm_mday != day || back.tm_mon != month - 1) return false;  // 2026-02-30
  *start = UnixMs{std::chrono::seconds{s}} + std::chrono::milliseconds{ms};
  return true;
}

bool startTimeUsable(UnixMs start, UnixMs now, std::chrono::seconds run_time, std::string* why) {
  if (start - now > MAX_START_AHEAD) {
    *why = "start=" + isoUtc(start) + " is more than 24 hours away";
    return false;
  }
  // With a 60 s run time, a start 90 s in the past is refused, while one 30 s in the past passes.
  if (now - start > run_time) {
    *why = "start=" + isoUtc(start) + " has passed by more than the run time (" +
           std::to_string(run_time.count()) + " s)";
    return false;
  }
  return true;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first: 0xa7 gives "a7".
  for (unsigned int i = 0; i < len; i++) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string runIdFor(const char* run, const std::string& script, UnixMs start) {
  if (run && run[0]) return run;
  // Without run=, nodes given the same script and start= compute the same id; the start suffix is
  // left out when start is the epoch.
  return sha256Hex(script + (start != UnixMs{} ? "\nstart=" + isoUtc(start) : std::string()));
}
