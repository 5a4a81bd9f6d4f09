// The script parser: options, declarations, pre-SQL and statement entries.
// Cases are parsed from literal scripts and checked field by field.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "harness.h"
#include "loop.h"
#include "script.h"
#include "script_params.h"

namespace {

using Case = TestCasePtr;

// Builds a case the way a worker gets one: the script text, the number of workers (degree), this
// worker's 1-based id and a random stream seeded from 1 and that id. The raw TESTCASE is wrapped
// in Case. With the defaults, degree 1 and worker 1, a single worker gets every range and list
// whole.
Case parse(const std::string& script, int degree = 1, int workerid = 1) {
  return Case(getTestCase(script.c_str(), degree, workerid, randomStreamFor(1, workerid)));
}

// An example as a run reads it: its parameters at their defaults.
std::string withDefaults(const std::string& script, uint32_t workers) {
  // Expands the script's parameters with an empty override list, so each parameter takes its
  // default, sized for the given worker count. On failure the EXPECT reports the first error, and
  // whatever text was produced is still returned.
  ScriptParams params;
  std::vector<ParamError> errors;
  EXPECT_TRUE(expandScriptParams(script.c_str(), script.size(), {}, workers, &params, &errors))
      << (errors.empty() ? "" : errors[0].text);
  return params.text;
}

// Builds texts of an exact length for checks at and just beyond the byte limits.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// ------------------------------------------------------------------ model

TEST(ParserModel, NewCaseHasTheDefaults) {
  // A script that is only the OPTION word yields a case holding nothing but defaults. Worker 7
  // shows that the id is copied as given, not clamped to the degree of 1.
  Case tc = parse("OPTION", 1, 7);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->workerid, 7u);
  // 4294967295 is the largest 32-bit unsigned value, the same value a LOOP of -1 reads as further
  // down.
  EXPECT_EQ(tc->loop, 4294967295u);
  EXPECT_EQ(tc->commit, 1u);
  EXPECT_EQ(tc->show, Seconds32{60});
  EXPECT_EQ(tc->skip, 1062u);
  EXPECT_EQ(tc->fatal, 2013u);
  EXPECT_EQ(tc->time, Seconds32{3600});
  EXPECT_EQ(tc->pscache, 1u);
  EXPECT_EQ(tc->rtunit, Millis32{1});
  EXPECT_STREQ(tc->user, "sys");
  EXPECT_STREQ(tc->name, "");
  EXPECT_STREQ(tc->logfile, "");
  // All five fields are small unsigned flags, so a sum of zero proves that each one is zero.
  EXPECT_EQ(tc->tran + tc->param + tc->psmode + tc->reconn + tc->groups, 0u);
  EXPECT_EQ(tc->wait, PauseUnits::zero());
  EXPECT_EQ(tc->tranwait, PauseUnits::zero());
  EXPECT_EQ(tc->count, 0u);
  EXPECT_EQ(tc->vt.used, 0u);
  EXPECT_EQ(tc->fdata, nullptr);
  EXPECT_EQ(tc->stats, nullptr);
  // Every pre-SQL slot starts with empty text and every statement slot with a null query. The
  // later tests count on this to tell filled slots from unused ones.
  for (const PREQUERY& p : tc->presql) EXPECT_EQ(p.query[0], 0);
  for (const TEXTQUERY& q : tc->dmls) EXPECT_EQ(q.query, nullptr);
}

// Null or empty text gives no case at all. A script of blanks only still gives a case with
// defaults, as the first row of the next test shows.
TEST(ParserModel, NoTextGivesNoCase) {
  EXPECT_EQ(getTestCase(nullptr, 1, 1, randomStreamFor(1, 1)), nullptr);
  EXPECT_EQ(getTestCase("", 1, 1, randomStreamFor(1, 1)), nullptr);
}

TEST(ParserModel, StructureOfTheSections) {
  struct Row {
    const char* script;
    uint32_t count;
    uint32_t loop;
  };
  // Each row gives the number of statements and the LOOP value the parse must yield. The first
  // word decides the section. When that word is no section word, the result is an empty case with
  // defaults rather than a failure.
  const Row rows[] = {
      {" \n\t ", 0, 4294967295u},                           // blanks only: defaults
      {"select 1; BEGIN select 2;", 0, 4294967295u},        // first word is no section word
      {"OPTION LOOP 5 SHOW", 0, 5},                         // ends inside the options
      {"BEGIN select 1; END", 1, 4294967295u},              // straight to the body
      {"BEGINselect 1;", 1, 4294967295u},                   // the body starts after five letters
      {"OPTION LOOP 5 BEGIN select 1;", 1, 5},              // options then body
      {"OPTION LOOP 5 DECLARE a INT 1 2", 0, 5},            // ends before BEGIN
      {"{OPTION} LOOP 5 BEGIN select 1;", 0, 4294967295u},  // braces mean nothing in the first word
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Case tc = parse(r.script);
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->count, r.count);
    EXPECT_EQ(tc->loop, r.loop);
  }
}

// Two workers of a degree-2 run parse the same script. The statement pointers must differ while
// their texts match, so each case owns its own copy of the text and its own variable table.
// Nothing is shared between workers.
TEST(ParserModel, WorkersGetIndependentCases) {
  const char* script = "DECLARE a INT 1 9 BEGIN select :a;";
  Case one = parse(script, 2, 1);
  Case two = parse(script, 2, 2);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->dmls[0].query, two->dmls[0].query);
  EXPECT_STREQ(one->dmls[0].query, two->dmls[0].query);
  EXPECT_NE(findVariable(&one->vt, "a"), nullptr);
  EXPECT_NE(findVariable(&two->vt, "a"), nullptr);
}

// ---------------------------------------------------------------- options

struct OptionRow {
  // Raw text of one option line, parsed with one worker.
  const char* script;
  // A pointer to member lets one table cover plain counts as well as chrono fields in seconds or
  // milliseconds.
  std::variant<uint32_t TESTCASE::*, Seconds32 TESTCASE::*, Millis32 TESTCASE::*> field;  // a count or a time
  // Compared through countOf, so a Seconds32 row gives seconds and a Millis32 row gives
  // milliseconds.
  uint32_t expected;  // the count, or the time in its field's unit
};

// Plain counts pass through unchanged. The template below turns a duration into its tick count in
// the field's own unit.
uint32_t countOf(uint32_t v) { return v; }
template <typename Rep, typename Period>
uint32_t countOf(std::chrono::duration<Rep, Period> d) {
  return d.count();
}

