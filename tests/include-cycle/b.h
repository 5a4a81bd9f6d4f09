// A fixture: two files that include each other.
#pragma once
