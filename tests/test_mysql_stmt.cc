// Prepared statements against the sandbox server: column mapping and block
// sizes, block-wise fetching, parameters bound to variables, affected rows,
// re-preparation, the failure paths, and result capture into variables.
#include <cmath>
#include <cstring>

#include "test_mysql_common.h"

namespace {

using QueryPtr = StatementPtr;

// Each test gets its own sandbox connection and table list. The tables it makes are dropped in
// TearDown. Statements are prepared against the fixture's variable table `vt`, so any variable a
// statement refers to should be set in `vt` before `prepare` runs.
class MysqlStmt : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs without a live
  // connection.
  void SetUp() override {
    db = connectSandbox();
    ASSERT_TRUE(db);
  }
  // ASSERT_EQ inside a void helper returns only from the helper, so the calling test goes on after
  // a failed statement. The message carries the text and the server's error to show which one
  // failed.
  void exec(const std::string& sql) {
    ASSERT_EQ(db_mysql_query(db.get(), sql.c_str()), DbStatus::Ok) << sql << ": " << db->errmsg;
  }
  // A fresh table unique to this test; dropped at the end.
  std::string table(const char* prefix, const std::string& columns) {
    // Dropping first lets a table left by an earlier, interrupted run be created again. The name
    // is recorded so TearDown drops it even when the test fails.
    std::string t = tableName(prefix);
    exec("drop table if exists " + t);
    exec("create table " + t + " (" + columns + ")");
    tables.push_back(t);
    return t;
  }
  // When SetUp could not connect there is nothing to drop, and calling the query function would
  // have no connection to use.
  void TearDown() override {
    if (!db || !db->conn) return;
    // Clean-up only: a table left behind is dropped when the test next runs.
    for (auto& t : tables) static_cast<void>(db_mysql_query(db.get(), ("drop table if exists " + t).c_str()));
  }
  // Returns an empty pointer on failure and records a non-fatal failure with the error code and
  // message. Callers follow with ASSERT_TRUE so a failed preparation stops the test there.
  QueryPtr prepare(const std::string& sql) {
    QueryPtr q(db_mysql_stmt_prepare(db.get(), sql.c_str(), vt.get()));
    if (!q) ADD_FAILURE() << sql << ": " << db->errcode << " " << db->errmsg;
    return q;
  }
  // Executes and fetches to the end, returning the row count of each block.
  std::vector<int> runBlocks(DBMYSQLQUERY* q) {
    // Each fetch call's row count is recorded, including the last call that returns 0. For
    // example, 600 rows in 256-row blocks give {256, 256, 88}, and exactly 256 rows give {256, 0}.
    // A statement without a row block counts as 0.
    std::vector<int> blocks;
    EXPECT_EQ(db_mysql_stmt_execute(db.get(), q), DbStatus::Ok) << db->errmsg;
    for (;;) {
      int more = db_mysql_stmt_fetch(db.get(), q);
      // `data` is null for statements that return no rows, so their single fetch is recorded as an
      // empty block.
      blocks.push_back(q->data ? q->data->rows : 0);
      if (!more) break;
    }
    return blocks;
  }
  DbPtr db;
  VarTable vt;
  std::vector<std::string> tables;
};

