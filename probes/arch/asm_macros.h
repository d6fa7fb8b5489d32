/* Boilerplate for the probe entry points, so that each .S file holds only
   instructions and the reasons for them. One variant per object format. */
#pragma once

#if defined(_WIN32)

/* COFF (PE32, mingw): C names carry a leading underscore; a function is
   declared with .def (storage class 2, external; type 32, a function) and
   has no size. What the DLL exports is its .def file's choice, so a local
   function is an external one that it does not list. */
#define SYMBOL(name) _##name

#define FUNCTION_BEGIN(name)            \
  .globl name;                          \
  .def name; .scl 2; .type 32; .endef;  \
  .p2align 4;                           \
  name:                                 \
  .cfi_startproc

#define FUNCTION_END(name) .cfi_endproc

#define LOCAL_FUNCTION_BEGIN(name) FUNCTION_BEGIN(name)

/* PE has no executable-stack note: NX is the image's flag. */
#define NO_EXECUTABLE_STACK

#else

/* ELF: C names as they are. */
#define SYMBOL(name) name

/* An exported function with its ELF type and size and call-frame info. */
#define FUNCTION_BEGIN(name) \
  .globl name;               \
  .type name, @function;     \
  .p2align 4;                \
  name:                      \
  .cfi_startproc

#define FUNCTION_END(name) \
  .cfi_endproc;            \
  .size name, .- name

/* A function of the library's own, not exported. */
#define LOCAL_FUNCTION_BEGIN(name) \
  .hidden name;                    \
  FUNCTION_BEGIN(name)

/* The stack is never executable. */
#define NO_EXECUTABLE_STACK .section .note.GNU-stack, "", @progbits

#endif

/* A word that code reaches while every general register holds a value of
   its own (the register harness of the tests): addressed with no register.
   ELF: a thread-local at its fixed offset from the thread pointer. COFF:
   native TLS takes a register to reach, so the word is the process's, and
   one thread at a time may use it. */
#if defined(_WIN32)
#define THREAD_WORDS_SECTION .bss
#define THREAD_WORD(name) name
#elif defined(__x86_64__)
#define THREAD_WORDS_SECTION .section .tbss, "awT", @nobits
#define THREAD_WORD(name) %fs:name@tpoff
#else
#define THREAD_WORDS_SECTION .section .tbss, "awT", @nobits
#define THREAD_WORD(name) %gs:name@ntpoff
#endif
