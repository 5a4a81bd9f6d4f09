// The worker's connection: connection-string reading, connect and reconnect
// with the fixed session set-up, text statements, transactions and the
// capture of the last error.
#include "db_mysql_impl.h"
#include "clocks.h"
#include "text.h"

#include <errmsg.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Copies `n` bytes of `src` into a field of DB_FIELD_SIZE bytes. False
// (leaving the field empty) when the part does not fit: a credential that was
// cut would connect as someone else or to somewhere else.
[[nodiscard]] bool setField(char* field, const char* src, size_t n) {
  field[0] = '\0';
  if (n > DB_FIELD_SIZE - 1) return false;
  memcpy(field, src, n);
  field[n] = '\0';
  return true;
}

void clearFields(MYDATABASE* db) {
  db->o_user[0] = db->o_pass[0] = db->o_host[0] = '\0';
  db->o_port[0] = db->o_dbid[0] = db->o_socket[0] = '\0';
}

// A port is written as plain digits, 0 to 65535 (0 leaves the choice to the
// library). Anything else is refused instead of read as far as it goes.
bool validPort(const char* p) {
  if (!*p) return true;
  uint32_t v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10u + static_cast<uint32_t>(*p - '0');
    if (v > 65535) return false;
  }
  return true;
}

// Cuts one host entry at colons into host, port, database and socket. False,
// with the reason in `why`, when a part is malformed or does not fit.
[[nodiscard]] bool parseHostEntry(MYDATABASE* db, const char* p, size_t n, const char** why) {
  char* parts[4] = {db->o_host, db->o_port, db->o_dbid, db->o_socket};
  const char* end = p + n;
  for (int i = 0; i < 4; i++) {
    const char* colon = static_cast<const char*>(memchr(p, ':', end - p));
    const char* stop = colon ? colon : end;
    if (!setField(parts[i], p, stop - p)) {
      *why = "a part of the connection string is longer than 131 characters";
      return false;
    }
    // "h:" names no port: a cut or forgotten number, not the default port
    // (which "h::db" asks for by leaving the port out on purpose).
    if (i == 1 && !colon && stop == p) {
      *why = "empty port in the connection string";
      return false;
    }
    if (i == 1 && !validPort(db->o_port)) {
      *why = "the port in the connection string is not a number from 0 to 65535";
      return false;
    }
    if (!colon) break;
    p = colon + 1;  // a colon after the socket and what follows are ignored
  }
  return true;
}

#define CONNSTR_FORM "user[/password]@host[:port[:database[:socket]]]"

// Why a connection string is not of tideload's form, when it plainly is
// another's: a URL, a password after ':' as in user:password@host, or a
// double quote that does not close. Null when none of these.
const char* foreignForm(const char* s, const ConnCredentials& cred, const char* userEnd) {
  const char* scheme = s;
  while ((*scheme >= 'a' && *scheme <= 'z') || (*scheme >= 'A' && *scheme <= 'Z') || *scheme == '+') scheme++;
  if (scheme > s && strncmp(scheme, "://", 3) == 0)
    return "the connection string is not " CONNSTR_FORM ": a URL is not read";
  if (cred.unclosed)
    return "the connection string is not " CONNSTR_FORM
           ": a double quote in it does not close (a password with '\"' can be given in MYSQL_PWD)";
  bool quoted = false;
  for (const char* p = s; p < userEnd; p++) {
    if (*p == '"') quoted = !quoted;
    else if (*p == ':' && !quoted)
      return "the connection string is not " CONNSTR_FORM ": ':' in the user name (a password follows '/')";
  }
  return nullptr;
}

// One-time process initialisation of the client library, done before the
// first of several concurrent connects (also when a test connects without
// the driver's start).
void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Stores `text` trimmed of trailing white space and cut to the field.
void storeErrorText(char* dst, const char* text) {
  size_t n = text ? strlen(text) : 0;
  while (n > 0 && strchr(" \t\n\v\f\r", text[n - 1]) != nullptr) n--;
  if (n > DB_ERRMSG_SIZE - 1) n = DB_ERRMSG_SIZE - 1;
  if (n) memcpy(dst, text, n);
  dst[n] = '\0';
}

