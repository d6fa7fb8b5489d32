/* The probes' common case, x86-64, expanded into each entry point by probes.S.

   Recording, the thread's own state idle, the entry not from a
   signal-return trampoline, the id cached (a function's, or for a call that
   leaves and a tail jump its function and destination's together), no Time
   record due and room in the chunk: one 4-byte event, written here with no
   call and four registers saved.
   Anything else restores them and falls through to the entry point's C++
   path, which checks everything again and also finds nested probes, stopped
   threads and the rest. At entry 8(%rsp) is the function, 16(%rsp) the
   destination or, for the entry probe, the function's own return address.

   Cost (recording on, counted): 33 instructions for a one-argument probe,
   37 for the entry probe and for the two-argument ones (one pair lookup,
   two compares), the branch to the filters' test (not taken without one)
   included; the call site's push and call come on top. Against the
   floor of a timestamped recorder (rdtsc and two stores, 16 instructions)
   the extra work is the state load, the busy bit, the id lookup, the time
   compare and the chunk limit. Once per TIME_HORIZON ticks the window's
   end costs 27 more (label 5), not a call. */
#include "../../runtime/thread_state_layout.h"

/* reg = this thread's ThreadState* (initial-exec: the variable's offset from
   the thread pointer is in the GOT). Per object format. */
#if defined(__ELF__)
.macro LOAD_THREAD_STATE reg
        movq    thread_state_symbol@gottpoff(%rip), \reg
        movq    %fs:(\reg), \reg
.endm
#endif

/* After the four pushes. */
#define FUNCTION_AT 40(%rsp)
#define THIRD_AT 48(%rsp)

.macro SAVE register
        pushq   \register
        .cfi_adjust_cfa_offset 8
.endm
.macro RESTORE register
        popq    \register
        .cfi_adjust_cfa_offset -8
.endm

/* %esi = the cache index of the address in %rax (hash in %esi beforehand
   for a pair); unequal flags when the cache holds another address there. */
.macro LOOKUP ids, hash
        imull   $CACHE_MULTIPLIER, \hash, %esi
        shrl    $CACHE_SHIFT, %esi
        cmpq    %rax, \ids(%rcx,%rsi,8)
.endm

.macro FAST_PATH kind, arguments
        SAVE    %rax
        SAVE    %rcx
        SAVE    %rdx
        SAVE    %rsi
        LOAD_THREAD_STATE %rcx
        /* Taken with one instruction: a signal handler's probe meanwhile
           sees it busy and writes a Nested record. Already busy: this probe
           interrupted one of its thread's, or the thread has no state yet
           (no_thread_state is always busy); for the C++ path. */
        btsl    $BUSY_BIT, THREAD_STATE_BUSY(%rcx)
        jc      7f
.if \kind == .Lkind_Enter
        /* Entered as a signal handler? A range test, exact in the recorder. */
        movq    THIRD_AT, %rax
        subq    signal_return_range_symbol(%rip), %rax
        cmpq    signal_return_range_symbol+8(%rip), %rax
        jbe     6f
.endif
        movq    FUNCTION_AT, %rax
.if \arguments == 2
        movq    THIRD_AT, %rdx
        leal    (%rax,%rdx,PAIR_HASH_SCALE), %esi
        LOOKUP  THREAD_STATE_PAIR_FUNCTIONS, %esi
        jne     6f
        cmpq    %rdx, THREAD_STATE_PAIR_DESTINATIONS(%rcx,%rsi,8)
        jne     6f
.else
        LOOKUP  THREAD_STATE_FUNCTION_IDS, %eax
        jne     6f
.endif
        orl     $EVENT_HIGH_HALF(\kind), %esi
        rdtsc
        /* now < time_limit, as a 64-bit compare of edx:eax */
        cmpl    THREAD_STATE_TIME_LIMIT(%rcx), %eax
        sbbl    THREAD_STATE_TIME_LIMIT+4(%rcx), %edx
        jnc     5f
        /* One xadd, so that a signal handler's probe takes other words. A
           word reserved past the limit stays empty, which a reader skips.
           Records and the limit are multiples of 4: at < limit leaves room. */
        movl    $4, %edx
        xaddq   %rdx, THREAD_STATE_CURSOR(%rcx)
        cmpq    THREAD_STATE_LIMIT(%rcx), %rdx
        jae     6f
        /* The high half last: its valid bit makes the word an event, and
           x86 keeps stores in order. */
        movw    %ax, (%rdx)
        movw    %si, 2(%rdx)
8:      movl    $0, THREAD_STATE_BUSY(%rcx)
        .cfi_remember_state
        RESTORE %rsi
        RESTORE %rdx
        RESTORE %rcx
        RESTORE %rax
        ret     $(8 * \arguments)
        .cfi_restore_state
5:      /* The window has ended: a Time record (three heads of the counter and
           its tail) and the event, 20 bytes, written here too, since a busy
           thread needs one every TIME_HORIZON ticks. One more register. */
        SAVE    %rdi
        rdtsc
        shlq    $32, %rdx
        orq     %rdx, %rax
        movl    $20, %edx
        xaddq   %rdx, THREAD_STATE_CURSOR(%rcx)
        addq    $16, %rdx               /* the event's word */
        cmpq    THREAD_STATE_LIMIT(%rcx), %rdx
        jae     4f
        leaq    TIME_HORIZON(%rax), %rdi
        movq    %rdi, THREAD_STATE_TIME_LIMIT(%rcx)
        movl    %eax, %edi
        andl    $HEAD_PAYLOAD_MASK, %edi
        orl     $HEAD_BIT, %edi
        movl    %edi, -16(%rdx)
        movq    %rax, %rdi
        shrq    $30, %rdi
        andl    $HEAD_PAYLOAD_MASK, %edi
        orl     $HEAD_BIT, %edi
        movl    %edi, -12(%rdx)
        movq    %rax, %rdi
        shrq    $60, %rdi
        orl     $HEAD_BIT, %edi
        movl    %edi, -8(%rdx)
        movl    $TIME_TAIL, -4(%rdx)
        movw    %ax, (%rdx)
        movw    %si, 2(%rdx)
        .cfi_remember_state
        RESTORE %rdi
        jmp     8b
        .cfi_restore_state
4:      RESTORE %rdi
6:      movl    $0, THREAD_STATE_BUSY(%rcx)
7:      RESTORE %rsi
        RESTORE %rdx
        RESTORE %rcx
        RESTORE %rax
.endm
