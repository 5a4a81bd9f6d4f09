// A fixture of the cycle check: a.h and b.h include each other, a.cc and
// b.cc call each other.
#pragma once
#include "b.h"
int fixtureA(int n);
