/* The name filter's common case, x86-64, placed by probes.S at the end of
   each entry point and reached from its start when `recording` is above 1
   (a filter bit, RECORDING_FILTERS). At entry the stack is the entry point's own:
   0(%rsp) return address, 8(%rsp) the function.

   The table (call_filter.h) holds a slot of two words per function the
   runtime resolved: the address and whether its probes are left out. A
   function left out returns here: 21 instructions, three registers saved,
   no thread state touched, no counter read. A function kept goes on to the
   fast path (label 11 of PROBE), or to the C++ path (label 16) when every
   event needs the C++ paths (RECORDING_IN_CXX) or the table does not hold
   the function yet (a module loaded after the start: the slow path resolves
   it and adds it). A handler block's probe never comes here. */

.macro NAME_FILTER arguments
10:     .cfi_def_cfa %rsp, 8
        testl   $RECORDING_FILTERED, recording_symbol(%rip)
        jz      16b
        SAVE    %rax
        SAVE    %rdx
        SAVE    %rsi
        movq    32(%rsp), %rax
        movq    filter_table_symbol(%rip), %rdx
        imull   $CACHE_MULTIPLIER, %eax, %esi
        shrl    $FILTER_SHIFT, %esi
        /* Even indices of words, two a slot: the scale of 8 reaches the
           slot's first word. */
12:     andl    filter_mask_symbol(%rip), %esi
        cmpq    %rax, (%rdx,%rsi,8)
        je      13f
        cmpq    $0, (%rdx,%rsi,8)
        je      14f
        addl    $2, %esi
        jmp     12b
13:     cmpq    $0, 8(%rdx,%rsi,8)
        jne     15f
        testl   $RECORDING_IN_CXX, recording_symbol(%rip)
        jnz     14f
        RESTORE %rsi
        RESTORE %rdx
        RESTORE %rax
        jmp     11b
14:     .cfi_def_cfa_offset 32
        RESTORE %rsi
        RESTORE %rdx
        RESTORE %rax
        jmp     16b
15:     .cfi_def_cfa_offset 32
        RESTORE %rsi
        RESTORE %rdx
        RESTORE %rax
        ret     $(8 * \arguments)
.endm
