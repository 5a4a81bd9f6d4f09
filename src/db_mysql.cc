// The worker's connection: connection-string reading, connect and reconnect
// with the fixed session set-up, text statements, transactions and the
// capture of the last error.
#include "db_mysql.h"

#include <errmsg.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Copies `n` bytes of `src` into a field of DB_FIELD_SIZE bytes. Returns -1
// (leaving the field empty) when the part does not fit: a credential that was
// cut would connect as someone else or to somewhere else.
int setField(char* field, const char* src, size_t n) {
  field[0] = '\0';
  if (n > DB_FIELD_SIZE - 1) return -1;
  memcpy(field, src, n);
  field[n] = '\0';
  return 0;
}

void clearFields(MYDATABASE* db) {
  db->o_user[0] = db->o_pass[0] = db->o_host[0] = '\0';
  db->o_port[0] = db->o_dbid[0] = db->o_socket[0] = '\0';
}

// Cuts one host entry at colons into host, port, database and socket.
int parseHostEntry(MYDATABASE* db, const char* p, size_t n) {
  char* parts[4] = {db->o_host, db->o_port, db->o_dbid, db->o_socket};
  const char* end = p + n;
  for (char* part : parts) {
    const char* colon = static_cast<const char*>(memchr(p, ':', end - p));
    const char* stop = colon ? colon : end;
    if (setField(part, p, stop - p) != 0) return -1;
    if (!colon) break;
    p = colon + 1;  // a colon after the socket and what follows are ignored
  }
  return 0;
}

// One-time process initialisation of the client library, done before the
// first of several concurrent connects.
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

// Opens conn (already initialised) with the stored credentials and runs the
// session set-up. Returns true when connected.
bool openHandle(MYDATABASE* db) {
  if (db->charset[0]) mysql_options(db->conn, MYSQL_SET_CHARSET_NAME, db->charset);
  unsigned int port = static_cast<unsigned int>(db_atoi32(db->o_port));
  if (!mysql_real_connect(db->conn, db->o_host, db->o_user, db->o_pass, db->o_dbid, port,
                          db->o_socket[0] ? db->o_socket : nullptr, 0))
    return false;
  mysql_query(db->conn, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  if (db->charset[0]) {
    char names[256];
    snprintf(names, sizeof names, "set names %s", db->charset);
    mysql_query(db->conn, names);
  }
  my_bool auto_reconnect = 1;
  mysql_options(db->conn, MYSQL_OPT_RECONNECT, &auto_reconnect);
  return true;
}

// Copies the handle's error into `err`, hiding the password should the
// library ever quote it.
void keepConnectError(DBCONNERROR* err, MYSQL* conn, const char* pass) {
  if (!err) return;
  err->errcode = mysql_errno(conn);
  storeErrorText(err->errmsg, mysql_error(conn));
  size_t plen = strlen(pass);
  if (plen == 0) return;
  for (char* hit = strstr(err->errmsg, pass); hit; hit = strstr(hit, pass)) {
    memset(hit, '*', plen);
    hit += plen;
  }
}

}  // namespace

int db_atoi32(const char* s) {
  if (!s) return 0;
  while (isspace(static_cast<unsigned char>(*s))) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) v = v * 10u + static_cast<uint32_t>(*s - '0');
  if (neg) v = 0u - v;
  return static_cast<int>(v);
}

int db_mysql_parse_connstr(MYDATABASE* db, const char* s, int slaveid) {
  clearFields(db);
  if (!s) return 0;
  // The user part ends at the first '/' (whatever the quote state) or at the
  // first '@' outside double quotes; the quote state carries on into the
  // password. Quote characters stay in the values.
  bool inquote = false;
  const char* p = s;
  for (; *p; p++) {
    if (*p == '"') inquote = !inquote;
    else if (*p == '/') break;
    else if (*p == '@' && !inquote) break;
  }
  if (!*p) return 0;  // a bare user name: no field is set
  const char* hostlist = nullptr;
  if (setField(db->o_user, s, p - s) != 0) return -1;
  if (*p == '/') {
    const char* pw = p + 1;
    const char* q = pw;
    for (; *q; q++) {
      if (*q == '"') inquote = !inquote;
      else if (*q == '@' && !inquote) break;
    }
    if (setField(db->o_pass, pw, q - pw) != 0) return -1;
    if (*q) hostlist = q + 1;
  } else {
    hostlist = p + 1;
  }
  if (!hostlist) return 0;

  size_t hlen = strlen(hostlist);
  if (hlen > DB_HOSTLIST_MAX) return -1;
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
  int pick = ((slaveid - 1) % count + count) % count;
  if (parseHostEntry(db, start[pick], len[pick]) != 0) {
    clearFields(db);
    return -1;
  }
  return 0;
}

