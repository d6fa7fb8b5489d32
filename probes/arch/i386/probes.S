/* The seven probe entry points, i386.

   At entry: 0(%esp) return address, 4(%esp) function address, and for
   _CAP_Start_Profiling and _CAP_Start_Profiling_TailMerge 8(%esp) the
   destination. The stack may have any alignment. The probe removes its
   arguments (ret $4 or ret $8).

   eax, ecx, edx, ebx, esi, edi and ebp come back unchanged: the program keeps
   values in eax, ecx and edx live across a probe, so those three, which a C
   call may change, are saved here; the C++ recorder keeps ebx, esi, edi and
   ebp by the ABI. The flags may change.

   The common case is fast_path.S, in assembly, before any of this. The
   rest goes to the C++ fast path, compiled for general registers only, so
   that it needs no x87 or vector state saved. When that asks for the slow
   path, slow_path_trampoline
   saves that state too (XSAVE, or FXSAVE without it), puts the x87 and SSE
   control state in the ABI's default, and only then runs ordinary C++.
   The recorder takes cdecl arguments on a 16-byte aligned stack.

   The same file serves ELF (libOmbrel110.so) and COFF (Ombrel110.dll): C
   names go through SYMBOL(), which adds the object format's decoration. */
#include "../asm_macros.h"
#include "../probe_kinds_asm.h"
#include "fast_path.S"
#include "name_filter.S"

        .text

/* void slow_path_trampoline(kind, function, destination), cdecl */
LOCAL_FUNCTION_BEGIN(SYMBOL(ombrel_slow_path_trampoline))
        pushl   %ebp
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %ebp, 0
        movl    %esp, %ebp
        .cfi_def_cfa_register %ebp
        pushl   %esi                    /* holds the save area's size and form */
        .cfi_rel_offset %esi, -4
        subl    $12, %esp
        andl    $-16, %esp
        call    SYMBOL(ombrel_save_area_size)
        movl    %eax, %esi
        andl    $0x7fffffff, %eax
        subl    %eax, %esp
        andl    $-64, %esp              /* XSAVE needs 64-byte alignment */
        /* XRSTOR faults unless the reserved part of the XSAVE header is zero,
           and XSAVE writes only its first field. */
        xorl    %eax, %eax
        movl    $16, %ecx
0:      movl    %eax, 508(%esp,%ecx,4)
        decl    %ecx
        jnz     0b
        testl   %esi, %esi
        js      1f
        movl    $-1, %eax               /* every state component XCR0 enables */
        movl    $-1, %edx
        xsave   (%esp)
        jmp     2f
1:      fxsave  (%esp)
2:      /* The program may leave values on the x87 stack and any rounding
           mode; C++ expects an empty stack and the default control words. */
        fninit
        subl    $16, %esp
        movl    $0x1f80, (%esp)
        ldmxcsr (%esp)
        movl    8(%ebp), %eax
        movl    %eax, (%esp)
        movl    12(%ebp), %eax
        movl    %eax, 4(%esp)
        movl    16(%ebp), %eax
        movl    %eax, 8(%esp)
        call    SYMBOL(ombrel_slow_path)
        addl    $16, %esp
        testl   %esi, %esi
        js      3f
        movl    $-1, %eax
        movl    $-1, %edx
        xrstor  (%esp)
        jmp     4f
3:      fxrstor (%esp)
4:      leal    -4(%ebp), %esp
        popl    %esi
        popl    %ebp
        .cfi_def_cfa %esp, 4
        ret
FUNCTION_END(SYMBOL(ombrel_slow_path_trampoline))

/* The third argument of the recorder: the destination for the two-argument
   probes; for the entry probe its function's own return address, 12(%ebp),
   which tells an entry from a signal-return trampoline; for a handler block's
   probe the probe's return address, 4(%ebp), where the recorder starts
   counting the function's activations. */
.macro THIRD_ARGUMENT kind, arguments
.if \arguments == 2
        pushl   12(%ebp)
