// Variable references in statement texts: the rewriter for preparation, the
// renderer for text statements (with values escaped for the connection) and
// the parameter log line.
#include <cstring>
#include <vector>

#include "test_mysql_common.h"

namespace {

struct QueryBox {
  std::unique_ptr<DBMYSQLQUERY> q{new DBMYSQLQUERY()};
  ~QueryBox() { db_release_mysql_param(q.get()); }
  DBMYSQLQUERY* get() { return q.get(); }
  std::string dst() const { return q->dstsql ? q->dstsql : ""; }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (int i = 0; i < q->param.size; i++) v.emplace_back(q->param.p[i].name);
    return v;
  }
};

TEST(MysqlParam, RewritesReferencesForPreparation) {
  VarTable vt;
  vt.setText("tab", "orders");
  vt.setInt("n", 7);
  const std::string name200(200, 'v');
  const std::string sql200 = "select :" + name200 + " + 1";
  const struct {
    std::string text;
    const char* dst;
    std::vector<std::string> names;
  } cases[] = {
      {"select * from t where id = :id and name = :name",
       "select * from t where id = ? and name = ?",
       {"id", "name"}},
      {"where a = :x or b = :x", "where a = ? or b = ?", {"x", "x"}},
      {"select ':x', \":y\"", "select ':x', \":y\"", {}},
      {"select 'it''s :x' , :y", "select 'it''s :x' , ?", {"y"}},
      {"select 'a\\':x'", "select 'a\\':x'", {}},  // a backslash escapes the quote, as on the server
      {"select :1", "select 1", {}},
      {"select 1:", "select 1", {}},
      {"a := 1", "a = 1", {}},
      {"x && y", "x  y", {}},
      {"where a = :_x1b", "where a = ?", {"_x1b"}},
      {"where a = :x-1", "where a = ?-1", {"x"}},
      {"where a = :missing", "where a = ?", {"missing"}},
      {"select * from &tab where n = &n and m = &missing", "select * from orders where n = 7 and m = ", {}},
      {"select &tab, ':tab', &TAB", "select orders, ':tab', orders", {}},
      {sql200, "select ? + 1", {name200.substr(0, 127)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    QueryBox q;
    ASSERT_EQ(db_get_mysql_param(q.get(), c.text.c_str(), vt.get()), DbStatus::Ok);
    EXPECT_EQ(q.dst(), c.dst);
    EXPECT_EQ(q.names(), c.names);
  }
}

TEST(MysqlParam, RejectsTextsAndReferenceCountsBeyondTheBuffers) {
  VarTable vt;
  vt.setText("big", std::string(255, 'b').c_str());
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
  };
  const struct {
    std::string text;
    DbStatus rc;
  } cases[] = {
      {std::string(16383, 'a'), DbStatus::Ok},
      {std::string(16384, 'a'), DbStatus::Refused},
      {std::string(16383 - 255, 'a') + "&big", DbStatus::Ok},
      {std::string(16383 - 254, 'a') + "&big", DbStatus::Refused},  // the literal value pushes it over
      {repeat(":p,", 1024), DbStatus::Ok},
      {repeat(":p,", 1025), DbStatus::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " characters");
    QueryBox q;
    const char* why = nullptr;
    EXPECT_EQ(db_get_mysql_param(q.get(), c.text.c_str(), vt.get(), &why), c.rc);
    if (c.rc == DbStatus::Ok) {
      EXPECT_EQ(why, nullptr);
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_NE(std::string(why).find(c.text[0] == ':' ? "1024" : "16383"), std::string::npos);
    }
  }
}

// Renders `text` both ways, from the text and from its template, and checks
// that they agree on the outcome, the text and its length.
std::string renderBoth(const char* text, VariableTable* vt, size_t size, DbStatus* rc) {
  std::vector<char> a(size), b(size);
  const DbStatus ra = db_replace_mysql_param(a.data(), size, text, vt, nullptr);
  TextTemplate* t = db_text_template(text);
  EXPECT_NE(t, nullptr);
  size_t len = 99;
  const DbStatus rb = db_render_text(t, b.data(), size, vt, nullptr, &len);
  db_text_template_free(t);
  EXPECT_EQ(ra, rb) << text;
  EXPECT_STREQ(a.data(), b.data()) << text;
  EXPECT_EQ(len, rb == DbStatus::Ok ? strlen(b.data()) : 0u) << text;
  *rc = ra;
  return a.data();
}

// String literals and quoted identifiers hold no reference, read as the
// server reads them: in a literal a backslash escapes the next character
// (unless the session has NO_BACKSLASH_ESCAPES) and a doubled quote is one
// quote; in backticks a backslash is itself and a quote opens nothing. The
// rewriter, the renderer and the reference walk read alike.
TEST(MysqlParam, QuotingFormsAsTheServerReadsThem) {
  VarTable vt;
  vt.setInt("id", 7);
  const struct {
    const char* text;
    const char* escapes;    // rendered in a session with backslash escapes
    const char* noEscapes;  // rendered with NO_BACKSLASH_ESCAPES
  } cases[] = {
      {"values ('back\\':id')", "values ('back\\':id')", "values ('back\\'7')"},
      {"values ('it''s :id', :id)", "values ('it''s :id', 7)", "values ('it''s :id', 7)"},
      {"values ('a\\\\', :id)", "values ('a\\\\', 7)", "values ('a\\\\', 7)"},
      {"values ('nb\\', :id, 'x')", "values ('nb\\', :id, 'x')", "values ('nb\\', 7, 'x')"},
      {"values (\"dq \\\" :id\", :id)", "values (\"dq \\\" :id\", 7)", "values (\"dq \\\" 7\", :id)"},
      {"values (\"a\"\":id\")", "values (\"a\"\":id\")", "values (\"a\"\":id\")"},
      {"select `it's`.c, :id from t as `it's`", "select `it's`.c, 7 from t as `it's`",
       "select `it's`.c, 7 from t as `it's`"},
      {"select `a\\`, :id", "select `a\\`, 7", "select `a\\`, 7"},
      {"select `:id`, ```:id`", "select `:id`, ```:id`", "select `:id`, ```:id`"},
      {"select 'open :id", "select 'open :id", "select 'open :id"},
      {"select 'ends\\", "select 'ends\\", "select 'ends\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool escapes : {true, false}) {
      QueryBox q;
      ASSERT_EQ(db_get_mysql_param(q.get(), c.text, vt.get(), nullptr, escapes), DbStatus::Ok);
      // The rewriter leaves the same literals and puts a ? where the renderer puts the value.
      std::string want = escapes ? c.escapes : c.noEscapes;
      for (size_t at; (at = want.find('7')) != std::string::npos;) want.replace(at, 1, "?");
      EXPECT_EQ(q.dst(), want) << (escapes ? "escapes" : "no escapes");
    }
    DbStatus rc = DbStatus::Failed;
    EXPECT_EQ(renderBoth(c.text, vt.get(), 256, &rc), c.escapes);  // no connection: the server's default
  }
  // The quote that does not close, as the check says it.
  const struct {
    const char* text;
    bool escapes;
    int at;  // offset of the open quote, -1: every quote closes
  } open[] = {
      {"select 'a', \"b\", `c`", true, -1},
      {"select 'it\\'s", true, 7},
      {"select 'it\\'s", false, -1},
      {"select 'a''", true, 10},  // 'a' closes; the quote after it opens another
      {"select 'a' 'b", true, 11},
      {"select \"x", true, 7},
      {"select `x", true, 7},
      {"select `x\\`", true, -1},
      {"select 'x\\\\'", true, -1},
  };
  for (const auto& o : open) {
    const char* got = db_mysql_open_quote(o.text, o.escapes);
    EXPECT_EQ(got ? static_cast<int>(got - o.text) : -1, o.at)
        << o.text << (o.escapes ? "" : " (no escapes)");
  }
}

TEST(MysqlParam, RendersValuesByType) {
  VarTable vt;
  vt.setInt("i", -42);
  vt.setDouble("d", 2.5);
  vt.setFloat("f", 1.25f);
  vt.setBig("b", 5000000000LL);
  vt.setText("tab", "orders");
  vt.setText("day", "2024-01-02", VarType::Date);
  VariableItem* seq = createVariable(vt.get(), "s", VarType::Seq, 9, 20);
  VariableItem* gone = vt.setText("gone", "before");
  gone->len = 0;  // a captured NULL: sent as NULL, as a prepared statement sends it
  VariableItem* none = vt.setInt("none", 7);
  none->len = 0;
  (void)seq;
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      {"values (:i, :d, :f, :b, :s)", "values (-42, 2.500000, 1.250000, 5000000000, 9)"},
      {"values (&i, &d, &f, &b, &s)", "values (-42, 2.500000, 1.250000, 5000000000, 9)"},
      {"select * from &tab where x = :tab", "select * from orders where x = 'orders'"},
      {"where d = :day and e = &day", "where d = '2024-01-02' and e = 2024-01-02"},
      {"where a = :missing and ':i' and b = &missing", "where a = NULL and ':i' and b = "},
      {"where g = :gone", "where g = NULL"},
      {"where n = :none and m = &none", "where n = NULL and m = 7"},  // spliced text stays as is
  };
  for (const auto& c : cases) {
    DbStatus rc = DbStatus::Failed;
    EXPECT_EQ(renderBoth(c.text, vt.get(), DB_SQLBUF_SIZE, &rc), c.out);
    EXPECT_EQ(rc, DbStatus::Ok) << c.text;
  }
  // A rendered text that does not fit the caller's buffer is refused whole.
  const struct {
    const char* text;
    DbStatus rc;
  } small[] = {{"select 12345678", DbStatus::Ok},
               {"select 123456789", DbStatus::Refused},
               {"select :tab, 1", DbStatus::Refused},
               {"&tab&tab&tab", DbStatus::Refused},
               {"a:i", DbStatus::Ok}};
  for (const auto& c : small) {
    DbStatus rc = DbStatus::Failed;
    std::string out = renderBoth(c.text, vt.get(), 16, &rc);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc != DbStatus::Ok) {
      EXPECT_EQ(out, "") << c.text;
    }
  }
}

