// The documents and the shell completion against the program: every place
// that lists the command-line keywords lists the same ones, the manual page
// renders cleanly, the completion completes, and --version answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "options.h"

namespace {

using Words = std::set<std::string>;

std::string envDir(const char* name) {
  const char* d = std::getenv(name);
  return d ? d : "";
}
std::string buildDir() { return envDir("TIDELOAD_BUILD_DIR"); }
std::string completionFile() { return sourceDir() + "/packaging/tideload.bash-completion"; }

// Quotes a text for /bin/sh.
std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The first cells of the first table under `heading` in a Markdown file.
Words tableKeywords(const std::string& path, const std::string& heading) {
  Words words;
  std::vector<std::string> lines = splitLines(readFile(path));
  auto at = std::find(lines.begin(), lines.end(), heading);
  if (at == lines.end()) return words;
  bool inTable = false;
  static const std::regex row(R"(^\| `([a-z_]+)` \|)");
  for (auto it = at + 1; it != lines.end(); ++it) {
    if (it->rfind("|", 0) != 0) {
      if (inTable) break;
      if (it->rfind("#", 0) == 0) break;
      continue;
    }
    inTable = true;
    std::smatch m;
    if (std::regex_search(*it, m, row)) words.insert(m[1]);
  }
  return words;
}

Words usageKeywords() {
  char path[] = "/tmp/tideload-usage-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w+");
  printUsage(f, "ONE", "TWO");
  fclose(f);
  std::string usage = readFile(path);
  unlink(path);
  Words words;
  static const std::regex line(R"(^   ([a-z_]+) *= )");
  for (const std::string& l : splitLines(usage)) {
    std::smatch m;
    if (std::regex_search(l, m, line)) words.insert(m[1]);
  }
  return words;
}

// The terms of the OPTIONS section of the built manual page, font changes
// taken out.
Words manPageKeywords() {
  Words words;
  std::vector<std::string> lines = splitLines(readFile(buildDir() + "/man/tideload.1"));
  static const std::regex font(R"(\\f(\[[^\]]*\]|\(..|.))");
  bool inOptions = false;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind(".SH", 0) == 0) inOptions = lines[i].find("OPTIONS") != std::string::npos;
    if (inOptions && lines[i] == ".TP" && i + 1 < lines.size())
      words.insert(std::regex_replace(lines[i + 1], font, ""));
  }
  return words;
}

// What the completion offers for the words of a command line as bash splits
// them (the last one being completed), run in `cwd`, with `path` first in
// PATH when given.
std::vector<std::string> complete(const std::vector<std::string>& words, const std::string& cwd = ".",
                                  const std::string& path = "") {
  std::string array;
  for (const auto& w : words) array += " " + shellQuoted(w);
  std::string script = (path.empty() ? "" : "PATH=" + shellQuoted(path) + ":$PATH; ") + "source " +
                       shellQuoted(completionFile()) + "; COMP_WORDS=(" + array +
                       "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                       "; _tideload; printf '%s\\n' \"${COMPREPLY[@]}\"";
  RunResult r = runShell("cd " + shellQuoted(cwd) + " && bash -c " + shellQuoted(script) + " 2>&1");
  std::vector<std::string> replies;
  for (const auto& l : splitLines(r.out))
    if (!l.empty()) replies.push_back(l);
  std::sort(replies.begin(), replies.end());
  return replies;
}

Words completedKeywords() {
  Words words;
  for (const std::string& w : complete({"tideload", ""}))
    if (!w.empty() && w.back() == '=') words.insert(w.substr(0, w.size() - 1));
  return words;
}

std::string listed(const Words& w) {
  std::string s;
  for (const auto& x : w) s += " " + x;
  return s.empty() ? " (none)" : s;
}

// The differences between the program's keywords and a document's.
std::string differences(const Words& program, const Words& other) {
  Words missing, extra;
  std::set_difference(program.begin(), program.end(), other.begin(), other.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(other.begin(), other.end(), program.begin(), program.end(),
                      std::inserter(extra, extra.end()));
  if (missing.empty() && extra.empty()) return "";
  return "missing:" + listed(missing) + "; not a keyword:" + listed(extra);
}

}  // namespace

