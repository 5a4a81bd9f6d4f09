#pragma once

#include <cstdint>

// Kinds of statement entries (TEXTQUERY::sqltype). The values are those
// the script has always given them: zeroed entries are prepared statements.
enum class StatementKind : uint32_t {
  Prepared = 0,       // a statement run as a prepared statement
  Start = 1,          // "start transaction" or "start"
  Commit = 2,         // "commit"
  Text = 3,           // a statement sent as text (PSOFF, or PSMODE off)
  Break = 4,          // "break": ends the pass, with its RANDOM chance
  StartReadonly = 5,  // "start readonly"
};
