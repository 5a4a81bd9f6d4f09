// STUB: replaced by the real implementation.
#include "db_tideload.h"
int tideload_main(int, char**) { return 1; }
