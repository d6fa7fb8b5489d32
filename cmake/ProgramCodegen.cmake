# Code generation shared by the program and its plain twin, so that the probes
# are the only difference between the two. Hardening flags are Hardening.cmake's.
#
#   -fno-plt          a library call is `call *slot`: its destination is the
#                     slot's value, and nothing lazy stands between.
#   Jump tables and computed goto need no flag: the instrumenter and the
#   verifier each prove that such a jump reads a table of its own function's
#   labels.
#   -mno-red-zone     probe sites push below the stack pointer (x86-64).
#   i386: not position-independent; 32-bit PIE code has no register that holds
#   the image's address at a function's first instruction.
add_library(program_codegen INTERFACE)
target_compile_options(program_codegen INTERFACE
  -fno-plt -fasynchronous-unwind-tables)
if(OMBREL_ARCH STREQUAL "i386")
  target_compile_options(program_codegen INTERFACE -fno-pie)
  target_link_options(program_codegen INTERFACE -no-pie)
else()
  target_compile_options(program_codegen INTERFACE -fPIE -mno-red-zone)
  target_link_options(program_codegen INTERFACE -pie)
endif()

# Every shared library of ours names each library it needs: no symbol is left
# for the program to bring.
add_library(library_hardening INTERFACE)
target_link_options(library_hardening INTERFACE -Wl,-z,defs)
