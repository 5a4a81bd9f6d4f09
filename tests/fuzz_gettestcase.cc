// libFuzzer target for the script parser: any text of up to 65535 bytes must
// give a case (or none) without reading past the text or writing past a field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db_test.h"

namespace {

void releaseCase(TESTCASE* tcase) {
  if (!tcase) return;
  for (TEXTQUERY& q : tcase->dmls) free(q.query);
  freeVariableTable(&tcase->vt);
  freeTestCase(tcase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t SCRIPT_MAX = 65535;
  size_t n = size < SCRIPT_MAX ? size : SCRIPT_MAX;
  // An exact-size heap copy, so that any read past the text's NUL is caught.
  char* script = static_cast<char*>(malloc(n + 1));
  if (!script) return 0;
  if (n) memcpy(script, data, n);
  script[n] = 0;

  // Worker numbers and degrees derived from the input, plus the usual shapes.
  int seed = n ? data[0] : 0;
  const int shapes[][2] = {{1, 1}, {4, 3}, {1 + seed % 7, 1 + seed % 11}, {3, 0}};
  for (const auto& s : shapes) releaseCase(getTestCase(script, s[0], s[1]));
  free(script);
  return 0;
}
