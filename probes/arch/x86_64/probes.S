/* The seven probe entry points, x86-64.

   At entry: 0(%rsp) return address, 8(%rsp) function address, and for
   _CAP_Start_Profiling and _CAP_Start_Profiling_TailMerge 16(%rsp) the
   destination. The stack may have any alignment. The probe removes its
   arguments (ret $8 or ret $16).

   All sixteen general registers come back unchanged: the program keeps values
   in rax, rcx, rdx and the others live across a probe, so the nine registers a
   C call may change are saved here; the C++ recorder keeps rbx, rbp and
   r12-r15 by the ABI. The flags may change.

   The common case is fast_path.S, in assembly, before any of this. The
   rest goes to the C++ fast path, compiled for general registers only, so
   that it needs no x87 or vector state saved. When that asks for the slow
   path, slow_path_trampoline
   saves that state too (XSAVE, or FXSAVE without it), puts the x87 and SSE
   control state in the ABI's default, and only then runs ordinary C++. */
#include "../asm_macros.h"
#include "../probe_kinds_asm.h"
#include "fast_path.S"
#include "name_filter.S"

        .text

/* void slow_path_trampoline(kind %edi, function %rsi, destination %rdx) */
LOCAL_FUNCTION_BEGIN(ombrel_slow_path_trampoline)
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbp, 0
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        /* The arguments wait in callee-saved registers across two calls. */
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        .cfi_rel_offset %r12, -8
        .cfi_rel_offset %r13, -16
        .cfi_rel_offset %r14, -24
        .cfi_rel_offset %r15, -32
        movl    %edi, %r12d
        movq    %rsi, %r13
        movq    %rdx, %r14
        call    ombrel_save_area_size
        movl    %eax, %r15d
        andl    $0x7fffffff, %eax
        subq    %rax, %rsp
        andq    $-64, %rsp              /* XSAVE needs 64-byte alignment */
        /* XRSTOR faults unless the reserved part of the XSAVE header is zero,
           and XSAVE writes only its first field. */
        xorl    %eax, %eax
        movq    %rax, 512(%rsp)
        movq    %rax, 520(%rsp)
        movq    %rax, 528(%rsp)
        movq    %rax, 536(%rsp)
        movq    %rax, 544(%rsp)
        movq    %rax, 552(%rsp)
        movq    %rax, 560(%rsp)
        movq    %rax, 568(%rsp)
        testl   %r15d, %r15d
        js      1f
        movl    $-1, %eax               /* every state component XCR0 enables */
        movl    $-1, %edx
        xsave   (%rsp)
        jmp     2f
1:      fxsave  (%rsp)
2:      /* The program may leave values on the x87 stack and any rounding
           mode; C++ expects an empty stack and the default control words. */
        fninit
        subq    $16, %rsp
        movl    $0x1f80, (%rsp)
        ldmxcsr (%rsp)
        addq    $16, %rsp
        movl    %r12d, %edi
        movq    %r13, %rsi
        movq    %r14, %rdx
        call    ombrel_slow_path
        testl   %r15d, %r15d
        js      3f
        movl    $-1, %eax
        movl    $-1, %edx
        xrstor  (%rsp)
        jmp     4f
3:      fxrstor (%rsp)
4:      leaq    -32(%rbp), %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        .cfi_def_cfa %rsp, 8
        ret
FUNCTION_END(ombrel_slow_path_trampoline)

/* The third argument of the recorder: the destination for the two-argument
   probes; for the entry probe its function's own return address, 24(%rbp),
   which tells an entry from a signal-return trampoline; for a handler block's
   probe the probe's return address, 8(%rbp), where the recorder starts
   counting the function's activations. */
.macro THIRD_ARGUMENT kind, arguments
.if \arguments == 2
        movq    24(%rbp), %rdx
.elseif \kind == .Lkind_Enter
        movq    24(%rbp), %rdx
.elseif \kind == .Lkind_CatchOrFinally
        movq    8(%rbp), %rdx
.else
        xorl    %edx, %edx
.endif
.endm

/* One entry point: kind is the recorder's probe kind, arguments 1 or 2. With
   recording off it costs a compare with memory, a branch and the return. A
   handler block's probe (CatchOrFinally) is rare and unwinds the
   stack: it goes to the slow path at once. */
.macro PROBE name, kind, arguments
FUNCTION_BEGIN(\name)
        /* 0 off, 1 on, above 1 on with a filter (RECORDING_FILTERS). */
        cmpl    $1, recording_symbol(%rip)
        jae     0f
        ret     $(8 * \arguments)
0:
.if \kind != .Lkind_CatchOrFinally
        /* A filter set: its test (name_filter.S) before the fast path, on
           the same compare's flags. One branch not taken when none is. */
        ja      10f
11:     FAST_PATH \kind, \arguments
.endif
16:     pushq   %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbp, 0
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        pushq   %rax
        pushq   %rcx
        pushq   %rdx
        pushq   %rsi
        pushq   %rdi
        pushq   %r8
        pushq   %r9
        pushq   %r10
        pushq   %r11
        andq    $-16, %rsp              /* the ABI's alignment at a call */
.if \kind != .Lkind_CatchOrFinally
        movl    $\kind, %edi
        movq    16(%rbp), %rsi
        THIRD_ARGUMENT \kind, \arguments
        call    ombrel_fast_path
        testl   %eax, %eax
        jnz     2f
.else
        jmp     2f
.endif
1:      leaq    -72(%rbp), %rsp
        popq    %r11
        popq    %r10
        popq    %r9
        popq    %r8
        popq    %rdi
        popq    %rsi
        popq    %rdx
        popq    %rcx
        popq    %rax
        popq    %rbp
        .cfi_def_cfa %rsp, 8
        ret     $(8 * \arguments)
        .cfi_def_cfa %rbp, 16
2:      movl    $\kind, %edi
        movq    16(%rbp), %rsi
        THIRD_ARGUMENT \kind, \arguments
        call    ombrel_slow_path_trampoline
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

/* void probe_loop(entry %rdi, arguments %rsi, count %rdx, function %rcx,
   destination %r8): calls the entry point count times the way the program
   does, so that the runtime can time what a probe costs it. The probe keeps
   every register, so the loop's survive it. */
LOCAL_FUNCTION_BEGIN(ombrel_probe_loop)
        testq   %rdx, %rdx
        jz      3f
        cmpq    $2, %rsi
        jne     2f
1:      pushq   %r8
        .cfi_adjust_cfa_offset 8
        pushq   %rcx
        .cfi_adjust_cfa_offset 8
        call    *%rdi                   /* removes both arguments */
        .cfi_adjust_cfa_offset -16
        decq    %rdx
        jnz     1b
        ret
2:      pushq   %rcx
        .cfi_adjust_cfa_offset 8
        call    *%rdi
        .cfi_adjust_cfa_offset -8
        decq    %rdx
        jnz     2b
3:      ret
FUNCTION_END(ombrel_probe_loop)

NO_EXECUTABLE_STACK
