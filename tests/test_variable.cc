// Variable table, pick lists, value file, random values, generator and clocks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db_variable.h"
#include "harness.h"
#include "clocks.h"
#include "value_file.h"

namespace {

// The generator's figures by value: the published vectors of xoshiro256++
// and SplitMix64, and what this program draws from them, all in one table,
// so that a change of generator replaces this table and nothing else.
struct GeneratorValues {
  std::vector<uint64_t> xoshiro_1234;     // xoshiro256++ from the state {1, 2, 3, 4}
  std::vector<uint64_t> splitmix_1234567;  // SplitMix64 from the state 1234567
  std::vector<uint32_t> stream_42_1;       // nextRandom32 of worker 1's stream of seed 42
  std::string letters;                     // CHAR 10 10 drawn from a new table's pool
  std::vector<int> file_rows;              // value-file rows (1 to 10) of the first 40 passes
};

const GeneratorValues kGenerator = {
    {41943041ull, 58720359ull, 3588806011781223ull, 3591011842654386ull, 9228616714210784205ull,
     9973669472204895162ull, 14011001112246962877ull, 12406186145184390807ull, 15849039046786891736ull,
     10450023813501588000ull},
    {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull, 4593380528125082431ull,
     16408922859458223821ull},
    {1297124270u, 1397435235u, 985773274u},
    "PCEURZABAI",
    {1, 2, 6, 8, 8, 7, 9, 7, 2, 7, 4, 1, 4, 7, 9, 9, 8, 2, 8, 1,
     8, 5, 1, 10, 3, 5, 1, 6, 4, 6, 3, 7, 6, 9, 10, 4, 7, 9, 1, 3},
};

constexpr uint64_t kTableSeed = 20261213;  // the seed of the tables below: worker 1's stream of it

// Pearson's statistic of observed counts against equal expected counts.
double chiSquare(const std::vector<uint64_t>& counts) {
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
  double x = 0;
  for (uint64_t c : counts)
    x += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected) / expected;
  return x;
}

// A table on the heap (it is about 130 KB) with worker 1's stream of kTableSeed.
struct Table {
  VariableTable* vt;
  Table() : vt(static_cast<VariableTable*>(calloc(1, sizeof(VariableTable)))) {
    initVariableTable(vt, randomStreamFor(kTableSeed, 1));
  }
  ~Table() {
    freeVariableTable(vt);
    free(vt);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  VariableTable* operator->() { return vt; }
};

std::string text(const VariableItem* item) { return std::string(item->value.cval, item->len); }

// ---------------------------------------------------------------------------
// Generator and clocks

TEST(Generator, PublishedVectors) {
  RandomStream r{{1, 2, 3, 4}};
  for (uint64_t want : kGenerator.xoshiro_1234) EXPECT_EQ(nextRandom64(&r), want);
  uint64_t state = 1234567;
  for (uint64_t want : kGenerator.splitmix_1234567) EXPECT_EQ(splitmix64Next(&state), want);
}

TEST(Generator, AStreamIsItsSeedAndWorkerAlone) {
  RandomStream a = randomStreamFor(42, 1);
  std::vector<uint32_t> first;
  for (int i = 0; i < 3; i++) first.push_back(nextRandom32(&a));
  EXPECT_EQ(first, kGenerator.stream_42_1);  // a seed replays across builds and versions
  // Streams of neighbouring workers and seeds have nothing in common.
  struct Pair {
    uint64_t seed_a;
    uint32_t worker_a;
    uint64_t seed_b;
    uint32_t worker_b;
  };
  const Pair pairs[] = {{42, 1, 42, 2}, {42, 1, 43, 1}, {42, 2, 43, 1}, {0, 1, 0, 65536}, {0, 0, 1, 0}};
  for (const Pair& p : pairs) {
    RandomStream x = randomStreamFor(p.seed_a, p.worker_a), y = randomStreamFor(p.seed_b, p.worker_b);
    std::set<uint64_t> seen;
    for (int i = 0; i < 4096; i++) seen.insert(nextRandom64(&x));
    int common = 0;
    for (int i = 0; i < 4096; i++) common += seen.count(nextRandom64(&y)) ? 1 : 0;
    EXPECT_EQ(common, 0) << p.seed_a << "/" << p.worker_a << " against " << p.seed_b << "/" << p.worker_b;
  }
}

TEST(Generator, RandomBelowStaysInRange) {
  RandomStream r = randomStreamFor(5, 1);
  const uint32_t bounds[] = {1, 2, 3, 7, 1000000, 0x80000001u, 0xFFFFFFFFu};
  for (uint32_t n : bounds)
    for (int i = 0; i < 2000; i++) ASSERT_LT(randomBelow(&r, n), n) << n;
  for (int i = 0; i < 100; i++) ASSERT_EQ(randomBelow(&r, 1), 0u);
}

TEST(Clocks, ConversionsWrapModulo32Bits) {
  struct Case {
    time_t sec;
    long nsec;
    uint32_t ms, us;
  };
  // 2^32 ms is 4294967.296 s; 2^32 us is 4294.967296 s.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 999999999, 1999, 1999999},
      {4294, 967295000, 4294967u, 4294967295u},
      {4294, 967296000, 4294967u, 0},
      {4294967, 295999999, 4294967295u, static_cast<uint32_t>(4294967295999ull)},
      {4294967, 296000000, 0, static_cast<uint32_t>(4294967296000ull)},
  };
  for (const Case& c : cases) {
    struct timespec ts{c.sec, c.nsec};
    EXPECT_EQ(mclockOf(ts), MsReading{c.ms}) << c.sec << "." << c.nsec;
    EXPECT_EQ(uclockOf(ts), UsReading{c.us}) << c.sec << "." << c.nsec;
  }
  // Readings on both sides of a wrap differ by the elapsed time modulo 2^32,
  // and the later one comes after the earlier.
  struct timespec before{4294, 967000000}, after{4295, 1000000};
  EXPECT_EQ(uclockOf(after).since(uclockOf(before)), std::chrono::milliseconds{34});
  EXPECT_TRUE(uclockOf(before).before(uclockOf(after)));
  EXPECT_FALSE(uclockOf(after).before(uclockOf(before)));
  struct timespec mb{4294967, 290000000}, ma{4294967, 310000000};
  EXPECT_EQ(mclockOf(ma).since(mclockOf(mb)), std::chrono::milliseconds{20});
  EXPECT_TRUE(mclockOf(mb).before(mclockOf(ma)));
  EXPECT_EQ(mclockOf(mb) + Millis32{20}, mclockOf(ma));
}

TEST(Clocks, ReadTheMonotonicClock) {
  const UsReading u0 = myuclock();
  const MsReading m0 = mymclock();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const UsReading u1 = myuclock();
  const MsReading m1 = mymclock();
  EXPECT_LE(uclockOf(ts).since(u0), u1.since(u0));
  EXPECT_LE(mclockOf(ts).since(m0), m1.since(m0));
}

// ---------------------------------------------------------------------------
// Variable table

TEST(VariableTable, HashVectorsAndCaseFolding) {
  struct Case {
    const char* name;
    uint32_t hash, bucket;
  };
  const Case cases[] = {{"a", 291415938u, 130},     {"id", 1916610793u, 233},
                        {"abc", 3323672170u, 106},  {"name", 2298072381u, 61},
                        {"abcdefg", 788294919u, 7}};
  for (const Case& c : cases) {
    int len = static_cast<int>(strlen(c.name));
    EXPECT_EQ(quickHash(c.name, len), c.hash) << c.name;
    EXPECT_EQ(quickHash(c.name, len) % 256, c.bucket) << c.name;
    std::string upper(c.name);
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(quickHash(upper.c_str(), len), c.hash) << upper;
  }
  EXPECT_EQ(quickHash("Name", 4), quickHash("nAME", 4));
  EXPECT_EQ(quickHash("", 0), 0u);
  EXPECT_EQ(quickHash("abc", -1), 0u);
  EXPECT_EQ(quickHash(nullptr, 3), 0u);
  // Only ASCII letters fold: other bytes stay as they are.
  EXPECT_NE(quickHash("\xc3\xa9", 2), quickHash("\xc3\x89", 2));
}

TEST(VariableTable, LookupIgnoresCase) {
  Table t;
  VariableItem* abc = addVariable(t.vt, "abc");
  ASSERT_NE(abc, nullptr);
  EXPECT_EQ(findVariable(t.vt, "ABC"), abc);
  EXPECT_EQ(findVariable(t.vt, "Abc"), abc);
  EXPECT_EQ(addVariable(t.vt, "ABC"), abc);
  EXPECT_EQ(t->used, 1);
  EXPECT_STREQ(abc->name, "abc");
  EXPECT_EQ(findVariable(t.vt, "ab"), nullptr);
  EXPECT_EQ(findVariable(t.vt, "abcd"), nullptr);
  EXPECT_EQ(findVariable(t.vt, ""), nullptr);
  // A fresh item's defaults.
  EXPECT_EQ(abc->type, VarType::None);
  EXPECT_EQ(abc->buf_len, 256);
  EXPECT_EQ(abc->minval, 0);
  EXPECT_EQ(abc->maxval, 256);
  EXPECT_EQ(abc->len, 0);
  EXPECT_EQ(abc->autogen, 0);
  EXPECT_EQ(abc->plist, nullptr);
}

TEST(VariableTable, NamesCountTheirFirst127Bytes) {
  Table t;
  std::string base(127, 'n');
  std::string a = base + "AAAA", b = base + "bbbbbbbbbbbbbbbbbbbbbbb";
  VariableItem* item = addVariable(t.vt, a.c_str());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(strlen(item->name), 127u);
  EXPECT_EQ(addVariable(t.vt, b.c_str()), item);
  EXPECT_EQ(findVariable(t.vt, base.c_str()), item);
  std::string upper(127, 'N');
  EXPECT_EQ(findVariable(t.vt, upper.c_str()), item);
  EXPECT_EQ(findVariable(t.vt, base.substr(0, 126).c_str()), nullptr);
  EXPECT_EQ(t->used, 1);
}

