// The three worker routines and the file round trip, as the driver and the
// workloads see them.
#pragma once

#include "platform/kernel.h"

DWORD WINAPI Thread_no_1(LPVOID parameter);
DWORD WINAPI Thread_no_2(LPVOID parameter);
DWORD WINAPI Thread_no_3(LPVOID parameter);

// Writes the data file with the values 0 to 999, reads it back and returns the
// last value read: 999 after a successful round trip. Never reports an error.
int DoWork_with_Files();
