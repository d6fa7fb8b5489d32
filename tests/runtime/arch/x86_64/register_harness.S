/* The register harness, x86-64: see harness.h for the frame's layout.
   Every register the program could hold a value in gets a pattern before the
   probe call and is stored right after it, before anything else runs: the
   frame's address waits in a thread-local while rdi holds its pattern. */
        .section .tbss,"awT",@nobits
        .p2align 3
frame_tls:    .zero 8
scratch_tls:  .zero 8
saved_sp_tls: .zero 8

        .text
        .globl  harness_call_probe
        .type   harness_call_probe, @function
harness_call_probe:
        .cfi_startproc
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $8, %rsp
        stmxcsr 0(%rsp)
        fnstcw  4(%rsp)
        movq    %rdi, %fs:frame_tls@tpoff
        movq    %rsp, %fs:saved_sp_tls@tpoff
        subq    40(%rdi), %rsp
        ldmxcsr 312(%rdi)
        fldcw   320(%rdi)
        fldl    328(%rdi)
        cmpq    $0, 32(%rdi)
        je      1f
        .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmovdqu 352+32*\i(%rdi), %ymm\i
        .endr
        jmp     2f
1:
        .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        movdqu  352+32*\i(%rdi), %xmm\i
        .endr
2:      cmpq    $2, 8(%rdi)
        jne     3f
        pushq   24(%rdi)
3:      pushq   16(%rdi)
        movq    %rsp, 48(%rdi)
        movq    0(%rdi), %rax
        movq    %rax, %fs:scratch_tls@tpoff
        movq    56+8*0(%rdi), %rax
        movq    56+8*1(%rdi), %rcx
        movq    56+8*2(%rdi), %rdx
        movq    56+8*3(%rdi), %rbx
        movq    56+8*5(%rdi), %rbp
        movq    56+8*6(%rdi), %rsi
        movq    56+8*8(%rdi), %r8
        movq    56+8*9(%rdi), %r9
        movq    56+8*10(%rdi), %r10
        movq    56+8*11(%rdi), %r11
        movq    56+8*12(%rdi), %r12
        movq    56+8*13(%rdi), %r13
        movq    56+8*14(%rdi), %r14
        movq    56+8*15(%rdi), %r15
        movq    56+8*7(%rdi), %rdi
        call    *%fs:scratch_tls@tpoff
        movq    %rax, %fs:scratch_tls@tpoff
        movq    %fs:frame_tls@tpoff, %rax
        movq    %rcx, 184+8*1(%rax)
        movq    %rdx, 184+8*2(%rax)
        movq    %rbx, 184+8*3(%rax)
        movq    %rsp, 184+8*4(%rax)
        movq    %rbp, 184+8*5(%rax)
        movq    %rsi, 184+8*6(%rax)
        movq    %rdi, 184+8*7(%rax)
        movq    %r8, 184+8*8(%rax)
        movq    %r9, 184+8*9(%rax)
        movq    %r10, 184+8*10(%rax)
        movq    %r11, 184+8*11(%rax)
        movq    %r12, 184+8*12(%rax)
        movq    %r13, 184+8*13(%rax)
        movq    %r14, 184+8*14(%rax)
        movq    %r15, 184+8*15(%rax)
        movq    %fs:scratch_tls@tpoff, %rcx
        movq    %rcx, 184+8*0(%rax)
        stmxcsr 316(%rax)
        fnstcw  322(%rax)
        fstpl   336(%rax)
        cmpq    $0, 32(%rax)
        je      4f
        .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmovdqu %ymm\i, 864+32*\i(%rax)
        .endr
        vzeroupper
        jmp     5f
4:
        .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        movdqu  %xmm\i, 864+32*\i(%rax)
        .endr
5:      movq    %fs:saved_sp_tls@tpoff, %rsp
        ldmxcsr 0(%rsp)
        fldcw   4(%rsp)
        addq    $8, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   harness_call_probe, .-harness_call_probe

/* void harness_plain_call(probe, arguments, function, destination) */
        .globl  harness_plain_call
        .type   harness_plain_call, @function
harness_plain_call:
        .cfi_startproc
        cmpq    $2, %rsi
        jne     1f
        pushq   %rcx
1:      pushq   %rdx
        call    *%rdi                   /* removes what was pushed */
        ret
        .cfi_endproc
        .size   harness_plain_call, .-harness_plain_call

        .section .note.GNU-stack,"",@progbits