TEST(VariableTable, ItemsPastTheInlineSlotsAreAllocatedAndFreed) {
  Table t;
  std::vector<VariableItem*> items;
  for (int i = 0; i < 300; i++) {
    std::string name = "var" + std::to_string(i);
    VariableItem* item = addVariable(t.vt, name.c_str());
    ASSERT_NE(item, nullptr);
    items.push_back(item);
  }
  EXPECT_EQ(t->used, 256);
  EXPECT_FALSE(items[255]->heap_allocated);
  EXPECT_EQ(items[255], &t->values[255]);
  EXPECT_TRUE(items[256]->heap_allocated);
  EXPECT_TRUE(items[299]->heap_allocated);
  for (int i = 0; i < 300; i++)
    EXPECT_EQ(findVariable(t.vt, ("VAR" + std::to_string(i)).c_str()), items[i]) << i;
  // Lists on inline and allocated items are owned by the table.
  setIntListValue(t.vt, "var3", "1,2,3", 5);
  setStringListValue(t.vt, "var280", "x,y", 3);

  freeVariableTable(t.vt);  // the sanitizer build reports any leak
  EXPECT_EQ(t->used, 0);
  for (int b = 0; b < VAR_BUCKETS; b++) EXPECT_EQ(t->items[b], nullptr) << b;
  for (int i = 0; i < VAR_INLINE_SLOTS; i++) {
    EXPECT_EQ(t->values[i].next, nullptr);
    EXPECT_FALSE(t->values[i].heap_allocated);
  }
  EXPECT_EQ(findVariable(t.vt, "var1"), nullptr);
  // The emptied table takes new names again from slot 0.
  EXPECT_EQ(addVariable(t.vt, "again"), &t->values[0]);
}

TEST(VariableTable, CreateVariableBounds) {
  struct Case {
    VarType type;
    int minval, maxval;
    uint16_t buf_len;
    int want_min, want_max;
  };
  const Case cases[] = {
      {VarType::Int, 20, 5, 4, 20, 20},
      {VarType::Int, -10, 10, 4, -10, 10},
      {VarType::Float, 1, 2, 4, 1, 2},
      {VarType::Double, -5, -7, 8, -5, -5},
      {VarType::BigInt, 0, 1000, 8, 0, 1000},
      {VarType::Date, -3, 3, 10, -3, 3},
      {VarType::DateTime, 0, 1, 19, 0, 1},
      {VarType::Seq, 1, 1000, 4, 1, 1000},
      {VarType::BigSeq, -3, -1, 8, -3, -1},
      {VarType::Char, -5, 300, 256, 10, 255},
      {VarType::Char, -5, -1, 256, 10, 10},
      {VarType::Char, 300, 400, 256, 255, 255},
      {VarType::Char, 3, 3, 256, 3, 3},
      {VarType::Char, 5, 2, 256, 5, 5},
      {VarType::None, 0, 500, 256, 0, 255},
      {static_cast<VarType>(99), 7, 1, 256, 7, 7},  // a value no type has: as text
  };
  for (const Case& c : cases) {
    Table t;
    VariableItem* item = createVariable(t.vt, "v", c.type, c.minval, c.maxval);
    ASSERT_NE(item, nullptr);
    SCOPED_TRACE(std::string("type ") + varTraits(c.type).name + " " + std::to_string(c.minval) + ".." +
                 std::to_string(c.maxval));
    EXPECT_EQ(item->type, c.type);
    EXPECT_EQ(item->buf_len, c.buf_len);
    EXPECT_EQ(item->len, c.buf_len);
    EXPECT_EQ(item->minval, c.want_min);
    EXPECT_EQ(item->maxval, c.want_max);
    EXPECT_EQ(item->autogen, 0);
  }
}

TEST(VariableTable, CreateVariableValuesAndRetyping) {
  Table t;
  EXPECT_EQ(createVariable(t.vt, "s", VarType::Seq, 7, 9)->value.ival, 7);
  EXPECT_EQ(createVariable(t.vt, "b", VarType::BigSeq, -3, 5)->value.i64val, -3);

  VariableItem* o = setCharValue(t.vt, "o", "abcdefghij");
  o->autogen = 1;
  o = createVariable(t.vt, "o", VarType::None, 1, 2);
  EXPECT_EQ(memcmp(o->value.cval, "abcdefghij", 11), 0);  // the value bytes kept
  EXPECT_EQ(o->autogen, 0);

  // Retyping keeps the value bytes; a declaration again is the same item.
  VariableItem* x = setCharValue(t.vt, "x", "hello");
  VariableItem* y = createVariable(t.vt, "X", VarType::Int, 1, 10);
  EXPECT_EQ(x, y);
  EXPECT_EQ(memcmp(y->value.cval, "hello", 6), 0);
  EXPECT_EQ(t->used, 4);

  // A later range declaration replaces an earlier list.
  VariableItem* l = setIntListValue(t.vt, "l", "5,6", 3);
  ASSERT_NE(l->plist, nullptr);
  createVariable(t.vt, "l", VarType::Char, 2, 4);
  EXPECT_EQ(l->plist, nullptr);
}

TEST(VariableTable, SetCharValue) {
  Table t;
  VariableItem* v = createVariable(t.vt, "v", VarType::Int, 3, 9);
  v->autogen = 1;
  std::string big(300, 'q');
  ASSERT_EQ(setCharValue(t.vt, "V", big.c_str()), v);
  EXPECT_EQ(v->type, VarType::Char);
  EXPECT_EQ(v->len, 255);
  EXPECT_EQ(strlen(v->value.cval), 255u);
  EXPECT_EQ(v->buf_len, 4);  // left as it was
  EXPECT_EQ(v->autogen, 1);
  EXPECT_EQ(v->minval, 3);
  EXPECT_EQ(v->maxval, 9);
  setCharValue(t.vt, "v", "");
  EXPECT_EQ(v->len, 0);
  EXPECT_EQ(v->value.cval[0], 0);

  // A text value on an integer-list variable drops the list (it would be
  // read as a text list); a text list stays.
  VariableItem* il = setIntListValue(t.vt, "il", "1,2", 3);
  setCharValue(t.vt, "il", "t");
  EXPECT_EQ(il->plist, nullptr);
  VariableItem* sl = setStringListValue(t.vt, "sl", "p,q", 3);
  setCharValue(t.vt, "sl", "t");
  EXPECT_NE(sl->plist, nullptr);
}

TEST(VariableTable, TextToNumbers) {
  struct Case {
    const char* s;
    int i;
    long long ll;
    double d;
  };
  const Case cases[] = {
      {"42", 42, 42, 42},
      {"  -17xyz", -17, -17, -17},
      {"12abc", 12, 12, 12},
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"+8", 8, 8, 8},
      {"1.5e3", 1, 1, 1500},
      {"4294967297", 1, 4294967297LL, 4294967297.0},
      {"-9223372036854775807", 1, -9223372036854775807LL, -9223372036854775807.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str_to_int(c.s), c.i) << c.s;
    EXPECT_EQ(str_to_longlong(c.s), c.ll) << c.s;
    EXPECT_DOUBLE_EQ(str_to_double(c.s), c.d) << c.s;
    EXPECT_FLOAT_EQ(str_to_float(c.s), static_cast<float>(c.d)) << c.s;
  }
}

// ---------------------------------------------------------------------------
// Item lists

TEST(ValueLists, ItemListText) {
  std::string two_hundred;
  for (int i = 1; i <= 200; i++) two_hundred += (i > 1 ? "," : "") + std::to_string(i);
  std::string long_item = std::string(300, 'w') + ",z";
  struct Case {
    std::string text;
    int vlen;  // -1: the whole text
    std::vector<std::string> strings;  // empty: no list
    std::vector<int> ints;
  };
  const std::vector<Case> cases = {
      {"  10, 20,,30 ", -1, {"10", "20", "30 "}, {10, 20, 30}},
      {" a , b", -1, {"a ", "b"}, {0, 0}},
      {"x,y", -1, {"x", "y"}, {0, 0}},
      {"1234,5", 4, {"1234"}, {1234}},
      {"1234,5", 5, {"1234"}, {1234}},
      {"1234,5", 6, {"1234", "5"}, {1234, 5}},
      {"1234,5", 0, {}, {}},
      {"", -1, {}, {}},
      {" , ,,\t\r\n", -1, {}, {}},
      {"1-5", -1, {"1-5"}, {1}},
      {"\t\n 7\t,\v8", -1, {"7\t", "8"}, {7, 8}},
      {"-3,+4,0x10", -1, {"-3", "+4", "0x10"}, {-3, 4, 0}},
      {"99999999999", -1, {"99999999999"}, {static_cast<int>(99999999999LL & 0xffffffff)}},
      {long_item, -1, {std::string(255, 'w'), "z"}, {0, 0}},
      {std::string("1,2\0,3", 6), 6, {"1", "2"}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "' vlen " + std::to_string(c.vlen));
    int vlen = c.vlen < 0 ? static_cast<int>(c.text.size()) : c.vlen;
    std::unique_ptr<STRLIST, decltype(&free)> sl(getStringValueList(c.text.data(), vlen), &free);
    std::unique_ptr<INTLIST, decltype(&free)> il(getIntValueList(c.text.data(), vlen), &free);
    if (c.strings.empty()) {
      EXPECT_EQ(sl.get(), nullptr);
      EXPECT_EQ(il.get(), nullptr);
      continue;
    }
    ASSERT_NE(sl.get(), nullptr);
    ASSERT_NE(il.get(), nullptr);
    ASSERT_EQ(sl->cnt, static_cast<int>(c.strings.size()));
    for (int i = 0; i < sl->cnt; i++) EXPECT_EQ(sl->val[i], c.strings[i]);
    ASSERT_EQ(il->cnt, static_cast<int>(c.ints.size()));
    for (int i = 0; i < il->cnt; i++) EXPECT_EQ(il->val[i], c.ints[i]);
    for (int i = il->cnt; i < VALUE_LIST_MAX; i++) EXPECT_EQ(il->val[i], 0);
  }

  // More than 128 items: the first 128 are kept.
  std::unique_ptr<INTLIST, decltype(&free)> il(
      getIntValueList(two_hundred.c_str(), static_cast<int>(two_hundred.size())), &free);
  ASSERT_NE(il.get(), nullptr);
  EXPECT_EQ(il->cnt, 128);
  EXPECT_EQ(il->val[127], 128);
  STRLIST sl;
  setStringValueList(&sl, two_hundred.c_str(), static_cast<int>(two_hundred.size()));
  EXPECT_EQ(sl.cnt, 128);
  EXPECT_STREQ(sl.val[127], "128");

  EXPECT_EQ(getIntValueList(nullptr, 10), nullptr);
  EXPECT_EQ(getStringValueList(nullptr, 10), nullptr);
  sl.cnt = 5;
  setStringValueList(&sl, nullptr, 10);
  EXPECT_EQ(sl.cnt, 0);
  setStringValueList(nullptr, "a", 1);  // nothing to fill, no crash
}