// A keyword added to the program has to be added to every place that lists
// them, and one taken away from all of them.
TEST(Docs, EveryListOfKeywordsIsTheProgramsList) {
  ASSERT_FALSE(sourceDir().empty());
  ASSERT_FALSE(buildDir().empty());
  Words program;
  for (const char* kw : commandKeywords()) {
    std::string arg = std::string(kw) + "=1";
    CMDOPTIONS o{};
    resetCommandOptions(&o);
    EXPECT_EQ(parseCommandOption(&o, arg.data()), 1) << kw << " is listed but not taken";
    program.insert(kw);
  }
  ASSERT_GE(program.size(), 15u);

  // The usage text keeps its lines: version= is the one keyword it does not
  // name (--version is said in the manual page and the reference).
  Words usageExpected = program;
  usageExpected.erase("version");
  EXPECT_EQ(differences(usageExpected, usageKeywords()), "") << "the usage text";
  EXPECT_EQ(differences(program, tableKeywords(sourceDir() + "/docs/reference.md", "## Command line")), "")
      << "docs/reference.md, ## Command line";
  EXPECT_EQ(differences(program, tableKeywords(sourceDir() + "/README.md", "## Command line")), "")
      << "README.md, ## Command line";
  EXPECT_EQ(differences(program, manPageKeywords()), "") << "the manual page's OPTIONS (build/man/tideload.1)";
  EXPECT_EQ(differences(program, completedKeywords()), "") << completionFile();
}

