// A fixture: two files that include each other.
#include "b.h"
#include "a.h"