TEST(ParserOptions, NumbersBooleansAndClamps) {
  // Worked cases: LOOP 0 is raised to 1. LOOP -1 reads as 4294967295. LOOP 4294967297 is 2^32+1,
  // which keeps 1. SHOW is held within 10 to 3600 and COMMIT within 1 to 10000. GROUPS 260 keeps
  // 260-256 = 4. TIME 1193047h is 4294969200 seconds, which wraps to 1904. TIME 5ms counts 5
  // minutes, i.e. 300, and stops at the s. In 1h30 a trailing number with no unit adds nothing.
  // TIME -5 loses its sign.
  const OptionRow rows[] = {
      {"OPTION LOOP 0", &TESTCASE::loop, 1},
      {"OPTION LOOP 250", &TESTCASE::loop, 250},
      {"OPTION LOOP -1", &TESTCASE::loop, 4294967295u},
      {"OPTION LOOP abc", &TESTCASE::loop, 1},
      {"OPTION LOOP", &TESTCASE::loop, 1},  // last word: empty value
      {"OPTION LOOP 12abc", &TESTCASE::loop, 12},
      {"OPTION LOOP 4294967297", &TESTCASE::loop, 1},  // low 32 bits
      {"OPTION SHOW 5", &TESTCASE::show, 10},
      {"OPTION SHOW 4000", &TESTCASE::show, 3600},
      {"OPTION SHOW 30", &TESTCASE::show, 30},
      {"OPTION SHOW -1", &TESTCASE::show, 3600},
      {"OPTION COMMIT 20000", &TESTCASE::commit, 10000},
      {"OPTION COMMIT 0", &TESTCASE::commit, 1},
      {"OPTION COMMIT -1", &TESTCASE::commit, 10000},
      {"OPTION COMMIT +20", &TESTCASE::commit, 20},
      {"OPTION FATAL 1205", &TESTCASE::fatal, 1205},
      {"OPTION SKIP 1213", &TESTCASE::skip, 1213},
      {"OPTION SKIP -1", &TESTCASE::skip, 4294967295u},
      {"OPTION GROUPS 260", &TESTCASE::groups, 4},
      {"OPTION GROUPS 3", &TESTCASE::groups, 3},
      {"OPTION RTUNIT 0", &TESTCASE::rtunit, 1},
      {"OPTION RTUNIT 5", &TESTCASE::rtunit, 5},
      {"OPTION TRAN YES", &TESTCASE::tran, 1},
      {"OPTION tran on", &TESTCASE::tran, 1},
      {"OPTION Tran True", &TESTCASE::tran, 1},
      {"OPTION TRAN YESS", &TESTCASE::tran, 0},
      {"OPTION TRAN YES TRAN maybe", &TESTCASE::tran, 0},  // last wins, unknown word is 0
      {"OPTION PSMODE ON", &TESTCASE::psmode, 1},
      {"OPTION PSMODE 1", &TESTCASE::psmode, 0},
      {"OPTION RECONN yes", &TESTCASE::reconn, 1},
      {"OPTION RECONN no", &TESTCASE::reconn, 0},
      {"OPTION PSCACHE FALSE", &TESTCASE::pscache, 0},
      {"OPTION pscache off", &TESTCASE::pscache, 0},
      {"OPTION PSCACHE No", &TESTCASE::pscache, 0},
      {"OPTION PSCACHE whatever", &TESTCASE::pscache, 1},
      {"OPTION PSCACHE NOPE", &TESTCASE::pscache, 1},
      {"OPTION PARAM ERROR", &TESTCASE::param, 1},
      {"OPTION param nodata", &TESTCASE::param, 2},
      {"OPTION PARAM All", &TESTCASE::param, 3},
      {"OPTION PARAM ALL PARAM everything", &TESTCASE::param, 0},
      {"OPTION TIME 90", &TESTCASE::time, 90},
      {"OPTION TIME 90s", &TESTCASE::time, 90},
      {"OPTION TIME 2h", &TESTCASE::time, 7200},
      {"OPTION TIME h2", &TESTCASE::time, 7200},
      {"OPTION TIME 2H", &TESTCASE::time, 2},  // upper-case letters are no units here
      {"OPTION TIME 30m", &TESTCASE::time, 1800},
      {"OPTION TIME 1d", &TESTCASE::time, 86400},
      {"OPTION TIME -5", &TESTCASE::time, 5},
      {"OPTION TIME", &TESTCASE::time, 0},
      {"OPTION TIME 1h30m", &TESTCASE::time, 5400},  // a number and unit after another
      {"OPTION TIME 2m30s", &TESTCASE::time, 150},
      {"OPTION TIME 1d2h3m4s", &TESTCASE::time, 93784},
      {"OPTION TIME 5ms", &TESTCASE::time, 300},  // not a run time: its first number and unit
      {"OPTION TIME 1h30", &TESTCASE::time, 3600},
      {"OPTION TIME 1H30m", &TESTCASE::time, 1},
      {"OPTION TIME 4294967296", &TESTCASE::time, 0},  // 32 bits, as it always was
      {"OPTION TIME 1193047h", &TESTCASE::time, 4294969200u - 4294967296u},
      {"OPTION FOO 77 LOOP 5", &TESTCASE::loop, 5},         // unknown keyword skipped with its value
      {"OPTION FOO LOOP 5", &TESTCASE::loop, 4294967295u},  // LOOP is FOO's value
      {"OPTION {LOOP} 9", &TESTCASE::loop, 9},
      {"OPTION\r\n\tLOOP\v\f8", &TESTCASE::loop, 8},
      {"option loop 3 LOOP 4", &TESTCASE::loop, 4},
  };
  // Each row parses on its own, so an option's value never comes from an earlier row.
  for (const OptionRow& r : rows) {
    SCOPED_TRACE(r.script);
    Case tc = parse(r.script);
    ASSERT_TRUE(tc);
    // std::visit calls the lambda with the pointer's exact type, so one line reads a count,
    // seconds or milliseconds through the member pointer.
    EXPECT_EQ(std::visit([&](auto field) { return countOf((*tc).*field); }, r.field), r.expected);
  }
  // The pauses, counted in pause units.
  const struct {
    const char* script;
    PauseUnits TESTCASE::*field;
    uint32_t expected;
  } pauses[] = {
      {"OPTION WAIT 200000", &TESTCASE::wait, 100000},
      {"OPTION WAIT 50", &TESTCASE::wait, 50},
      {"OPTION WAIT -1", &TESTCASE::wait, 100000},
      {"OPTION TRANWAIT 100001", &TESTCASE::tranwait, 100000},
      {"OPTION TRANWAIT 7", &TESTCASE::tranwait, 7},
  };
  for (const auto& r : pauses) {
    SCOPED_TRACE(r.script);
    Case tc = parse(r.script);
    ASSERT_TRUE(tc);
    // Both sides are PauseUnits, so the count and its unit are compared together.
    EXPECT_EQ((*tc).*(r.field), PauseUnits{r.expected});
  }
}

// A brace group keeps its inner blanks and drops the braces. A brace that is never closed runs to
// the end of the text. A bare word keeps any ';', ',' or '}' inside it. USER with no word after it
// becomes empty.
TEST(ParserOptions, TextValues) {
  struct Row {
    const char* script;
    // Pointer to a fixed-size char array member of TESTCASE, so name, user and logfile share one
    // row type.
    char (TESTCASE::*field)[CASE_TEXT_SIZE];
    std::string expected;
  };
  const std::string long_name = repeat('n', 200);
  const Row rows[] = {
      {"OPTION NAME {orders with three workers} LOOP 2", &TESTCASE::name, "orders with three workers"},
      {"OPTION NAME {}", &TESTCASE::name, ""},
      {"OPTION NAME {unclosed brace", &TESTCASE::name, "unclosed brace"},
      {"OPTION USER", &TESTCASE::user, ""},
      {"OPTION USER u/p@127.0.0.1:3306:db", &TESTCASE::user, "u/p@127.0.0.1:3306:db"},
      {"OPTION LOG worker_%P.log", &TESTCASE::logfile, "worker_%P.log"},
      {"OPTION NAME a;b,c}", &TESTCASE::name, "a;b,c}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Case tc = parse(r.script);
    ASSERT_TRUE(tc);
    EXPECT_EQ(std::string((*tc).*(r.field)), r.expected);
  }
  // 127 bytes fit; longer values are refused (see ParserLimits).
  Case tc = parse("OPTION NAME " + long_name.substr(0, 127) + " LOG {" + long_name.substr(0, 127) + "}");
  ASSERT_TRUE(tc);
  EXPECT_EQ(std::string(tc->name), long_name.substr(0, 127));
  EXPECT_EQ(std::string(tc->logfile), long_name.substr(0, 127));
}

TEST(ParserOptions, SectionWordsEndTheOptions) {
  // NAME STATIC stores the name and then opens the static section.
  Case tc = parse("OPTION NAME STATIC a INT 5 BEGIN select 1;");
  ASSERT_TRUE(tc);
  EXPECT_STREQ(tc->name, "STATIC");
  VariableItem* a = findVariable(&tc->vt, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->value.ival, 5);
  EXPECT_EQ(tc->count, 1u);

  // A section word read as a keyword ends the options too, in any case.
  for (const char* script : {"OPTION LOOP 3 begin select 1;", "OPTION LOOP 3 Presql set @a=1; BEGIN\nselect 1;",
                             "OPTION LOOP 3 declare b INT 1 2 BEGIN select 1;"}) {
    SCOPED_TRACE(script);
    Case t = parse(script);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->loop, 3u);
    EXPECT_EQ(t->count, 1u);
  }
}

// Every row of the OPTION table is read by the parser and shown in the JSON
// run description as the table says: a value written in the script comes
// back as the JSON holds it.
TEST(ParserOptions, EveryRowOfTheTableIsRead) {
  // One row per entry of scriptOptions(), in the same order. The size check below makes a new
  // table row fail this test until it is added here too.
  struct Written {
    const char* word;
    const char* value;  // as written in the script
    const char* json;   // as the JSON run description holds it
  } written[] = {
      {"NAME", "{two words}", "two words"}, {"LOOP", "7", "7"},   {"TIME", "2m", "120"},
      {"SHOW", "30", "30"},                 {"TRAN", "yes", "ON"}, {"COMMIT", "5 TRAN ON", "5"},
      {"TRANWAIT", "3", "3"},               {"WAIT", "4", "4"},   {"PSMODE", "ON", "ON"},
      {"PSCACHE", "off", "OFF"},            {"RECONN", "TRUE", "ON"}, {"PARAM", "nodata", "NODATA"},
      {"SKIP", "1213", "1213"},             {"FATAL", "1205", "1205"}, {"GROUPS", "3", "3"},
      {"RTUNIT", "2", "2"},                 {"LOG", "w_%P.log", "w_%P.log"}, {"USER", "u/p@h", "u/p@h"},
  };
  ASSERT_EQ(scriptOptions().size(), std::size(written));
  for (size_t i = 0; i < std::size(written); i++) {
    const ScriptOption& opt = scriptOptions()[i];
    const Written& w = written[i];
    SCOPED_TRACE(w.word);
    EXPECT_STREQ(opt.word, w.word);  // the order check=1 and the JSON show them in
    // Notes are collected so that a script written straight from the table must give no warning.
    // Otherwise the first note's text is printed with the failure.
    ScriptNotes notes{};
    const std::string script = std::string("OPTION ") + w.word + " " + w.value + "\nBEGIN\nselect 1;\n";
    Case tc(getTestCase(script.c_str(), 1, 1, randomStreamFor(1, 1), &notes));
    ASSERT_TRUE(tc);
    EXPECT_EQ(notes.count, 0u) << notes.notes[0].text;
    // scriptOptionValue turns the parsed field back into the JSON text. For example, yes becomes
    // ON and off becomes OFF.
    EXPECT_EQ(scriptOptionValue(opt, *tc), w.json);
  }
  // PARAM's words, by value, one list for the parser, check=1 and the JSON.
  ASSERT_EQ(paramChoices().size(), 4u);
  // The index is the stored value, matching ERROR 1, NODATA 2 and ALL 3 seen in the option rows.
  // Unknown words fall back to slot 0, NO.
  const char* params[] = {"NO", "ERROR", "NODATA", "ALL"};
  for (uint32_t v = 0; v < 4; v++) EXPECT_STREQ(paramChoices()[v].word, params[v]);
}