// The completion, whether '=' breaks words (bash's default: "query" "="
// "ord") or not ("query=ord").
TEST(Docs, CompletionCompletesKeywordsFilesAndValues) {
  std::string dir = scratchDir("files");
  writeFile(dir + "/orders.tl", "");
  writeFile(dir + "/other.dat", "");
  using V = std::vector<std::string>;
  struct Case {
    V words;
    V want;
  } cases[] = {
      {{"tideload", "deg"}, {"degree="}},
      {{"tideload", "DEG"}, {"degree="}},
      {{"tideload", "c"}, {"charset=", "check=", "connect_timeout="}},
      {{"tideload", "--v"}, {"--version"}},
      {{"tideload", "nothing"}, {}},
      {{"tideload", "query", "=", "ord"}, {"orders.tl"}},
      {{"tideload", "query", "=", ""}, {"orders.tl", "other.dat"}},
      {{"tideload", "query", "="}, {"orders.tl", "other.dat"}},
      {{"tideload", "data", "=", "o"}, {"orders.tl", "other.dat"}},
      {{"tideload", "json", "=", "ot"}, {"other.dat"}},
      {{"tideload", "check", "="}, {"0", "1"}},
      {{"tideload", "strict", "=", "1"}, {"1"}},
      {{"tideload", "version", "="}, {"1"}},
      {{"tideload", "degree", "=", ""}, {}},
      {{"tideload", "query=ord"}, {"query=orders.tl"}},
      {{"tideload", "check="}, {"check=0", "check=1"}},
      {{"tideload", "user=x", "deg"}, {"degree="}},
      {{"tideload", "ssl_"}, {"ssl_ca=", "ssl_capath=", "ssl_cert=", "ssl_cipher=", "ssl_key=", "ssl_mode="}},
      {{"tideload", "ssl_mode", "=", "V"}, {"VERIFY_CA", "VERIFY_IDENTITY"}},
      {{"tideload", "ssl_ca=ot"}, {"ssl_ca=other.dat"}},
      {{"tideload", "defaults_file", "=", "or"}, {"orders.tl"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(complete(c.words, dir), c.want) << shown;
  }
  // After query=, the names of the workloads of the tideload on PATH too:
  // an installed one's share/tideload/workloads, a build's workloads.
  const std::string installed = scratchDir("prefix");
  std::filesystem::create_directories(installed + "/bin");
  std::filesystem::create_directories(installed + "/share/tideload/workloads");
  writeFile(installed + "/bin/tideload", "#!/bin/sh\n");
  std::filesystem::permissions(installed + "/bin/tideload", std::filesystem::perms::owner_all);
  writeFile(installed + "/share/tideload/workloads/oltp_read_write.tl", "");
  writeFile(installed + "/share/tideload/workloads/oltp_insert.tl", "");
  EXPECT_EQ(complete({"tideload", "query", "=", "o"}, dir, installed + "/bin"),
            (V{"oltp_insert", "oltp_read_write", "orders.tl", "other.dat"}));
  EXPECT_EQ(complete({"tideload", "query=oltp_r"}, dir, installed + "/bin"), (V{"query=oltp_read_write"}));
  EXPECT_EQ(complete({"tideload", "data", "=", "o"}, dir, installed + "/bin"), (V{"orders.tl", "other.dat"}));
  EXPECT_EQ(complete({"tideload", "query", "=", "oltp_"}, dir, buildDir()),
            (V{"oltp_cleanup", "oltp_insert", "oltp_point_select", "oltp_prepare", "oltp_read_only",
               "oltp_read_write", "oltp_write_only"}));
  EXPECT_EQ(complete({"tideload", "isolation", "=", "RE"}, dir), (V{"READ-COMMITTED", "READ-UNCOMMITTED",
                                                                      "REPEATABLE-READ"}));
}

// The manual pages render without a warning from man, and the tideload page
// has the sections a reader looks for.
TEST(Docs, ManualPagesRenderCleanly) {
  if (runShell("command -v man >/dev/null").status != 0) GTEST_SKIP() << "man (man-db) is not installed";
  for (const char* page : {"tideload.1", "tideload-plot.1"}) {
    std::string path = buildDir() + "/man/" + page;
    RunResult r = runShell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + shellQuoted(path) + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.out, "") << page;
  }
  RunResult text = runShell("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + shellQuoted(buildDir() + "/man/tideload.1") +
                            " 2>/dev/null | col -b");
  const std::string flat = std::regex_replace(text.out, std::regex("\\s+"), " ");
  for (const char* section : {"NAME", "SYNOPSIS", "OPTIONS", "THE SCRIPT", "REPORTS", "EXIT STATUS",
                              "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"})
    EXPECT_NE(text.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  EXPECT_NE(text.out.find("MYSQL_PWD"), std::string::npos);
  // The tables come from docs/reference.md: a default and a unit from each.
  EXPECT_NE(flat.find("degree number of workers. Default: 1. Range, clamp: 1 to 65536"), std::string::npos)
      << "degree, from the reference";
  EXPECT_NE(flat.find("TRANWAIT pause before each commit of the loop. Unit: 100 µs. Default: 0."), std::string::npos)
      << "TRANWAIT, from the reference";
}

// The script in the manual page's examples is one tideload takes without a
// warning.
TEST(Docs, TheManualPagesExampleScriptChecksClean) {
  std::vector<std::string> lines = splitLines(readFile(sourceDir() + "/docs/tideload.1.md"));
  std::string script;
  bool in = false;
  for (const auto& l : lines) {
    if (l == "    OPTION") in = true;
    if (in && l.rfind("    ", 0) != 0) break;
    if (in) script += l.substr(4) + "\n";
  }
  ASSERT_NE(script.find("\nEND\n"), std::string::npos) << script;
  std::string dir = scratchDir("example");
  writeFile(dir + "/orders.tl", script);
  RunResult r = runTideload({"query=orders.tl", "check=1"}, 30, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// --version and version=1: the version, the client library's, TLS; exit 0,
// whatever else the command line holds.
TEST(Docs, VersionSaysTheLibraryAndTls) {
  const std::vector<std::vector<std::string>> argsets = {
      {"--version"},
      {"version=1"},
      {"VERSION = 1"},
      {"query=/nonexistent.tl", "degree=0", "version=1"},
      {"user=u/secret@127.0.0.1:1", "--version", "bogus=3"},
  };
  for (const auto& args : argsets) {
    RunResult r = runTideload(args, 30);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "tideload " TIDELOAD_VERSION);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(client library: .+ [0-9]+\.[0-9]+\.[0-9]+.*)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(TLS: (yes, .+|no))"))) << lines[2];
  }
  // version=0 is no request: without a script it is the usage, as before.
  RunResult usage = runTideload({"version=0"}, 30);
  EXPECT_EQ(usage.status, 1);
  EXPECT_NE(usage.out.find("Usage: tideload keyword=value"), std::string::npos);
}
