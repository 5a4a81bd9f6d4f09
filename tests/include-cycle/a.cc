// A fixture of the cycle check (see a.h).
#include "a.h"
int fixtureA(int n) { return n > 0 ? fixtureB(n - 1) : 0; }