TEST(ValueLists, ListVariables) {
  Table t;
  VariableItem* i = setIntListValue(t.vt, "i", "7,8,9", 5);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->type, VarType::Int);
  EXPECT_EQ(i->buf_len, 4);
  EXPECT_EQ(i->len, 4);
  EXPECT_EQ(i->value.ival, 7);
  ASSERT_NE(i->plist, nullptr);
  EXPECT_EQ(static_cast<INTLIST*>(i->plist)->cnt, 3);
  EXPECT_EQ(i->autogen, 0);

  VariableItem* s = setStringListValue(t.vt, "s", "red, green", 10);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, VarType::Char);
  EXPECT_EQ(s->buf_len, 256);
  EXPECT_EQ(text(s), "red");
  ASSERT_NE(s->plist, nullptr);

  // Declared again: the old list is released (the sanitizer build checks)
  // and the new one attached.
  setStringListValue(t.vt, "s", "blue", 4);
  EXPECT_EQ(text(s), "blue");
  EXPECT_EQ(static_cast<STRLIST*>(s->plist)->cnt, 1);
}

TEST(ValueLists, ListWithoutEntryLeavesAnEmptyValue) {
  Table t;
  VariableItem* i = setIntListValue(t.vt, "i", "{}", 0);
  VariableItem* s = setStringListValue(t.vt, "s", " , ,", 4);
  ASSERT_NE(i, nullptr);
  ASSERT_NE(s, nullptr);
  i->autogen = s->autogen = 1;
  for (int pass = 0; pass < 50; pass++) {
    genRandomValue(t.vt);
    EXPECT_EQ(i->plist, nullptr);
    EXPECT_EQ(i->type, VarType::Int);
    EXPECT_EQ(i->value.ival, 0);
    EXPECT_EQ(s->plist, nullptr);
    EXPECT_EQ(s->type, VarType::Char);
    EXPECT_EQ(s->len, 0);
    EXPECT_EQ(s->value.cval[0], 0);
  }
}

// ---------------------------------------------------------------------------
// Value file

struct Loaded {
  FILELIST* f = nullptr;
  const char* reason = nullptr;
  explicit Loaded(const std::string& path) { f = readFileValueList(path.c_str(), &reason); }
  ~Loaded() { freeFileValueList(f); }
  std::string line(uint32_t k) const {
    return std::string(f->buf + f->pos[k], strnlen(f->buf + f->pos[k], f->pos[k + 1] - f->pos[k]));
  }
};

TEST(ValueFile, FormatTable) {
  std::string dir = scratchDir("value_file_format");
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;  // empty: the load fails
    std::vector<std::string> names;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"crlf_blank", "a,b\r\n\r\n1,2\r\n", {"a,b", "1,2"}, {"a", "b"}, nullptr},
      {"lf", "x\n1\n2\n3\n", {"x", "1", "2", "3"}, {"x"}, nullptr},
      {"no_final_end", "x,y\n1,2\n3,4", {"x,y", "1,2", "3,4"}, {"x", "y"}, nullptr},
      {"cr_only", "h\r\rv1\rv2\r\r\r", {"h", "v1", "v2"}, {"h"}, nullptr},
      {"mixed_runs", "h\n\r\n\r\n\nv\n\n", {"h", "v"}, {"h"}, nullptr},
      // Blanks around a name are no part of it.
      {"spaced_names", "id, name ,x\t\n1,2,3\n", {"id, name ,x\t", "1,2,3"}, {"id", "name", "x"}, nullptr},
      {"header_only", "a,b\n", {}, {}, "no data row"},
      {"header_only_no_end", "a,b", {}, {}, "no data row"},
      {"empty_first_line", "\na,b\n1,2\n", {}, {}, "no name in the header line"},
      {"commas_header", " , ,\n1,2\n", {}, {}, "no name in the header line"},
      {"empty", "", {}, {}, "empty file"},
      {"only_newlines", "\n\r\n\n", {}, {}, "no data row"},
      // A NUL byte would end a value early and send the rest of its row as
      // NULL: the file is refused with the line, counted as an editor does.
      {"nul_in_row", std::string("a,b,c\n1,ab\0cd,z\n", 16), {}, {}, "a NUL byte at line 2"},
      {"nul_after_crlf", std::string("a\r\n\r\n1\r\nx\0", 10), {}, {}, "a NUL byte at line 4"},
      {"nul_after_cr", std::string("a\r1\r\0", 5), {}, {}, "a NUL byte at line 3"},
      {"nul_in_header", std::string("a\0b\n1\n", 6), {}, {}, "a NUL byte at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name + ".csv";
    writeFile(path, c.content);
    Loaded l(path);
    if (c.lines.empty()) {
      EXPECT_EQ(l.f, nullptr);
      ASSERT_NE(l.reason, nullptr);
      EXPECT_STREQ(l.reason, c.reason);
      continue;
    }
    ASSERT_NE(l.f, nullptr) << l.reason;
    EXPECT_EQ(l.reason, nullptr);
    EXPECT_EQ(l.f->bufsize, c.content.size());
    ASSERT_EQ(l.f->rows, c.lines.size());
    for (uint32_t k = 0; k < l.f->rows; k++) EXPECT_EQ(l.line(k), c.lines[k]) << k;
    EXPECT_EQ(l.f->pos[0], 0u);
    EXPECT_EQ(l.f->pos[l.f->rows], c.content.size());
    ASSERT_EQ(l.f->varlist.cnt, static_cast<int>(c.names.size()));
    for (int i = 0; i < l.f->varlist.cnt; i++) EXPECT_EQ(l.f->varlist.val[i], c.names[i]);
  }
}

// A UTF-8 byte-order mark is no part of the first name.
TEST(ValueFile, ByteOrderMarkIsSkipped) {
  std::string path = scratchDir("value_file_bom") + "/bom.csv";
  writeFile(path, "\xEF\xBB\xBF" "a ,b\n1,2\n");
  Loaded l(path);
  ASSERT_NE(l.f, nullptr) << l.reason;
  ASSERT_EQ(l.f->varlist.cnt, 2);
  EXPECT_STREQ(l.f->varlist.val[0], "a");
  EXPECT_STREQ(l.f->varlist.val[1], "b");
  EXPECT_EQ(l.f->bufsize, 9u);
  EXPECT_EQ(l.line(1), "1,2");
}

