// Small helpers shared by the database-access tests: a worker connection to
// the sandbox, a variable table on the heap, and reading values back through
// the worker's own handle.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "db_mysql_impl.h"
#include "db_variable.h"
#include "harness.h"

using DbPtr = DatabasePtr;

// A status as its name in a test's failure message.
inline void PrintTo(DbStatus s, std::ostream* os) {
  switch (s) {
    case DbStatus::Ok: *os << "Ok"; return;
    case DbStatus::Failed: *os << "Failed"; return;
    case DbStatus::Lost: *os << "Lost"; return;
    case DbStatus::Refused: *os << "Refused"; return;
  }
  *os << "DbStatus(" << static_cast<int>(s) << ")";
}

inline DbPtr connectSandbox(const char* charset = "", int workerid = 1) {
  DBCONNERROR err{};
  DbPtr db(db_mysql_connect(sandbox().conn.c_str(), charset, workerid, &err));
  if (!db) ADD_FAILURE() << "connect failed: " << err.errcode << " " << err.errmsg;
  return db;
}

// The first column of the first row of `sql` on the worker's handle, "NULL"
// for SQL NULL, "" when there is no row.
inline std::string queryScalar(MYSQL* conn, const std::string& sql) {
  if (mysql_query(conn, sql.c_str()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(conn);
    return "";
  }
  MYSQL_RES* res = mysql_store_result(conn);
  if (!res) return "";
  MYSQL_ROW row = mysql_fetch_row(res);
  std::string v = row ? (row[0] ? row[0] : "NULL") : "";
  mysql_free_result(res);
  return v;
}

struct VarTable {
  std::unique_ptr<VariableTable> vt{new VariableTable()};
  VarTable() { initVariableTable(vt.get(), randomStreamFor(1, 1)); }
  ~VarTable() { freeVariableTable(vt.get()); }
  VariableTable* get() { return vt.get(); }
  VariableItem* setInt(const char* name, int v) {
    VariableItem* it = createVariable(vt.get(), name, VarType::Int, 0, 0);
    it->value.ival = v;
    it->len = 4;
    return it;
  }
  VariableItem* setBig(const char* name, long long v) {
    VariableItem* it = createVariable(vt.get(), name, VarType::BigInt, 0, 0);
    it->value.i64val = v;
    it->len = 8;
    return it;
  }
  VariableItem* setDouble(const char* name, double v) {
    VariableItem* it = createVariable(vt.get(), name, VarType::Double, 0, 0);
    it->value.dval = v;
    it->len = 8;
    return it;
  }
  VariableItem* setFloat(const char* name, float v) {
    VariableItem* it = createVariable(vt.get(), name, VarType::Float, 0, 0);
    it->value.fval = v;
    it->len = 4;
    return it;
  }
  VariableItem* setText(const char* name, const char* v, VarType type = VarType::Char) {
    VariableItem* it = setCharValue(vt.get(), name, v);
    it->type = type;
    return it;
  }
};

// A table name unique to the running test, so that tests may share a server.
inline std::string tableName(const char* prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string n = std::string(prefix) + "_" + info->test_suite_name() + "_" + info->name();
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n.size() > 60 ? n.substr(0, 60) : n;
}
