// Database access as the rest of tideload sees it: a worker's connection,
// text statements, transactions, prepared statements bound to the worker's
// variables, and the errors of them all. The client library stays behind
// this header (its records are in db_mysql_impl.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "db_variable.h"

struct MYDATABASE;    // one worker's connection
struct DBMYSQLQUERY;  // one prepared statement

constexpr int DB_ERRMSG_SIZE = 512;
constexpr int DB_SQLBUF_SIZE = 65536;  // text-statement buffer of a worker
constexpr unsigned int DB_CONNECT_TIMEOUT = 10;  // seconds, when the caller gives none
// Error code of input this layer rejects itself before the library sees it
// (an over-long connection string or statement, too many references or
// columns); it is the library's CR_UNKNOWN_ERROR, the texts say what happened.
constexpr uint32_t DB_ERR_CLIENT = 2000;

// How a call of the database layer ended. The code and text of a failure
// are kept where the call says: on the connection (db_mysql_errcode,
// db_mysql_errmsg), in a DBCONNERROR, or in the caller's `why`. The connect
// calls, which have only two outcomes, answer true or false instead. A status
// left unread is a compiler warning; a caller that means to ignore one says
// so with a cast to void and a comment.
enum class [[nodiscard]] DbStatus : uint8_t {
  Ok,
  Failed,   // the server or the library refused the call; the connection is still usable
  Lost,     // the call failed and the connection with it (db_mysql_broken): only a reconnect helps
  Refused,  // input refused before anything reached the server: a text that does not fit, a
            // malformed connection string, a setting that cannot work
};

// Why a connect failed: kept for the caller because the record is gone.
struct DBCONNERROR {
  uint32_t errcode;
  char errmsg[DB_ERRMSG_SIZE];
};

// --- the client library ---
// Once per process, before the first connection, and at its end.
void db_mysql_library_start();
void db_mysql_library_end();
// Once per thread that connects, before its first connection, and at its end.
void db_mysql_thread_start();
void db_mysql_thread_end();
// The client library this process runs with, for --version: its name and
// version, and the TLS library it was built with (empty when it has none).
// Starts the library; static texts of the library's.
struct DBCLIENTINFO {
  const char* name;     // "MariaDB Connector/C", or the MySQL client library
  const char* version;  // of the library loaded, not of the headers built against
  const char* tls;      // name and version of its TLS library; "" without TLS
};
DBCLIENTINFO db_mysql_client_info();

// --- connection settings ---
// TLS as the MySQL clients name its modes. PREFERRED is the zero value, so
// that a record filled with zeros asks for TLS where the server offers it.
enum class SslMode : uint8_t {
  Preferred = 0,   // TLS when the server offers it, plaintext otherwise
  Disabled,        // plaintext
  Required,        // TLS or no connection (checked after the login: the library would carry on in plaintext)
  VerifyCa,        // Required, and the chain checked against ssl_ca/ssl_capath
  VerifyIdentity,  // VerifyCa, and the host name checked against the certificate
  Invalid          // a value that is none of these; the run is refused
};
// The transaction isolation level every session is set to. READ COMMITTED,
// the zero value, is the default; Server sends nothing and keeps the
// server's own level (its transaction_isolation).
enum class DbIsolation : uint8_t {
  ReadCommitted = 0,
  ReadUncommitted,
  RepeatableRead,
  Serializable,
  Server,
  Invalid  // a value that is none of these; the run is refused
};
constexpr int DB_ISOLATION_SIZE = 32;  // a level's name, as the server writes it (REPEATABLE-READ)
constexpr int DB_SETTING_PATH_SIZE = 4096;  // files and directories (the system's path limit)
constexpr int DB_SETTING_TEXT_SIZE = 256;   // cipher lists, protocol lists, group and plugin names

