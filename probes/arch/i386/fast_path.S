/* The probes' common case, i386, expanded into each entry point by probes.S.

   Recording, the thread's own state idle, the entry not from a
   signal-return trampoline, the id cached (a function's, or for a call that
   leaves and a tail jump its function and destination's together), no Time
   record due and room in the chunk: one 4-byte event, written here with no
   call and four registers saved.
   Anything else restores them and falls through to the entry point's C++
   path, which checks everything again and also finds nested probes, stopped
   threads and the rest.

   The library is position-independent, and `recording`, the signal-return
   range and thread_state's offset from the thread pointer all need a base
   register. The entry point gets its own address with a call to the next
   instruction and a pop (processors treat that call specially and leave
   the return predictor alone) and reaches all three relative to it: no GOT
   base is formed. The offset is the GOT's, copied at load by fast_path.cpp
   (thread_state_offset). A call to a shared thunk instead costs two
   instructions more (its move and return) on every probe, recording off
   included, and measured no faster (3.0 ns per call against 3-4 recording
   off, 25-32 ns against 24-30 recording on, the same alternating runs).

   After PROBE_BASE and the three pushes here: 16(%esp) return address,
   20(%esp) the function, 24(%esp) the destination or, for the entry probe,
   the function's own return address.

   Cost (recording on, counted): 35 instructions for a one-argument probe,
   39 for the entry probe and for the two-argument ones, the branch to the
   filters' test (not taken without one) included, the call site's push
   and call on top; 7 with recording off. Once per TIME_HORIZON ticks
   the window's end costs 32 more (label 5), not a call. */
#include "../../runtime/thread_state_layout.h"

/* reg = this thread's ThreadState*, from reg = the address of PROBE_BASE's
   label. Per object format. ELF (initial-exec): the variable lies at a
   fixed offset from the thread pointer. PE: the TEB's TLS slot array at
   %fs:0xe10, at the index TlsAlloc gave (os/windows/system_native.h); the
   DLL is not position-independent (the loader applies base relocations), so
   data is reached by absolute address and PROBE_DATA ignores the base. A new
   thread's slot holds 0, not no_thread_state: the PE form tests for it and
   leaves such a thread to the C++ path (label 7 of FAST_PATH). */
#if defined(__ELF__)
#define PROBE_DATA(symbol) symbol-3b(%ecx)
.macro LOAD_THREAD_STATE reg
        movl    thread_state_offset_symbol-3b(\reg), \reg
        movl    %gs:(\reg), \reg
.endm
#elif defined(_WIN32)
#define PROBE_DATA(symbol) symbol
.macro LOAD_THREAD_STATE reg
        movl    thread_state_slot_symbol, \reg
        movl    %fs:0xe10(,\reg,4), \reg
        testl   \reg, \reg
        jz      7f
.endm
#endif

#define FUNCTION_AT 20(%esp)
#define THIRD_AT 24(%esp)

.macro SAVE register
        pushl   \register
        .cfi_adjust_cfa_offset 4
.endm
.macro RESTORE register
        popl    \register
        .cfi_adjust_cfa_offset -4
.endm

/* Saves %ecx and (ELF) makes it the address of label 3; flags: below when
   recording is off, above when a filter is set (RECORDING_FILTERS). */
.macro PROBE_BASE
        SAVE    %ecx
#if defined(__ELF__)
        call    3f
3:      popl    %ecx
#endif
        cmpl    $1, PROBE_DATA(recording_symbol)
.endm

/* %esi = the cache index of the address in %eax (hash in %esi beforehand
   for a pair); unequal flags when the cache holds another address there. */
.macro LOOKUP ids, hash
        imull   $CACHE_MULTIPLIER, \hash, %esi
        shrl    $CACHE_SHIFT, %esi
        cmpl    %eax, \ids(%ecx,%esi,4)
.endm

/* After PROBE_BASE found recording on. Falls through with every register
   but %ecx restored (%ecx is saved once more on the stack). */
.macro FAST_PATH kind, arguments
        SAVE    %eax
        SAVE    %edx
        SAVE    %esi