MYDATABASE* db_mysql_connect(const char* o_connstr, const char* charset, int slaveid,
                             DBCONNERROR* err) {
  if (err) {
    err->errcode = 0;
    err->errmsg[0] = '\0';
  }
  auto* db = static_cast<MYDATABASE*>(calloc(1, sizeof(MYDATABASE)));
  if (!db) {
    if (err) {
      err->errcode = CR_OUT_OF_MEMORY;
      snprintf(err->errmsg, sizeof err->errmsg, "out of memory");
    }
    return nullptr;
  }
  if (db_mysql_parse_connstr(db, o_connstr, slaveid) != 0) {
    if (err) {
      err->errcode = DB_ERR_CLIENT;
      snprintf(err->errmsg, sizeof err->errmsg,
               "connection string rejected: a part is longer than %d characters or the host "
               "list longer than %d",
               DB_FIELD_SIZE - 1, DB_HOSTLIST_MAX);
    }
    free(db);
    return nullptr;
  }
  libraryInit();
  db->conn = mysql_init(nullptr);
  if (!db->conn) {
    if (err) {
      err->errcode = CR_OUT_OF_MEMORY;
      snprintf(err->errmsg, sizeof err->errmsg, "mysql_init failed: out of memory");
    }
    free(db);
    return nullptr;
  }
  if (charset && charset[0]) snprintf(db->charset, sizeof db->charset, "%s", charset);
  if (!openHandle(db)) {
    keepConnectError(err, db->conn, db->o_pass);
    mysql_close(db->conn);
    free(db);
    return nullptr;
  }
  return db;
}

int db_mysql_reconnect(MYDATABASE* db) {
  if (!db) return 0;
  if (db->conn) mysql_close(db->conn);
  db->conn = mysql_init(nullptr);
  if (!db->conn) return 0;
  if (!openHandle(db)) {
    mysql_close(db->conn);
    db->conn = nullptr;
    return 0;
  }
  return 1;
}

void db_mysql_disconnect(MYDATABASE* db) {
  if (!db) return;
  if (db->conn) mysql_close(db->conn);
  free(db);
}

int db_mysql_query(MYDATABASE* db, const char* query) {
  if (!query) return 0;
  if (!db->conn) return db_mysql_not_connected(db);
  int rc = mysql_query(db->conn, query);
  if (rc != 0) db_mysql_get_error(db);
  return rc;
}

static int startTransaction(MYDATABASE* db, const char* text) {
  if (!db->conn) return db_mysql_not_connected(db);
  int rc = mysql_query(db->conn, text);
  if (rc == 0) db->intran = 1;
  return rc;
}

int db_mysql_start_transaction(MYDATABASE* db) {
  return startTransaction(db, "start transaction");
}

int db_mysql_start_readonly_transaction(MYDATABASE* db) {
  return startTransaction(db, "start transaction read only");
}

int db_mysql_commit(MYDATABASE* db) {
  if (!db->conn) return db_mysql_not_connected(db);
  if (mysql_commit(db->conn) != 0) {
    db_mysql_get_error(db);
    return 1;
  }
  db->intran = 0;
  return 0;
}

int db_mysql_rollback(MYDATABASE* db) {
  if (!db->conn) return db_mysql_not_connected(db);
  if (mysql_rollback(db->conn) != 0) {
    db_mysql_get_error(db);
    return 1;
  }
  db->intran = 0;
  return 0;
}

void db_mysql_get_error(MYDATABASE* db) {
  db->errcode = 0;
  db->errmsg[0] = '\0';
  if (!db->conn) return;
  db->errcode = mysql_errno(db->conn);
  if (db->errcode) storeErrorText(db->errmsg, mysql_error(db->conn));
}

void db_mysql_get_stmterror(MYDATABASE* db, MYSQL_STMT* stmt) {
  db->errcode = 0;
  db->errmsg[0] = '\0';
  if (!stmt) return;
  db->errcode = mysql_stmt_errno(stmt);
  if (db->errcode) storeErrorText(db->errmsg, mysql_stmt_error(stmt));
}

void db_mysql_set_error(MYDATABASE* db, uint32_t code, const char* text) {
  db->errcode = code;
  storeErrorText(db->errmsg, code ? text : "");
}

int db_mysql_not_connected(MYDATABASE* db) {
  db_mysql_set_error(db, CR_SERVER_GONE_ERROR, "not connected: the last reconnect failed");
  return 1;
}

int db_mysql_errcode(MYDATABASE* db) { return static_cast<int>(db->errcode); }

char* db_mysql_errmsg(MYDATABASE* db) { return db->errmsg; }
