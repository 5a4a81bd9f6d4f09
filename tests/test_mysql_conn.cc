// The worker connection against the sandbox server: connection strings,
// connect by TCP and socket, session set-up, reconnect, error capture,
// transactions and a record left without a handle.
#include <cstring>
#include <functional>
#include <type_traits>

#include "test_mysql_common.h"

namespace {

struct ConnCase {
  const char* connstr;
  int workerid;
  const char* user;
  const char* pass;
  const char* host;
  const char* port;
  const char* dbid;
  const char* socket;
};

std::string twelveHosts() {
  std::string s = "u@";
  for (int i = 1; i <= 12; i++) s += (i > 1 ? ",h" : "h") + std::to_string(i);
  return s;
}

TEST(MysqlConnStr, ReadsEveryFormOfTheString) {
  static const std::string twelve = twelveHosts();
  const ConnCase cases[] = {
      {"bob", 1, "bob", "", "", "", "", ""},                         // bare user: the library's host
      {"bob@h1:3306:test", 1, "bob", "", "h1", "3306", "test", ""},  // no password
      {"u/p@ss@h:1:d", 1, "u", "p@ss", "h", "1", "d", ""},           // '@' in the password
      {"u/a@b@c@h", 1, "u", "a@b@c", "h", "", "", ""},
      {"u/p@ss", 1, "u", "p", "ss", "", "", ""},                  // the last '@' starts the hosts
      {"u/\"p@ss\"", 1, "u", "\"p@ss\"", "", "", "", ""},         // quoted: no host list
      {"u/p", 1, "u", "p", "", "", "", ""},                       // no host list
      {"bob/\"p@ss\"@h", 1, "bob", "\"p@ss\"", "h", "", "", ""},  // quoted '@' in password
      {"\"bo/b\"@h", 1, "\"bo", "b\"", "h", "", "", ""},          // '/' inside quotes ends user
      {"u@,,h1,,h2,", 1, "u", "", "h1", "", "", ""},
      {"u@,,h1,,h2,", 2, "u", "", "h2", "", "", ""},
      {"u@,,h1,,h2,", 3, "u", "", "h1", "", "", ""},
      {"u@h1,h2,h3", 5, "u", "", "h2", "", "", ""},
      {twelve.c_str(), 10, "u", "", "h10", "", "", ""},
      {twelve.c_str(), 11, "u", "", "h1", "", "", ""},  // entries 11 and 12 never count
      {"u@,,,", 1, "u", "", ",,,", "", "", ""},         // commas only: one entry
      {"u@h::db", 1, "u", "", "h", "", "db", ""},       // the port left out on purpose
      {"u@:3306:test", 1, "u", "", "", "3306", "test", ""},
      {"u@h:1:d:/s:x", 1, "u", "", "h", "1", "d", "/s"},
  };
  for (const ConnCase& c : cases) {
    SCOPED_TRACE(std::string(c.connstr) + " worker " + std::to_string(c.workerid));
    MYDATABASE db;
    ASSERT_EQ(db_mysql_parse_connstr(&db, c.connstr, c.workerid), DbStatus::Ok);
    EXPECT_STREQ(db.o_user, c.user);
    EXPECT_STREQ(db.o_pass, c.pass);
    EXPECT_STREQ(db.o_host, c.host);
    EXPECT_STREQ(db.o_port, c.port);
    EXPECT_STREQ(db.o_dbid, c.dbid);
    EXPECT_STREQ(db.o_socket, c.socket);
  }
}

// Malformed parts are refused with a reason, never read as far as they go:
// they used to become port 3306 or the operating-system user.
TEST(MysqlConnStr, RejectsMalformedParts) {
  const struct {
    const char* connstr;
    const char* why;
  } cases[] = {
      {"", "names no user"},
      {"/pw@h", "names no user"},
      {"@h:3306", "names no user"},
      {"u/p@h:", "empty port"},
      {"u/p@h:3306,h2:", "empty port"},  // any entry, not only the first worker's
      {"u/p@h:abc:db", "not a number"},
      {"u/p@h:3306x", "not a number"},
      {"u/p@h: 3306", "not a number"},
      {"u/p@h:-7", "not a number"},
      {"u/p@h:65536", "not a number"},
      // Other forms, which would connect as someone else or somewhere else.
      {"r/x\"y@127.0.0.1:3306:db", "a double quote in it does not close"},  // used to be all password
      {"\"r/xy@h", "a double quote in it does not close"},
      {"u/p@h\"", "a double quote in it does not close"},
      {"user:pw@h", "':' in the user name (a password follows '/')"},
      {"user:pw", "':' in the user name"},
      {"mysql://u:p@h:3306/db", "a URL is not read"},
      {"mariadb://u@h", "a URL is not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connstr);
    char why[256] = "";
    EXPECT_EQ(db_mysql_check_connstr(c.connstr, why, sizeof why), DbStatus::Refused);
    EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
  }
  // Each says the form it expects.
  char why[256] = "";
  ASSERT_EQ(db_mysql_check_connstr("user:pw@h", why, sizeof why), DbStatus::Refused);
  EXPECT_EQ(std::string(why).rfind(
                "the connection string is not user[/password]@host[:port[:database[:socket]]]: ", 0),
            0u)
      << why;
  for (const char* ok : {"u/p@h:65535:db", "u/p@h:0", "u@h", "u/p@::db:/tmp/s.sock", "u/p@h1,h2:3306",
                         "u/\"p@ss\"@h", "u/p:w@h", "\"u:x\"/p@h"}) {
    char why[256] = "";
    EXPECT_EQ(db_mysql_check_connstr(ok, why, sizeof why), DbStatus::Ok) << ok << ": " << why;
  }
}

// Without a password in the string, MYSQL_PWD gives it, as it does to the
// MySQL clients; a password in the string wins.
TEST(MysqlConnStr, PasswordFromTheEnvironment) {
  setenv("MYSQL_PWD", "from-env", 1);
  MYDATABASE db;
  EXPECT_EQ(db_mysql_parse_connstr(&db, "u@h", 1), DbStatus::Ok);
  EXPECT_STREQ(db.o_pass, "from-env");
  EXPECT_EQ(db_mysql_parse_connstr(&db, "u/given@h", 1), DbStatus::Ok);
  EXPECT_STREQ(db.o_pass, "given");
  EXPECT_EQ(db_mysql_parse_connstr(&db, "u/@h", 1), DbStatus::Ok);
  EXPECT_STREQ(db.o_pass, "");  // an empty password written on purpose
  setenv("MYSQL_PWD", std::string(132, 'p').c_str(), 1);
  EXPECT_EQ(db_mysql_parse_connstr(&db, "u@h", 1), DbStatus::Refused);
  unsetenv("MYSQL_PWD");
  EXPECT_EQ(db_mysql_parse_connstr(&db, "u@h", 1), DbStatus::Ok);
  EXPECT_STREQ(db.o_pass, "");
}

TEST(MysqlConnStr, RejectsPartsThatDoNotFit) {
  const std::string p131(131, 'x'), p132(132, 'x');
  struct {
    std::string connstr;
    DbStatus rc;
  } cases[] = {
      {p131 + "/" + p131 + "@" + p131 + ":1:" + std::string(120, 'd'), DbStatus::Ok},
      {"u@h:1:d:" + p131, DbStatus::Ok},
      {p132 + "@h", DbStatus::Refused},                   // user
      {"u/" + p132 + "@h", DbStatus::Refused},            // password
      {"u@" + p132, DbStatus::Refused},                   // host
      {"u@h:" + p132, DbStatus::Refused},                 // port
      {"u@h:1:" + p132, DbStatus::Refused},               // database
      {"u@h:1:d:" + p132, DbStatus::Refused},             // socket
      {"u@" + std::string(255, 'h'), DbStatus::Refused},  // one host longer than its field
      {"u@" + std::string(128, 'a') + "," + std::string(126, 'b'), DbStatus::Ok},       // 255 characters
      {"u@" + std::string(128, 'a') + "," + std::string(127, 'b'), DbStatus::Refused},  // 256 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connstr.substr(0, 40) + "... length " + std::to_string(c.connstr.size()));
    MYDATABASE db;
    EXPECT_EQ(db_mysql_parse_connstr(&db, c.connstr.c_str(), 1), c.rc);
    // Every field stays terminated within its size, whatever the outcome.
    for (const char* f : {db.o_user, db.o_pass, db.o_host, db.o_port, db.o_dbid, db.o_socket})
      EXPECT_LT(strnlen(f, DB_FIELD_SIZE), static_cast<size_t>(DB_FIELD_SIZE));
  }
  DBCONNERROR err{};
  EXPECT_EQ(db_mysql_connect((p132 + "@127.0.0.1").c_str(), "", 1, &err), nullptr);
  EXPECT_EQ(err.errcode, DB_ERR_CLIENT);
  EXPECT_NE(std::string(err.errmsg).find("longer than"), std::string::npos) << err.errmsg;
}

TEST(MysqlConnect, ByTcpWithSessionSetUp) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  EXPECT_EQ(queryScalar(db->conn, "select database()"), sandbox().db);
  EXPECT_EQ(queryScalar(db->conn, "select @@session.tx_isolation"), "READ-COMMITTED");
  EXPECT_EQ(db->errcode, 0u);
  EXPECT_STREQ(db->o_port, std::to_string(sandbox().port).c_str());
}

// isolation=: every connect and every reconnect sets the session to the
// level asked for; server sets nothing, and the session keeps the server's
// own (REPEATABLE-READ, MariaDB's default). The level read back from the
// session is the one the results record.
TEST(MysqlConnect, IsolationIsSetOnEverySessionOrLeftToTheServer) {
  const std::string global = queryScalar(connectSandbox()->conn, "select @@global.tx_isolation");
  ASSERT_NE(global, "READ-COMMITTED") << "the server's level must differ from the default for this test";
  struct Case {
    const char* written;  // isolation= as a user writes it
    DbIsolation level;
    std::string session;
  };
  const Case cases[] = {
      {"READ-COMMITTED", DbIsolation::ReadCommitted, "READ-COMMITTED"},
      {"read-uncommitted", DbIsolation::ReadUncommitted, "READ-UNCOMMITTED"},
      {"Repeatable_Read", DbIsolation::RepeatableRead, "REPEATABLE-READ"},
      {"SERIALIZABLE", DbIsolation::Serializable, "SERIALIZABLE"},
      {"server", DbIsolation::Server, global},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    DBCONNSETTINGS settings{};
    settings.isolation = db_isolation(c.written, strlen(c.written));
    EXPECT_EQ(settings.isolation, c.level);
    DBCONNERROR err{};
    DbPtr db(db_mysql_connect(sandbox().conn.c_str(), "", 1, &err, 0, &settings));
    ASSERT_TRUE(db) << err.errmsg;
    EXPECT_EQ(queryScalar(db->conn, "select @@session.tx_isolation"), c.session);
    char read[DB_ISOLATION_SIZE];
    EXPECT_TRUE(db_mysql_session_isolation(db.get(), read, sizeof read));
    EXPECT_EQ(read, c.session);
    // A reconnect sets it again on the new session.
    ASSERT_EQ(db_mysql_query(db.get(), "set session transaction isolation level serializable"), DbStatus::Ok);
    ASSERT_TRUE(db_mysql_reconnect(db.get()));
    EXPECT_EQ(queryScalar(db->conn, "select @@session.tx_isolation"), c.session);
  }
  for (const char* other : {"", "READ COMMITTED ", "snapshot", "read-committed2"})
    EXPECT_EQ(db_isolation(other, strlen(other)), DbIsolation::Invalid) << other;
  EXPECT_EQ(db_isolation("read committed", 14), DbIsolation::ReadCommitted);
  // An unknown level is refused before any connection.
  DBCONNSETTINGS bad{};
  bad.isolation = DbIsolation::Invalid;
  snprintf(bad.isolation_text, sizeof bad.isolation_text, "snapshot");
  char why[256];
  EXPECT_EQ(db_mysql_check_settings(bad, why, sizeof why), DbStatus::Refused);
  EXPECT_STREQ(why, "isolation=snapshot is not READ-UNCOMMITTED, READ-COMMITTED, REPEATABLE-READ, SERIALIZABLE or server");
}

TEST(MysqlConnect, BySocketWithEmptyHost) {
  const Sandbox& sb = sandbox();
  std::string cs = sb.user + "/" + sb.password + "@::" + sb.db2 + ":" + sb.socket;
  DBCONNERROR err{};
  DbPtr db(db_mysql_connect(cs.c_str(), "", 1, &err));
  ASSERT_TRUE(db) << err.errmsg;
  EXPECT_EQ(queryScalar(db->conn, "select database()"), sb.db2);
  EXPECT_EQ(queryScalar(db->conn, "select @@session.tx_isolation"), "READ-COMMITTED");
}

TEST(MysqlConnect, WorkersTakeTheirHostEntryInTurn) {
  const Sandbox& sb = sandbox();
  std::string hp = "127.0.0.1:" + std::to_string(sb.port) + ":";
  std::string cs = sb.user + "/" + sb.password + "@" + hp + sb.db + "," + hp + sb.db2;
  for (int worker = 1; worker <= 4; worker++) {
    DbPtr db(db_mysql_connect(cs.c_str(), "", worker, nullptr));
    ASSERT_TRUE(db);
    EXPECT_EQ(queryScalar(db->conn, "select database()"), worker % 2 ? sb.db : sb.db2);
  }
}

TEST(MysqlConnect, CharsetSetsTheClientCharacterSet) {
  for (const char* cs : {"latin1", "utf8mb4"}) {
    DbPtr db = connectSandbox(cs);
    ASSERT_TRUE(db);
    EXPECT_STREQ(db->charset, cs);
    EXPECT_EQ(queryScalar(db->conn, "select @@character_set_client"), cs);
    EXPECT_EQ(queryScalar(db->conn, "select @@character_set_results"), cs);
  }
  // A name longer than the field is used cut to 63 characters: an unknown
  // character set, so the connect fails and says so.
  DBCONNERROR err{};
  std::string longName(70, 'z');
  EXPECT_EQ(db_mysql_connect(sandbox().conn.c_str(), longName.c_str(), 1, &err), nullptr);
  EXPECT_NE(err.errcode, 0u);
}

TEST(MysqlConnect, FailuresKeepTheErrorButNeverThePassword) {
  const Sandbox& sb = sandbox();
  const std::string port = std::to_string(sb.port);
  {
    std::string secret = "Wrong-Secret-77";
    std::string cs = sb.user + "/" + secret + "@127.0.0.1:" + port + ":" + sb.db;
    DBCONNERROR err{};
    EXPECT_EQ(db_mysql_connect(cs.c_str(), "", 1, &err), nullptr);
    EXPECT_EQ(err.errcode, 1045u);
    EXPECT_NE(std::string(err.errmsg).find("Access denied"), std::string::npos) << err.errmsg;
    EXPECT_EQ(std::string(err.errmsg).find(secret), std::string::npos) << err.errmsg;
  }
  {
    // A port with nothing listening: the server's own port after it is in
    // use can't be borrowed, so take port 1 (privileged, never a server here).
    std::string cs = sb.user + "/" + sb.password + "@127.0.0.1:1:" + sb.db;
    DBCONNERROR err{};
    EXPECT_EQ(db_mysql_connect(cs.c_str(), "", 1, &err), nullptr);
    EXPECT_EQ(err.errcode, 2002u);
    EXPECT_NE(err.errmsg[0], '\0');
  }
}

TEST(MysqlConnect, ReconnectOpensANewConnection) {
  DbPtr db = connectSandbox("latin1");
  ASSERT_TRUE(db);
  std::string before = queryScalar(db->conn, "select connection_id()");
  ASSERT_EQ(db_mysql_query(db.get(), "select * from no_such_table_anywhere"), DbStatus::Failed);
  uint32_t code = db->errcode;
  ASSERT_TRUE(db_mysql_reconnect(db.get()));
  EXPECT_NE(queryScalar(db->conn, "select connection_id()"), before);
  EXPECT_EQ(queryScalar(db->conn, "select @@session.tx_isolation"), "READ-COMMITTED");
  EXPECT_EQ(queryScalar(db->conn, "select @@character_set_client"), "latin1");
  EXPECT_EQ(db->errcode, code);  // untouched by the reconnect
  EXPECT_FALSE(db_mysql_reconnect(nullptr));
}

TEST(MysqlConnect, RecordWithoutHandleFailsWithoutTouchingTheLibrary) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  char port[DB_FIELD_SIZE];
  memcpy(port, db->o_port, sizeof port);
  snprintf(db->o_port, sizeof db->o_port, "1");  // nothing listens there
  ASSERT_FALSE(db_mysql_reconnect(db.get()));
  ASSERT_EQ(db->conn, nullptr);
  VarTable vt;
  EXPECT_EQ(db_mysql_query(db.get(), "select 1"), DbStatus::Lost);
  EXPECT_EQ(db_mysql_errcode(db.get()), 2006);
  EXPECT_EQ(db_mysql_start_transaction(db.get()), DbStatus::Lost);
  EXPECT_EQ(db_mysql_commit(db.get()), DbStatus::Lost);
  EXPECT_EQ(db_mysql_rollback(db.get()), DbStatus::Lost);
  EXPECT_EQ(db_mysql_stmt_prepare(db.get(), "select 1", vt.get()), nullptr);
  EXPECT_EQ(db_mysql_errcode(db.get()), 2006);
  memcpy(db->o_port, port, sizeof port);
  ASSERT_TRUE(db_mysql_reconnect(db.get()));
  EXPECT_EQ(db_mysql_query(db.get(), "select 1"), DbStatus::Ok);
  mysql_free_result(mysql_store_result(db->conn));
}