// One row with a value in every column and one row of NULLs check the type mapping, the slot sizes
// and the values as they land in the column buffers.
TEST_F(MysqlStmt, EveryColumnTypeMapsAndArrives) {
  std::string t = table("types",
                        "ti tinyint, si smallint, mi mediumint, i int, bi bigint, f float, d double, "
                        "dec1 decimal(10,2), dt date, tm time, dtt datetime, ts timestamp null, "
                        "y year, c char(10), vc varchar(20), tx text, bl blob, bt bit(8)");
  exec("insert into " + t +
       " values (-3, 300, -70000, 7, 5000000000, 1.5, 2.25, 12.50, '2024-01-02', '10:11:12', "
       "'2024-01-02 03:04:05', '2023-05-06 07:08:09', 2024, 'chr', 'varchar', 'text!', 'blob', "
       "b'101')");
  std::string nulls = "NULL";
  // Starts from one "NULL" and adds 17 more, one value for each of the 18 columns.
  for (int i = 1; i < 18; i++) nulls += ", NULL";
  exec("insert into " + t + " values (" + nulls + ")");
  QueryPtr q = prepare("select * from " + t);
  ASSERT_TRUE(q);
  MYTABLEDATA* d = q->data;
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->colcount, 18);
  const struct {
    const char* name;
    uint32_t dbtype;
    uint32_t dsize;
  } expect[] = {
      {"ti", MYSQL_TYPE_TINY, 1},
      {"si", MYSQL_TYPE_SHORT, 2},
      {"mi", MYSQL_TYPE_LONG, 4},
      {"i", MYSQL_TYPE_LONG, 4},
      {"bi", MYSQL_TYPE_LONGLONG, 8},
      {"f", MYSQL_TYPE_FLOAT, 4},
      {"d", MYSQL_TYPE_DOUBLE, 8},
      {"dec1", MYSQL_TYPE_DOUBLE, 8},
      {"dt", MYSQL_TYPE_DATE, sizeof(MYSQL_TIME)},
      {"tm", MYSQL_TYPE_TIME, sizeof(MYSQL_TIME)},
      {"dtt", MYSQL_TYPE_DATETIME, sizeof(MYSQL_TIME)},
      {"ts", MYSQL_TYPE_TIMESTAMP, sizeof(MYSQL_TIME)},
      {"y", MYSQL_TYPE_STRING, 5},     // four digits and the NUL the conversion needs
      {"c", MYSQL_TYPE_STRING, 40},    // 10 characters of utf8mb4
      {"vc", MYSQL_TYPE_STRING, 80},
      {"tx", MYSQL_TYPE_STRING, 8192},  // declares 262140
      {"bl", MYSQL_TYPE_STRING, 8192},
      {"bt", MYSQL_TYPE_BIT, 8},        // kept with its own type
  };
  // Slot widths summed by type: 1+2+4+4+8+4+8+8 for the numbers, 4×40 for the times, 5+40+80 for
  // year, char and varchar, 2×8192 for text and blob, and 8 for the bit column, which gives 16716.
  uint32_t total = 0;
  for (int c = 0; c < d->colcount; c++) {
    SCOPED_TRACE(expect[c].name);
    const MYCOLUMN* col = d->cols[c];
    // The column's name is kept in `buf` with its length in `buflen`. The typed views in `valp`
    // start at `colbuf`, so each one reads the same row slots.
    EXPECT_STREQ(reinterpret_cast<const char*>(col->buf), expect[c].name);
    EXPECT_EQ(col->buflen, strlen(expect[c].name));
    EXPECT_EQ(col->dbtype, expect[c].dbtype);
    EXPECT_EQ(col->dsize, expect[c].dsize);
    EXPECT_EQ(col->valp.cbuf, col->colbuf);
    total += col->dsize;
  }
  // 16,716 bytes a row (MYSQL_TIME is 40 bytes): 125 rows fit in the 2 MiB block.
  EXPECT_EQ(total, 16716u);
  EXPECT_EQ(d->block_rows, 125u);

  // Both rows fit in one 125-row block, so a single fetch brings everything and reports no more.
  EXPECT_EQ(runBlocks(q.get()), std::vector<int>{2});
  MYCOLUMN** col = d->cols;
  // The tinyint's byte is read as signed so that -3 is not seen as 253.
  EXPECT_EQ(static_cast<signed char>(col[0]->valp.cbuf[0]), -3);
  EXPECT_EQ(col[1]->valp.sbuf[0], 300);
  EXPECT_EQ(col[2]->valp.ibuf[0], -70000);
  EXPECT_EQ(col[3]->valp.ibuf[0], 7);
  EXPECT_EQ(col[4]->valp.i64buf[0], 5000000000LL);
  EXPECT_EQ(col[5]->valp.fbuf[0], 1.5f);
  EXPECT_EQ(col[6]->valp.dbuf[0], 2.25);
  EXPECT_EQ(col[7]->valp.dbuf[0], 12.5);  // DECIMAL arrives as a double
  const MYSQL_TIME& dt = col[8]->valp.tmbuf[0];
  // Packs the date as yyyymmdd so one comparison checks all three fields: 2024×10000 + 1×100 + 2 =
  // 20240102.
  EXPECT_EQ(dt.year * 10000 + dt.month * 100 + dt.day, 20240102u);
  const MYSQL_TIME& tm = col[9]->valp.tmbuf[0];
  EXPECT_EQ(tm.hour * 10000 + tm.minute * 100 + tm.second, 101112u);
  const MYSQL_TIME& ts = col[11]->valp.tmbuf[0];
  EXPECT_EQ(ts.year, 2023u);
  EXPECT_EQ(ts.second, 9u);
  // Text slots are `dsize` bytes apart and are not NUL-terminated. Row r starts at r×dsize, for
  // example byte 80 for row 1 of the varchar(20) column, and its length comes from `length[r]`.
  auto text = [&](int c, int row) {
    return std::string(reinterpret_cast<const char*>(col[c]->colbuf + row * col[c]->dsize),
                       col[c]->length[row]);
  };
  EXPECT_EQ(text(12, 0), "2024");
  EXPECT_EQ(text(13, 0), "chr");
  EXPECT_EQ(text(14, 0), "varchar");
  EXPECT_EQ(text(15, 0), "text!");
  EXPECT_EQ(text(16, 0), "blob");
  // b'101' arrives as the raw byte 5 in the first slot of the bit column.
  EXPECT_EQ(col[17]->colbuf[0], 5);
  for (int c = 0; c < d->colcount; c++) {
    EXPECT_EQ(col[c]->is_null[0], 0) << c;
    EXPECT_EQ(col[c]->is_null[1], 1) << c;  // the second row is all NULL
  }
}