// Integers are written as "%d" and "%lld" write them, at their extremes too.
TEST(MysqlParam, IntegersAtTheirBounds) {
  VarTable vt;
  vt.setInt("a", INT32_MIN);
  vt.setInt("b", INT32_MAX);
  vt.setInt("z", 0);
  vt.setBig("c", INT64_MIN);
  vt.setBig("d", INT64_MAX);
  DbStatus rc = DbStatus::Failed;
  EXPECT_EQ(renderBoth("&a :b &z :c &d", vt.get(), 128, &rc),
            "-2147483648 2147483647 0 -9223372036854775808 9223372036854775807");
}

// A template keeps its variables until one is added to the table; then it
// finds them again, so a name that had no variable gets the new one.
TEST(MysqlParam, TemplateFindsVariablesAddedLater) {
  VarTable vt;
  vt.setInt("x", 1);
  TextTemplate* t = db_text_template("select :x, :late, &late");
  ASSERT_NE(t, nullptr);
  char buf[128];
  size_t len = 0;
  ASSERT_EQ(db_render_text(t, buf, sizeof buf, vt.get(), nullptr, &len), DbStatus::Ok);
  EXPECT_STREQ(buf, "select 1, NULL, ");
  vt.setInt("x", 2);  // the same variable, a new value
  ASSERT_EQ(db_render_text(t, buf, sizeof buf, vt.get(), nullptr, &len), DbStatus::Ok);
  EXPECT_STREQ(buf, "select 2, NULL, ");
  vt.setText("late", "v");
  ASSERT_EQ(db_render_text(t, buf, sizeof buf, vt.get(), nullptr, &len), DbStatus::Ok);
  EXPECT_STREQ(buf, "select 2, 'v', v");
  EXPECT_EQ(len, strlen(buf));
  db_text_template_free(t);
}

