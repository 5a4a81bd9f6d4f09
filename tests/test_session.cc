// The worker session's files: the log-file name pattern and the files it
// opens, and the reading of the script file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "driver.h"
#include "harness.h"
#include "logfiles.h"
#include "worker.h"

namespace {

std::string expand(const std::string& pattern, int workerid, bool* fits = nullptr) {
  char out[LOG_NAME_MAX + 1 + 16];
  std::memset(out, 0x7f, sizeof out);
  bool ok = expandLogName(pattern.c_str(), workerid, out, LOG_NAME_MAX + 1);
  for (size_t i = LOG_NAME_MAX + 1; i < sizeof out; i++) EXPECT_EQ(out[i], 0x7f) << "written past the bound";
  if (fits) *fits = ok;
  return out;
}

std::string localDate(const char* fmt) {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &lt);
  return buf;
}

}  // namespace

TEST(LogFileName, PatternExpansion) {
  struct Case {
    const char* pattern;
    int workerid;
    std::string want;
  } cases[] = {
      {"worker_%P.log", 3, "worker_00003.log"},
      {"w%p", 65536, "w65536"},
      {"%H.log", 1, "H.log"},
      {"a%%b", 1, "a%b"},
      {"abc%", 1, "abc"},
      {"%x%Z", 1, "xZ"},
      {"plain.log", 7, "plain.log"},
      {"+run.log", 1, "+run.log"},
      {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.pattern, c.workerid), c.want) << c.pattern;

  // Calendar fields; read the date around the call so a midnight cannot fail it.
  std::string before = localDate("%Y%m%d%w");
  std::string got = expand("%Y%M%D%W", 1);
  std::string got2 = expand("%y%m%d%w", 1);
  std::string after = localDate("%Y%m%d%w");
  EXPECT_TRUE(got == before || got == after) << got;
  EXPECT_EQ(got, got2);

  long t0 = time(nullptr);
  long t = std::stol(expand("%T", 1));
  long t2 = std::stol(expand("%t", 1));
  EXPECT_GE(t, t0);
  EXPECT_LE(t2 - t0, 5);
}

TEST(LogFileName, ExpansionIsBoundedAt511) {
  bool fits = false;
  EXPECT_EQ(expand(std::string(511, 'a'), 1, &fits), std::string(511, 'a'));
  EXPECT_TRUE(fits);
  EXPECT_EQ(expand(std::string(600, 'a'), 1, &fits), std::string(511, 'a'));
  EXPECT_FALSE(fits);
  // A pattern whose expanded fields cross the bound: %P gives five characters each.
  std::string p;
  for (int i = 0; i < 120; i++) p += "%P";
  std::string got = expand(p, 42, &fits);
  EXPECT_FALSE(fits);
  EXPECT_EQ(got.size(), 511u);
  EXPECT_EQ(got.substr(0, 10), "0004200042");
  // A name that does not fit opens nothing.
  EXPECT_EQ(openFile(p.c_str(), 1), nullptr);
}

TEST(LogFileName, OpenModes) {
  std::string dir = scratchDir("LogFileName_OpenModes");

  // Plain names are truncated on open.
  std::string plain = dir + "/plain.log";
  writeFile(plain, "old contents\n");
  FILE* f = openFile(plain.c_str(), 1);
  ASSERT_NE(f, nullptr);
  fputs("new\n", f);
  fclose(f);
  EXPECT_EQ(readFile(plain), "new\n");

  // '+' appends to what is there, creating the file when missing.
  std::string pattern = "+" + dir + "/run_%P.log";
  std::string named = dir + "/run_00002.log";
  for (const char* line : {"one\n", "two\n"}) {
    FILE* a = openFile(pattern.c_str(), 2);
    ASSERT_NE(a, nullptr);
    fputs(line, a);
    fclose(a);
  }
  EXPECT_EQ(readFile(named), "one\ntwo\n");

  // Two streams on the same plain name: every line lands at the end, none is overwritten.
  std::string shared = dir + "/shared.log";
  FILE* w1 = openFile(shared.c_str(), 1);
  FILE* w2 = openFile(shared.c_str(), 2);
  ASSERT_NE(w1, nullptr);
  ASSERT_NE(w2, nullptr);
  fputs("worker 1 line A\n", w1);
  fflush(w1);
  fputs("worker 2 line A\n", w2);
  fflush(w2);
  fputs("worker 1 line B\n", w1);
  fflush(w1);
  fclose(w1);
  fclose(w2);
  EXPECT_EQ(readFile(shared), "worker 1 line A\nworker 2 line A\nworker 1 line B\n");

  // A directory that does not exist gives no stream.
  std::string missing = dir + "/no/such/dir/x.log";
  EXPECT_EQ(openFile(missing.c_str(), 1), nullptr);
}

