/* Boilerplate for the probe entry points, so that each .S file holds only
   instructions and the reasons for them. */
#pragma once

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
