/* What the entry points' assembly knows of ThreadState and of an event's
   second word. Plain defines, so that the .S files can include it too;
   thread_state.h checks every value against the struct and the trace format
   at compile time, so a field added or moved fails the build rather than the
   trace. */
#pragma once

/* The symbols the assembly reads, named for it (the offset: i386 only). */
#define thread_state_symbol ombrel_thread_state
#define recording_symbol ombrel_recording
#define signal_return_range_symbol ombrel_signal_return_range
#define thread_state_offset_symbol ombrel_thread_state_offset
/* Windows: the TEB TLS slot that holds the thread's state (os/windows/system_native.h). */
#define thread_state_slot_symbol ombrel_thread_state_slot
/* The name filter's table and its mask (call_filter.h). */
#define filter_table_symbol ombrel_filter_table
#define filter_mask_symbol ombrel_filter_mask
#define THREAD_STATE_STRINGIFY_(name) #name
#define THREAD_STATE_STRINGIFY(name) THREAD_STATE_STRINGIFY_(name)
#define THREAD_STATE_SYMBOL_NAME THREAD_STATE_STRINGIFY(thread_state_symbol)
#define RECORDING_SYMBOL_NAME THREAD_STATE_STRINGIFY(recording_symbol)
#define SIGNAL_RETURN_RANGE_SYMBOL_NAME THREAD_STATE_STRINGIFY(signal_return_range_symbol)
#define THREAD_STATE_OFFSET_SYMBOL_NAME THREAD_STATE_STRINGIFY(thread_state_offset_symbol)
#define THREAD_STATE_SLOT_SYMBOL_NAME THREAD_STATE_STRINGIFY(thread_state_slot_symbol)
#define FILTER_TABLE_SYMBOL_NAME THREAD_STATE_STRINGIFY(filter_table_symbol)
#define FILTER_MASK_SYMBOL_NAME THREAD_STATE_STRINGIFY(filter_mask_symbol)

/* The bits of `recording` beside 1 (on): ask the name filter's table; send
   every event to the C++ paths (a depth limit or a minimum time). */
#define RECORDING_FILTERED 2
#define RECORDING_IN_CXX 4
#define RECORDING_FILTERS (RECORDING_FILTERED | RECORDING_IN_CXX)
/* The name filter's index: (u32)function * CACHE_MULTIPLIER >> FILTER_SHIFT,
   then masked (call_filter.h). */
#define FILTER_SHIFT 11

#if defined(__x86_64__)
#define THREAD_STATE_CURSOR 0
#define THREAD_STATE_LIMIT 8
#define THREAD_STATE_BUSY 24
#define THREAD_STATE_TIME_LIMIT 32
#define THREAD_STATE_FUNCTION_IDS 72
#define THREAD_STATE_ID_SCALE 8
#elif defined(__i386__) && defined(_WIN32)
/* The Windows ABI aligns 64-bit members to 8 bytes, i386 Linux to 4. */
#define THREAD_STATE_CURSOR 0
#define THREAD_STATE_LIMIT 4
#define THREAD_STATE_BUSY 12
#define THREAD_STATE_TIME_LIMIT 24
#define THREAD_STATE_FUNCTION_IDS 64
#define THREAD_STATE_ID_SCALE 4
#elif defined(__i386__)
#define THREAD_STATE_CURSOR 0
#define THREAD_STATE_LIMIT 4
#define THREAD_STATE_BUSY 12
#define THREAD_STATE_TIME_LIMIT 20
#define THREAD_STATE_FUNCTION_IDS 56
#define THREAD_STATE_ID_SCALE 4
#endif

/* The id cache: index = (u32)address * CACHE_MULTIPLIER >> CACHE_SHIFT. */
#define CACHE_SIZE 4096
#define CACHE_MULTIPLIER 0x9E3779B1
#define CACHE_SHIFT 20
#define THREAD_STATE_PAIR_FUNCTIONS (THREAD_STATE_FUNCTION_IDS + CACHE_SIZE * THREAD_STATE_ID_SCALE)
#define THREAD_STATE_PAIR_DESTINATIONS (THREAD_STATE_PAIR_FUNCTIONS + CACHE_SIZE * THREAD_STATE_ID_SCALE)
/* The pair cache: index = ((u32)function + (u32)destination * PAIR_HASH_SCALE)
   * CACHE_MULTIPLIER >> CACHE_SHIFT; the scale is one an address mode takes. */
#define PAIR_HASH_SCALE 8

/* Bit 0 of `busy` is set in every busy state, so that one bit test both
   checks and takes it. */
#define BUSY_BIT 0

/* An event is one 32-bit word: counter bits 0-15 in its low half, and in
   its high half, stored last, the valid bit, the kind and the id. */
#define EVENT_HIGH_HALF(kind) (0x8000 | (kind) << 12)

/* A Time record, which the fast path writes itself when the window ends:
   three heads (HEAD_BIT and 30 bits each) and this tail. TIME_HORIZON: the
   window's length in ticks. */
#define HEAD_BIT 0x40000000
#define HEAD_PAYLOAD_MASK 0x3fffffff
#define TIME_TAIL 0xF1000000
#define TIME_HORIZON 0x8000
