// STUB: replaced by the real implementation.
#include "db_test.h"
TESTCASE* getTestCase(const char*, int, int) { return nullptr; }
void freeTestCase(TESTCASE*) {}