// How every connection of a run is made besides its connection string: TLS,
// option files and the authentication plugin. One record for the run, filled
// before the first connect and read-only afterwards; every connect and every
// reconnect applies all of it. A record of zeros is the default: PREFERRED,
// no option file, the library's authentication.
struct DBCONNSETTINGS {
  SslMode ssl_mode;
  char ssl_mode_text[32];  // the value written for an Invalid mode, cut, for the refusal
  char ssl_ca[DB_SETTING_PATH_SIZE];
  char ssl_capath[DB_SETTING_PATH_SIZE];
  char ssl_cert[DB_SETTING_PATH_SIZE];
  char ssl_key[DB_SETTING_PATH_SIZE];
  char ssl_cipher[DB_SETTING_TEXT_SIZE];
  char tls_version[DB_SETTING_TEXT_SIZE];    // as "TLSv1.2,TLSv1.3"; empty: the library's
  char defaults_file[DB_SETTING_PATH_SIZE];  // the one option file read; empty: none
  char defaults_group[DB_SETTING_TEXT_SIZE]; // the standard option files, with this group; empty: none
  char default_auth[DB_SETTING_TEXT_SIZE];   // authentication plugin tried first; empty: the library's
  char plugin_dir[DB_SETTING_PATH_SIZE];     // where plugins are loaded from; empty: the library's
  DbIsolation isolation;                     // set on every session (the session set-up)
  char isolation_text[DB_ISOLATION_SIZE];    // the value written for an Invalid level, cut, for the refusal
};
// The mode named by `text` (of `len` bytes, any case); Invalid when none.
SslMode db_ssl_mode(const char* text, size_t len);
const char* db_ssl_mode_name(SslMode mode);
// The level named by `text` (of `len` bytes, any case, the words joined by
// '-', '_' or a blank: REPEATABLE-READ, repeatable_read), or `server`;
// Invalid when none.
DbIsolation db_isolation(const char* text, size_t len);
// A level's name as the server writes it (READ-COMMITTED), or "server".
const char* db_isolation_name(DbIsolation level);
// True when an option file is read (defaults_file or defaults_group).
bool db_reads_option_files(const DBCONNSETTINGS& s);
// Checks the settings before any connect: a mode that needs a CA without
// one, a certificate without its key, a file that cannot be read, TLS files
// with TLS disabled. Ok, or Refused with the reason in `why`.
DbStatus db_mysql_check_settings(const DBCONNSETTINGS& s, char* why, size_t size);

// The isolation level the connection's session runs at, as the server
// writes it (REPEATABLE-READ), read from it; false with an empty text when
// it cannot be read.
bool db_mysql_session_isolation(MYDATABASE* db, char* out, size_t size);

// What a connection negotiated: the TLS protocol and cipher, empty for a
// plaintext connection.
struct DBTLSINFO {
  char version[32];
  char cipher[128];
};
DBTLSINFO db_mysql_tls(const MYDATABASE* db);

// --- connection ---
// The credentials part of a connection string, user[/password]@hosts: it
// ends at the last '@' outside double quotes (so that a password may hold
// '@'), or at the end of the string; the user ends at the first '/' in it.
struct ConnCredentials {
  const char* at;     // the '@' before the host list; null when there is none
  const char* end;    // the end of the credentials: `at`, or the end of the string
  const char* slash;  // the '/' before the password; null when there is none
  bool unclosed;      // a double quote in it does not close
};
ConnCredentials db_mysql_credentials(const char* connstr);
// The connection string with its password shown as *** (at most `size`
// bytes), for listings and results.
void db_mysql_display_connstr(const char* connstr, char* out, size_t size);
// Overwrites the password characters of a connection string in place (to
// keep it out of process listings).
void db_mysql_mask_password(char* connstr);
// Checks every host entry of a connection string as the workers will read
// it; Ok, or Refused with the reason in `why` (at most `size` bytes).
// With `userOptional` (an option file may name the user) a string without
// a user is taken.
DbStatus db_mysql_check_connstr(const char* o_connstr, char* why, size_t size, bool userOptional = false);
// The record of a connection, not yet connected: the connection string read
// (worker `workerid` takes its entry of a host list), the character set, and
// `connect_timeout` seconds (0 gives the default) for every reconnect, and
// the run's connection settings (null: the defaults), which must outlive the
// record. Null when the string cannot be used or memory runs out, with the
// reason in `err` when given. Release it with db_mysql_disconnect.
MYDATABASE* db_mysql_create(const char* o_connstr, const char* charset, int workerid, DBCONNERROR* err = nullptr,
                            unsigned int connect_timeout = 0, const DBCONNSETTINGS* settings = nullptr);
