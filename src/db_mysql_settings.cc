// How connections are made besides their connection string: TLS and its
// modes, option files, the authentication plugin. The client library asks
// for TLS as soon as any TLS option is set, but carries on in plaintext when
// the server has none unless it also checks the host name; so every option
// is set explicitly here, and the modes that require TLS are checked after
// the login, before the session is used.
#include <dirent.h>
#include <errmsg.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db_mysql_impl.h"

namespace {

struct ModeName {
  SslMode mode;
  const char* name;
};
constexpr ModeName kModes[] = {{SslMode::Disabled, "DISABLED"},
                               {SslMode::Preferred, "PREFERRED"},
                               {SslMode::Required, "REQUIRED"},
                               {SslMode::VerifyCa, "VERIFY_CA"},
                               {SslMode::VerifyIdentity, "VERIFY_IDENTITY"}};

struct IsolationName {
  DbIsolation level;
  const char* name;  // as the server writes it
};
constexpr IsolationName kIsolations[] = {{DbIsolation::ReadUncommitted, "READ-UNCOMMITTED"},
                                         {DbIsolation::ReadCommitted, "READ-COMMITTED"},
                                         {DbIsolation::RepeatableRead, "REPEATABLE-READ"},
                                         {DbIsolation::Serializable, "SERIALIZABLE"},
                                         {DbIsolation::Server, "server"}};

bool requiresTls(SslMode m) {
  return m == SslMode::Required || m == SslMode::VerifyCa || m == SslMode::VerifyIdentity;
}

// A file the library will read: it must open for reading and be a file.
// The reason names the keyword and the file.
bool readableFile(const char* keyword, const char* path, char* why, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(why, size, "cannot read %s file '%s': %s", keyword, path, strerror(errno));
    return false;
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  if (!regular) snprintf(why, size, "cannot read %s file '%s': %s", keyword, path, strerror(EISDIR));
  return regular;
}

bool readableDir(const char* keyword, const char* path, char* why, size_t size) {
  DIR* d = opendir(path);
  if (!d) {
    snprintf(why, size, "cannot read %s directory '%s': %s", keyword, path, strerror(errno));
    return false;
  }
  closedir(d);
  return true;
}

// An option of the handle as text; null when it is not set.
const char* optionText(MYSQL* conn, mysql_option opt) {
  const char* v = nullptr;
  if (mysql_get_optionv(conn, opt, &v) != 0) return nullptr;
  return v && v[0] ? v : nullptr;
}

bool sameText(const char* effective, const char* wanted) {
  return strcmp(effective ? effective : "", wanted) == 0;
}

}  // namespace

DbIsolation db_isolation(const char* text, size_t len) {
  for (const IsolationName& l : kIsolations) {
    if (strlen(l.name) != len) continue;
    size_t i = 0;
    for (; i < len; i++) {
      const char c = text[i] == '_' || text[i] == ' ' ? '-' : text[i];
      if (std::toupper(static_cast<unsigned char>(c)) != std::toupper(static_cast<unsigned char>(l.name[i]))) break;
    }
    if (i == len) return l.level;
  }
  return DbIsolation::Invalid;
}

const char* db_isolation_name(DbIsolation level) {
  for (const IsolationName& l : kIsolations)
    if (l.level == level) return l.name;
  return "(not a level)";
}

SslMode db_ssl_mode(const char* text, size_t len) {
  for (const ModeName& m : kModes)
    if (strlen(m.name) == len && strncasecmp(text, m.name, len) == 0) return m.mode;
  return SslMode::Invalid;
}

const char* db_ssl_mode_name(SslMode mode) {
  for (const ModeName& m : kModes)
    if (m.mode == mode) return m.name;
  return "invalid";
}

bool db_reads_option_files(const DBCONNSETTINGS& s) { return s.defaults_file[0] || s.defaults_group[0]; }

