// The floor of a client's cost: the least a program can do per point
// select with the client library. Every thread connects, prepares the
// statement once, then for the run time binds a uniform random key,
// executes, fetches the row and reads the clock twice (as a load driver
// that times every statement must). Nothing else: no variables, no reports.
//
//   build/floor HOST PORT USER DATABASE THREADS SECONDS ROWS [text]
//
// The password comes from MYSQL_PWD. With `text` the statement is sent as
// text (mysql_real_query and a streamed result) instead of prepared. With
// FLOOR_TLS=1 in the environment every connection is TLS (refused without).
// Prints "statements N seconds S" on standard output; a failure is said on
// standard error with status 1.
#include <mysql.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

struct Settings {
  const char* host;
  unsigned port;
  const char* user;
  const char* db;
  int threads;
  double seconds;
  uint32_t rows;
  bool text;
};

std::atomic<bool> failed{false};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void fail(MYSQL* m, const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, m ? mysql_error(m) : "out of memory");
  failed = true;
}

// One thread's loop; returns the statements it ran.
uint64_t run(const Settings& s, uint64_t seed) {
  MYSQL* m = mysql_init(nullptr);
  const char* tls = getenv("FLOOR_TLS");
  if (m && tls && strcmp(tls, "1") == 0) {
    const my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  }
  if (!m || !mysql_real_connect(m, s.host, s.user, getenv("MYSQL_PWD"), s.db, s.port, nullptr, 0)) {
    fail(m, "connect");
    if (m) mysql_close(m);
    return 0;
  }
  if (tls && strcmp(tls, "1") == 0 && !mysql_get_ssl_cipher(m)) {
    fprintf(stderr, "floor: connect: the server did not take TLS\n");
    failed = true;
    mysql_close(m);
    return 0;
  }
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;  // xorshift64*
  auto key = [&] {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return static_cast<int32_t>(1 + ((x * 0x2545F4914F6CDD1Dull) >> 32) % s.rows);
  };
  uint64_t n = 0;
  struct timespec t0, t1;
  const double end = now() + s.seconds;
  if (s.text) {
    char sql[128];
    while (now() < end) {
      int len = snprintf(sql, sizeof sql, "SELECT c FROM sbtest1 WHERE id=%d", key());
      clock_gettime(CLOCK_MONOTONIC, &t0);
      if (mysql_real_query(m, sql, static_cast<unsigned long>(len)) != 0) return fail(m, "query"), n;
      MYSQL_RES* r = mysql_use_result(m);
      if (!r) return fail(m, "result"), n;
      while (mysql_fetch_row(r)) {
      }
      mysql_free_result(r);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      n++;
    }
  } else {
    const char* sql = "SELECT c FROM sbtest1 WHERE id=?";
    MYSQL_STMT* st = mysql_stmt_init(m);
    if (!st || mysql_stmt_prepare(st, sql, strlen(sql)) != 0) return fail(m, "prepare"), n;
    int32_t id = 0;
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_LONG;
    param.buffer = &id;
    char c[121];
    unsigned long clen = 0;
    MYSQL_BIND result{};
    result.buffer_type = MYSQL_TYPE_STRING;
    result.buffer = c;
    result.buffer_length = sizeof c;
    result.length = &clen;
    if (mysql_stmt_bind_param(st, &param) != 0 || mysql_stmt_bind_result(st, &result) != 0)
      return fail(m, "bind"), n;
    while (now() < end) {
      id = key();
      clock_gettime(CLOCK_MONOTONIC, &t0);
      if (mysql_stmt_execute(st) != 0) return fail(m, "execute"), n;
      while (mysql_stmt_fetch(st) == 0) {
      }
      mysql_stmt_free_result(st);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      n++;
    }
    mysql_stmt_close(st);
  }
  mysql_close(m);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: floor HOST PORT USER DATABASE THREADS SECONDS ROWS [text]\n");
    return 2;
  }
  Settings s{argv[1],
             static_cast<unsigned>(atoi(argv[2])),
             argv[3],
             argv[4],
             atoi(argv[5]),
             atof(argv[6]),
             static_cast<uint32_t>(strtoul(argv[7], nullptr, 10)),
             argc > 8 && strcmp(argv[8], "text") == 0};
  if (s.threads < 1 || s.seconds <= 0 || s.rows < 1) {
    fprintf(stderr, "floor: THREADS, SECONDS and ROWS must be positive\n");
    return 2;
  }
  mysql_library_init(0, nullptr, nullptr);
  std::vector<uint64_t> counts(static_cast<size_t>(s.threads));
  std::vector<std::thread> threads;
  const double start = now();
  for (int i = 0; i < s.threads; i++)
    threads.emplace_back([&, i] {
      mysql_thread_init();
      counts[static_cast<size_t>(i)] = run(s, static_cast<uint64_t>(i) + 1);
      mysql_thread_end();
    });
  uint64_t total = 0;
  for (int i = 0; i < s.threads; i++) {
    threads[static_cast<size_t>(i)].join();
    total += counts[static_cast<size_t>(i)];
  }
  const double elapsed = now() - start;
  mysql_library_end();
  printf("statements %" PRIu64 " seconds %.3f\n", total, elapsed);
  return failed ? 1 : 0;
}
