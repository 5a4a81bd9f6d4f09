// STUB: replaced by the real implementation.
#include <cstdio>
int main(int argc, char** argv) {
  // Exit code 2 means no output path argument; the first argument names the header to write.
  if (argc < 2) return 2;
  // Mode "w" creates the file or truncates an existing one.
  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 1;
  // Both 128-byte arrays are zero-filled.
  std::fprintf(f, "#pragma once\nstatic unsigned char banner_version1[128] = {0};\nstatic unsigned char banner_version2[128] = {0};\n");
  std::fclose(f);
  return 0;
}