// Rows per block shrink as the slots widen. A narrow row stops at 256 rows, three text slots allow
// 85, and a row wider than 1 MiB still gets 2.
TEST_F(MysqlStmt, BlockSizeFollowsTheColumnWidths) {
  std::string t = table("widths", "a text, b text, c text, n int, nm varchar(20)");
  exec("insert into " + t + " values ('x', 'y', 'z', 1, 'n')");
  const std::string name80(80, 'k');
  std::string wide = "select ";
  // Builds "select a, a, …" with 129 references to one text column, 129 slots of 8192 bytes.
  for (int i = 0; i < 129; i++) wide += std::string(i ? ", " : "") + "a";
  const struct {
    std::string sql;
    uint32_t rows;
  } cases[] = {
      {"select n from " + t, 256},
      {"select a, b, c from " + t, 85},  // 3 × 8192-byte slots
      {wide + " from " + t, 2},          // 129 × 8192 bytes: over 1 MiB
      {"select '' from " + t, 256},      // declared length 0 gets 8192
      {"select n as `" + name80 + "` from " + t, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 50));
    QueryPtr q = prepare(c.sql);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->data->block_rows, c.rows);
    EXPECT_EQ(runBlocks(q.get()), std::vector<int>{1});
  }
  QueryPtr q = prepare("select '' from " + t);
  EXPECT_EQ(q->data->cols[0]->dsize, 8192u);
  q = prepare("select n as `" + name80 + "` from " + t);
  // An 80-character alias is cut to 63 bytes in the column's name buffer.
  EXPECT_EQ(reinterpret_cast<const char*>(q->data->cols[0]->buf), name80.substr(0, 63));
  EXPECT_EQ(q->data->cols[0]->buflen, 63);
}

// 600 ordered ids check that the values continue across blocks and that the fetch result says
// whether another block follows.
TEST_F(MysqlStmt, RowsArriveInBlocksInResultOrder) {
  std::string t = table("blocks", "id int primary key");
  // seq_1_to_600 is the sequence engine's table of the integers 1 through 600.
  exec("insert into " + t + " select seq from seq_1_to_600");
  const struct {
    const char* where;
    std::vector<int> blocks;
  } cases[] = {
      {"", {256, 256, 88}},
      {"where id <= 256", {256, 0}},
      {"where id < 0", {0}},
      {"where id <= 1", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    QueryPtr q = prepare("select id from " + t + " " + c.where + " order by id");
    ASSERT_TRUE(q);
    ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok);
    std::vector<int> blocks;
    // Each block starts again at slot 0, so `next` carries the expected id from one block into the
    // next.
    int next = 1;
    for (size_t call = 0;; call++) {
      int more = db_mysql_stmt_fetch(db.get(), q.get());
      EXPECT_EQ(db->errcode, 0u);
      int rows = q->data->rows;
      blocks.push_back(rows);
      for (int r = 0; r < rows; r++) ASSERT_EQ(q->data->cols[0]->valp.ibuf[r], next++);
      // The fetch returns 1 on every call but the last. With 256 matching rows the last call
      // brings an empty block.
      EXPECT_EQ(more, call + 1 < c.blocks.size() ? 1 : 0);
      if (!more) break;
    }
    EXPECT_EQ(blocks, c.blocks);
  }
}

// The third row's 9000 characters exceed the 8192-byte text slot. The fetch ends after the two
// rows before it, returns 0 and sets no error.
TEST_F(MysqlStmt, ValueLongerThanItsSlotEndsTheFetchWithoutAnError) {
  std::string t = table("trunc", "id int, v text");
  exec("insert into " + t + " values (1, 'a'), (2, 'b'), (3, repeat('x', 9000)), (4, 'c')");
  QueryPtr q = prepare("select v from " + t + " order by id");
  ASSERT_TRUE(q);
  ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok);
  EXPECT_EQ(db_mysql_stmt_fetch(db.get(), q.get()), 0);
  EXPECT_EQ(q->data->rows, 2);
  EXPECT_EQ(db->errcode, 0u);
  EXPECT_STREQ(db->errmsg, "");
  EXPECT_EQ(q->data->cols[0]->colbuf[0], 'a');
  // The second row's slot starts at byte 8192, one slot width after the first.
  EXPECT_EQ(q->data->cols[0]->colbuf[8192], 'b');
  // The connection stays usable, and so does the statement.
  EXPECT_EQ(queryScalar(db->conn, "select 5"), "5");
  // Running again ends at the same long value, again with two rows.
  EXPECT_EQ(runBlocks(q.get()), std::vector<int>{2});
}