// The status is a scoped enumeration: it never reads as a number or a truth
// value, so a caller cannot test it as the old 0-or-not integer by mistake.
static_assert(!std::is_convertible_v<DbStatus, int> && !std::is_convertible_v<DbStatus, bool>);

// A failure says whether the connection survived it: a statement the server
// refuses leaves it usable (Failed), a connection killed under the worker is
// gone (Lost) and only a reconnect helps. Every call that talks to the server
// tells them apart, each on a connection killed from another session just
// before it.
TEST(MysqlErrors, AFailureSaysWhetherTheConnectionSurvived) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  VarTable vt;
  StatementPtr stmt(db_mysql_stmt_prepare(db.get(), "select 1", vt.get()));
  ASSERT_TRUE(stmt) << db->errmsg;
  DBQUERYRESULT text{};
  DBSTMTRESULT prepared{};
  EXPECT_EQ(db_mysql_query_run(db.get(), "selec 1", &text), DbStatus::Failed);
  EXPECT_EQ(db_mysql_errcode(db.get()), 1064);
  EXPECT_FALSE(text.fetch);
  EXPECT_FALSE(db_mysql_broken(db.get()));

  const struct {
    const char* call;
    std::function<DbStatus()> run;
  } calls[] = {
      {"query", [&] { return db_mysql_query(db.get(), "do 1"); }},
      {"query_run", [&] { return db_mysql_query_run(db.get(), "select 1", &text); }},
      {"stmt_run", [&] { return db_mysql_stmt_run(db.get(), stmt.get(), vt.get(), false, &prepared); }},
      {"stmt_reprepare", [&] { return db_mysql_stmt_reprepare(db.get(), stmt.get(), vt.get()); }},
      {"set_autocommit", [&] { return db_mysql_set_autocommit(db.get(), true); }},
      {"start_transaction", [&] { return db_mysql_start_transaction(db.get()); }},
      {"commit", [&] { return db_mysql_commit(db.get()); }},
      {"rollback", [&] { return db_mysql_rollback(db.get()); }},
  };
  SqlConn other;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(db_mysql_reconnect(db.get()));
    ASSERT_EQ(db_mysql_stmt_reprepare(db.get(), stmt.get(), vt.get()), DbStatus::Ok) << db->errmsg;
    ASSERT_FALSE(db_mysql_broken(db.get()));
    other.exec("kill connection " + queryScalar(db->conn, "select connection_id()"));
    EXPECT_EQ(c.run(), DbStatus::Lost);
    EXPECT_TRUE(db_mysql_broken(db.get()));
  }
}

