// The reader of comma-separated items, shared by the pick lists of a
// declaration and the rows of the value file: white space before an item is
// skipped, white space inside and after it belongs to it; empty items do not
// count; a NUL or the end of the text ends them.
#pragma once

#include <cstring>

#include "db_variable.h"
#include "text.h"

namespace value_items {

struct ItemScan {
  const char* s;
  int len;
  int pos;
};

// The next non-empty item, or false at the end of the text.
inline bool nextItem(ItemScan& sc, const char** item, int* ilen) {
  for (;;) {
    while (sc.pos < sc.len && sc.s[sc.pos] != 0 && isBlank(sc.s[sc.pos])) sc.pos++;
    if (sc.pos >= sc.len || sc.s[sc.pos] == 0) return false;
    if (sc.s[sc.pos] == ',') {
      sc.pos++;
      continue;
    }
    int start = sc.pos;
    while (sc.pos < sc.len && sc.s[sc.pos] != 0 && sc.s[sc.pos] != ',') sc.pos++;
    *item = sc.s + start;
    *ilen = sc.pos - start;
    if (sc.pos < sc.len && sc.s[sc.pos] == ',') sc.pos++;
    return true;
  }
}

// Copies an item, cut to 255 bytes, into a NUL-terminated buffer of 256.
inline int copyItem(char* dst, const char* item, int ilen) {
  if (ilen > VALUE_ITEM_MAX) ilen = VALUE_ITEM_MAX;
  memcpy(dst, item, static_cast<size_t>(ilen));
  dst[ilen] = 0;
  return ilen;
}

}  // namespace value_items
