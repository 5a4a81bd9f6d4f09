// What tideload understood of a script: the reference checks and the
// listing of check=1.
#include "check.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_mysql.h"
#include "schedule.h"
#include "value_file.h"

namespace {

// A null fdata means no value file, so nothing matches. Names compare without case within
// VAR_NAME_MAX characters; the strnlen test keeps a name of exactly VAR_NAME_MAX characters from
// matching a longer one that shares them, while two names both longer than the limit still match
// on their first VAR_NAME_MAX.
bool isFileColumn(const FILELIST* fdata, const char* name) {
  if (!fdata) return false;
  for (int i = 0; i < fdata->varlist.cnt; i++)
    if (strncasecmp(fdata->varlist.val[i], name, VAR_NAME_MAX) == 0 &&
        strnlen(fdata->varlist.val[i], VAR_NAME_MAX + 1) == strnlen(name, VAR_NAME_MAX + 1))
      return true;
  return false;
}

// Carried through db_mysql_references's void pointer to checkOne; entry indexes tc->dmls and is
// printed plus one, so entry 0 is SQL01.
struct RefCheck {
  const TESTCASE* tc;
  const FILELIST* fdata;
  ScriptNotes* notes;
  int entry;  // 0-based
};

// A reference passes if it names a variable of the case or a value-file column; otherwise one
// warning is noted at the statement's line, its wording chosen by the reference's kind character.
void checkOne(void* ctx, char kind, const char* name) {
  RefCheck* c = static_cast<RefCheck*>(ctx);
  if (findVariable(const_cast<VariableTable*>(&c->tc->vt), name) || isFileColumn(c->fdata, name)) return;
  addScriptNote(c->notes, c->tc->dmls[c->entry].line, false,
                "SQL%02d: '%c%s' names no variable or value-file column (%s)", c->entry + 1, kind, name,
                kind == ':' ? "sent as NULL" : "nothing is put in its place");
}

// Text statements are marked PSOFF when tc->psmode is set; a value outside the listed kinds falls
// through to "entry".
const char* kindName(const TESTCASE* tc, const TEXTQUERY& q) {
  switch (q.sqltype) {
    case StatementKind::Prepared: return "prepared statement";
    case StatementKind::Text: return tc->psmode ? "text statement (PSOFF)" : "text statement";
    case StatementKind::Start: return "start transaction";
    case StatementKind::StartReadonly: return "start read-only transaction";
    case StatementKind::Commit: return "commit";
    case StatementKind::Break: return "break";
  }
  return "entry";
}

struct RefList {
  char text[256];
  size_t len;
};

// The +3 covers the space, the kind character and the terminating zero, so the text never
// overflows; a reference that does not fit is dropped, and a shorter one after it can still be
// added.
void listOne(void* ctx, char kind, const char* name) {
  RefList* l = static_cast<RefList*>(ctx);
  if (l->len + strlen(name) + 3 >= sizeof l->text) return;
  l->len += static_cast<size_t>(snprintf(l->text + l->len, sizeof l->text - l->len, " %c%s", kind, name));
}

const char* typeName(VarType type) { return varTraits(type).name; }

// The order of the tests decides the line: a pattern first, then a list (INTLIST for Int, STRLIST
// for every other type), then a static value by its value kind, and last a generated range by
// type. Lists show at most their first ten values.
void describeVariable(FILE* out, const VariableItem& v, int degree) {
  fprintf(out, "  %-16s ", v.name);
  const char* kind = v.autogen ? "generated" : "static";
  if (v.pattern) {
    const TEXTPATTERN* p = static_cast<const TEXTPATTERN*>(v.plist);
    if (v.autogen)
      fprintf(out, "PATTERN generated: {%s} (# a digit, @ a letter a to z)\n", p->text);
    else
      fprintf(out, "PATTERN static: '%.*s' of {%s}\n", static_cast<int>(v.len), v.value.cval, p->text);
    return;
  }
  if (v.plist) {
    if (v.type == VarType::Int) {
      const INTLIST* l = static_cast<const INTLIST*>(v.plist);
      fprintf(out, "INTLIST %s: one of %d:", kind, l->cnt);
      for (int i = 0; i < l->cnt && i < 10; i++) fprintf(out, "%s %d", i ? "," : "", l->val[i]);
    } else {
      const STRLIST* l = static_cast<const STRLIST*>(v.plist);
      fprintf(out, "STRLIST %s: one of %d:", kind, l->cnt);
      for (int i = 0; i < l->cnt && i < 10; i++) fprintf(out, "%s '%s'", i ? "," : "", l->val[i]);
    }
    fputc('\n', out);
    return;
  }
  if (!v.autogen) {
    switch (varTraits(v.type).kind) {
      case ValueKind::Int32: fprintf(out, "%s static: %d\n", typeName(v.type), v.value.ival); break;
      case ValueKind::Int64: fprintf(out, "%s static: %lld\n", typeName(v.type), static_cast<long long>(v.value.i64val)); break;
      case ValueKind::Float: fprintf(out, "%s static: %g\n", typeName(v.type), static_cast<double>(v.value.fval)); break;
      case ValueKind::Double: fprintf(out, "%s static: %g\n", typeName(v.type), v.value.dval); break;
      default: fprintf(out, "%s static: '%.*s'\n", typeName(v.type), static_cast<int>(v.len), v.value.cval); break;
    }
    return;
  }
  // For Int, BigInt, Float, Double and Char the maximum is shown as excluded, so Int 1 to 1000
  // prints "1 to 999 (the maximum 1000 is excluded)"; when hi is not above lo only lo is printed.
  // Seq and BigSeq print both ends as included.
  const long long lo = v.minval, hi = v.maxval;
  char spread[160] = "uniform";
  // The spread text goes after the range of Int, BigInt, Float and Double; Zipf and Exp name lo as
  // the most frequent value, and Special prints its two parameters as percentages of the range and
  // of the picks.
  switch (v.dist.kind) {
    case KeyDistribution::Uniform: break;
    case KeyDistribution::Zipf:
      snprintf(spread, sizeof spread, "ZIPF %g: %lld the most frequent", v.dist.param, lo);
      break;
    case KeyDistribution::Gauss:
      snprintf(spread, sizeof spread, "GAUSS %g around the middle", v.dist.param);
      break;
    case KeyDistribution::Exp:
      snprintf(spread, sizeof spread, "EXP %g: %lld the most frequent", v.dist.param, lo);
      break;
    case KeyDistribution::Special:
      snprintf(spread, sizeof spread, "SPECIAL %g %g: %g %% of the range, in its middle, draws %g %% of the picks",
               v.dist.param, v.dist.param2, v.dist.param, v.dist.param2);
      break;
  }
  switch (v.type) {
    case VarType::Int:
    case VarType::BigInt:
      if (hi > lo)
        fprintf(out, "%s generated: %lld to %lld (the maximum %lld is excluded), %s\n", typeName(v.type), lo,
                hi - 1, hi, spread);
      else
        fprintf(out, "%s generated: always %lld\n", typeName(v.type), lo);
      break;
    case VarType::Float:
    case VarType::Double:
      if (hi > lo)
        fprintf(out, "%s generated: whole numbers %lld to %lld (the maximum %lld is excluded), %s\n",
                typeName(v.type), lo, hi - 1, hi, spread);
      else
        fprintf(out, "%s generated: always %lld\n", typeName(v.type), lo);
      break;
    case VarType::Seq:
    case VarType::BigSeq:
      // The table listed is worker 1's, so with more than one worker the range is marked as that
      // worker's share.
      fprintf(out, "%s generated: %lld to %lld, both included, and again%s\n", typeName(v.type), lo, hi,
              degree > 1 ? " (worker 1's share)" : "");
      break;
    case VarType::Char:
      if (hi > lo)
        fprintf(out, "CHAR generated: %lld to %lld letters A to Z (the maximum %lld is excluded)\n", lo,
                hi - 1, hi);
      else
        fprintf(out, "CHAR generated: %lld letters A to Z\n", lo);
      break;
    case VarType::Date:
    case VarType::DateTime:
      fprintf(out, "%s generated: from %lld days up to %lld days from now\n", typeName(v.type), lo, hi);
      break;
    case VarType::None:
      fprintf(out, "%s\n", typeName(v.type));
  }
}

}  // namespace