// A statement that returns rows gets a row block, as the server's answer to
// the prepare says, whatever its text begins with; one that returns none
// gets none.
TEST_F(MysqlStmt, QueryDetection) {
  std::string t = table("detect", "a int");
  const struct {
    const char* sql;
    bool query;
  } cases[] = {
      {"SELECT 1", true},
      {"  show tables", true},
      {"\n\tselect 2", true},
      {"select\n1", true},
      {"(select 1)", true},
      {"select\t1", true},
      {"with x as (select 1 as a) select a from x", true},
      {"/* point select */ select 1", true},
      {"# point select\nselect 1", true},
      {"values (1), (2)", true},
      {"select 1 into @detect", false},
      {"set @detect = 1", false},
      {"do 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    QueryPtr q = prepare(c.sql);
    ASSERT_TRUE(q) << db->errmsg;
    // A row block and a result both exist exactly when the statement returns rows, and neither
    // exists otherwise.
    EXPECT_EQ(q->data != nullptr, c.query);
    EXPECT_EQ(q->result != nullptr, c.query);
    ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok) << db->errmsg;
    // Every result is drained before the next statement so the connection is not left busy.
    while (db_mysql_stmt_fetch(db.get(), q.get())) {
    }
    // Whatever the statement produced, the connection is free for the next.
    EXPECT_EQ(queryScalar(db->conn, "select 9"), "9");
  }
  // An update gets no row block, no bindings and no parameters.
  QueryPtr q = prepare("update " + t + " set a = 1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->data, nullptr);
  EXPECT_EQ(q->bind, nullptr);
  EXPECT_EQ(q->param.size, 0);
}

TEST_F(MysqlStmt, ParametersFollowTheirVariables) {
  std::string t = table("params", "id int, i int, b bigint, f float, d double, c varchar(300), "
                                  "dt date, dtt datetime, n int, z int");
  vt.setInt("id", 1);
  vt.setInt("i", -7);
  vt.setBig("b", -5000000000LL);
  vt.setFloat("f", 0.5f);
  vt.setDouble("d", 1.25);
  vt.setText("c", "it's");
  vt.setText("dt", "2024-02-03", VarType::Date);
  vt.setText("dtt", "2024-02-03 04:05:06", VarType::DateTime);
  vt.setInt("z", 3)->len = 0;  // a captured NULL
  addVariable(vt.get(), "obj");  // a name without a value yet
  QueryPtr q = prepare("insert into " + t +
                       " values (:id, :i, :b, :f, :d, :c, :dt, :dtt, :nosuch, :z + :obj)");
  ASSERT_TRUE(q);
  ASSERT_NE(q->bind, nullptr);
  // Ten placeholders, but the last column's expression holds two references (:z + :obj), so there
  // are 11 parameters.
  EXPECT_EQ(q->param.size, 11);
  // Index 2 is :b, a 64-bit variable. Index 6 is :dt, a date variable, bound as a string. Index 8
  // is :nosuch, a name with no variable, bound as NULL.
  EXPECT_EQ(q->param.p[2].dbtype, static_cast<uint32_t>(MYSQL_TYPE_LONGLONG));
  EXPECT_EQ(q->param.p[6].dbtype, static_cast<uint32_t>(MYSQL_TYPE_STRING));
  EXPECT_EQ(q->param.p[8].is_null, 1);
  ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok) << db->errmsg;
  // The next execution sends the variables' current values.
  vt.setInt("id", 2);
  // Writing the value field directly, without the helper, is enough for the next execution to send
  // the new value.
  findVariable(vt.get(), "i")->value.ival = 8;
  vt.setText("c", "longer text now");
  // A length of 4 makes :z a value again. The column still reads NULL because :obj has no binding,
  // and z + NULL is NULL.
  findVariable(vt.get(), "z")->len = 4;
  ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok) << db->errmsg;
  SqlConn check;
  auto rows = check.rows("select * from " + t + " order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "-7", "-5000000000", "0.5", "1.25", "it's",
                                               "2024-02-03", "2024-02-03 04:05:06", "NULL",
                                               "NULL"}));
  EXPECT_EQ(rows[1][1], "8");
  EXPECT_EQ(rows[1][5], "longer text now");
  EXPECT_EQ(rows[1][8], "NULL");  // no such variable: always NULL
  EXPECT_EQ(rows[1][9], "NULL");  // an object variable has no binding
  // The last execution inserted one row.
  EXPECT_EQ(db_mysql_stmt_affectrow(db.get(), q.get()), 1);
}

