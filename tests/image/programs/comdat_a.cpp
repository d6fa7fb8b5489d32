// This file's copy of h ends in a tail jump to g.
#include "comdat_h.h"

int from_a(int x) { return h(x) * 2; }