void keepError(DBCONNERROR* err, uint32_t code, const char* text) {
  if (!err) return;
  err->errcode = code;
  storeErrorText(err->errmsg, text);
}

// Runs one statement of the session set-up. A failure because the
// connection is gone fails the connect; any other is ignored, as the server
// may not know the setting.
bool setUpStatement(MYSQL* conn, const char* text) {
  if (mysql_query(conn, text) == 0) return true;
  return !db_mysql_lost(mysql_errno(conn));
}

// The connect phase of one handle, as the library's waits for its socket
// see it: the phase's deadline, and the record's cancel flag.
struct ConnectWatch {
  MsReading start;     // at the start of the phase
  uint32_t budget_ms;  // how long the phase may take
  const std::atomic<bool>* cancel;
  bool expired;    // the budget ran out in a wait
  bool cancelled;  // the flag was seen in a wait
};
// The phase the calling thread is in; a handle is opened by the thread
// that owns it.
thread_local ConnectWatch* currentWatch = nullptr;
// Longest stretch a wait of the connect phase sleeps before it looks at the
// cancel flag again.
constexpr uint32_t WATCH_SLICE_MS = 50;

// The library's wait for its socket while a handle connects and sets up its
// session: a wait as the library's own (`timeout_ms` < 0: none), cut short
// when the phase's budget runs out or the record is cancelled. Without it a
// server that accepts the login and then says nothing holds the connect
// (and with it the run) for ever, as no read timeout applies.
int waitWhileConnecting(my_socket fd, my_bool is_read, int timeout_ms) {
  ConnectWatch* w = currentWatch;
  const MsReading start = mymclock();
  if (timeout_ms == 0) {  // a look, not a wait
    pollfd p{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
    return poll(&p, 1, 0);
  }
  for (;;) {
    const MsReading now = mymclock();
    uint32_t slice = WATCH_SLICE_MS;
    if (w) {
      if (w->cancel->load(std::memory_order_relaxed)) {
        w->cancelled = true;
        errno = ECANCELED;
        return -1;
      }
      const uint32_t used = now.since(w->start).count();
      if (used >= w->budget_ms) {
        w->expired = true;
        errno = ETIMEDOUT;
        return 0;
      }
      if (w->budget_ms - used < slice) slice = w->budget_ms - used;
    }
    if (timeout_ms >= 0) {
      const uint32_t waited = now.since(start).count();
      if (waited >= static_cast<uint32_t>(timeout_ms)) {
        errno = ETIMEDOUT;
        return 0;
      }
      if (static_cast<uint32_t>(timeout_ms) - waited < slice) slice = static_cast<uint32_t>(timeout_ms) - waited;
    }
    pollfd p{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
    int rc = poll(&p, 1, static_cast<int>(slice));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return rc;
  }
}

// The statement that sets a session's isolation level; null for the
// server's own level, which is left as it is.
const char* isolationStatement(DbIsolation level) {
  switch (level) {
    case DbIsolation::ReadCommitted: return "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
    case DbIsolation::ReadUncommitted: return "SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
    case DbIsolation::RepeatableRead: return "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ";
    case DbIsolation::Serializable: return "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE";
    case DbIsolation::Server:
    case DbIsolation::Invalid: break;
  }
  return nullptr;
}

// Opens a new handle with the stored credentials and runs the session
// set-up: isolation level, character set, autocommit. All of it within
// `budget_ms`, and given up when the record is cancelled. Returns the
// handle, or null with the reason in `err`.
MYSQL* openHandle(MYDATABASE* db, DBCONNERROR* err, uint32_t budget_ms) {
  libraryInit();
  if (db->cancelled.load(std::memory_order_relaxed)) {
    keepError(err, CR_SERVER_LOST, "the connect was cancelled: the run is stopping");
    return nullptr;
  }
  MYSQL* conn = mysql_init(nullptr);
  if (!conn) {
    keepError(err, CR_OUT_OF_MEMORY, "mysql_init failed: out of memory");
    return nullptr;
  }
  // No MYSQL_OPT_RECONNECT: a connection the library re-opened on its own
  // would run with the server's defaults (autocommit on, its isolation
  // level) and without the prepared statements. The loop reconnects itself.
  unsigned int timeout = (budget_ms + 999) / 1000;
  if (timeout == 0) timeout = 1;
  mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (db->charset[0]) mysql_options(conn, MYSQL_SET_CHARSET_NAME, db->charset);
  mysql_optionsv(conn, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(waitWhileConnecting));
  const DBCONNSETTINGS& settings = *db->settings;
  db_mysql_apply_settings(conn, settings);
  ConnectWatch watch{mymclock(), budget_ms, &db->cancelled, false, false};
  ConnectWatch* outer = currentWatch;
  currentWatch = &watch;
  unsigned int port = readDecimal(db->o_port).low32();
  // With an option file, what the connection string leaves out is the
  // file's: an empty part is passed as none. Without a password none is
  // passed either (an empty one would be a password, and win over the file).
  const bool fromFile = db_reads_option_files(settings);
  auto part = [fromFile](const char* v) -> const char* { return fromFile && !v[0] ? nullptr : v; };
  bool ok = mysql_real_connect(conn, part(db->o_host), part(db->o_user), db->has_pass ? db->o_pass : nullptr,
                               part(db->o_dbid), port, db->o_socket[0] ? db->o_socket : nullptr, 0) != nullptr;
  // Nothing of the session is sent before the connection is known to be
  // what the mode asks for.
  DBCONNERROR refused{};
  const bool tlsRefused = ok && db_mysql_check_negotiated(conn, settings, &refused) != DbStatus::Ok;
  if (tlsRefused) ok = false;
  if (const char* isolation = isolationStatement(settings.isolation); ok && isolation)
    ok = setUpStatement(conn, isolation);
  if (ok && db->charset[0]) {
    char names[256];
    snprintf(names, sizeof names, "set names %s", db->charset);
    ok = setUpStatement(conn, names);
  }
  if (ok && db->autocommit_off) ok = setUpStatement(conn, "set autocommit=0");
  currentWatch = outer;
  if (!ok) {
    uint32_t code = mysql_errno(conn) ? mysql_errno(conn) : CR_SERVER_LOST;
    if (tlsRefused) {
      keepError(err, refused.errcode, refused.errmsg);
    } else if (watch.cancelled) {
      keepError(err, code, "the connect was cancelled: the run is stopping");
    } else if (watch.expired) {
      char text[128];
      snprintf(text, sizeof text, "no answer from the server within connect_timeout (%u s)",
               db->connect_timeout ? db->connect_timeout : DB_CONNECT_TIMEOUT);
      keepError(err, code, text);
    } else {
      keepError(err, mysql_errno(conn), mysql_error(conn));
    }
    mysql_close(conn);
    return nullptr;
  }
  // The session's statements wait as the library waits: a statement may run
  // for as long as it takes (a stop cancels it from outside).
  mysql_optionsv(conn, MARIADB_OPT_IO_WAIT, static_cast<void*>(nullptr));
  return conn;
}

// Replaces the live handle; the old one is closed after it is out of reach
// of db_mysql_cancel.
void swapHandle(MYDATABASE* db, MYSQL* conn) {
  MYSQL* old;
  {
    std::lock_guard<std::mutex> g(db->handle_lock);
    old = db->conn;
    db->conn = conn;
  }
  if (old) mysql_close(old);
}

void markIfLost(MYDATABASE* db) {
  if (db_mysql_lost(db->errcode)) db->broken = true;
}

}  // namespace

void db_mysql_library_start() { libraryInit(); }
void db_mysql_library_end() { mysql_library_end(); }
void db_mysql_thread_start() { mysql_thread_init(); }

DBCLIENTINFO db_mysql_client_info() {
  libraryInit();  // the TLS library is named once the library has started
  DBCLIENTINFO info{"MySQL client library", mysql_get_client_info(), ""};
#ifdef MARIADB_PACKAGE_VERSION
  info.name = "MariaDB Connector/C";
  const char* tls = nullptr;
  if (mariadb_get_infov(nullptr, MARIADB_TLS_LIBRARY, &tls) == 0 && tls) info.tls = tls;
#else
  info.tls = "OpenSSL";  // the MySQL client library is always built with it
#endif
  return info;
}
void db_mysql_thread_end() { mysql_thread_end(); }

bool db_mysql_lost(uint32_t code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:      // 2006
    case CR_SERVER_LOST:            // 2013
    case CR_SERVER_LOST_EXTENDED:   // 2055
    case 1053:                      // server shutdown in progress
    case 1927:                      // connection was killed
    case 4031:                      // disconnected by the server for inactivity
      return true;
    default:
      return false;
  }
}

