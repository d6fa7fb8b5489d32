/* The register harness, i386 COFF (Windows): the Linux one
   (tests/runtime/arch/i386/register_harness.S) with C names decorated and
   its three thread-locals as plain variables, so one call at a time in the
   process (register_check.cpp calls from one thread after another). See
   harness.h for the frame's layout (the low half of each 8-byte field).
   Every register gets a pattern before the probe call and is stored right
   after it, before anything else runs: the frame's address waits in memory
   while eax holds its pattern. */
        .bss
        .p2align 2
frame_tls:    .space 4
scratch_tls:  .space 4
saved_sp_tls: .space 4

        .text
        .globl  _harness_call_probe
        .def    _harness_call_probe; .scl 2; .type 32; .endef
_harness_call_probe:
        .cfi_startproc
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        subl    $8, %esp
        stmxcsr 0(%esp)
        fnstcw  4(%esp)
        movl    28(%esp), %eax
        movl    %eax, frame_tls
        movl    %esp, saved_sp_tls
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
        movl    %ecx, scratch_tls
        movl    56+8*1(%eax), %ecx
        movl    56+8*2(%eax), %edx
        movl    56+8*3(%eax), %ebx
        movl    56+8*5(%eax), %ebp
        movl    56+8*6(%eax), %esi
        movl    56+8*7(%eax), %edi
        movl    56+8*0(%eax), %eax
        call    *scratch_tls
        movl    %eax, scratch_tls
        movl    frame_tls, %eax
        movl    %ecx, 184+8*1(%eax)
        movl    %edx, 184+8*2(%eax)
        movl    %ebx, 184+8*3(%eax)
        movl    %esp, 184+8*4(%eax)
        movl    %ebp, 184+8*5(%eax)
        movl    %esi, 184+8*6(%eax)
        movl    %edi, 184+8*7(%eax)
        movl    scratch_tls, %ecx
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
5:      movl    saved_sp_tls, %esp
        ldmxcsr 0(%esp)
        fldcw   4(%esp)
        addl    $8, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .cfi_endproc

/* void harness_plain_call(probe, arguments, function, destination), cdecl */
        .globl  _harness_plain_call
        .def    _harness_plain_call; .scl 2; .type 32; .endef
_harness_plain_call:
        .cfi_startproc
        movl    4(%esp), %eax
        cmpl    $2, 8(%esp)
        jne     1f
        pushl   16(%esp)
        pushl   16(%esp)                /* the function, now 4 bytes further up */
        jmp     2f
1:      pushl   12(%esp)
2:      call    *%eax                   /* removes what was pushed */
        ret
        .cfi_endproc
