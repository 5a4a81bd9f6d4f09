// `tideload merge OUT.json IN.json…`: the results of the nodes of one run
// made into the results of the whole fleet.
#pragma once

// argv holds the arguments after "merge". Returns the exit status.
int tideload_merge(int argc, char** argv);