bool db_mysql_rolled_back(uint32_t code) {
  // A lock wait timeout (1205) rolls back only the statement unless the
  // server runs with innodb_rollback_on_timeout, which a client cannot see.
  return code == 1213;  // deadlock found when trying to get lock
}

ConnCredentials db_mysql_credentials(const char* connstr) {
  ConnCredentials c{nullptr, nullptr, nullptr, false};
  bool quoted = false;
  const char* p = connstr;
  for (; *p; p++) {
    if (*p == '"') quoted = !quoted;
    else if (*p == '@' && !quoted) c.at = p;
  }
  c.unclosed = quoted;
  c.end = c.at ? c.at : p;
  // The user ends at the first '/', whatever the quote state.
  c.slash = static_cast<const char*>(memchr(connstr, '/', static_cast<size_t>(c.end - connstr)));
  return c;
}

void db_mysql_display_connstr(const char* connstr, char* out, size_t size) {
  const ConnCredentials c = db_mysql_credentials(connstr);
  if (!c.slash)
    snprintf(out, size, "%s", connstr);
  else
    snprintf(out, size, "%.*s/***%s", static_cast<int>(c.slash - connstr), connstr, c.end);
}

void db_mysql_mask_password(char* connstr) {
  const ConnCredentials c = db_mysql_credentials(connstr);
  if (!c.slash) return;
  for (char* p = connstr + (c.slash - connstr) + 1; p < c.end; p++) *p = 'x';
}