TEST(MysqlErrors, CaptureTrimsAndCuts) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  // The server's own text, ending in blanks and a newline, is kept without them.
  DbStatus rc = db_mysql_query(db.get(),
                               "signal sqlstate '45000' set mysql_errno = 1644, "
                               "message_text = 'boom  \\n\\t '");
  EXPECT_EQ(rc, DbStatus::Failed);
  EXPECT_EQ(db_mysql_errcode(db.get()), 1644);
  EXPECT_STREQ(db_mysql_errmsg(db.get()), "boom");
  // A later success leaves the old error in place.
  EXPECT_EQ(db_mysql_query(db.get(), "do 1"), DbStatus::Ok);
  EXPECT_EQ(db_mysql_errcode(db.get()), 1644);
  // A syntax error replaces it; the text is never appended.
  EXPECT_EQ(db_mysql_query(db.get(), "selec 1"), DbStatus::Failed);
  EXPECT_EQ(db_mysql_errcode(db.get()), 1064);
  EXPECT_EQ(std::string(db_mysql_errmsg(db.get())).find("boom"), std::string::npos);
  // A 600-character text keeps its first 511 characters.
  std::string longText = std::string(600, 'e');
  db_mysql_set_error(db.get(), 7, longText.c_str());
  EXPECT_EQ(std::string(db_mysql_errmsg(db.get())), longText.substr(0, 511));
  db_mysql_set_error(db.get(), 0, "ignored");
  EXPECT_STREQ(db_mysql_errmsg(db.get()), "");
  // A capture after a success clears both fields.
  EXPECT_EQ(db_mysql_query(db.get(), "do 1"), DbStatus::Ok);
  db_mysql_set_error(db.get(), 7, "x");
  db_mysql_get_error(db.get());
  EXPECT_EQ(db_mysql_errcode(db.get()), 0);
  EXPECT_STREQ(db_mysql_errmsg(db.get()), "");
}

