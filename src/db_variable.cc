// Variables and generated data: the per-case variable table, pick lists and
// the generation of values by type (value_file.cc reads the value file,
// distributions.cc draws from the pool, clocks.cc reads the clocks).
//
// Everything a pass of the execution loop calls (findVariable, genRandomValue,
// genRandomFileValue, the clocks) works on fixed storage and never
// allocates; only adding a variable past the 256 inline slots and building a
// list from a declaration reach the heap.
#include "db_variable.h"

#include "clocks.h"
#include "distributions.h"
#include "text.h"
#include "value_items.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using value_items::ItemScan;
using value_items::copyItem;
using value_items::nextItem;

// ---------------------------------------------------------------------------
// Variable table

static inline unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

static inline int nameLength(const char* vname) {
  return static_cast<int>(strnlen(vname, VAR_NAME_MAX));
}

// SuperFastHash over the case-folded bytes; 16-bit reads take the first byte
// as the high byte.
uint32_t quickHash(const char* data, int len) {
  if (data == nullptr || len <= 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  auto pair = [](const unsigned char* q) -> uint32_t {
    return static_cast<uint32_t>(lowerAscii(q[0])) * 256u + lowerAscii(q[1]);
  };
  auto widened = [](unsigned char b) -> uint32_t {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
  };
  uint32_t hash = static_cast<uint32_t>(len);
  int rem = len & 3;
  for (int groups = len >> 2; groups > 0; groups--, p += 4) {
    hash += pair(p);
    uint32_t tmp = (pair(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += pair(p);
      hash ^= hash << 16;
      hash ^= widened(lowerAscii(p[2])) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += pair(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += widened(lowerAscii(p[0]));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

// True when the stored name has exactly `len` bytes equal to the first `len`
// bytes of `vname` without regard to ASCII case (the same folding as the hash).
static inline bool sameName(const char* stored, const char* vname, int len) {
  for (int i = 0; i < len; i++) {
    unsigned char a = static_cast<unsigned char>(stored[i]);
    if (a == 0 || lowerAscii(a) != lowerAscii(static_cast<unsigned char>(vname[i]))) return false;
  }
  return stored[len] == 0;
}

static VariableItem* findByLength(VariableTable* vt, const char* vname, int len, uint32_t bucket) {
  for (VariableItem* item = vt->items[bucket]; item != nullptr; item = item->next)
    if (sameName(item->name, vname, len)) return item;
  return nullptr;
}

VariableItem* findVariable(VariableTable* vt, const char* vname) {
  if (vt == nullptr || vname == nullptr) return nullptr;
  int len = nameLength(vname);
  return findByLength(vt, vname, len, quickHash(vname, len) % VAR_BUCKETS);
}

VariableItem* addVariable(VariableTable* vt, const char* vname) {
  if (vt == nullptr || vname == nullptr) return nullptr;
  int len = nameLength(vname);
  uint32_t bucket = quickHash(vname, len) % VAR_BUCKETS;
  if (VariableItem* found = findByLength(vt, vname, len, bucket)) return found;

  VariableItem* item;
  if (vt->used < VAR_INLINE_SLOTS) {
    item = &vt->values[vt->used++];
    memset(item, 0, sizeof(*item));
  } else {
    item = static_cast<VariableItem*>(calloc(1, sizeof(VariableItem)));
    if (item == nullptr) return nullptr;
    item->heap_allocated = true;
  }
  item->type = VarType::None;
  item->buf_len = VAR_VALUE_SIZE;
  item->minval = 0;
  item->maxval = VAR_VALUE_SIZE;
  memcpy(item->name, vname, static_cast<size_t>(len));
  item->name[len] = 0;
  item->next = vt->items[bucket];
  vt->items[bucket] = item;
  vt->walk_stale = true;
  vt->version++;
  return item;
}

// Text-like bounds: lengths of 0..255 bytes.
static void clampTextBounds(VariableItem* item) {
  if (item->minval < 0) item->minval = 10;
  if (item->minval > VALUE_ITEM_MAX) item->minval = VALUE_ITEM_MAX;
  if (item->maxval > VALUE_ITEM_MAX)
    item->maxval = VALUE_ITEM_MAX;
  else if (item->maxval < item->minval)
    item->maxval = item->minval;
}

static void dropList(VariableItem* item) {
  free(item->plist);
  item->plist = nullptr;
  item->pattern = 0;
}

// The 32-bit types keep their bounds within 32 bits.
static int64_t clamp32(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v; }

VariableItem* createVariable(VariableTable* vt, const char* vname, VarType vtype, int64_t minval,
                             int64_t maxval) {
  VariableItem* item = addVariable(vt, vname);
  if (item == nullptr) return nullptr;
  // A declaration replaces whatever the name was before, a pick list
  // included; a kept list would also be read as the wrong kind after a
  // change between integer and text.
  dropList(item);
  if (vtype != VarType::BigInt && vtype != VarType::BigSeq) {
    minval = clamp32(minval);
    maxval = clamp32(maxval);
  }
  item->type = vtype;
  item->minval = minval;
  item->maxval = maxval > minval ? maxval : minval;
  item->dist = Distribution{KeyDistribution::Uniform, 0, 0, {0, 0, 0}};
  const VarTraits traits = varTraits(vtype);
  item->buf_len = item->len = traits.width;
  if (vtype == VarType::Seq) item->value.ival = static_cast<int32_t>(minval);
  if (vtype == VarType::BigSeq) item->value.i64val = minval;
  item->fresh = vtype == VarType::Seq || vtype == VarType::BigSeq;
  // Text-like bounds are lengths of 0..255 bytes.
  if (traits.width == VAR_VALUE_SIZE) clampTextBounds(item);
  item->autogen = 0;
  return item;
}

VarTraits varTraits(VarType type) {
  switch (type) {
    case VarType::None: return {ValueKind::None, VAR_VALUE_SIZE, "(no value)"};
    case VarType::Char: return {ValueKind::Text, VAR_VALUE_SIZE, "CHAR"};
    case VarType::Date: return {ValueKind::Text, 10, "DATE"};
    case VarType::DateTime: return {ValueKind::Text, 19, "DATETIME"};
    case VarType::Int: return {ValueKind::Int32, 4, "INT"};
    case VarType::Seq: return {ValueKind::Int32, 4, "SEQ"};
    case VarType::Float: return {ValueKind::Float, 4, "FLOAT"};
    case VarType::Double: return {ValueKind::Double, 8, "DOUBLE"};
    case VarType::BigInt: return {ValueKind::Int64, 8, "BIGINT"};
    case VarType::BigSeq: return {ValueKind::Int64, 8, "BIGSEQ"};
  }
  return {ValueKind::None, VAR_VALUE_SIZE, "(no value)"};  // a value no type has
}

void setItemText(VariableItem* item, const char* val, size_t len) {
  if (len > VALUE_ITEM_MAX) len = VALUE_ITEM_MAX;
  memcpy(item->value.cval, val, len);
  item->value.cval[len] = 0;
  item->len = static_cast<uint16_t>(len);
}

VariableItem* setCharValue(VariableTable* vt, const char* vname, const char* val) {
  VariableItem* item = addVariable(vt, vname);
  if (item == nullptr) return nullptr;
  // An integer pick list cannot stay on a text variable: generation would
  // read it as a text list.
  if (item->plist != nullptr && item->type != VarType::Char) dropList(item);
  item->type = VarType::Char;
  if (val == nullptr) val = "";
  setItemText(item, val, strnlen(val, VALUE_ITEM_MAX));
  return item;
}

void freeVariableTable(VariableTable* vt) {
  if (vt == nullptr) return;
  for (int b = 0; b < VAR_BUCKETS; b++) {
    VariableItem* item = vt->items[b];
    while (item != nullptr) {
      VariableItem* next = item->next;
      dropList(item);
      if (item->heap_allocated) free(item);
      item = next;
    }
    vt->items[b] = nullptr;
  }
  // Only the slots in use: the others were never touched, and stay so.
  for (int i = 0; i < vt->used; i++) {
    vt->values[i].next = nullptr;
    vt->values[i].heap_allocated = false;
  }
  vt->used = 0;
  vt->walk_stale = true;
  vt->walk_count = 0;
  vt->version++;
}

void initVariableTable(VariableTable* vt, const RandomStream& rng) {
  if (vt == nullptr) return;
  vt->tmseed = 0;
  vt->used = 0;  // a slot is cleared when addVariable takes it; the others are never touched
  memset(vt->items, 0, sizeof(vt->items));
  vt->walk_stale = true;
  vt->walk_overflow = false;
  vt->walk_count = 0;
  vt->rng = rng;
  refillPool(vt);
}

// The C library's rules: blanks, a sign, digits; a number beyond the range
// holds at its bound (then str_to_int keeps the low 32 bits of that).
int str_to_int(const char* s) {
  if (s == nullptr) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(readDecimal(s).saturated()));
}

long long str_to_longlong(const char* s) { return s == nullptr ? 0 : readDecimal(s).saturated(); }
float str_to_float(const char* s) { return s == nullptr ? 0.0f : strtof(s, nullptr); }
double str_to_double(const char* s) { return s == nullptr ? 0.0 : strtod(s, nullptr); }

// ---------------------------------------------------------------------------
// Item lists: comma-separated items; white space before an item is skipped,
// white space inside and after it belongs to it; empty items do not count;
// a NUL or byte `vlen` ends the text (the reader is in value_items.h).

// An item a..b of an integer list: the whole numbers a to b, both included.
// Found: the item holds "..". Ok: its bounds are whole 32-bit numbers, a ≤ b.
struct IntRange {
  bool found;
  bool ok;
  int32_t lo, hi;
};

static IntRange intRange(const char* item, int ilen) {
  const char* end = item + ilen;
  const char* dots = nullptr;
  for (const char* p = item; p + 1 < end; p++)
    if (p[0] == '.' && p[1] == '.') {
      dots = p;
      break;
    }
  if (!dots) return {false, false, 0, 0};
  const Decimal lo = readDecimal(item, dots, false), hi = readDecimal(dots + 2, end, true);
  const char* tail = hi.end;
  while (tail < end && isBlank(*tail)) tail++;
  const bool ok = lo.digits && lo.end == dots && hi.digits && tail == end && lo.saturated() >= INT32_MIN &&
                  hi.saturated() <= INT32_MAX && lo.saturated() <= hi.saturated();
  return {true, ok, static_cast<int32_t>(ok ? lo.saturated() : 0), static_cast<int32_t>(ok ? hi.saturated() : 0)};
}

bool intListItemOk(const char* item, int ilen) {
  const IntRange r = intRange(item, ilen);
  if (r.found) return r.ok;
  const Decimal d = readDecimal(item, item + ilen, false);
  const char* tail = d.end;
  while (tail < item + ilen && isBlank(*tail)) tail++;
  return d.digits && tail == item + ilen && d.saturated() >= INT32_MIN && d.saturated() <= INT32_MAX;
}

ListShape listShape(const char* valstr, int vlen, bool ranges) {
  ListShape shape{0, 0, 0};
  if (valstr == nullptr) return shape;
  ItemScan sc{valstr, vlen, 0};
  const char* item;
  int ilen;
  uint64_t items = 0;
  while (nextItem(sc, &item, &ilen)) {
    const IntRange r = ranges ? intRange(item, ilen) : IntRange{false, false, 0, 0};
    if (r.found && !r.ok) {
      shape.bad_ranges++;
      continue;
    }
    items += r.found ? static_cast<uint64_t>(static_cast<int64_t>(r.hi) - r.lo) + 1 : 1;
    if (!r.found && ilen > VALUE_ITEM_MAX) shape.long_items++;
  }
  shape.items = items > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(items);
  return shape;
}

INTLIST* getIntValueList(const char* valstr, int vlen) {
  if (valstr == nullptr) return nullptr;
  INTLIST* list = static_cast<INTLIST*>(calloc(1, sizeof(INTLIST)));
  if (list == nullptr) return nullptr;
  ItemScan sc{valstr, vlen, 0};
  const char* item;
  int ilen;
  char text[VALUE_ITEM_MAX + 1];
  while (list->cnt < VALUE_LIST_MAX && nextItem(sc, &item, &ilen)) {
    const IntRange r = intRange(item, ilen);
    if (r.found) {
      // A range stands for its numbers; one that is not a range stands for none.
      for (int64_t v = r.lo; r.ok && v <= r.hi && list->cnt < VALUE_LIST_MAX; v++)
        list->val[list->cnt++] = static_cast<int32_t>(v);
      continue;
    }
    copyItem(text, item, ilen);
    list->val[list->cnt++] = str_to_int(text);
  }
  if (list->cnt == 0) {
    free(list);
    return nullptr;
  }
  return list;
}

void setStringValueList(STRLIST* vlist, const char* valstr, int vlen) {
  if (vlist == nullptr) return;
  vlist->cnt = 0;
  if (valstr == nullptr) return;
  ItemScan sc{valstr, vlen, 0};
  const char* item;
  int ilen;
  while (vlist->cnt < VALUE_LIST_MAX && nextItem(sc, &item, &ilen))
    copyItem(vlist->val[vlist->cnt++], item, ilen);
}

STRLIST* getStringValueList(const char* valstr, int vlen) {
  if (valstr == nullptr) return nullptr;
  STRLIST* list = static_cast<STRLIST*>(malloc(sizeof(STRLIST)));
  if (list == nullptr) return nullptr;
  setStringValueList(list, valstr, vlen);
  if (list->cnt == 0) {
    free(list);
    return nullptr;
  }
  return list;
}

// A list text with no entry leaves the variable without a list and with an
// empty value that stays empty: equal bounds of 0 generate 0 or the empty
// text on every pass.
VariableItem* setIntListValue(VariableTable* vt, const char* vname, const char* val, int vlen) {
  VariableItem* item = addVariable(vt, vname);
  if (item == nullptr) return nullptr;
  dropList(item);
  item->type = VarType::Int;
  item->buf_len = item->len = 4;
  INTLIST* list = getIntValueList(val, vlen);
  item->plist = list;
  if (list != nullptr) {
    item->value.ival = list->val[0];
  } else {
    item->value.ival = 0;
    item->minval = item->maxval = 0;
  }
  return item;
}

VariableItem* setStringListValue(VariableTable* vt, const char* vname, const char* val, int vlen) {
  VariableItem* item = addVariable(vt, vname);
  if (item == nullptr) return nullptr;
  dropList(item);
  item->type = VarType::Char;
  item->buf_len = VAR_VALUE_SIZE;
  STRLIST* list = getStringValueList(val, vlen);
  item->plist = list;
  if (list != nullptr) {
    setItemText(item, list->val[0], strlen(list->val[0]));
  } else {
    setItemText(item, "", 0);
    item->minval = item->maxval = 0;
  }
  return item;
}

VariableItem* setPatternValue(VariableTable* vt, const char* vname, const char* val, int vlen) {
  VariableItem* item = addVariable(vt, vname);
  if (item == nullptr) return nullptr;
  dropList(item);
  item->type = VarType::Char;
  item->buf_len = VAR_VALUE_SIZE;
  item->minval = item->maxval = 0;
  setItemText(item, "", 0);
  if (val == nullptr || vlen <= 0) return item;
  auto* p = static_cast<TEXTPATTERN*>(malloc(sizeof(TEXTPATTERN)));
  if (p == nullptr) return item;
  p->len = static_cast<uint16_t>(vlen > VALUE_ITEM_MAX ? VALUE_ITEM_MAX : vlen);
  memcpy(p->text, val, p->len);
  p->text[p->len] = 0;
  item->plist = p;
  item->pattern = 1;
  return item;
}

// ---------------------------------------------------------------------------
// Generation by type

// A range value: minval .. maxval − 1 as the item's distribution spreads
// it, or minval when the bounds are equal (a pool value is taken all the
// same). The bounds of the 32-bit types are 32-bit, so their values are too.
static inline int64_t rangeDraw(VariableTable* vt, const VariableItem* item) {
  const uint64_t width = rangeWidth(item);
  if (width == 0) {
    getRandomValue(vt);
    return item->minval;
  }
  return static_cast<int64_t>(static_cast<uint64_t>(item->minval) + rangeOffset(vt, item, width));
}

// Letters A to Z, each as likely as any other: one pool value gives five
// letters, read as the digits of a uniform number below 26^5 (26^5 rather
// than 26^6, which also fits 32 bits, as its draws are redrawn 0.1 % of the
// time instead of 6.5 %).
static void randomLetters(VariableTable* vt, VariableItem* item, int32_t v) {
  constexpr uint32_t kFiveLetters = 26u * 26u * 26u * 26u * 26u;
  uint32_t n = v < 0 ? 0 : (v > VALUE_ITEM_MAX ? VALUE_ITEM_MAX : static_cast<uint32_t>(v));
  char* out = item->value.cval;
  uint32_t x = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (i % 5 == 0) x = drawBelow(vt, kFiveLetters);
    out[i] = static_cast<char>('A' + x % 26);
    x /= 26;
  }
  out[n] = 0;
  item->len = static_cast<uint16_t>(n);
}

// A text of the item's pattern: every '#' a digit, every '@' a letter a to
// z, each as likely as any other, every other byte itself. One pool value
// gives nine digits (a uniform number below 10^9) or five letters.
static void patternText(VariableTable* vt, VariableItem* item) {
  constexpr uint32_t kNineDigits = 1000000000u;
  constexpr uint32_t kFiveLetters = 26u * 26u * 26u * 26u * 26u;
  const TEXTPATTERN* p = static_cast<const TEXTPATTERN*>(item->plist);
  char* out = item->value.cval;
  uint32_t digits = 0, letters = 0;
  int digitsLeft = 0, lettersLeft = 0;
  bool drew = false;
  for (uint16_t i = 0; i < p->len; i++) {
    const char ch = p->text[i];
    if (ch == '#') {
      if (digitsLeft == 0) {
        digits = drawBelow(vt, kNineDigits);
        digitsLeft = 9;
        drew = true;
      }
      out[i] = static_cast<char>('0' + digits % 10);
      digits /= 10;
      digitsLeft--;
    } else if (ch == '@') {
      if (lettersLeft == 0) {
        letters = drawBelow(vt, kFiveLetters);
        lettersLeft = 5;
        drew = true;
      }
      out[i] = static_cast<char>('a' + letters % 26);
      letters /= 26;
      lettersLeft--;
    } else {
      out[i] = ch;
    }
  }
  if (!drew) getRandomValue(vt);  // a pool value all the same, as every item takes one
  out[p->len] = 0;
  item->len = p->len;
}

static inline char* putDigits(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Day bounds are kept within +-24855 days (about 68 years) so every day
// product fits the clock arithmetic.
constexpr int64_t kMaxDayOffset = 24855;

static inline int64_t clampDays(int64_t d) {
  return d < -kMaxDayOffset ? -kMaxDayOffset : (d > kMaxDayOffset ? kMaxDayOffset : d);
}

// A time from `now` plus the lower day bound, up to the upper one (that
// second excluded), uniform over the seconds between.
static void randomTime(VariableTable* vt, VariableItem* item) {
  const int64_t mind = clampDays(item->minval);
  const int64_t maxd = clampDays(item->maxval);
  int64_t t = static_cast<int64_t>(time(nullptr)) + mind * 86400;
  if (maxd > mind)
    t += static_cast<int64_t>(drawBelow64(vt, static_cast<uint64_t>((maxd - mind) * 86400)));
  else
    getRandomValue(vt);  // a pool value all the same, as every item takes one
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char* out = item->value.cval;
  if (localtime_r(&tt, &tm) == nullptr) {
    out[0] = 0;
    item->len = 0;
    return;
  }
  int year = tm.tm_year + 1900;
  char* p = out;
  if (year >= 1000 && year <= 9999) {
    p = putDigits(p, static_cast<unsigned>(year), 4);
  } else {
    p += snprintf(p, 16, "%4d", year);
  }
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(tm.tm_mday), 2);
  if (item->type == VarType::DateTime) {
    *p++ = ' ';
    p = putDigits(p, static_cast<unsigned>(tm.tm_hour), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<unsigned>(tm.tm_min), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<unsigned>(tm.tm_sec), 2);
  }
  *p = 0;
  item->len = static_cast<uint16_t>(p - out);
}

namespace {

// The next step of a sequence: its minimum while it is fresh (the start
// values leave it fresh for the first pass), then one up, from the maximum
// back to the minimum, so that every value comes once per cycle.
template <typename T>
void stepSequence(VariableItem* item, T* value, bool start) {
  if (item->fresh) {
    *value = static_cast<T>(item->minval);
    if (!start) item->fresh = 0;
    return;
  }
  *value = *value >= item->maxval ? static_cast<T>(item->minval) : *value + 1;
}

// Every item takes at least one pool value, whatever its type, so that the
// values a pass hands out do not shift when a type changes.
void generate(VariableTable* vt, VariableItem* item, bool start) {
  switch (item->type) {
    case VarType::Int: {
      const INTLIST* list = static_cast<const INTLIST*>(item->plist);
      if (list != nullptr && list->cnt > 0)
        item->value.ival = list->val[drawBelow(vt, static_cast<uint32_t>(list->cnt))];
      else
        item->value.ival = static_cast<int32_t>(rangeDraw(vt, item));
      break;
    }
    case VarType::Float: item->value.fval = static_cast<float>(rangeDraw(vt, item)); break;
    case VarType::Double: item->value.dval = static_cast<double>(rangeDraw(vt, item)); break;
    case VarType::BigInt: item->value.i64val = rangeDraw(vt, item); break;
    case VarType::Seq:
      getRandomValue(vt);
      stepSequence(item, &item->value.ival, start);
      break;
    case VarType::BigSeq:
      getRandomValue(vt);
      stepSequence(item, &item->value.i64val, start);
      break;
    case VarType::Char: {
      if (item->pattern) {
        patternText(vt, item);
        break;
      }
      const STRLIST* list = static_cast<const STRLIST*>(item->plist);
      if (list != nullptr && list->cnt > 0) {
        const char* e = list->val[drawBelow(vt, static_cast<uint32_t>(list->cnt))];
        setItemText(item, e, strnlen(e, VALUE_ITEM_MAX));
      } else {
        randomLetters(vt, item, static_cast<int32_t>(rangeDraw(vt, item)));
      }
      break;
    }
    case VarType::Date:
    case VarType::DateTime: randomTime(vt, item); break;
    case VarType::None:  // nothing to generate
      getRandomValue(vt);
      break;
  }
}

}  // namespace

void genRandomItemValue(VariableTable* vt, VariableItem* item) { generate(vt, item, false); }

// The pass order of the variables, in `walk`.
static void rebuildWalk(VariableTable* vt) {
  uint32_t n = 0;
  vt->walk_overflow = false;
  for (int b = 0; b < VAR_BUCKETS && !vt->walk_overflow; b++)
    for (VariableItem* item = vt->items[b]; item != nullptr; item = item->next) {
      if (n == VAR_WALK_MAX) {
        vt->walk_overflow = true;
        break;
      }
      vt->walk[n++] = item;
    }
  vt->walk_count = n;
  vt->walk_stale = false;
}

static void generateAll(VariableTable* vt, bool start) {
  // The pass's clock reading, kept different from the last one. It takes no
  // pool value: what a pass draws depends on the seed alone, so that a run
  // can be replayed.
  uint32_t t = myuclock().ticks();
  vt->tmseed = t == vt->tmseed ? t + 1 : t;
  if (vt->walk_stale) rebuildWalk(vt);
  if (vt->walk_overflow) {
    for (int b = 0; b < VAR_BUCKETS; b++)
      for (VariableItem* item = vt->items[b]; item != nullptr; item = item->next)
        if (item->autogen) generate(vt, item, start);
    return;
  }
  for (uint32_t i = 0; i < vt->walk_count; i++)
    if (vt->walk[i]->autogen) generate(vt, vt->walk[i], start);
}

void genRandomValue(VariableTable* vt) { generateAll(vt, false); }
void genStartValues(VariableTable* vt) { generateAll(vt, true); }