// Escaping: a text value holding a quote and a backslash arrives in
// the table exactly as it was, in both of the server's quoting modes.
TEST(MysqlParam, TextValuesAreEscapedForTheConnection) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  std::string t = tableName("esc");
  ASSERT_EQ(db_mysql_query(db.get(), ("drop table if exists " + t).c_str()), DbStatus::Ok);
  ASSERT_EQ(db_mysql_query(db.get(), ("create table " + t + " (id int, v varchar(300))").c_str()),
            DbStatus::Ok);
  VarTable vt;
  const char* value = "it's a \\' trap'); drop table x; -- \"q\" \\";
  vt.setText("v", value);
  vt.setText("tab", t.c_str());
  int id = 0;
  for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(db_mysql_query(db.get(), (std::string("set session sql_mode='") + mode + "'").c_str()),
              DbStatus::Ok);
    vt.setInt("id", ++id);
    char buf[DB_SQLBUF_SIZE];
    ASSERT_EQ(db_replace_mysql_param(buf, sizeof buf, "insert into &tab values (:id, :v)", vt.get(), db.get()),
              DbStatus::Ok);
    ASSERT_EQ(db_mysql_query(db.get(), buf), DbStatus::Ok) << buf << ": " << db->errmsg;
    EXPECT_EQ(queryScalar(db->conn, "select v from " + t + " where id = " + std::to_string(id)),
              value);
  }
  // Without a connection the value is escaped with backslashes.
  char buf[DB_SQLBUF_SIZE];
  vt.setText("v", "a'b\\c");
  ASSERT_EQ(db_replace_mysql_param(buf, sizeof buf, "x = :v", vt.get(), nullptr), DbStatus::Ok);
  EXPECT_STREQ(buf, "x = 'a\\'b\\\\c'");
  // Clean-up only: a table left behind is dropped by the next run of this test.
  static_cast<void>(db_mysql_query(db.get(), ("drop table " + t).c_str()));
}