TEST_F(MysqlStmt, AffectedRowsOfAnUpdate) {
  std::string t = table("affect", "id int, v int");
  exec("insert into " + t + " values (1, 0), (2, 0), (3, 0), (4, 5)");
  // Ids 1 to 3 match :lim, so three rows change and the row with id 4 is left as it was.
  vt.setInt("lim", 3);
  QueryPtr q = prepare("update " + t + " set v = v + 1 where id <= :lim");
  ASSERT_TRUE(q);
  ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok);
  // An update has no row block, so the fetch reports no more at once.
  EXPECT_EQ(db_mysql_stmt_fetch(db.get(), q.get()), 0);
  EXPECT_EQ(db_mysql_stmt_affectrow(db.get(), q.get()), 3);
}

// A prepared CALL answers with the procedure's results and a final status;
// all of them are read, so the statement runs again and the connection takes
// the next command.
TEST_F(MysqlStmt, CallResultsAreReadToTheirEnd) {
  std::string t = table("callt", "id int");
  std::string proc = "p_" + t;
  exec("drop procedure if exists " + proc);
  // The procedure inserts a row and then returns two result sets, so each CALL leaves three
  // answers to read.
  exec("create procedure " + proc + "(n int) begin insert into " + t +
       " values (n); select id from " + t + "; select 2; end");
  vt.setInt("n", 7);
  QueryPtr q = prepare("call " + proc + "(:n)");
  ASSERT_TRUE(q);
  // A second run succeeds only if the first run's results were all read. Two inserted rows show
  // that both runs reached the server.
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok) << db->errmsg;
    EXPECT_EQ(db_mysql_stmt_fetch(db.get(), q.get()), 0);
    EXPECT_EQ(db->errcode, 0u) << db->errmsg;
  }
  EXPECT_EQ(queryScalar(db->conn, "select count(*) from " + t), "2");
  exec("drop procedure " + proc);
}

TEST_F(MysqlStmt, RePreparationKeepsTheBlock) {
  std::string t = table("reprep", "id int");
  exec("insert into " + t + " select seq from seq_1_to_300");
  vt.setInt("lim", 300);
  QueryPtr q = prepare("select id from " + t + " where id <= :lim order by id");
  ASSERT_TRUE(q);
  EXPECT_EQ(runBlocks(q.get()), (std::vector<int>{256, 44}));
  // Saves the block, its buffer and the bindings, and sets a stale row count, to check that
  // re-preparation keeps the same memory and resets the count.
  MYTABLEDATA* data = q->data;
  unsigned char* buf = data->cols[0]->colbuf;
  MYSQL_BIND* bind = q->bind;
  data->rows = 17;
  // After a reconnect the old handle is gone; re-preparation runs on the new one.
  ASSERT_TRUE(db_mysql_reconnect(db.get()));
  // The new limit must reach the re-prepared statement: 10 rows instead of 300.
  vt.setInt("lim", 10);
  ASSERT_EQ(db_mysql_stmt_reprepare(db.get(), q.get(), vt.get()), DbStatus::Ok) << db->errmsg;
  EXPECT_EQ(q->data, data);
  EXPECT_EQ(q->data->cols[0]->colbuf, buf);
  EXPECT_EQ(q->bind, bind);
  EXPECT_EQ(q->data->rows, 0);
  EXPECT_EQ(runBlocks(q.get()), std::vector<int>{10});
  // Slot 9 holds the tenth id, so the block was refilled from its start.
  EXPECT_EQ(q->data->cols[0]->valp.ibuf[9], 10);
}

