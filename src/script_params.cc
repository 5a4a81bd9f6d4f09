// Script parameters: finding the references of a script, giving each name
// its value, and writing the script with the values in place. Line ends are
// never added or taken away, so every line number the parser gives of the
// expanded text is the line of the script file.
#include "script_params.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Name characters are ASCII letters, digits and '_', and a name may not start with a digit. The
// cast to unsigned char keeps a byte above 127 from reaching the ctype functions as a negative
// value.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Names compare without regard to case and over their whole length, so "Rows" matches "ROWS" but
// not "ROWSX".
bool sameName(const std::string& a, const char* b, size_t blen) {
  return a.size() == blen && strncasecmp(a.c_str(), b, blen) == 0;
}

// The characters a value may hold: none of them ends a word, an entry or a
// line, or opens a literal, a quoted name or a comment.
bool valueChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_.,:/@%+-", c) != nullptr;
}

// Why a value may not stand in a script; null when it may.
const char* valueProblem(const std::string& v, char* why, size_t size) {
  // The checks run in a fixed order (empty, too long, a bad character, "--", a section word) and
  // only the first problem is reported. The returned text is either a literal or `why`, so the
  // caller must keep `why` alive while it uses the result.
  if (v.empty()) return "is empty";
  if (v.size() > static_cast<size_t>(PARAM_VALUE_MAX)) {
    snprintf(why, size, "is longer than %d characters", PARAM_VALUE_MAX);
    return why;
  }
  for (char c : v)
    if (!valueChar(c)) {
      // Blanks are tested first because isprint accepts ' ', and a quoted blank would read poorly
      // in the message.
      if (c == ' ' || c == '\t')
        snprintf(why, size, "holds a blank (a value holds letters, digits and _ . , : / @ %% + -)");
      else if (std::isprint(static_cast<unsigned char>(c)))
        snprintf(why, size, "holds '%c' (a value holds letters, digits and _ . , : / @ %% + -)", c);
      else
        snprintf(why, size, "holds the byte 0x%02x (a value holds letters, digits and _ . , : / @ %% + -)",
                 static_cast<unsigned char>(c));
      return why;
    }
  // Every character is a value character by now, yet "a--b" still has to be refused because two
  // dashes start a comment.
  if (v.find("--") != std::string::npos) return "holds '--', which would open a comment";
  // Only the whole value is compared, without regard to case: "begin" is refused but "beginning"
  // is allowed.
  for (const char* word : {"OPTION", "STATIC", "DECLARE", "PRESQL", "BEGIN", "END"})
    if (strcasecmp(v.c_str(), word) == 0) return "is a section word of the script";
  return nullptr;
}

// A reference as the first pass finds it.
struct Reference {
  // `from` and `to` are a half-open byte range. `to` is the byte after the closing '}' or "))".
  size_t from, to;      // the reference's bytes in the script
  uint32_t line;
  int param;            // ${…}: the name's index; $((…)): -1
  std::string expression;
};

// The names of a script and what its references say of them.
struct NameTable {
  std::vector<ScriptParam> params;
  std::vector<std::optional<std::string>> defaults;  // by param
  std::vector<uint32_t> default_lines;

  // This is a linear, case-insensitive search that returns -1 for an unknown name.
  int find(const char* p, size_t len) const {
    for (size_t i = 0; i < params.size(); i++)
      if (sameName(params[i].name, p, len)) return static_cast<int>(i);
    return -1;
  }
  // The first reference fixes a name's spelling and line. Later references reuse its index.
  // `defaults` and `default_lines` grow together with `params`, so one index serves all three.
  int add(const char* p, size_t len, uint32_t line) {
    int i = find(p, len);
    if (i >= 0) return i;
    params.push_back({std::string(p, len), "", ParamSource::Default, line});
    defaults.emplace_back();
    default_lines.push_back(0);
    return static_cast<int>(params.size() - 1);
  }
};

// How much of a message an error keeps.
constexpr size_t ERROR_TEXT = 256;