const DBCONNSETTINGS& db_default_settings() {
  static const DBCONNSETTINGS defaults{};
  return defaults;
}

DbStatus db_mysql_check_settings(const DBCONNSETTINGS& s, char* why, size_t size) {
  if (s.isolation == DbIsolation::Invalid) {
    snprintf(why, size,
             "isolation=%s is not READ-UNCOMMITTED, READ-COMMITTED, REPEATABLE-READ, SERIALIZABLE or server",
             s.isolation_text);
    return DbStatus::Refused;
  }
  if (s.ssl_mode == SslMode::Invalid) {
    snprintf(why, size, "ssl_mode=%s is not DISABLED, PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY",
             s.ssl_mode_text);
    return DbStatus::Refused;
  }
  const struct {
    const char* keyword;
    const char* value;
  } tlsKeywords[] = {{"ssl_ca", s.ssl_ca},         {"ssl_capath", s.ssl_capath}, {"ssl_cert", s.ssl_cert},
                     {"ssl_key", s.ssl_key},       {"ssl_cipher", s.ssl_cipher}, {"tls_version", s.tls_version}};
  if (s.ssl_mode == SslMode::Disabled) {
    // A TLS setting with TLS off is a contradiction, not something to drop quietly.
    for (const auto& k : tlsKeywords)
      if (k.value[0]) {
        snprintf(why, size, "%s= is given with ssl_mode=DISABLED, which uses no TLS", k.keyword);
        return DbStatus::Refused;
      }
  }
  if ((s.ssl_mode == SslMode::VerifyCa || s.ssl_mode == SslMode::VerifyIdentity) && !s.ssl_ca[0] &&
      !s.ssl_capath[0]) {
    snprintf(why, size, "ssl_mode=%s needs ssl_ca= or ssl_capath= (the CA certificates the server's certificate is checked against)",
             db_ssl_mode_name(s.ssl_mode));
    return DbStatus::Refused;
  }
  if (s.ssl_cert[0] && !s.ssl_key[0]) {
    snprintf(why, size, "ssl_cert file '%s' is given without ssl_key= (its private key)", s.ssl_cert);
    return DbStatus::Refused;
  }
  if (s.ssl_key[0] && !s.ssl_cert[0]) {
    snprintf(why, size, "ssl_key file '%s' is given without ssl_cert= (its certificate)", s.ssl_key);
    return DbStatus::Refused;
  }
  if (s.ssl_ca[0] && !readableFile("ssl_ca", s.ssl_ca, why, size)) return DbStatus::Refused;
  if (s.ssl_cert[0] && !readableFile("ssl_cert", s.ssl_cert, why, size)) return DbStatus::Refused;
  if (s.ssl_key[0] && !readableFile("ssl_key", s.ssl_key, why, size)) return DbStatus::Refused;
  if (s.ssl_capath[0] && !readableDir("ssl_capath", s.ssl_capath, why, size)) return DbStatus::Refused;
  if (s.defaults_file[0] && !readableFile("option", s.defaults_file, why, size)) return DbStatus::Refused;
  if (s.plugin_dir[0] && !readableDir("plugin_dir", s.plugin_dir, why, size)) return DbStatus::Refused;
  return DbStatus::Ok;
}

