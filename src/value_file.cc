// The value file: loaded once, shared read-only by every worker, one row
// assigned to the variables of its header at each pass.
#include "value_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text.h"
#include "value_items.h"

using value_items::ItemScan;
using value_items::copyItem;
using value_items::nextItem;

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
