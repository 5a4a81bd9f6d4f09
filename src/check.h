// What tideload understood of a script, a value file and a command line:
// the listing of check=1, and the checks of the references of the
// statements, made before any connection.
#pragma once

#include <cstdio>

#include "options.h"
#include "script.h"
#include "script_params.h"

// Notes a warning for every reference (:name or &name) of a statement that
// names neither a variable of the case nor a column of the value file, and
// for a statement with a quote that does not close.
void checkReferences(const TESTCASE* tc, const FILELIST* fdata, ScriptNotes* notes);

// Writes one line for every column of the value file that names neither a
// declared variable nor a reference of a statement (a misspelt name: the
// variable it was meant for is generated instead); returns how many.
uint32_t printUnusedColumns(FILE* out, const TESTCASE* tc, const FILELIST* fdata, const char* path);

// Writes the listing of check=1: the script's parameters with their values
// and where each came from, the options with their effective values
// and units, the command line, every variable with its type and range, the
// value file, the pre-SQL, every entry with its kind, prefixes, group and
// references, and the number of warnings.
void printCheck(FILE* out, const CMDOPTIONS& opts, const TESTCASE* tc, const FILELIST* fdata,
                const ScriptParams& params, uint32_t warnings);
