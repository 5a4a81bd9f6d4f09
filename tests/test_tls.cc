// Connections the way production servers want them, against real servers:
// the harness's TLS server (its CA, server and client certificates made with
// openssl when it starts, plus an unrelated CA) and the shared server, which
// has no TLS. The TLS modes against both, a client certificate, TLS kept
// over a reconnect after a restart; option files against MYSQL_PWD and the
// connection string; an ed25519 user.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using Json = nlohmann::json;

namespace {

std::string tlsFile(const std::string& name) { return tlsSandbox().dir + "/tls/" + name; }

// user/password@host:port:database of a sandbox, for another user or host.
std::string connOf(const Sandbox& sb, const std::string& user, const std::string& password,
                   const std::string& host = "127.0.0.1") {
  return user + "/" + password + "@" + host + ":" + std::to_string(sb.port) + ":" + sb.db;
}

// The `run` object of a results file; null when there is none.
Json runOf(const std::string& path) {
  Json doc = Json::parse(readFile(path), nullptr, false);
  if (doc.is_discarded() || !doc.contains("run")) return Json();
  return doc["run"];
}

// Every pass of the scripts below records the cipher of its session (empty
// for plaintext) under the case's name.
std::string seenScript(const std::string& name, const std::string& options) {
  return "OPTION " + options + "\nBEGIN\ninsert into tls_seen(name, cipher) select '" + name +
         "', variable_value from information_schema.session_status where variable_name = 'Ssl_cipher';\nEND\n";
}

// Whatever a test did to the TLS server, it ends plaintext-friendly again:
// require_secure_transport off.
struct SecureTransportOff {
  SqlConn& admin;
  ~SecureTransportOff() { admin.exec("set global require_secure_transport = OFF"); }
};

// Gone, or a zombie nobody has reaped yet.
bool processGone(int pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

// Every mode against the TLS server and the one without, as the first
// connection and RECONN ON's reconnect of every pass make it: what
// connects, how (the rows of both passes and the JSON's cipher), and what
// is refused with which line.
TEST(Tls, ModesAgainstServersWithAndWithoutTls) {
  const Sandbox& tls = tlsSandbox();
  const Sandbox& plain = sandbox();
  // Opened while the TLS server takes plaintext logins, and kept.
  SqlConn admin("", &tls);
  SqlConn plainConn("", &plain);
  SecureTransportOff off{admin};
  for (const Sandbox* sb : {&tls, &plain}) {
    SqlConn c("", sb);
    c.exec("drop table if exists tls_seen");
    c.exec("create table tls_seen (name varchar(64), cipher varchar(128))");
  }
  admin.exec("drop user if exists 'tlsclient'@'127.0.0.1'");
  admin.exec("create user 'tlsclient'@'127.0.0.1' identified by 'Cert-Pass-1' require subject '/CN=tideload-client'");
  admin.exec("grant insert on " + tls.db + ".tls_seen to 'tlsclient'@'127.0.0.1'");
  const std::string ca = "ssl_ca=" + tlsFile("ca.pem");
  const std::string client = connOf(tls, "tlsclient", "Cert-Pass-1");
  const std::string hint = "tideload: hint: the server may require TLS (ssl_mode=REQUIRED)\n";
  const std::string notTaken = "the server did not take TLS; the connection is closed, not used in plaintext";

  struct Case {
    std::string name;
    const Sandbox* server;
    std::string conn;  // empty: the server's own
    bool requireSecure;
    std::vector<std::string> args;
    std::string login;  // the LOGIN line when refused; empty when it connects
    bool tls;           // connects over TLS
    bool hint;
    std::string version;    // the JSON's tls_version "/" tls_cipher, when they matter
    std::string checkLine;  // check=1's TLS line, when it matters
  } cases[] = {
      {"disabled_against_require_secure_transport", &tls, "", true, {"ssl_mode=DISABLED"},
       "LOGIN-01045 : Access denied for user 'tideload'@'127.0.0.1' (using password: YES)", false, true, "",
       "  TLS       DISABLED: plaintext"},
      {"preferred_against_require_secure_transport", &tls, "", true, {}, "", true, false, "", ""},
      {"required", &tls, "", false, {"ssl_mode=REQUIRED"}, "", true, false, "",
       "  TLS       REQUIRED: TLS or no connection; the server's certificate is not checked"},
      {"required_tls12_cipher", &tls, "", false,
       {"ssl_mode=REQUIRED", "tls_version=TLSv1.2", "ssl_cipher=ECDHE-ECDSA-AES128-GCM-SHA256"}, "", true, false,
       "TLSv1.2/ECDHE-ECDSA-AES128-GCM-SHA256", ""},
      {"verify_identity_capath", &tls, "", false, {"ssl_mode=VERIFY_IDENTITY", "ssl_capath=" + tlsFile("capath")}, "",
       true, false, "", ""},
      {"verify_ca_right_ca", &tls, "", false, {"ssl_mode=VERIFY_CA", ca}, "", true, false, "",
       "  TLS       VERIFY_CA: TLS or no connection; the chain is checked against the CA, the host name is not"},
      {"verify_ca_through_a_name_not_in_the_certificate", &tls, connOf(tls, tls.user, tls.password, "127.1"), false,
       {"ssl_mode=VERIFY_CA", ca}, "", true, false, "", ""},
      {"verify_ca_wrong_ca", &tls, "", false, {"ssl_mode=VERIFY_CA", "ssl_ca=" + tlsFile("other-ca.pem")},
       "LOGIN-02026 : TLS/SSL error: self-signed certificate in certificate chain", false, false, "", ""},
      {"verify_identity", &tls, "", false, {"ssl_mode=VERIFY_IDENTITY", ca}, "", true, false, "", ""},
      {"verify_identity_through_a_name_not_in_the_certificate", &tls, connOf(tls, tls.user, tls.password, "127.1"),
       false, {"ssl_mode=VERIFY_IDENTITY", ca},
       "LOGIN-02026 : TLS/SSL error: Validation of SSL server certificate failed", false, false, "", ""},
      {"required_against_no_tls", &plain, "", false, {"ssl_mode=REQUIRED"},
       "LOGIN-02026 : ssl_mode=REQUIRED: " + notTaken, false, false, "", ""},
      {"verify_ca_against_no_tls", &plain, "", false, {"ssl_mode=VERIFY_CA", ca},
       "LOGIN-02026 : ssl_mode=VERIFY_CA: " + notTaken, false, false, "", ""},
      {"verify_identity_against_no_tls", &plain, "", false, {"ssl_mode=VERIFY_IDENTITY", ca},
       "LOGIN-02026 : TLS/SSL error: SSL is required, but the server does not support it", false, false, "", ""},
      {"preferred_against_no_tls", &plain, "", false, {"ssl_mode=PREFERRED"}, "", false, false, "",
       "  TLS       PREFERRED: TLS when the server offers it, plaintext otherwise; the server's certificate is not "
       "checked"},
      {"client_certificate", &tls, client, false,
       {"ssl_mode=VERIFY_IDENTITY", ca, "ssl_cert=" + tlsFile("client.pem"), "ssl_key=" + tlsFile("client-key.pem")},
       "", true, false, "", ""},
      {"client_certificate_left_out", &tls, client, false, {"ssl_mode=VERIFY_IDENTITY", ca},
       "LOGIN-01045 : Access denied for user 'tlsclient'@'127.0.0.1' (using password: YES)", false, false, "", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    admin.exec(std::string("set global require_secure_transport = ") + (cs.requireSecure ? "ON" : "OFF"));
    const std::string dir = scratchDir("tls_" + cs.name);
    writeFile(dir + "/case.tl", seenScript(cs.name, "LOOP 2 RECONN ON"));
    std::vector<std::string> args = {"user=" + (cs.conn.empty() ? cs.server->conn : cs.conn), "query=case.tl",
                                     "json=r.json", "report=summary"};
    args.insert(args.end(), cs.args.begin(), cs.args.end());
    RunResult r = runTideload(args, 60, dir);
    ASSERT_FALSE(r.timed_out);
    const Json run = runOf(dir + "/r.json");
    ASSERT_TRUE(run.is_object()) << r.err;
    SqlConn& c = cs.server == &tls ? admin : plainConn;
    if (cs.login.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err.find("LOGIN-"), std::string::npos) << r.err;
      // Both passes, each on a connection of its own, as the mode says.
      EXPECT_EQ(c.number("select count(*) from tls_seen where name = '" + cs.name + "'"), 2);
      EXPECT_EQ(c.number("select count(*) from tls_seen where name = '" + cs.name + "' and cipher <> ''"),
                cs.tls ? 2 : 0);
      if (cs.tls) {
        ASSERT_TRUE(run["tls_cipher"].is_string()) << run.dump();
        EXPECT_EQ(run["tls_cipher"].get<std::string>(),
                  c.scalar("select max(cipher) from tls_seen where name = '" + cs.name + "'"));
        ASSERT_TRUE(run["tls_version"].is_string()) << run.dump();
        EXPECT_EQ(run["tls_version"].get<std::string>().rfind("TLSv1.", 0), 0u) << run.dump();
        if (!cs.version.empty()) {
          EXPECT_EQ(run["tls_version"].get<std::string>() + "/" + run["tls_cipher"].get<std::string>(), cs.version);
        }
      } else {
        EXPECT_TRUE(run["tls_cipher"].is_null()) << run.dump();
        EXPECT_TRUE(run["tls_version"].is_null()) << run.dump();
      }
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(cs.login + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(c.number("select count(*) from tls_seen where name = '" + cs.name + "'"), 0);
      EXPECT_TRUE(run["tls_cipher"].is_null()) << run.dump();
    }
    EXPECT_EQ(r.err.find(hint) != std::string::npos, cs.hint) << r.err;
    EXPECT_EQ(run["command_line"]["ssl_mode"].is_string(), true);
    if (!cs.checkLine.empty()) {
      args.push_back("check=1");
      RunResult chk = runTideload(args, 30, dir);
      EXPECT_EQ(chk.status, 0) << chk.err;
      EXPECT_NE(chk.out.find("\n" + cs.checkLine + "\n"), std::string::npos) << chk.out;
    }
  }
}

// The server dies under a run that requires a verified TLS connection and
// comes back: the worker says why it reconnects, and the new connection
// is TLS again, as the rows written after the restart show.
TEST(Tls, ReconnectAfterARestartKeepsTls) {
  const Sandbox& sb = tlsSandbox();
  {
    SqlConn c("", &sb);
    c.exec("drop table if exists tls_restart");
    c.exec("create table tls_restart (id int auto_increment primary key, cipher varchar(128))");
  }
  const std::string dir = scratchDir("tls_restart");
  writeFile(dir + "/case.tl",
            "OPTION WAIT 20 LOG w_%P.log\nBEGIN\ninsert into tls_restart(cipher) select variable_value from "
            "information_schema.session_status where variable_name = 'Ssl_cipher';\nEND\n");
  TideloadProcess run({"user=" + sb.conn, "query=case.tl", "time=120", "ssl_mode=VERIFY_IDENTITY",
                       "ssl_ca=" + tlsFile("ca.pem")},
                      dir);
  auto log = [&] { return readFile(dir + "/w_00001.log"); };
  {
    SqlConn c("", &sb);
    ASSERT_TRUE(waitUntil([&] { return c.number("select count(*) from tls_restart") > 0 || run.ended(); }, 60) &&
                !run.ended())
        << run.err();
  }
  const int pid = serverPid(sb);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return processGone(pid); }, 10));
  ASSERT_TRUE(waitUntil([&] { return log().find("RECON-") != std::string::npos || run.ended(); }, 60) &&
              !run.ended())
      << log() << run.err();
  ASSERT_TRUE(restartServer(sb));
  SqlConn c("", &sb);
  const long long before = c.number("select coalesce(max(id), 0) from tls_restart");
  ASSERT_TRUE(waitUntil(
      [&] { return c.number("select count(*) from tls_restart where id > " + std::to_string(before)) > 0 || run.ended(); },
      60))
      << log() << run.err();
  run.signal(SIGINT);
  RunResult r = run.wait(90);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(countOccurrences(log(), "RECON-"), 1) << log();
  EXPECT_GT(c.number("select count(*) from tls_restart where id > " + std::to_string(before)), 0);
  // Every row, before and after the restart, came over TLS.
  EXPECT_EQ(c.number("select count(*) from tls_restart where cipher = '' or cipher is null"), 0);
}

