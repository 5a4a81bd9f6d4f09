// STUB: replaced by the real implementation.
#include "db_test.h"
void runTestCase(FILE*, MYDATABASE*, TESTCASE*) {}
void sleepInterval(uint32_t) {}
void formatTimeStamp(char* buf, size_t) { buf[0] = 0; }
