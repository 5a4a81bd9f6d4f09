// The Debian package, built by CPack from this build tree and installed by
// dpkg into a scratch root (tests/package_install.sh): what it holds and
// declares, how its binary is built, and that what it installed runs,
// renders, completes and passes lintian.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The package that tests/package_install.sh built and installed before
// these tests.
struct Package {
  std::string deb;      // the package file
  std::string root;     // the scratch root dpkg installed it into
  std::string failure;  // why there is none
};

const Package& package() {
  static const Package p = [] {
    Package p;
    const char* dir = std::getenv("TIDELOAD_PACKAGE_DIR");
    if (!dir) {
      p.failure = "TIDELOAD_PACKAGE_DIR is not set";
      return p;
    }
    RunResult found = runShell("ls " + shellQuoted(dir) + "/out/tideload_*_amd64.deb 2>/dev/null");
    p.root = std::string(dir) + "/root";
    if (found.out.empty())
      p.failure = std::string("no package in ") + dir + "/out (the package_build test builds it)";
    else if (!std::filesystem::exists(p.root + "/usr/bin/tideload"))
      p.failure = "the package is not installed in " + p.root;
    else
      p.deb = splitLines(found.out)[0];
    return p;
  }();
  return p;
}

#define REQUIRE_PACKAGE() ASSERT_EQ(package().failure, "")

// The package names of a list like Depends: "a (>= 1), b | c" gives a, b, c.
std::set<std::string> packageNames(const std::string& list) {
  std::set<std::string> names;
  std::string item;
  std::istringstream in(list);
  while (std::getline(in, item, ',')) {
    std::istringstream alternatives(item);
    std::string alternative;
    while (std::getline(alternatives, alternative, '|')) {
      std::istringstream words(alternative);
      std::string name;
      if (words >> name) names.insert(name);
    }
  }
  return names;
}

}  // namespace

TEST(Package, HoldsItsFilesAndDeclaresItsDependencies) {
  REQUIRE_PACKAGE();
  RunResult list = runShell("dpkg-deb -c " + shellQuoted(package().deb));
  for (const char* path : {"./usr/bin/tideload", "./usr/bin/tideload-plot", "./usr/share/man/man1/tideload.1.gz",
                           "./usr/share/man/man1/tideload-plot.1.gz",
                           "./usr/share/bash-completion/completions/tideload", "./usr/share/doc/tideload/README.md",
                           "./usr/share/doc/tideload/copyright", "./usr/share/doc/tideload/changelog.gz",
                           "./usr/share/doc/tideload/docs/reference.md", "./usr/share/doc/tideload/docs/results.md",
                           "./usr/share/doc/tideload/examples/orders.tl",
                           "./usr/share/doc/tideload/deploy/grafana/tideload.json"})
    EXPECT_TRUE(contains(list.out, std::string(" ") + path + "\n")) << path << "\n" << list.out;
  EXPECT_TRUE(contains(list.out, "-rwxr-xr-x root/root")) << list.out;

  std::string deb = shellQuoted(package().deb);
  std::string depends = runShell("dpkg-deb -f " + deb + " Depends").out;
  for (const char* lib : {"libc6", "libmariadb3", "libjemalloc2", "libmicrohttpd12", "libstdc++6", "zlib1g"})
    EXPECT_TRUE(contains(depends, lib)) << depends;
  EXPECT_FALSE(contains(depends, "python3")) << "tideload itself does not need python";
  // The packages it depends on are those the README names and those the
  // image installs to run it (scripts/common.sh).
  std::string runtime = runShell("cd " + shellQuoted(sourceDir()) +
                                 " && bash -c '. scripts/common.sh && IFS=, && echo \"${RUNTIME_PACKAGES[*]}\"'")
                            .out;
  EXPECT_EQ(packageNames(depends), packageNames(runtime)) << "RUNTIME_PACKAGES of scripts/common.sh";
  std::string readme = readFile(sourceDir() + "/README.md");
  size_t at = readme.find("It depends on the shared libraries");
  ASSERT_NE(at, std::string::npos) << "README: no list of the package's dependencies";
  at = readme.find('(', at) + 1;
  EXPECT_EQ(packageNames(depends), packageNames(readme.substr(at, readme.find(')', at) - at)))
      << "the README's Install";
  EXPECT_TRUE(contains(runShell("dpkg-deb -f " + deb + " Recommends").out, "python3-matplotlib"));
  EXPECT_EQ(runShell("dpkg-deb -f " + deb + " Version").out, TIDELOAD_VERSION "\n");
  // dpkg recorded it as installed.
  EXPECT_TRUE(contains(runShell("dpkg --root=" + shellQuoted(package().root) + " -s tideload").out,
                       "Status: install ok installed"));
}

