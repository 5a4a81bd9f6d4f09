// Variables and generated data: the per-case variable table, pick lists, the
// random value generation (value_file.h holds the value file, clocks.h the
// clocks, random.h the generator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "random.h"

// What a variable holds. The numbers are the type codes the script language
// has always had; the code relies only on None being 0, the type of a zeroed
// item.
enum class VarType : uint8_t {
  None = 0,      // no value yet: a name the value file or a capture added
  Char = 1,      // text (CHAR, STRLIST, PATTERN, unknown type words)
  Int = 2,       // signed 32-bit integer (INT, INTLIST)
  Float = 3,     // single-precision number
  Double = 4,    // double-precision number
  Date = 5,      // date text, year-month-day
  DateTime = 6,  // date-and-time text (DATETIME, TIMESTAMP)
  Seq = 9,       // 32-bit sequence, both bounds inclusive
  BigInt = 10,   // signed 64-bit integer
  BigSeq = 11,   // 64-bit sequence, both bounds inclusive
};

// How a variable's value is held, for everything that reads or writes it:
// the binder, the renderer, the value file and result capture.
enum class ValueKind : uint8_t { None, Text, Int32, Int64, Float, Double };
struct VarTraits {
  ValueKind kind;
  uint16_t width;    // buf_len, and the len of a value of this type
  const char* name;  // the type's word in a script ("(no value)" for None)
};
VarTraits varTraits(VarType type);

constexpr int VAR_NAME_MAX = 127;      // bytes of a name that count
constexpr int VAR_VALUE_SIZE = 256;    // bytes of the value union
constexpr int VAR_INLINE_SLOTS = 256;  // items held inside the table
constexpr int VAR_BUCKETS = 256;
constexpr int VAR_POOL_SIZE = 4096;    // random pool entries
constexpr int VALUE_LIST_MAX = 128;    // entries of a pick list
constexpr int VALUE_ITEM_MAX = 255;    // bytes of one list item

// How a generated number is spread over its range (the optional last word of
// a numeric DECLARE line). Offsets run from 0 to the range's width − 1 and
// are added to the minimum.
enum class KeyDistribution : uint8_t {
  Uniform,  // every value alike
  Zipf,     // offset k with weight 1 / (k + 1)^s: the minimum is the most frequent (ZIPF s)
  Gauss,    // normal around the middle, sd = param × width, redrawn when outside (GAUSS sd)
  Exp,      // exponential from the minimum, as pgbench's random_exponential (EXP t)
  Special,  // sysbench's "special": pct % of the range, in its middle, draws res % of the picks (SPECIAL pct res)
};
struct Distribution {
  KeyDistribution kind;
  double param;   // s, sd, t or SPECIAL's pct as written
  double param2;  // SPECIAL's res as written; 0 for the others
  double c[3];    // constants of the draw, set by setDistribution for the range
};

union VariableValue {
  char cval[VAR_VALUE_SIZE];
  int32_t ival;
  int64_t i64val;
  float fval;
  double dval;
};

struct VariableItem {
  char name[VAR_NAME_MAX + 1];
  uint16_t buf_len;     // buffer size handed to the binder
  uint16_t len;         // current value length; 0 binds as SQL NULL
  uint16_t autogen;     // 1: regenerated every pass
  VarType type;
  bool heap_allocated;  // past the inline slots: released by freeVariableTable
  uint16_t pattern;     // 1: plist is the TEXTPATTERN that shapes this Char variable's text
  uint16_t fresh;       // SEQ, BIGSEQ: 1 until a pass takes its first value, the minimum
  VariableValue value;
  // Bounds of generated values (meaning by type): 64-bit for BIGINT and
  // BIGSEQ, within 32 bits for the others.
  int64_t minval;
  int64_t maxval;
  Distribution dist;  // how range values spread (INT, BIGINT, FLOAT, DOUBLE)
  void* plist;        // owned INTLIST (an Int variable), STRLIST or TEXTPATTERN (Char, by `pattern`)
  VariableItem* next; // bucket chain
};

constexpr int VAR_WALK_MAX = 1024;  // variables a pass visits through `walk`

struct VariableTable {
  uint64_t tmseed;
  uint16_t used;
  VariableItem values[VAR_INLINE_SLOTS];
  VariableItem* items[VAR_BUCKETS];
  RandomStream rng;                // the worker's own stream: the pool's source, and the
                                   // loop's sampling, random pauses and schedule draw from it
  uint32_t rndval[VAR_POOL_SIZE];  // the next values of `rng`, handed out in order
  uint32_t rndpos;                 // values of rndval handed out; VAR_POOL_SIZE: refill first
  // Every variable in the order a pass gives them values (buckets in order,
  // each chain from its head), rebuilt when a variable was added, so that a
  // pass does not scan all the buckets. A table of more than VAR_WALK_MAX
  // variables is walked by its buckets instead.
  uint32_t version;  // counts the variables added: what resolved names before may look again
  bool walk_stale;
  bool walk_overflow;
  uint32_t walk_count;
  VariableItem* walk[VAR_WALK_MAX];
};