// The first line with a field that begins with a double quote, which a CSV
// writer puts around values: tideload reads no quotes, so the run says so.
TEST(ValueFile, FirstQuotedFieldIsFound) {
  std::string dir = scratchDir("value_file_quotes");
  const struct {
    const char* name;
    const char* content;
    uint32_t line;
  } cases[] = {
      {"none", "a,b\n1,2\n", 0},
      {"inside_values", "a,b\n1,x\"y\"\n2,{\"k\":1}\n", 0},
      {"header", "\"a\",b\n1,2\n", 1},
      {"after_comma", "a,b\r\n\r\n1,2\r\n3, \"x,y\"\n", 4},
      {"row_start", "a\n1\n\"2\"\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name + ".csv";
    writeFile(path, c.content);
    Loaded l(path);
    ASSERT_NE(l.f, nullptr) << l.reason;
    EXPECT_EQ(l.f->quoted_line, c.line);
  }
}

// A line may hold up to VALUE_LINE_MAX bytes; one byte more is refused with
// its line, so that a file without line ends is never read on and on.
TEST(ValueFile, LineLengthBound) {
  std::string dir = scratchDir("value_file_longline");
  const std::string limit(VALUE_LINE_MAX, 'v');
  const struct {
    const char* name;
    std::string content;
    const char* reason;  // null: loads
  } cases[] = {
      {"row_at_limit", "a\n1\n" + limit + "\n2\n", nullptr},
      {"row_over_limit", "a\n1\n" + limit + "v\n2\n", "line 3 is longer than 1048576 bytes"},
      {"last_row_over_limit", "a\n1\n" + limit + "v", "line 3 is longer than 1048576 bytes"},
      {"header_over_limit", limit + "v\n1\n", "line 1 is longer than 1048576 bytes"},
      // Lines of 100 bytes do not add up to one long line.
      {"many_lines", "a\n" + [] {
         std::string rows;
         for (int i = 0; i < 30000; i++) rows += std::string(99, 'r') + "\n";
         return rows;
       }(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name + ".csv";
    writeFile(path, c.content);
    Loaded l(path);
    if (c.reason) {
      EXPECT_EQ(l.f, nullptr);
      EXPECT_STREQ(l.reason, c.reason);
    } else {
      EXPECT_NE(l.f, nullptr) << l.reason;
    }
  }
}

// Input that never ends: a device of NUL bytes, and a pipe that gives no
// line end or gives lines for ever. Each load ends, reading a bounded amount.
TEST(ValueFile, EndlessInputIsBounded) {
  {
    Loaded l("/dev/zero");
    EXPECT_EQ(l.f, nullptr);
    EXPECT_STREQ(l.reason, "a NUL byte at line 1");
  }
  signal(SIGPIPE, SIG_IGN);
  std::string dir = scratchDir("value_file_endless");
  const struct {
    const char* name;
    std::string header;  // written once
    std::string block;   // written for ever
    const char* reason;  // null: loads
  } cases[] = {
      {"no_line_end", "", std::string(4096, 'x'), "line 1 is longer than 1048576 bytes"},
      {"lines_for_ever", "n\n", std::string(2047, '7') + "\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = dir + "/" + c.name;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      bool ok = write(fd, c.header.data(), c.header.size()) == static_cast<ssize_t>(c.header.size());
      while (ok) ok = write(fd, c.block.data(), c.block.size()) > 0;  // until the reader is gone
      close(fd);
    });
    {
      Loaded l(fifo);
      if (c.reason) {
        EXPECT_EQ(l.f, nullptr);
        EXPECT_STREQ(l.reason, c.reason);
      } else {
        ASSERT_NE(l.f, nullptr) << l.reason;
        EXPECT_TRUE(l.f->rest_unread);
        EXPECT_EQ(l.f->rows, 1u + (FILELIST_BUF_SIZE - 1 - 2) / 2048);
      }
    }
    writer.join();
  }
}

TEST(ValueFile, OpenAndReadFailuresSayWhy) {
  std::string dir = scratchDir("value_file_fail");
  {
    Loaded l(dir + "/missing.csv");
    EXPECT_EQ(l.f, nullptr);
    EXPECT_STREQ(l.reason, "cannot open: No such file or directory");
  }
  {
    Loaded l(dir);  // a directory opens but cannot be read
    EXPECT_EQ(l.f, nullptr);
    EXPECT_STREQ(l.reason, "cannot read: Is a directory");
  }
  EXPECT_EQ(readFileValueList((dir + "/missing.csv").c_str()), nullptr);  // no reason wanted
  freeFileValueList(nullptr);
}

long residentKb() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(ValueFile, SmallFileCommitsLittleMemory) {
  // The record spans about 56 MB; a small file must touch only a few pages
  // of it (large pages included).
  std::string path = scratchDir("value_file_small") + "/small.csv";
  writeFile(path, "a,b\n1,2\n3,4\n");
  long before = residentKb();
  Loaded l(path);
  ASSERT_NE(l.f, nullptr) << l.reason;
  EXPECT_LT(residentKb() - before, 16 * 1024);
  EXPECT_EQ(l.f->rows, 3u);
}

TEST(ValueFile, LineBound) {
  // 1,048,575 lines are kept (header included); the rest is ignored.
  std::string content = "n\n";
  for (int i = 1; i <= 1048580; i++) content += std::to_string(i % 10) + "\n";
  std::string path = scratchDir("value_file_lines") + "/many.csv";
  writeFile(path, content);
  Loaded l(path);
  ASSERT_NE(l.f, nullptr) << l.reason;
  EXPECT_EQ(l.f->rows, 1048575u);
  EXPECT_EQ(l.line(1048574), std::to_string(1048574 % 10));
  // The end mark lies past the last kept line (where the first dropped one starts).
  EXPECT_EQ(l.f->pos[l.f->rows], 2u * 1048575u);
  EXPECT_EQ(l.f->datarows_in_file, 1048580u);
}

TEST(ValueFile, SizeBound) {
  // A file longer than the buffer keeps the whole lines of its first
  // 52,428,799 bytes: the line the buffer ends in is dropped, never kept cut,
  // and every data row of the file is counted.
  // Rows long enough that the byte bound comes before the line bound.
  std::string row = "1234567," + std::string(66, 'x') + ",0.5\n";
  std::string content = "id,name,price\n";
  uint64_t datarows = 0;
  for (; content.size() <= FILELIST_BUF_SIZE + 100; datarows++) content += row;
  std::string path = scratchDir("value_file_size") + "/big.csv";
  writeFile(path, content);
  Loaded l(path);
  ASSERT_NE(l.f, nullptr) << l.reason;
  const uint32_t whole = (FILELIST_BUF_SIZE - 1 - 14) / row.size();  // whole rows in the buffer
  EXPECT_EQ(l.f->rows, 1u + whole);
  EXPECT_EQ(l.f->bufsize, 14 + whole * row.size());
  EXPECT_EQ(l.f->buf[l.f->bufsize], 0);
  EXPECT_EQ(l.f->pos[l.f->rows], l.f->bufsize);
  EXPECT_EQ(l.line(l.f->rows - 1), row.substr(0, row.size() - 1));
  EXPECT_EQ(l.f->datarows_in_file, datarows);
  EXPECT_EQ(l.f->cut_values, 0u);
  EXPECT_EQ(l.f->columns_in_file, 3u);
}

// What does not fit is counted for the run to report: rows beyond the line
// bound, values and names longer than an item, columns beyond a list.
TEST(ValueFile, CutsAreCounted) {
  std::string header;
  for (int i = 1; i <= 130; i++) header += (i > 1 ? ",c" : "c") + std::to_string(i);
  std::string content = header + "\n" + "1,2\n" + std::string(300, 'v') + ",short," +
                        std::string(256, 'w') + "\n" + "3\n";
  std::string path = scratchDir("value_file_cuts") + "/cuts.csv";
  writeFile(path, content);
  Loaded l(path);
  ASSERT_NE(l.f, nullptr) << l.reason;
  EXPECT_EQ(l.f->rows, 4u);
  EXPECT_EQ(l.f->datarows_in_file, 3u);
  EXPECT_EQ(l.f->columns_in_file, 130u);
  EXPECT_EQ(l.f->varlist.cnt, VALUE_LIST_MAX);
  EXPECT_EQ(l.f->cut_values, 2u);
}

// ---------------------------------------------------------------------------
// Random values

TEST(RandomValues, PoolIsTheStreamInOrderAndRefillsWithFreshValues) {
  RandomStream copy = randomStreamFor(kTableSeed, 1);
  std::vector<uint32_t> seq;
  for (int i = 0; i < 3 * VAR_POOL_SIZE; i++) seq.push_back(nextRandom32(&copy));
  Table t;
  EXPECT_EQ(t->rndpos, 0u);
  for (int i = 0; i < 3 * VAR_POOL_SIZE; i++) ASSERT_EQ(getRandomValue(t.vt), seq[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(t->rndpos, static_cast<uint32_t>(VAR_POOL_SIZE));
}

// Draws through the pool, across its refills: consecutive values, and values
// one pool apart, are unrelated. The former pool refill derived a whole pool
// from one new value, so that d[i] = u[i + 4097] XOR u[i] followed from
// d[i − 1] by a fixed step for all but a few draws; the last check is that
// relation, which must now hold no more often than chance.
TEST(RandomValues, DrawsAreSeriallyUncorrelated) {
  Table t;
  const size_t n = 64 * VAR_POOL_SIZE;
  std::vector<uint32_t> u(n);
  for (uint32_t& v : u) v = getRandomValue(t.vt);
  auto correlation = [&](size_t lag) {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    const size_t m = n - lag;
    for (size_t i = 0; i < m; i++) {
      const double x = u[i], y = u[i + lag];
      sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    }
    const double cov = sxy / m - (sx / m) * (sy / m);
    return cov / std::sqrt((sxx / m - (sx / m) * (sx / m)) * (syy / m - (sy / m) * (sy / m)));
  };
  const double bound = 5 / std::sqrt(static_cast<double>(n));  // five standard errors
  for (size_t lag : {size_t{1}, size_t{2}, size_t{VAR_POOL_SIZE - 1}, size_t{VAR_POOL_SIZE}, size_t{VAR_POOL_SIZE + 1}}) {
    const double r = correlation(lag);
    std::printf("serial correlation at lag %5zu: %+.5f (bound %.5f)\n", lag, r, bound);
    EXPECT_LT(std::fabs(r), bound) << "lag " << lag;
  }
  // Consecutive pairs by their top four bits each: 256 cells, equally likely.
  std::vector<uint64_t> cells(256);
  for (size_t i = 0; i + 1 < n; i += 2) cells[(u[i] >> 28) << 4 | u[i + 1] >> 28]++;
  const double x2 = chiSquare(cells);
  std::printf("chi-square of consecutive pairs: %.3f (df 255, critical 330.520)\n", x2);
  EXPECT_LT(x2, 330.520);  // chi-square at 0.001 for 255 degrees of freedom
  auto formerStep = [](uint32_t m) { return (m ^ (m >> 15)) * 0x2C1B3C6Du + 0x9E3779B9u; };
  for (size_t apart : {size_t{VAR_POOL_SIZE}, size_t{VAR_POOL_SIZE + 1}}) {
    size_t related = 0;
    for (size_t i = 1; i + apart < n; i++) related += (u[i + apart] ^ u[i]) == formerStep(u[i - 1 + apart] ^ u[i - 1]);
    std::printf("draws %zu apart tied to the pair before by the former refill: %zu of %zu\n", apart, related,
                n - apart - 1);
    EXPECT_LE(related, 2u) << apart;
  }
}

TEST(RandomValues, PassVisitsBucketsInOrderAndChainsNewestFirst) {
  Table t;
  // Two names sharing a bucket.
  std::string older, newer;
  for (int i = 0; newer.empty(); i++) {
    std::string n = "c" + std::to_string(i);
    if (quickHash(n.c_str(), static_cast<int>(n.size())) % 256 != 200) continue;
    (older.empty() ? older : newer) = n;
  }
  // Wide ranges, so every pool value gives a value of its own: the high
  // half of pool value × width.
  const char* names[] = {"id", "a", "name", older.c_str(), newer.c_str()};  // buckets 233, 130, 61, 200, 200
  for (const char* n : names) createVariable(t.vt, n, VarType::Int, 0, INT_MAX)->autogen = 1;
  uint32_t pool[5];
  for (int i = 0; i < 5; i++) pool[i] = t->rndval[i];
  auto draw = [&](int k) { return static_cast<int32_t>((static_cast<uint64_t>(pool[k]) * INT_MAX) >> 32); };
  t->tmseed = myuclock().ticks() - 12345;  // make the seed step take no draw
  genRandomValue(t.vt);
  EXPECT_EQ(findVariable(t.vt, "name")->value.ival, draw(0));
  EXPECT_EQ(findVariable(t.vt, "a")->value.ival, draw(1));
  EXPECT_EQ(findVariable(t.vt, newer.c_str())->value.ival, draw(2));
  EXPECT_EQ(findVariable(t.vt, older.c_str())->value.ival, draw(3));
  EXPECT_EQ(findVariable(t.vt, "id")->value.ival, draw(4));
  EXPECT_EQ(t->rndpos, 5u);
}

// A pass visits the variables through a list kept in pass order: a variable
// added between passes is in the next pass, at its place in the order, and
// a table too large for the list is walked by its buckets, all the same.
TEST(RandomValues, VariablesAddedLaterAndLargeTablesAreVisited) {
  Table t;
  VariableItem* a = createVariable(t.vt, "a", VarType::Seq, 1, 1000);
  a->autogen = 1;
  genRandomValue(t.vt);
  VariableItem* b = createVariable(t.vt, "b", VarType::Seq, 1, 1000);
  b->autogen = 1;
  genRandomValue(t.vt);
  EXPECT_EQ(a->value.ival, 2);
  EXPECT_EQ(b->value.ival, 1);

  Table big;
  std::vector<VariableItem*> items;
  for (int i = 0; i < VAR_WALK_MAX + 10; i++) {
    VariableItem* v = createVariable(big.vt, ("v" + std::to_string(i)).c_str(), VarType::Seq, 1, 1000);
    v->autogen = 1;
    items.push_back(v);
  }
  genRandomValue(big.vt);
  EXPECT_TRUE(big->walk_overflow);
  for (VariableItem* v : items) ASSERT_EQ(v->value.ival, 1) << v->name;
  // Its pool values went to the variables in bucket order, as for a small table.
  EXPECT_EQ(big->rndpos, static_cast<uint32_t>(VAR_WALK_MAX + 10));
}

TEST(RandomValues, SeedNeverStaysAtZero) {
  Table t;
  t->tmseed = 0;
  // Whatever the clock reads, the pass ends with a seed that differs from
  // the previous one.
  for (int i = 0; i < 100; i++) {
    uint64_t before = t->tmseed;
    genRandomValue(t.vt);
    EXPECT_NE(t->tmseed, before);
  }
}

TEST(RandomValues, NumericRanges) {
  struct Case {
    VarType type;
    int minval, maxval;
  };
  const Case cases[] = {
      {VarType::Int, 5, 5},         {VarType::Int, -10, 10},        {VarType::Int, 0, 1},
      {VarType::Float, -10, 10},    {VarType::Double, -10, 10},     {VarType::BigInt, -10, 10},
      {VarType::Double, 7, 7},      {VarType::Int, INT_MIN, INT_MAX}, {VarType::BigInt, INT_MAX - 3, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(varTraits(c.type).name + (" " + std::to_string(c.minval)) + ".." + std::to_string(c.maxval));
    Table t;
    VariableItem* v = createVariable(t.vt, "v", c.type, c.minval, c.maxval);
    v->autogen = 1;
    std::set<double> seen;
    for (int pass = 0; pass < 2000; pass++) {
      genRandomValue(t.vt);
      double x = c.type == VarType::Int     ? v->value.ival
                 : c.type == VarType::Float ? v->value.fval
                 : c.type == VarType::Double ? v->value.dval
                                        : static_cast<double>(v->value.i64val);
      // Whole numbers: the floating types too (the integer types cannot be otherwise).
      if (c.type == VarType::Float || c.type == VarType::Double) {
        EXPECT_EQ(x, std::trunc(x));
      }
      ASSERT_GE(x, c.minval);
      if (c.maxval == c.minval)
        ASSERT_EQ(x, c.minval);
      else
        ASSERT_LT(x, c.maxval);
      seen.insert(x);
    }
    long long width = static_cast<long long>(c.maxval) - c.minval;
    if (width > 0 && width <= 20) {
      // Small ranges are covered whole, both ends included.
      EXPECT_EQ(seen.size(), static_cast<size_t>(width));
    }
  }
}

// A sequence starts at its minimum: the values before the first pass leave
// it there, the first pass takes it, and every value comes once per cycle.
TEST(RandomValues, SequencesCycleWithInclusiveBounds) {
  Table t;
  VariableItem* s = createVariable(t.vt, "s", VarType::Seq, 1, 3);
  VariableItem* b = createVariable(t.vt, "b", VarType::BigSeq, -3, -1);
  VariableItem* top = createVariable(t.vt, "top", VarType::Seq, INT_MAX - 1, INT_MAX);
  VariableItem* low = createVariable(t.vt, "low", VarType::Seq, INT_MIN, INT_MIN + 1);
  s->autogen = b->autogen = top->autogen = low->autogen = 1;
  genStartValues(t.vt);
  genStartValues(t.vt);
  EXPECT_EQ(s->value.ival, 1);
  EXPECT_EQ(low->value.ival, INT_MIN);
  std::vector<int> seq, big, tops, lows;
  for (int pass = 0; pass < 7; pass++) {
    genRandomValue(t.vt);
    seq.push_back(s->value.ival);
    big.push_back(static_cast<int>(b->value.i64val));
    tops.push_back(top->value.ival);
    lows.push_back(low->value.ival);
  }
  EXPECT_EQ(seq, (std::vector<int>{1, 2, 3, 1, 2, 3, 1}));
  EXPECT_EQ(big, (std::vector<int>{-3, -2, -1, -3, -2, -1, -3}));
  EXPECT_EQ(tops, (std::vector<int>{INT_MAX - 1, INT_MAX, INT_MAX - 1, INT_MAX, INT_MAX - 1, INT_MAX,
                                    INT_MAX - 1}));
  EXPECT_EQ(lows,
            (std::vector<int>{INT_MIN, INT_MIN + 1, INT_MIN, INT_MIN + 1, INT_MIN, INT_MIN + 1, INT_MIN}));
  // Both take one pool value per variable, so the draws of the other
  // variables do not shift.
  EXPECT_EQ(t->rndpos, 4u * 2 + 4u * 7);
  // Declared again, it starts again.
  s = createVariable(t.vt, "s", VarType::Seq, 5, 6);
  s->autogen = 1;
  genRandomValue(t.vt);
  EXPECT_EQ(s->value.ival, 5);
}

TEST(RandomValues, RandomLetters) {
  struct Case {
    int minval, maxval;
  };
  const Case cases[] = {{3, 3}, {0, 1}, {0, 0}, {5, 20}, {255, 255}, {-1, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minval) + ".." + std::to_string(c.maxval));
    Table t;
    VariableItem* v = createVariable(t.vt, "v", VarType::Char, c.minval, c.maxval);
    v->autogen = 1;
    for (int pass = 0; pass < 300; pass++) {
      genRandomValue(t.vt);
      ASSERT_EQ(strlen(v->value.cval), v->len);
      ASSERT_GE(v->len, v->minval);
      if (v->minval == v->maxval)
        ASSERT_EQ(v->len, v->minval);
      else
        ASSERT_LT(v->len, v->maxval);
      for (int i = 0; i < v->len; i++) ASSERT_TRUE(v->value.cval[i] >= 'A' && v->value.cval[i] <= 'Z');
    }
  }
}

TEST(RandomValues, LettersTakeAPoolValueForEveryFive) {
  struct Case {
    int length;
    uint32_t draws;  // the length draw plus one per five letters (a rare redraw adds one)
  };
  const Case cases[] = {{0, 1}, {3, 2}, {5, 2}, {6, 3}, {10, 3}, {11, 4}, {255, 52}};
  for (const Case& c : cases) {
    Table t;
    VariableItem* v = createVariable(t.vt, "v", VarType::Char, c.length, c.length);
    genRandomItemValue(t.vt, v);
    EXPECT_EQ(v->len, c.length);
    EXPECT_GE(t->rndpos, c.draws) << c.length;
    EXPECT_LE(t->rndpos, c.draws + 1) << c.length;
  }
  // The letters of a fresh table's pool, by value.
  Table t;
  VariableItem* v = createVariable(t.vt, "v", VarType::Char, 10, 10);
  genRandomItemValue(t.vt, v);
  EXPECT_EQ(text(v), kGenerator.letters);
}

TEST(RandomValues, AVariableWithoutATypeKeepsItsValueButTakesADraw) {
  Table t;
  VariableItem* v = createVariable(t.vt, "v", VarType::None, 1, 5);
  v->value.i64val = 0x1122334455667788LL;
  genRandomItemValue(t.vt, v);
  EXPECT_EQ(v->value.i64val, 0x1122334455667788LL);
  EXPECT_EQ(t->rndpos, 1u);
}

TEST(RandomValues, PicksFromLists) {
  Table t;
  VariableItem* i = setIntListValue(t.vt, "i", "10,20,30", 8);
  VariableItem* s = setStringListValue(t.vt, "s", "red,green,blue,", 15);
  i->autogen = s->autogen = 1;
  std::set<int> ints;
  std::set<std::string> strs;
  for (int pass = 0; pass < 500; pass++) {
    genRandomValue(t.vt);
    ints.insert(i->value.ival);
    strs.insert(text(s));
    ASSERT_EQ(strlen(s->value.cval), s->len);
  }
  EXPECT_EQ(ints, (std::set<int>{10, 20, 30}));
  EXPECT_EQ(strs, (std::set<std::string>{"red", "green", "blue"}));
}

// A pattern variable: each '#' a digit, each '@' a letter a to z, every
// other byte as written; one pool value per nine digits or five letters.
TEST(RandomValues, PatternsShapeTheirTexts) {
  const std::string c = "###########-###########-###########-###########-###########-"
                        "###########-###########-###########-###########-###########";
  struct Case {
    std::string pattern;
    uint32_t draws;  // pool values a text takes, without redraws (7 % of nine-digit draws are redrawn)
  };
  const Case cases[] = {
      {"#", 1},
      {"#########", 1},
      {"##########", 2},
      {"@@@@@", 1},
      {"@@@@@@", 2},
      {"ab-#@-{x}", 2},
      {"no placeholders", 1},  // a pool value all the same
      {c, 13},                 // sysbench's c: 110 digits
      {std::string(255, '#'), 29},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pattern);
    Table t;
    VariableItem* v = setPatternValue(t.vt, "v", k.pattern.data(), static_cast<int>(k.pattern.size()));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, VarType::Char);
    EXPECT_EQ(v->pattern, 1);
    v->autogen = 1;
    std::set<std::string> seen;
    for (int pass = 0; pass < 200; pass++) {
      const uint32_t before = t->rndpos;
      genRandomValue(t.vt);
      if (pass == 0) {
        EXPECT_GE(t->rndpos - before, k.draws);
        EXPECT_LE(t->rndpos - before, k.draws + k.draws / 4 + 1);
      }
      ASSERT_EQ(v->len, k.pattern.size());
      ASSERT_EQ(strlen(v->value.cval), v->len);
      for (size_t i = 0; i < k.pattern.size(); i++) {
        const char got = v->value.cval[i];
        if (k.pattern[i] == '#')
          ASSERT_TRUE(got >= '0' && got <= '9') << i;
        else if (k.pattern[i] == '@')
          ASSERT_TRUE(got >= 'a' && got <= 'z') << i;
        else
          ASSERT_EQ(got, k.pattern[i]) << i;
      }
      seen.insert(text(v));
    }
    const bool fixed = k.pattern.find_first_of("#@") == std::string::npos;
    EXPECT_EQ(seen.size() == 1, fixed) << seen.size();
  }
}

TEST(RandomValues, PatternDeclarationsAndTheirRelease) {
  Table t;
  // An empty pattern keeps no pattern and leaves SQL NULL.
  VariableItem* e = setPatternValue(t.vt, "e", "##", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pattern, 0);
  EXPECT_EQ(e->plist, nullptr);
  EXPECT_EQ(e->len, 0);
  // A pattern is cut to a value's 255 bytes (the parser refuses longer ones).
  const std::string wide(300, '@');
  VariableItem* w = setPatternValue(t.vt, "w", wide.data(), static_cast<int>(wide.size()));
  genRandomItemValue(t.vt, w);
  EXPECT_EQ(w->len, 255);
  // Declared again as another pattern, as a list or as a range: the pattern
  // goes (the sanitizer build checks it is released) and the new kind holds.
  VariableItem* v = setPatternValue(t.vt, "v", "#", 1);
  setPatternValue(t.vt, "v", "@@", 2);
  genRandomItemValue(t.vt, v);
  EXPECT_EQ(v->len, 2);
  setStringListValue(t.vt, "v", "red", 3);
  EXPECT_EQ(v->pattern, 0);
  genRandomItemValue(t.vt, v);
  EXPECT_EQ(text(v), "red");
  setPatternValue(t.vt, "v", "#", 1);
  createVariable(t.vt, "v", VarType::Char, 3, 3);
  EXPECT_EQ(v->pattern, 0);
  EXPECT_EQ(v->plist, nullptr);
  genRandomItemValue(t.vt, v);
  EXPECT_TRUE(v->value.cval[0] >= 'A' && v->value.cval[0] <= 'Z');
  // A text from the value file or a capture replaces the value, not the
  // pattern: the next generated value has the pattern's shape again.
  VariableItem* f = setPatternValue(t.vt, "f", "##", 2);
  setCharValue(t.vt, "f", "from the file");
  EXPECT_EQ(text(f), "from the file");
  EXPECT_EQ(f->pattern, 1);
  genRandomItemValue(t.vt, f);
  EXPECT_EQ(f->len, 2);
}

std::string localDate(time_t t, bool with_time) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  if (with_time)
    snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    snprintf(buf, sizeof buf, "%4d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

time_t parseLocal(const std::string& s) {
  struct tm tm {};
  EXPECT_NE(strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

TEST(RandomValues, DatesAndDateTimes) {
  Table t;
  VariableItem* d = createVariable(t.vt, "d", VarType::Date, 0, 1);
  VariableItem* dt = createVariable(t.vt, "dt", VarType::DateTime, -1, 0);
  VariableItem* same = createVariable(t.vt, "same", VarType::Date, 2, 2);
  VariableItem* wide = createVariable(t.vt, "wide", VarType::DateTime, -2000000, 2000000);
  d->autogen = dt->autogen = same->autogen = wide->autogen = 1;
  for (int pass = 0; pass < 200; pass++) {
    time_t before = time(nullptr);
    genRandomValue(t.vt);
    time_t after = time(nullptr);
    ASSERT_EQ(d->len, 10);
    ASSERT_EQ(strlen(d->value.cval), 10u);
    std::string date = text(d);
    ASSERT_TRUE(date == localDate(before, false) || date == localDate(before + 86400, false) ||
                date == localDate(after, false) || date == localDate(after + 86400, false))
        << date;
    ASSERT_TRUE(text(same) == localDate(before + 2 * 86400, false) ||
                text(same) == localDate(after + 2 * 86400, false));
    ASSERT_EQ(dt->len, 19);
    time_t when = parseLocal(text(dt));
    // One hour of slack either way for a daylight-saving change.
    ASSERT_GE(when, before - 86400 - 3600) << text(dt);
    ASSERT_LE(when, after + 3600) << text(dt);
    // Day bounds are clamped to +-24855 days: about 68 years either way.
    time_t w = parseLocal(text(wide));
    ASSERT_GE(w, before - 24855LL * 86400 - 3600) << text(wide);
    ASSERT_LE(w, after + 24855LL * 86400 + 3600) << text(wide);
  }
}

// ---------------------------------------------------------------------------
// Value-file rows

TEST(RandomValues, FileRowsAssignByTypeAndStopGeneration) {
  std::string path = scratchDir("value_file_rows") + "/rows.csv";
  // Row k holds id k, name nk, price k.5, big k * 10^10, when "yyyy-mm-dd" and
  // a column no variable declares.
  std::string content = "id,name,price,big,when,extra\n";
  for (int k = 1; k <= 9; k++)
    content += std::to_string(k) + ",n" + std::to_string(k) + "," + std::to_string(k) + ".5," +
               std::to_string(k) + "0000000000,2024-01-0" + std::to_string(k) + ",e" +
               std::to_string(k) + "\n";
  content += "10,short\n";  // fewer values than names
  writeFile(path, content);
  Loaded l(path);
  ASSERT_NE(l.f, nullptr) << l.reason;
  ASSERT_EQ(l.f->rows, 11u);

  Table t;
  VariableItem* id = createVariable(t.vt, "ID", VarType::Int, 1000, 2000);
  VariableItem* name = createVariable(t.vt, "name", VarType::Char, 3, 3);
  VariableItem* price = createVariable(t.vt, "price", VarType::Double, 0, 1);
  VariableItem* big = createVariable(t.vt, "big", VarType::BigInt, 0, 1);
  VariableItem* when = createVariable(t.vt, "when", VarType::Date, 0, 0);
  id->autogen = name->autogen = price->autogen = big->autogen = when->autogen = 1;

  // Row k is known by its id; every other variable must come from that row.
  std::vector<int> rows;
  for (int pass = 0; pass < 300; pass++) {
    genRandomValue(t.vt);
    genRandomFileValue(t.vt, l.f);
    const int k = id->value.ival;
    rows.push_back(k);
    ASSERT_GE(k, 1);
    ASSERT_LE(k, 10);
    ASSERT_EQ(text(name), k == 10 ? "short" : "n" + std::to_string(k));
    ASSERT_EQ(id->autogen, 0);
    ASSERT_EQ(name->autogen, 0);
    if (k == 10) continue;  // the short row leaves the other variables alone
    EXPECT_EQ(price->value.dval, k + 0.5);
    EXPECT_EQ(big->value.i64val, k * 10000000000LL);
    EXPECT_EQ(text(when), "2024-01-0" + std::to_string(k));
    EXPECT_EQ(price->autogen + big->autogen + when->autogen, 0);
    VariableItem* extra = findVariable(t.vt, "extra");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->type, VarType::Char);
    EXPECT_EQ(text(extra), "e" + std::to_string(k));
  }
  // The rows of today's generator, and every data row, never the header.
  EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + 40), kGenerator.file_rows);
  EXPECT_EQ(std::set<int>(rows.begin(), rows.end()).size(), 10u);

  // Once assigned from the file, a variable keeps its value across passes.
  int kept = id->value.ival;
  for (int pass = 0; pass < 20; pass++) genRandomValue(t.vt);
  EXPECT_EQ(id->value.ival, kept);

  // Without a file nothing happens and no draw is taken.
  uint32_t pos = t->rndpos;
  genRandomFileValue(t.vt, nullptr);
  EXPECT_EQ(t->rndpos, pos);
}

TEST(RandomValues, FileNamesWithoutVariablesBecomeGeneratedText) {
  std::string path = scratchDir("value_file_new") + "/new.csv";
  writeFile(path, "fresh,num\nabc,12\n");
  Loaded l(path);
  ASSERT_NE(l.f, nullptr) << l.reason;
  Table t;
  VariableItem* num = createVariable(t.vt, "num", VarType::Seq, 1, 5);
  genRandomFileValue(t.vt, l.f);
  VariableItem* fresh = findVariable(t.vt, "fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->type, VarType::Char);
  EXPECT_EQ(text(fresh), "abc");
  EXPECT_EQ(fresh->autogen, 1);  // until the next file assignment
  EXPECT_EQ(num->value.ival, 12);
  genRandomFileValue(t.vt, l.f);
  EXPECT_EQ(fresh->autogen, 0);
  EXPECT_EQ(t->used, 2);
}

// ---------------------------------------------------------------------------
// Workers' streams, uniform draws and key distributions

// What one worker of a run draws: its generator started on its stream of
// `seed`, its table built and every pass drawn on its own thread, as a
// worker does. `declare` creates the variables; `read` takes one figure per
// pass.
template <class Declare, class Read>
std::vector<double> workerDraws(uint64_t seed, uint32_t worker, int passes, Declare declare, Read read) {
  {
    auto* vt = static_cast<VariableTable*>(calloc(1, sizeof(VariableTable)));
    initVariableTable(vt, randomStreamFor(seed, worker));
    declare(vt);
    std::vector<double> v;
    v.reserve(static_cast<size_t>(passes));
    for (int i = 0; i < passes; i++) {
      genRandomValue(vt);
      v.push_back(read(vt));
    }
    freeVariableTable(vt);
    free(vt);
    return v;
  }
}

std::vector<double> intDraws(uint64_t seed, uint32_t worker, int passes, VarType type, int64_t lo, int64_t hi) {
  return workerDraws(
      seed, worker, passes, [&](VariableTable* vt) { createVariable(vt, "v", type, lo, hi)->autogen = 1; },
      [&](VariableTable* vt) {
        const VariableItem* v = findVariable(vt, "v");
        return type == VarType::BigInt ? static_cast<double>(v->value.i64val) : static_cast<double>(v->value.ival);
      });
}

TEST(WorkerStreams, WorkersDrawDifferentSequencesAndASeedReplaysThem) {
  const int passes = 2000;
  auto w1 = intDraws(42, 1, passes, VarType::Int, 1, 11);
  auto w2 = intDraws(42, 2, passes, VarType::Int, 1, 11);
  auto again = intDraws(42, 1, passes, VarType::Int, 1, 11);
  auto other = intDraws(43, 1, passes, VarType::Int, 1, 11);
  EXPECT_EQ(w1, again);  // the same seed and worker: the same values
  // Different workers, or seeds, agree about as often as chance says (1 in 10).
  for (const auto* v : {&w2, &other}) {
    int same = 0;
    for (int i = 0; i < passes; i++) same += w1[static_cast<size_t>(i)] == (*v)[static_cast<size_t>(i)];
    EXPECT_GT(same, 100);
    EXPECT_LT(same, 300);
  }
}

// The pools of neighbouring workers share no stretch of values: no pool is a
// shifted copy of another.
TEST(WorkerStreams, PoolsOfNeighbouringWorkersShareNoStretch) {
  std::vector<std::set<uint32_t>> pools;
  for (uint32_t w = 1; w <= 16; w++) {
    auto* vt = static_cast<VariableTable*>(calloc(1, sizeof(VariableTable)));
    initVariableTable(vt, randomStreamFor(7, w));
    pools.emplace_back(vt->rndval, vt->rndval + VAR_POOL_SIZE);
    free(vt);
  }
  for (size_t i = 0; i + 1 < pools.size(); i++) {
    int common = 0;
    for (uint32_t v : pools[i]) common += pools[i + 1].count(v) ? 1 : 0;
    EXPECT_LE(common, 2) << "workers " << i + 1 << " and " << i + 2;  // chance gives 0.004
  }
}

// 100,000 draws at a fixed seed; the statistic must stay below the 0.001
// critical value of its degrees of freedom.
TEST(UniformDraws, ChiSquare) {
  const int draws = 100000;
  struct Case {
    const char* what;
    size_t cells;
    double critical;  // chi-square at 0.001 for cells − 1 degrees of freedom
    std::function<std::vector<double>()> run;
  };
  auto letters = [&] {
    std::vector<double> v;
    auto d = workerDraws(
        11, 1, draws / 8, [](VariableTable* vt) { createVariable(vt, "c", VarType::Char, 8, 8)->autogen = 1; },
        [&](VariableTable* vt) {
          for (int i = 0; i < 8; i++) v.push_back(findVariable(vt, "c")->value.cval[i] - 'A');
          return 0.0;
        });
    return v;
  };
  // The digits and letters of a pattern, by position: every place is uniform.
  auto pattern = [&](const char* shape, char base) {
    std::vector<double> v;
    workerDraws(
        11, 1, draws / 10, [&](VariableTable* vt) { setPatternValue(vt, "p", shape, 10)->autogen = 1; },
        [&](VariableTable* vt) {
          for (int i = 0; i < 10; i++) v.push_back(findVariable(vt, "p")->value.cval[i] - base);
          return 0.0;
        });
    return v;
  };
  auto list = [&] {
    return workerDraws(
        11, 1, draws, [](VariableTable* vt) { setIntListValue(vt, "l", "0,1,2,3,4,5,6", 13)->autogen = 1; },
        [](VariableTable* vt) { return static_cast<double>(findVariable(vt, "l")->value.ival); });
  };
  auto sampling = [&] {
    RandomStream r = randomStreamFor(11, 3);
    std::vector<double> v;
    for (int i = 0; i < draws; i++) v.push_back(randomBelow(&r, 10));
    return v;
  };
  const Case cases[] = {
      {"INT 1 11", 10, 27.877,
       [&] {
         auto v = intDraws(11, 1, draws, VarType::Int, 1, 11);
         for (double& x : v) x -= 1;
         return v;
       }},
      {"letters", 26, 52.620, letters},
      {"pattern digits", 10, 27.877, [&] { return pattern("##########", '0'); }},
      {"pattern letters", 26, 52.620, [&] { return pattern("@@@@@@@@@@", 'a'); }},
      {"INTLIST of 7", 7, 22.458, list},
      {"sampling draws of the worker's generator", 10, 27.877, sampling},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> counts(c.cells);
    for (double x : c.run()) {
      ASSERT_GE(x, 0) << c.what;
      ASSERT_LT(x, static_cast<double>(c.cells)) << c.what;
      counts[static_cast<size_t>(x)]++;
    }
    double x2 = chiSquare(counts);
    RecordProperty(std::string("chi2 ") + c.what, std::to_string(x2));
    EXPECT_LT(x2, c.critical) << c.what;
    std::printf("chi-square %-42s %8.3f (df %zu, critical %.3f)\n", c.what, x2, c.cells - 1, c.critical);
  }
}

// A value and the value one pool round later (4,096 pool values and the
// refresh value) are independent: a coin flip agrees with the flip of the
// round before half the time, not always or never.
TEST(UniformDraws, PoolRoundsAreNotTiedToEachOther) {
  const int round = VAR_POOL_SIZE + 1;
  auto v = intDraws(5, 1, 40 * round, VarType::Int, 0, 2);
  int agree = 0, pairs = 0;
  for (size_t i = 0; i + round < v.size(); i++, pairs++) agree += v[i] == v[i + round];
  EXPECT_NEAR(static_cast<double>(agree) / pairs, 0.5, 0.05);
}

// Wide ranges are covered to both ends.
TEST(UniformDraws, WideRangesReachBothEnds) {
  struct Case {
    VarType type;
    int64_t lo, hi;
  };
  for (const Case& c :
       {Case{VarType::Int, 1, 2147483647}, Case{VarType::BigInt, 1, 1000000000000000LL},
        Case{VarType::BigInt, INT64_MIN, INT64_MAX}, Case{VarType::Double, -2147483648LL, 2147483647}}) {
    SCOPED_TRACE(std::to_string(c.lo) + " " + std::to_string(c.hi));
    auto v = intDraws(3, 1, 10000, c.type == VarType::Double ? VarType::Int : c.type, c.lo, c.hi);
    const double lo = static_cast<double>(c.lo), hi = static_cast<double>(c.hi), span = hi - lo;
    int bottom = 0, top = 0;
    for (double x : v) {
      ASSERT_GE(x, lo);
      ASSERT_LE(x, hi);
      bottom += x < lo + span / 100;
      top += x >= hi - span / 100;
    }
    EXPECT_GT(bottom, 40);  // about 100 of each
    EXPECT_GT(top, 40);
  }
}

std::vector<double> distributionDraws(VarType type, int64_t lo, int64_t hi, KeyDistribution kind, double param,
                                      int passes) {
  return workerDraws(
      9, 1, passes,
      [&](VariableTable* vt) {
        VariableItem* v = createVariable(vt, "v", type, lo, hi);
        v->autogen = 1;
        EXPECT_TRUE(setDistribution(v, kind, param));
      },
      [&](VariableTable* vt) {
        const VariableItem* v = findVariable(vt, "v");
        switch (type) {
          case VarType::BigInt: return static_cast<double>(v->value.i64val);
          case VarType::Double: return v->value.dval;
          default: return static_cast<double>(v->value.ival);
        }
      });
}

// ZIPF 0.99 over 1,000 values: rank k (value lo + k − 1) comes with weight
// k^−0.99. Each of the first ranks within five standard deviations of its
// expected count, and the ranks in groups by chi-square.
TEST(KeyDistributions, ZipfFollowsItsCurve) {
  const int n = 1000, draws = 200000;
  const double s = 0.99;
  auto v = distributionDraws(VarType::Int, 1, n + 1, KeyDistribution::Zipf, s, draws);
  std::vector<uint64_t> counts(n + 1);
  for (double x : v) {
    ASSERT_GE(x, 1);
    ASSERT_LE(x, n);
    counts[static_cast<size_t>(x)]++;
  }
  double h = 0;
  for (int k = 1; k <= n; k++) h += std::pow(k, -s);
  std::printf("rank  observed  expected\n");
  for (int k : {1, 2, 3, 4, 5, 10, 20, 50, 100, 200, 500, 1000}) {
    const double p = std::pow(k, -s) / h, expected = p * draws, sd = std::sqrt(draws * p * (1 - p));
    std::printf("%4d  %8llu  %8.1f\n", k, static_cast<unsigned long long>(counts[static_cast<size_t>(k)]),
                expected);
    EXPECT_NEAR(static_cast<double>(counts[static_cast<size_t>(k)]), expected, 5 * sd + 1) << "rank " << k;
  }
  // Ranks in 20 groups of equal expected share: chi-square, 19 degrees of freedom.
  std::vector<uint64_t> groups(20);
  double cumulative = 0;
  for (int k = 1; k <= n; k++) {
    const size_t g = static_cast<size_t>(std::min(19.0, std::floor(cumulative * 20)));
    groups[g] += counts[static_cast<size_t>(k)];
    cumulative += std::pow(k, -s) / h;
  }
  // The groups hold whole ranks, so their shares are only near 1/20: the
  // test compares with the shares they really have.
  std::vector<double> share(20);
  cumulative = 0;
  for (int k = 1; k <= n; k++) {
    const size_t g = static_cast<size_t>(std::min(19.0, std::floor(cumulative * 20)));
    share[g] += std::pow(k, -s) / h;
    cumulative += std::pow(k, -s) / h;
  }
  double x2 = 0;
  int df = -1;
  for (size_t g = 0; g < 20; g++) {
    if (share[g] == 0) continue;
    const double e = share[g] * draws;
    x2 += (static_cast<double>(groups[g]) - e) * (static_cast<double>(groups[g]) - e) / e;
    df++;
  }
  std::printf("zipf groups chi-square %.3f with %d degrees of freedom\n", x2, df);
  // 0.001 critical values by degrees of freedom (groups without a rank drop out).
  const std::map<int, double> critical = {
      {15, 37.697}, {16, 39.252}, {17, 40.790}, {18, 42.312}, {19, 43.820}};
  ASSERT_TRUE(critical.count(df)) << df;
  EXPECT_LT(x2, critical.at(df));
}

// A Zipf draw over a huge range costs no work linear in the range, and stays in it.
TEST(KeyDistributions, ZipfOverAHugeRange) {
  auto v = distributionDraws(VarType::BigInt, -5, INT64_MAX, KeyDistribution::Zipf, 1.0, 20000);
  int first = 0;
  for (double x : v) {
    ASSERT_GE(x, -5);
    first += x == -5;
  }
  EXPECT_GT(first, 0);
}

TEST(KeyDistributions, GaussHasItsMeanAndSpread) {
  const int draws = 100000;
  auto v = distributionDraws(VarType::Int, 0, 10000, KeyDistribution::Gauss, 0.1, draws);
  double sum = 0, sq = 0;
  for (double x : v) {
    ASSERT_GE(x, 0);
    ASSERT_LT(x, 10000);
    sum += x;
    sq += x * x;
  }
  const double mean = sum / draws, sd = std::sqrt(sq / draws - mean * mean);
  std::printf("GAUSS 0.1 over 0..9999: mean %.1f, sd %.1f\n", mean, sd);
  EXPECT_NEAR(mean, 4999.5, 20);  // the standard error is 3.2
  EXPECT_NEAR(sd, 1000, 20);      // about 2.2 for the spread
  // A wide spread is redrawn at the edges, never piled on them.
  auto wide = distributionDraws(VarType::Double, 0, 100, KeyDistribution::Gauss, 3, 20000);
  int edge = 0;
  for (double x : wide) edge += x == 0 || x == 99;
  EXPECT_LT(edge, 20000 * 3 / 100);  // two values of a hundred, nearly flat: about 2 %
}

TEST(KeyDistributions, ExpHasPgbenchsMean) {
  const int draws = 100000, width = 1000;
  const double t = 5;
  auto v = distributionDraws(VarType::BigInt, 0, width, KeyDistribution::Exp, t, draws);
  double sum = 0;
  for (double x : v) {
    ASSERT_GE(x, 0);
    ASSERT_LT(x, width);
    sum += x;
  }
  // The mean of r on [0, 1) with density ∝ e^−tr, times the width, less the
  // half that the floor takes.
  const double want = width * (1 / t - 1 / std::expm1(t)) - 0.5;
  EXPECT_NEAR(sum / draws, want, 2.5);  // the standard error is about 0.5
}

// sysbench's "special" distribution, drawn as sysbench draws it. With its
// defaults (pct 1, res 75) three picks in four fall in the window of 1 % of
// the values around the middle (in its upper three quarters: sysbench reuses
// the uniform draw that chose the branch), and the rest spread as a bell (the
// mean of 12 uniform draws) over the whole range, which adds its own share
// of the window. Another pct and res move both shares.
TEST(KeyDistributions, SpecialDrawsItsShareFromTheMiddle) {
  const int draws = 200000;
  struct Case {
    double pct, res;
  };
  for (const Case c : {Case{SPECIAL_PCT, SPECIAL_RES}, Case{10, 50}}) {
    SCOPED_TRACE(std::to_string(c.pct) + " " + std::to_string(c.res));
    // sysbench's sb_rand_special(1, 1000000): t = b − a.
    const double t = 999999, d = t * c.pct / 100, from = t / 2 - t * c.pct / 200;
    auto v = workerDraws(
        9, 1, draws,
        [&](VariableTable* vt) {
          VariableItem* item = createVariable(vt, "v", VarType::Int, 1, 1000001);
          item->autogen = 1;
          EXPECT_TRUE(setDistribution(item, KeyDistribution::Special, c.pct, c.res));
        },
        [](VariableTable* vt) { return static_cast<double>(findVariable(vt, "v")->value.ival); });
    int window = 0, cold = 0;  // in the window; in its lower part, which only the bell reaches
    double sum = 0;
    for (double x : v) {
      ASSERT_GE(x, 1);
      ASSERT_LE(x, 1000000);
      const double offset = x - 1;
      window += offset >= std::floor(from) && offset < from + d + 1;
      cold += offset >= std::floor(from) && offset < from + (1 - c.res / 100) * (d + 1) - 1;
      sum += offset;
    }
    // The bell's share of the window: the mean of 12 uniform draws, sd 1/12,
    // within pct/200 of the middle (normal approximation).
    const double bell = std::erf(c.pct / 200 * 12 / std::sqrt(2.0));
    const double want = c.res / 100 + (1 - c.res / 100) * bell;
    std::printf("SPECIAL %g %g: %.4f of the picks in the window (%.4f expected), %.4f in its cold part\n", c.pct,
                c.res, static_cast<double>(window) / draws, want, static_cast<double>(cold) / draws);
    EXPECT_NEAR(static_cast<double>(window) / draws, want, 0.006);
    EXPECT_LT(static_cast<double>(cold) / draws, (1 - c.res / 100) * bell * (1 - c.res / 100) + 0.003);
    // The hot picks lie in the window's upper part: the mean is above the
    // middle by res × (1/2 − res/200) × (d + 1).
    EXPECT_NEAR(sum / draws, t / 2 + c.res / 100 * (0.5 - c.res / 200) * (d + 1), 1000);
  }
}

TEST(KeyDistributions, ParametersAndTypes) {
  Table t;
  VariableItem* v = createVariable(t.vt, "v", VarType::Int, 1, 100);
  EXPECT_FALSE(setDistribution(v, KeyDistribution::Zipf, 0));
  EXPECT_FALSE(setDistribution(v, KeyDistribution::Gauss, 11));
  EXPECT_FALSE(setDistribution(v, KeyDistribution::Exp, -1));
  EXPECT_FALSE(setDistribution(v, KeyDistribution::Special, 0, 75));
  EXPECT_FALSE(setDistribution(v, KeyDistribution::Special, 1, 100));
  EXPECT_EQ(v->dist.kind, KeyDistribution::Uniform);
  EXPECT_TRUE(setDistribution(v, KeyDistribution::Special, 100, 0));
  EXPECT_EQ(v->dist.kind, KeyDistribution::Special);
  EXPECT_TRUE(setDistribution(v, KeyDistribution::Exp, 2));
  EXPECT_EQ(v->dist.kind, KeyDistribution::Exp);
  // Declaring the name again starts uniform.
  v = createVariable(t.vt, "v", VarType::Int, 1, 100);
  EXPECT_EQ(v->dist.kind, KeyDistribution::Uniform);
  for (VarType type : {VarType::Seq, VarType::BigSeq, VarType::Char, VarType::Date})
    EXPECT_FALSE(setDistribution(createVariable(t.vt, "w", type, 1, 9), KeyDistribution::Zipf, 1)) << varTraits(type).name;
  // One value only: every distribution gives it.
  VariableItem* one = createVariable(t.vt, "one", VarType::BigInt, 7, 7);
  one->autogen = 1;
  for (KeyDistribution k :
       {KeyDistribution::Zipf, KeyDistribution::Gauss, KeyDistribution::Exp, KeyDistribution::Special}) {
    ASSERT_TRUE(setDistribution(one, k, 1));
    genRandomItemValue(t.vt, one);
    EXPECT_EQ(one->value.i64val, 7);
  }
}

// The bounds of BIGINT and BIGSEQ are 64-bit; those of the 32-bit types stop
// at the 32-bit range.
TEST(WideBounds, CreateVariableKeepsTheTypesWidth) {
  Table t;
  VariableItem* b = createVariable(t.vt, "b", VarType::BigInt, 1, 10000000000000LL);
  EXPECT_EQ(b->maxval, 10000000000000LL);
  VariableItem* s = createVariable(t.vt, "s", VarType::BigSeq, 5000000000LL, 5000000002LL);
  EXPECT_EQ(s->value.i64val, 5000000000LL);
  VariableItem* i = createVariable(t.vt, "i", VarType::Int, -5000000000LL, 5000000000LL);
  EXPECT_EQ(i->minval, INT32_MIN);
  EXPECT_EQ(i->maxval, INT32_MAX);
}

}  // namespace
