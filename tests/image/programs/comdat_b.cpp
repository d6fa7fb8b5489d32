// This file's copy of h calls g and returns.
#pragma GCC optimize("no-optimize-sibling-calls")
#include "comdat_h.h"

int from_b(int x) { return h(x) * 3; }