DbStatus db_mysql_parse_connstr(MYDATABASE* db, const char* s, int workerid, const char** why,
                                bool userOptional) {
  const char* dummy;
  if (!why) why = &dummy;
  *why = nullptr;
  clearFields(db);
  db->has_pass = false;
  if (!s) s = "";
  // Quote characters stay in the values.
  const ConnCredentials cred = db_mysql_credentials(s);
  const char* at = cred.at;
  const char* credEnd = cred.end;
  const char* slash = cred.slash;
  const char* userEnd = slash ? slash : credEnd;
  // Forms of other tools would connect as someone else, or somewhere else
  // (an unclosed quote swallows the host list: the library's default host).
  if (const char* form = foreignForm(s, cred, userEnd)) {
    *why = form;
    return DbStatus::Refused;
  }
  if (userEnd == s && !userOptional) {
    *why = "the connection string names no user (" CONNSTR_FORM ")";
    return DbStatus::Refused;
  }
  if (!setField(db->o_user, s, userEnd - s)) {
    *why = "a part of the connection string is longer than 131 characters";
    return DbStatus::Refused;
  }
  if (slash) {
    if (!setField(db->o_pass, slash + 1, credEnd - slash - 1)) {
      *why = "a part of the connection string is longer than 131 characters";
      clearFields(db);
      return DbStatus::Refused;
    }
    db->has_pass = true;
  } else if (const char* env = getenv("MYSQL_PWD")) {
    // As the MySQL clients do: the password need not be on the command line.
    if (!setField(db->o_pass, env, strlen(env))) {
      *why = "MYSQL_PWD is longer than 131 characters";
      clearFields(db);
      return DbStatus::Refused;
    }
    db->has_pass = true;
  }
  if (!at) return DbStatus::Ok;  // no host list: the library's default host
  const char* hostlist = at + 1;

  size_t hlen = strlen(hostlist);
  if (hlen > DB_HOSTLIST_MAX) {
    *why = "the host list of the connection string is longer than 255 characters";
    clearFields(db);
    return DbStatus::Refused;
  }
  // Split at commas: a run of commas is one separator, leading and trailing
  // commas are ignored, and only the first entries count.
  const char* start[DB_HOST_ENTRIES];
  size_t len[DB_HOST_ENTRIES];
  int count = 0;
  for (const char* h = hostlist; *h && count < DB_HOST_ENTRIES;) {
    if (*h == ',') {
      h++;
      continue;
    }
    const char* e = h;
    while (*e && *e != ',') e++;
    start[count] = h;
    len[count] = e - h;
    count++;
    h = e;
  }
  if (count == 0) {  // commas only (or nothing): the text is one entry
    start[0] = hostlist;
    len[0] = hlen;
    count = 1;
  }
  int pick = ((workerid - 1) % count + count) % count;
  if (!parseHostEntry(db, start[pick], len[pick], why)) {
    clearFields(db);
    return DbStatus::Refused;
  }
  return DbStatus::Ok;
}

