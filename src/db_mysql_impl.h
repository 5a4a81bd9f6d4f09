// The records of the database layer and its inner steps, for its own files
// and its tests: a connection, a prepared statement with its parameter list,
// and the row block a query's rows arrive in.
#pragma once

#include <mysql.h>

#include <atomic>
#include <mutex>

#include "db_mysql.h"

constexpr int DB_FIELD_SIZE = 132;    // credential fields, 131 characters
constexpr int DB_HOSTLIST_MAX = 255;  // characters of a host list
constexpr int DB_HOST_ENTRIES = 10;   // host entries that count
constexpr int DB_CHARSET_SIZE = 64;
constexpr int DB_MAX_PARAMS = 1024;
constexpr int DB_MAX_COLUMNS = 1024;
constexpr int DB_DSTSQL_SIZE = 16384;
constexpr int DB_MAX_ROWS = 256;      // row slots of a block
constexpr int DB_MAX_LONG = 8192;     // slot size of text columns

struct MYDATABASE {
  char o_user[DB_FIELD_SIZE];
  char o_pass[DB_FIELD_SIZE];
  char o_host[DB_FIELD_SIZE];
  char o_port[DB_FIELD_SIZE];    // digits, or empty for the library's default
  char o_dbid[DB_FIELD_SIZE];
  char o_socket[DB_FIELD_SIZE];  // empty: none
  MYSQL* conn;                   // the live handle; null after a failed reconnect
  uint32_t errcode;              // last captured error, 0 for none
  char errmsg[DB_ERRMSG_SIZE];
  char charset[DB_CHARSET_SIZE];  // character set of the session; empty: the library's
  unsigned int connect_timeout;   // seconds for a reconnect: the connect, its handshake and the session set-up
  bool autocommit_off;            // the session runs with autocommit=0; kept over reconnects
  bool broken;                    // the connection was lost: only a reconnect helps
  bool has_pass;                  // the connection string or MYSQL_PWD gave a password (else none is passed)
  const DBCONNSETTINGS* settings; // the run's; never null once created
  // Guards `conn` against a cancel from another thread while the owner
  // replaces or closes it (db_mysql_cancel).
  std::mutex handle_lock;
  // Set by db_mysql_cancel from another thread, for good: a connect under
  // way gives up within 50 ms, and no new one is tried.
  std::atomic<bool> cancelled{false};
};

union MYCOLUMNBUF {
  unsigned char* cbuf;
  short* sbuf;
  int* ibuf;
  long long* i64buf;
  float* fbuf;
  double* dbuf;
  MYSQL_TIME* tmbuf;
};

// One result column of a row block.
struct MYCOLUMN {
  unsigned char buf[64];  // the column's name, at most 63 characters
  uint16_t buflen;        // its length
  uint32_t dbtype;        // the library's buffer type it is fetched as
  uint32_t dsize;         // bytes per row slot
  unsigned char* colbuf;  // block_rows slots of dsize bytes, then `length` and `is_null`: one allocation
  MYCOLUMNBUF valp;       // the same, as the column's value type
  unsigned long* length;  // data length of each slot (block_rows of them)
  my_bool* is_null;       // 1: the slot holds NULL
};

// The rows of a query, a block at a time, without an allocation per row.
struct MYTABLEDATA {
  int rows;                     // rows held after the last fetch call
  int colcount;                 // columns set up
  uint32_t block_rows;          // row slots per column, 2 to 256
  MYCOLUMN** cols;              // `colcount` columns, owned
};

// One parameter of a prepared statement.
struct MYBINDPARAM {
  char name[VAR_NAME_MAX + 1];  // the variable it is bound to, by name
  VariableItem* var;            // that variable as bound (null: none, sent as NULL)
  unsigned long len;            // bytes sent, refreshed at every execution
  uint32_t dbtype;              // the library's buffer type
  void* buf;                    // the variable's value, or null (NULL)
  long buf_len;
  my_bool is_null;  // 1: sent as NULL
};

// The parameters of a prepared statement, in the order of their references:
// exactly as many records as the statement has references.
struct MYBINDLIST {
  int size;        // number of parameters
  MYBINDPARAM* p;  // `size` records, owned; null when there are none
};

struct DBMYSQLQUERY {
  char* dstsql;  // the text with ? placeholders, as prepared; owned, sized to it
  MYBINDLIST param;
  MYSQL_STMT* stmt;     // the library's handle; null when not prepared
  MYSQL_BIND* bind;     // one per parameter, owned
  MYSQL_BIND* result;   // one per result column of a query, owned
  MYTABLEDATA* data;    // the row block of a query, owned; null otherwise
  bool keep_rows;       // the block keeps its rows (a capture reads the first): 256 slots, else 2
};