TEST_F(MysqlStmt, FailedPreparationsReleaseEverythingAndSayWhy) {
  std::string t = table("fails", "id int");
  const struct {
    std::string sql;
    uint32_t code;
    const char* words;
  } cases[] = {
      {"selec 1", 1064, "syntax"},
      {"select * from no_such_table_here", 1146, "doesn't exist"},
      {"insert into " + t + " values (?), (:x)", DB_ERR_CLIENT, "placeholders"},
      {"select " + std::string(16400, ' ') + "1", DB_ERR_CLIENT, "16383"},
      {[] {
         // "select 1" followed by 1024 ",1" makes 1025 columns, one over the limit.
         std::string s = "select 1";
         for (int i = 0; i < 1024; i++) s += ",1";
         return s;
       }(),
       DB_ERR_CLIENT, "1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 50));
    EXPECT_EQ(db_mysql_stmt_prepare(db.get(), c.sql.c_str(), vt.get()), nullptr);
    EXPECT_EQ(db->errcode, c.code);
    EXPECT_NE(std::string(db->errmsg).find(c.words), std::string::npos) << db->errmsg;
  }
  // 1024 columns are still fine.
  std::string s = "select 1";
  // 1023 more columns make 1024, the most the limit allows.
  for (int i = 0; i < 1023; i++) s += ",1";
  QueryPtr ok = prepare(s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data->colcount, 1024);

  // A re-preparation that fails keeps the record, without a handle, for the
  // caller to close or prepare again (the sanitizer build checks that each
  // buffer goes exactly once).
  vt.setInt("x", 1);
  QueryPtr q = prepare("select id from " + t + " where id = :x");
  ASSERT_TRUE(q);
  exec("drop table " + t);
  // The table is gone, so re-preparation fails with the server's 1146 and leaves the statement
  // without a handle. Execution then fails instead of using the old handle.
  EXPECT_EQ(db_mysql_stmt_reprepare(db.get(), q.get(), vt.get()), DbStatus::Failed);
  EXPECT_EQ(db->errcode, 1146u);
  EXPECT_FALSE(db->broken);  // a SQL error: the connection is fine
  EXPECT_EQ(q->stmt, nullptr);
  EXPECT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Failed);
  // Prepared again once the table is back.
  exec("create table " + t + " (id int)");
  exec("insert into " + t + " values (1)");
  ASSERT_EQ(db_mysql_stmt_reprepare(db.get(), q.get(), vt.get()), DbStatus::Ok) << db->errmsg;
  EXPECT_EQ(runBlocks(q.get()), std::vector<int>{1});
  // And one whose table changed shape under it.
  QueryPtr shaped = prepare("select * from " + t);
  ASSERT_TRUE(shaped);
  exec("alter table " + t + " add column extra int");
  // The table now has two columns while the kept block was laid out for one, so re-preparation
  // fails on the client side.
  EXPECT_EQ(db_mysql_stmt_reprepare(db.get(), shaped.get(), vt.get()), DbStatus::Failed);
  EXPECT_EQ(db->errcode, DB_ERR_CLIENT);
  // Closing a null statement is expected to return without doing anything.
  db_mysql_stmt_close(nullptr);
}

TEST_F(MysqlStmt, ExecutionErrorsAreCapturedAndTheStatementStaysUsable) {
  std::string t = table("execerr", "id int primary key");
  vt.setInt("id", 1);
  QueryPtr q = prepare("insert into " + t + " values (:id)");
  ASSERT_TRUE(q);
  // The second execution sends id 1 again and hits the primary key, error 1062. After `id`
  // changes, the same statement inserts again.
  ASSERT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok);
  EXPECT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Failed);
  EXPECT_EQ(db->errcode, 1062u);  // duplicate key
  vt.setInt("id", 2);
  EXPECT_EQ(db_mysql_stmt_execute(db.get(), q.get()), DbStatus::Ok);
  EXPECT_EQ(db->errcode, 0u);  // cleared by the execution
}

// --- capture ---

class MysqlCapture : public MysqlStmt {
 protected:
  // One source row with id 1 holds every type. bi is 2^32 + 5, s is the numeric text '12.9', and n
  // is NULL.
  void SetUp() override {
    MysqlStmt::SetUp();
    src = table("cap", "id int, i int, ineg int, ti tinyint, si smallint, bi bigint, f float, "
                       "d double, dneg double, huge double, dec1 decimal(10,2), dt date, tm time, "
                       "dtt datetime, ts timestamp null, s varchar(300), s300 varchar(300), "
                       "bt bit(8), n int");
    exec("insert into " + src +
         " values (1, 7, -5, -3, 300, 4294967301, 1.5, 2.5, -2.7, 1e300, 12.50, '2024-01-02', "
         "'10:11:12', '2024-01-02 03:04:05', '2023-05-06 07:08:09', '12.9', repeat('s', 300), "
         "b'1', NULL)");
  }
  // Captures `expr` of the row with `id` into the variable v.
  void capture(const std::string& expr, int id = 1) {
    // Fetches every block and then writes the row's columns into variables whose names match the
    // column names. An `id` with no row, such as 99, gives an empty block.
    QueryPtr q = prepare("select " + expr + " from " + src + " where id = " + std::to_string(id));
    ASSERT_TRUE(q);
    runBlocks(q.get());
    db_mysql_set_variable(q->data, vt.get());
  }
  // Each target starts with the text "old" and length 3 over a zeroed value, so a capture that
  // writes nothing can be told apart from one that writes.
  VariableItem* fresh(VarType type) {
    VariableItem* v = createVariable(vt.get(), "v", type, 0, 0);
    memset(&v->value, 0, sizeof v->value);
    strcpy(v->value.cval, "old");
    v->len = 3;
    return v;
  }
  std::string src;
};