void db_mysql_apply_settings(MYSQL* conn, const DBCONNSETTINGS& s) {
  const my_bool off = 0, on = 1;
  const bool tls = s.ssl_mode != SslMode::Disabled;
  auto text = [tls](const char* v) -> const char* { return tls && v[0] ? v : nullptr; };
  // ENFORCE asks for TLS when the server offers it (and carries on without
  // it otherwise); VERIFY_SERVER_CERT checks the host name, and with it the
  // library also refuses a server without TLS.
  mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, tls ? &on : &off);
  mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, s.ssl_mode == SslMode::VerifyIdentity ? &on : &off);
  mysql_optionsv(conn, MYSQL_OPT_SSL_CA, text(s.ssl_ca));
  mysql_optionsv(conn, MYSQL_OPT_SSL_CAPATH, text(s.ssl_capath));
  mysql_optionsv(conn, MYSQL_OPT_SSL_CERT, text(s.ssl_cert));
  mysql_optionsv(conn, MYSQL_OPT_SSL_KEY, text(s.ssl_key));
  mysql_optionsv(conn, MYSQL_OPT_SSL_CIPHER, text(s.ssl_cipher));
  if (tls && s.tls_version[0]) mysql_optionsv(conn, MARIADB_OPT_TLS_VERSION, s.tls_version);
  if (s.default_auth[0]) mysql_optionsv(conn, MYSQL_DEFAULT_AUTH, s.default_auth);
  if (s.plugin_dir[0]) mysql_optionsv(conn, MYSQL_PLUGIN_DIR, s.plugin_dir);
  // Read by the library when it connects, in this order of precedence below
  // the arguments of the connect.
  if (s.defaults_file[0]) mysql_optionsv(conn, MYSQL_READ_DEFAULT_FILE, s.defaults_file);
  if (s.defaults_group[0]) mysql_optionsv(conn, MYSQL_READ_DEFAULT_GROUP, s.defaults_group);
}

DbStatus db_mysql_check_negotiated(MYSQL* conn, const DBCONNSETTINGS& s, DBCONNERROR* err) {
  auto refuse = [err](const char* what, const char* name) {
    if (!err) return DbStatus::Refused;
    err->errcode = CR_SSL_CONNECTION_ERROR;
    snprintf(err->errmsg, sizeof err->errmsg, what, name);
    return DbStatus::Refused;
  };
  // An option file is read when the library connects, after tideload set
  // its options: a TLS setting in it would replace tideload's.
  if (db_reads_option_files(s) && s.ssl_mode != SslMode::Disabled) {
    my_bool verify = 0;
    mysql_get_optionv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if ((verify != 0) != (s.ssl_mode == SslMode::VerifyIdentity))
      return refuse("an option file sets ssl-verify-server-cert against ssl_mode=%s: TLS is set with tideload's "
                    "keywords only",
                    db_ssl_mode_name(s.ssl_mode));
    const struct {
      mysql_option opt;
      const char* file_name;
      const char* wanted;
    } texts[] = {{MYSQL_OPT_SSL_CA, "ssl-ca", s.ssl_ca},         {MYSQL_OPT_SSL_CAPATH, "ssl-capath", s.ssl_capath},
                 {MYSQL_OPT_SSL_CERT, "ssl-cert", s.ssl_cert},   {MYSQL_OPT_SSL_KEY, "ssl-key", s.ssl_key},
                 {MYSQL_OPT_SSL_CIPHER, "ssl-cipher", s.ssl_cipher}};
    for (const auto& t : texts)
      if (!sameText(optionText(conn, t.opt), t.wanted))
        return refuse("an option file sets %s: TLS is set with tideload's keywords only", t.file_name);
  }
  if (requiresTls(s.ssl_mode) && !mysql_get_ssl_cipher(conn))
    return refuse("ssl_mode=%s: the server did not take TLS; the connection is closed, not used in plaintext",
                  db_ssl_mode_name(s.ssl_mode));
  return DbStatus::Ok;
}

DBTLSINFO db_mysql_tls(const MYDATABASE* db) {
  DBTLSINFO info{};
  if (!db || !db->conn) return info;
  const char* cipher = mysql_get_ssl_cipher(db->conn);
  if (!cipher) return info;
  snprintf(info.cipher, sizeof info.cipher, "%s", cipher);
  const char* version = nullptr;
  if (mariadb_get_infov(db->conn, MARIADB_CONNECTION_TLS_VERSION, &version) == 0 && version)
    snprintf(info.version, sizeof info.version, "%s", version);
  return info;
}