// Only prepared and text entries are checked; for each, an unclosed quote is noted first, then
// every reference is checked, even after such a note.
void checkReferences(const TESTCASE* tc, const FILELIST* fdata, ScriptNotes* notes) {
  // Backslashes escape in string literals unless the pre-SQL turns that off
  // (the server's default; its global setting is not known before connecting).
  bool backslashes = true;
  // Any pre-SQL mentioning NO_BACKSLASH_ESCAPES anywhere in its text, in any case, turns escapes
  // off for every statement; the loop stops at MAX_PRESQL even if npresql is larger.
  for (uint32_t i = 0; i < tc->npresql && i < MAX_PRESQL; i++)
    if (strcasestr(tc->presql[i].query, "NO_BACKSLASH_ESCAPES")) backslashes = false;
  for (uint32_t k = 0; k < tc->count; k++) {
    const TEXTQUERY& q = tc->dmls[k];
    if (q.sqltype != StatementKind::Prepared && q.sqltype != StatementKind::Text) continue;
    // A quote that never closes swallows the rest of the statement, its
    // references included, and the server refuses it.
    if (const char* open = db_mysql_open_quote(q.query, backslashes)) {
      uint32_t line = q.line;
      for (const char* p = q.query; p < open; p++) line += *p == '\n';
      addScriptNote(
          notes, line, false,
          "SQL%02u: a %c opens here and never closes (the server reads the rest of the statement as "
          "quoted)",
          k + 1, *open);
    }
    RefCheck c{tc, fdata, notes, static_cast<int>(k)};
    db_mysql_references(q.query, checkOne, &c);
  }
}

