// Variable references in statement texts: the scanner shared by the rewriter
// for preparation and the renderer for text statements, and the parameter
// log line.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db_mysql_impl.h"

namespace {

// ASCII letters, digits and '_' (the C library's classes, in the "C" locale
// tideload runs in, without a call per character).
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Decimal digits of a value, as "%d" and "%lld" write them.
size_t formatInteger(char* out, int64_t v) {
  char digits[24];
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  size_t len = 0;
  if (v < 0) out[len++] = '-';
  while (n) out[len++] = digits[--n];
  return len;
}

// A bounded output: every write checks the room left (one byte is kept for
// the NUL); once something did not fit, the output is marked as overflowed.
struct Out {
  char* buf;        // null: nothing is kept (a walk over the references only)
  size_t cap;
  size_t pos = 0;
  bool overflow = false;

  void put(const char* p, size_t n) {
    if (!buf) return;
    if (overflow || n > cap - 1 - pos) {
      overflow = true;
      return;
    }
    memcpy(buf + pos, p, n);
    pos += n;
  }
  void put(char c) { put(&c, 1); }
  void finish() {
    if (buf) buf[overflow ? 0 : pos] = '\0';
  }
};

// Writes a variable's value the way an unquoted reference shows it.
void putPlainValue(Out& out, const VariableItem* v) {
  char num[400];  // "%f" of the largest double needs 317 characters
  int n;
  switch (varTraits(v->type).kind) {
    case ValueKind::Int32: n = static_cast<int>(formatInteger(num, v->value.ival)); break;
    case ValueKind::Float: n = snprintf(num, sizeof num, "%f", static_cast<double>(v->value.fval)); break;
    case ValueKind::Double: n = snprintf(num, sizeof num, "%f", v->value.dval); break;
    case ValueKind::Int64: n = static_cast<int>(formatInteger(num, v->value.i64val)); break;
    default:
      out.put(v->value.cval, strnlen(v->value.cval, VAR_VALUE_SIZE - 1));
      return;
  }
  if (n > 0) out.put(num, static_cast<size_t>(n) < sizeof num ? n : sizeof num - 1);
}

bool isNumericType(VarType type) {
  ValueKind kind = varTraits(type).kind;
  return kind != ValueKind::Text && kind != ValueKind::None;
}

// Backslash escaping for a renderer without a connection (the library's own
// charset-free escaper needs a process-wide default it may not have yet):
// the characters the server's string syntax treats specially.
unsigned long escapeWithBackslashes(char* to, const char* from, unsigned long n) {
  char* o = to;
  for (unsigned long i = 0; i < n; i++) {
    char c = from[i];
    char e = 0;
    switch (c) {
      case '\0':
        e = '0';
        break;
      case '\n':
        e = 'n';
        break;
      case '\r':
        e = 'r';
        break;
      case '\032':
        e = 'Z';
        break;
      case '\\':
      case '\'':
      case '"':
        e = c;
        break;
    }
    if (e) {
      *o++ = '\\';
      *o++ = e;
    } else {
      *o++ = c;
    }
  }
  *o = '\0';
  return static_cast<unsigned long>(o - to);
}

// The end of the quoted run that starts at `p` (a quote character): just
// after its closing quote, or the end of the text. Inside a string literal
// (' or ") a backslash escapes the character after it, as the server reads
// it unless the session has NO_BACKSLASH_ESCAPES; a doubled quote ends the
// run and starts another, which reads the same. A backtick quotes an
// identifier, where a backslash is an ordinary character.
// `closed`, when given, tells whether the closing quote was found.
const char* quotedRunEnd(const char* p, bool backslashes, bool* closed = nullptr) {
  const char quote = *p++;
  const bool escapes = backslashes && quote != '`';
  if (closed) *closed = false;
  for (; *p; p++) {
    if (escapes && *p == '\\') {
      if (!p[1]) return p + 1;
      p++;
    } else if (*p == quote) {
      if (closed) *closed = true;
      return p + 1;
    }
  }
  return p;
}

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Walks `src` once, copying text and quoted runs to `out` and handing every
// reference to `onRef(kind, name)` (kind ':' or '&', name cut to 127
// characters). Nothing inside a string literal or a quoted identifier is a
// reference. Stops early when `onRef` returns false.
template <typename OnRef>
bool scanText(const char* src, Out& out, bool backslashes, OnRef onRef) {
  for (const char* p = src; *p && !out.overflow;) {
    char c = *p;
    if (isQuote(c)) {
      const char* end = quotedRunEnd(p, backslashes);
      out.put(p, static_cast<size_t>(end - p));
      p = end;
    } else if (c == ':' || c == '&') {
      p++;
      if (!isNameStart(*p)) continue;  // a lone ':' or '&' is dropped
      const char* name = p;
      while (isNameChar(*p)) p++;
      size_t n = p - name;
      if (n > VAR_NAME_MAX) n = VAR_NAME_MAX;
      char ref[VAR_NAME_MAX + 1];
      memcpy(ref, name, n);
      ref[n] = '\0';
      if (!onRef(c, ref)) return false;
    } else {
      out.put(c);
      p++;
    }
  }
  out.finish();
  return !out.overflow;
}

}  // namespace

