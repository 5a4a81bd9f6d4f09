// The report streams: standard output and the workers' LOG files. A write
// that fails (a full disk, a closed pipe, /dev/full) neither stops the run
// nor is lost without a word: every line that could not be written is
// counted for its stream, and the end of the run says so.
#pragma once

#include <cstdio>

// The stream over standard output that the reports go to, made at its first
// use (by whichever thread comes first); fully buffered, or line buffered on
// a terminal, as standard output is.
FILE* reportStdout();

// A line-buffered stream over `fd`, which it owns (fclose closes it), for
// the file `name`; null (and `fd` closed) when no stream can be made.
FILE* openReportFile(int fd, const char* name);

// One line on `err` for every report stream that lost lines:
// "tideload: 79394 report lines could not be written to 'w.log': No space left on device".
// Returns how many streams lost lines. The streams must have been flushed
// (or closed) and no longer be written.
int printLostReports(FILE* err);
