// Prepared statements bound to the worker's variables, their result row
// blocks, and the capture of a result row into variables.
#include <errmsg.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "db_mysql_impl.h"
#include "text.h"

namespace {

// Releases everything a record holds, each buffer once, and the record.
void destroyQuery(DBMYSQLQUERY* q) {
  if (!q) return;
  free(q->bind);
  free(q->result);
  if (q->data) {
    db_free_mytabledata(q->data);
    free(q->data);
  }
  if (q->stmt) mysql_stmt_close(q->stmt);
  db_release_mysql_param(q);
  free(q);
}

// Whether a prepared statement answers with rows, as the server says in its
// answer to the prepare (the result's column count), whatever its text
// begins with: a WITH, a parenthesis, a comment, VALUES. A statement that
// had a row block keeps it, so that a re-preparation that lost its columns
// is refused rather than taken for another kind of statement.
bool returnsRows(const DBMYSQLQUERY* q) { return q->data != nullptr || mysql_stmt_field_count(q->stmt) != 0; }

// The library's buffer type for a value of this kind (none: sent as NULL).
bool bindType(ValueKind kind, uint32_t* type) {
  switch (kind) {
    case ValueKind::Text: *type = MYSQL_TYPE_STRING; return true;
    case ValueKind::Int32: *type = MYSQL_TYPE_LONG; return true;
    case ValueKind::Float: *type = MYSQL_TYPE_FLOAT; return true;
    case ValueKind::Double: *type = MYSQL_TYPE_DOUBLE; return true;
    case ValueKind::Int64: *type = MYSQL_TYPE_LONGLONG; return true;
    case ValueKind::None: break;
  }
  return false;
}

// Bytes the library reads for a parameter: the variable's `len`, from its
// 256-byte value, even when that is longer than the type's `buf_len` (a DATE
// variable holding a captured date-and-time text).
unsigned long sendLength(const VariableItem* v) {
  return v->len < VAR_VALUE_SIZE ? v->len : VAR_VALUE_SIZE;
}

// Points parameter i at its variable (or sends it as NULL when there is no
// such variable or its type has no binding). The variable is kept, so that
// an execution reads it without looking it up.
void bindParam(DBMYSQLQUERY* q, int i, VariableTable* vt) {
  MYBINDPARAM& p = q->param.p[i];
  VariableItem* v = vt ? findVariable(vt, p.name) : nullptr;
  if (v && bindType(varTraits(v->type).kind, &p.dbtype)) {
    p.var = v;
    p.buf_len = v->buf_len;
    p.buf = &v->value;
    p.len = sendLength(v);
    p.is_null = v->len == 0;
  } else {
    p.var = nullptr;
    p.buf_len = VAR_VALUE_SIZE;
    p.buf = nullptr;
    p.dbtype = MYSQL_TYPE_STRING;
    p.len = 0;
    p.is_null = 1;
  }
  MYSQL_BIND& b = q->bind[i];
  memset(&b, 0, sizeof b);
  b.buffer = p.buf;
  b.length = &p.len;
  b.is_null = &p.is_null;
  b.buffer_length = static_cast<unsigned long>(p.buf_len);
  b.buffer_type = static_cast<enum_field_types>(p.dbtype);
}

// Binds the parameters, allocating `bind` when the record has none yet.
// Returns false on failure with the error recorded when the library gave one.
bool bindParams(MYDATABASE* db, DBMYSQLQUERY* q, VariableTable* vt) {
  int n = q->param.size;
  if (n == 0) return true;
  if (!q->bind) {
    q->bind = static_cast<MYSQL_BIND*>(calloc(n, sizeof(MYSQL_BIND)));
    if (!q->bind) return false;
  }
  for (int i = 0; i < n; i++) bindParam(q, i, vt);
  if (mysql_stmt_bind_param(q->stmt, q->bind) != 0) {
    db_mysql_get_stmterror(db, q->stmt);
    return false;
  }
  return true;
}

void bindResult(DBMYSQLQUERY* q) {
  MYTABLEDATA* d = q->data;
  uint32_t last = d->block_rows - 1;
  for (int c = 0; c < d->colcount; c++) {
    MYCOLUMN* col = d->cols[c];
    MYSQL_BIND& b = q->result[c];
    memset(&b, 0, sizeof b);
    b.buffer = col->colbuf + static_cast<size_t>(last) * col->dsize;
    b.length = &col->length[last];
    b.is_null = &col->is_null[last];
    b.buffer_length = col->dsize;
    b.buffer_type = static_cast<enum_field_types>(col->dbtype);
  }
}

// Initialises and prepares a new statement handle from `dstsql` and checks
// that the server sees as many placeholders as the text has bind references
// (a '?' written in the script itself would otherwise make the library read
// past the bind array). Ok; or Failed or Lost with the error recorded.
DbStatus prepareHandle(MYDATABASE* db, DBMYSQLQUERY* q) {
  if (q->stmt) {
    mysql_stmt_close(q->stmt);
    q->stmt = nullptr;
  }
  if (!db->conn) return db_mysql_not_connected(db);
  q->stmt = mysql_stmt_init(db->conn);
  if (!q->stmt) {
    db_mysql_get_error(db);
    return db_mysql_failure(db);
  }
  const char* sql = q->dstsql ? q->dstsql : "";
  if (mysql_stmt_prepare(q->stmt, sql, strlen(sql)) != 0) {
    db_mysql_get_stmterror(db, q->stmt);
    return db_mysql_failure(db);
  }
  unsigned long marks = mysql_stmt_param_count(q->stmt);
  if (q->param.size != 0 && marks != static_cast<unsigned long>(q->param.size)) {
    char msg[160];
    snprintf(msg, sizeof msg, "statement has %lu placeholders but %d bind references", marks,
             q->param.size);
    db_mysql_set_error(db, DB_ERR_CLIENT, msg);
    return db_mysql_failure(db);
  }
  return DbStatus::Ok;
}

// Records why the column set-up failed when the library had nothing to say.
void columnsError(MYDATABASE* db, MYSQL_STMT* stmt, ColumnSetup rc) {
  db_mysql_get_stmterror(db, stmt);
  if (db->errcode != 0) return;
  switch (rc) {
    case ColumnSetup::NoColumns: db_mysql_set_error(db, DB_ERR_CLIENT, "query returns no result columns"); return;
    case ColumnSetup::TooManyColumns:
      db_mysql_set_error(db, DB_ERR_CLIENT, "query returns more than 1024 columns");
      return;
    case ColumnSetup::OutOfMemory: db_mysql_set_error(db, CR_OUT_OF_MEMORY, "out of memory for the result block"); return;
    case ColumnSetup::Ok: return;
  }
}

// Sets up the row block and result binds of a query; `data` and `result`
// are reused when present.
bool setupQuery(MYDATABASE* db, DBMYSQLQUERY* q) {
  if (!q->data) {
    q->data = static_cast<MYTABLEDATA*>(calloc(1, sizeof(MYTABLEDATA)));
    if (!q->data) return false;
  }
  q->data->rows = 0;
  if (q->data->colcount == 0) {
    db_free_mytabledata(q->data);  // an earlier set-up that failed half-way
    const ColumnSetup rc = db_get_mysql_columns(q->stmt, q->data, q->keep_rows ? DB_MAX_ROWS : 2, DB_MAX_LONG);
    if (rc != ColumnSetup::Ok) {
      columnsError(db, q->stmt, rc);
      return false;
    }
  } else if (mysql_stmt_field_count(q->stmt) != static_cast<unsigned>(q->data->colcount)) {
    // The kept block no longer matches (the table changed under the
    // statement): binding it would let the library write past the binds.
    db_mysql_set_error(db, DB_ERR_CLIENT, "re-prepared query returns a different column count");
    return false;
  }
  if (!q->result) {
    q->result = static_cast<MYSQL_BIND*>(calloc(q->data->colcount, sizeof(MYSQL_BIND)));
    if (!q->result) return false;
  }
  bindResult(q);
  if (mysql_stmt_bind_result(q->stmt, q->result) != 0) {
    db_mysql_get_stmterror(db, q->stmt);
    return false;
  }
  return true;
}

// A text column read as an integer, in the manner of atoi, keeping the low
// 32 bits.
int32_t parseInt32(const unsigned char* p, unsigned long n) {
  const char* t = reinterpret_cast<const char*>(p);
  return readDecimal(t, t + strnlen(t, n), true).signed32();
}

void setText(VariableItem* v, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void setText(VariableItem* v, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(v->value.cval, VAR_VALUE_SIZE, fmt, ap);  // cut to 255 characters
  va_end(ap);
  if (n < 0) n = 0;
  v->len = static_cast<uint16_t>(n < VAR_VALUE_SIZE - 1 ? n : VAR_VALUE_SIZE - 1);
}

// Stores a captured number into a numeric target; the target gets its width
// back as its length, so a variable that once captured NULL is sent with its
// value again.
void setInt(VariableItem* v, int32_t x) {
  v->value.ival = x;
  v->len = 4;
}
void setFloat(VariableItem* v, float x) {
  v->value.fval = x;
  v->len = 4;
}
void setDouble(VariableItem* v, double x) {
  v->value.dval = x;
  v->len = 8;
}
void setBig(VariableItem* v, int64_t x) {
  v->value.i64val = x;
  v->len = 8;
}

// Truncation toward zero of a float or double into an integer, kept in range
// (a value outside the target's range has no meaningful integer part).
int32_t toInt32(double d) {
  if (!(d > -2147483649.0 && d < 2147483648.0)) return d > 0 ? INT32_MAX : INT32_MIN;
  return static_cast<int32_t>(d);
}
int64_t toInt64(double d) {
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
    return d > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(d);
}

// A capture writes text only into a CHAR variable, numbers into the
// numeric ones by their kind; DATE and DATETIME variables take no number.

// A captured integer (any width) into the variable by its type.
void captureInteger(VariableItem* v, int64_t x, bool wide) {
  if (v->type == VarType::Char) {
    setText(v, "%lld", static_cast<long long>(x));
    return;
  }
  switch (varTraits(v->type).kind) {
    case ValueKind::Int32: setInt(v, static_cast<int32_t>(static_cast<uint32_t>(x))); break;  // low 32 bits
    case ValueKind::Float: setFloat(v, static_cast<float>(x)); break;
    case ValueKind::Double: setDouble(v, static_cast<double>(x)); break;
    case ValueKind::Int64: setBig(v, wide ? x : static_cast<int32_t>(x)); break;
    default: break;
  }
}

void captureReal(VariableItem* v, double x, bool isFloat) {
  if (v->type == VarType::Char) {
    setText(v, "%f", x);
    return;
  }
  switch (varTraits(v->type).kind) {
    case ValueKind::Int32: setInt(v, toInt32(x)); break;
    case ValueKind::Float: setFloat(v, static_cast<float>(x)); break;
    case ValueKind::Double: setDouble(v, x); break;
    // A float goes through 32 bits first, a double straight to 64.
    case ValueKind::Int64: setBig(v, isFloat ? static_cast<int64_t>(toInt32(x)) : toInt64(x)); break;
    default: break;
  }
}

// A date goes into a CHAR variable, and into a DATE variable (which then
// holds whatever the column gave, a date-and-time text included).
void captureTime(VariableItem* v, const MYSQL_TIME* t, bool withTime) {
  if (v->type != VarType::Char && v->type != VarType::Date) return;
  if (withTime)
    setText(v, "%04u-%02u-%02u %02u:%02u:%02u", t->year, t->month, t->day, t->hour, t->minute,
            t->second);
  else
    setText(v, "%04u-%02u-%02u", t->year, t->month, t->day);
}

void captureString(VariableItem* v, const unsigned char* p, unsigned long n) {
  if (v->type == VarType::Char) {
    if (n > VAR_VALUE_SIZE - 1) n = VAR_VALUE_SIZE - 1;
    memcpy(v->value.cval, p, n);
    v->value.cval[n] = '\0';
    v->len = static_cast<uint16_t>(n);
    return;
  }
  ValueKind kind = varTraits(v->type).kind;
  if (kind != ValueKind::Text && kind != ValueKind::None) captureInteger(v, parseInt32(p, n), false);
}

}  // namespace

// --- row blocks ---

ColumnSetup db_get_mysql_columns(MYSQL_STMT* stmt, MYTABLEDATA* data, int maxrows, int maxlong) {
  data->colcount = 0;
  if (maxrows > DB_MAX_ROWS) maxrows = DB_MAX_ROWS;
  if (maxrows < 2) maxrows = 2;
  if (maxlong < 1) maxlong = DB_MAX_LONG;
  data->block_rows = static_cast<uint32_t>(maxrows);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  unsigned int count = meta ? mysql_num_fields(meta) : 0;
  if (count == 0) {
    if (meta) mysql_free_result(meta);
    return ColumnSetup::NoColumns;
  }
  if (count > DB_MAX_COLUMNS) {
    mysql_free_result(meta);
    return ColumnSetup::TooManyColumns;
  }
  data->cols = static_cast<MYCOLUMN**>(calloc(count, sizeof(MYCOLUMN*)));
  if (!data->cols) {
    mysql_free_result(meta);
    return ColumnSetup::OutOfMemory;
  }
  const uint32_t cap = static_cast<uint32_t>(maxlong);
  uint32_t totallen = 0;
  for (unsigned int c = 0; c < count; c++) {
    MYSQL_FIELD* f = mysql_fetch_field(meta);
    auto* col = static_cast<MYCOLUMN*>(calloc(1, sizeof(MYCOLUMN)));
    if (!col || !f) {
      free(col);
      mysql_free_result(meta);
      return ColumnSetup::OutOfMemory;
    }
    data->cols[c] = col;
    data->colcount = static_cast<int>(c + 1);
    size_t nlen = f->name ? strnlen(f->name, sizeof col->buf - 1) : 0;
    memcpy(col->buf, f->name, nlen);
    col->buf[nlen] = '\0';
    col->buflen = static_cast<uint16_t>(nlen);
    uint32_t declared = static_cast<uint32_t>(f->length);
    switch (f->type) {
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
      case MYSQL_TYPE_DOUBLE:
        col->dbtype = MYSQL_TYPE_DOUBLE;
        col->dsize = 8;
        break;
      case MYSQL_TYPE_TINY:
        col->dbtype = MYSQL_TYPE_TINY;
        col->dsize = 1;
        break;
      case MYSQL_TYPE_SHORT:
        col->dbtype = MYSQL_TYPE_SHORT;
        col->dsize = 2;
        break;
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
        col->dbtype = MYSQL_TYPE_LONG;
        col->dsize = 4;
        break;
      case MYSQL_TYPE_FLOAT:
        col->dbtype = MYSQL_TYPE_FLOAT;
        col->dsize = 4;
        break;
      case MYSQL_TYPE_LONGLONG:
        col->dbtype = MYSQL_TYPE_LONGLONG;
        col->dsize = 8;
        break;
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
        col->dbtype = f->type;
        col->dsize = sizeof(MYSQL_TIME);
        break;
      case MYSQL_TYPE_YEAR:
        // Arrives as a number that the library turns into text, and that
        // conversion reports a truncation unless the terminating NUL fits
        // too: one byte more than the declared four digits.
        col->dbtype = MYSQL_TYPE_STRING;
        col->dsize = declared < cap ? declared + 1 : cap;
        break;
      case MYSQL_TYPE_BLOB:
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_VAR_STRING:
        col->dbtype = MYSQL_TYPE_STRING;
        col->dsize = declared < cap ? declared : cap;
        break;
      default:
        // Kept with its own type; capped like text so that the block size
        // arithmetic stays in range (a JSON or geometry column can declare
        // 4 GiB).
        col->dbtype = f->type;
        col->dsize = declared < cap ? declared : cap;
    }
    if (col->dsize == 0) col->dsize = cap;
    totallen += col->dsize;
  }
  uint32_t rows = 2097152u / totallen;
  if (rows > static_cast<uint32_t>(maxrows)) rows = static_cast<uint32_t>(maxrows);
  if (rows > 2000) rows = 2000;
  if (rows < 2) rows = 2;
  data->block_rows = rows;
  for (int c = 0; c < data->colcount; c++) {
    MYCOLUMN* col = data->cols[c];
    // The slots, then their lengths and NULL marks, in one allocation sized
    // to the block.
    const size_t slots = (static_cast<size_t>(rows) * col->dsize + 7) & ~static_cast<size_t>(7);
    col->colbuf =
        static_cast<unsigned char*>(malloc(slots + rows * (sizeof(unsigned long) + sizeof(my_bool))));
    if (!col->colbuf) {
      mysql_free_result(meta);
      return ColumnSetup::OutOfMemory;
    }
    col->length = reinterpret_cast<unsigned long*>(col->colbuf + slots);
    col->is_null = reinterpret_cast<my_bool*>(col->length + rows);
    col->colbuf[0] = 0;
    col->length[0] = 0;
    col->is_null[0] = 0;
    col->valp.cbuf = col->colbuf;
  }
  mysql_free_result(meta);
  return ColumnSetup::Ok;
}

void db_free_mytabledata(MYTABLEDATA* data) {
  if (!data) return;
  for (int c = 0; c < data->colcount; c++) {
    if (data->cols[c]) free(data->cols[c]->colbuf);
    free(data->cols[c]);
  }
  free(data->cols);
  data->cols = nullptr;
  data->colcount = 0;
}

// --- prepared statements ---

DBMYSQLQUERY* db_mysql_stmt_create(MYDATABASE* db, const char* sqlquery, VariableTable* vt, bool keepRows) {
  auto* q = static_cast<DBMYSQLQUERY*>(calloc(1, sizeof(DBMYSQLQUERY)));
  if (!q) {
    db_mysql_set_error(db, CR_OUT_OF_MEMORY, "out of memory for a statement");
    return nullptr;
  }
  q->keep_rows = keepRows;
  const char* why = nullptr;
  if (db_get_mysql_param(q, sqlquery, vt, &why, db_mysql_backslash_escapes(db)) != DbStatus::Ok) {
    db_mysql_set_error(db, DB_ERR_CLIENT, why);
    destroyQuery(q);
    return nullptr;
  }
  return q;
}

DbStatus db_mysql_stmt_reprepare(MYDATABASE* db, DBMYSQLQUERY* query, VariableTable* vt) {
  if (prepareHandle(db, query) == DbStatus::Ok && bindParams(db, query, vt) &&
      (!returnsRows(query) || setupQuery(db, query)))
    return DbStatus::Ok;
  if (db->errcode == 0) db_mysql_set_error(db, CR_OUT_OF_MEMORY, "out of memory for a statement");
  if (query->stmt) {
    mysql_stmt_close(query->stmt);
    query->stmt = nullptr;
  }
  return db_mysql_failure(db);
}

DBMYSQLQUERY* db_mysql_stmt_prepare(MYDATABASE* db, const char* sqlquery, VariableTable* vt) {
  DBMYSQLQUERY* q = db_mysql_stmt_create(db, sqlquery, vt);
  if (q && db_mysql_stmt_reprepare(db, q, vt) != DbStatus::Ok) {
    destroyQuery(q);
    return nullptr;
  }
  return q;
}

DbStatus db_mysql_stmt_execute(MYDATABASE* db, DBMYSQLQUERY* query) {
  db->errcode = 0;
  db->errmsg[0] = '\0';
  if (!db->conn) return db_mysql_not_connected(db);
  if (!query->stmt) {
    db_mysql_set_error(db, DB_ERR_CLIENT, "statement is not prepared");
    return db_mysql_failure(db);
  }
  if (query->data) query->data->rows = 0;
  // The variables bound at binding time (an unbound one stays NULL): their
  // current lengths and NULL marks.
  MYBINDLIST& list = query->param;
  for (int i = 0; i < list.size; i++) {
    MYBINDPARAM& p = list.p[i];
    if (const VariableItem* v = p.var) {
      p.len = sendLength(v);
      p.is_null = v->len == 0;
    }
  }
  if (mysql_stmt_execute(query->stmt) == 0) return DbStatus::Ok;
  db_mysql_get_stmterror(db, query->stmt);
  return db_mysql_failure(db);
}

namespace {

// A CALL answers with one result per select of the procedure and a final
// status: read past all of them, or the connection stays out of sync for the
// next command. An error in a later result is the statement's error.
void dropMoreResults(MYDATABASE* db, MYSQL_STMT* stmt) {
  while (mysql_stmt_more_results(stmt)) {
    int rc = mysql_stmt_next_result(stmt);
    if (rc > 0) {
      if (db->errcode == 0) db_mysql_get_stmterror(db, stmt);
      return;
    }
    if (rc < 0) return;
    mysql_stmt_free_result(stmt);
  }
}

// The bytes of a fetched value worth copying: a text's own length (its slot
// may be 8 KiB wide, and copying all of it would touch pages for nothing),
// a fixed-size value whole.
size_t rowBytes(const MYCOLUMN* col, unsigned long length) {
  const bool text = col->dbtype == MYSQL_TYPE_STRING || col->dbtype == MYSQL_TYPE_BLOB ||
                    col->dbtype == MYSQL_TYPE_VAR_STRING || col->dbtype == MYSQL_TYPE_JSON ||
                    col->dbtype == MYSQL_TYPE_GEOMETRY || col->dbtype == MYSQL_TYPE_BIT ||
                    col->dbtype == MYSQL_TYPE_ENUM || col->dbtype == MYSQL_TYPE_SET;
  return text && length < col->dsize ? length : col->dsize;
}

}  // namespace

int db_mysql_stmt_fetch(MYDATABASE* db, DBMYSQLQUERY* query, bool keepRows) {
  db->errcode = 0;
  db->errmsg[0] = '\0';
  if (!db->conn || !query->stmt) return 0;
  MYTABLEDATA* d = query->data;
  if (!d) {
    // A statement prepared without a row block may still have produced rows
    // (a call); discard them so that the connection stays usable for the
    // next command.
    mysql_stmt_free_result(query->stmt);
    dropMoreResults(db, query->stmt);
    return 0;
  }
  d->rows = 0;
  const uint32_t D = d->block_rows;
  int rc;
  while ((rc = mysql_stmt_fetch(query->stmt)) == 0) {
    uint32_t r = static_cast<uint32_t>(d->rows);
    if (keepRows && r < D - 1) {
      for (int c = 0; c < d->colcount; c++) {
        MYCOLUMN* col = d->cols[c];
        col->is_null[r] = col->is_null[D - 1];
        col->length[r] = col->length[D - 1];
        memcpy(col->colbuf + static_cast<size_t>(r) * col->dsize,
               col->colbuf + static_cast<size_t>(D - 1) * col->dsize, rowBytes(col, col->length[D - 1]));
      }
    }
    if (++d->rows == static_cast<int>(D)) return 1;
  }
  if (rc == 1) {
    db_mysql_get_stmterror(db, query->stmt);
    // A failure must count as one even when the library names no error.
    if (db->errcode == 0) db_mysql_set_error(db, DB_ERR_CLIENT, "reading the result failed without an error code");
  }
  mysql_stmt_free_result(query->stmt);
  dropMoreResults(db, query->stmt);
  return 0;
}

int db_mysql_stmt_affectrow(MYDATABASE* db, DBMYSQLQUERY*) {
  if (!db->conn) return -1;
  return static_cast<int>(mysql_affected_rows(db->conn));
}

void db_mysql_stmt_close(DBMYSQLQUERY* query) { destroyQuery(query); }

namespace {

// The rows of a statement that has no row block: those of a result that came
// all the same (a CALL of a procedure that selects announces none when it is
// prepared), the first result's as a text statement counts them, read
// without copying a value; else the rows it changed. Every further result
// is read, so that the connection is free for the next command.
uint64_t rowsWithoutBlock(MYDATABASE* db, DBMYSQLQUERY* query) {
  uint64_t rows = 0;
  if (mysql_stmt_field_count(query->stmt) != 0) {
    int rc;
    while ((rc = mysql_stmt_fetch(query->stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) rows++;
    if (rc == 1) {
      db_mysql_get_stmterror(db, query->stmt);
      if (db->errcode == 0)
        db_mysql_set_error(db, DB_ERR_CLIENT, "reading the result failed without an error code");
    }
    mysql_stmt_free_result(query->stmt);
    if (db->errcode == 0) dropMoreResults(db, query->stmt);
    return rows;
  }
  mysql_stmt_free_result(query->stmt);
  dropMoreResults(db, query->stmt);
  // A statement without rows whose count the library does not know reports
  // -1, which must not read as 4294967295 rows.
  const int affected = db_mysql_stmt_affectrow(db, query);
  return affected > 0 ? static_cast<uint64_t>(affected) : 0;
}

}  // namespace

DbStatus db_mysql_stmt_run(MYDATABASE* db, DBMYSQLQUERY* query, VariableTable* vt, bool capture,
                           DBSTMTRESULT* res) {
  res->rows = 0;
  res->query = query->data != nullptr;
  res->fetch = false;
  if (const DbStatus executed = db_mysql_stmt_execute(db, query); executed != DbStatus::Ok) return executed;
  if (query->data) {
    // Rows are only counted, unless the first is captured: copying each row
    // into the block would cost a copy per row and the block's pages.
    while (db_mysql_stmt_fetch(db, query, capture)) res->rows += static_cast<uint32_t>(query->data->rows);
    res->rows += static_cast<uint32_t>(query->data->rows);  // the last, partial block
    if (capture) db_mysql_set_variable(query->data, vt);
  } else {
    res->rows = rowsWithoutBlock(db, query);
  }
  res->fetch = db->errcode != 0;
  return res->fetch ? db_mysql_failure(db) : DbStatus::Ok;
}

// --- capture ---

void db_mysql_set_variable(MYTABLEDATA* data, VariableTable* vt) {
  if (!data || !vt) return;
  for (int c = 0; c < data->colcount; c++) {
    MYCOLUMN* col = data->cols[c];
    switch (col->dbtype) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_STRING:
        break;
      default:
        continue;
    }
    VariableItem* v = findVariable(vt, reinterpret_cast<const char*>(col->buf));
    if (!v) continue;
    if (data->rows == 0 || col->is_null[0]) {
      v->len = 0;
      continue;
    }
    const MYCOLUMNBUF& b = col->valp;
    switch (col->dbtype) {
      case MYSQL_TYPE_TINY:
        captureInteger(v, static_cast<signed char>(b.cbuf[0]), false);
        break;
      case MYSQL_TYPE_SHORT:
        captureInteger(v, b.sbuf[0], false);
        break;
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
        captureInteger(v, b.ibuf[0], false);
        break;
      case MYSQL_TYPE_LONGLONG:
        captureInteger(v, b.i64buf[0], true);
        break;
      case MYSQL_TYPE_FLOAT:
        captureReal(v, b.fbuf[0], true);
        break;
      case MYSQL_TYPE_DOUBLE:
        captureReal(v, b.dbuf[0], false);
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME:
        captureTime(v, &b.tmbuf[0], false);
        break;
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATETIME:
        captureTime(v, &b.tmbuf[0], true);
        break;
      case MYSQL_TYPE_STRING: {
        unsigned long n = col->length[0] < col->dsize ? col->length[0] : col->dsize;
        captureString(v, b.cbuf, n);
        break;
      }
    }
  }
}
