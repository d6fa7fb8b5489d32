// The kernel services the program calls: on Windows the system's own, declared
// by <windows.h> as imports of KERNEL32.dll, so that every call goes through
// the import table (`call *__imp__CreateThread@24`).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The program's entry point is the wide-character one (linked with
// -municode); the start-up code calls it with C linkage.
#define PLATFORM_PROGRAM_MAIN extern "C" int wmain(int, wchar_t**, wchar_t**)
