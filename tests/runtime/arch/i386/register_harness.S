/* The register harness, i386, for ELF and COFF (asm_macros.h): see
   harness.h for the frame's layout (the low half of each 8-byte field).
   Every register gets a pattern before the probe call and is stored right
   after it, before anything else runs: the frame's address waits in a
   thread word (THREAD_WORD) while eax holds its pattern. On Windows those
   words are the process's, so one thread calls at a time there
   (tests/windows/register_check.cpp). */
#include "asm_macros.h"

        THREAD_WORDS_SECTION
        .p2align 2
frame_tls:    .zero 4
scratch_tls:  .zero 4
saved_sp_tls: .zero 4

        .text
FUNCTION_BEGIN(SYMBOL(harness_call_probe))
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        subl    $8, %esp
        stmxcsr 0(%esp)
        fnstcw  4(%esp)
        movl    28(%esp), %eax
        movl    %eax, THREAD_WORD(frame_tls)
        movl    %esp, THREAD_WORD(saved_sp_tls)
        subl    40(%eax), %esp
        ldmxcsr 312(%eax)
        fldcw   320(%eax)
        fldl    328(%eax)
        cmpl    $0, 32(%eax)
        je      1f
        .irp i, 0,1,2,3,4,5,6,7
        vmovdqu 352+32*\i(%eax), %ymm\i
        .endr
        jmp     2f
1:
        .irp i, 0,1,2,3,4,5,6,7
        movdqu  352+32*\i(%eax), %xmm\i
        .endr
2:      cmpl    $2, 8(%eax)
        jne     3f
        pushl   24(%eax)
3:      pushl   16(%eax)
        movl    %esp, 48(%eax)
        movl    0(%eax), %ecx
        movl    %ecx, THREAD_WORD(scratch_tls)
        movl    56+8*1(%eax), %ecx
        movl    56+8*2(%eax), %edx
        movl    56+8*3(%eax), %ebx
        movl    56+8*5(%eax), %ebp
        movl    56+8*6(%eax), %esi
        movl    56+8*7(%eax), %edi
        movl    56+8*0(%eax), %eax
        call    *THREAD_WORD(scratch_tls)
        movl    %eax, THREAD_WORD(scratch_tls)
        movl    THREAD_WORD(frame_tls), %eax
        movl    %ecx, 184+8*1(%eax)
        movl    %edx, 184+8*2(%eax)
        movl    %ebx, 184+8*3(%eax)
        movl    %esp, 184+8*4(%eax)
        movl    %ebp, 184+8*5(%eax)
        movl    %esi, 184+8*6(%eax)
        movl    %edi, 184+8*7(%eax)
        movl    THREAD_WORD(scratch_tls), %ecx
        movl    %ecx, 184+8*0(%eax)
        stmxcsr 316(%eax)
        fnstcw  322(%eax)
        fstpl   336(%eax)
        cmpl    $0, 32(%eax)
        je      4f
        .irp i, 0,1,2,3,4,5,6,7
        vmovdqu %ymm\i, 864+32*\i(%eax)
        .endr
        vzeroupper
        jmp     5f
4:
        .irp i, 0,1,2,3,4,5,6,7
        movdqu  %xmm\i, 864+32*\i(%eax)
        .endr
5:      movl    THREAD_WORD(saved_sp_tls), %esp
        ldmxcsr 0(%esp)
        fldcw   4(%esp)
        addl    $8, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
FUNCTION_END(SYMBOL(harness_call_probe))

/* void harness_plain_call(probe, arguments, function, destination), cdecl */
FUNCTION_BEGIN(SYMBOL(harness_plain_call))
        movl    4(%esp), %eax
        cmpl    $2, 8(%esp)
        jne     1f
        pushl   16(%esp)
        pushl   16(%esp)                /* the function, now 4 bytes further up */
        jmp     2f
1:      pushl   12(%esp)
2:      call    *%eax                   /* removes what was pushed */
        ret
FUNCTION_END(SYMBOL(harness_plain_call))

NO_EXECUTABLE_STACK