TEST_F(MysqlCapture, ConversionTable) {
  struct Case {
    const char* expr;
    VarType type;
    const char* text;  // expected text (text targets), or null
    double number;     // expected number (numeric targets)
  };
  const Case cases[] = {
      {"i as v", VarType::Char, "7", 0},
      {"ti as v", VarType::Char, "-3", 0},
      {"ineg as v", VarType::BigInt, nullptr, -5},
      {"si as v", VarType::Double, nullptr, 300},
      {"i as v", VarType::Float, nullptr, 7},
      {"bi as v", VarType::Int, nullptr, 5},  // low 32 bits of 2^32 + 5
      {"bi as v", VarType::BigInt, nullptr, 4294967301.0},
      {"bi as v", VarType::Char, "4294967301", 0},
      {"d as v", VarType::Char, "2.500000", 0},
      {"dneg as v", VarType::Int, nullptr, -2},
      {"dneg as v", VarType::BigInt, nullptr, -2},
      {"d as v", VarType::Float, nullptr, 2.5},
      {"f as v", VarType::Double, nullptr, 1.5},
      {"f as v", VarType::Char, "1.500000", 0},
      {"f as v", VarType::Seq, nullptr, 1},
      {"dec1 as v", VarType::Char, "12.500000", 0},  // DECIMAL arrives as a double
      {"dec1 as v", VarType::Double, nullptr, 12.5},
      {"dt as v", VarType::Char, "2024-01-02", 0},
      {"dt as v", VarType::Date, "2024-01-02", 0},
      {"tm as v", VarType::Char, "0000-00-00", 0},
      {"dtt as v", VarType::Char, "2024-01-02 03:04:05", 0},
      {"dtt as v", VarType::Date, "2024-01-02 03:04:05", 0},
      {"ts as v", VarType::Char, "2023-05-06 07:08:09", 0},
      {"s as v", VarType::Char, "12.9", 0},
      {"s as v", VarType::Int, nullptr, 12},
      {"s as v", VarType::BigSeq, nullptr, 12},
      {"'abc' as v", VarType::Int, nullptr, 0},
      {"'-4x' as v", VarType::Double, nullptr, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " into type " + varTraits(c.type).name);
    VariableItem* v = fresh(c.type);
    // Starting from length 0 shows that a captured value sets the length again: 4 for 32-bit
    // targets, 8 for doubles and 64-bit targets, and the text length for text targets.
    v->len = 0;  // as after an earlier NULL: a value gives the length back
    capture(c.expr);
    if (c.text) {
      EXPECT_STREQ(v->value.cval, c.text);
      EXPECT_EQ(v->len, strlen(c.text));
      continue;
    }
    // Int and Seq compare as 32-bit, Float and Double as floating point. Every other type here
    // (BigInt, BigSeq) compares as 64-bit.
    switch (c.type) {
      case VarType::Int:
      case VarType::Seq:
        EXPECT_EQ(v->value.ival, static_cast<int32_t>(c.number));
        EXPECT_EQ(v->len, 4);
        break;
      case VarType::Float:
        EXPECT_FLOAT_EQ(v->value.fval, static_cast<float>(c.number));
        EXPECT_EQ(v->len, 4);
        break;
      case VarType::Double:
        EXPECT_DOUBLE_EQ(v->value.dval, c.number);
        EXPECT_EQ(v->len, 8);
        break;
      default:
        EXPECT_EQ(v->value.i64val, static_cast<int64_t>(c.number));
        EXPECT_EQ(v->len, 8);
    }
  }
}

// Each case leaves "old" and length 3 in place. The value's type does not fit the target, BIT is
// skipped, or no column is named v.
TEST_F(MysqlCapture, ValuesThatLeaveTheVariableAlone) {
  const struct {
    const char* expr;
    VarType type;
  } cases[] = {
      {"dtt as v", VarType::DateTime},  // a date-and-time variable is never written
      {"dt as v", VarType::Int},
      {"i as v", VarType::Date},
      {"bt as v", VarType::Char},  // BIT is not captured at all
      {"i as other", VarType::Char},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    VariableItem* v = fresh(c.type);
    capture(c.expr);
    EXPECT_STREQ(v->value.cval, "old");
    EXPECT_EQ(v->len, 3);
  }
}

TEST_F(MysqlCapture, NullAndNoRowSetLengthZeroOnly) {
  VariableItem* v = fresh(VarType::Int);
  v->value.ival = 11;
  VariableItem* other = createVariable(vt.get(), "i", VarType::Int, 0, 0);
  other->value.ival = 0;
  // n is NULL, so v's length becomes 0 while its value stays 11. The i column still fills its own
  // variable with 7.
  capture("n as v, i");  // NULL in one column only
  EXPECT_EQ(v->len, 0);
  EXPECT_EQ(v->value.ival, 11);
  EXPECT_EQ(other->value.ival, 7);
  EXPECT_EQ(other->len, 4);
  // With no row, every variable matched by a column gets length 0 and keeps its value.
  capture("i as v, i", 99);  // no row: every matched column
  EXPECT_EQ(v->len, 0);
  EXPECT_EQ(other->len, 0);
  EXPECT_EQ(other->value.ival, 7);
  // Names compare without regard to case.
  VariableItem* id = createVariable(vt.get(), "id", VarType::Int, 0, 0);
  capture("i as ID");
  EXPECT_EQ(id->value.ival, 7);
}

