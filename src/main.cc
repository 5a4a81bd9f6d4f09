#include "db_tideload.h"

int main(int argc, char** argv) { return tideload_main(argc, argv); }