// Errors are collected instead of stopping the scan, so a single run reports every problem.
// `failed` is set even when `errors` is null, so the caller still learns that something failed.
struct Expander {
  const char* text;
  size_t len;
  std::vector<ParamError>* errors;
  bool failed = false;

  // vsnprintf truncates a longer message to ERROR_TEXT - 1 bytes.
  void error(uint32_t line, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    failed = true;
    if (!errors) return;
    char buf[ERROR_TEXT];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    errors->push_back({line, buf});
  }
};

// How much of a reference a note shows.
int shown(size_t n) { return static_cast<int>(n < 60 ? n : 60); }

// ${name} or ${name:-default} at `p` (its '$'); the end of the line or text
// is `end`. Returns the byte after it, or null when it is not one.
const char* readBraced(Expander& x, const char* p, const char* end, uint32_t line, NameTable* names,
                       Reference* ref) {
  // The scan starts after "${". `close` is the first '}' on the line, searched from the '$', and
  // the name must run right up to it or up to ":-".
  const char* q = p + 2;
  const char* name = q;
  while (q < end && isNameChar(*q)) q++;
  const size_t nlen = static_cast<size_t>(q - name);
  const char* close = static_cast<const char*>(std::memchr(p, '}', static_cast<size_t>(end - p)));
  const int whole = shown(close ? static_cast<size_t>(close - p + 1) : static_cast<size_t>(end - p));
  if (!close) {
    x.error(line, "'%.*s': a ${ that does not close on its line", whole, p);
    return nullptr;
  }
  // "${rows}" and "${rows:-10}" are accepted. "${rows-10}", "${9x}" and "${}" are not. "${rows:-}"
  // passes this test, and valueProblem then calls its default empty.
  if (nlen == 0 || !isNameStart(*name) || nlen > static_cast<size_t>(PARAM_NAME_MAX) ||
      (q != close && !(q + 1 < close && q[0] == ':' && q[1] == '-'))) {
    x.error(line, "'%.*s' is not ${name} or ${name:-default} (a name of at most %d letters, digits and _)",
            whole, p, PARAM_NAME_MAX);
    return nullptr;
  }
  // The name is registered before its default is checked, so a reference with a bad default still
  // counts as a use.
  ref->param = names->add(name, nlen, line);
  if (q != close) {
    std::string given(q + 2, static_cast<size_t>(close - q - 2));
    auto& known = names->defaults[static_cast<size_t>(ref->param)];
    // One name may repeat the same default on many lines, but two different defaults are an error.
    // The first default and its line are kept for the message.
    if (known && *known != given) {
      x.error(line, "'%.*s' gives '%s' another default: '%.*s' (line %u) and '%.*s'", shown(nlen), name,
              names->params[static_cast<size_t>(ref->param)].name.c_str(), shown(known->size()), known->c_str(),
              names->default_lines[static_cast<size_t>(ref->param)], shown(given.size()), given.c_str());
    } else if (!known) {
      char why[128];
      if (const char* problem = valueProblem(given, why, sizeof why))
        x.error(line, "the default '%.*s' of '%.*s' %s", shown(given.size()), given.c_str(), shown(nlen), name,
                problem);
      // The default is stored even when valueProblem refused it. This is harmless: the error has
      // set `failed`, and nothing is expanded after that.
      known = given;
      names->default_lines[static_cast<size_t>(ref->param)] = line;
    }
  }
  return close + 1;
}