void db_release_mysql_param(DBMYSQLQUERY* query) {
  free(query->dstsql);
  query->dstsql = nullptr;
  free(query->param.p);
  query->param.p = nullptr;
  query->param.size = 0;
}

DbStatus db_get_mysql_param(DBMYSQLQUERY* query, const char* sqlquery, VariableTable* vt, const char** why,
                            bool backslashEscapes) {
  db_release_mysql_param(query);
  if (!sqlquery) sqlquery = "";
  // Rewritten into a scratch buffer of the largest size first, then kept in
  // records sized to the statement: a worker holds only what its statements need.
  char* text = static_cast<char*>(malloc(DB_DSTSQL_SIZE));
  std::vector<std::string> names;
  if (!text) {
    if (why) *why = "out of memory for a statement";
    return DbStatus::Failed;
  }
  Out out{text, DB_DSTSQL_SIZE};
  bool tooMany = false;
  bool ok = scanText(sqlquery, out, backslashEscapes, [&](char kind, const char* name) {
    if (kind == ':') {
      if (names.size() == DB_MAX_PARAMS) {
        tooMany = true;
        return false;
      }
      names.emplace_back(name);
      out.put('?');
    } else if (VariableItem* v = vt ? findVariable(vt, name) : nullptr) {
      putPlainValue(out, v);
    }
    return true;
  });
  if (!ok) {
    free(text);
    if (why)
      *why = tooMany ? "statement has more than 1024 bind references"
                     : "statement text longer than 16383 characters after rewriting";
    return DbStatus::Refused;
  }
  query->dstsql = static_cast<char*>(realloc(text, out.pos + 1));
  if (!query->dstsql) query->dstsql = text;  // keeping the larger block is fine
  if (!names.empty()) {
    query->param.p = static_cast<MYBINDPARAM*>(calloc(names.size(), sizeof(MYBINDPARAM)));
    if (!query->param.p) {
      db_release_mysql_param(query);
      if (why) *why = "out of memory for a statement";
      return DbStatus::Failed;
    }
    for (size_t i = 0; i < names.size(); i++)
      snprintf(query->param.p[i].name, VAR_NAME_MAX + 1, "%s", names[i].c_str());
    query->param.size = static_cast<int>(names.size());
  }
  return DbStatus::Ok;
}

