// What generation asks of the key distributions: the width of a range value
// and an offset in it as the item's distribution spreads it. The pool draws
// and setDistribution are declared with the variable table.
#pragma once

#include <cstdint>

#include "db_variable.h"

// Fills the table's pool with 4,096 fresh values of its stream and starts
// handing them out from the first.
void refillPool(VariableTable* vt);
// The width of a range value: maximum − minimum, 0 when there is only one value.
uint64_t rangeWidth(const VariableItem* item);
// An offset in 0 .. width − 1 (width ≥ 1) as the item's distribution spreads it.
uint64_t rangeOffset(VariableTable* vt, const VariableItem* item, uint64_t width);
