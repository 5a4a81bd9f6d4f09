// Database access: the worker's connection, statement parameters and text
// substitution, prepared statements, result row blocks and result capture.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "db_variable.h"

constexpr int DB_FIELD_SIZE = 132;       // credential fields, 131 characters
constexpr int DB_HOSTLIST_MAX = 255;     // characters of a host list
constexpr int DB_HOST_ENTRIES = 10;      // host entries that count
constexpr int DB_ERRMSG_SIZE = 512;
constexpr int DB_CHARSET_SIZE = 64;
constexpr int DB_MAX_PARAMS = 1024;
constexpr int DB_MAX_COLUMNS = 1024;
constexpr int DB_DSTSQL_SIZE = 16384;
constexpr int DB_SQLBUF_SIZE = 65536;    // text-statement buffer of a worker
constexpr int DB_MAX_ROWS = 256;         // row slots of a block
constexpr int DB_MAX_LONG = 8192;        // slot size of text columns
// Error code of input this layer rejects itself before the library sees it
// (an over-long connection string or statement, too many references or
// columns); it is the library's CR_UNKNOWN_ERROR, the texts say what happened.
constexpr uint32_t DB_ERR_CLIENT = 2000;

struct MYCOLUMN;

struct MYDATABASE {
  char o_user[DB_FIELD_SIZE];
  char o_pass[DB_FIELD_SIZE];
  char o_host[DB_FIELD_SIZE];
  char o_port[DB_FIELD_SIZE];
  char o_dbid[DB_FIELD_SIZE];
  char o_socket[DB_FIELD_SIZE];
  MYSQL* conn;                 // the live handle; null after a failed reconnect
  uint32_t errcode;            // last captured error, 0 for none
  char errmsg[DB_ERRMSG_SIZE];
  char charset[DB_CHARSET_SIZE];
  int intran;                  // 1 after a start of a transaction, 0 after commit or rollback
  void (*fdatamap)(MYCOLUMN*);
  unsigned int connect_timeout;  // seconds for one connect and its handshake
  bool autocommit_off;         // the session runs with autocommit=0; kept over reconnects
  bool broken;                 // the connection was lost: only a reconnect helps
  // Guards `conn` against a cancel from another thread while the owner
  // replaces or closes it (db_mysql_cancel).
  std::mutex handle_lock;
};