// Opens the connection of a record that has none: the connect, its handshake
// and the session set-up (isolation level unless the settings say server,
// character set, autocommit), all
// within `budget_ms` milliseconds, and given up at once when the record is
// cancelled (db_mysql_cancel). True on success; false on failure, with the
// reason in `err` when given.
[[nodiscard]] bool db_mysql_open(MYDATABASE* db, DBCONNERROR* err, uint32_t budget_ms);
// db_mysql_create and db_mysql_open within `connect_timeout` seconds; null
// on failure, and then `err` (when given) holds the code and text of it.
MYDATABASE* db_mysql_connect(const char* o_connstr, const char* charset, int workerid,
                             DBCONNERROR* err = nullptr, unsigned int connect_timeout = 0,
                             const DBCONNSETTINGS* settings = nullptr);
// Opens a new connection with the same credentials and session settings
// (isolation level, character set, autocommit), within the record's
// connect_timeout; true on success, false on failure with the reason in `err`
// when given. The error fields keep their values.
[[nodiscard]] bool db_mysql_reconnect(MYDATABASE* db, DBCONNERROR* err = nullptr);
void db_mysql_disconnect(MYDATABASE* db);
// From another thread: breaks off the statement the connection is running
// (its call returns with a lost-connection error), or the connect under way
// (within 50 ms), and keeps any later connect from starting. The caller
// keeps `db` alive meanwhile.
void db_mysql_cancel(MYDATABASE* db);
// True for the error codes of a connection that is gone (server gone away,
// lost during a query, killed, shutting down).
bool db_mysql_lost(uint32_t code);
// True for the error codes after which the server has rolled back the whole
// open transaction, not only the statement (a deadlock).
bool db_mysql_rolled_back(uint32_t code);
// True once the connection was lost: only a reconnect helps.
bool db_mysql_broken(const MYDATABASE* db);
// Records why the connection is no longer usable (a failed reconnect).
void db_mysql_set_broken(MYDATABASE* db, const DBCONNERROR& why);

// --- text statements and transactions ---
// Each of these answers Ok, or Failed or Lost with the error captured on the
// connection (a failed start of a transaction captures nothing, see below).
// A record without a handle (after a failed reconnect) answers Lost.
// Sends a text statement without reading its result; a null text is Ok.
DbStatus db_mysql_query(MYDATABASE* db, const char* query);
// The outcome of one text statement run to its end.
struct DBQUERYRESULT {
  int64_t rows;   // rows of the first result, or rows it affected
  bool fetch;     // the failure came while the results were read (else: on sending)
};
// Sends a text statement and reads every result it gives to its end, so the
// connection is ready for the next command. Rows read before a failure stay
// in `res`.
DbStatus db_mysql_query_run(MYDATABASE* db, const char* query, DBQUERYRESULT* res);
// The same for a text of `len` bytes.
DbStatus db_mysql_query_run(MYDATABASE* db, const char* query, size_t len, DBQUERYRESULT* res);
// Switches autocommit off or on, and keeps the setting for reconnects.
DbStatus db_mysql_set_autocommit(MYDATABASE* db, bool on);
// A failed start is not captured, so that it does not hide an earlier
// error; a lost connection is still noted (Lost).
DbStatus db_mysql_start_transaction(MYDATABASE* db);
DbStatus db_mysql_start_readonly_transaction(MYDATABASE* db);
DbStatus db_mysql_commit(MYDATABASE* db);
DbStatus db_mysql_rollback(MYDATABASE* db);
// The last captured error: its code (0 for none) and text.
int db_mysql_errcode(const MYDATABASE* db);
const char* db_mysql_errmsg(const MYDATABASE* db);
// Records an error of tideload's own (trailing white space trimmed, cut to
// 511 characters; code 0 stores an empty text).
void db_mysql_set_error(MYDATABASE* db, uint32_t code, const char* text);

// --- statement texts ---
// Renders `sqlquery` with the variables' current values into `sqlbuf`
// (`buflen` bytes): text values of bind references are quoted and escaped
// for the connection, a variable of length 0 is NULL. Ok, or Refused (and
// `sqlbuf` empty) when the result does not fit: a cut text is never sent.
DbStatus db_replace_mysql_param(char* sqlbuf, size_t buflen, const char* sqlquery, VariableTable* vt,
                                const MYDATABASE* db);