// $((expression)) at `p`: the expression ends at the first ')' that closes
// no '(' of its own and is followed by another. Returns the byte after it,
// or null when it is not one.
const char* readArithmetic(Expander& x, const char* p, const char* end, uint32_t line, NameTable* names,
                           Reference* ref) {
  // The scan starts after "$((". `depth` counts the expression's own parentheses, so a ')' at
  // depth 0 ends it. In "$((a*(b+1)))" the inner ')' returns the depth to 0 and the next ')' ends
  // the expression.
  const char* q = p + 3;
  int depth = 0;
  for (; q < end; q++) {
    if (*q == '(') {
      depth++;
    } else if (*q == ')') {
      if (depth > 0) {
        depth--;
      } else {
        break;
      }
    } else if (!isNameChar(*q) && !std::strchr(" \t+-*/", *q)) {
      x.error(line, "'%.*s': %s may hold names, whole numbers, + - * / and parentheses, not '%c'",
              shown(static_cast<size_t>(q - p + 1)), p, "$((…))", *q);
      return nullptr;
    }
  }
  // This rejects both a line that runs out and a lone ')'. In "$((a)+(b))" the ')' after a is
  // followed by '+', so the reference is refused.
  if (q + 1 >= end || q[1] != ')') {
    x.error(line, "'%.*s': a $(( that does not close with )) on its line",
            shown(static_cast<size_t>(q - p) + (q < end ? 1 : 0)), p);
    return nullptr;
  }
  ref->param = -1;
  // The expression keeps its "$((" and "))" so that messages and ParamUse show it as written.
  ref->expression.assign(p, static_cast<size_t>(q + 2 - p));
  // A second scan registers each name so that it needs a value. A digit is skipped one byte at a
  // time because it cannot start a name.
  for (const char* n = p + 3; n < q;) {
    if (isNameStart(*n)) {
      const char* s = n;
      while (n < q && isNameChar(*n)) n++;
      if (static_cast<size_t>(n - s) > static_cast<size_t>(PARAM_NAME_MAX))
        x.error(line, "'%.*s': a name of more than %d characters", shown(static_cast<size_t>(n - s)), s,
                PARAM_NAME_MAX);
      else
        names->add(s, static_cast<size_t>(n - s), line);
    } else {
      n++;
    }
  }
  return q + 2;
}

// The whole number a value reads as, when it is one.
std::optional<int64_t> wholeNumber(const std::string& v) {
  // For an empty string, v[0] is the terminating NUL, so i is 0 and equals the size, and nothing
  // is returned. "-" and "+" give nothing either; "+42" gives 42.
  size_t i = v[0] == '-' || v[0] == '+' ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < v.size(); i++) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
    // The magnitude is built as a positive number, and any overflow gives nothing. For example,
    // "99999999999999999999" is not a whole number here.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, v[i] - '0', &n)) return std::nullopt;
  }
  return v[0] == '-' ? -n : n;
}

// The value of $((…)): + - * / on whole numbers of 64 bits, with the usual
// precedence and parentheses. A division must come out whole, and nothing
// may overflow: a value that is not what the script meant is refused.
struct Arithmetic {
  // This is a recursive descent: whole calls sum, sum calls product, and product calls primary.
  // Each level leaves `p` after what it read. `problem` keeps only the first failure, because the
  // calls that return after it would otherwise overwrite it.
  const char* p;
  const char* end;
  const NameTable& names;
  std::string problem;