// Workers whose log names expand alike share one stream, opened and emptied
// once, and closed when the last of them lets go; other names get their own.
TEST(LogFileName, WorkersShareTheStreamOfOneName) {
  std::string dir = scratchDir("LogFileName_Shared");
  std::string shared = dir + "/run.log";
  writeFile(shared, "old contents\n");
  FILE* w1 = openLogFile(shared.c_str(), 1);
  ASSERT_NE(w1, nullptr);
  fputs("worker 1\n", w1);
  FILE* w2 = openLogFile(shared.c_str(), 2);
  EXPECT_EQ(w2, w1);  // the same stream: the second open empties nothing
  std::string own = "+" + dir + "/w_%P.log";
  FILE* o1 = openLogFile(own.c_str(), 1);
  FILE* o2 = openLogFile(own.c_str(), 2);
  ASSERT_NE(o1, nullptr);
  ASSERT_NE(o2, nullptr);
  EXPECT_NE(o1, o2);
  EXPECT_NE(o1, w1);
  fputs("worker 2\n", w2);
  closeLogFile(w1);
  fputs("still open\n", w2);  // worker 2 still holds it
  closeLogFile(w2);
  closeLogFile(o1);
  closeLogFile(o2);
  EXPECT_EQ(readFile(shared), "worker 1\nworker 2\nstill open\n");
  // Opened again after the last close: a new stream, emptied again.
  FILE* again = openLogFile(shared.c_str(), 3);
  ASSERT_NE(again, nullptr);
  closeLogFile(again);
  EXPECT_EQ(readFile(shared), "");
}

// ------------------------------------------------------------ script file

TEST(ScriptFile, ReadsUpTo65535BytesAndReportsFailures) {
  std::string dir = scratchDir("ScriptFile_Reads");
  std::vector<char> buf(SCRIPT_BUF_SIZE);

  // A script that does not fit is refused, never cut: a cut could fall
  // inside a statement and run what is left of it.
  std::string fits = dir + "/fits.tl";
  writeFile(fits, std::string(65535, 's'));
  ASSERT_EQ(readScriptFile(fits.c_str(), buf.data(), SCRIPT_BUF_SIZE), 0);
  EXPECT_EQ(std::strlen(buf.data()), 65535u);
  for (size_t size : {65536u, 70000u}) {
    std::string big = dir + "/big.tl";
    writeFile(big, std::string(size, 's'));
    errno = 0;
    EXPECT_EQ(readScriptFile(big.c_str(), buf.data(), SCRIPT_BUF_SIZE), -1) << size;
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(buf[0], '\0');
  }

  std::string small = dir + "/small.tl";
  writeFile(small, "BEGIN select 1; END");
  ASSERT_EQ(readScriptFile(small.c_str(), buf.data(), SCRIPT_BUF_SIZE), 0);
  EXPECT_STREQ(buf.data(), "BEGIN select 1; END");

  std::string empty = dir + "/empty.tl";
  writeFile(empty, "");
  EXPECT_EQ(readScriptFile(empty.c_str(), buf.data(), SCRIPT_BUF_SIZE), 0);
  EXPECT_EQ(buf[0], '\0');

  errno = 0;
  EXPECT_EQ(readScriptFile((dir + "/missing.tl").c_str(), buf.data(), SCRIPT_BUF_SIZE), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(buf[0], '\0');
  errno = 0;
  EXPECT_EQ(readScriptFile(dir.c_str(), buf.data(), SCRIPT_BUF_SIZE), -1);
  EXPECT_EQ(errno, EISDIR);
}

// A UTF-8 byte-order mark before the first word is dropped; the length says
// where the text ends, NUL bytes included, so that one can be found.
TEST(ScriptFile, ByteOrderMarkIsDroppedAndTheLengthKept) {
  std::string dir = scratchDir("ScriptFile_Bom");
  std::vector<char> buf(SCRIPT_BUF_SIZE);
  const struct {
    const char* name;
    std::string content, text;
  } cases[] = {
      {"bom", "\xEF\xBB\xBF" "BEGIN select 1; END", "BEGIN select 1; END"},
      {"bom_only", "\xEF\xBB\xBF", ""},
      {"bom_later", "BEGIN \xEF\xBB\xBF", "BEGIN \xEF\xBB\xBF"},
      {"nul", std::string("BEGIN\ndelete from t\0 where id=2;\n", 33), std::string("BEGIN\ndelete from t\0 where id=2;\n", 33)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name + ".tl";
    writeFile(path, c.content);
    size_t len = 99;
    ASSERT_EQ(readScriptFile(path.c_str(), buf.data(), SCRIPT_BUF_SIZE, &len), 0);
    EXPECT_EQ(std::string(buf.data(), len), c.text);
    EXPECT_EQ(buf[len], '\0');
  }
}

TEST(ScriptFile, FirstNulLine) {
  const struct {
    std::string text;
    uint32_t line;
  } cases[] = {
      {"BEGIN\nselect 1;\n", 0},
      {std::string("\0", 1), 1},
      {std::string("a\nb\n\nc\0d\n", 9), 4},
      {std::string("a\r\nb\0", 5), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(firstNulLine(c.text.data(), c.text.size()), c.line) << c.text.size();
}
