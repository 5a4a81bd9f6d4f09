// Variables and generated data: the per-case variable table, pick lists, the
// value file, random value generation and the clocks.
//
// Everything a pass of the execution loop calls (findVariable, genRandomValue,
// genRandomFileValue, the clocks) works on fixed storage and never
// allocates; only adding a variable past the 256 inline slots and building a
// list from a declaration reach the heap.
#include "db_variable.h"

#include "db_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Clocks

// 64-bit products first, then the cut to 32 bits: readings wrap modulo 2^32
// and callers take differences of two readings modulo 2^32.
uint32_t mclockOf(const struct timespec& ts) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint32_t uclockOf(const struct timespec& ts) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

static struct timespec monotonicNow() {
  struct timespec ts;
  while (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
  }
  return ts;
}

uint32_t mymclock() { return mclockOf(monotonicNow()); }
uint32_t myuclock() { return uclockOf(monotonicNow()); }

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
    item->free = 1;
  }
  item->type = VAR_NONE;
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

VariableItem* createVariable(VariableTable* vt, const char* vname, int vtype, int64_t minval,
                             int64_t maxval) {
  VariableItem* item = addVariable(vt, vname);
  if (item == nullptr) return nullptr;
  // A declaration replaces whatever the name was before, a pick list
  // included; a kept list would also be read as the wrong kind after a
  // change between integer and text.
  dropList(item);
  if (vtype != VAR_BIGINT && vtype != VAR_BIGSEQ) {
    minval = clamp32(minval);
    maxval = clamp32(maxval);
  }
  item->type = static_cast<uint16_t>(vtype);
  item->minval = minval;
  item->maxval = maxval > minval ? maxval : minval;
  item->dist = Distribution{KeyDistribution::Uniform, 0, {0, 0, 0}};
  const VarTraits traits = varTraits(vtype);
  item->buf_len = item->len = traits.width;
  if (vtype == VAR_SEQ) item->value.ival = static_cast<int32_t>(minval);
  if (vtype == VAR_BIGSEQ) item->value.i64val = minval;
  item->fresh = vtype == VAR_SEQ || vtype == VAR_BIGSEQ;
  if (vtype == VAR_INTLIST || vtype == VAR_STRLIST) item->value.i64val = 0;
  // Text-like bounds are lengths of 0..255 bytes.
  if (traits.width == VAR_VALUE_SIZE) clampTextBounds(item);
  item->autogen = 0;
  return item;
}

VarTraits varTraits(int type) {
  switch (type) {
    case VAR_CHAR: return {ValueKind::Text, VAR_VALUE_SIZE, "CHAR"};
    case VAR_DATE: return {ValueKind::Text, 10, "DATE"};
    case VAR_DATETIME: return {ValueKind::Text, 19, "DATETIME"};
    case VAR_INT: return {ValueKind::Int32, 4, "INT"};
    case VAR_SEQ: return {ValueKind::Int32, 4, "SEQ"};
    case VAR_FLOAT: return {ValueKind::Float, 4, "FLOAT"};
    case VAR_DOUBLE: return {ValueKind::Double, 8, "DOUBLE"};
    case VAR_BIGINT: return {ValueKind::Int64, 8, "BIGINT"};
    case VAR_BIGSEQ: return {ValueKind::Int64, 8, "BIGSEQ"};
    default: return {ValueKind::None, VAR_VALUE_SIZE, "(no value)"};  // VAR_NONE, the list kinds
  }
}

static inline void setItemText(VariableItem* item, const char* val, size_t len) {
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
  if (item->plist != nullptr && item->type != VAR_CHAR) dropList(item);
  item->type = VAR_CHAR;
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
      if (item->free) free(item);
      item = next;
    }
    vt->items[b] = nullptr;
  }
  // Only the slots in use: the others were never touched, and stay so.
  for (int i = 0; i < vt->used; i++) {
    vt->values[i].next = nullptr;
    vt->values[i].free = 0;
  }
  vt->used = 0;
  vt->walk_stale = true;
  vt->walk_count = 0;
  vt->version++;
}