struct INTLIST {
  int32_t cnt;
  int32_t val[VALUE_LIST_MAX];
};

struct STRLIST {
  int32_t cnt;
  char val[VALUE_LIST_MAX][VALUE_ITEM_MAX + 1];
};

// The shape of a generated text: every '#' becomes a digit 0 to 9, every '@'
// a letter a to z, and every other byte stays as it is.
struct TEXTPATTERN {
  uint16_t len;                      // bytes of `text`, at most 255
  char text[VALUE_ITEM_MAX + 1];
};

// --- variable table ---
uint32_t quickHash(const char* data, int len);
VariableItem* findVariable(VariableTable* vt, const char* vname);
VariableItem* addVariable(VariableTable* vt, const char* vname);
// Finds or adds `vname` and gives it the type and range (bounds of the 32-bit
// types held within 32 bits, text lengths within 0..255), a uniform spread.
VariableItem* createVariable(VariableTable* vt, const char* vname, VarType vtype, int64_t minval, int64_t maxval);
// Sets how a numeric range value spreads; false (and uniform) when `param`
// is not usable for `kind` (see distributionParamOk) or the type has no
// range value.
bool setDistribution(VariableItem* item, KeyDistribution kind, double param, double param2 = 0);
// The parameters each distribution takes: ZIPF s in (0, 100], GAUSS sd in
// (0, 10], EXP t in (0, 1000], SPECIAL pct in (0, 100] and res in [0, 100).
bool distributionParamOk(KeyDistribution kind, double param, double param2 = 0);
// sysbench's defaults of SPECIAL (--rand-spec-pct, --rand-spec-res).
constexpr double SPECIAL_PCT = 1;
constexpr double SPECIAL_RES = 75;
bool takesDistribution(VarType vtype);
VariableItem* setCharValue(VariableTable* vt, const char* vname, const char* val);
// Sets a text value, cut to 255 bytes.
void setItemText(VariableItem* item, const char* val, size_t len);
void freeVariableTable(VariableTable* vt);
// Empties the table and fills its pool from `rng`, the stream the table then
// owns: every value the worker generates comes from it.
void initVariableTable(VariableTable* vt, const RandomStream& rng);

int str_to_int(const char* s);
long long str_to_longlong(const char* s);
float str_to_float(const char* s);
double str_to_double(const char* s);

// --- lists ---
// Lists handed out by getIntValueList and getStringValueList come from malloc
// and belong to the caller, who releases them with free(); a list attached to
// a variable (plist) is released by freeVariableTable.
// What a list text holds beyond what a list keeps: its non-empty items, and
// how many of them are longer than VALUE_ITEM_MAX bytes (cut when kept).
// With `ranges` (an integer list), an item a..b counts as the numbers a to b,
// and one with ".." that is not such a range (a > b, a bound that is not a
// whole 32-bit number) counts in bad_ranges instead.
struct ListShape {
  uint32_t items;
  uint32_t long_items;
  uint32_t bad_ranges;
};
ListShape listShape(const char* valstr, int vlen, bool ranges = false);
// An integer list's items are whole numbers, or ranges a..b that stand for
// the numbers a to b. Whether an item (blanks after it allowed) is one of
// them, within 32 bits.
bool intListItemOk(const char* item, int ilen);
INTLIST* getIntValueList(const char* valstr, int vlen);
STRLIST* getStringValueList(const char* valstr, int vlen);
void setStringValueList(STRLIST* vlist, const char* valstr, int vlen);
VariableItem* setIntListValue(VariableTable* vt, const char* vname, const char* val, int vlen);
VariableItem* setStringListValue(VariableTable* vt, const char* vname, const char* val, int vlen);
// Finds or adds `vname` and makes it a Char variable whose generated
// value has the shape of the `vlen` bytes at `val` (cut to 255; callers
// refuse longer ones). An empty pattern leaves no pattern and an empty text.
// Returns null only when the variable cannot be added.
VariableItem* setPatternValue(VariableTable* vt, const char* vname, const char* val, int vlen);

// --- random values ---
// The next value of the table's pool (refilled from its stream every 4,096 draws).
uint32_t getRandomValue(VariableTable* vt);
// Uniform draws from the pool: 0 .. n − 1 (n ≥ 1) without bias, and [0, 1).
uint32_t drawBelow(VariableTable* vt, uint32_t n);
uint64_t drawBelow64(VariableTable* vt, uint64_t n);
double drawUnit(VariableTable* vt);
// A new value for every generated variable, as a pass takes them; a
// sequence gives its minimum first, then one step per call.
void genRandomItemValue(VariableTable* vt, VariableItem* item);
void genRandomValue(VariableTable* vt);
// The values before the first pass (for the references spliced in when the
// statements are prepared): as genRandomValue, but a sequence stays at its
// minimum, which the first pass then takes.
void genStartValues(VariableTable* vt);