  void skip() {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
  }
  bool fail(const std::string& why) {
    if (problem.empty()) problem = why;
    return false;
  }
  // A primary is a parenthesised sum, a signed primary, a run of digits, or a name whose value
  // must itself be a whole number.
  bool primary(int64_t* v) {
    skip();
    if (p < end && *p == '(') {
      p++;
      if (!sum(v)) return false;
      skip();
      if (p >= end || *p != ')') return fail("a '(' does not close");
      p++;
      return true;
    }
    // A sign applies to the primary that follows it, so "-(2+3)" is -5 and "- -4" is 4.
    if (p < end && (*p == '-' || *p == '+')) {
      const bool minus = *p++ == '-';
      if (!primary(v)) return false;
      if (minus && __builtin_sub_overflow(int64_t{0}, *v, v)) return fail("the result does not fit 64 bits");
      return true;
    }
    if (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
      const char* s = p;
      while (p < end && std::isdigit(static_cast<unsigned char>(*p))) p++;
      auto n = wholeNumber(std::string(s, static_cast<size_t>(p - s)));
      if (!n) return fail(std::string(s, static_cast<size_t>(p - s)) + " does not fit 64 bits");
      *v = *n;
      return true;
    }
    if (p < end && isNameStart(*p)) {
      const char* s = p;
      while (p < end && isNameChar(*p)) p++;
      // Every name was added by readArithmetic. An over-long name set `failed`, and that stops the
      // run before any expression is evaluated, so the lookup here finds each name.
      const int i = names.find(s, static_cast<size_t>(p - s));
      const ScriptParam& param = names.params[static_cast<size_t>(i)];
      auto n = wholeNumber(param.value);
      if (!n) return fail("'" + param.name + "' is '" + param.value + "', not a whole number");
      *v = *n;
      return true;
    }
    return fail(p < end ? std::string("'") + *p + "' stands where a number or a name belongs"
                        : "a number or a name is missing at its end");
  }
  // Products evaluate from left to right: "8/2*3" is 12. "7/2" is refused instead of being
  // rounded.
  bool product(int64_t* v) {
    if (!primary(v)) return false;
    for (;;) {
      skip();
      if (p >= end || (*p != '*' && *p != '/')) return true;
      const char op = *p++;
      int64_t r;
      if (!primary(&r)) return false;
      if (op == '*') {
        if (__builtin_mul_overflow(*v, r, v)) return fail("the result does not fit 64 bits");
      } else if (r == 0) {
        return fail("a division by 0");
      } else if (*v % r != 0) {
        return fail(std::to_string(*v) + " / " + std::to_string(r) + " is not a whole number");
      } else {
        *v /= r;
      }
    }
  }
  // Sums also evaluate from left to right, so "10-3-2" is 5 and not 9.
  bool sum(int64_t* v) {
    if (!product(v)) return false;
    for (;;) {
      skip();
      if (p >= end || (*p != '+' && *p != '-')) return true;
      const char op = *p++;
      int64_t r;
      if (!product(&r)) return false;
      if (op == '+' ? __builtin_add_overflow(*v, r, v) : __builtin_sub_overflow(*v, r, v))
        return fail("the result does not fit 64 bits");
    }
  }
  // All of the text must be used up: "2 3" fails with "'3' stands where an operator belongs".
  bool whole(int64_t* v) {
    if (!sum(v)) return false;
    skip();
    if (p < end) return fail(std::string("'") + *p + "' stands where an operator belongs");
    return true;
  }
};

}  // namespace

// `uses` is in ascending order of `at` and its entries do not overlap, because expandScriptParams
// appends them in text order. For a use at 10 with length 3, useIn(12,12) finds it and
// useIn(13,15) does not.
const ParamUse* ScriptParams::useIn(size_t from, size_t to) const {
  // The first use that ends after `from`; it overlaps when it starts before `to`.
  size_t lo = 0, hi = uses.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (uses[mid].at + uses[mid].len <= from) lo = mid + 1;
    else hi = mid;
  }
  if (lo < uses.size() && uses[lo].at < to && uses[lo].at + uses[lo].len > from) return &uses[lo];
  // An empty range at a value's first byte.
  if (lo < uses.size() && from == to && uses[lo].at == from) return &uses[lo];
  return nullptr;
}

// This text names a use for a message. It gives the parameter with its value and where the value
// came from, for example "rows=10 from define=".
std::string ScriptParams::origin(const ParamUse& use) const {
  auto named = [](const ScriptParam& p) {
    return p.name + "=" + p.value + " " +
           (p.source == ParamSource::CommandLine ? "from define=" :
            p.source == ParamSource::Workers    ? "from degree=" :
                                                  "by default");
  };
  if (use.param >= 0) {
    const ScriptParam& p = params[static_cast<size_t>(use.param)];
    return "the parameter '" + p.name + "' (" + named(p) + ")";
  }
  // The names of the expression, each once.
  std::string given;
  // `listed` makes a name that appears twice in an expression show only once. Matching ignores
  // case, as everywhere else.
  std::vector<bool> listed(params.size(), false);
  const std::string& e = use.expression;
  for (size_t i = 0; i < e.size();) {
    if (!isNameStart(e[i])) {
      i++;
      continue;
    }
    const size_t s = i;
    while (i < e.size() && isNameChar(e[i])) i++;
    for (size_t k = 0; k < params.size(); k++)
      if (!listed[k] && sameName(params[k].name, e.c_str() + s, i - s)) {
        listed[k] = true;
        given += (given.empty() ? "" : ", ") + named(params[k]);
      }
  }
  return e + (given.empty() ? "" : " (" + given + ")");
}

