// Holds a file open the way another Windows process might while the program
// runs: `hold_file.exe PATH SHARE`, SHARE "read" (other openers may read, not
// write) or "none". Prints "held" once the file is open and keeps it until
// its standard input ends.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const DWORD share = std::wcscmp(argv[2], L"read") == 0 ? FILE_SHARE_READ : 0;
  const HANDLE file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD done = 0;
  WriteFile(out, "held\n", 5, &done, nullptr);
  char byte;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &done, nullptr) && done == 1) {
  }
  CloseHandle(file);
  return 0;
}
