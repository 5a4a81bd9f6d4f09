// The value file (data=): a header of variable names and rows of values,
// loaded once into one mapping and shared by every worker; a pass assigns
// one row, picked from the worker's stream, to the header's variables.
#pragma once

#include <cstdint>

#include "db_variable.h"

constexpr uint32_t FILELIST_MAX_LINES = 1048576;
constexpr uint32_t FILELIST_BUF_SIZE = 52428800;
// Bytes of one line of a value file (its line end aside): a longer line is
// refused, so that a file without line ends (a device, a binary file) is not
// read on and on.
constexpr uint32_t VALUE_LINE_MAX = 1048576;

struct FILELIST {
  STRLIST varlist;                 // header names, blanks around them trimmed
  uint32_t rows;                   // lines kept, header included
  uint32_t bufsize;                // bytes loaded (a leading UTF-8 byte-order mark is not kept)
  // What did not fit, so that the run can say so instead of cutting silently:
  uint64_t datarows_in_file;       // data rows of the whole file (rows - 1 of them are kept)
  bool rest_unread;                // the file is not a regular file and went on past the buffer:
                                   // its further rows were neither read nor counted
  uint32_t columns_in_file;        // header names of the file (VALUE_LIST_MAX are kept)
  uint32_t cut_values;             // header names and values of kept rows longer than 255 bytes
  uint32_t quoted_line;            // first line of the file with a field that begins with '"'; 0: none
  uint32_t pos[FILELIST_MAX_LINES];  // start offset of each line; pos[rows] is the end mark
  char buf[FILELIST_BUF_SIZE];
};

// Loads a value file. On failure returns null and, when `reason` is given,
// points it at a text saying why (static, or a thread-local buffer that stays
// valid until the next call on the same thread): among others a NUL byte
// anywhere in what is read, or a line longer than VALUE_LINE_MAX, each with
// its line. The record is one mapping of
// which only the pages the file fills are ever touched; release it with
// freeFileValueList.
FILELIST* readFileValueList(const char* fname, const char** reason = nullptr);
void freeFileValueList(FILELIST* fdata);
// Assigns one row, picked uniformly from the table's pool, to the variables
// named in the header: a variable the row gives no value is SQL NULL.
void genRandomFileValue(VariableTable* vt, const FILELIST* fdata);
