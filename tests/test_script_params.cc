// Script parameters: ${name}, ${name:-default} and $((expression)), their
// values from define= and the defaults, the text the parser then reads, and
// the checks of every value where it lands (numbers, lists, distributions,
// statement texts, the script's structure).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "loop.h"
#include "script.h"
#include "script_params.h"

namespace {

// The notes of one expansion or parse, as "line: text".
std::vector<std::string> noteLines(const ScriptNotes& notes) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < notes.count; i++)
    lines.push_back(std::to_string(notes.notes[i].line) + ": " + notes.notes[i].text);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s.empty() ? "(none)" : s;
}

struct Expansion {
  bool ok = false;
  ScriptParams params;
  std::vector<std::string> notes;
};

Expansion expand(const std::string& script, const std::vector<std::string>& defines = {}, uint32_t workers = 1) {
  Expansion e;
  std::vector<ParamError> errors;
  e.ok = expandScriptParams(script.c_str(), script.size(), defines, workers, &e.params, &errors);
  for (const ParamError& err : errors) e.notes.push_back(std::to_string(err.line) + ": " + err.text);
  return e;
}

// Expands and parses the way main does: the notes of whichever refused.
struct Parsed {
  TestCasePtr tc;
  Expansion e;
  std::vector<std::string> notes;
};

Parsed parseWith(const std::string& script, const std::vector<std::string>& defines = {}, int degree = 1) {
  Parsed p;
  p.e = expand(script, defines, static_cast<uint32_t>(degree));
  if (!p.e.ok) {
    p.notes = p.e.notes;
    return p;
  }
  auto notes = std::make_unique<ScriptNotes>();
  p.tc.reset(getTestCase(p.e.params.text.c_str(), degree, 1, randomStreamFor(1, 1), notes.get(), &p.e.params));
  p.notes = noteLines(*notes);
  return p;
}

bool holds(const std::vector<std::string>& notes, const std::string& text) {
  for (const auto& n : notes)
    if (n == text) return true;
  return false;
}

// ------------------------------------------------------------- expansion