namespace {

struct ColumnUse {
  const char* name;
  bool used;
};

// The same case-insensitive, length-checked comparison as isFileColumn, so a column counts as used
// exactly when it would pass checkOne's test.
void noteUse(void* ctx, char, const char* name) {
  ColumnUse* c = static_cast<ColumnUse*>(ctx);
  if (strncasecmp(c->name, name, VAR_NAME_MAX) == 0 &&
      strnlen(c->name, VAR_NAME_MAX + 1) == strnlen(name, VAR_NAME_MAX + 1))
    c->used = true;
}

}  // namespace

// fdata is read without a null test, so the caller passes it only when there is a value file. A
// column with a declared variable is skipped; otherwise statements are scanned only until a first
// use is found, and each unused column prints one line and adds one to the count.
uint32_t printUnusedColumns(FILE* out, const TESTCASE* tc, const FILELIST* fdata, const char* path) {
  uint32_t unused = 0;
  for (int i = 0; i < fdata->varlist.cnt; i++) {
    ColumnUse c{fdata->varlist.val[i], false};
    if (findVariable(const_cast<VariableTable*>(&tc->vt), c.name)) continue;
    for (uint32_t k = 0; k < tc->count && !c.used; k++) {
      const TEXTQUERY& q = tc->dmls[k];
      if (q.sqltype == StatementKind::Prepared || q.sqltype == StatementKind::Text) db_mysql_references(q.query, noteUse, &c);
    }
    if (c.used) continue;
    unused++;
    fprintf(out, "tideload: value file '%s': column '%s' matches no declared variable and no statement uses it\n",
            path, c.name);
  }
  return unused;
}