namespace {

// Writes one reference of a text statement with its variable's current value.
void putReference(Out& out, char kind, const VariableItem* v, MYSQL* conn) {
  // A bind reference to no variable, or to one of length 0, is SQL NULL, as
  // it is for a prepared statement's parameter (the buffer may still hold an
  // earlier value). A literal reference to no variable writes nothing.
  if (kind == ':' && (!v || v->len == 0)) {
    out.put("NULL", 4);
    return;
  }
  if (!v) return;
  if (kind == '&' || isNumericType(v->type)) {
    putPlainValue(out, v);
    return;
  }
  // A text value of a bind reference goes between single quotes, escaped
  // for the connection so that a quote or backslash in it stays data.
  char esc[2 * (VAR_VALUE_SIZE - 1) + 1];
  unsigned long n = strnlen(v->value.cval, VAR_VALUE_SIZE - 1);
  unsigned long e = conn ? mysql_real_escape_string(conn, esc, v->value.cval, n)
                         : escapeWithBackslashes(esc, v->value.cval, n);
  if (e == static_cast<unsigned long>(-1)) e = 0;
  out.put('\'');
  out.put(esc, e);
  out.put('\'');
}

}  // namespace

DbStatus db_replace_mysql_param(char* sqlbuf, size_t buflen, const char* sqlquery, VariableTable* vt,
                                const MYDATABASE* db) {
  MYSQL* conn = db ? db->conn : nullptr;
  if (!sqlbuf || buflen == 0) return DbStatus::Refused;
  if (!sqlquery) sqlquery = "";
  Out out{sqlbuf, buflen};
  bool ok = scanText(sqlquery, out, db_mysql_backslash_escapes(db), [&](char kind, const char* name) {
    putReference(out, kind, vt ? findVariable(vt, name) : nullptr, conn);
    return true;
  });
  if (!ok) sqlbuf[0] = '\0';
  return ok ? DbStatus::Ok : DbStatus::Refused;
}

// --- text templates ---

struct TextReference {
  uint32_t at;                  // where in the literal text it goes
  char kind;                    // ':' or '&'
  char name[VAR_NAME_MAX + 1];  // its variable's name, as the scanner cut it
  VariableItem* var;            // that variable, as last resolved (null: none)
};

struct TextTemplate {
  char* literal;  // the text without its references, NUL-terminated
  uint32_t literal_len;
  uint32_t count;  // references
  TextReference* refs;
  const VariableTable* resolved_in;  // the table the references were resolved in
  uint32_t resolved_at;              // its version then
};

void db_text_template_free(TextTemplate* t) {
  if (!t) return;
  free(t->literal);
  free(t->refs);
  free(t);
}

TextTemplate* db_text_template(const char* sqlquery, const MYDATABASE* db) {
  if (!sqlquery) sqlquery = "";
  auto* t = static_cast<TextTemplate*>(calloc(1, sizeof(TextTemplate)));
  const size_t n = strlen(sqlquery);
  if (!t || n >= UINT32_MAX) {
    free(t);
    return nullptr;
  }
  t->literal = static_cast<char*>(malloc(n + 1));  // the literal runs are never longer than the text
  std::vector<TextReference> refs;
  if (!t->literal) {
    db_text_template_free(t);
    return nullptr;
  }
  Out out{t->literal, n + 1};
  scanText(sqlquery, out, db_mysql_backslash_escapes(db), [&](char kind, const char* name) {
    TextReference r{};
    r.at = static_cast<uint32_t>(out.pos);
    r.kind = kind;
    snprintf(r.name, sizeof r.name, "%s", name);
    refs.push_back(r);
    return true;
  });
  t->literal_len = static_cast<uint32_t>(out.pos);
  if (!refs.empty()) {
    t->refs = static_cast<TextReference*>(malloc(refs.size() * sizeof(TextReference)));
    if (!t->refs) {
      db_text_template_free(t);
      return nullptr;
    }
    memcpy(t->refs, refs.data(), refs.size() * sizeof(TextReference));
    t->count = static_cast<uint32_t>(refs.size());
  }
  return t;
}