TEST_F(MysqlCapture, LongTextsAreCut) {
  VariableItem* v = fresh(VarType::Char);
  // A 300-character text is cut to 255.
  capture("s300 as v");
  EXPECT_EQ(v->len, 255);
  EXPECT_EQ(std::string(v->value.cval), std::string(255, 's'));
  capture("huge as v");  // "%f" of 1e300 is 307 characters
  EXPECT_EQ(v->len, 255);
  EXPECT_EQ(strlen(v->value.cval), 255u);
  // The first digits of the "%f" form of 1e300 are 1000, and the text is cut to 255 characters.
  EXPECT_EQ(std::string(v->value.cval, 4), "1000");
}

// After the fetch loop only the last block is held. Its first row is captured, so with 600 ids in
// 256-row blocks that is 2×256 + 1 = 513.
TEST_F(MysqlCapture, LastBlockFirstRowIsCaptured) {
  std::string t = table("capblocks", "id int");
  exec("insert into " + t + " select seq from seq_1_to_600");
  VariableItem* id = createVariable(vt.get(), "id", VarType::Int, 0, 0);
  QueryPtr q = prepare("select id from " + t + " order by id");
  runBlocks(q.get());
  db_mysql_set_variable(q->data, vt.get());
  EXPECT_EQ(id->value.ival, 513);
  EXPECT_EQ(id->len, 4);
  q = prepare("select id from " + t + " where id <= 256 order by id");
  runBlocks(q.get());
  db_mysql_set_variable(q->data, vt.get());
  EXPECT_EQ(id->len, 0);  // an exact multiple ends with an empty block
  // A null block or a null variable table is accepted and changes nothing.
  db_mysql_set_variable(nullptr, vt.get());
  db_mysql_set_variable(q->data, nullptr);
}

// A DATE variable that captured a date-and-time text holds more than its
// type's 10 bytes; as a parameter it is sent, and shown, whole.
TEST_F(MysqlCapture, CapturedTextLongerThanItsTypeIsSentWhole) {
  std::string log = table("caplong", "v datetime");
  VariableItem* v = fresh(VarType::Date);
  // The date variable's buffer is 10 bytes, but the captured datetime text is 19.
  ASSERT_EQ(v->buf_len, 10);
  QueryPtr put = prepare("insert into " + log + " values (:v)");
  ASSERT_TRUE(put);
  capture("dtt as v");
  ASSERT_EQ(v->len, 19);
  // The insert sends all 19 characters, so the stored time is not cut to the date.
  ASSERT_EQ(db_mysql_stmt_execute(db.get(), put.get()), DbStatus::Ok) << db->errmsg;
  SqlConn check;
  EXPECT_EQ(check.rows("select v from " + log),
            (std::vector<std::vector<std::string>>{{"2024-01-02 03:04:05"}}));
  char* text = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&text, &size);
  db_mysql_print_params(fp, put.get(), "ALL    ");
  fclose(fp);
  EXPECT_STREQ(text, "ALL     Query Params: v=2024-01-02 03:04:05\n");
  free(text);
}

// A numeric variable that once captured NULL is sent with its value again as
// soon as a later capture brings a number.
TEST_F(MysqlCapture, NumericTargetsRecoverFromNull) {
  // First pass: no source row, so v and b capture NULL and go in as NULL. From pass 2 the row
  // exists, and its numbers are captured and sent again.
  std::string from = table("capsrc", "id int, v int, b bigint");
  std::string log = table("caplog", "pass int, v int, b bigint");
  vt.setInt("id", 1);
  vt.setInt("pass", 0);
  vt.setInt("v", 5);
  vt.setBig("b", 6);
  QueryPtr get = prepare("select v, b from " + from + " where id = :id");
  QueryPtr put = prepare("insert into " + log + " values (:pass, :v, :b)");
  ASSERT_TRUE(get && put);
  for (int pass = 1; pass <= 3; pass++) {
    // The source row is added only before pass 2, so pass 1 sees an empty result.
    if (pass == 2) exec("insert into " + from + " values (1, 42, 42000000000)");
    findVariable(vt.get(), "pass")->value.ival = pass;
    runBlocks(get.get());
    db_mysql_set_variable(get->data, vt.get());
    ASSERT_EQ(db_mysql_stmt_execute(db.get(), put.get()), DbStatus::Ok) << db->errmsg;
  }
  SqlConn check;
  EXPECT_EQ(check.rows("select * from " + log + " order by pass"),
            (std::vector<std::vector<std::string>>{{"1", "NULL", "NULL"},
                                                    {"2", "42", "42000000000"},
                                                    {"3", "42", "42000000000"}}));
}

}  // namespace
