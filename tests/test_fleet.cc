// node= and start= as main reads them, without a server.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fleet.h"

namespace {

// Wraps a fixed map as an EnvLookup; the lambda owns the moved-in map, so each returned c_str()
// pointer stays valid for as long as the lookup lives.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    // A name not in the map gives nullptr, which readNodePlace must treat as an unset variable.
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(Fleet, NodePlaces) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> env;
    // Node indices start at 1, so index 0 can mark a refused case; count is then unchecked.
    int index, count;  // 0: refused
    const char* why;   // part of the reason when refused
  } cases[] = {
      {"1/1", {}, 1, 1, ""},
      {"2/3", {}, 2, 3, ""},
      {"3/3", {}, 3, 3, ""},
      {"32767/32767", {}, 32767, 32767, ""},
      {"0/3", {}, 0, 0, "1 <= i <= n"},
      {"4/3", {}, 0, 0, "1 <= i <= n"},
      {"1/32768", {}, 0, 0, "1 <= i <= n"},
      {"-1/3", {}, 0, 0, "1 <= i <= n"},
      {"2", {}, 0, 0, "or auto"},
      {"a/b", {}, 0, 0, "or auto"},
      {"2/3x", {}, 0, 0, "or auto"},
      // Kubernetes: the completion index is 0-based.
      {"auto", {{"JOB_COMPLETION_INDEX", "0"}, {"TIDELOAD_NODES", "3"}}, 1, 3, ""},
      {"AUTO", {{"JOB_COMPLETION_INDEX", "2"}, {"TIDELOAD_NODES", "3"}}, 3, 3, ""},
      {"auto", {{"JOB_COMPLETION_INDEX", "3"}, {"TIDELOAD_NODES", "3"}}, 0, 0, "from 0 to 2"},
      {"auto", {{"JOB_COMPLETION_INDEX", "1"}}, 0, 0, "TIDELOAD_NODES is not"},
      {"auto", {{"JOB_COMPLETION_INDEX", "1"}, {"TIDELOAD_NODES", "zero"}}, 0, 0, "not a count"},
      {"auto", {{"JOB_COMPLETION_INDEX", "-1"}, {"TIDELOAD_NODES", "3"}}, 0, 0, "not an index"},
      // Slurm.
      {"auto", {{"SLURM_PROCID", "1"}, {"SLURM_NTASKS", "3"}}, 2, 3, ""},
      {"auto", {{"SLURM_PROCID", "5"}, {"SLURM_NTASKS", "3"}}, 0, 0, "from 0 to 2"},
      {"auto", {{"SLURM_PROCID", "0"}}, 0, 0, "SLURM_NTASKS is not"},
      {"auto", {}, 0, 0, "neither"},
  };
  for (const Case& c : cases) {
    NodePlace place;
    std::string why;
    const bool ok = readNodePlace(c.text, envOf(c.env), &place, &why);
    // A case must succeed exactly when it expects a nonzero index; on a mismatch the message
    // prints the reason.
    EXPECT_EQ(ok, c.index != 0) << c.text << ": " << why;
    if (ok) {
      EXPECT_EQ(place.index, c.index) << c.text;
      EXPECT_EQ(place.count, c.count) << c.text;
    } else {
      // Only a fragment of the refusal reason is matched, as a substring.
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

// Each node of n takes a block of the per-node worker count, here 4: node {3,3} starts at (3-1)*4
// = 8, and the fleet degree is 3*4 = 12.
TEST(Fleet, WorkerRangesTileTheFleet) {
  EXPECT_EQ(workerRange({1, 1}, 4).first, 0);
  EXPECT_EQ(workerRange({1, 1}, 4).fleetDegree, 4);
  EXPECT_EQ(workerRange({2, 3}, 4).first, 4);
  EXPECT_EQ(workerRange({3, 3}, 4).first, 8);
  EXPECT_EQ(workerRange({3, 3}, 4).fleetDegree, 12);
}

TEST(Fleet, StartTimes) {
  struct Case {
    const char* text;
    // A negative value marks text that readStartTime must refuse.
    int64_t ms;  // -1: refused
  } cases[] = {
      {"2026-12-13T16:45:00Z", 1797180300000},
      {"2026-12-13T16:45:00.250Z", 1797180300250},
      {"1797180300", 1797180300000},
      {"2026-12-13T16:45:00", -1},
      {"2026-12-13 16:45:00Z", -1},
      {"2026-02-30T00:00:00Z", -1},
      {"2026-12-13T24:00:00Z", -1},
      {"2026-12-13T16:45:00+01:00", -1},
      {"soon", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    UnixMs start{};
    const bool ok = readStartTime(c.text, &start);
    EXPECT_EQ(ok, c.ms >= 0) << c.text;
    if (ok) {
      // The parsed time is checked as whole milliseconds since the Unix epoch, so fractional
      // seconds must survive parsing.
      EXPECT_EQ(start.time_since_epoch().count(), c.ms) << c.text;
    }
  }
  std::string why;
  using std::chrono::milliseconds;
  // A fixed now keeps the limit checks free of the real clock.
  const UnixMs now{milliseconds{1797180300000}};
  EXPECT_TRUE(startTimeUsable(now + milliseconds{5000}, now, std::chrono::seconds{10}, &why));
  EXPECT_TRUE(startTimeUsable(now - milliseconds{9000}, now, std::chrono::seconds{10}, &why));
  // Passed by the run time itself, or 24 hours ahead: still usable.
  EXPECT_TRUE(startTimeUsable(now - milliseconds{10000}, now, std::chrono::seconds{10}, &why));
  // One millisecond past the 10 s run time is refused, and the reason must mention "passed".
  EXPECT_FALSE(startTimeUsable(now - milliseconds{10001}, now, std::chrono::seconds{10}, &why));
  EXPECT_NE(why.find("passed"), std::string::npos) << why;
  EXPECT_TRUE(startTimeUsable(now + milliseconds{86400000}, now, std::chrono::seconds{10}, &why));
  // The 24-hour limit ahead is inclusive: exactly 86400000 ms passes, one more is refused.
  EXPECT_FALSE(startTimeUsable(now + milliseconds{86400001}, now, std::chrono::seconds{10}, &why));
  EXPECT_NE(why.find("24 hours"), std::string::npos) << why;
  // isoUtc prints UTC with three millisecond digits and a trailing Z, the same form readStartTime
  // accepts above.
  EXPECT_EQ(isoUtc(UnixMs{milliseconds{1797180300250}}), "2026-12-13T16:45:00.250Z");
}

}  // namespace