// ------------------------------------------------------------ declarations

TEST(ParserStatic, ListElementsGoToWorkersInTurn) {
  // Three list items over four workers: worker w takes item (w-1) mod 3, so worker 4 wraps back to
  // 10. A static list keeps only the item chosen, with no plist and no generation.
  const int32_t ints[] = {10, 20, 30, 10};
  for (int w = 1; w <= 4; ++w) {
    Case tc = parse("STATIC n INTLIST {10,20,30}", 4, w);
    ASSERT_TRUE(tc);
    VariableItem* n = findVariable(&tc->vt, "n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, VarType::Int);
    EXPECT_EQ(n->value.ival, ints[w - 1]) << "worker " << w;
    EXPECT_EQ(n->len, 4u);
    EXPECT_EQ(n->autogen, 0u);
    EXPECT_EQ(n->plist, nullptr);
  }
  // Two items over three workers: worker 3 wraps to "a", and len is the chosen text's length.
  const char* texts[] = {"a", "bb", "a"};
  for (int w = 1; w <= 3; ++w) {
    Case tc = parse("STATIC s STRLIST {a,bb}", 3, w);
    ASSERT_TRUE(tc);
    VariableItem* s = findVariable(&tc->vt, "s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, VarType::Char);
    EXPECT_STREQ(s->value.cval, texts[w - 1]) << "worker " << w;
    EXPECT_EQ(s->len, strlen(texts[w - 1]));
    EXPECT_EQ(s->autogen, 0u);
  }
}

TEST(ParserStatic, EmptyListsLeaveZeroOrEmptyText) {
  // Both an empty brace group and a bare comma give an empty list. Worker 2 of 2 then gets 0 or
  // empty text, and the body after it is still read.
  for (const char* script : {"STATIC x INTLIST {} y STRLIST {,,} BEGIN select 1;",
                             "STATIC x INTLIST , y STRLIST {} BEGIN select 1;"}) {
    SCOPED_TRACE(script);
    Case tc = parse(script, 2, 2);
    ASSERT_TRUE(tc);
    VariableItem* x = findVariable(&tc->vt, "x");
    VariableItem* y = findVariable(&tc->vt, "y");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(x->value.ival, 0);
    EXPECT_STREQ(y->value.cval, "");
    EXPECT_EQ(y->len, 0u);
    EXPECT_EQ(tc->count, 1u);  // the run goes on
  }
  // A list type with nothing after it at the end of the text still declares z, left empty.
  Case tc = parse("STATIC z STRLIST", 1, 1);  // list missing at the end
  ASSERT_TRUE(tc);
  ASSERT_NE(findVariable(&tc->vt, "z"), nullptr);
  EXPECT_STREQ(findVariable(&tc->vt, "z")->value.cval, "");
}

TEST(ParserStatic, ValuesByType) {
  const std::string t300 = repeat('t', 300);
  // Worked values: 12abc keeps its leading 12. 4294967297 keeps its low 32 bits, 1. xyz gives 0.
  // -9000000000x drops the trailing x. A 300-byte CHAR is cut to its first 255 bytes. The braces
  // keep both blanks in "hello  world".
  Case tc = parse(
      "STATIC i INT 12abc  j SEQ -7  k INT 4294967297  b BIGINT 9000000000  bs BIGSEQ -9000000000x"
      "  f FLOAT 2.5  d DOUBLE 1.5e3  c CHAR {hello  world}  dt DATE 2024-01-31"
      "  ts TIMESTAMP {2024-01-31 10:00:00}  w WORD hello  long CHAR " +
      t300 + "  z INT xyz");
  ASSERT_TRUE(tc);
  VariableTable* vt = &tc->vt;
  struct IntRow {
    const char* name;
    VarType type;
    int64_t value;
  };
  for (const IntRow& r : {IntRow{"i", VarType::Int, 12}, IntRow{"j", VarType::Seq, -7}, IntRow{"k", VarType::Int, 1},
                          IntRow{"z", VarType::Int, 0}}) {
    SCOPED_TRACE(r.name);
    VariableItem* v = findVariable(vt, r.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, r.type);
    EXPECT_EQ(v->value.ival, r.value);
    EXPECT_EQ(v->autogen, 0u);
  }
  // BIGINT and BIGSEQ store in i64val. Both values here lie outside the 32-bit range, so a 32-bit
  // store would not give them back.
  for (const IntRow& r : {IntRow{"b", VarType::BigInt, 9000000000LL}, IntRow{"bs", VarType::BigSeq, -9000000000LL}}) {
    SCOPED_TRACE(r.name);
    VariableItem* v = findVariable(vt, r.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, r.type);
    EXPECT_EQ(v->value.i64val, r.value);
  }
  ASSERT_NE(findVariable(vt, "f"), nullptr);
  EXPECT_FLOAT_EQ(findVariable(vt, "f")->value.fval, 2.5f);
  EXPECT_EQ(findVariable(vt, "f")->type, VarType::Float);
  ASSERT_NE(findVariable(vt, "d"), nullptr);
  EXPECT_DOUBLE_EQ(findVariable(vt, "d")->value.dval, 1500.0);
  struct TextRow {
    const char* name;
    VarType type;
    std::string value;
  };
  for (const TextRow& r : {TextRow{"c", VarType::Char, "hello  world"}, TextRow{"dt", VarType::Date, "2024-01-31"},
                           TextRow{"ts", VarType::DateTime, "2024-01-31 10:00:00"}, TextRow{"w", VarType::Char, "hello"},
                           TextRow{"long", VarType::Char, t300.substr(0, 255)}}) {
    SCOPED_TRACE(r.name);
    VariableItem* v = findVariable(vt, r.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, r.type);
    EXPECT_EQ(std::string(v->value.cval), r.value);
    EXPECT_EQ(v->len, r.value.size());
    EXPECT_EQ(v->autogen, 0u);
  }
}

TEST(ParserStatic, CutShort) {
  // A type with no value at the end of the text still declares the variable: INT gets 0 and CHAR
  // gets length 0. A name with no type declares nothing.
  Case tc = parse("STATIC x INT");
  ASSERT_TRUE(tc);
  ASSERT_NE(findVariable(&tc->vt, "x"), nullptr);
  EXPECT_EQ(findVariable(&tc->vt, "x")->value.ival, 0);
  tc = parse("STATIC y CHAR");
  ASSERT_TRUE(tc);
  ASSERT_NE(findVariable(&tc->vt, "y"), nullptr);
  EXPECT_EQ(findVariable(&tc->vt, "y")->len, 0u);
  tc = parse("STATIC y");  // no type: nothing
  ASSERT_TRUE(tc);
  EXPECT_EQ(findVariable(&tc->vt, "y"), nullptr);
  EXPECT_EQ(tc->vt.used, 0u);
}

// Inclusive bounds of one worker's share of a declared range.
struct Range {
  int64_t lo, hi;
};

// Returns {-1,-1} when the parse or the lookup fails. No expected row has both bounds at -1, so
// such a failure always shows up as a mismatch.
Range declaredRange(const std::string& script, int degree, int workerid, const char* name) {
  Case tc = parse(script, degree, workerid);
  if (!tc) return {-1, -1};
  VariableItem* v = findVariable(&tc->vt, name);
  if (!v) return {-1, -1};
  // Every variable checked through here must be generated on each pass.
  EXPECT_EQ(v->autogen, 1u);
  return {v->minval, v->maxval};
}

TEST(ParserDeclare, SequenceSharesAreDisjointAndCoverTheRange) {
  struct Row {
    const char* script;
    int degree;
    std::vector<Range> shares;  // worker 1, 2, ...
  };
  // Worked splits: 1..1000 over 3 gives 1000/3 = 333 values per share, and the last share takes
  // the remainder, 667..1000. BIGSEQ 1..10 over 4 gives two values each and 7..10 last. 1..3 over
  // 5 leaves one value per worker, and workers 4 and 5 wrap back to 1 and 2. The bounds
  // -2147483647 - 1 spell the smallest 32-bit int.
  const Row rows[] = {
      {"DECLARE id SEQ 1 1000", 4, {{1, 250}, {251, 500}, {501, 750}, {751, 1000}}},
      {"DECLARE id SEQ 1 1000", 3, {{1, 333}, {334, 666}, {667, 1000}}},
      {"DECLARE id SEQ 1 1000", 1, {{1, 1000}}},
      {"DECLARE id SEQ 0 9", 2, {{0, 4}, {5, 9}}},
      {"DECLARE id SEQ 1 3", 5, {{1, 1}, {2, 2}, {3, 3}, {1, 1}, {2, 2}}},  // fewer values than workers
      {"DECLARE id SEQ 7 7", 3, {{7, 7}, {7, 7}, {7, 7}}},
      {"DECLARE id SEQ -10 -1", 2, {{-10, -6}, {-5, -1}}},
      {"DECLARE id BIGSEQ -2147483648 2147483647", 2, {{-2147483647 - 1, -1}, {0, 2147483647}}},
      {"DECLARE id BIGSEQ 1 10", 4, {{1, 2}, {3, 4}, {5, 6}, {7, 10}}},
      {"DECLARE id INT 1 1000", 4, {{1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}}},  // never split
  };
  for (const Row& r : rows) {
    // Only as many workers as the row lists are parsed, and each one is a separate parse with its
    // own worker id.
    for (int w = 1; w <= static_cast<int>(r.shares.size()); ++w) {
      SCOPED_TRACE(std::string(r.script) + " degree " + std::to_string(r.degree) + " worker " + std::to_string(w));
      Range got = declaredRange(r.script, r.degree, w, "id");
      EXPECT_EQ(got.lo, r.shares[w - 1].lo);
      EXPECT_EQ(got.hi, r.shares[w - 1].hi);
    }
  }
  // The sequence starts at the first value of the worker's share.
  Case tc = parse("DECLARE id SEQ 1 1000", 4, 3);
  ASSERT_TRUE(tc);
  EXPECT_EQ(findVariable(&tc->vt, "id")->value.ival, 501);
  tc = parse("DECLARE id BIGSEQ 1 1000", 4, 2);
  ASSERT_TRUE(tc);
  EXPECT_EQ(findVariable(&tc->vt, "id")->value.i64val, 251);
}

TEST(ParserDeclare, RangesListsAndRedeclaration) {
  // b CHAR and f WORD ranges hold lengths. h INT 9 2 has its maximum raised to 9. r is declared
  // twice and the second declaration replaces the first, now as Seq 10..20. The count is 9 because
  // a to h plus r make nine names.
  Case tc = parse(
      "DECLARE a INT -5 5  b CHAR 8 16  c INTLIST {3,4,5}  d STRLIST {x, y}  e FLOAT 1 2  f WORD 2 4"
      "  g TIMESTAMP -1 0  h INT 9 2  r INT 1 5  r SEQ 10 20");
  ASSERT_TRUE(tc);
  VariableTable* vt = &tc->vt;
  struct Row {
    const char* name;
    VarType type;
    int32_t lo, hi;
  };
  for (const Row& r : {Row{"a", VarType::Int, -5, 5}, Row{"b", VarType::Char, 8, 16}, Row{"e", VarType::Float, 1, 2},
                       Row{"f", VarType::Char, 2, 4}, Row{"g", VarType::DateTime, -1, 0}, Row{"h", VarType::Int, 9, 9},
                       Row{"r", VarType::Seq, 10, 20}}) {
    SCOPED_TRACE(r.name);
    VariableItem* v = findVariable(vt, r.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, r.type);
    EXPECT_EQ(v->minval, r.lo);
    EXPECT_EQ(v->maxval, r.hi);
    EXPECT_EQ(v->autogen, 1u);
  }
  VariableItem* c = findVariable(vt, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, VarType::Int);
  ASSERT_NE(c->plist, nullptr);
  // A list in DECLARE keeps its whole list to pick from and is generated. In STATIC, by contrast,
  // the item is chosen once.
  EXPECT_EQ(static_cast<INTLIST*>(c->plist)->cnt, 3);
  EXPECT_EQ(c->autogen, 1u);
  VariableItem* d = findVariable(vt, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, VarType::Char);
  ASSERT_NE(d->plist, nullptr);
  EXPECT_EQ(static_cast<STRLIST*>(d->plist)->cnt, 2);
  EXPECT_EQ(d->autogen, 1u);
  EXPECT_EQ(vt->used, 9u);  // r declared twice is one variable

  // A static variable declared again in DECLARE becomes generated; a list
  // declared again as a range no longer picks from its list.
  tc = parse("STATIC s INT 4 DECLARE s INT 1 9 l INTLIST {1,2} l INT 100 200 BEGIN select 1;");
  ASSERT_TRUE(tc);
  EXPECT_EQ(findVariable(&tc->vt, "s")->autogen, 1u);
  VariableItem* l = findVariable(&tc->vt, "l");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->plist, nullptr);
  EXPECT_EQ(l->minval, 100);
  EXPECT_EQ(l->maxval, 200);
}

// The optional last word of a range line chooses the distribution; on the
// next line the same word is a name, as it always was.
TEST(ParserDeclare, DistributionsAndWideBounds) {
  // e and f share a line: f is not a distribution word, so it starts the next declaration. zipf
  // alone on a line is a variable name. SPECIAL with no numbers takes 1 and 75, as the s1 row
  // shows. The colon form passes the same numbers. UNIFORM with a lone colon is plain uniform.
  Case tc = parse(
      "DECLARE\n"
      "  a INT 1 1001 ZIPF 0.99\n"
      "  b BIGINT 1 10000000000000 gauss 0.1\n"
      "  c DOUBLE 0 100 EXP 5\n"
      "  d FLOAT 0 10 UNIFORM\n"
      "  e INT 1 10 f INT 2 20\n"
      "  g INT 1 10\n"
      "  zipf INT 3 4\n"
      "  h BIGSEQ 10000000000 10000000009\n"
      "  s1 INT 1 10001 SPECIAL\n"
      "  s2 BIGINT 1 10001 special 10 50\n"
      "  s3 INT 1 10001 SPECIAL:2:60\n"
      "  z2 INT 1 10001 zipf:0.5\n"
      "  u2 INT 1 10001 UNIFORM:\n"
      "BEGIN select 1;");
  ASSERT_TRUE(tc);
  struct Row {
    const char* name;
    int64_t lo, hi;
    KeyDistribution kind;
    // param2 defaults to 0 and only the SPECIAL rows set it.
    double param, param2 = 0;
  };
  for (const Row& r :
       {Row{"a", 1, 1001, KeyDistribution::Zipf, 0.99},
        Row{"s1", 1, 10001, KeyDistribution::Special, 1, 75}, Row{"s2", 1, 10001, KeyDistribution::Special, 10, 50},
        Row{"s3", 1, 10001, KeyDistribution::Special, 2, 60}, Row{"z2", 1, 10001, KeyDistribution::Zipf, 0.5},
        Row{"u2", 1, 10001, KeyDistribution::Uniform, 0},
        Row{"b", 1, 10000000000000LL, KeyDistribution::Gauss, 0.1}, Row{"c", 0, 100, KeyDistribution::Exp, 5},
        Row{"d", 0, 10, KeyDistribution::Uniform, 0}, Row{"e", 1, 10, KeyDistribution::Uniform, 0},
        Row{"f", 2, 20, KeyDistribution::Uniform, 0}, Row{"g", 1, 10, KeyDistribution::Uniform, 0},
        Row{"zipf", 3, 4, KeyDistribution::Uniform, 0},
        Row{"h", 10000000000LL, 10000000009LL, KeyDistribution::Uniform, 0}}) {
    SCOPED_TRACE(r.name);
    VariableItem* v = findVariable(&tc->vt, r.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->minval, r.lo);
    EXPECT_EQ(v->maxval, r.hi);
    EXPECT_EQ(v->dist.kind, r.kind);
    EXPECT_EQ(v->dist.param, r.param);
    EXPECT_EQ(v->dist.param2, r.param2);
    EXPECT_EQ(v->autogen, 1u);
  }
  // Fourteen names: a to h without f's clash, plus zipf, s1, s2, s3, z2 and u2. No distribution
  // word was stored as a variable.
  EXPECT_EQ(tc->vt.used, 14u);
  // A 64-bit sequence is split between workers in 64 bits.
  EXPECT_EQ(declaredRange("DECLARE h BIGSEQ 10000000000 10000000009", 2, 2, "h").lo, 10000000005LL);
}

// PATTERN takes one word (a brace group for blanks) and shapes the text:
// generated every pass in DECLARE, drawn once per worker in STATIC. The
// declaration after it is read as usual.
TEST(ParserDeclare, Patterns) {
  // s is a static pattern, drawn once when the case is built. c and w stay generated. e's empty
  // braces keep no pattern at all. n after the patterns is read as an ordinary INT declaration.
  Case tc = parse(
      "STATIC s PATTERN {@@-##}\n"
      "DECLARE\n"
      "  c PATTERN {###-### @}\n"
      "  n INT 1 10\n"
      "  w pattern x,y#\n"
      "  e PATTERN {}\n"
      "BEGIN select :c;");
  ASSERT_TRUE(tc);
  struct Row {
    const char* name;
    const char* pattern;  // null: none kept
    uint16_t autogen;
  };
  for (const Row& r : {Row{"s", "@@-##", 0}, Row{"c", "###-### @", 1}, Row{"w", "x,y#", 1}, Row{"e", nullptr, 0}}) {
    SCOPED_TRACE(r.name);
    VariableItem* v = findVariable(&tc->vt, r.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, VarType::Char);
    EXPECT_EQ(v->autogen, r.autogen);
    // pattern is a 0 or 1 flag. Only when it is set does plist point at the kept TEXTPATTERN.
    EXPECT_EQ(v->pattern, r.pattern ? 1 : 0);
    if (r.pattern) {
      ASSERT_NE(v->plist, nullptr);
      EXPECT_STREQ(static_cast<TEXTPATTERN*>(v->plist)->text, r.pattern);
    }
  }
  // The static text was drawn from its pattern once.
  const VariableItem* st = findVariable(&tc->vt, "s");
  ASSERT_EQ(st->len, 5);
  // As the checks show, @ draws a lower-case letter and # a digit, and other characters such as
  // '-' are copied as they are.
  EXPECT_TRUE(islower(st->value.cval[0]) && islower(st->value.cval[1]) && st->value.cval[2] == '-' &&
              isdigit(st->value.cval[3]) && isdigit(st->value.cval[4]))
      << st->value.cval;
  EXPECT_EQ(findVariable(&tc->vt, "e")->len, 0);
  VariableItem* n = findVariable(&tc->vt, "n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, VarType::Int);
  EXPECT_EQ(n->maxval, 10);
  // Five names: s, c, n, w and e. The empty pattern e still counts as a variable.
  EXPECT_EQ(tc->vt.used, 5u);
}

TEST(ParserDeclare, EmptyListStaysAtZeroOrEmptyText) {
  // An empty list in DECLARE keeps no list and is not generated, so its value stays 0 instead of
  // being drawn on each pass.
  Case tc = parse("DECLARE c INTLIST {} d STRLIST {,} BEGIN select 1;");
  ASSERT_TRUE(tc);
  for (const char* name : {"c", "d"}) {
    SCOPED_TRACE(name);
    VariableItem* v = findVariable(&tc->vt, name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->plist, nullptr);
    EXPECT_EQ(v->autogen, 0u);
    EXPECT_EQ(v->value.ival, 0);
  }
  EXPECT_EQ(tc->count, 1u);
}

TEST(ParserDeclare, SectionWordsAndCutShort) {
  // In DECLARE, STATIC and OPTION are plain names; BEGIN and PRESQL end it.
  Case tc = parse("DECLARE static INT 1 2 Option CHAR 1 5 BEGIN select 1;");
  ASSERT_TRUE(tc);
  EXPECT_NE(findVariable(&tc->vt, "static"), nullptr);
  EXPECT_NE(findVariable(&tc->vt, "option"), nullptr);
  EXPECT_EQ(tc->count, 1u);
  // In STATIC a name DECLARE opens the declarations; BEGIN (any case) the body.
  tc = parse("STATIC a INT 1 declare b INT 1 2 begin select 1;");
  ASSERT_TRUE(tc);
  EXPECT_NE(findVariable(&tc->vt, "a"), nullptr);
  EXPECT_EQ(findVariable(&tc->vt, "b")->autogen, 1u);
  EXPECT_EQ(tc->count, 1u);
  // A cut-short declaration followed by lower-case presql still opens pre-SQL, and its text is
  // stored without the ';'.
  tc = parse("DECLARE a INT 1 presql set @x=1;");
  ASSERT_TRUE(tc);
  EXPECT_STREQ(tc->presql[0].query, "set @x=1");
  // A section word in a value position still ends the section.
  tc = parse("STATIC a CHAR BEGIN select 1;");
  ASSERT_TRUE(tc);
  EXPECT_STREQ(findVariable(&tc->vt, "a")->value.cval, "BEGIN");
  EXPECT_EQ(tc->count, 1u);

  // Cut short at the end of the text.
  tc = parse("DECLARE n INT 5");
  ASSERT_TRUE(tc);
  VariableItem* n = findVariable(&tc->vt, "n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->minval, 5);
  EXPECT_EQ(n->maxval, 5);  // maximum 0, raised to the minimum
  // Fewer words than a name, a type and a minimum declare nothing, so the table stays empty.
  for (const char* script : {"DECLARE n INT", "DECLARE n", "DECLARE"}) {
    SCOPED_TRACE(script);
    tc = parse(script);
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->vt.used, 0u);
  }
}

// A name of 200 bytes is cut to 127 and kept. Over-long option values, by contrast, refuse the
// script.
TEST(ParserDeclare, LongNamesAreCut) {
  const std::string name = repeat('v', 200);
  Case tc = parse("DECLARE " + name + " INT 1 2");
  ASSERT_TRUE(tc);
  ASSERT_EQ(tc->vt.used, 1u);
  EXPECT_EQ(std::string(tc->vt.values[0].name), name.substr(0, 127));
}

// ---------------------------------------------------------------- entries

struct EntryRow {
  const char* script;
  std::string text;
  StatementKind sqltype;
  uint32_t random = 100;
  uint32_t rndwait = 0;
  uint32_t sleep = 0;
  int32_t group = 0;
  uint32_t setvar = 0;
  uint32_t commit = 0;
};

TEST(ParserEntries, KindsPrefixesAndClamps) {
  // A statement kind is recognised only from exact text in any case. A trailing blank ("commit ")
  // or a doubled blank gives Text, and so does a blank just inside braces. Under PSMODE ON every
  // other text becomes Prepared, even "commit\n". PSOFF keeps an entry as Text. Clamps: RANDOM 150
  // gives 100, WAIT 5000 gives 1000, SLEEP 500 gives 100. A tab right after SETVAR makes the word
  // part of the text.
  const EntryRow rows[] = {
      {"BEGIN select 1;", "select 1", StatementKind::Text},
      {"OPTION PSMODE ON BEGIN select 1;", "select 1", StatementKind::Prepared},
      {"BEGIN start transaction;", "start transaction", StatementKind::Start},
      {"BEGIN START;", "START", StatementKind::Start},
      {"BEGIN Start ReadOnly;", "Start ReadOnly", StatementKind::StartReadonly},
      {"BEGIN COMMIT;", "COMMIT", StatementKind::Commit},
      {"BEGIN break;", "break", StatementKind::Break},
      {"BEGIN commit ;", "commit ", StatementKind::Text},
      {"BEGIN start  transaction;", "start  transaction", StatementKind::Text},
      {"BEGIN {commit}", "commit", StatementKind::Commit},
      {"BEGIN { commit}", " commit", StatementKind::Text},
      {"OPTION PSMODE ON BEGIN commit\n;", "commit\n", StatementKind::Prepared},
      {"BEGIN RANDOM 150 WAIT 5000 SLEEP 500 select 1;", "select 1", StatementKind::Text, 100, 1000, 100},
      {"BEGIN RANDOM -1 select 1;", "select 1", StatementKind::Text, 100},
      {"BEGIN WAIT -1 SLEEP -1 select 1;", "select 1", StatementKind::Text, 100, 1000, 100},
      {"BEGIN random 30 wait 20 sleep 5 group 2 select 1;", "select 1", StatementKind::Text, 30, 20, 5, 2},
      {"BEGIN RANDOM 10 RANDOM 20 select 1;", "select 1", StatementKind::Text, 20},
      {"BEGIN RANDOM  \t 40   select 1;", "select 1", StatementKind::Text, 40},
      {"BEGIN RANDOM 12abc select 1;", "select 1", StatementKind::Text, 12},
      {"BEGIN RANDOM x select 1;", "select 1", StatementKind::Text, 0},
      {"BEGIN GROUP -2 select 1;", "select 1", StatementKind::Text, 100, 0, 0, -2},
      {"BEGIN SETVAR select a from t;", "select a from t", StatementKind::Text, 100, 0, 0, 0, 1},
      {"BEGIN SETVAR\tselect a from t;", "SETVAR\tselect a from t", StatementKind::Text},
      {"BEGIN SETVAR  SETVAR x;", "x", StatementKind::Text, 100, 0, 0, 0, 1},
      {"OPTION PSMODE ON BEGIN PSOFF select 1;", "select 1", StatementKind::Text},
      {"OPTION PSMODE ON BEGIN PSOFF commit;", "commit", StatementKind::Commit},
      {"BEGIN SUBMIT commit;", "commit", StatementKind::Commit, 100, 0, 0, 0, 0, 1},
      {"BEGIN RANDOM 30 break;", "break", StatementKind::Break, 30},
      {"OPTION PSMODE ON BEGIN GROUP 1 SETVAR PSOFF SUBMIT select 1;", "select 1", StatementKind::Text, 100, 0, 0, 1, 1, 1},
      {"BEGIN RANDOM 50;", "", StatementKind::Text, 50},            // only prefixes: empty text
      {"BEGIN RANDOM ;", "RANDOM ", StatementKind::Text},          // keyword and space only: not a prefix
      {"BEGIN SETVAR ;", "SETVAR ", StatementKind::Text},
      {"BEGIN RANDOMX 5 select 1;", "RANDOMX 5 select 1", StatementKind::Text},
      {"BEGIN {RANDOM 5 select 1; select 2}", "select 1; select 2", StatementKind::Text, 5},
      {"BEGIN {insert into t values (1); insert into t values (2)};", "insert into t values (1); insert into t values (2)",
       StatementKind::Text},
      {"BEGIN\n  select 1\n  from dual  \n;", "select 1\n  from dual  \n", StatementKind::Text},
  };
  // Each row holds one statement, so only dmls[0] is checked.
  for (const EntryRow& r : rows) {
    SCOPED_TRACE(r.script);
    Case tc = parse(r.script);
    ASSERT_TRUE(tc);
    ASSERT_EQ(tc->count, 1u);
    const TEXTQUERY& q = tc->dmls[0];
    ASSERT_NE(q.query, nullptr);
    EXPECT_EQ(std::string(q.query), r.text);
    EXPECT_EQ(q.sqltype, r.sqltype);
    EXPECT_EQ(q.random, r.random);
    EXPECT_EQ(q.rndwait, PauseUnits{r.rndwait});
    EXPECT_EQ(q.sleep, PauseUnits{r.sleep});
    EXPECT_EQ(q.group, r.group);
    EXPECT_EQ(q.setvar, r.setvar);
    EXPECT_EQ(q.commit, r.commit);
    // Run counters start at zero; a sum of zero proves each counter is zero.
    EXPECT_EQ(q.totalexec + q.bucket_executions[0] + q.fail + q.rows, 0u);
  }
}

TEST(ParserEntries, CountAndEndOfBody) {
  struct Row {
    const char* script;
    std::vector<std::string> texts;
  };
  // Any entry whose text starts with END ends the body, in any case and even as ENDX or endless. A
  // braced {end} and the shorter EN are ordinary entries. Empty entries, including empty braces,
  // use no slot.
  const Row rows[] = {
      {"BEGIN select 1; select 2; END", {"select 1", "select 2"}},
      {"BEGIN select 1; select 2; END; select 3;", {"select 1", "select 2"}},
      {"BEGIN select 1; end", {"select 1"}},
      {"BEGIN select 1; ENDX; select 2;", {"select 1"}},  // any entry starting with END
      {"BEGIN select 1; endless; select 2;", {"select 1"}},
      {"BEGIN select 1; {end}; select 2;", {"select 1", "end", "select 2"}},  // braced: never END
      {"BEGIN select 1; select 2", {"select 1", "select 2"}},                 // no END
      {"BEGIN ; ;; {} select 1;;", {"select 1"}},                              // empty entries passed over
      {"BEGIN select 1; EN", {"select 1", "EN"}},
      {"BEGIN {select 1; select 2", {"select 1; select 2"}},  // unclosed brace runs to the end
      {"BEGIN", {}},
      {"BEGIN END select 1;", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Case tc = parse(r.script);
    ASSERT_TRUE(tc);
    ASSERT_EQ(tc->count, r.texts.size());
    for (size_t i = 0; i < r.texts.size(); ++i) EXPECT_EQ(std::string(tc->dmls[i].query), r.texts[i]);
    // Unused slots keep a null query and random 0, so the default of 100 is set only on filled
    // entries.
    for (size_t i = r.texts.size(); i < MAX_DMLS; ++i) {
      EXPECT_EQ(tc->dmls[i].query, nullptr);
      EXPECT_EQ(tc->dmls[i].random, 0u);
    }
  }
}

TEST(ParserEntries, ThirtyTwoStatementsAndTheLongestTexts) {
  std::string script = "BEGIN\n";
  // 32 entries fill every slot. The 33rd sits after END, so it is never read and raises no error.
  for (int i = 1; i <= 32; ++i) script += "select " + std::to_string(i) + ";\n";
  script += "END\nthe rest is ignored; select 33;";
  Case tc = parse(script);
  ASSERT_TRUE(tc);
  ASSERT_EQ(tc->count, 32u);
  EXPECT_STREQ(tc->dmls[0].query, "select 1");
  EXPECT_STREQ(tc->dmls[31].query, "select 32");

  // 8191 bytes fit, with or without prefixes (they are not counted).
  const std::string stmt = "select '" + repeat('x', MAX_QUERY_TEXT - 9) + "'";
  ASSERT_EQ(stmt.size(), static_cast<size_t>(MAX_QUERY_TEXT));
  for (const std::string& prefix : {std::string(""), std::string("RANDOM 50 SETVAR ")}) {
    SCOPED_TRACE(prefix);
    tc = parse("BEGIN " + prefix + stmt + "; select 2; END");
    ASSERT_TRUE(tc);
    ASSERT_EQ(tc->count, 2u);
    EXPECT_EQ(std::string(tc->dmls[0].query), stmt);
    EXPECT_STREQ(tc->dmls[1].query, "select 2");
  }
  // A prefix number reads at most 127 characters.
  tc = parse("BEGIN RANDOM " + repeat('0', 200) + "7 select 1;");
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->dmls[0].random, 0u);
  EXPECT_STREQ(tc->dmls[0].query, "select 1");
}

// Input beyond a limit is refused with the line it is on, never cut: a cut
// statement would run something the script does not hold (a delete that
// lost its where clause).
TEST(ParserLimits, OverlongInputIsRefusedWithItsLine) {
  std::string thirtyThree = "BEGIN\n";
  for (int i = 1; i <= 33; ++i) thirtyThree += "select " + std::to_string(i) + ";\n";
  std::string twenty = "PRESQL\n";
  for (int i = 1; i <= 20; ++i) twenty += "set @v" + std::to_string(i) + " = 1;\n";
  const std::string big = "select '" + repeat('p', 1991) + "'";
  struct Row {
    std::string script;
    uint32_t line;
    std::string text;
  } rows[] = {
      {thirtyThree, 34, "more than 32 statement entries"},
      {"OPTION LOOP 1\nBEGIN\nselect 1;\ndelete from victim" + repeat(' ', 8300) + "where id = 2;\nEND",
       4, "statement of 8330 bytes is longer than 8191 bytes"},
      {"BEGIN RANDOM 5 SETVAR select '" + repeat('x', 9000) + "';", 1,
       "statement of 9009 bytes is longer than 8191 bytes"},
      {twenty, 18, "more than 16 pre-SQL texts"},
      {"PRESQL\n" + big + ";\nBEGIN select 1;", 2, "pre-SQL text of 2000 bytes is longer than 1023 bytes"},
      {"OPTION\nNAME " + repeat('n', 200), 2, "NAME value of 200 bytes is longer than 127 bytes"},
      {"OPTION LOG {" + repeat('l', 128) + "}", 1, "LOG value of 128 bytes is longer than 127 bytes"},
      {"OPTION\n\nUSER " + repeat('u', 130) + "@h", 3, "USER value of 132 bytes is longer than 127 bytes"},
      {"DECLARE\n  c PATTERN {" + repeat('#', 256) + "}\nBEGIN select 1;", 2,
       "the pattern of 'c' is 256 bytes long, more than 255 bytes"},
      {"STATIC c PATTERN " + repeat('@', 300) + "\nBEGIN select 1;", 1,
       "the pattern of 'c' is 300 bytes long, more than 255 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto notes = std::make_unique<ScriptNotes>();
    // With a notes sink given, a refusal returns null and records exactly one note, marked as an
    // error, with its line.
    TESTCASE* tc = getTestCase(r.script.c_str(), 1, 1, randomStreamFor(1, 1), notes.get());
    EXPECT_EQ(tc, nullptr);
    ASSERT_EQ(notes->count, 1u);
    EXPECT_EQ(notes->errors, 1u);
    EXPECT_TRUE(notes->notes[0].error);
    EXPECT_EQ(notes->notes[0].line, r.line);
    EXPECT_EQ(std::string(notes->notes[0].text), r.text);
    // Without a listener the script is refused all the same.
    EXPECT_EQ(getTestCase(r.script.c_str(), 1, 1, randomStreamFor(1, 1)), nullptr);
  }
  // Empty pre-SQL entries beyond the sixteenth lose nothing.
  std::string sixteen = "PRESQL\n";
  for (int i = 1; i <= 16; ++i) sixteen += "set @v" + std::to_string(i) + " = 1;\n";
  auto notes = std::make_unique<ScriptNotes>();
  Case tc(getTestCase((sixteen + ";;;\nBEGIN select 1;").c_str(), 1, 1, randomStreamFor(1, 1), notes.get()));
  ASSERT_TRUE(tc);
  EXPECT_EQ(notes->count, 0u);
  EXPECT_STREQ(tc->presql[15].query, "set @v16 = 1");
  EXPECT_EQ(tc->npresql, 16u);
}

// open_memstream collects the output in a growing buffer, and fclose flushes it and sets text and
// len. An error is printed as path:line: text. A warning puts "warning: " before the path. The
// buffer is freed with free.
TEST(ParserLimits, NotesArePrintedWithPathAndLine) {
  ScriptNotes notes{};
  notes.count = 2;
  notes.notes[0] = {4, true, "statement of 9000 bytes is longer than 8191 bytes"};
  notes.notes[1] = {7, false, "something skipped"};
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  printScriptNotes(out, notes, "orders.tl");
  fclose(out);
  EXPECT_EQ(std::string(text, len),
            "tideload: orders.tl:4: statement of 9000 bytes is longer than 8191 bytes\n"
            "tideload: warning: orders.tl:7: something skipped\n");
  free(text);
}

TEST(ParserPreSql, SlotsLimitsAndTheBody) {
  // ";;" yields an empty slot that still counts: npresql is 3 and includes it. BEGIN followed by
  // more text on the next line opens the body.
  Case tc = parse("PRESQL set @a = 1;; set @b = 2; BEGIN\nselect 1; END");
  ASSERT_TRUE(tc);
  EXPECT_STREQ(tc->presql[0].query, "set @a = 1");
  EXPECT_STREQ(tc->presql[1].query, "");  // two ";" in a row: an empty slot
  EXPECT_STREQ(tc->presql[2].query, "set @b = 2");
  EXPECT_STREQ(tc->presql[3].query, "");
  EXPECT_EQ(tc->npresql, 3u);  // the slots the loop runs, the empty one among them
  ASSERT_EQ(tc->count, 1u);
  EXPECT_STREQ(tc->dmls[0].query, "select 1");

  // 8 + (PRESQL_SIZE - 10) + 1 = PRESQL_SIZE - 1 bytes, the longest pre-SQL text kept.
  const std::string big = "select '" + repeat('p', PRESQL_SIZE - 1 - 9) + "'";
  ASSERT_EQ(big.size(), static_cast<size_t>(PRESQL_SIZE - 1));
  tc = parse("PRESQL " + big + ";");
  ASSERT_TRUE(tc);
  EXPECT_EQ(std::string(tc->presql[0].query), big);

  // BEGIN; stays pre-SQL, and so do the entries after it.
  tc = parse("PRESQL BEGIN; select 1; END;");
  ASSERT_TRUE(tc);
  EXPECT_STREQ(tc->presql[0].query, "BEGIN");
  EXPECT_STREQ(tc->presql[1].query, "select 1");
  EXPECT_STREQ(tc->presql[2].query, "END");
  EXPECT_EQ(tc->count, 0u);

  // Braced pre-SQL keeps its ";", and BEGIN with more text opens the body.
  tc = parse("presql {create procedure p() begin select 1; end} ; begin select 2; select 3;");
  ASSERT_TRUE(tc);
  EXPECT_STREQ(tc->presql[0].query, "create procedure p() begin select 1; end");
  EXPECT_STREQ(tc->presql[1].query, "");  // the text between "}" and ";"
  ASSERT_EQ(tc->count, 2u);
  EXPECT_STREQ(tc->dmls[0].query, "select 2");
}

// ---------------------------------------------------------------- examples

// Every example script parses into a usable case with statements.
TEST(ParserExamples, EveryExampleParses) {
  // The examples are found through TIDELOAD_SOURCE_DIR, and the test fails when it is unset. Each
  // .tl file is expanded with its defaults for 2 workers and parsed as worker 1 of 2.
  const char* src = getenv("TIDELOAD_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(src) + "/examples")) {
    if (entry.path().extension() != ".tl") continue;
    SCOPED_TRACE(entry.path().string());
    std::string text = withDefaults(readFile(entry.path().string()), 2);
    ASSERT_LT(text.size(), 65536u);
    Case tc = parse(text, 2, 1);
    ASSERT_TRUE(tc);
    EXPECT_GT(tc->count, 0u);
    // A loader runs until its LOOP has filled its tables, however long that takes.
    if (entry.path().filename() != "oltp_prepare.tl") {
      EXPECT_LE(tc->time, Seconds32{60}) << "examples must stay short";
    }
    for (uint32_t i = 0; i < tc->count; ++i) EXPECT_NE(tc->dmls[i].query, nullptr);
    ++seen;
  }
  // Requiring at least one example stops an empty or misplaced directory from passing silently.
  EXPECT_GT(seen, 0);
}

}  // namespace

// ------------------------------------------------------------ warnings

// A list at its limits, 128 items of 255 bytes, is kept whole: nothing to say.
TEST(ParserWarnings, ListsThatFitAreNotWarnedAbout) {
  // VALUE_LIST_MAX items of exactly 255 bytes each, in letters cycling a to z. The list is at both
  // limits at once and must raise no note.
  std::string items;
  for (int i = 0; i < VALUE_LIST_MAX; i++) items += (i ? "," : "") + repeat(static_cast<char>('a' + i % 26), 255);
  for (const char* decl : {"STATIC l STRLIST {", "DECLARE l STRLIST {"}) {
    SCOPED_TRACE(decl);
    std::string script = decl + items + "}\nBEGIN select 1;";
    auto notes = std::make_unique<ScriptNotes>();
    Case tc(getTestCase(script.c_str(), 1, 1, randomStreamFor(1, 1), notes.get()));
    ASSERT_TRUE(tc);
    EXPECT_EQ(notes->count, 0u) << notes->notes[0].text;
  }
}

// The mistakes a new user makes: each is said with its line, and the script
// still runs as it always did (the values used are the ones the rules give).
TEST(ParserWarnings, MistakesAreSaidWithTheirLine) {
  // Each row is a script with one mistake, the line its note must carry and the note's exact text.
  // A row passes when any note matches, so extra notes are allowed.
  const struct {
    std::string script;
    uint32_t line;
    std::string text;
  } rows[] = {
      {"OPTION\n  COMIT 1\nBEGIN select 1;", 2,
       "unknown OPTION keyword 'COMIT' (skipped); did you mean COMMIT?"},
      {"OPTION\n  FROBNICATE 1\nBEGIN select 1;", 2, "unknown OPTION keyword 'FROBNICATE' (skipped)"},
      {"OPTION\n  TRAN ONN\nBEGIN select 1;", 2, "TRAN value 'ONN' is not ON or OFF (TRAN OFF is used)"},
      {"OPTION LOOP 2\nDECLAR\n  k INT 1 10\nBEGIN select 1;", 2,
       "unknown section word 'DECLAR' (skipped); did you mean DECLARE?"},
      {"DECLARE\n  id INTEGER 1 10\nBEGIN select 1;", 2,
       "unknown type 'INTEGER' for 'id' (declared as CHAR)"},
      {"DECLARE\n  id INTT 1 10\nBEGIN select 1;", 2,
       "unknown type 'INTT' for 'id' (declared as CHAR); did you mean INT?"},
      {"OPTION SHOW 5\nBEGIN select 1;", 1, "SHOW 5 is below 10 (SHOW 10 is used)"},
      {"OPTION COMMIT 20000\nBEGIN select 1;", 1, "COMMIT 20000 is above 10000 (COMMIT 10000 is used)"},
      {"OPTION LOOP abc\nBEGIN select 1;", 1, "LOOP value 'abc' is not a number (LOOP 1 is used)"},
      {"OPTION TIME 2H\nBEGIN select 1;", 1,
       "TIME 2H: only lower-case h, m and d are units (TIME 2 seconds is used)"},
      {"OPTION PARAM LOUD\nBEGIN select 1;", 1,
       "PARAM value 'LOUD' is not ERROR, NODATA, ALL or NO (PARAM NO is used)"},
      {"OPTION GROUPS 260\nBEGIN select 1;", 1,
       "GROUPS 260 is above 255: its low 8 bits count (GROUPS 4 is used)"},
      {"BEGIN\nRANDOM 150 select 1;", 2, "RANDOM 150 is above 100 (RANDOM 100 is used)"},
      {"BEGIN\nselect 1;\nRANDOM -1 select 2;", 3,
       "RANDOM -1 is negative and reads as 4294967295 (RANDOM 100 is used)"},
      {"DECLARE x INT 10 5\nBEGIN select 1;", 1,
       "the range 10 to 5 of 'x' ends below its start (10 to 10 is used)"},
      {"DECLARE c CHAR -5 300\nBEGIN select 1;", 1,
       "the lengths -5 to 300 of 'c' are not within 0 to 255 (10 to 255 is used)"},
      {"DECLARE x INT a 5\nBEGIN select 1;", 1, "the minimum 'a' of 'x' is not a number (0 is used)"},
      {"DECLARE\n  s STRLIST {}\nBEGIN select 1;", 2, "the list of 's' holds no element ('s' stays empty)"},
      {"DECLARE\n  p PATTERN {}\nBEGIN select 1;", 2, "the pattern of 'p' is empty ('p' stays empty)"},
      {"DECLARE\n  p PATERN {###}\nBEGIN select 1;", 2,
       "unknown type 'PATERN' for 'p' (declared as CHAR); did you mean PATTERN?"},
      {"DECLARE\n  l INTLIST {" + [] {
         // Builds 0, to 2999, with a trailing comma. The note counts 3000 elements, so the empty
         // tail after the last comma is not counted.
         std::string items;
         for (int i = 0; i < 3000; i++) items += std::to_string(i) + ",";
         return items;
       }() + "}\nBEGIN select 1;", 2, "the list of 'l' holds 3000 elements; only the first 128 are used"},
      {"DECLARE\n  l STRLIST {a, " + repeat('x', 302) + ", y," + repeat('z', 256) + "}\nBEGIN select 1;", 2,
       "the list of 'l' has 2 elements longer than 255 bytes, cut to 255 bytes"},
      {"STATIC\n\n  l INTLIST {" + repeat('1', 256) + "}\nBEGIN select 1;", 3,
       "the list of 'l' has 1 element longer than 255 bytes, cut to 255 bytes"},
      {"STATIC n INT abc\nBEGIN select 1;", 1, "the value 'abc' of 'n' is not a number (0 is used)"},
      {"STATIC t CHAR " + repeat('t', 300) + "\nBEGIN select 1;", 1,
       "the value of 't' is 300 bytes long and is cut to 255 bytes"},
      {"DECLARE\n  BEGN INT 1 2\nBEGIN select 1;", 2,
       "'BEGN' is read as a variable name; did you mean BEGIN?"},
      {"DECLARE\n  STATIC x INT 1 2\nBEGIN select 1;", 2,
       "'STATIC' is read as a variable name: the sections come in the order OPTION, STATIC, DECLARE, PRESQL, "
       "BEGIN"},
      {"BEGIN\nselect 1;\nEND\nnotes after the end", 4, "the text after END is not read"},
      {"BEGIN\nselect 1;\nRANDOM 5 ;\nEND", 3, "SQL02 has prefixes and no statement"},
      {"BEGN select 1;", 1, "unknown section word 'BEGN' (the script is not read); did you mean BEGIN?"},
      {"OPTION LOOP 1\n", 2, "the script holds no statement: it needs BEGIN and a statement"},
      {"DECLARE\n  k INT 1 5000000000\nBEGIN select 1;", 2,
       "the maximum 5000000000 of 'k' does not fit 32 bits (2147483647 is used)"},
      {"DECLARE\n  k BIGINT -99999999999999999999 0\nBEGIN select 1;", 2,
       "the minimum -99999999999999999999 of 'k' does not fit 64 bits (-9223372036854775808 is used)"},
      {"DECLARE\n  k INT 1 100 ZIPF\nBEGIN select 1;", 2,
       "ZIPF after the range of 'k' needs its exponent (above 0, at most 100); 'k' is uniform"},
      {"DECLARE\n  k INT 1 100 GAUSS 12\nBEGIN select 1;", 2,
       "the standard deviation 12 of GAUSS for 'k' is not above 0, at most 10 (a fraction of the range) ('k' "
       "is "
       "uniform)"},
      {"DECLARE\n  k SEQ 1 100 EXP 2\nBEGIN select 1;", 2,
       "EXP applies to INT, BIGINT, FLOAT and DOUBLE ranges; 'k' is not one (ignored)"},
      {"DECLARE\n  k INT 1 100 ZIPH 0.9\nBEGIN select 1;", 2,
       "'ZIPH' after the range of 'k' is read as the next variable's name; did you mean ZIPF?"},
      {"DECLARE\n  k INT 1 100 SPECIAL 5\n  j INT 1 2\nBEGIN select 1;", 2,
       "SPECIAL after the range of 'k' needs its percentage of the picks (0 or more, below 100); 'k' is uniform"},
      {"DECLARE\n  k INT 1 100 SPECIAL 5 100\nBEGIN select 1;", 2,
       "the percentage of the picks 100 of SPECIAL for 'k' is not 0 or more, below 100 ('k' is uniform)"},
      {"DECLARE\n  k INT 1 100 SPECIAL:0:75\nBEGIN select 1;", 2,
       "the percentage of the range 0 of SPECIAL for 'k' is not above 0, at most 100 ('k' is uniform)"},
      {"DECLARE\n  k INT 1 100 ZIPF:x\nBEGIN select 1;", 2,
       "the exponent 'x' of ZIPF for 'k' is not a number ('k' is uniform)"},
      {"DECLARE\n  k INT 1 100 ZIPF:\nBEGIN select 1;", 2,
       "ZIPF after the range of 'k' needs its exponent (above 0, at most 100); 'k' is uniform"},
      {"DECLARE\n  k INT 1 100 GAUSS:0.1:3\nBEGIN select 1;", 2,
       "'GAUSS:0.1:3' holds more numbers than GAUSS takes ('k' is uniform)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto notes = std::make_unique<ScriptNotes>();
    Case tc(getTestCase(r.script.c_str(), 1, 1, randomStreamFor(1, 1), notes.get()));
    // Every row must still yield a case and no note may be an error. Each mistake is only warned
    // about.
    ASSERT_TRUE(tc) << "a warning never refuses the script";
    EXPECT_EQ(notes->errors, 0u);
    bool found = false;
    // Every note with the expected text must carry the row's line and be a warning.
    for (uint32_t i = 0; i < notes->count; i++) {
      if (notes->notes[i].text != r.text) continue;
      found = true;
      EXPECT_EQ(notes->notes[i].line, r.line);
      EXPECT_FALSE(notes->notes[i].error);
    }
    EXPECT_TRUE(found) << (notes->count ? notes->notes[0].text : "(no note)");
  }
  // What the warnings are about is what the rules have always made of it.
  Case tc = parse("OPTION TRAN ONN SHOW 5 COMIT 1 LOOP abc\nBEGIN RANDOM 150 select 1;");
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->tran, 0u);
  EXPECT_EQ(tc->show, Seconds32{10});
  EXPECT_EQ(tc->commit, 1u);
  EXPECT_EQ(tc->loop, 1u);
  EXPECT_EQ(tc->dmls[0].random, 100u);
}

// A script without a mistake gets no note, and neither do the examples.
TEST(ParserWarnings, CleanScriptsGetNone) {
  const char* env = getenv("TIDELOAD_SOURCE_DIR");
  ASSERT_NE(env, nullptr);
  // A hand-written script using every section and most prefixes, plus each example expanded for 4
  // workers, all parsed as worker 1 of 4. None of them may yield a note.
  std::vector<std::string> scripts = {
      "OPTION LOOP 10 TRAN ON COMMIT 5 SHOW 10 TIME 2m PSMODE ON PARAM ERROR\nSTATIC a INT 5 b CHAR {x y}\n"
      "DECLARE id SEQ 1 100 v INT 1 10 l STRLIST {a,b}\nPRESQL set @x = 1;\nBEGIN\n"
      "RANDOM 50 WAIT 10 SLEEP 5 GROUP 1 select :id, :v, :a, &b, :l;\nEND;\n"};
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(env) + "/examples"))
    if (e.path().extension() == ".tl") scripts.push_back(withDefaults(readFile(e.path().string()), 4));
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script.substr(0, 60));
    auto notes = std::make_unique<ScriptNotes>();
    Case tc(getTestCase(script.c_str(), 4, 1, randomStreamFor(1, 1), notes.get()));
    ASSERT_TRUE(tc);
    EXPECT_EQ(notes->count, 0u) << notes->notes[0].text;
  }
}
