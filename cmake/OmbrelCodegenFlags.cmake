# The code generation that `ombrel instrument` needs, per architecture: one
# list, used by the in-tree program (ProgramCodegen.cmake), by the installed
# package's Ombrel::instrument target and by the compiler wrappers.
#
#   -fno-plt          a library call is `call *slot`: its destination is the
#                     slot's value, and nothing lazy stands between.
#   Jump tables and computed goto need no flag: the instrumenter and the
#   verifier each prove that such a jump reads a table of its own function's
#   labels.
#   -mno-red-zone     probe sites push below the stack pointer (x86-64).
#   i386: not position-independent; 32-bit PIE code has no register that holds
#   the image's address at a function's first instruction.
function(ombrel_codegen_flags arch compile_flags link_flags)
  set(compile -fno-plt -fasynchronous-unwind-tables)
  if(arch STREQUAL "i386")
    list(APPEND compile -fno-pie)
    set(link -no-pie)
  elseif(arch STREQUAL "x86_64")
    list(APPEND compile -fPIE -mno-red-zone)
    set(link -pie)
  else()
    message(FATAL_ERROR "ombrel: no code generation for architecture '${arch}'")
  endif()
  set(${compile_flags} ${compile} PARENT_SCOPE)
  set(${link_flags} ${link} PARENT_SCOPE)
endfunction()