// Every reference takes its value: from define=, its default, or the run's
// number of workers; names compare in any case; arithmetic is whole numbers.
// What is no reference ($, $x, $(x), ${ on another line's text) stays as it is.
TEST(ScriptParamsExpand, ValuesTakeTheirPlaces) {
  struct Row {
    std::string script;
    std::vector<std::string> defines;
    uint32_t workers;
    std::string text;
    std::vector<std::string> params;  // name=value/source
  };
  const Row rows[] = {
      {"LOOP ${n}", {"n=5"}, 1, "LOOP 5", {"n=5/command_line"}},
      {"LOOP ${n:-7} ${N}", {}, 1, "LOOP 7 7", {"n=7/default"}},
      {"LOOP ${n:-7}", {"N=9"}, 1, "LOOP 9", {"n=9/command_line"}},
      {"${a} ${a:-x}", {"a=1", "A=2"}, 1, "2 2", {"a=2/command_line"}},  // the later define holds
      {"INT 1 $((size + 1)) ${size:-10000}", {}, 1, "INT 1 10001 10000", {"size=10000/default"}},
      {"LOOP $((s / 100 / (workers / t)))\n${s:-10000} ${t:-2}", {}, 8, "LOOP 25\n10000 2",
       {"s=10000/default", "workers=8/degree", "t=2/default"}},
      {"$(( -2 * (3 + 4) - 1 ))", {}, 1, "-15", {}},
      {"cost $5, $x, $(x), $", {}, 1, "cost $5, $x, $(x), $", {}},
      {"'${v:-a.b}' `${v}` \"${v}\"", {}, 1, "'a.b' `a.b` \"a.b\"", {"v=a.b/default"}},
      {"{1..${t:-4}}", {"t=2"}, 1, "{1..2}", {"t=2/command_line"}},
      {"${d:-zipf:0.9} ${u:-root@127.0.0.1:3306}", {}, 1, "zipf:0.9 root@127.0.0.1:3306",
       {"d=zipf:0.9/default", "u=root@127.0.0.1:3306/default"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Expansion e = expand(r.script, r.defines, r.workers);
    ASSERT_TRUE(e.ok) << joined(e.notes);
    EXPECT_EQ(e.params.text, r.text);
    std::vector<std::string> params;
    for (const ScriptParam& p : e.params.params) params.push_back(p.name + "=" + p.value + "/" + paramSourceName(p.source));
    EXPECT_EQ(params, r.params);
  }
}

// Where each value stands in the text, for the parser's checks.
TEST(ScriptParamsExpand, UsesSayWhereTheValuesStand) {
  Expansion e = expand("ab ${x:-12345} cd $((x + 1))\n${y:-q}", {"y=long_value"});
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.params.text, "ab 12345 cd 12346\nlong_value");
  ASSERT_EQ(e.params.uses.size(), 3u);
  EXPECT_EQ(e.params.uses[0].at, 3u);
  EXPECT_EQ(e.params.uses[0].len, 5u);
  EXPECT_EQ(e.params.uses[1].expression, "$((x + 1))");
  EXPECT_EQ(e.params.useIn(0, 3), nullptr);
  EXPECT_EQ(e.params.useIn(2, 4), &e.params.uses[0]);
  EXPECT_EQ(e.params.useIn(8, 12), nullptr);
  EXPECT_EQ(e.params.useIn(8, 13), &e.params.uses[1]);
  EXPECT_EQ(e.params.useIn(18, 19), &e.params.uses[2]);
  EXPECT_EQ(e.params.origin(e.params.uses[2]), "the parameter 'y' (y=long_value from define=)");
  EXPECT_EQ(e.params.origin(e.params.uses[1]), "$((x + 1)) (x=12345 by default)");
}

// Everything that would put something else into the script than its author
// and its user meant is refused before any connection, with its line.
TEST(ScriptParamsExpand, MistakesAreRefused) {
  struct Row {
    std::string script;
    std::vector<std::string> defines;
    std::string note;  // "line: text"
  };
  const Row rows[] = {
      {"a\nLOOP ${n}", {}, "2: the parameter 'n' has no value: give define=n=… or a default, ${n:-…}"},
      {"LOOP ${n:-1}", {"m=2"}, "0: define=m=2: the script has no parameter 'm' (it has n)"},
      {"LOOP 1", {"m=2"}, "0: define=m=2: the script has no parameter 'm' (it has none)"},
      {"LOOP ${n:-1}", {"n"}, "0: define=n is not NAME=VALUE (a name of at most 63 letters, digits and _)"},
      {"LOOP ${n:-1}", {"9n=1"}, "0: define=9n=1 is not NAME=VALUE (a name of at most 63 letters, digits and _)"},
      {"LOOP $((workers))", {"workers=3"}, "0: define=workers=3: 'workers' is the run's number of workers, which degree= sets"},
      {"${workers:-2}", {}, "1: 'workers' takes no default: it is the run's number of workers (degree=)"},
      {"x\n LOOP ${n\n}", {}, "2: '${n': a ${ that does not close on its line"},
      {"${n-1}", {}, "1: '${n-1}' is not ${name} or ${name:-default} (a name of at most 63 letters, digits and _)"},
      {"${9}", {}, "1: '${9}' is not ${name} or ${name:-default} (a name of at most 63 letters, digits and _)"},
      {"${n:-}", {}, "1: the default '' of 'n' is empty"},
      {"${n:-1}\n${n:-2}", {}, "2: 'n' gives 'n' another default: '1' (line 1) and '2'"},
      {"${n}", {"n=a b"}, "0: define=n=a b: the value holds a blank (a value holds letters, digits and _ . , : / @ % + -)"},
      {"${n}", {"n=a'b"}, "0: define=n=a'b: the value holds ''' (a value holds letters, digits and _ . , : / @ % + -)"},
      {"${n}", {"n=a;b"}, "0: define=n=a;b: the value holds ';' (a value holds letters, digits and _ . , : / @ % + -)"},
      {"${n}", {"n=x}"}, "0: define=n=x}: the value holds '}' (a value holds letters, digits and _ . , : / @ % + -)"},
      {"${n}", {"n=1--"}, "0: define=n=1--: the value holds '--', which would open a comment"},
      {"${n}", {"n=BEGIN"}, "0: define=n=BEGIN: the value is a section word of the script"},
      {"${n}", {"n="}, "0: define=n=: the value is empty"},
      {"${n:-a#b}", {}, "1: the default 'a#b' of 'n' holds '#' (a value holds letters, digits and _ . , : / @ % + -)"},
      {"$((7 / 2))", {}, "1: $((7 / 2)): 7 / 2 is not a whole number"},
      {"$((n / 0)) ${n:-1}", {}, "1: $((n / 0)): a division by 0"},
      {"$((n * n)) ${n:-9999999999}", {}, "1: $((n * n)): the result does not fit 64 bits"},
      {"$((n + 1)) ${n:-a.b}", {}, "1: $((n + 1)): 'n' is 'a.b', not a whole number"},
      {"$((1 +)) ", {}, "1: $((1 +)): a number or a name is missing at its end"},
      {"$((1 2))", {}, "1: $((1 2)): '2' stands where an operator belongs"},
      {"$((1 % 2))", {}, "1: '$((1 %': $((…)) may hold names, whole numbers, + - * / and parentheses, not '%'"},
      {"$((1 + 2)\n)", {}, "1: '$((1 + 2)': a $(( that does not close with )) on its line"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Expansion e = expand(r.script, r.defines);
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(holds(e.notes, r.note)) << joined(e.notes);
  }
}

// ----------------------------------------------------- where values land

// A value is used as written or not at all: where the parser would take it
// otherwise (not a number, out of its range, an unknown word), the warning
// it would give refuses the script instead, naming where the value came from.
TEST(ScriptParamsParse, ValuesTheParserWouldChangeAreRefused) {
  struct Row {
    std::string script;
    std::vector<std::string> defines;
    std::string note;
  };
  const Row rows[] = {
      {"OPTION\n  LOOP ${n:-1}\nBEGIN select 1;", {"n=abc"},
       "2: LOOP value 'abc' is not a number (LOOP 1 is used); the value comes from the parameter 'n' (n=abc from define=)"},
      {"OPTION\n  SHOW ${s:-10}\nBEGIN select 1;", {"s=5"},
       "2: SHOW 5 is below 10 (SHOW 10 is used); the value comes from the parameter 's' (s=5 from define=)"},
      {"OPTION TRAN ${t:-ON}\nBEGIN select 1;", {"t=maybe"},
       "1: TRAN value 'maybe' is not ON or OFF (TRAN OFF is used); the value comes from the parameter 't' (t=maybe "
       "from define=)"},
      {"DECLARE\n  k INT 1 ${max:-10}\nBEGIN select 1;", {"max=1e3"},
       "2: the maximum '1e3' of 'k' is not a number (1 is used); the value comes from the parameter 'max' (max=1e3 "
       "from define=)"},
      {"STATIC\n  k INT ${v:-1}\nBEGIN select 1;", {"v=x1"},
       "2: the value 'x1' of 'k' is not a number (0 is used); the value comes from the parameter 'v' (v=x1 from "
       "define=)"},
      {"BEGIN\n  RANDOM ${p:-5} select 1;", {"p=150"},
       "2: RANDOM 150 is above 100 (RANDOM 100 is used); the value comes from the parameter 'p' (p=150 from define=)"},
      {"STATIC\n  t INTLIST {1,${x:-2}}\nBEGIN select 1;", {"x=two"},
       "2: the list of 't' holds 'two', which is not a whole number; the value comes from the parameter 'x' (x=two "
       "from define=)"},
      {"STATIC\n  t INTLIST {1..${n:-4}}\nBEGIN select 1;", {"n=200"},
       "2: the list of 't' holds 200 elements; only the first 128 are used; the value comes from the parameter 'n' "
       "(n=200 from define=)"},
      {"DECLARE\n  k INT 1 10 ${d:-SPECIAL}\nBEGIN select 1;", {"d=zipfian"},
       "2: 'zipfian' after the range of 'k' is not UNIFORM, ZIPF:s, GAUSS:sd, EXP:t or SPECIAL[:pct:res]; the value "
       "comes from the parameter 'd' (d=zipfian from define=)"},
      {"DECLARE\n  k INT 1 10 ${d:-SPECIAL}\nBEGIN select 1;", {"d=zipf:200"},
       "2: the exponent 200 of ZIPF for 'k' is not above 0, at most 100 ('k' is uniform); the value comes from the "
       "parameter 'd' (d=zipf:200 from define=)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script + " " + r.defines[0]);
    Parsed p = parseWith(r.script, r.defines);
    EXPECT_FALSE(p.tc);
    EXPECT_TRUE(holds(p.notes, r.note)) << joined(p.notes);
    // The same script with the default is a clean one.
    Parsed plain = parseWith(r.script);
    EXPECT_TRUE(plain.tc) << joined(plain.notes);
    EXPECT_TRUE(plain.notes.empty()) << joined(plain.notes);
  }
}

// In a statement's text a value is a number or a bare identifier, unless the
// script quotes it: then it is text inside the quotes, which it cannot close.
// Quoted counts only when it is quoted however backslashes are read.
TEST(ScriptParamsParse, StatementTextsTakeNumbersAndNamesOrQuotedText) {
  struct Row {
    std::string statement;  // with ${v}
    std::string value;
    bool taken;
  };
  const Row rows[] = {
      {"select * from t${v}", "12", true},
      {"select * from ${v}", "sbtest_1", true},
      {"select ${v}", "-2.5e3", true},
      {"select ${v}", "a.b", false},
      {"select ${v}", "1,2", false},
      {"select 1 + ${v}", "1+1", false},
      {"select ${v}", "@x", false},
      {"select '${v}'", "a.b:c/d@e%f", true},
      {"select \"${v}\"", "2026-12-13", true},
      {"select `${v}`", "odd.name", true},
      {"select 'it''s ${v}'", "x,y", true},
      {"select 'a\\' ${v} '", "x,y", false},  // without backslash escapes the literal ends before it
      {"select 'a', ${v}", "x,y", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.statement + " with " + r.value);
    for (const std::string& section : {std::string("BEGIN\n  "), std::string("PRESQL\n  ")}) {
      const std::string script = section + r.statement + ";\nBEGIN select 1;";
      Parsed p = parseWith(script, {"v=" + r.value});
      EXPECT_EQ(static_cast<bool>(p.tc), r.taken) << joined(p.notes);
      if (r.taken) continue;
      ASSERT_FALSE(p.notes.empty()) << script;
      EXPECT_NE(p.notes[0].find("stands outside quotes, where a parameter's value is a number or a bare "
                                "identifier (quote it in the script for a text); the value comes from the "
                                "parameter 'v'"),
                std::string::npos)
          << p.notes[0];
    }
  }
}

// A value never ends a section or the statements, nor opens the body.
TEST(ScriptParamsParse, ValuesLeaveTheStructureAlone) {
  Parsed end = parseWith("BEGIN\n  select 1;\n  ${e:-update} t set a = 1;\n  select 2;", {"e=ENDING"});
  EXPECT_FALSE(end.tc);
  EXPECT_TRUE(holds(end.notes, "3: a parameter's value begins with END where it would end the statements; it comes "
                               "from the parameter 'e' (e=ENDING from define=)"))
      << joined(end.notes);
  Parsed begin = parseWith("PRESQL\n  ${b:-set} x = 1;\nBEGIN select 1;", {"b=BEGINx"});
  EXPECT_FALSE(begin.tc);
  EXPECT_TRUE(holds(begin.notes, "2: a parameter's value begins with BEGIN where it would open the statements; it "
                                 "comes from the parameter 'b' (b=BEGINx from define=)"))
      << joined(begin.notes);
}

// What the parameters make of a script: the values in every place a word or
// a number stands, and the case the workers run.
TEST(ScriptParamsParse, AParameterisedScriptRunsAsWritten) {
  const std::string script =
      "OPTION\n"
      "  NAME {load ${tables:-1} x ${size:-10000}}\n"
      "  LOOP $((size / 100 / (workers / tables)))\n"
      "  LOG ${log:-w_%P.log}\n"
      "STATIC\n"
      "  t INTLIST {1..${tables}}\n"
      "  tag STRLIST {${tag:-a},b}\n"
      "DECLARE\n"
      "  k INT 1 $((size + 1)) ${dist:-SPECIAL}\n"
      "PRESQL\n"
      "  set @size = ${size};\n"
      "BEGIN\n"
      "  ONCE create table if not exists t${tables} (k int);\n"
      "  insert into sbtest&t (k, note) values (:k, '${note:-x.y}');\n"
      "END\n";
  Parsed p = parseWith(script, {"tables=4", "size=2000", "dist=zipf:0.5", "note=2026-12-13"}, 8);
  ASSERT_TRUE(p.tc) << joined(p.notes);
  EXPECT_TRUE(p.notes.empty()) << joined(p.notes);
  EXPECT_STREQ(p.tc->name, "load 4 x 2000");
  EXPECT_EQ(p.tc->loop, 10u);  // 2000 / 100 / (8 / 4)
  EXPECT_STREQ(p.tc->logfile, "w_%P.log");
  EXPECT_STREQ(p.tc->presql[0].query, "set @size = 2000");
  ASSERT_EQ(p.tc->count, 2u);
  EXPECT_STREQ(p.tc->dmls[0].query, "create table if not exists t4 (k int)");
  EXPECT_EQ(p.tc->dmls[0].once, 1u);
  EXPECT_EQ(p.tc->dmls[1].once, 0u);
  EXPECT_STREQ(p.tc->dmls[1].query, "insert into sbtest&t (k, note) values (:k, '2026-12-13')");
  VariableItem* k = findVariable(&p.tc->vt, "k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->maxval, 2001);
  EXPECT_EQ(k->dist.kind, KeyDistribution::Zipf);
  EXPECT_EQ(k->dist.param, 0.5);
  // The lines of the notes are the script file's.
  Parsed bad = parseWith(script, {"tables=4", "size=2000", "note=a b"}, 8);
  EXPECT_TRUE(holds(bad.notes, "0: define=note=a b: the value holds a blank (a value holds letters, digits and _ . , : "
                               "/ @ % + -)"))
      << joined(bad.notes);
  Parsed late = parseWith(script, {"tables=4", "size=2000", "dist=EXP"}, 8);
  EXPECT_TRUE(holds(late.notes, "9: EXP after the range of 'k' needs its parameter (above 0, at most 1000); 'k' is "
                                "uniform; the value comes from the parameter 'dist' (dist=EXP from define=)"))
      << joined(late.notes);
}

// ------------------------------------------------------------ int ranges

// An item a..b of an integer list stands for the numbers a to b: the list of
// the tables 1 to N that a parameter sizes.
TEST(IntListRanges, ARangeStandsForItsNumbers) {
  struct Row {
    std::string list;
    std::vector<int32_t> values;
    std::string warning;  // empty: none
  };
  const Row rows[] = {
      {"{1..4}", {1, 2, 3, 4}, ""},
      {"{0..2, 7, -2..-1}", {0, 1, 2, 7, -2, -1}, ""},
      {"{3..3}", {3}, ""},
      {"{5..1, 9}", {9}, "the list of 'l' has 1 item with '..' that is not a range a..b of whole numbers, a <= b (skipped)"},
      {"{1..x, 2.., 9}", {9},
       "the list of 'l' has 2 items with '..' that are not a range a..b of whole numbers, a <= b (skipped)"},
      {"{1..200}", {}, "the list of 'l' holds 200 elements; only the first 128 are used"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.list);
    auto notes = std::make_unique<ScriptNotes>();
    const std::string script = "DECLARE\n  l INTLIST " + r.list + "\nBEGIN select :l;";
    TestCasePtr tc(getTestCase(script.c_str(), 1, 1, randomStreamFor(1, 1), notes.get()));
    ASSERT_TRUE(tc);
    const VariableItem* l = findVariable(&tc->vt, "l");
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->plist, nullptr);
    const INTLIST* list = static_cast<const INTLIST*>(l->plist);
    if (r.values.empty()) {
      EXPECT_EQ(list->cnt, VALUE_LIST_MAX);
      EXPECT_EQ(list->val[127], 128);
    } else {
      EXPECT_EQ(std::vector<int32_t>(list->val, list->val + list->cnt), r.values);
    }
    std::vector<std::string> lines = noteLines(*notes);
    if (r.warning.empty())
      EXPECT_TRUE(lines.empty()) << joined(lines);
    else
      EXPECT_TRUE(holds(lines, "2: " + r.warning)) << joined(lines);
  }
  // A static list hands worker w its item (w − 1) mod n, ranges included.
  for (int w : {1, 2, 3, 4, 5}) {
    TestCasePtr tc(getTestCase("STATIC t INTLIST {1..3}\nBEGIN select &t;", 5, w, randomStreamFor(1, w)));
    ASSERT_TRUE(tc);
    EXPECT_EQ(findVariable(&tc->vt, "t")->value.ival, (w - 1) % 3 + 1) << w;
  }
}

}  // namespace
