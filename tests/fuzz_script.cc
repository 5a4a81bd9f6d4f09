// libFuzzer target for the script parser: any text of up to 65535 bytes must
// give a case (or none) without reading past the text or writing past a field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loop.h"
#include "script.h"
#include "script_params.h"

// The parser is compiled into this target instead of being taken from
// tideload_core, so that libFuzzer's coverage instrumentation (given to this
// target only) sees its branches and can steer the inputs through them.
#include "../src/script.cc"
#include "../src/script_params.cc"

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

  // The text with its parameters (at their defaults, and one define= taken
  // from the input), parsed as main parses it: every value checked where it
  // lands.
  ScriptParams params;
  std::vector<ParamError> errors;
  ScriptNotes* notes = static_cast<ScriptNotes*>(calloc(1, sizeof(ScriptNotes)));
  const std::string define = n > 2 ? "a=" + std::string(reinterpret_cast<const char*>(data), n < 8 ? n : 8) : "a=1";
  for (const std::vector<std::string>& defines : {std::vector<std::string>{}, std::vector<std::string>{define}})
    if (notes && expandScriptParams(script, n, defines, 4, &params, &errors))
      TestCasePtr expanded(getTestCase(params.text.c_str(), 4, 1, randomStreamFor(1, 1), notes, &params));
  free(notes);
  free(script);
  return 0;
}
