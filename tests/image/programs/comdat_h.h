// An inline function each file that uses it compiles a copy of: the linker
// keeps one, whichever comes first.
#pragma once

int g(int x);

__attribute__((noinline)) inline int h(int x) { return g(x); }