DbStatus db_render_text(TextTemplate* t, char* sqlbuf, size_t buflen, VariableTable* vt, const MYDATABASE* db,
                        size_t* len) {
  if (len) *len = 0;
  if (!t || !sqlbuf || buflen == 0) return DbStatus::Refused;
  if (t->resolved_in != vt || (vt && t->resolved_at != vt->version)) {
    for (uint32_t i = 0; i < t->count; i++) t->refs[i].var = vt ? findVariable(vt, t->refs[i].name) : nullptr;
    t->resolved_in = vt;
    t->resolved_at = vt ? vt->version : 0;
  }
  MYSQL* conn = db ? db->conn : nullptr;
  Out out{sqlbuf, buflen};
  uint32_t from = 0;
  for (uint32_t i = 0; i < t->count && !out.overflow; i++) {
    const TextReference& r = t->refs[i];
    out.put(t->literal + from, r.at - from);
    from = r.at;
    putReference(out, r.kind, r.var, conn);
  }
  out.put(t->literal + from, t->literal_len - from);
  out.finish();
  if (out.overflow) return DbStatus::Refused;
  if (len) *len = out.pos;
  return DbStatus::Ok;
}

void db_mysql_print_params(FILE* fp, DBMYSQLQUERY* query, const char* memo) {
  if (!fp || !query || query->param.size == 0) return;
  const MYBINDLIST& list = query->param;
  // Held for the whole line, so that workers sharing a stream never tear
  // each other's lines.
  flockfile(fp);
  fprintf(fp, "%s Query Params: ", memo ? memo : "");
  for (int i = 0; i < list.size; i++) {
    const MYBINDPARAM& p = list.p[i];
    if (i) fputs(", ", fp);
    fprintf(fp, "%s=", p.name);
    const void* b = p.buf;
    if (p.is_null || !b) {
      fputs("NULL", fp);
      continue;
    }
    switch (p.dbtype) {
      case MYSQL_TYPE_LONG:
        fprintf(fp, "%d", *static_cast<const int32_t*>(b));
        break;
      case MYSQL_TYPE_FLOAT:
        fprintf(fp, "%f", static_cast<double>(*static_cast<const float*>(b)));
        break;
      case MYSQL_TYPE_DOUBLE:
        fprintf(fp, "%f", *static_cast<const double*>(b));
        break;
      case MYSQL_TYPE_LONGLONG:
        fprintf(fp, "%lld", *static_cast<const long long*>(b));
        break;
      default: {
        // The text that was sent (`len`), or up to its NUL within the buffer
        // when that is longer.
        size_t room = p.buf_len > 0 ? static_cast<size_t>(p.buf_len) : 0;
        if (p.len > room) room = p.len;
        const char* t = static_cast<const char*>(b);
        fprintf(fp, "%.*s", static_cast<int>(strnlen(t, room)), t);
      }
    }
  }
  fputc('\n', fp);
  funlockfile(fp);
}

void db_mysql_references(const char* text, void (*visit)(void* ctx, char kind, const char* name), void* ctx) {
  Out none{nullptr, 0};
  scanText(text ? text : "", none, true, [&](char kind, const char* name) {
    visit(ctx, kind, name);
    return true;
  });
}

bool db_mysql_backslash_escapes(const MYDATABASE* db) {
  return !(db && db->conn && (db->conn->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES));
}

const char* db_mysql_open_quote(const char* text, bool backslashEscapes) {
  if (!text) return nullptr;
  for (const char* p = text; *p;) {
    if (!isQuote(*p)) {
      p++;
      continue;
    }
    bool closed = false;
    const char* end = quotedRunEnd(p, backslashEscapes, &closed);
    if (!closed) return p;
    p = end;
  }
  return nullptr;
}

bool db_mysql_in_quotes(const char* text, size_t offset, bool backslashEscapes) {
  if (!text) return false;
  const char* at = text + offset;
  for (const char* p = text; *p && p < at;) {
    if (!isQuote(*p)) {
      p++;
      continue;
    }
    bool closed = false;
    const char* end = quotedRunEnd(p, backslashEscapes, &closed);
    // Inside: after the opening quote, and before the closing one.
    if (at < end - (closed ? 1 : 0) || (!closed && at <= end)) return true;
    p = end;
  }
  return false;
}
