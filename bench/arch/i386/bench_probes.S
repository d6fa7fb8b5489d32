/* Benchmark helpers, i386: see the x86-64 file. The floor's 16-byte record
   is the counter, the function address and the destination (or 0), four
   4-byte stores into a thread-local ring. */
        .section .tbss,"awT",@nobits
        .p2align 6
ring:   .zero 65536
ring_at: .zero 4

        .text
/* void bench_loop(probe, arguments, count, function, destination), cdecl */
        .globl  bench_loop
        .type   bench_loop, @function
bench_loop:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %ebx          /* probe */
        movl    28(%esp), %esi          /* count */
        movl    32(%esp), %edi          /* function */
        movl    36(%esp), %ebp          /* destination */
        testl   %esi, %esi
        jz      3f
        cmpl    $2, 24(%esp)
        je      2f
1:      pushl   %edi
        call    *%ebx
        decl    %esi
        jnz     1b
        jmp     3f
2:      pushl   %ebp
        pushl   %edi
        call    *%ebx
        decl    %esi
        jnz     2b
3:      popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   bench_loop, .-bench_loop

        .globl  floor_empty_1
        .type   floor_empty_1, @function
floor_empty_1:
        ret     $4
        .size   floor_empty_1, .-floor_empty_1

        .globl  floor_empty_2
        .type   floor_empty_2, @function
floor_empty_2:
        ret     $8
        .size   floor_empty_2, .-floor_empty_2

.macro RECORDER name, arguments
        .globl  \name
        .type   \name, @function
\name:
        pushl   %eax
        pushl   %edx
        pushl   %ecx
        rdtsc
        movl    %gs:ring_at@ntpoff, %ecx
        andl    $65535 & -16, %ecx
        movl    %eax, %gs:ring@ntpoff(%ecx)
        movl    %edx, %gs:ring@ntpoff+4(%ecx)
        movl    16(%esp), %eax
        movl    %eax, %gs:ring@ntpoff+8(%ecx)
.if \arguments == 2
        movl    20(%esp), %eax
.else
        xorl    %eax, %eax
.endif
        movl    %eax, %gs:ring@ntpoff+12(%ecx)
        addl    $16, %ecx
        movl    %ecx, %gs:ring_at@ntpoff
        popl    %ecx
        popl    %edx
        popl    %eax
        ret     $(4 * \arguments)
        .size   \name, .-\name
.endm
        RECORDER floor_recorder_1, 1
        RECORDER floor_recorder_2, 2

        .section .note.GNU-stack,"",@progbits