DbStatus db_mysql_check_connstr(const char* o_connstr, char* why, size_t size, bool userOptional) {
  MYDATABASE db;
  // Worker numbers 1 to 10 take every host entry that counts.
  for (int worker = 1; worker <= DB_HOST_ENTRIES; worker++) {
    const char* reason = nullptr;
    if (db_mysql_parse_connstr(&db, o_connstr, worker, &reason, userOptional) != DbStatus::Ok) {
      snprintf(why, size, "%s", reason ? reason : "malformed connection string");
      return DbStatus::Refused;
    }
  }
  return DbStatus::Ok;
}

MYDATABASE* db_mysql_create(const char* o_connstr, const char* charset, int workerid, DBCONNERROR* err,
                            unsigned int connect_timeout, const DBCONNSETTINGS* settings) {
  keepError(err, 0, "");
  auto* db = new (std::nothrow) MYDATABASE{};
  if (!db) {
    keepError(err, CR_OUT_OF_MEMORY, "out of memory");
    return nullptr;
  }
  db->settings = settings ? settings : &db_default_settings();
  const char* why = nullptr;
  const bool userOptional = db_reads_option_files(*db->settings);  // an option file may name the user
  if (db_mysql_parse_connstr(db, o_connstr, workerid, &why, userOptional) != DbStatus::Ok) {
    keepError(err, DB_ERR_CLIENT, why);
    delete db;
    return nullptr;
  }
  db->connect_timeout = connect_timeout;
  if (charset && charset[0]) snprintf(db->charset, sizeof db->charset, "%s", charset);
  return db;
}

bool db_mysql_open(MYDATABASE* db, DBCONNERROR* err, uint32_t budget_ms) {
  keepError(err, 0, "");
  MYSQL* conn = openHandle(db, err, budget_ms);
  if (!conn) return false;
  swapHandle(db, conn);
  db->broken = false;
  return true;
}

namespace {

uint32_t reconnectBudgetMs(const MYDATABASE* db) {
  return (db->connect_timeout ? db->connect_timeout : DB_CONNECT_TIMEOUT) * 1000u;
}

}  // namespace

