/* The name filter's common case, i386, placed by probes.S at the end of
   each entry point and reached from its start when `recording` is above 1
   (a filter bit, RECORDING_FILTERS). At entry PROBE_BASE has run: %ecx saved and (ELF)
   the base of PROBE_DATA; 4(%esp) return address, 8(%esp) the function.

   The table (call_filter.h) holds a slot of two words per function the
   runtime resolved: the address and whether its probes are left out. A
   function left out returns here: 22 instructions past PROBE_BASE, three
   more registers saved, no thread state touched, no counter read. A
   function kept goes on to the fast path (label 11 of PROBE), or to the C++
   path (label 16) when every event needs the C++ paths (RECORDING_IN_CXX)
   or the table does not hold the function yet (a module loaded after the
   start: the slow path resolves it and adds it). A handler block's probe
   never comes here. */

.macro NAME_FILTER arguments
10:     .cfi_def_cfa %esp, 8
        testl   $RECORDING_FILTERED, PROBE_DATA(recording_symbol)
        jz      16b
        SAVE    %eax
        SAVE    %edx
        SAVE    %esi
        movl    20(%esp), %eax
        movl    PROBE_DATA(filter_table_symbol), %edx
        imull   $CACHE_MULTIPLIER, %eax, %esi
        shrl    $FILTER_SHIFT, %esi
        /* Even indices of words, two a slot: the scale of 4 reaches the
           slot's first word. */
12:     andl    PROBE_DATA(filter_mask_symbol), %esi
        cmpl    %eax, (%edx,%esi,4)
        je      13f
        cmpl    $0, (%edx,%esi,4)
        je      14f
        addl    $2, %esi
        jmp     12b
13:     cmpl    $0, 4(%edx,%esi,4)
        jne     15f
        testl   $RECORDING_IN_CXX, PROBE_DATA(recording_symbol)
        jnz     14f
        RESTORE %esi
        RESTORE %edx
        RESTORE %eax
        jmp     11b
14:     .cfi_def_cfa_offset 20
        RESTORE %esi
        RESTORE %edx
        RESTORE %eax
        jmp     16b
15:     .cfi_def_cfa_offset 20
        RESTORE %esi
        RESTORE %edx
        RESTORE %eax
        RESTORE %ecx
        ret     $(4 * \arguments)
.endm