namespace {

// The TLS of every connection: plaintext or TLS, what is checked, and the
// files and lists given.
void describeTls(FILE* out, const DBCONNSETTINGS& c) {
  // A CA file or a CA directory counts as a CA; it only changes the wording for Preferred and
  // Required, since VerifyCa and VerifyIdentity always describe the chain as checked.
  const bool ca = c.ssl_ca[0] || c.ssl_capath[0];
  const char* what = "";
  switch (c.ssl_mode) {
    case SslMode::Disabled: what = "plaintext"; break;
    case SslMode::Preferred:
      what = ca ? "TLS when the server offers it, plaintext otherwise; the chain is checked against the CA when TLS is "
                  "used, the host name is not"
                : "TLS when the server offers it, plaintext otherwise; the server's certificate is not checked";
      break;
    case SslMode::Required:
      what = ca ? "TLS or no connection; the chain is checked against the CA, the host name is not"
                : "TLS or no connection; the server's certificate is not checked";
      break;
    case SslMode::VerifyCa: what = "TLS or no connection; the chain is checked against the CA, the host name is not"; break;
    case SslMode::VerifyIdentity:
      what = "TLS or no connection; the chain is checked against the CA and the host name against the certificate";
      break;
    case SslMode::Invalid: what = "(not a mode)"; break;
  }
  fprintf(out, "  TLS       %s: %s\n", db_ssl_mode_name(c.ssl_mode), what);
  const struct {
    const char* keyword;
    const char* value;
  } given[] = {{"ssl_ca", c.ssl_ca},         {"ssl_capath", c.ssl_capath}, {"ssl_cert", c.ssl_cert},
               {"ssl_key", c.ssl_key},       {"ssl_cipher", c.ssl_cipher}, {"tls_version", c.tls_version}};
  // Only settings that were given are printed, one per line under the TLS line.
  for (const auto& g : given)
    if (g.value[0]) fprintf(out, "            %s %s\n", g.keyword, g.value);
}

// The isolation level every session runs at.
void describeIsolation(FILE* out, DbIsolation level) {
  if (level == DbIsolation::Server)
    fprintf(out, "  isolation server: nothing is set, every session keeps the server's level (the results record it)\n");
  else
    fprintf(out, "  isolation %s: every session is set to it%s\n", db_isolation_name(level),
            level == DbIsolation::ReadCommitted ? " (the default; isolation=server keeps the server's)" : "");
}

// Where the connections' settings come from besides the connection string.
void describeOptionFiles(FILE* out, const DBCONNSETTINGS& c) {
  // Four cases by which of the option file and the extra group were given; the three groups
  // client, client-server and client-mariadb are listed in each case that reads files.
  if (c.defaults_file[0] && c.defaults_group[0])
    fprintf(out, "  option file %s alone, groups client, client-server, client-mariadb and %s\n", c.defaults_file,
            c.defaults_group);
  else if (c.defaults_file[0])
    fprintf(out, "  option file %s alone, groups client, client-server, client-mariadb\n", c.defaults_file);
  else if (c.defaults_group[0])
    fprintf(out,
            "  option files /etc/my.cnf, /etc/mysql/my.cnf, ~/.my.cnf, groups client, client-server, client-mariadb "
            "and %s\n",
            c.defaults_group);
  else
    fprintf(out, "  option files: none read\n");
  // The precedence line appears only when db_reads_option_files says the settings read option
  // files at all.
  if (db_reads_option_files(c))
    fprintf(out, "  the connection string's parts first, then MYSQL_PWD, then the option file\n");
  if (c.default_auth[0] || c.plugin_dir[0])
    fprintf(out, "  authentication %s, plugins from %s\n", c.default_auth[0] ? c.default_auth : "the server's choice",
            c.plugin_dir[0] ? c.plugin_dir : "the library's directory");
}

}  // namespace

