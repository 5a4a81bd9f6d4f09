// A fixture of the cycle check (see a.h).
#include "b.h"
int fixtureB(int n) { return n > 0 ? fixtureA(n - 1) : 1; }