// --- connection ---
// Reads a connection string into the six credential fields of `db`. The
// credentials end at the last '@' outside double quotes, so a password may
// hold '@'. Without a password part, MYSQL_PWD (when set) is the password.
// Ok, or Refused with the reason in `why` (when given) when a part does not
// fit its field or is malformed: no user name, an empty port at the end of a
// host entry, a port that is not a number from 0 to 65535 (nothing is cut or
// guessed).
// With `userOptional` a string without a user is taken (an option file
// names it).
DbStatus db_mysql_parse_connstr(MYDATABASE* db, const char* o_connstr, int workerid,
                                const char** why = nullptr, bool userOptional = false);
// Sets every TLS, option-file and authentication option of the settings on
// a handle before its connect: the modes are set explicitly, not left to the
// library's defaults (which later versions change).
void db_mysql_apply_settings(MYSQL* conn, const DBCONNSETTINGS& s);
// After the login, before anything else is sent: whether the connection is
// what the mode asks for (TLS under REQUIRED and above, and no TLS setting
// changed by an option file). Ok, or Refused with the reason in `err`.
DbStatus db_mysql_check_negotiated(MYSQL* conn, const DBCONNSETTINGS& s, DBCONNERROR* err);
// The run's settings when a record was created without any: all defaults.
const DBCONNSETTINGS& db_default_settings();
void db_mysql_get_error(MYDATABASE* db);
void db_mysql_get_stmterror(MYDATABASE* db, MYSQL_STMT* stmt);
// For a record left without a handle by a lost connection: records
// CR_SERVER_GONE_ERROR with a clear text and answers Lost.
DbStatus db_mysql_not_connected(MYDATABASE* db);
// The status of a call that failed with its error recorded on `db`: Lost
// once the connection is gone (db_mysql_broken), Failed otherwise.
DbStatus db_mysql_failure(const MYDATABASE* db);

// --- parameters ---
// Rewrites `sqlquery` into query->dstsql with ? placeholders and sets up the
// parameter list, both sized to the statement (what the record held before
// is released). Ok; Refused when the text or the references do not fit, or
// Failed when memory runs out, with a reason in `why` (when given) and
// nothing held.
// `backslashEscapes`: the session reads a backslash in a string literal as
// an escape (db_mysql_backslash_escapes).
DbStatus db_get_mysql_param(DBMYSQLQUERY* query, const char* sqlquery, VariableTable* vt,
                            const char** why = nullptr, bool backslashEscapes = true);
// Releases the rewritten text and the parameter list.
void db_release_mysql_param(DBMYSQLQUERY* query);

// --- the steps of a prepared statement ---
// Creates and prepares; null (everything released) on failure.
DBMYSQLQUERY* db_mysql_stmt_prepare(MYDATABASE* db, const char* sqlquery, VariableTable* vt);
// Sends the bound variables' current values (those bound when the statement
// was bound; a variable added later is not seen until it is bound again).
// Ok; or Failed or Lost with the error recorded on `db`.
DbStatus db_mysql_stmt_execute(MYDATABASE* db, DBMYSQLQUERY* query);
// Reads the next block of a query's rows: 1 while the block filled up and
// more may follow, 0 at the end (or on an error, recorded). With `keepRows`
// the rows are kept in the block's slots (the first row for a capture);
// without, they are only counted, and the slots are left untouched.
int db_mysql_stmt_fetch(MYDATABASE* db, DBMYSQLQUERY* query, bool keepRows = true);
int db_mysql_stmt_affectrow(MYDATABASE* db, DBMYSQLQUERY* query);

// --- row blocks and capture ---
// How setting up the columns of a row block ended.
enum class ColumnSetup : uint8_t {
  Ok,
  NoColumns,       // the result has no columns
  TooManyColumns,  // more than DB_MAX_COLUMNS: refused
  OutOfMemory,     // a buffer could not be had
};
// Sets up the columns of an empty block.
[[nodiscard]] ColumnSetup db_get_mysql_columns(MYSQL_STMT* stmt, MYTABLEDATA* data, int maxrows, int maxlong);
void db_free_mytabledata(MYTABLEDATA* data);
void db_mysql_set_variable(MYTABLEDATA* data, VariableTable* vt);