// Where the password comes from: the connection string, then MYSQL_PWD,
// then the option file; and with neither defaults_file= nor defaults_group=
// no option file is read, ~/.my.cnf included.
TEST(OptionFiles, ConnectionStringThenMysqlPwdThenTheFile) {
  const Sandbox& sb = sandbox();
  const std::string right = sb.password, wrong = "not-the-password";
  const std::string hostPart = "@127.0.0.1:" + std::to_string(sb.port) + ":" + sb.db;
  const std::string dir = scratchDir("optionfiles");
  writeFile(dir + "/case.tl", "OPTION LOOP 1\nBEGIN\nselect 1;\nEND\n");
  auto cnf = [](const std::string& group, const std::string& body) { return "[" + group + "]\n" + body; };

  struct Case {
    std::string name;
    std::string connstr;     // user=
    std::string mysqlPwd;    // MYSQL_PWD; "-" for unset
    std::string file;        // the option file's text (at dir/my.cnf and at $HOME/.my.cnf)
    std::string option;      // defaults_file=/defaults_group= or nothing
    std::string login;       // the LOGIN line when refused
  } cases[] = {
      {"file_password", sb.user + hostPart, "-", cnf("client", "password=" + right + "\n"),
       "defaults_file=" + dir + "/my.cnf", ""},
      {"file_not_read_without_the_option", sb.user + hostPart, "-", cnf("client", "password=" + right + "\n"), "",
       "LOGIN-01045 : Access denied for user 'tideload'@'127.0.0.1' (using password: NO)"},
      {"home_file_with_its_group", sb.user + hostPart, "-", cnf("tideload", "password=" + right + "\n"),
       "defaults_group=tideload", ""},
      {"home_file_other_group_unread", sb.user + hostPart, "-", cnf("othertool", "password=" + right + "\n"),
       "defaults_group=tideload",
       "LOGIN-01045 : Access denied for user 'tideload'@'127.0.0.1' (using password: NO)"},
      {"mysql_pwd_over_file", sb.user + hostPart, right, cnf("client", "password=" + wrong + "\n"),
       "defaults_file=" + dir + "/my.cnf", ""},
      {"mysql_pwd_over_file_wrong", sb.user + hostPart, wrong, cnf("client", "password=" + right + "\n"),
       "defaults_file=" + dir + "/my.cnf",
       "LOGIN-01045 : Access denied for user 'tideload'@'127.0.0.1' (using password: YES)"},
      {"string_over_both", sb.user + "/" + right + hostPart, wrong, cnf("client", "password=" + wrong + "\n"),
       "defaults_file=" + dir + "/my.cnf", ""},
      {"string_over_both_wrong", sb.user + "/" + wrong + hostPart, right, cnf("client", "password=" + right + "\n"),
       "defaults_file=" + dir + "/my.cnf",
       "LOGIN-01045 : Access denied for user 'tideload'@'127.0.0.1' (using password: YES)"},
      {"empty_password_is_a_password", sb.user + "/" + hostPart, "-", cnf("client", "password=" + right + "\n"),
       "defaults_file=" + dir + "/my.cnf",
       "LOGIN-01045 : Access denied for user 'tideload'@'127.0.0.1' (using password: NO)"},
      {"everything_from_the_file", "@", "-",
       cnf("client", "user=" + sb.user + "\npassword=" + right + "\nhost=127.0.0.1\nport=" +
                         std::to_string(sb.port) + "\ndatabase=" + sb.db + "\n"),
       "defaults_file=" + dir + "/my.cnf", ""},
      {"tls_in_the_file_is_refused", sb.user + hostPart, right,
       cnf("client", "ssl-ca=" + dir + "/my.cnf\n"), "defaults_file=" + dir + "/my.cnf",
       "LOGIN-02026 : an option file sets ssl-ca: TLS is set with tideload's keywords only"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    writeFile(dir + "/my.cnf", cs.file);
    writeFile(dir + "/.my.cnf", cs.file);
    std::vector<std::string> env = {"HOME=" + dir};
    if (cs.mysqlPwd != "-") env.push_back("MYSQL_PWD=" + cs.mysqlPwd);
    std::vector<std::string> args = {"user=" + cs.connstr, "query=case.tl", "report=summary"};
    if (!cs.option.empty()) args.push_back(cs.option);
    RunResult r = runTideload(args, 60, dir, 0, 0, env);
    ASSERT_FALSE(r.timed_out);
    if (cs.login.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(cs.login + "\n"), std::string::npos) << r.err;
    }
    // No password, from wherever it came, is ever written.
    EXPECT_EQ(r.out.find(right), std::string::npos);
    EXPECT_EQ(r.err.find(right), std::string::npos);
  }
}