// This works in three steps: find the references, give every name a value, then write the text.
// Any error in the first two steps returns false before anything is written.
bool expandScriptParams(const char* script, size_t len, std::span<const std::string> defines, uint32_t workers,
                        ScriptParams* out, std::vector<ParamError>* errors) {
  *out = ScriptParams{};
  // `*out` is reset first, so a failed call leaves no uses from an earlier script.
  Expander x{script, len, errors};
  NameTable names;
  std::vector<Reference> refs;

  // The references, line by line: none reaches over a line end.
  uint32_t line = 1;
  const char* end = script + len;
  for (const char* p = script; p < end;) {
    if (*p == '\n') {
      line++;
      p++;
      continue;
    }
    // Only "${" and "$((" start a reference. "$x" and "$(" are copied unchanged.
    if (*p != '$' || p + 1 >= end || (p[1] != '{' && !(p[1] == '(' && p + 2 < end && p[2] == '('))) {
      p++;
      continue;
    }
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    Reference ref{static_cast<size_t>(p - script), 0, line, -1, ""};
    const char* after = p[1] == '{' ? readBraced(x, p, eol, line, &names, &ref)
                                    : readArithmetic(x, p, eol, line, &names, &ref);
    // After a malformed reference the rest of its line is skipped, so one mistake gives one error.
    if (!after) {
      p = eol;
      continue;
    }
    ref.to = static_cast<size_t>(after - script);
    refs.push_back(std::move(ref));
    p = after;
  }

  // The command line's values: each NAME=VALUE names a parameter of the
  // script, and the later of two for one name holds.
  std::vector<bool> given(names.params.size(), false);
  // Each define replaces the value in turn, so with rows=5 followed by rows=9, the 9 is kept.
  for (const std::string& d : defines) {
    const size_t eq = d.find('=');
    const char* name = d.c_str();
    const size_t nlen = eq == std::string::npos ? d.size() : eq;
    bool nameOk = nlen > 0 && nlen <= static_cast<size_t>(PARAM_NAME_MAX) && isNameStart(name[0]);
    for (size_t i = 0; i < nlen && nameOk; i++) nameOk = isNameChar(name[i]);
    if (eq == std::string::npos || !nameOk) {
      x.error(0, "define=%.*s is not NAME=VALUE (a name of at most %d letters, digits and _)", shown(d.size()),
              d.c_str(), PARAM_NAME_MAX);
      continue;
    }
    const std::string value = d.substr(eq + 1);
    // The workers name is reserved because its value always comes from degree=.
    if (sameName(PARAM_WORKERS, name, nlen)) {
      x.error(0, "define=%.*s: '%s' is the run's number of workers, which degree= sets", shown(d.size()),
              d.c_str(), PARAM_WORKERS);
      continue;
    }
    const int i = names.find(name, nlen);
    if (i < 0) {
      std::string known;
      for (const ScriptParam& p : names.params)
        if (!sameName(PARAM_WORKERS, p.name.c_str(), p.name.size())) known += (known.empty() ? "" : ", ") + p.name;
      x.error(0, "define=%.*s: the script has no parameter '%.*s' (%s%s)", shown(d.size()), d.c_str(),
              shown(nlen), name, known.empty() ? "it has none" : "it has ", known.c_str());
      continue;
    }
    char why[128];
    if (const char* problem = valueProblem(value, why, sizeof why)) {
      x.error(0, "define=%.*s: the value %s", shown(d.size()), d.c_str(), problem);
      continue;
    }
    names.params[static_cast<size_t>(i)].value = value;
    names.params[static_cast<size_t>(i)].source = ParamSource::CommandLine;
    given[static_cast<size_t>(i)] = true;
  }

  // Every other name takes its default, or the run's number of workers.
  for (size_t i = 0; i < names.params.size(); i++) {
    ScriptParam& p = names.params[i];
    // A script may use the workers name, but it always takes `workers`. A default given for it is
    // reported at the line of that default.
    if (sameName(PARAM_WORKERS, p.name.c_str(), p.name.size())) {
      if (names.defaults[i])
        x.error(names.default_lines[i], "'%s' takes no default: it is the run's number of workers (degree=)",
                p.name.c_str());
      p.value = std::to_string(workers);
      p.source = ParamSource::Workers;
    } else if (!given[i] && names.defaults[i]) {
      p.value = *names.defaults[i];
      p.source = ParamSource::Default;
    } else if (!given[i]) {
      x.error(p.line, "the parameter '%s' has no value: give define=%s=… or a default, ${%s:-…}", p.name.c_str(),
              p.name.c_str(), p.name.c_str());
    }
  }
  // Stopping here ensures no arithmetic runs while a name is unknown or has no value.
  if (x.failed) return false;

  // The text with the values in place.
  std::string& text = out->text;
  text.reserve(len);
  size_t from = 0;
  // The references are in ascending order, so each one copies the bytes since the previous one and
  // then its value. Each ParamUse records its offset in the expanded text, not in the script.
  for (const Reference& r : refs) {
    text.append(script + from, r.from - from);
    std::string value;
    if (r.param >= 0) {
      value = names.params[static_cast<size_t>(r.param)].value;
    } else {
      // `e` points at the closing "))" and the start skips "$((", so Arithmetic sees only the
      // inner expression.
      const char* e = script + r.to - 2;
      Arithmetic a{script + r.from + 3, e, names, ""};
      int64_t v = 0;
      if (!a.whole(&v)) {
        x.error(r.line, "%s: %s", r.expression.c_str(), a.problem.c_str());
        // A failed expression leaves no text behind. The loop goes on so that later expressions
        // report their errors too.
        from = r.to;
        continue;
      }
      value = std::to_string(v);
    }
    out->uses.push_back({text.size(), value.size(), r.param, r.expression});
    text += value;
    from = r.to;
  }
  text.append(script + from, len - from);
  // The names are handed over even when an expression failed.
  out->params = std::move(names.params);
  if (x.failed) return false;
  return true;
}

