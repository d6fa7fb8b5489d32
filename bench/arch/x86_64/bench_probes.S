/* Benchmark helpers, x86-64.

   bench_loop calls a probe `count` times with its arguments pushed, the way
   a probe site does. The floors are probes of the same shape for comparison:
   floor_empty_N only removes its arguments; floor_recorder_N does the least a
   timestamped recorder can: one rdtsc and one 16-byte record (counter and
   function address, two 8-byte stores: a single 16-byte store would need a
   vector register, which a probe must then save) into a thread-local ring,
   keeping every register it uses as a probe must. */
        .section .tbss,"awT",@nobits
        .p2align 6
ring:   .zero 65536
ring_at: .zero 8

        .text
/* void bench_loop(probe, arguments, count, function, destination) */
        .globl  bench_loop
        .type   bench_loop, @function
bench_loop:
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %rbx
        movq    %rdi, %r12
        movq    %rdx, %r13
        movq    %rcx, %r14
        movq    %r8, %r15
        testq   %r13, %r13
        jz      3f
        cmpq    $2, %rsi
        je      2f
1:      pushq   %r14
        call    *%r12
        decq    %r13
        jnz     1b
        jmp     3f
2:      pushq   %r15
        pushq   %r14
        call    *%r12
        decq    %r13
        jnz     2b
3:      popq    %rbx
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        ret
        .size   bench_loop, .-bench_loop

        .globl  floor_empty_1
        .type   floor_empty_1, @function
floor_empty_1:
        ret     $8
        .size   floor_empty_1, .-floor_empty_1

        .globl  floor_empty_2
        .type   floor_empty_2, @function
floor_empty_2:
        ret     $16
        .size   floor_empty_2, .-floor_empty_2

.macro RECORDER name, arguments
        .globl  \name
        .type   \name, @function
\name:
        pushq   %rax
        pushq   %rdx
        pushq   %rcx
        rdtsc
        shlq    $32, %rdx
        orq     %rdx, %rax
        movq    %fs:ring_at@tpoff, %rcx
        andq    $65535 & -16, %rcx
        movq    %rax, %fs:ring@tpoff(%rcx)
        movq    32(%rsp), %rax
        movq    %rax, %fs:ring@tpoff+8(%rcx)
        addq    $16, %rcx
        movq    %rcx, %fs:ring_at@tpoff
        popq    %rcx
        popq    %rdx
        popq    %rax
        ret     $(8 * \arguments)
        .size   \name, .-\name
.endm
        RECORDER floor_recorder_1, 1
        RECORDER floor_recorder_2, 2

        .section .note.GNU-stack,"",@progbits
