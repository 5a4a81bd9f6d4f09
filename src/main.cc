#include <cstring>

#include "driver.h"
#include "merge.h"

#ifdef TIDELOAD_JEMALLOC
// jemalloc's settings for a process of many threads that each make the same
// few allocations over and over (the client library's, per statement):
// - a small cache per thread: the default keeps up to 200 objects of every
//   size class per thread, some 80 KiB per worker that a worker never reuses;
// - freed pages go back to the system within a second instead of ten, so
//   what the start-up frees (parsing, preparing) is not held for the run.
extern "C" const char* malloc_conf;
const char* malloc_conf =
    "tcache_nslots_small_min:8,tcache_nslots_small_max:16,tcache_nslots_large:2,dirty_decay_ms:1000";
#endif

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "merge") == 0) return tideload_merge(argc - 2, argv + 2);
  return tideload_main(argc, argv);
}