// 4,096 fresh values of the table's stream, taken from the first.
static void refillPool(VariableTable* vt) {
  for (int i = 0; i < VAR_POOL_SIZE; i++) vt->rndval[i] = nextRandom32(&vt->rng);
  vt->rndpos = 0;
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
// a NUL or byte `vlen` ends the text.

namespace {

struct ItemScan {
  const char* s;
  int len;
  int pos;
};

// The next non-empty item, or false at the end of the text.
bool nextItem(ItemScan& sc, const char** item, int* ilen) {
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

}  // namespace

ListShape listShape(const char* valstr, int vlen) {
  ListShape shape{0, 0};
  if (valstr == nullptr) return shape;
  ItemScan sc{valstr, vlen, 0};
  const char* item;
  int ilen;
  while (nextItem(sc, &item, &ilen)) {
    shape.items++;
    if (ilen > VALUE_ITEM_MAX) shape.long_items++;
  }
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
  item->type = VAR_INT;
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
  item->type = VAR_CHAR;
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
  item->type = VAR_CHAR;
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
// Value file

static thread_local char fileReason[160];

static const char* errnoReason(const char* what, int err) {
  const char* text = strerrordesc_np(err);
  snprintf(fileReason, sizeof(fileReason), "%s: %s", what, text ? text : "unknown error");
  return fileReason;
}

// Offset of the first CR or LF at or after `i`, or `size`. Sixteen bytes per
// step where SSE2 is there (every x86-64), a byte at a time elsewhere.
static uint32_t nextLineEnd(const char* buf, uint32_t i, uint32_t size) {
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= size; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    if (mask != 0) return i + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < size; i++)
    if (buf[i] == '\n' || buf[i] == '\r') return i;
  return size;
}

void freeFileValueList(FILELIST* fdata) {
  if (fdata != nullptr) munmap(fdata, sizeof(FILELIST));
}

namespace {

inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Line starts in `n` bytes that follow a byte which was (`*atEnd`) or was
// not a line end; `*atEnd` is updated for the next piece.
uint64_t countLineStarts(const char* p, size_t n, bool* atEnd) {
  uint64_t lines = 0;
  for (size_t i = 0; i < n; i++) {
    bool end = isLineEnd(p[i]);
    if (!end && *atEnd) lines++;
    *atEnd = end;
  }
  return lines;
}

// The line of the file (1 for the first) that the byte at `offset` is on: a
// CR LF pair ends one line, a CR or LF alone ends one too.
unsigned long long lineNumberAt(const char* buf, uint32_t offset) {
  unsigned long long line = 1;
  for (uint32_t i = 0; i < offset; i++)
    if (buf[i] == '\n' || (buf[i] == '\r' && (i + 1 >= offset || buf[i + 1] != '\n'))) line++;
  return line;
}

const char* nulByteAt(const char* buf, uint32_t offset) {
  snprintf(fileReason, sizeof(fileReason), "a NUL byte at line %llu", lineNumberAt(buf, offset));
  return fileReason;
}

const char* tooLongLine(const char* buf, uint32_t lineStart) {
  snprintf(fileReason, sizeof(fileReason), "line %llu is longer than %u bytes", lineNumberAt(buf, lineStart),
           VALUE_LINE_MAX);
  return fileReason;
}

// Items of one line and how many of them are longer than VALUE_ITEM_MAX.
void countItems(const char* line, int len, uint32_t* items, uint32_t* longItems) {
  ItemScan sc{line, len, 0};
  const char* item;
  int ilen;
  while (nextItem(sc, &item, &ilen)) {
    ++*items;
    if (ilen > VALUE_ITEM_MAX) ++*longItems;
  }
}

}  // namespace

FILELIST* readFileValueList(const char* fname, const char** reason) {
  const char* why = nullptr;
  const char* dummy;
  if (reason == nullptr) reason = &dummy;
  *reason = nullptr;
  if (fname == nullptr) {
    *reason = "no file name";
    return nullptr;
  }
  int fd = open(fname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = errnoReason("cannot open", errno);
    return nullptr;
  }
  // Only a regular file has an end known in advance: the rows beyond the
  // buffer are counted up to it, and no further.
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // An anonymous mapping: zero pages that cost nothing until the load
  // touches them, so a small file commits only what it fills.
  void* mem = mmap(nullptr, sizeof(FILELIST), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) {
    close(fd);
    *reason = "out of memory";
    return nullptr;
  }
  // Large pages where the system allows them on request: far fewer faults
  // while the load fills the buffer, still nothing committed beyond it.
  madvise(mem, sizeof(FILELIST), MADV_HUGEPAGE);
  FILELIST* f = static_cast<FILELIST*>(mem);
  f->rows = 0;
  f->bufsize = 0;

  // Block reads until the end of the file or a full buffer (one byte stays
  // for the closing NUL). Every block is checked as it comes: a NUL byte
  // would end a value early (the rest of its row sent as NULL), and a line
  // that goes on past VALUE_LINE_MAX stops the read (a device like
  // /dev/zero never ends).
  constexpr uint32_t kBlock = 32768;
  constexpr uint32_t kCap = FILELIST_BUF_SIZE - 1;
  auto readSome = [&](char* to, size_t want) -> ssize_t {
    for (;;) {
      ssize_t n = read(fd, to, want);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  uint32_t lineStart = 0;  // where the line the read is in began
  while (f->bufsize < kCap) {
    const uint32_t from = f->bufsize;
    uint32_t want = kCap - from < kBlock ? kCap - from : kBlock;
    ssize_t n = readSome(f->buf + from, want);
    if (n < 0) {
      why = errnoReason("cannot read", errno);
      break;
    }
    if (n == 0) break;
    f->bufsize += static_cast<uint32_t>(n);
    if (const void* nul = memchr(f->buf + from, 0, static_cast<size_t>(n))) {
      why = nulByteAt(f->buf, static_cast<uint32_t>(static_cast<const char*>(nul) - f->buf));
      break;
    }
    const uint32_t first = nextLineEnd(f->buf, from, f->bufsize);
    if (first < f->bufsize) {
      if (first - lineStart > VALUE_LINE_MAX) {
        why = tooLongLine(f->buf, lineStart);
        break;
      }
      uint32_t after = f->bufsize;  // just past the block's last line end
      while (!isLineEnd(f->buf[after - 1])) after--;
      lineStart = after;
    }
    if (f->bufsize - lineStart > VALUE_LINE_MAX) {
      why = tooLongLine(f->buf, lineStart);
      break;
    }
  }
  // A file longer than the buffer: the line the buffer ends in is cut, so it
  // is dropped (a cut value must never be sent), and the rows beyond are
  // counted from the rest of the file.
  uint64_t rowsBeyond = 0;
  f->rest_unread = false;
  if (why == nullptr && f->bufsize == kCap) {
    char scratch[kBlock];
    ssize_t n = readSome(scratch, sizeof scratch);
    if (n > 0) {
      bool atEnd = false;
      uint32_t keep = f->bufsize;
      while (keep > 0 && !isLineEnd(f->buf[keep - 1])) keep--;
      bool inLine = keep < f->bufsize;  // the buffer ends inside a line
      rowsBeyond = inLine ? 1 : 0;
      atEnd = !inLine;
      f->bufsize = keep;
      if (keep == 0) why = "the header line is longer than 52428799 bytes";
      if (regular) {
        // Up to the size the file had when it was opened.
        uint64_t left = static_cast<uint64_t>(st.st_size) > kCap ? static_cast<uint64_t>(st.st_size) - kCap : 0;
        do {
          size_t counted = static_cast<uint64_t>(n) < left ? static_cast<size_t>(n) : static_cast<size_t>(left);
          rowsBeyond += countLineStarts(scratch, counted, &atEnd);
          left -= counted;
        } while (left > 0 && (n = readSome(scratch, sizeof scratch)) > 0);
        if (n < 0) why = errnoReason("cannot read", errno);
      } else {
        f->rest_unread = true;
      }
    } else if (n < 0) {
      why = errnoReason("cannot read", errno);
    }
  }
  close(fd);
  if (why == nullptr && f->bufsize == 0) why = "empty file";
  if (why != nullptr) {
    freeFileValueList(f);
    *reason = why;
    return nullptr;
  }
  char* buf = f->buf;
  // A UTF-8 byte-order mark before the header is no part of its first name.
  if (f->bufsize >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0) {
    memmove(buf, buf + 3, f->bufsize - 3);
    f->bufsize -= 3;
  }
  const uint32_t size = f->bufsize;
  buf[size] = 0;
  // Where the line ends become NULs below, the lines of the file can no
  // longer be told apart from their runs: the first quoted field is found
  // before that.
  f->quoted_line = 0;
  for (const char* q = static_cast<const char*>(memchr(buf, '"', size)); q && !f->quoted_line;
       q = static_cast<const char*>(memchr(q + 1, '"', size - static_cast<uint32_t>(q + 1 - buf)))) {
    // A field begins at the start of a line or after a comma, blanks aside.
    const char* b = q;
    while (b > buf && isBlank(b[-1]) && !isLineEnd(b[-1])) b--;
    if (b == buf || b[-1] == ',' || isLineEnd(b[-1]))
      f->quoted_line = static_cast<uint32_t>(lineNumberAt(buf, static_cast<uint32_t>(q - buf)));
  }

  // Any run of CR and LF bytes is one separator; it becomes NULs, and the
  // first byte after it starts the next line.
  constexpr uint32_t kMaxRows = FILELIST_MAX_LINES - 1;
  uint32_t rows = 1;
  uint32_t end = size;
  f->pos[0] = 0;
  for (uint32_t i = 0; i < size;) {
    i = nextLineEnd(buf, i, size);
    if (i >= size) break;
    do {
      buf[i++] = 0;
    } while (i < size && isLineEnd(buf[i]));
    if (i >= size) break;
    if (rows == kMaxRows) {
      end = i;
      bool atEnd = true;
      rowsBeyond += countLineStarts(buf + i, size - i, &atEnd);
      break;
    }
    f->pos[rows++] = i;
  }
  f->pos[rows] = end;
  f->rows = rows;
  f->datarows_in_file = (rows - 1) + rowsBeyond;

  if (rows < 2) {
    why = "no data row";
  } else {
    const int headerLen = static_cast<int>(f->pos[1] - f->pos[0]);
    setStringValueList(&f->varlist, buf + f->pos[0], headerLen);
    // A name is a variable's name: blanks after it (as before it) are no
    // part of it.
    for (int i = 0; i < f->varlist.cnt; i++) {
      char* name = f->varlist.val[i];
      size_t n = strlen(name);
      while (n > 0 && isBlank(name[n - 1])) name[--n] = 0;
    }
    if (f->varlist.cnt == 0) why = "no name in the header line";
    f->cut_values = 0;
    f->columns_in_file = 0;
    countItems(buf + f->pos[0], headerLen, &f->columns_in_file, &f->cut_values);
    // Only a line longer than an item can hold one that is cut.
    for (uint32_t r = 1; r < rows; r++) {
      const int len = static_cast<int>(f->pos[r + 1] - f->pos[r]);
      if (len <= VALUE_ITEM_MAX) continue;
      uint32_t items = 0;
      countItems(buf + f->pos[r], len, &items, &f->cut_values);
    }
  }
  if (why != nullptr) {
    freeFileValueList(f);
    *reason = why;
    return nullptr;
  }
  return f;
}

// ---------------------------------------------------------------------------
// Random values

uint32_t getRandomValue(VariableTable* vt) {
  // Used up: the pool is refilled with fresh values of the stream, so that
  // no draw is a function of earlier ones.
  if (vt->rndpos == VAR_POOL_SIZE) refillPool(vt);
  return vt->rndval[vt->rndpos++];
}

uint32_t drawBelow(VariableTable* vt, uint32_t n) {
  // Lemire's multiply-shift, as randomBelow: almost always one pool value.
  uint64_t m = static_cast<uint64_t>(getRandomValue(vt)) * n;
  if (static_cast<uint32_t>(m) < n) {
    const uint32_t threshold = (0u - n) % n;
    while (static_cast<uint32_t>(m) < threshold) m = static_cast<uint64_t>(getRandomValue(vt)) * n;
  }
  return static_cast<uint32_t>(m >> 32);
}

static inline uint64_t draw64(VariableTable* vt) {
  uint64_t hi = getRandomValue(vt);
  return hi << 32 | getRandomValue(vt);
}

uint64_t drawBelow64(VariableTable* vt, uint64_t n) {
  if (n <= UINT32_MAX) return drawBelow(vt, static_cast<uint32_t>(n));
  unsigned __int128 m = static_cast<unsigned __int128>(draw64(vt)) * n;
  if (static_cast<uint64_t>(m) < n) {
    const uint64_t threshold = (0 - n) % n;
    while (static_cast<uint64_t>(m) < threshold) m = static_cast<unsigned __int128>(draw64(vt)) * n;
  }
  return static_cast<uint64_t>(m >> 64);
}

double drawUnit(VariableTable* vt) { return static_cast<double>(draw64(vt) >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------
// Key distributions

namespace {

// Zipf by rejection-inversion (Hörmann and Derflinger, "Rejection-inversion
// to generate variates from monotone discrete distributions", 1996): ranks
// 1..n with weight k^-s, a constant expected number of tries per draw, for
// any n and any s > 0 (s = 1 included, through the two helpers).
double helper1(double x) {
  return std::fabs(x) > 1e-8 ? std::log1p(x) / x : 1 - x * (0.5 - x * (1.0 / 3 - 0.25 * x));
}
double helper2(double x) {
  return std::fabs(x) > 1e-8 ? std::expm1(x) / x : 1 + x * 0.5 * (1 + x / 3 * (1 + 0.25 * x));
}
double zipfH(double x, double s) { return std::exp(-s * std::log(x)); }
double zipfHIntegral(double x, double s) {
  const double logX = std::log(x);
  return helper2((1 - s) * logX) * logX;
}
double zipfHIntegralInverse(double x, double s) {
  double t = x * (1 - s);
  if (t < -1) t = -1;  // only rounding gets here
  return std::exp(helper1(t) * x);
}

// The width of a range value: maximum − minimum, 0 when there is only one value.
uint64_t rangeWidth(const VariableItem* item) {
  return static_cast<uint64_t>(item->maxval) - static_cast<uint64_t>(item->minval);
}

uint64_t zipfOffset(VariableTable* vt, const Distribution& d, uint64_t width) {
  const double s = d.param, n = static_cast<double>(width);
  for (;;) {
    const double u = d.c[1] + drawUnit(vt) * (d.c[0] - d.c[1]);
    const double x = zipfHIntegralInverse(u, s);
    double k = std::floor(x + 0.5);
    if (k < 1) k = 1;
    if (k > n) k = n;
    if (k - x <= d.c[2] || u >= zipfHIntegral(k + 0.5, s) - zipfH(k, s)) {
      const uint64_t offset = k - 1 >= 18446744073709551615.0 ? width - 1 : static_cast<uint64_t>(k - 1);
      return offset < width ? offset : width - 1;
    }
  }
}

uint64_t gaussOffset(VariableTable* vt, const Distribution& d, uint64_t width) {
  const double w = static_cast<double>(width);
  const double sd = d.param * w;
  for (;;) {
    // Box-Muller: 1 − drawUnit is in (0, 1], so the logarithm is finite.
    const double z = std::sqrt(-2 * std::log(1 - drawUnit(vt))) * std::cos(2 * M_PI * drawUnit(vt));
    const double offset = std::floor(0.5 * w + sd * z);
    if (offset >= 0 && offset < w)
      return static_cast<uint64_t>(offset) < width ? static_cast<uint64_t>(offset) : width - 1;
  }
}

uint64_t expOffset(VariableTable* vt, const Distribution& d, uint64_t width) {
  // pgbench's random_exponential: cut = e^-t, r in [0, 1).
  const double cut = d.c[0];
  const double r = -std::log(cut + (1 - cut) * (1 - drawUnit(vt))) / d.param;
  const double offset = std::floor(static_cast<double>(width) * r);
  if (!(offset >= 0)) return 0;
  return offset < static_cast<double>(width) && static_cast<uint64_t>(offset) < width
             ? static_cast<uint64_t>(offset)
             : width - 1;
}

// An offset in 0 .. width − 1 (width ≥ 1) as the item's distribution spreads it.
uint64_t rangeOffset(VariableTable* vt, const VariableItem* item, uint64_t width) {
  switch (item->dist.kind) {
    case KeyDistribution::Zipf: return zipfOffset(vt, item->dist, width);
    case KeyDistribution::Gauss: return gaussOffset(vt, item->dist, width);
    case KeyDistribution::Exp: return expOffset(vt, item->dist, width);
    case KeyDistribution::Uniform: break;
  }
  return drawBelow64(vt, width);
}

}  // namespace

bool takesDistribution(int vtype) {
  return vtype == VAR_INT || vtype == VAR_BIGINT || vtype == VAR_FLOAT || vtype == VAR_DOUBLE;
}

bool distributionParamOk(KeyDistribution kind, double param) {
  switch (kind) {
    case KeyDistribution::Uniform: return true;
    case KeyDistribution::Zipf: return param > 0 && param <= 100;
    case KeyDistribution::Gauss: return param > 0 && param <= 10;
    case KeyDistribution::Exp: return param > 0 && param <= 1000;
  }
  return false;
}

bool setDistribution(VariableItem* item, KeyDistribution kind, double param) {
  item->dist = Distribution{KeyDistribution::Uniform, 0, {0, 0, 0}};
  if (!takesDistribution(item->type) || !distributionParamOk(kind, param))
    return kind == KeyDistribution::Uniform;
  Distribution d{kind, param, {0, 0, 0}};
  const uint64_t width = rangeWidth(item);
  if (kind == KeyDistribution::Zipf && width > 0) {
    const double s = param;
    d.c[0] = zipfHIntegral(1.5, s) - 1;
    d.c[1] = zipfHIntegral(static_cast<double>(width) + 0.5, s);
    d.c[2] = 2 - zipfHIntegralInverse(zipfHIntegral(2.5, s) - zipfH(2, s), s);
  } else if (kind == KeyDistribution::Exp) {
    d.c[0] = std::exp(-param);
  }
  item->dist = d;
  return true;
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
  if (item->type == VAR_DATETIME) {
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
    case VAR_INT: {
      const INTLIST* list = static_cast<const INTLIST*>(item->plist);
      if (list != nullptr && list->cnt > 0)
        item->value.ival = list->val[drawBelow(vt, static_cast<uint32_t>(list->cnt))];
      else
        item->value.ival = static_cast<int32_t>(rangeDraw(vt, item));
      break;
    }
    case VAR_FLOAT: item->value.fval = static_cast<float>(rangeDraw(vt, item)); break;
    case VAR_DOUBLE: item->value.dval = static_cast<double>(rangeDraw(vt, item)); break;
    case VAR_BIGINT: item->value.i64val = rangeDraw(vt, item); break;
    case VAR_SEQ:
      getRandomValue(vt);
      stepSequence(item, &item->value.ival, start);
      break;
    case VAR_BIGSEQ:
      getRandomValue(vt);
      stepSequence(item, &item->value.i64val, start);
      break;
    case VAR_CHAR: {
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
    case VAR_DATE:
    case VAR_DATETIME: randomTime(vt, item); break;
    default:  // VAR_NONE, list kinds: nothing to generate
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
  uint32_t t = myuclock();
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

// A variable of the value file's header that the row gives no value: SQL
// NULL, never the previous row's value.
static void setFileNull(VariableItem* item) {
  item->len = 0;
  item->value.cval[0] = 0;
}

// Assigns one value-file row. The row is split item by item straight from the
// shared buffer, so the pass needs no list record and no allocation.
void genRandomFileValue(VariableTable* vt, const FILELIST* fdata) {
  if (fdata == nullptr || fdata->rows < 2) return;
  const uint32_t row = 1 + drawBelow(vt, fdata->rows - 1);
  ItemScan sc{fdata->buf + fdata->pos[row], static_cast<int>(fdata->pos[row + 1] - fdata->pos[row]), 0};
  const int names = fdata->varlist.cnt;
  const char* raw;
  int rawlen;
  char text[VALUE_ITEM_MAX + 1];
  bool more = true;
  for (int i = 0; i < names; i++) {
    more = more && nextItem(sc, &raw, &rawlen);
    const int len = more ? copyItem(text, raw, rawlen) : 0;
    if (!more) text[0] = 0;
    const char* name = fdata->varlist.val[i];
    VariableItem* item = findVariable(vt, name);
    if (item == nullptr) {
      item = setCharValue(vt, name, text);
      if (item != nullptr) item->autogen = 1;
      continue;
    }
    item->autogen = 0;
    if (!more) {
      setFileNull(item);
      continue;
    }
    // A number gets its width back as its length, so that a NULL of an
    // earlier row does not stick.
    const VarTraits traits = varTraits(item->type);
    switch (traits.kind) {
      case ValueKind::Int32: item->value.ival = str_to_int(text); break;
      case ValueKind::Float: item->value.fval = str_to_float(text); break;
      case ValueKind::Double: item->value.dval = str_to_double(text); break;
      case ValueKind::Int64: item->value.i64val = str_to_longlong(text); break;
      case ValueKind::Text: setItemText(item, text, static_cast<size_t>(len)); continue;
      case ValueKind::None: continue;
    }
    item->len = traits.width;
  }
}
