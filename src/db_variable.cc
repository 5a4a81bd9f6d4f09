// STUB: replaced by the real implementation.
#include "db_variable.h"
thread_local uint32_t ut_rnd_ulint_counter = 0;
uint32_t quickHash(const char*, int) { return 0; }
VariableItem* findVariable(VariableTable*, const char*) { return nullptr; }
VariableItem* addVariable(VariableTable*, const char*) { return nullptr; }
VariableItem* createVariable(VariableTable*, const char*, int, int, int) { return nullptr; }
VariableItem* setCharValue(VariableTable*, const char*, const char*) { return nullptr; }
void freeVariableTable(VariableTable*) {}
void initVariableTable(VariableTable*) {}
int str_to_int(const char*) { return 0; }
long long str_to_longlong(const char*) { return 0; }
float str_to_float(const char*) { return 0; }
double str_to_double(const char*) { return 0; }
INTLIST* getIntValueList(const char*, int) { return nullptr; }
STRLIST* getStringValueList(const char*, int) { return nullptr; }
void setStringValueList(STRLIST*, const char*, int) {}
VariableItem* setIntListValue(VariableTable*, const char*, const char*, int) { return nullptr; }
VariableItem* setStringListValue(VariableTable*, const char*, const char*, int) { return nullptr; }
FILELIST* readFileValueList(const char*, const char**) { return nullptr; }
void freeFileValueList(FILELIST*) {}
uint32_t getRandomValue(VariableTable*) { return 0; }
void genRandomItemValue(VariableTable*, VariableItem*) {}
void genRandomValue(VariableTable*) {}
void genRandomFileValue(VariableTable*, const FILELIST*) {}
uint32_t ut_rnd_gen_next_uint(uint32_t r) { return r; }
uint32_t db_rand(uint32_t) { return 0; }
uint32_t mymclock() { return 0; }
uint32_t myuclock() { return 0; }