void printCheck(FILE* out, const CMDOPTIONS& opts, const TESTCASE* tc, const FILELIST* fdata,
                const ScriptParams& params, uint32_t warnings) {
  // Sections follow a fixed order: parameters, options with the command line and connection
  // details, variables, the value file, pre-SQL, entries, then the warning count.
  fprintf(out, "tideload check=1: %s\n", opts.query);
  if (!params.params.empty()) {
    fprintf(out, "\nparameters (their values are in the script as read below)\n");
    for (const ScriptParam& p : params.params)
      fprintf(out, "  %-16s %-12s %s\n", p.name.c_str(), p.value.c_str(),
              p.source == ParamSource::CommandLine ? "define= on the command line"
              : p.source == ParamSource::Workers   ? "the run's number of workers (degree=)"
                                                   : "the script's default");
  }
  fprintf(out, "\noptions (with the command line's overrides)\n");
  for (const ScriptOption& opt : scriptOptions()) {
    // The command line's value, where it replaces the script's.
    const CommandKeyword* cmd = opt.command ? findCommandKeyword(opt.command, strlen(opt.command)) : nullptr;
    const std::string given = cmd ? commandJsonValue(*cmd, opts) : "";
    // An empty value or "0" from the command line counts as not given, so a command-line zero is
    // never shown as overriding the script.
    const bool overridden = !given.empty() && given != "0";
    std::string value;
    // A describe function replaces all the formatting below; otherwise Number, Time and Duration
    // get their unit, Switch shows unit or off as the member is nonzero, and Choice indexes
    // paramChoices, falling back to its first entry when the stored number is out of range.
    if (opt.describe) {
      value = opt.describe(*tc);
    } else {
      value = overridden ? given : scriptOptionValue(opt, *tc);
      switch (opt.kind) {
        case ScriptOptionKind::Number:
        case ScriptOptionKind::Time:
        case ScriptOptionKind::Duration: value += opt.unit; break;
        case ScriptOptionKind::Switch: value = tc->*opt.number ? opt.unit : opt.off; break;
        case ScriptOptionKind::Choice: {
          const OptionChoice& c = paramChoices()[tc->*opt.number < paramChoices().size() ? tc->*opt.number : 0];
          value = std::string(c.word) + ": " + c.meaning;
          break;
        }
        case ScriptOptionKind::Text:
          // Connection strings are shown in their display form rather than as given.
          if (opt.connection) {
            std::vector<char> shown(value.size() + 4);  // an empty password grows into "***"
            db_mysql_display_connstr(value.c_str(), shown.data(), shown.size());
            value = shown.data();
          } else if (value.empty() && opt.off) {
            value = opt.off;
          }
          break;
      }
    }
    if (overridden) value += std::string(" (") + opt.command + "= on the command line)";
    fprintf(out, "  %-10s%s\n", opt.word, value.c_str());
    // The TLS lines follow the connection option's own line.
    if (opt.connection) describeTls(out, opts.conn);
  }
  printCommandCheck(out, opts);
  describeOptionFiles(out, opts.conn);
  describeIsolation(out, opts.conn.isolation);
  if (opts.rate > 0) {
    // The per-worker rate is rate divided by degree: rate 100 with degree 4 prints 25. Uniform
    // prints "even", any other schedule "Poisson".
    fprintf(out, "  rate %g passes/s, %g per worker, %s starts; latencies from when a pass was due\n", opts.rate,
            opts.rate / opts.degree, opts.schedule == static_cast<uint32_t>(ScheduleKind::Uniform) ? "even" : "Poisson");
    if (opts.latency_limit > 0)
      fprintf(out, "  latency_limit %d ms: later passes are late, passes due longer ago are skipped\n",
              opts.latency_limit);
  }
  if (opts.warmup > 0) fprintf(out, "  warmup %d s before the run time, reported apart\n", opts.warmup);
  fprintf(out, "\nvariables (as worker 1 of %d sees them)\n", opts.degree);
  if (tc->vt.used == 0) fprintf(out, "  (none)\n");
  for (uint16_t i = 0; i < tc->vt.used; i++) describeVariable(out, tc->vt.values[i], opts.degree);

  if (fdata) {
    // rows includes the header row, so one less is printed: a header and 1000 rows give rows 1001
    // and print 1000.
    fprintf(out, "\nvalue file %s: %u data rows, one picked at random for every pass\n", opts.valuefile,
             fdata->rows - 1);
    for (int i = 0; i < fdata->varlist.cnt; i++) {
      const VariableItem* v = findVariable(const_cast<VariableTable*>(&tc->vt), fdata->varlist.val[i]);
      fprintf(out, "  column %-16s %s\n", fdata->varlist.val[i],
              v ? "gives the variable its value (a missing value is NULL)" : "becomes a CHAR variable");
    }
  }

  fprintf(out, "\npre-SQL (run once on every connection, before the first pass; not again after a reconnect)\n");
  int presql = 0;
  // Empty pre-SQL slots are skipped and the numbering counts only those printed.
  for (uint32_t i = 0; i < tc->npresql && i < MAX_PRESQL; i++)
    if (tc->presql[i].query[0]) fprintf(out, "  %2d  %.100s\n", ++presql, tc->presql[i].query);
  if (presql == 0) fprintf(out, "  (none)\n");

  fprintf(out, "\nentries\n");
  for (uint32_t k = 0; k < tc->count; k++) {
    const TEXTQUERY& q = tc->dmls[k];
    fprintf(out, "  SQL%02u  line %-4u %s", k + 1, q.line, kindName(tc, q));
    // Only prefixes that differ from their defaults are listed: RANDOM when not 100, WAIT and
    // SLEEP when nonzero.
    if (q.random != 100) fprintf(out, ", RANDOM %u", q.random);
    if (q.rndwait != PauseUnits::zero()) fprintf(out, ", WAIT %u", q.rndwait.count());
    if (q.sleep != PauseUnits::zero()) fprintf(out, ", SLEEP %u", q.sleep.count());
    if (q.setvar) fprintf(out, ", SETVAR");
    if (q.commit) fprintf(out, ", SUBMIT");
    if (q.once) fprintf(out, ", ONCE");
    if (q.group) fprintf(out, ", GROUP %d", q.group);
    if (q.sqltype == StatementKind::Prepared || q.sqltype == StatementKind::Text) {
      RefList refs{};
      db_mysql_references(q.query, listOne, &refs);
      if (refs.len) fprintf(out, "; references%s", refs.text);
      // The statement text is cut at 100 characters, with " ..." added when it is longer.
      fprintf(out, "\n         %.100s%s", q.query, strlen(q.query) > 100 ? " ..." : "");
    }
    fputc('\n', out);
  }
  if (tc->count == 0) fprintf(out, "  (none)\n");
  fprintf(out, "\nwarnings: %u\n", warnings);
}
