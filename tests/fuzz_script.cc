// libFuzzer target for the script parser: any text of up to 65535 bytes must
// give a case (or none) without reading past the text or writing past a field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "loop.h"
#include "script.h"

// The parser is compiled into this target instead of being taken from
// tideload_core, so that libFuzzer's coverage instrumentation (given to this
// target only) sees its branches and can steer the inputs through them.
#include "../src/script.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t SCRIPT_MAX = 65535;
  size_t n = size < SCRIPT_MAX ? size : SCRIPT_MAX;
  // An exact-size heap copy, so that any read past the text's NUL is caught.
  char* script = static_cast<char*>(malloc(n + 1));
  if (!script) return 0;
  if (n) memcpy(script, data, n);
  script[n] = 0;

  // One plain worker, and a degree and worker number taken from the input's
  // first and last bytes: degrees 0 to 8, worker numbers -2 to 10, so that
  // list elements and sequence shares are also cut for odd pairs.
  TestCasePtr single(getTestCase(script, 1, 1, randomStreamFor(1, 1)));
  int degree = n ? data[0] % 9 : 4;
  int workerid = n ? data[n - 1] % 13 - 2 : 3;
  TestCasePtr worker(getTestCase(script, degree, workerid, randomStreamFor(1, workerid)));
  free(script);
  return 0;
}
