// The test-case script parser: turns the shared script text into one worker's
// TESTCASE. The language is forgiving on purpose: unknown words are skipped,
// numbers without digits read as 0 and every value is clamped into its field,
// so that every script runs as it always did; but each word skipped and each
// value taken otherwise than written is noted as a warning with its line, and
// input beyond a limit is refused, never cut. All scanning is bounded by the
// end of the text.
#include "script.h"

#include <strings.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db_mysql.h"
#include "script_params.h"
#include "text.h"
#include "value_items.h"

namespace {

constexpr size_t WORD_MAX = CASE_TEXT_SIZE - 1;  // bytes of a copied word (vname)
constexpr size_t PREFIX_NUMBER_MAX = 127;        // characters of a prefix number
constexpr size_t STATIC_TEXT_MAX = VALUE_ITEM_MAX;

// A piece of the script: never NUL-terminated, always inside the text.
struct Span {
  const char* p;
  size_t len;
};

struct Scanner {
  const char* pos;
  const char* end;
  const char* begin;    // start of the script, for line numbers
  ScriptNotes* notes;   // null: nobody listens
  // Where the script parameters' values stand in the text; null: the text
  // is not checked for them (a worker's parse of a text main checked).
  const ScriptParams* params;
  bool refused = false; // an error was found: no case is handed out
  const char* commitAt = nullptr;  // the value of the last COMMIT option, if any
};

uint32_t lineOf(const Scanner& s, const char* at) {
  uint32_t line = 1;
  for (const char* p = s.begin; p < at && p < s.end; ++p) line += *p == '\n';
  return line;
}

void storeNote(ScriptNotes* notes, uint32_t line, bool error, const char* fmt, va_list ap) {
  if (error) ++notes->errors;
  if (notes->count == SCRIPT_NOTES_MAX) {
    ++notes->dropped;
    return;
  }
  ScriptNote& note = notes->notes[notes->count++];
  note.line = line;
  note.error = error;
  vsnprintf(note.text, sizeof note.text, fmt, ap);
}

void addNote(Scanner& s, bool error, const char* at, const char* fmt, va_list ap) {
  if (error) s.refused = true;
  if (s.notes) storeNote(s.notes, lineOf(s, at), error, fmt, ap);
}

void refuse(Scanner& s, const char* at, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void refuse(Scanner& s, const char* at, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  addNote(s, true, at, fmt, ap);
  va_end(ap);
}

// The reference whose value stands in [from, to) of the text; null when none.
const ParamUse* paramIn(const Scanner& s, const char* from, const char* to) {
  if (!s.params || from < s.begin || from >= s.end) return nullptr;
  return s.params->useIn(static_cast<size_t>(from - s.begin), static_cast<size_t>((to > from ? to : from + 1) - s.begin));
}

// The reference whose value stands in the word at `at` (up to a blank or a
// closing brace).
const ParamUse* paramInWord(const Scanner& s, const char* at) {
  const char* e = at;
  while (e < s.end && !isBlank(*e) && *e != '}') ++e;
  return paramIn(s, at, e);
}

// A word the parser skips, or a value it takes otherwise than written: the
// script still runs as it always did, and the operator is told. A value that
// a script parameter put there is another matter: a value given for a
// parameter is used as given or not at all, so the warning refuses the script.
void warn(Scanner& s, const char* at, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void warn(Scanner& s, const char* at, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (const ParamUse* use = paramInWord(s, at)) {
    char text[SCRIPT_NOTE_TEXT];
    vsnprintf(text, sizeof text, fmt, ap);
    refuse(s, at, "%s; the value comes from %s", text, s.params->origin(*use).c_str());
  } else if (s.notes) {  // without notes: the workers' own parses, main has said it already
    addNote(s, false, at, fmt, ap);
  }
  va_end(ap);
}

// How much of a word a note shows.
constexpr int SHOWN_MAX = 40;
inline int shownLen(size_t len) { return static_cast<int>(len < SHOWN_MAX ? len : SHOWN_MAX); }
#define SHOWN(span) shownLen((span).len), (span).p

const char* skipBlanks(const char* p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
  return p;
}

// Whole-word comparison in any case, by exact length.
bool isWord(Span t, const char* word) {
  size_t n = strlen(word);
  return t.len == n && strncasecmp(t.p, word, n) == 0;
}

bool beginsWith(const char* p, size_t len, const char* word) {
  size_t n = strlen(word);
  return len >= n && strncasecmp(p, word, n) == 0;
}

// The run of non-blank characters at `p`; the scan goes on after it.
Span wordAt(Scanner& s, const char* p) {
  const char* q = p;
  while (q < s.end && !isBlank(*q)) ++q;
  s.pos = q;
  return {p, static_cast<size_t>(q - p)};
}

// Token of the OPTION, STATIC and DECLARE sections: a brace group (without
// its braces, no nesting) or a run of non-blank characters. At the end of the
// text the token is empty and sits at the end.
Span nextToken(Scanner& s) {
  const char* p = skipBlanks(s.pos, s.end);
  if (p == s.end) {
    s.pos = p;
    return {p, 0};
  }
  if (*p == '{') {
    const char* start = p + 1;
    const char* q = start;
    while (q < s.end && *q != '}') ++q;
    s.pos = q < s.end ? q + 1 : q;
    return {start, static_cast<size_t>(q - start)};
  }
  return wordAt(s, p);
}

// The first word of a script: braces mean nothing here.
Span firstWord(Scanner& s) { return wordAt(s, skipBlanks(s.pos, s.end)); }

// Entry of the PRESQL section and of the body: a brace group (";" inside is
// text) or everything up to the next ";". The closing character is consumed.
Span nextEntry(Scanner& s) {
  const char* p = skipBlanks(s.pos, s.end);
  char close = ';';
  if (p < s.end && *p == '{') {
    close = '}';
    ++p;
  }
  const char* q = p;
  while (q < s.end && *q != close) ++q;
  s.pos = q < s.end ? q + 1 : q;
  return {p, static_cast<size_t>(q - p)};
}

bool atEnd(Span t, const Scanner& s) { return t.len == 0 && t.p == s.end; }

// A number of the script: a signed decimal from the start of the word, up
// to the first other character; no digits read as 0. Callers that keep 32
// bits keep the low 32 bits.
Decimal readNumber(Span t) { return readDecimal(t.p, t.p + t.len, false); }
int32_t readI32(Span t) { return readNumber(t).signed32(); }

// Copies the word into a 128-byte buffer, cut to 127 bytes, NUL-terminated.
void copyWord(char* dst, Span t) { copyField(dst, WORD_MAX + 1, t.p, t.len); }

// ---------------------------------------------------------------- options

// A word of the language, for the tables that suggest the nearest one.
struct Word {
  const char* word;
};

std::string describeFatal(const TESTCASE& tc) {
  return std::to_string(tc.fatal) + ": a failure with this code stops the run" +
         (tc.fatal_set ? "" : " (a lost connection reconnects instead)");
}

std::string describeGroups(const TESTCASE& tc) {
  if (!tc.groups) return "0: no worker groups";
  const std::string n = std::to_string(tc.groups);
  return n + ": worker w is in group (w mod " + n + ") + 1";
}

constexpr OptionChoice kParamChoices[] = {
    {"NO", "no parameter lines"},
    {"ERROR", "after failed executions"},
    {"NODATA", "also after empty results"},
    {"ALL", "after every execution"},
};

using K = ScriptOptionKind;
// The OPTION keywords, in the order check=1 and the JSON show them. Their
// defaults are set where the case record is made (getTestCase).
constexpr ScriptOption kScriptOptions[] = {
    {"NAME", K::Text, nullptr, &TESTCASE::name, 0, 0, 0, "", "(none: the reports say CASE SUMMARY)", nullptr,
     false, nullptr},
    {"LOOP", K::Number, &TESTCASE::loop, nullptr, 1, UINT32_MAX, 0, " passes", nullptr, nullptr, false,
     nullptr},
    {"TIME", K::Duration, nullptr, nullptr, 0, 0, 0, " s", nullptr, "time", false, nullptr, &TESTCASE::time},
    {"SHOW", K::Time, nullptr, nullptr, 10, 3600, 0, " s between interval reports", nullptr, nullptr, false,
     nullptr, &TESTCASE::show},
    {"TRAN", K::Switch, &TESTCASE::tran, nullptr, 0, 1, 0,
     "ON: autocommit off, the loop commits every COMMIT passes", "OFF: autocommit", nullptr, false, nullptr},
    {"COMMIT", K::Number, &TESTCASE::commit, nullptr, 1, 10000, 0, " passes", nullptr, nullptr, false,
     nullptr},
    {"TRANWAIT", K::Time, nullptr, nullptr, 0, 100000, 0, " x 100 us before each commit of the loop", nullptr,
     nullptr, false, nullptr, &TESTCASE::tranwait},
    {"WAIT", K::Time, nullptr, nullptr, 0, 100000, 0, " x 100 us after each pass", nullptr, nullptr, false,
     nullptr, &TESTCASE::wait},
    {"PSMODE", K::Switch, &TESTCASE::psmode, nullptr, 0, 1, 0, "ON: plain statements run prepared",
     "OFF: plain statements run as text", nullptr, false, nullptr},
    {"PSCACHE", K::Switch, &TESTCASE::pscache, nullptr, 0, 1, 1, "ON: prepared once per connection",
     "OFF: prepared before every execution", nullptr, false, nullptr},
    {"RECONN", K::Switch, &TESTCASE::reconn, nullptr, 0, 1, 0,
     "ON: a new connection after every pass (every commit pass with TRAN)", "OFF", nullptr, false, nullptr},
    {"PARAM", K::Choice, &TESTCASE::param, nullptr, 0, 3, 0, "", nullptr, nullptr, false, nullptr},
    {"SKIP", K::Number, &TESTCASE::skip, nullptr, 0, UINT32_MAX, 0,
     ": failures with this code are counted, not written", nullptr, nullptr, false, nullptr},
    {"FATAL", K::Number, &TESTCASE::fatal, nullptr, 0, UINT32_MAX, 0, "", nullptr, nullptr, false,
     describeFatal},
    {"GROUPS", K::Number, &TESTCASE::groups, nullptr, 0, UINT32_MAX, 0, "", nullptr, nullptr, false,
     describeGroups},
    {"RTUNIT", K::Time, nullptr, nullptr, 1, UINT32_MAX, 0,
     " ms per latency bucket (512 buckets; the last holds everything slower)", nullptr, nullptr, false,
     nullptr, &TESTCASE::rtunit},
    {"LOG", K::Text, nullptr, &TESTCASE::logfile, 0, 0, 0, "", "standard output", nullptr, false, nullptr},
    {"USER", K::Text, nullptr, &TESTCASE::user, 0, 0, 0, "", nullptr, "user", true, nullptr},
};

constexpr Word kSections[] = {{"OPTION"}, {"STATIC"}, {"DECLARE"}, {"PRESQL"}, {"BEGIN"}};

const ScriptOption* findOption(Span t) {
  for (const ScriptOption& o : kScriptOptions)
    if (isWord(t, o.word)) return &o;
  return nullptr;
}

// The word of `table` that `t` most likely misspells (within `reach`
// letters; short words within one), or null.
template <typename Table>
const char* nearestIn(const Table& table, Span t, size_t reach = 2) {
  return nearestWord(table, [](const auto& w) { return w.word; }, t.p, t.len, reach);
}

bool isTrue(Span t) { return isWord(t, "YES") || isWord(t, "ON") || isWord(t, "TRUE"); }
bool isFalse(Span t) { return isWord(t, "NO") || isWord(t, "OFF") || isWord(t, "FALSE"); }

uint32_t atMost(uint32_t v, uint32_t hi) { return v > hi ? hi : v; }

// A number option: its value read, checked and clamped into lo..hi, with a
// warning for anything taken otherwise than written.
uint32_t numberOption(Scanner& s, const char* kw, Span value, uint32_t lo, uint32_t hi) {
  // Read from the first 127 bytes, the word as the parser keeps it.
  Span word{value.p, value.len < WORD_MAX ? value.len : WORD_MAX};
  Decimal d = readNumber(word);
  uint32_t v = d.low32();
  uint32_t used = v < lo ? lo : v > hi ? hi : v;
  if (value.len == 0)
    warn(s, value.p, "%s has no value (%s %u is used)", kw, kw, used);
  else if (!d.digits || d.end != word.p + word.len || word.len < value.len)
    warn(s, value.p, "%s value '%.*s' is not a number (%s %u is used)", kw, SHOWN(value), kw, used);
  else if (d.negative)
    warn(s, value.p, "%s value '%.*s' is negative and reads as %u (%s %u is used)", kw, SHOWN(value), v, kw,
         used);
  else if (d.overflow || d.magnitude > UINT32_MAX)
    warn(s, value.p, "%s value '%.*s' does not fit 32 bits (%s %u is used)", kw, SHOWN(value), kw, used);
  else if (v < lo)
    warn(s, value.p, "%s %u is below %u (%s %u is used)", kw, v, lo, kw, used);
  else if (v > hi)
    warn(s, value.p, "%s %u is above %u (%s %u is used)", kw, v, hi, kw, used);
  return used;
}

// An ON/OFF option; a word that is neither gives `other`.
uint32_t switchOption(Scanner& s, const char* kw, Span value, uint32_t other) {
  if (isTrue(value)) return 1;
  if (isFalse(value)) return 0;
  warn(s, value.p, "%s value '%.*s' is not ON or OFF (%s %s is used)", kw, SHOWN(value), kw,
       other ? "ON" : "OFF");
  return other;
}

uint32_t timeOption(Scanner& s, Span value) {
  Span word{value.p, value.len < WORD_MAX ? value.len : WORD_MAX};
  DurationReading d = readDurationText(word.p, word.len, SCRIPT_TIME);
  uint32_t secs = static_cast<uint32_t>(d.seconds);
  if (value.len == 0) {
    warn(s, value.p, "TIME has no value (TIME %u seconds is used)", secs);
  } else if (d.problem != DurationProblem::None) {
    char problem[96];
    describeDurationProblem(d, word.p, SCRIPT_TIME, problem, sizeof problem);
    warn(s, value.p, "TIME %.*s%s (TIME %u seconds is used)", SHOWN(value), problem, secs);
  } else if (word.len < value.len) {
    warn(s, value.p, "TIME %.*s: the text after its first %zu bytes is not read (TIME %u seconds is used)",
         SHOWN(value), word.len, secs);
  }
  return secs;
}

// PARAM: one of its words; NO is also written NONE or OFF.
uint32_t paramOption(Scanner& s, Span value) {
  for (uint32_t i = 1; i < std::size(kParamChoices); i++)
    if (isWord(value, kParamChoices[i].word)) return i;
  if (!isWord(value, "NO") && !isWord(value, "NONE") && !isWord(value, "OFF"))
    warn(s, value.p, "PARAM value '%.*s' is not ERROR, NODATA, ALL or NO (PARAM NO is used)", SHOWN(value));
  return 0;
}

// The visitor of a variant made of one lambda for each of its types.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A Time's or a Duration's count, stored in the unit of its field.
void storeTime(TESTCASE* tc, const ScriptOption& opt, uint32_t count) {
  std::visit(Overloaded{[](std::monostate) {},
                        [&](auto field) { tc->*field = std::remove_reference_t<decltype(tc->*field)>{count}; }},
             opt.time);
}

// Every rule stores a value: an unknown boolean word selects the rule's
// "other words" value instead of leaving the default.
void applyOption(TESTCASE* tc, const ScriptOption& opt, Span value, char* vname, Scanner& s) {
  copyWord(vname, value);
  switch (opt.kind) {
    case K::Text:
      // A cut user, log name or case name would connect elsewhere, write
      // elsewhere or mislabel the reports.
      if (value.len > WORD_MAX)
        refuse(s, value.p, "%s value of %zu bytes is longer than %zu bytes", opt.word, value.len, WORD_MAX);
      memcpy(tc->*opt.text, vname, strlen(vname) + 1);
      break;
    case K::Number: tc->*opt.number = numberOption(s, opt.word, value, opt.lo, opt.hi); break;
    case K::Time: storeTime(tc, opt, numberOption(s, opt.word, value, opt.lo, opt.hi)); break;
    case K::Switch: tc->*opt.number = switchOption(s, opt.word, value, opt.other); break;
    case K::Duration: storeTime(tc, opt, timeOption(s, value)); break;
    case K::Choice: tc->*opt.number = paramOption(s, value); break;
  }
  if (opt.number == &TESTCASE::commit) s.commitAt = value.p;
  if (opt.number == &TESTCASE::fatal) tc->fatal_set = true;
  if (opt.number == &TESTCASE::groups) {
    const uint32_t v = tc->groups;
    tc->groups = v & 0xFFu;
    if (v > 255) warn(s, value.p, "GROUPS %u is above 255: its low 8 bits count (GROUPS %u is used)", v, tc->groups);
  }
}

bool endsOptions(Span t) {
  return isWord(t, "STATIC") || isWord(t, "DECLARE") || isWord(t, "BEGIN") || isWord(t, "PRESQL");
}

// A word in the place of an OPTION keyword that is none.
void unknownOption(Scanner& s, Span t) {
  if (const char* section = nearestIn(kSections, t))
    warn(s, t.p, "unknown section word '%.*s' (skipped); did you mean %s?", SHOWN(t), section);
  else if (const char* kw = nearestIn(kScriptOptions, t))
    warn(s, t.p, "unknown OPTION keyword '%.*s' (skipped); did you mean %s?", SHOWN(t), kw);
  else
    warn(s, t.p, "unknown OPTION keyword '%.*s' (skipped)", SHOWN(t));
}

// Keyword/value pairs; `cur` is the word OPTION. Returns the token it stopped
// on (a section word, or the empty token at the end of the text).
Span parseOptions(TESTCASE* tc, Scanner& s, Span cur, char* vname) {
  bool expectValue = false;
  const ScriptOption* opt = nullptr;
  while (!(cur.p == s.end) && !endsOptions(cur)) {
    Span tok = nextToken(s);
    if (!expectValue) {
      opt = findOption(tok);
      if (!opt && tok.len > 0 && !endsOptions(tok)) unknownOption(s, tok);
    } else if (opt) {
      applyOption(tc, *opt, tok, vname, s);
    } else {
      copyWord(vname, tok);
    }
    expectValue = !expectValue;
    cur = tok;
  }
  if (expectValue && opt) applyOption(tc, *opt, {s.end, 0}, vname, s);
  return cur;
}

// ---------------------------------------------------------- declarations

// How a declaration gives its variable values: the value or range of its
// type, or a pick list or a pattern (which make Int and Char variables).
enum class DeclForm : uint8_t { Plain, IntList, StrList, Pattern };

// A type word: what the variable holds, and how its declaration reads.
struct TypeWord {
  const char* word;
  VarType type;
  DeclForm form;
};
constexpr TypeWord kTypes[] = {
    {"CHAR", VarType::Char, DeclForm::Plain},
    {"INT", VarType::Int, DeclForm::Plain},
    {"FLOAT", VarType::Float, DeclForm::Plain},
    {"DOUBLE", VarType::Double, DeclForm::Plain},
    {"DATE", VarType::Date, DeclForm::Plain},
    {"DATETIME", VarType::DateTime, DeclForm::Plain},
    {"TIMESTAMP", VarType::DateTime, DeclForm::Plain},
    {"SEQ", VarType::Seq, DeclForm::Plain},
    {"BIGINT", VarType::BigInt, DeclForm::Plain},
    {"BIGSEQ", VarType::BigSeq, DeclForm::Plain},
    {"INTLIST", VarType::Int, DeclForm::IntList},
    {"STRLIST", VarType::Char, DeclForm::StrList},
    {"PATTERN", VarType::Char, DeclForm::Pattern},
};

// The table's entry for the word `t`, or null.
const TypeWord* findTypeWord(Span t) {
  for (const TypeWord& w : kTypes)
    if (isWord(t, w.word)) return &w;
  return nullptr;
}

// Type words that are not in the table declare text, as CHAR does.
TypeWord typeWord(Span t) {
  const TypeWord* w = findTypeWord(t);
  return w ? *w : kTypes[0];
}

// A name of a declaration: a section word out of its place, or a word one or
// two letters off one, is most likely a mistake.
void checkName(Scanner& s, Span name) {
  if (name.len == 0) return;
  if (isWord(name, "OPTION") || isWord(name, "STATIC") || isWord(name, "DECLARE"))
    warn(s, name.p,
         "'%.*s' is read as a variable name: the sections come in the order OPTION, STATIC, DECLARE, "
         "PRESQL, BEGIN",
         SHOWN(name));
  else if (const char* section = nearestIn(kSections, name, 1))  // a name may be anything: one letter off
    warn(s, name.p, "'%.*s' is read as a variable name; did you mean %s?", SHOWN(name), section);
}

void checkType(Scanner& s, Span type, const char* vname) {
  if (type.len == 0) {
    warn(s, type.p, "the declaration of '%s' has no type (nothing is declared)", vname);
  } else if (!findTypeWord(type)) {
    if (const char* near = nearestIn(kTypes, type))
      warn(s, type.p, "unknown type '%.*s' for '%s' (declared as CHAR); did you mean %s?", SHOWN(type), vname, near);
    else
      warn(s, type.p, "unknown type '%.*s' for '%s' (declared as CHAR)", SHOWN(type), vname);
  }
}

// A number of a declaration (`what`: "value", "minimum", "maximum").
void checkNumber(Scanner& s, Span t, const char* what, const char* vname, const char* used) {
  Decimal d = readNumber(t);
  if (t.len == 0)
    warn(s, t.p, "the declaration of '%s' has no %s (%s is used)", vname, what, used);
  else if (!d.digits || d.end != t.p + t.len)
    warn(s, t.p, "the %s '%.*s' of '%s' is not a number (%s is used)", what, SHOWN(t), vname, used);
  else if (d.overflow || d.magnitude > (d.negative ? 2147483648u : 2147483647u))
    warn(s, t.p, "the %s %.*s of '%s' does not fit 32 bits (%s is used)", what, SHOWN(t), vname, used);
}

// A real number of a STATIC FLOAT or DOUBLE: what strtod takes of it.
void checkReal(Scanner& s, Span t, const char* vname, double used) {
  char num[CASE_TEXT_SIZE];
  copyWord(num, t);
  char* end = nullptr;
  strtod(num, &end);
  if (t.len == 0 || end == num || static_cast<size_t>(end - num) != t.len)
    warn(s, t.p, "the value '%.*s' of '%s' is not a number (%g is used)", SHOWN(t), vname, used);
}

// Element number (workerid - 1) modulo cnt, kept in 0..cnt-1 for any workerid.
int32_t workerElement(int workerid, int32_t cnt) {
  int64_t i = (static_cast<int64_t>(workerid) - 1) % cnt;
  return static_cast<int32_t>(i < 0 ? i + cnt : i);
}

// A PATTERN declaration: the variable's texts take the shape of `pattern`.
// A pattern longer than a value is refused (its texts would be cut); an
// empty one leaves an empty text.
VariableItem* declarePattern(VariableTable* vt, Scanner& s, const char* vname, Span pattern) {
  if (pattern.len > VALUE_ITEM_MAX) {
    refuse(s, pattern.p, "the pattern of '%s' is %zu bytes long, more than %d bytes", vname, pattern.len,
           VALUE_ITEM_MAX);
    return nullptr;
  }
  VariableItem* item = setPatternValue(vt, vname, pattern.p, static_cast<int>(pattern.len));
  if (item && pattern.len == 0)
    warn(s, pattern.p, "the pattern of '%s' is empty ('%s' stays empty)", vname, vname);
  return item;
}

void storeStaticText(VariableItem* item, const char* p, size_t len) {
  size_t n = len < STATIC_TEXT_MAX ? len : STATIC_TEXT_MAX;
  memcpy(item->value.cval, p, n);
  item->value.cval[n] = 0;
  item->len = static_cast<uint16_t>(n);
}

// A list keeps 128 items of 255 bytes: what it does not keep is said. The
// items of an integer list are whole numbers or ranges a..b; one that a
// script parameter gave must read as one.
void checkListText(Scanner& s, Span value, const char* vname, bool integers) {
  const ListShape shape = listShape(value.p, static_cast<int>(value.len), integers);
  if (shape.bad_ranges)
    warn(s, value.p, "the list of '%s' has %u %s with '..' that %s not a range a..b of whole numbers, a <= b (skipped)",
         vname, shape.bad_ranges, shape.bad_ranges == 1 ? "item" : "items", shape.bad_ranges == 1 ? "is" : "are");
  if (integers && s.params) {
    value_items::ItemScan sc{value.p, static_cast<int>(value.len), 0};
    const char* item;
    int ilen;
    while (value_items::nextItem(sc, &item, &ilen)) {
      const ParamUse* use = paramIn(s, item, item + ilen);
      if (!use || intListItemOk(item, ilen)) continue;
      Span t{item, static_cast<size_t>(ilen)};
      while (t.len > 0 && isBlank(t.p[t.len - 1])) --t.len;
      refuse(s, item, "the list of '%s' holds '%.*s', which is not a whole number; the value comes from %s", vname,
             SHOWN(t), s.params->origin(*use).c_str());
    }
  }
  if (shape.items > static_cast<uint32_t>(VALUE_LIST_MAX))
    warn(s, value.p, "the list of '%s' holds %u elements; only the first %d are used", vname, shape.items,
         VALUE_LIST_MAX);
  if (shape.long_items)
    warn(s, value.p, "the list of '%s' has %u %s longer than %d bytes, cut to %d bytes", vname, shape.long_items,
         shape.long_items == 1 ? "element" : "elements", VALUE_ITEM_MAX, VALUE_ITEM_MAX);
}

void declareStatic(TESTCASE* tc, Scanner& s, const char* vname, const TypeWord& decl, Span value,
                   int workerid) {
  VariableTable* vt = &tc->vt;
  char used[64];
  VariableItem* item = nullptr;
  char num[CASE_TEXT_SIZE];
  if (decl.form == DeclForm::IntList || decl.form == DeclForm::StrList)
    checkListText(s, value, vname, decl.form == DeclForm::IntList);
  if (decl.form == DeclForm::IntList) {
    item = createVariable(vt, vname, VarType::Int, 1, 128);
    if (!item) return;
    INTLIST* list = getIntValueList(value.p, static_cast<int>(value.len));
    // An empty list leaves the variable at 0.
    item->value.ival = list && list->cnt > 0 ? list->val[workerElement(workerid, list->cnt)] : 0;
    if (!list) warn(s, value.p, "the list of '%s' holds no element ('%s' is 0)", vname, vname);
    item->len = 4;
    free(list);
  } else if (decl.form == DeclForm::StrList) {
    item = createVariable(vt, vname, VarType::Char, 1, 128);
    if (!item) return;
    STRLIST* list = getStringValueList(value.p, static_cast<int>(value.len));
    if (list && list->cnt > 0) {
      const char* text = list->val[workerElement(workerid, list->cnt)];
      storeStaticText(item, text, strnlen(text, VALUE_ITEM_MAX));
    } else {
      storeStaticText(item, "", 0);  // an empty list leaves an empty text
      warn(s, value.p, "the list of '%s' holds no element ('%s' is empty)", vname, vname);
    }
    free(list);
  } else if (decl.form == DeclForm::Pattern) {
    // One text of the pattern's shape for the whole run.
    item = declarePattern(vt, s, vname, value);
    if (!item) return;
    if (item->pattern) genRandomItemValue(vt, item);
  } else {
    item = createVariable(vt, vname, decl.type, 1, 128);
    if (!item) return;
    switch (decl.type) {
      case VarType::Int:
      case VarType::Seq:
        item->value.ival = readI32(value);
        snprintf(used, sizeof used, "%d", item->value.ival);
        checkNumber(s, value, "value", vname, used);
        break;
      case VarType::BigInt:
      case VarType::BigSeq:
        item->value.i64val = static_cast<int64_t>(readNumber(value).wrapped());
        if (value.len == 0 || !readNumber(value).digits || readNumber(value).end != value.p + value.len)
          warn(s, value.p, "the value '%.*s' of '%s' is not a number (%lld is used)", SHOWN(value), vname,
               static_cast<long long>(item->value.i64val));
        break;
      case VarType::Float:
        copyWord(num, value);
        item->value.fval = strtof(num, nullptr);
        checkReal(s, value, vname, item->value.fval);
        break;
      case VarType::Double:
        copyWord(num, value);
        item->value.dval = strtod(num, nullptr);
        checkReal(s, value, vname, item->value.dval);
        break;
      case VarType::None:
      case VarType::Char:
      case VarType::Date:
      case VarType::DateTime:
        if (value.len > STATIC_TEXT_MAX)
          warn(s, value.p, "the value of '%s' is %zu bytes long and is cut to %zu bytes", vname, value.len,
               STATIC_TEXT_MAX);
        storeStaticText(item, value.p, value.len);
        break;
    }
  }
  item->autogen = 0;
}

// Name/type/value triples; `cur` is the word STATIC.
Span parseStatic(TESTCASE* tc, Scanner& s, Span cur, char* vname, int workerid) {
  enum { NAME, TYPE, VALUE } phase = NAME;
  TypeWord decl{};
  while (!isWord(cur, "DECLARE") && !isWord(cur, "BEGIN") && !isWord(cur, "PRESQL")) {
    Span tok = nextToken(s);
    switch (phase) {
      case NAME:
        copyWord(vname, tok);
        if (!isWord(tok, "DECLARE") && !isWord(tok, "BEGIN") && !isWord(tok, "PRESQL")) checkName(s, tok);
        phase = TYPE;
        break;
      case TYPE:
        decl = typeWord(tok);
        checkType(s, tok, vname);
        phase = VALUE;
        break;
      case VALUE:
        declareStatic(tc, s, vname, decl, tok, workerid);
        phase = NAME;
        break;
    }
    cur = tok;
    if (atEnd(tok, s)) break;
  }
  return cur;
}

// A bound of a DECLARE range: 64 bits for BIGINT and BIGSEQ, and for the
// other types held within 32 bits (a bound beyond stops at the nearest end
// of the 32-bit range, and the warning says so).
int64_t readBound(Scanner& s, Span tok, const char* what, const char* vname, VarType type) {
  Decimal d = readNumber(tok);
  const bool wide = type == VarType::BigInt || type == VarType::BigSeq;
  int64_t v = d.saturated();
  if (!wide) v = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
  char used[24];
  snprintf(used, sizeof used, "%lld", static_cast<long long>(v));
  if (tok.len == 0)
    warn(s, tok.p, "the declaration of '%s' has no %s (%s is used)", vname, what, used);
  else if (!d.digits || d.end != tok.p + tok.len)
    warn(s, tok.p, "the %s '%.*s' of '%s' is not a number (%s is used)", what, SHOWN(tok), vname, used);
  else if (d.overflow || d.saturated() != v || d.wrapped() != static_cast<uint64_t>(v))
    warn(s, tok.p, "the %s %.*s of '%s' does not fit %d bits (%s is used)", what, SHOWN(tok), vname,
         wide ? 64 : 32, used);
  return v;
}

// What the range becomes for its type.
void checkRange(Scanner& s, Span tok, const char* vname, VarType type, int64_t lo, int64_t hi) {
  if (tok.len == 0) return;
  const long long l = lo, h = hi;
  if (varTraits(type).width == VAR_VALUE_SIZE) {
    // Text lengths: what createVariable makes of the bounds.
    int64_t clo = lo < 0 ? 10 : lo > VALUE_ITEM_MAX ? VALUE_ITEM_MAX : lo;
    int64_t chi = hi > VALUE_ITEM_MAX ? VALUE_ITEM_MAX : hi < clo ? clo : hi;
    if (clo != lo || chi != hi)
      warn(s, tok.p, "the lengths %lld to %lld of '%s' are not within 0 to 255 (%lld to %lld is used)", l, h,
           vname, static_cast<long long>(clo), static_cast<long long>(chi));
  } else if (hi < lo) {
    warn(s, tok.p, "the range %lld to %lld of '%s' ends below its start (%lld to %lld is used)", l, h, vname,
         l, l);
  } else if ((type == VarType::Date || type == VarType::DateTime) && (lo < -24855 || hi > 24855)) {
    warn(s, tok.p, "the days %lld to %lld of '%s' reach beyond 24855 days, about 68 years (they stop there)",
         l, h, vname);
  }
}

// The words that choose how a numeric range spreads, and the numbers each
// takes after it: none, one, or SPECIAL's two, which may be left out
// together (sysbench's defaults).
struct DistributionParam {
  const char* what;    // the number's name in the notes; null: no such number
  const char* limits;  // what it may be
};
struct DistributionWord {
  const char* word;
  KeyDistribution kind;
  DistributionParam params[2];
  bool optional;  // the numbers may be left out: SPECIAL 1 75 is used
};
constexpr DistributionWord kDistributions[] = {
    {"UNIFORM", KeyDistribution::Uniform, {}, false},
    {"ZIPF", KeyDistribution::Zipf, {{"exponent", "above 0, at most 100"}, {}}, false},
    {"GAUSS", KeyDistribution::Gauss, {{"standard deviation", "above 0, at most 10 (a fraction of the range)"}, {}},
     false},
    {"EXP", KeyDistribution::Exp, {{"parameter", "above 0, at most 1000"}, {}}, false},
    {"SPECIAL", KeyDistribution::Special,
     {{"percentage of the range", "above 0, at most 100"}, {"percentage of the picks", "0 or more, below 100"}},
     true},
};

// No line break between the two positions.
bool onOneLine(const char* from, const char* to) {
  return memchr(from, '\n', static_cast<size_t>(to - from)) == nullptr;
}

// A whole word as a real number.
bool readReal(Span t, double* v) {
  char text[CASE_TEXT_SIZE];
  copyWord(text, t);
  char* end = nullptr;
  *v = strtod(text, &end);
  return t.len > 0 && t.len <= WORD_MAX && end != text && static_cast<size_t>(end - text) == t.len;
}

// The optional last word of a DECLARE range line: UNIFORM, ZIPF s, GAUSS sd,
// EXP t or SPECIAL [pct res], on the line of the maximum; its numbers follow
// it on the line, or are joined to it by colons in one word (ZIPF:0.99,
// SPECIAL:1:75), the form a script parameter gives. Anything else there is
// left for the next declaration, as it always was. Returns the last word
// read (or `max`).
Span readDistribution(Scanner& s, Span max, VariableItem* item, const char* vname, VarType type) {
  const char* lineFrom = max.p + max.len;
  const char* save = s.pos;
  Span word = nextToken(s);
  if (word.len == 0 || !onOneLine(lineFrom, word.p)) {
    s.pos = save;
    return max;
  }
  // The numbers joined to the word, after its first colon.
  Span name = word, joined{word.p + word.len, 0};
  if (const char* colon = static_cast<const char*>(memchr(word.p, ':', word.len))) {
    name.len = static_cast<size_t>(colon - word.p);
    joined = {colon + 1, static_cast<size_t>(word.p + word.len - colon - 1)};
  }
  const DistributionWord* found = nullptr;
  for (const DistributionWord& d : kDistributions)
    if (isWord(name, d.word)) found = &d;
  if (!found) {
    // A parameter there gives the distribution: anything else is a mistake,
    // which would otherwise be read as the next variable's name.
    if (const ParamUse* use = paramIn(s, word.p, word.p + word.len)) {
      refuse(s, word.p,
             "'%.*s' after the range of '%s' is not UNIFORM, ZIPF:s, GAUSS:sd, EXP:t or SPECIAL[:pct:res]; the "
             "value comes from %s",
             SHOWN(word), vname, s.params->origin(*use).c_str());
      return word;
    }
    // A near miss of a distribution word on the range's line is a likely typo.
    for (const DistributionWord& d : kDistributions)
      if (editDistance(name.p, name.len, d.word) == 1)
        warn(s, word.p, "'%.*s' after the range of '%s' is read as the next variable's name; did you mean %s?",
             SHOWN(word), vname, d.word);
    s.pos = save;
    return max;
  }
  const bool glued = name.len < word.len;
  double value[2] = {found->optional ? SPECIAL_PCT : 0, found->optional ? SPECIAL_RES : 0};
  Span last = word;
  for (int i = 0; i < 2 && found->params[i].what; i++) {
    const DistributionParam& want = found->params[i];
    Span num{word.p + word.len, 0};
    const char* before = s.pos;
    if (glued) {
      const char* colon = static_cast<const char*>(memchr(joined.p, ':', joined.len));
      num = {joined.p, colon ? static_cast<size_t>(colon - joined.p) : joined.len};
      joined = colon ? Span{colon + 1, static_cast<size_t>(joined.p + joined.len - colon - 1)} : Span{num.p + num.len, 0};
    } else {
      num = nextToken(s);
      if (num.len == 0 || !onOneLine(word.p, num.p)) num = {word.p + word.len, 0};
    }
    double read = 0;
    const bool number = readReal(num, &read);
    // SPECIAL alone keeps sysbench's defaults; a first number needs the second.
    if (!number && i == 0 && found->optional && num.len == 0) {
      s.pos = before;
      break;
    }
    if (!number) {
      if (!glued) s.pos = before;
      if (num.len > 0 && glued)
        warn(s, word.p, "the %s '%.*s' of %s for '%s' is not a number ('%s' is uniform)", want.what, SHOWN(num),
             found->word, vname, vname);
      else
        warn(s, word.p, "%s after the range of '%s' needs its %s (%s); '%s' is uniform", found->word, vname,
             want.what, want.limits, vname);
      return last;
    }
    if (!glued) last = num;
    value[i] = read;
    const bool ok = i == 0 ? distributionParamOk(found->kind, value[0], found->optional ? SPECIAL_RES : 0)
                           : distributionParamOk(found->kind, value[0], value[1]);
    if (!ok) {
      warn(s, num.p, "the %s %.*s of %s for '%s' is not %s ('%s' is uniform)", want.what, SHOWN(num),
           found->word, vname, want.limits, vname);
      return last;
    }
  }
  if (glued && joined.len > 0) {
    warn(s, word.p, "'%.*s' holds more numbers than %s takes ('%s' is uniform)", SHOWN(word), found->word, vname);
    return last;
  }
  if (!takesDistribution(type)) {
    warn(s, word.p, "%s applies to INT, BIGINT, FLOAT and DOUBLE ranges; '%s' is not one (ignored)",
         found->word, vname);
    return last;
  }
  if (item) setDistribution(item, found->kind, value[0], value[1]);
  return last;
}

// A sequence range split into disjoint shares that together cover the whole
// inclusive range: n values, w = n / degree per worker, the last worker's
// share ending at the written maximum. With fewer values than workers each
// worker gets one value, in turn.
void splitSequence(int64_t* minval, int64_t* maxval, int degree, int workerid) {
  if (*maxval < *minval) *maxval = *minval;
  // 128 bits: a BIGSEQ range may hold up to 2^64 values.
  __int128 n = static_cast<__int128>(*maxval) - *minval + 1;
  __int128 w = n / degree;
  int64_t s = (static_cast<int64_t>(workerid) - 1) % degree;  // worker index 0..degree-1
  if (s < 0) s += degree;
  if (w == 0) {
    *minval = *maxval = *minval + static_cast<int64_t>(s % n);
    return;
  }
  __int128 lo = *minval + s * w;
  if (s != degree - 1) *maxval = static_cast<int64_t>(lo + w - 1);
  *minval = static_cast<int64_t>(lo);
}

// A variable whose list text held no element keeps no list: it stays at 0 or
// empty text instead of falling back to its range.
void settleListVariable(VariableItem* item) {
  if (item->plist) {
    item->autogen = 1;
    return;
  }
  item->autogen = 0;
  if (item->type == VarType::Int) {
    item->value.ival = 0;
    item->len = 4;
  } else {
    item->value.cval[0] = 0;
    item->len = 0;
  }
}

// Name/type/range quadruples and name/type/list triples; `cur` is the word DECLARE.
Span parseDeclare(TESTCASE* tc, Scanner& s, Span cur, char* vname, int degree, int workerid) {
  enum { NAME, TYPE, FIRST, MAXIMUM } phase = NAME;
  TypeWord decl{};
  int64_t minval = 0;
  VariableTable* vt = &tc->vt;
  while (!isWord(cur, "BEGIN") && !isWord(cur, "PRESQL")) {
    Span tok = nextToken(s);
    switch (phase) {
      case NAME:
        copyWord(vname, tok);
        if (!isWord(tok, "BEGIN") && !isWord(tok, "PRESQL")) checkName(s, tok);
        phase = TYPE;
        break;
      case TYPE:
        decl = typeWord(tok);
        checkType(s, tok, vname);
        phase = FIRST;
        break;
      case FIRST:
        if (decl.form == DeclForm::IntList || decl.form == DeclForm::StrList) {
          checkListText(s, tok, vname, decl.form == DeclForm::IntList);
          VariableItem* item = decl.form == DeclForm::IntList
                                   ? setIntListValue(vt, vname, tok.p, static_cast<int>(tok.len))
                                   : setStringListValue(vt, vname, tok.p, static_cast<int>(tok.len));
          if (item) settleListVariable(item);
          if (item && !item->plist)
            warn(s, tok.p, "the list of '%s' holds no element ('%s' stays %s)", vname, vname,
                 decl.form == DeclForm::IntList ? "0" : "empty");
          phase = NAME;
        } else if (decl.form == DeclForm::Pattern) {
          VariableItem* item = declarePattern(vt, s, vname, tok);
          if (item) item->autogen = item->pattern;
          phase = NAME;
        } else {
          if (tok.len == 0) {
            minval = 0;
            warn(s, tok.p, "the declaration of '%s' has no range (nothing is declared)", vname);
          } else {
            minval = readBound(s, tok, "minimum", vname, decl.type);
          }
          phase = MAXIMUM;
        }
        break;
      case MAXIMUM: {
        int64_t lo = minval;
        int64_t hi = readBound(s, tok, "maximum", vname, decl.type);
        checkRange(s, tok, vname, decl.type, lo, hi);
        if (degree > 1 && (decl.type == VarType::Seq || decl.type == VarType::BigSeq)) {
          const __int128 values = hi < lo ? 1 : static_cast<__int128>(hi) - lo + 1;
          if (values < degree)
            warn(s, tok.p,
                 "the %s range %lld to %lld of '%s' holds %d %s for %d workers: some workers repeat "
                 "others' values",
                 decl.type == VarType::Seq ? "SEQ" : "BIGSEQ", static_cast<long long>(lo), static_cast<long long>(hi),
                 vname, static_cast<int>(values), values == 1 ? "value" : "values", degree);
          splitSequence(&lo, &hi, degree, workerid);
        }
        // createVariable also drops a pick list the name had before.
        VariableItem* item = createVariable(vt, vname, decl.type, lo, hi);
        if (item) item->autogen = 1;
        if (tok.len > 0) tok = readDistribution(s, tok, item, vname, decl.type);
        phase = NAME;
        decl = {};
        minval = 0;
        break;
      }
    }
    cur = tok;
    if (atEnd(tok, s)) break;
  }
  return cur;
}

// ------------------------------------------------------- pre-SQL and body

// The script parameters' values in a statement's text (a pre-SQL text, or an
// entry after its prefixes) stay what the script made of them: outside
// quotes a value is a number or a bare identifier, never SQL of its own;
// inside a string literal or a quoted name (the script quotes it) it is text
// that cannot close the quote (values hold no quote or backslash). Quoted
// means quoted however the session reads backslashes.
void checkStatementParams(Scanner& s, Span text, const char* what) {
  if (!s.params) return;
  const size_t start = static_cast<size_t>(text.p - s.begin);
  for (size_t from = start; const ParamUse* use = s.params->useIn(from, start + text.len);
       from = use->at + use->len) {
    const size_t offset = use->at > start ? use->at - start : 0;
    const bool quoted = db_mysql_in_quotes(text.p, offset, true) && db_mysql_in_quotes(text.p, offset, false);
    if (!quoted && !isNumberOrIdentifier(s.begin + use->at, use->len))
      refuse(s, s.begin + use->at,
             "%s: '%.*s' stands outside quotes, where a parameter's value is a number or a bare identifier "
             "(quote it in the script for a text); the value comes from %s",
             what, shownLen(use->len), s.begin + use->at, s.params->origin(*use).c_str());
  }
}

// Statements run once per connection, one per ";" or brace group. Returns
// the entry that opens the body (BEGIN and more text), or an empty span.
Span parsePreSql(TESTCASE* tc, Scanner& s) {
  tc->npresql = 0;
  bool tooMany = false;
  for (;;) {
    s.pos = skipBlanks(s.pos, s.end);
    if (s.pos == s.end) break;
    Span e = nextEntry(s);
    if (e.len > 5 && beginsWith(e.p, e.len, "BEGIN")) {
      if (const ParamUse* use = paramIn(s, e.p, e.p + 5))
        refuse(s, e.p, "a parameter's value begins with BEGIN where it would open the statements; it comes from %s",
               s.params->origin(*use).c_str());
      return e;
    }
    checkStatementParams(s, e, "the pre-SQL");
    if (e.len > PRESQL_SIZE - 1)
      refuse(s, e.p, "pre-SQL text of %zu bytes is longer than %d bytes", e.len, PRESQL_SIZE - 1);
    if (tc->npresql < MAX_PRESQL) {
      size_t n = e.len < PRESQL_SIZE - 1 ? e.len : PRESQL_SIZE - 1;
      char* slot = tc->presql[tc->npresql].query;
      memcpy(slot, e.p, n);
      slot[n] = 0;
      ++tc->npresql;
    } else if (e.len > 0 && !tooMany) {
      // An empty entry beyond the last slot loses nothing.
      refuse(s, e.p, "more than %d pre-SQL texts", MAX_PRESQL);
      tooMany = true;
    }
  }
  return {s.end, 0};
}

enum { PFX_SETVAR, PFX_SUBMIT, PFX_PSOFF, PFX_ONCE, PFX_RANDOM, PFX_WAIT, PFX_SLEEP, PFX_GROUP };

struct PrefixWord {
  const char* word;  // keyword and its one space
  int code;
  bool number;
};

constexpr PrefixWord kPrefixes[] = {
    {"SETVAR ", PFX_SETVAR, false}, {"SUBMIT ", PFX_SUBMIT, false}, {"PSOFF ", PFX_PSOFF, false},
    {"ONCE ", PFX_ONCE, false},
    {"RANDOM ", PFX_RANDOM, true},  {"WAIT ", PFX_WAIT, true},      {"SLEEP ", PFX_SLEEP, true},
    {"GROUP ", PFX_GROUP, true},
};

// Special entries and their kinds; any other text is a statement.
struct SpecialWord {
  const char* word;
  StatementKind kind;
};
constexpr SpecialWord kSpecials[] = {
    {"start transaction", StatementKind::Start},
    {"start", StatementKind::Start},
    {"start readonly", StatementKind::StartReadonly},
    {"commit", StatementKind::Commit},
    {"break", StatementKind::Break},
};

// Flags gathered from an entry's prefixes; written to the entry only once its
// text is stored, so a dropped entry leaves nothing behind.
struct EntryFlags {
  uint32_t random = 100;
  uint32_t setvar = 0;
  uint32_t commit = 0;
  PauseUnits rndwait{0};
  PauseUnits sleep{0};
  int32_t group = 0;
  bool psoff = false;
  uint32_t once = 0;
};

// A prefix number, with a warning for anything taken otherwise than written.
uint32_t prefixNumber(Scanner& s, const char* prefix, Span num, uint32_t hi) {
  Decimal d = readNumber(num);
  uint32_t v = d.low32();
  uint32_t used = atMost(v, hi);
  int n = static_cast<int>(strlen(prefix)) - 1;  // without its space
  if (!d.digits || d.end != num.p + num.len)
    warn(s, num.p, "%.*s value '%.*s' is not a number (%.*s %u is used)", n, prefix, SHOWN(num), n, prefix, used);
  else if (d.negative && v > hi)
    warn(s, num.p, "%.*s %.*s is negative and reads as %u (%.*s %u is used)", n, prefix, SHOWN(num), v, n, prefix,
         used);
  else if (v > hi)
    warn(s, num.p, "%.*s %u is above %u (%.*s %u is used)", n, prefix, v, hi, n, prefix, used);
  return used;
}

// Strips the prefixes from the front of the entry; returns the rest.
Span readPrefixes(Scanner& s, Span e, EntryFlags* f) {
  const char* p = e.p;
  const char* end = e.p + e.len;
  for (bool matched = true; matched;) {
    matched = false;
    for (const PrefixWord& w : kPrefixes) {
      size_t n = strlen(w.word);
      // The keyword, its space and at least one more character.
      if (static_cast<size_t>(end - p) <= n || strncasecmp(p, w.word, n) != 0) continue;
      p = skipBlanks(p + n, end);
      Span num{p, 0};
      if (w.number) {
        const char* q = p;
        while (q < end && !isBlank(*q)) ++q;
        size_t len = static_cast<size_t>(q - p);
        num.len = len < PREFIX_NUMBER_MAX ? len : PREFIX_NUMBER_MAX;
        p = skipBlanks(q, end);
      }
      switch (w.code) {
        case PFX_SETVAR: f->setvar = 1; break;
        case PFX_SUBMIT: f->commit = 1; break;
        case PFX_PSOFF: f->psoff = true; break;
        case PFX_ONCE: f->once = 1; break;
        case PFX_RANDOM: f->random = prefixNumber(s, w.word, num, 100); break;
        case PFX_WAIT: f->rndwait = PauseUnits{prefixNumber(s, w.word, num, 1000)}; break;
        case PFX_SLEEP: f->sleep = PauseUnits{prefixNumber(s, w.word, num, 100)}; break;
        case PFX_GROUP:
          f->group = readI32(num);
          if (!readNumber(num).digits || readNumber(num).end != num.p + num.len)
            warn(s, num.p, "GROUP value '%.*s' is not a number (GROUP %d is used)", SHOWN(num), f->group);
          break;
      }
      matched = true;
      break;
    }
  }
  return {p, static_cast<size_t>(end - p)};
}

StatementKind entryKind(Span text, const EntryFlags& f, uint32_t psmode) {
  for (const SpecialWord& w : kSpecials)
    if (isWord(text, w.word)) return w.kind;
  if (f.psoff) return StatementKind::Text;
  return psmode ? StatementKind::Prepared : StatementKind::Text;
}

// The word END when it stands alone on the last line of a statement text:
// the END of the script, taken into the statement when the ';' before it is
// missing. Null otherwise.
const char* endLineOf(Span text) {
  const char* end = text.p + text.len;
  while (end > text.p && isBlank(end[-1])) --end;
  const char* line = end;
  while (line > text.p && line[-1] != '\n') --line;
  if (line == text.p) return nullptr;  // one line: the statement itself
  line = skipBlanks(line, end);
  return end - line == 3 && strncasecmp(line, "END", 3) == 0 ? line : nullptr;
}

// The loop's statements, from just after the word BEGIN up to an entry that
// starts with END, the 32nd stored entry, or the end of the text.
void parseBody(TESTCASE* tc, Scanner& s) {
  tc->count = 0;
  bool ended = false;  // by an entry that starts with END
  struct EndLine {
    const char* at;      // the word END
    uint32_t sql;        // its entry, 1 for the first
  } endLines[MAX_DMLS];  // statements whose last line is END
  uint32_t nEndLines = 0;
  while (s.pos < s.end) {
    s.pos = skipBlanks(s.pos, s.end);
    if (beginsWith(s.pos, static_cast<size_t>(s.end - s.pos), "END")) {
      if (const ParamUse* use = paramIn(s, s.pos, s.pos + 3)) {
        refuse(s, s.pos, "a parameter's value begins with END where it would end the statements; it comes from %s",
               s.params->origin(*use).c_str());
        break;
      }
      // An END; is the usual end; anything else after END is not read.
      const char* rest = s.pos + 3;
      if (rest < s.end && *rest == ';') ++rest;
      rest = skipBlanks(rest, s.end);
      if (rest < s.end) warn(s, rest, "the text after END is not read");
      ended = true;
      break;
    }
    if (s.pos == s.end) break;
    Span e = nextEntry(s);
    if (e.len == 0) continue;
    if (tc->count == MAX_DMLS) {
      refuse(s, e.p, "more than %d statement entries", MAX_DMLS);
      break;
    }
    EntryFlags f;
    Span text = readPrefixes(s, e, &f);
    char sqlName[8];
    snprintf(sqlName, sizeof sqlName, "SQL%02u", tc->count + 1);
    checkStatementParams(s, text, sqlName);
    const StatementKind kind = entryKind(text, f, tc->psmode);
    if (text.len == 0) warn(s, e.p, "SQL%02u has prefixes and no statement", tc->count + 1);
    if (text.len > MAX_QUERY_TEXT) {
      refuse(s, text.p, "statement of %zu bytes is longer than %d bytes", text.len, MAX_QUERY_TEXT);
      continue;
    }
    if (f.setvar && kind == StatementKind::Text)
      warn(s, e.p,
           "SQL%02u: SETVAR captures nothing from a text statement (prepared statements capture: PSMODE ON, "
           "without PSOFF)",
           tc->count + 1);
    const bool braced = e.p > s.begin && e.p[-1] == '{';
    if (const char* endWord = braced ? nullptr : endLineOf(text))
      if (nEndLines < MAX_DMLS) endLines[nEndLines++] = {endWord, tc->count + 1};
    size_t len = text.len;
    // Room for the text and its NUL, in steps of 256 bytes.
    char* query = static_cast<char*>(malloc((len & ~static_cast<size_t>(0xFF)) + 256));
    if (!query) continue;
    memcpy(query, text.p, len);
    query[len] = 0;
    TEXTQUERY* q = &tc->dmls[tc->count];
    q->random = f.random;
    q->setvar = f.setvar;
    q->commit = f.commit;
    q->once = f.once;
    q->rndwait = f.rndwait;
    q->sleep = f.sleep;
    q->group = f.group;
    q->sqltype = kind;
    q->line = lineOf(s, text.p);
    q->query = query;
    ++tc->count;
  }
  // A body that never met its END, with END as the last line of a
  // statement: the ';' before END is missing.
  if (!ended)
    for (uint32_t i = 0; i < nEndLines; i++)
      warn(s, endLines[i].at,
           "SQL%02u ends with a line END: the ';' before END is missing (END is sent as part of SQL%02u)",
           endLines[i].sql, endLines[i].sql);
}

bool opensBody(Span t) { return t.len >= 5 && beginsWith(t.p, t.len, "BEGIN"); }

}  // namespace

TESTCASE* getTestCase(const char* script, int degree, int workerid, const RandomStream& rng, ScriptNotes* notes,
                      const ScriptParams* params) {
  if (notes) {
    notes->count = 0;
    notes->dropped = 0;
    notes->errors = 0;
  }
  if (!script || !*script) return nullptr;
  // A mapping of its own: zero pages that cost nothing until written, so the
  // entries and variable slots a case does not use take no memory (a worker
  // of a 5-statement script touches a tenth of the record).
  void* mem = mmap(nullptr, sizeof(TESTCASE), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  TESTCASE* tc = static_cast<TESTCASE*>(mem);
  tc->workerid = static_cast<uint32_t>(workerid);
  memcpy(tc->user, "sys", 4);
  tc->loop = 4294967295u;
  tc->commit = 1;
  tc->show = Seconds32{60};
  tc->skip = 1062;
  tc->fatal = 2013;
  tc->time = Seconds32{3600};
  tc->pscache = 1;
  tc->rtunit = Millis32{1};
  initVariableTable(&tc->vt, rng);

  char vname[CASE_TEXT_SIZE] = {0};
  Scanner s{script, script + strlen(script), script, notes, params};
  Span cur = firstWord(s);
  if (isWord(cur, "OPTION")) cur = parseOptions(tc, s, cur, vname);
  if (s.commitAt && !tc->tran)
    warn(s, s.commitAt, "COMMIT %u has no effect with TRAN OFF (every statement commits by itself)",
         tc->commit);
  if (isWord(cur, "STATIC")) cur = parseStatic(tc, s, cur, vname, workerid);
  if (isWord(cur, "DECLARE")) cur = parseDeclare(tc, s, cur, vname, degree, workerid);
  if (isWord(cur, "PRESQL")) cur = parsePreSql(tc, s);
  bool read = true;
  if (opensBody(cur)) {
    s.pos = cur.p + 5;
    parseBody(tc, s);
  } else if (cur.len > 0) {
    read = false;
    // Where a section word was due, the first word stands: none of the
    // script is read.
    const size_t n = cur.len;
    const bool comment = (n >= 2 && (strncmp(cur.p, "--", 2) == 0 || strncmp(cur.p, "/*", 2) == 0)) ||
                         (n >= 1 && cur.p[0] == '#');
    if (comment)
      warn(s, cur.p, "the script starts with '%.*s': scripts have no comment syntax (the script is not read)",
           cur.p[0] == '#' ? 1 : 2, cur.p);
    else if (const char* section = nearestIn(kSections, cur))
      warn(s, cur.p, "unknown section word '%.*s' (the script is not read); did you mean %s?", SHOWN(cur),
           section);
    else
      warn(s, cur.p, "unknown section word '%.*s' (the script is not read)", SHOWN(cur));
  }
  if (read && tc->count == 0 && !s.refused)
    warn(s, s.end, "the script holds no statement: it needs BEGIN and a statement");
  if (s.refused) {
    freeCaseContents(tc);
    freeTestCase(tc);
    return nullptr;
  }
  return tc;
}

void freeTestCase(TESTCASE* tcase) {
  if (tcase) munmap(tcase, sizeof(TESTCASE));
}

void freeCaseContents(TESTCASE* tc) {
  freeVariableTable(&tc->vt);
  // Only the entries in use: the pages of the others are never read or
  // written (here a read costs a page too).
  for (uint32_t k = 0; k < tc->count && k < MAX_DMLS; k++) {
    TEXTQUERY& q = tc->dmls[k];
    free(q.query);
    q.query = nullptr;
  }
}

void addScriptNote(ScriptNotes* notes, uint32_t line, bool error, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  storeNote(notes, line, error, fmt, ap);
  va_end(ap);
}

void printScriptNotes(FILE* out, const ScriptNotes& notes, const char* path) {
  for (uint32_t i = 0; i < notes.count; i++) {
    const ScriptNote& n = notes.notes[i];
    if (n.line == 0)
      fprintf(out, "tideload: %s%s\n", n.error ? "" : "warning: ", n.text);
    else
      fprintf(out, "tideload: %s%s:%u: %s\n", n.error ? "" : "warning: ", path, n.line, n.text);
  }
  if (notes.dropped) fprintf(out, "tideload: %s: %u more notes not shown\n", path, notes.dropped);
}

std::span<const ScriptOption> scriptOptions() { return kScriptOptions; }
std::span<const OptionChoice> paramChoices() { return kParamChoices; }

std::string scriptOptionValue(const ScriptOption& opt, const TESTCASE& tc) {
  switch (opt.kind) {
    case ScriptOptionKind::Text: return tc.*opt.text;
    case ScriptOptionKind::Switch: return tc.*opt.number ? "ON" : "OFF";
    case ScriptOptionKind::Choice: {
      const uint32_t v = tc.*opt.number;
      return kParamChoices[v < std::size(kParamChoices) ? v : 0].word;
    }
    case ScriptOptionKind::Time:
    case ScriptOptionKind::Duration: {
      uint32_t count = 0;
      std::visit(Overloaded{[](std::monostate) {}, [&](auto field) { count = (tc.*field).count(); }}, opt.time);
      return std::to_string(count);
    }
    case ScriptOptionKind::Number: break;
  }
  return std::to_string(tc.*opt.number);
}
