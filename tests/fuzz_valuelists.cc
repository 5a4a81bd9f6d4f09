// libFuzzer target for the item-list readers and the variable-reference
// scanner: any text, with any length bound, must give lists within their
// limits and rewritten or rendered texts within their buffers, without
// reading past the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db_mysql_impl.h"
#include "db_variable.h"

// The code under test is compiled into this target instead of being taken
// from tideload_core, so that libFuzzer's coverage instrumentation (given to
// this target only) sees its branches.
#include "../src/db_mysql_param.cc"
#include "../src/db_variable.cc"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void checkIntList(const char* text, int vlen) {
  INTLIST* list = getIntValueList(text, vlen);
  if (!list) return;
  check(list->cnt >= 1 && list->cnt <= VALUE_LIST_MAX);
  for (int i = list->cnt; i < VALUE_LIST_MAX; i++) check(list->val[i] == 0);
  free(list);
}

void checkStrList(const STRLIST* list) {
  check(list->cnt >= 0 && list->cnt <= VALUE_LIST_MAX);
  for (int i = 0; i < list->cnt; i++) check(strnlen(list->val[i], VAR_VALUE_SIZE) <= VALUE_ITEM_MAX);
}

// One table for the whole run: a variable of every kind a reference can
// name, the text one refilled from each input so that escaping sees any byte.
VariableTable* table() {
  static VariableTable* vt = [] {
    auto* t = static_cast<VariableTable*>(calloc(1, sizeof(VariableTable)));
    initVariableTable(t, randomStreamFor(1, 1));
    createVariable(t, "a", VarType::Int, 0, 0)->value.ival = -42;
    createVariable(t, "b", VarType::BigInt, 0, 0)->value.i64val = -(1LL << 62);
    createVariable(t, "d", VarType::Double, 0, 0)->value.dval = -1.7e308;
    createVariable(t, "f", VarType::Float, 0, 0)->value.fval = 3.4e38f;
    createVariable(t, "id", VarType::Seq, 7, 9);
    createVariable(t, "dt", VarType::Date, 0, 0);
    addVariable(t, "o");  // no value yet
    return t;
  }();
  return vt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t TEXT_MAX = 65535;
  size_t n = size < TEXT_MAX ? size : TEXT_MAX;
  // An exact-size heap copy, so that any read past the text's NUL is caught.
  char* text = static_cast<char*>(malloc(n + 1));
  if (!text) return 0;
  if (n) memcpy(text, data, n);
  text[n] = 0;

  // The whole text, a bound taken from the input (which may cut an item or
  // lie past the NUL), zero and a negative bound.
  const int bounds[] = {static_cast<int>(n), n ? static_cast<int>(data[0]) * 3 : 1, 0, -1};
  static STRLIST local;
  for (int vlen : bounds) {
    checkIntList(text, vlen);
    STRLIST* list = getStringValueList(text, vlen);
    if (list) {
      check(list->cnt >= 1);
      checkStrList(list);
      free(list);
    }
    setStringValueList(&local, text, vlen);
    checkStrList(&local);
  }

  VariableTable* vt = table();
  setCharValue(vt, "s", text);
  setCharValue(vt, "name", n > 1 ? text + 1 : "");

  // Rewriting for preparation into records sized to the statement.
  static DBMYSQLQUERY query;
  const char* why = nullptr;
  if (db_get_mysql_param(&query, text, vt, &why) == DbStatus::Ok) {
    check(query.dstsql != nullptr && strnlen(query.dstsql, DB_DSTSQL_SIZE) < DB_DSTSQL_SIZE);
    check(query.param.size >= 0 && query.param.size <= DB_MAX_PARAMS);
    check((query.param.size == 0) == (query.param.p == nullptr));
  } else {
    check(why != nullptr && query.dstsql == nullptr && query.param.size == 0);
  }

  // Rendering without a connection, into a worker-sized buffer and into a
  // small exact-size one that most texts overflow.
  const size_t sizes[] = {DB_SQLBUF_SIZE, n ? static_cast<size_t>(data[n - 1]) % 64 + 1 : 1};
  for (size_t cap : sizes) {
    char* out = static_cast<char*>(malloc(cap));
    if (!out) break;
    char* again = static_cast<char*>(malloc(cap));
    if (!again) {
      free(out);
      break;
    }
    const DbStatus rc = db_replace_mysql_param(out, cap, text, vt, nullptr);
    check(strnlen(out, cap) < cap);
    if (rc != DbStatus::Ok) check(out[0] == 0);
    // The template renders the very same text.
    if (TextTemplate* t = db_text_template(text)) {
      size_t len = 0;
      check(db_render_text(t, again, cap, vt, nullptr, &len) == rc);
      check(strcmp(out, again) == 0);
      check(rc != DbStatus::Ok || len == strlen(again));
      db_text_template_free(t);
    }
    free(again);
    free(out);
  }
  free(text);
  return 0;
}