TEST(MysqlParam, ParameterLineShowsTheLastExecution) {
  DbPtr db = connectSandbox();
  ASSERT_TRUE(db);
  VarTable vt;
  vt.setInt("a", -5);
  vt.setInt("b", 9)->len = 0;  // NULL
  vt.setText("c", "x");
  vt.setDouble("d", 0.5);
  vt.setBig("e", 1LL << 40);
  DBMYSQLQUERY* q =
      db_mysql_stmt_prepare(db.get(), "select :a, :b, :c, :d, :e, :nosuch", vt.get());
  ASSERT_NE(q, nullptr) << db->errmsg;
  ASSERT_EQ(db_mysql_stmt_execute(db.get(), q), DbStatus::Ok);
  while (db_mysql_stmt_fetch(db.get(), q)) {
  }
  char* text = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&text, &size);
  db_mysql_print_params(fp, q, "ERROR  ");
  fclose(fp);
  EXPECT_STREQ(text,
               "ERROR   Query Params: a=-5, b=NULL, c=x, d=0.500000, e=1099511627776, nosuch=NULL\n");
  free(text);
  db_mysql_stmt_close(q);

  // No parameters: nothing at all.
  q = db_mysql_stmt_prepare(db.get(), "select 1", vt.get());
  ASSERT_NE(q, nullptr);
  fp = open_memstream(&text, &size);
  db_mysql_print_params(fp, q, "ALL    ");
  fclose(fp);
  EXPECT_EQ(size, 0u);
  free(text);
  db_mysql_stmt_close(q);
}

}  // namespace