// This accepts a name, or a decimal with an optional leading '-', a fraction and an exponent.
// "1.", ".5", "1e", "+3" and "-x" are refused.
bool isNumberOrIdentifier(const char* p, size_t len) {
  if (len == 0) return false;
  if (isNameStart(p[0])) {
    for (size_t i = 1; i < len; i++)
      if (!isNameChar(p[i])) return false;
    return true;
  }
  // -12, 3.5, 1e6, 2.5E-3
  size_t i = p[0] == '-' ? 1 : 0;
  const size_t digits = i;
  while (i < len && std::isdigit(static_cast<unsigned char>(p[i]))) i++;
  if (i == digits) return false;
  if (i < len && p[i] == '.') {
    const size_t f = ++i;
    while (i < len && std::isdigit(static_cast<unsigned char>(p[i]))) i++;
    if (i == f) return false;
  }
  if (i < len && (p[i] == 'e' || p[i] == 'E')) {
    i++;
    if (i < len && (p[i] == '-' || p[i] == '+')) i++;
    const size_t e = i;
    while (i < len && std::isdigit(static_cast<unsigned char>(p[i]))) i++;
    if (i == e) return false;
  }
  return i == len;
}

const char* paramSourceName(ParamSource source) {
  switch (source) {
    case ParamSource::Default: return "default";
    case ParamSource::CommandLine: return "command_line";
    case ParamSource::Workers: return "degree";
  }
  // This value is returned only for a source outside the three cases above.
  return "default";
}