.elseif \kind == .Lkind_Enter
        pushl   12(%ebp)
.elseif \kind == .Lkind_CatchOrFinally
        pushl   4(%ebp)
.else
        pushl   $0
.endif
.endm

/* One entry point: kind is the recorder's probe kind, arguments 1 or 2. With
   recording off it costs PROBE_BASE, a branch, a pop and the return. A
   handler block's probe (CatchOrFinally) is rare and unwinds the
   stack: it goes to the slow path at once. */
.macro PROBE name, kind, arguments
FUNCTION_BEGIN(\name)
        PROBE_BASE
        jae     0f
        RESTORE %ecx
        ret     $(4 * \arguments)
        .cfi_adjust_cfa_offset 4
0:
.if \kind != .Lkind_CatchOrFinally
        /* A filter set: its test (name_filter.S) before the fast path, on
           PROBE_BASE's flags. One branch not taken when none is. */
        ja      10f
11:     FAST_PATH \kind, \arguments
.endif
16:     RESTORE %ecx
        pushl   %ebp
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %ebp, 0
        movl    %esp, %ebp
        .cfi_def_cfa_register %ebp
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        andl    $-16, %esp
        subl    $4, %esp                /* with three pushes: aligned at the call */
        THIRD_ARGUMENT \kind, \arguments
        pushl   8(%ebp)
        pushl   $\kind
.if \kind != .Lkind_CatchOrFinally
        call    SYMBOL(ombrel_fast_path)
        testl   %eax, %eax
        jnz     2f
.else
        jmp     2f
.endif
1:      leal    -12(%ebp), %esp
        popl    %edx
        popl    %ecx
        popl    %eax
        popl    %ebp
        .cfi_def_cfa %esp, 4
        ret     $(4 * \arguments)
        .cfi_def_cfa %ebp, 8
2:      call    SYMBOL(ombrel_slow_path_trampoline)   /* the same three arguments */
        jmp     1b
.if \kind != .Lkind_CatchOrFinally
        NAME_FILTER \arguments
.endif
FUNCTION_END(\name)
.endm

/* One entry point a row of the table. */
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) \
        PROBE SYMBOL(probe), number, arguments
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND

/* void probe_loop(entry, arguments, count, function, destination), cdecl:
   calls the entry point count times the way the program does, so that the
   runtime can time what a probe costs it. The probe keeps every register, so
   the loop's survive it. */
LOCAL_FUNCTION_BEGIN(SYMBOL(ombrel_probe_loop))
        pushl   %ebx
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %ebx, 0
        pushl   %esi
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %esi, 0
        pushl   %edi
        .cfi_adjust_cfa_offset 4
        .cfi_rel_offset %edi, 0
        movl    16(%esp), %ebx          /* entry */
        movl    20(%esp), %eax          /* arguments */
        movl    24(%esp), %ecx          /* count */
        movl    28(%esp), %esi          /* function */
        movl    32(%esp), %edi          /* destination */
        testl   %ecx, %ecx
        jz      3f
        cmpl    $2, %eax
        jne     2f
1:      pushl   %edi
        .cfi_adjust_cfa_offset 4
        pushl   %esi
        .cfi_adjust_cfa_offset 4
        call    *%ebx                   /* removes both arguments */
        .cfi_adjust_cfa_offset -8
        decl    %ecx
        jnz     1b
        jmp     3f
2:      pushl   %esi
        .cfi_adjust_cfa_offset 4
        call    *%ebx
        .cfi_adjust_cfa_offset -4
        decl    %ecx
        jnz     2b
3:      popl    %edi
        .cfi_adjust_cfa_offset -4
        .cfi_restore %edi
        popl    %esi
        .cfi_adjust_cfa_offset -4
        .cfi_restore %esi
        popl    %ebx
        .cfi_adjust_cfa_offset -4
        .cfi_restore %ebx
        ret
FUNCTION_END(SYMBOL(ombrel_probe_loop))

NO_EXECUTABLE_STACK