// A statement text split once into its literal runs and its references, so
// that rendering it for every execution copies runs and formats values
// without scanning the text or looking names up. It renders exactly what
// db_replace_mysql_param renders.
struct TextTemplate;
// Null when memory runs out.
// `db`, when given, says how the session reads backslashes in string
// literals (db_mysql_backslash_escapes).
TextTemplate* db_text_template(const char* sqlquery, const MYDATABASE* db = nullptr);
void db_text_template_free(TextTemplate* t);
// Renders like db_replace_mysql_param, and gives the length in `len`. The
// references are resolved against `vt` again whenever a variable was added
// to it since the last render.
DbStatus db_render_text(TextTemplate* t, char* sqlbuf, size_t buflen, VariableTable* vt, const MYDATABASE* db,
                        size_t* len);

// Calls `visit(ctx, kind, name)` for every variable reference of a statement
// text, in order (kind ':' binds a value, '&' splices it into the text), as
// the rewriter and the renderer read them.
// The scan skips string literals ('...', "...") and quoted identifiers
// (`...`) as the server reads them: in a literal a backslash escapes the
// character after it (a session with NO_BACKSLASH_ESCAPES reads it as an
// ordinary character), and a doubled quote stands for one.
void db_mysql_references(const char* text, void (*visit)(void* ctx, char kind, const char* name), void* ctx);
// True unless the connection's session runs with NO_BACKSLASH_ESCAPES (as
// the server last said); true without a connection (the server's default).
bool db_mysql_backslash_escapes(const MYDATABASE* db);
// The quote character that opens a string literal or quoted identifier
// that never closes in `text`, read with or without backslash escapes; null
// when every quote closes.
const char* db_mysql_open_quote(const char* text, bool backslashEscapes);
// Whether the byte at `offset` of `text` lies inside a string literal or a
// quoted identifier (between its quotes), read with or without backslash
// escapes.
bool db_mysql_in_quotes(const char* text, size_t offset, bool backslashEscapes);

// --- prepared statements ---
// Creates a statement record from its text (rewritten with ? placeholders)
// without preparing it; null with the reason recorded on `db` when the text
// does not fit. A query whose first row is captured (`keepRows`) gets a row
// block of up to 256 rows that keeps them; any other a block of 2 slots, as
// its rows are only counted.
DBMYSQLQUERY* db_mysql_stmt_create(MYDATABASE* db, const char* sqlquery, VariableTable* vt,
                                   bool keepRows = true);
// Prepares the record (again) on the connection. Ok; or Failed or Lost with
// the error recorded on `db`, and the record stays, without a handle, so
// that it can be prepared again later (after a reconnect).
DbStatus db_mysql_stmt_reprepare(MYDATABASE* db, DBMYSQLQUERY* query, VariableTable* vt);
void db_mysql_stmt_close(DBMYSQLQUERY* query);
// The outcome of one execution run to its end.
struct DBSTMTRESULT {
  uint64_t rows;  // rows fetched, or rows affected
  bool query;     // the statement returns rows into its row block
  bool fetch;     // the failure came while the rows were fetched (else: on executing)
};
// Executes with the variables' current values and fetches every row; with
// `capture`, the first row of the last block fetched goes into the
// variables named like its columns. Ok; or Failed or Lost with the error
// recorded on `db` (rows fetched before a failure stay counted).
DbStatus db_mysql_stmt_run(MYDATABASE* db, DBMYSQLQUERY* query, VariableTable* vt, bool capture,
                           DBSTMTRESULT* res);
// Writes "<memo> Query Params: name=value, ..." with the values of the last
// execution; nothing for a statement without parameters.
void db_mysql_print_params(FILE* fp, DBMYSQLQUERY* query, const char* memo);

// Owners of what the layer hands out, each with the one call that releases it.
struct DatabaseCloser {
  void operator()(MYDATABASE* db) const { db_mysql_disconnect(db); }
};
using DatabasePtr = std::unique_ptr<MYDATABASE, DatabaseCloser>;
struct StatementCloser {
  void operator()(DBMYSQLQUERY* query) const { db_mysql_stmt_close(query); }
};
using StatementPtr = std::unique_ptr<DBMYSQLQUERY, StatementCloser>;