MYDATABASE* db_mysql_connect(const char* o_connstr, const char* charset, int workerid,
                             DBCONNERROR* err, unsigned int connect_timeout, const DBCONNSETTINGS* settings) {
  MYDATABASE* db = db_mysql_create(o_connstr, charset, workerid, err, connect_timeout, settings);
  if (db && !db_mysql_open(db, err, reconnectBudgetMs(db))) {
    delete db;
    return nullptr;
  }
  return db;
}

bool db_mysql_reconnect(MYDATABASE* db, DBCONNERROR* err) {
  keepError(err, 0, "");
  if (!db) return false;
  swapHandle(db, nullptr);
  return db_mysql_open(db, err, reconnectBudgetMs(db));
}

void db_mysql_disconnect(MYDATABASE* db) {
  if (!db) return;
  swapHandle(db, nullptr);
  delete db;
}

void db_mysql_cancel(MYDATABASE* db) {
  db->cancelled.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(db->handle_lock);
  if (db->conn) mariadb_cancel(db->conn);
}

DbStatus db_mysql_query(MYDATABASE* db, const char* query) {
  if (!query) return DbStatus::Ok;
  if (!db->conn) return db_mysql_not_connected(db);
  if (mysql_query(db->conn, query) == 0) return DbStatus::Ok;
  db_mysql_get_error(db);
  return db_mysql_failure(db);
}

namespace {

// Reads and drops the results still pending after the first one of the
// statement just sent (a CALL has one per select and a final status). Left
// unread they would make every later command fail with "commands out of
// sync". False, with the error captured, when one of them reports an error.
bool dropMoreResults(MYDATABASE* db) {
  for (;;) {
    int rc = mysql_next_result(db->conn);  // -1: no more results
    if (rc < 0) return true;
    if (rc > 0) {
      db_mysql_get_error(db);
      return false;
    }
    if (MYSQL_RES* res = mysql_use_result(db->conn)) mysql_free_result(res);
  }
}

}  // namespace

DbStatus db_mysql_query_run(MYDATABASE* db, const char* query, DBQUERYRESULT* res) {
  return db_mysql_query_run(db, query ? query : "", query ? strlen(query) : 0, res);
}

DbStatus db_mysql_query_run(MYDATABASE* db, const char* query, size_t len, DBQUERYRESULT* res) {
  res->rows = 0;
  res->fetch = false;
  if (!db->conn) return db_mysql_not_connected(db);
  if (mysql_real_query(db->conn, query, static_cast<unsigned long>(len)) != 0) {
    db_mysql_get_error(db);
    return db_mysql_failure(db);
  }
  MYSQL* conn = db->conn;
  bool failed = false;
  if (MYSQL_RES* r = mysql_use_result(conn)) {
    while (mysql_fetch_row(r)) res->rows++;
    if (mysql_errno(conn) != 0) {  // the result broke off
      db_mysql_get_error(db);
      failed = true;
    }
    mysql_free_result(r);
  } else if (mysql_field_count(conn) != 0) {  // a result was due but could not be taken
    db_mysql_get_error(db);
    failed = true;
  } else {
    int32_t affected = static_cast<int32_t>(mysql_affected_rows(conn));
    res->rows = affected > 0 ? affected : 0;
  }
  // After a broken first result nothing more is read from the connection.
  if (!failed && !dropMoreResults(db)) failed = true;
  res->fetch = failed;
  return failed ? db_mysql_failure(db) : DbStatus::Ok;
}

DbStatus db_mysql_set_autocommit(MYDATABASE* db, bool on) {
  db->autocommit_off = !on;
  return db_mysql_query(db, on ? "set autocommit=1" : "set autocommit=0");
}

// A failed start of a transaction is not captured, so that it does not
// hide an earlier error; only a lost connection is noted.
static DbStatus startTransaction(MYDATABASE* db, const char* text) {
  if (!db->conn) return db_mysql_not_connected(db);
  if (mysql_query(db->conn, text) == 0) return DbStatus::Ok;
  if (db_mysql_lost(mysql_errno(db->conn))) db->broken = true;
  return db_mysql_failure(db);
}