// A user of the ed25519 plugin connects, with the plugin named or not; a
// wrong password is still refused.
TEST(Authentication, Ed25519User) {
  const Sandbox& sb = sandbox();
  SqlConn admin;
  if (admin.number("select count(*) from information_schema.plugins where plugin_name = 'ed25519'") == 0)
    admin.exec("install soname 'auth_ed25519'");
  admin.exec("drop user if exists 'tl_ed'@'127.0.0.1'");
  admin.exec("create user 'tl_ed'@'127.0.0.1' identified via ed25519 using password('Ed-Pass-1')");
  admin.exec("grant select on " + sb.db + ".* to 'tl_ed'@'127.0.0.1'");
  RunResult dirOut = runShell("mariadb_config --plugindir");
  std::string pluginDir = dirOut.out.substr(0, dirOut.out.find('\n'));
  const std::string dir = scratchDir("ed25519");
  writeFile(dir + "/case.tl", "OPTION LOOP 1\nBEGIN\nselect current_user();\nEND\n");

  struct Case {
    std::string name;
    std::string password;
    std::vector<std::string> args;
    std::string login;
  } cases[] = {
      {"plain", "Ed-Pass-1", {}, ""},
      {"plugin_named", "Ed-Pass-1", {"default_auth=client_ed25519", "plugin_dir=" + pluginDir}, ""},
      {"wrong_password", "Ed-Pass-2", {"default_auth=client_ed25519"},
       "LOGIN-01045 : Access denied for user 'tl_ed'@'127.0.0.1' (using password: YES)"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::string> args = {"user=" + connOf(sb, "tl_ed", cs.password), "query=case.tl", "report=summary"};
    args.insert(args.end(), cs.args.begin(), cs.args.end());
    RunResult r = runTideload(args, 60, dir);
    ASSERT_FALSE(r.timed_out);
    if (cs.login.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(cs.login + "\n"), std::string::npos) << r.err;
    }
  }
}