TEST(MysqlTransactions, StartCommitAndRollback) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  std::string t = tableName("tx");
  ASSERT_EQ(db_mysql_query(db.get(), ("drop table if exists " + t).c_str()), DbStatus::Ok);
  ASSERT_EQ(db_mysql_query(db.get(), ("create table " + t + " (id int) engine=innodb").c_str()),
            DbStatus::Ok);
  SqlConn other;

  ASSERT_EQ(db_mysql_start_transaction(db.get()), DbStatus::Ok);
  ASSERT_EQ(db_mysql_query(db.get(), ("insert into " + t + " values (1)").c_str()), DbStatus::Ok);
  EXPECT_EQ(other.number("select count(*) from " + t), 0);  // read committed: not yet
  ASSERT_EQ(db_mysql_rollback(db.get()), DbStatus::Ok);

  ASSERT_EQ(db_mysql_start_transaction(db.get()), DbStatus::Ok);
  ASSERT_EQ(db_mysql_query(db.get(), ("insert into " + t + " values (2)").c_str()), DbStatus::Ok);
  ASSERT_EQ(db_mysql_commit(db.get()), DbStatus::Ok);
  EXPECT_EQ(other.scalar("select group_concat(id) from " + t), "2");

  ASSERT_EQ(db_mysql_start_readonly_transaction(db.get()), DbStatus::Ok);
  EXPECT_EQ(db_mysql_query(db.get(), ("insert into " + t + " values (3)").c_str()), DbStatus::Failed);
  EXPECT_EQ(db->errcode, 1792u);  // cannot execute statement in a read only transaction
  ASSERT_EQ(db_mysql_commit(db.get()), DbStatus::Ok);

  // Inside an active XA transaction both a start and a commit are refused.
  ASSERT_EQ(db_mysql_query(db.get(), "xa start 'tx1'"), DbStatus::Ok);
  db_mysql_set_error(db.get(), 0, "");
  EXPECT_EQ(db_mysql_start_transaction(db.get()), DbStatus::Failed);
  EXPECT_EQ(db->errcode, 0u);    // nothing captured for a failed start
  EXPECT_EQ(db_mysql_commit(db.get()), DbStatus::Failed);
  EXPECT_EQ(db->errcode, 1399u);  // XAER_RMFAIL
  ASSERT_EQ(db_mysql_query(db.get(), "xa end 'tx1'"), DbStatus::Ok);
  ASSERT_EQ(db_mysql_query(db.get(), "xa rollback 'tx1'"), DbStatus::Ok);
  EXPECT_EQ(db_mysql_rollback(db.get()), DbStatus::Ok);
  // Clean-up only: a table left behind is dropped by the next run of this test.
  static_cast<void>(db_mysql_query(db.get(), ("drop table " + t).c_str()));
}

TEST(MysqlQuery, NullTextIsANoOp) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  EXPECT_EQ(db_mysql_query(db.get(), nullptr), DbStatus::Ok);
  db_mysql_disconnect(nullptr);
}

}  // namespace
