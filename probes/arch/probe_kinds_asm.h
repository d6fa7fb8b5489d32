/* The probe kinds for the entry points' assembly, from probe_kinds.def: each
   kind's number as .Lkind_<Kind>, for the macros' .if tests (.L keeps them
   out of the symbol table). Each probes.S expands the table once more to
   instantiate its PROBE macro a row. */
#pragma once

#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) .equ .Lkind_##kind, number;
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