.if \kind == .Lkind_Enter
        /* Entered as a signal handler? A range test, exact in the recorder. */
        movl    THIRD_AT, %eax
        subl    PROBE_DATA(signal_return_range_symbol), %eax
        cmpl    PROBE_DATA(signal_return_range_symbol+4), %eax
        jbe     7f
.endif
        LOAD_THREAD_STATE %ecx
        /* Taken with one instruction: a signal handler's probe meanwhile
           sees it busy and writes a Nested record. Already busy: this probe
           interrupted one of its thread's, or the thread has no state yet
           (no_thread_state is always busy); for the C++ path. */
        btsl    $BUSY_BIT, THREAD_STATE_BUSY(%ecx)
        jc      7f
        movl    FUNCTION_AT, %eax
.if \arguments == 2
        movl    THIRD_AT, %edx
        leal    (%eax,%edx,PAIR_HASH_SCALE), %esi
        LOOKUP  THREAD_STATE_PAIR_FUNCTIONS, %esi
        jne     6f
        cmpl    %edx, THREAD_STATE_PAIR_DESTINATIONS(%ecx,%esi,4)
        jne     6f
.else
        LOOKUP  THREAD_STATE_FUNCTION_IDS, %eax
        jne     6f
.endif
        orl     $EVENT_HIGH_HALF(\kind), %esi
        rdtsc
        /* now < time_limit, as a 64-bit compare of edx:eax */
        cmpl    THREAD_STATE_TIME_LIMIT(%ecx), %eax
        sbbl    THREAD_STATE_TIME_LIMIT+4(%ecx), %edx
        jnc     5f
        /* One xadd, so that a signal handler's probe takes other words. A
           word reserved past the limit stays empty, which a reader skips.
           Records and the limit are multiples of 4: at < limit leaves room. */
        movl    $4, %edx
        xaddl   %edx, THREAD_STATE_CURSOR(%ecx)
        cmpl    THREAD_STATE_LIMIT(%ecx), %edx
        jae     6f
        /* The high half last: its valid bit makes the word an event, and
           x86 keeps stores in order. */
        movw    %ax, (%edx)
        movw    %si, 2(%edx)
8:      movl    $0, THREAD_STATE_BUSY(%ecx)
        .cfi_remember_state
        RESTORE %esi
        RESTORE %edx
        RESTORE %eax
        RESTORE %ecx
        ret     $(4 * \arguments)
        .cfi_restore_state
5:      /* The window has ended: a Time record (three heads of the counter and
           its tail) and the event, 20 bytes, written here too, since a busy
           thread needs one every TIME_HORIZON ticks. Two more registers. */
        SAVE    %edi
        SAVE    %ebx
        rdtsc
        movl    $20, %edi
        xaddl   %edi, THREAD_STATE_CURSOR(%ecx)
        addl    $16, %edi               /* the event's word */
        cmpl    THREAD_STATE_LIMIT(%ecx), %edi
        jae     4f
        movl    %eax, %ebx
        addl    $TIME_HORIZON, %ebx
        movl    %ebx, THREAD_STATE_TIME_LIMIT(%ecx)
        movl    %edx, %ebx
        adcl    $0, %ebx
        movl    %ebx, THREAD_STATE_TIME_LIMIT+4(%ecx)
        movl    %eax, %ebx
        andl    $HEAD_PAYLOAD_MASK, %ebx
        orl     $HEAD_BIT, %ebx
        movl    %ebx, -16(%edi)
        movl    %eax, %ebx
        shrdl   $30, %edx, %ebx
        andl    $HEAD_PAYLOAD_MASK, %ebx
        orl     $HEAD_BIT, %ebx
        movl    %ebx, -12(%edi)
        movl    %edx, %ebx
        shrl    $28, %ebx
        orl     $HEAD_BIT, %ebx
        movl    %ebx, -8(%edi)
        movl    $TIME_TAIL, -4(%edi)
        movw    %ax, (%edi)
        movw    %si, 2(%edi)
        .cfi_remember_state
        RESTORE %ebx
        RESTORE %edi
        jmp     8b
        .cfi_restore_state
4:      RESTORE %ebx
        RESTORE %edi
6:      movl    $0, THREAD_STATE_BUSY(%ecx)
7:      RESTORE %esi
        RESTORE %edx
        RESTORE %eax
.endm
