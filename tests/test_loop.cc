// The execution loop's pieces that need no server: pauses, and a run that
// has nothing to do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "loop.h"

namespace {

// A pause unit is 100 µs; a bare number, or a finer duration that it
// would cut, is no pause until the caller says which.
static_assert(PauseUnits{10} == std::chrono::milliseconds{1});
static_assert(PauseUnits{100000} == std::chrono::seconds{10});
static_assert(std::is_convertible_v<std::chrono::milliseconds, PauseUnits>);
static_assert(!std::is_convertible_v<std::chrono::microseconds, PauseUnits>);
static_assert(!std::is_convertible_v<uint32_t, PauseUnits>);
static_assert(sizeof(PauseUnits) == sizeof(uint32_t));

TEST(LoopUnits, SleepIntervalCountsHundredMicroseconds) {
  auto t0 = std::chrono::steady_clock::now();
  sleepInterval(PauseUnits{0});
  sleepInterval(PauseUnits{200});  // 20 ms
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 20.0);
}

// A case without statements, or without a connection, returns at once with
// no output and leaves nothing owned behind (the sanitizer build checks the
// release of the statement texts).
TEST(LoopUnits, NothingToRunWritesNothing) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(runTestCase(out, nullptr, nullptr), RunOutcome::Done);
  auto* tc = static_cast<TESTCASE*>(calloc(1, sizeof(TESTCASE)));
  ASSERT_NE(tc, nullptr);
  initVariableTable(&tc->vt, randomStreamFor(1, 1));
  tc->count = 1;
  tc->dmls[0].query = strdup("select 1");
  tc->dmls[0].sqltype = StatementKind::Text;
  EXPECT_EQ(runTestCase(out, nullptr, tc), RunOutcome::Done);
  EXPECT_EQ(tc->dmls[0].query, nullptr);
  fclose(out);
  EXPECT_EQ(len, 0u);
  free(text);
  free(tc);
}

}  // namespace