// Why a connect failed: kept for the caller because the record is gone.
struct DBCONNERROR {
  uint32_t errcode;
  char errmsg[DB_ERRMSG_SIZE];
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

struct MYCOLUMN {
  unsigned char buf[64];  // column name
  uint16_t buflen;
  uint32_t dbtype;
  uint32_t oldtype;
  uint32_t dsize;
  uint16_t colid;
  unsigned char* colbuf;
  MYCOLUMNBUF valp;
  unsigned long length[DB_MAX_ROWS];
  my_bool is_null[DB_MAX_ROWS];
};

struct MYTABLEDATA {
  int rows;
  int colcount;
  uint32_t DEFAULT_ARRAY_SIZE;
  MYCOLUMN* cols[DB_MAX_COLUMNS];
};

struct MYBINDLIST {
  int size;
  char name[DB_MAX_PARAMS][VAR_NAME_MAX + 1];
  unsigned long len[DB_MAX_PARAMS];
  uint32_t dbtype[DB_MAX_PARAMS];
  void* buf[DB_MAX_PARAMS];
  long buf_len[DB_MAX_PARAMS];
  my_bool is_null[DB_MAX_PARAMS];
};

struct DBMYSQLQUERY {
  unsigned char* srcsql;
  unsigned char dstsql[DB_DSTSQL_SIZE];
  MYBINDLIST param;
  MYSQL_STMT* stmt;
  MYSQL_BIND* bind;
  MYSQL_BIND* result;
  MYTABLEDATA* data;
};

// --- connection ---
constexpr unsigned int DB_CONNECT_TIMEOUT = 10;  // seconds, when the caller gives none

// Reads a connection string into the six credential fields of `db`. The
// credentials end at the last '@' outside double quotes, so a password may
// hold '@'. Without a password part, MYSQL_PWD (when set) is the password.
// Returns 0, or -1 with the reason in `why` (when given) when a part does not
// fit its field or is malformed: no user name, an empty port at the end of a
// host entry, a port that is not a number from 0 to 65535 (nothing is cut or
// guessed).
int db_mysql_parse_connstr(MYDATABASE* db, const char* o_connstr, int slaveid,
                           const char** why = nullptr);
// Checks every host entry of a connection string as the workers will read
// it; 0, or -1 with the reason in `why` (at most `size` bytes).
int db_mysql_check_connstr(const char* o_connstr, char* why, size_t size);
// Connects, each attempt bounded by `connect_timeout` seconds (0 gives the
// default); null on failure, and then `err` (when given) holds the code and
// text of the failure.
MYDATABASE* db_mysql_connect(const char* o_connstr, const char* charset, int slaveid,
                             DBCONNERROR* err = nullptr, unsigned int connect_timeout = 0);
// Opens a new connection with the same credentials and session settings
// (isolation level, character set, autocommit); 1 on success, 0 on failure
// with the reason in `err` when given. The error fields keep their values.
int db_mysql_reconnect(MYDATABASE* db, DBCONNERROR* err = nullptr);
void db_mysql_disconnect(MYDATABASE* db);
// From another thread: breaks off the statement the connection is running
// (its call returns with a lost-connection error). The caller keeps `db`
// alive meanwhile.
void db_mysql_cancel(MYDATABASE* db);
// True for the error codes of a connection that is gone (server gone away,
// lost during a query, killed, shutting down).
bool db_mysql_lost(uint32_t code);
int db_mysql_query(MYDATABASE* db, const char* query);
// The outcome of one text statement run to its end.
struct DBQUERYRESULT {
  int64_t rows;   // rows of the first result, or rows it affected
  bool fetch;     // the failure came while the results were read (else: on sending)
};
// Sends a text statement and reads every result it gives to its end, so the
// connection is ready for the next command. 0 on success; otherwise non-zero
// with the error captured (rows read before a failure stay in `res`).
int db_mysql_query_run(MYDATABASE* db, const char* query, DBQUERYRESULT* res);
// Switches autocommit off or on, and keeps the setting for reconnects.
int db_mysql_set_autocommit(MYDATABASE* db, bool on);
int db_mysql_start_transaction(MYDATABASE* db);
int db_mysql_start_readonly_transaction(MYDATABASE* db);
int db_mysql_commit(MYDATABASE* db);
int db_mysql_rollback(MYDATABASE* db);
void db_mysql_get_error(MYDATABASE* db);
void db_mysql_get_stmterror(MYDATABASE* db, MYSQL_STMT* stmt);
int db_mysql_errcode(MYDATABASE* db);
char* db_mysql_errmsg(MYDATABASE* db);
// Records an error of this layer's own (trailing white space trimmed, cut to
// 511 characters; code 0 stores an empty text).
void db_mysql_set_error(MYDATABASE* db, uint32_t code, const char* text);
// For a record left without a handle by a failed reconnect: records
// CR_SERVER_GONE_ERROR with a clear text and returns 1.
int db_mysql_not_connected(MYDATABASE* db);
// Base-10 integer in the manner of atoi (white space, sign, digits), keeping
// the low 32 bits instead of overflowing.
int db_atoi32(const char* s);

// --- parameters and substitution ---
// Rewrites `sqlquery` into query->dstsql with ? placeholders. Returns 0, or -1
// (with a reason in `why`, when given) when the text or the references do not fit.
int db_get_mysql_param(DBMYSQLQUERY* query, const char* sqlquery, VariableTable* vt,
                       const char** why = nullptr);
// Renders `sqlquery` with current values into `sqlbuf` (`buflen` bytes). Text
// values of bind references are escaped for `conn` (or charset-neutrally when
// `conn` is null). Returns 0, or -1 when the result does not fit.
int db_replace_mysql_param(char* sqlbuf, size_t buflen, const char* sqlquery, VariableTable* vt,
                           MYSQL* conn);
void db_mysql_print_params(FILE* fp, DBMYSQLQUERY* query, const char* memo);

// --- prepared statements ---
// Creates a statement record from its text (rewritten with ? placeholders)
// without preparing it; null with the reason recorded on `db` when the text
// does not fit.
DBMYSQLQUERY* db_mysql_stmt_create(MYDATABASE* db, const char* sqlquery, VariableTable* vt);
// Creates and prepares; null (everything released) on failure.
DBMYSQLQUERY* db_mysql_stmt_prepare(MYDATABASE* db, const char* sqlquery, VariableTable* vt);
// Prepares the record (again) on the connection. 0 on success; otherwise
// non-zero with the error recorded on `db`, and the record stays, without a
// handle, so that it can be prepared again later (after a reconnect).
int db_mysql_stmt_reprepare(MYDATABASE* db, DBMYSQLQUERY* query, VariableTable* vt);
int db_mysql_stmt_execute(MYDATABASE* db, DBMYSQLQUERY* query, VariableTable* vt);
int db_mysql_stmt_fetch(MYDATABASE* db, DBMYSQLQUERY* query);
int db_mysql_stmt_affectrow(MYDATABASE* db, DBMYSQLQUERY* query);
void db_mysql_stmt_close(DBMYSQLQUERY* query);

// --- row blocks and capture ---
// Sets up the columns of an empty block: 0, 1 when the result has no columns,
// 2 when it has more than DB_MAX_COLUMNS (rejected), -1 when a buffer cannot
// be allocated.
int db_get_mysql_columns(MYDATABASE* db, MYSQL_STMT* stmt, MYTABLEDATA* data, int maxrows,
                         int maxlong);
void db_free_mytabledata(MYTABLEDATA* data);
void db_mysql_set_variable(MYTABLEDATA* data, VariableTable* vt);