// Stripped, without the sections that name the compiler, and built with
// the hardening flags: read-only relocations bound at start, stack
// canaries, checked buffer functions.
TEST(Package, TheBinaryIsStrippedAndHardened) {
  REQUIRE_PACKAGE();
  std::string bin = shellQuoted(package().root + "/usr/bin/tideload");
  std::string sections = runShell("readelf -SW " + bin).out;
  ASSERT_TRUE(contains(sections, ".text")) << sections;
  for (const char* s : {".symtab", ".debug_info", ".debug_line", ".comment"})
    EXPECT_FALSE(contains(sections, std::string(" ") + s + " ")) << s;
  EXPECT_TRUE(contains(runShell("readelf -lW " + bin).out, "GNU_RELRO"));
  EXPECT_TRUE(contains(runShell("readelf -dW " + bin).out, "BIND_NOW"));
  std::string symbols = runShell("readelf --dyn-syms -W " + bin).out;
  EXPECT_TRUE(contains(symbols, "__stack_chk_fail"));
  EXPECT_TRUE(contains(symbols, "__memcpy_chk") || contains(symbols, "__snprintf_chk")) << "no _FORTIFY_SOURCE";
}

TEST(Package, TheInstalledProgramRuns) {
  REQUIRE_PACKAGE();
  std::string bin = package().root + "/usr/bin/tideload";
  RunResult v = runShell("timeout 30 " + shellQuoted(bin) + " --version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(splitLines(v.out).at(0), "tideload " TIDELOAD_VERSION);

  std::string dir = scratchDir("run");
  writeFile(dir + "/one.tl", "OPTION\n  LOOP 3\nBEGIN\n  select 1;\nEND\n");
  RunResult check = runShell("cd " + shellQuoted(dir) + " && timeout 30 " + shellQuoted(bin) +
                             " query=one.tl check=1 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(contains(check.out, "warnings: 0")) << check.out;
  // And against the server, from the packaged binary.
  RunResult run = runShell("cd " + shellQuoted(dir) + " && timeout 60 " + shellQuoted(bin) + " user=" +
                           shellQuoted(sandbox().conn) + " query=one.tl 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.out, "Total tm=")) << run.out;
  // The plot tool is the repository's, and is executable.
  EXPECT_EQ(runShell("cmp " + shellQuoted(package().root + "/usr/bin/tideload-plot") + " " +
                     shellQuoted(std::string(std::getenv("TIDELOAD_SOURCE_DIR")) + "/tools/tideload-plot"))
                .status,
            0);
}

TEST(Package, ManualPagesRenderWithoutWarnings) {
  REQUIRE_PACKAGE();
  for (const char* page : {"tideload.1.gz", "tideload-plot.1.gz"}) {
    std::string path = package().root + "/usr/share/man/man1/" + page;
    RunResult r = runShell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + shellQuoted(path) + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.out, "") << page;
  }
}

// bash-completion finds the installed completion by the command's name, and
// it completes a keyword.
TEST(Package, TheInstalledCompletionCompletes) {
  REQUIRE_PACKAGE();
  std::string share = package().root + "/usr/share";
  std::string script =
      "source /usr/share/bash-completion/bash_completion; XDG_DATA_DIRS=" + shellQuoted(share) +
      "; _completion_loader tideload; complete -p tideload; COMP_WORDS=(tideload deg); COMP_CWORD=1; _tideload; "
      "echo \"reply: ${COMPREPLY[*]}\"";
  RunResult r = runShell("bash -c " + shellQuoted(script) + " 2>&1");
  EXPECT_TRUE(contains(r.out, "complete -F _tideload tideload")) << r.out;
  EXPECT_TRUE(contains(r.out, "reply: degree=\n")) << r.out;
}

TEST(Package, LintianFindsNoErrorOrWarning) {
  REQUIRE_PACKAGE();
  RunResult r = runShell("lintian --display-info " + shellQuoted(package().deb) + " 2>&1");
  std::cout << r.out;
  for (const std::string& line : splitLines(r.out)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
  }
  EXPECT_EQ(r.status, 0) << r.out;
}
