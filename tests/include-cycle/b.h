// A fixture of the cycle check (see a.h).
#pragma once
#include "a.h"
int fixtureB(int n);