DbStatus db_mysql_start_transaction(MYDATABASE* db) {
  return startTransaction(db, "start transaction");
}

DbStatus db_mysql_start_readonly_transaction(MYDATABASE* db) {
  return startTransaction(db, "start transaction read only");
}

DbStatus db_mysql_commit(MYDATABASE* db) {
  if (!db->conn) return db_mysql_not_connected(db);
  if (mysql_commit(db->conn) == 0) return DbStatus::Ok;
  db_mysql_get_error(db);
  return db_mysql_failure(db);
}

DbStatus db_mysql_rollback(MYDATABASE* db) {
  if (!db->conn) return db_mysql_not_connected(db);
  if (mysql_rollback(db->conn) == 0) return DbStatus::Ok;
  db_mysql_get_error(db);
  return db_mysql_failure(db);
}

void db_mysql_get_error(MYDATABASE* db) {
  db->errcode = 0;
  db->errmsg[0] = '\0';
  if (!db->conn) return;
  db->errcode = mysql_errno(db->conn);
  if (db->errcode) storeErrorText(db->errmsg, mysql_error(db->conn));
  markIfLost(db);
}

void db_mysql_get_stmterror(MYDATABASE* db, MYSQL_STMT* stmt) {
  db->errcode = 0;
  db->errmsg[0] = '\0';
  if (!stmt) return;
  db->errcode = mysql_stmt_errno(stmt);
  if (db->errcode) {
    storeErrorText(db->errmsg, mysql_stmt_error(stmt));
  } else if (db->conn && mysql_errno(db->conn)) {
    // An error that arrives while the rows are read (a subquery that returns
    // more than one row, on a later row) is left on the connection, not on
    // the statement.
    db->errcode = mysql_errno(db->conn);
    storeErrorText(db->errmsg, mysql_error(db->conn));
  }
  markIfLost(db);
}

void db_mysql_set_error(MYDATABASE* db, uint32_t code, const char* text) {
  db->errcode = code;
  storeErrorText(db->errmsg, code ? text : "");
  markIfLost(db);
}

DbStatus db_mysql_not_connected(MYDATABASE* db) {
  db_mysql_set_error(db, CR_SERVER_GONE_ERROR, "not connected: the connection was lost");
  return DbStatus::Lost;
}

DbStatus db_mysql_failure(const MYDATABASE* db) { return db->broken ? DbStatus::Lost : DbStatus::Failed; }

int db_mysql_errcode(const MYDATABASE* db) { return static_cast<int>(db->errcode); }

const char* db_mysql_errmsg(const MYDATABASE* db) { return db->errmsg; }

bool db_mysql_broken(const MYDATABASE* db) { return db->broken; }

void db_mysql_set_broken(MYDATABASE* db, const DBCONNERROR& why) {
  db_mysql_set_error(db, why.errcode, why.errmsg);
  db->broken = true;
}

bool db_mysql_session_isolation(MYDATABASE* db, char* out, size_t size) {
  if (size) out[0] = '\0';
  if (!db || !db->conn || size == 0) return false;
  // MySQL 8 and MariaDB 11.1 name it transaction_isolation; MariaDB before
  // 11.1 only tx_isolation (1193: unknown system variable).
  for (const char* query : {"SELECT @@SESSION.transaction_isolation", "SELECT @@SESSION.tx_isolation"}) {
    if (mysql_query(db->conn, query) != 0) {
      if (mysql_errno(db->conn) == 1193) continue;
      return false;
    }
    MYSQL_RES* res = mysql_store_result(db->conn);
    if (!res) return false;
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row && row[0]) snprintf(out, size, "%s", row[0]);
    mysql_free_result(res);
    return out[0] != '\0';
  }
  return false;
}
