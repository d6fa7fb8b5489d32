# Code generation shared by the program and its plain twin, so that the probes
# are the only difference between the two (the flags: OmbrelCodegenFlags.cmake).
# Hardening flags are Hardening.cmake's.
include(OmbrelCodegenFlags)
ombrel_codegen_flags(${OMBREL_ARCH} codegen_compile codegen_link)
add_library(program_codegen INTERFACE)
target_compile_options(program_codegen INTERFACE ${codegen_compile})
target_link_options(program_codegen INTERFACE ${codegen_link})

# Every shared library of ours names each library it needs: no symbol is left
# for the program to bring.
add_library(library_hardening INTERFACE)
target_link_options(library_hardening INTERFACE -Wl,-z,defs)
