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
/* Windows: the TEB TLS slot that holds the thread's state (system_windows.h). */
#define thread_state_slot_symbol ombrel_thread_state_slot
#define THREAD_STATE_STRINGIFY_(name) #name
#define THREAD_STATE_STRINGIFY(name) THREAD_STATE_STRINGIFY_(name)
#define THREAD_STATE_SYMBOL_NAME THREAD_STATE_STRINGIFY(thread_state_symbol)
#define RECORDING_SYMBOL_NAME THREAD_STATE_STRINGIFY(recording_symbol)
#define SIGNAL_RETURN_RANGE_SYMBOL_NAME THREAD_STATE_STRINGIFY(signal_return_range_symbol)
#define THREAD_STATE_OFFSET_SYMBOL_NAME THREAD_STATE_STRINGIFY(thread_state_offset_symbol)
#define THREAD_STATE_SLOT_SYMBOL_NAME THREAD_STATE_STRINGIFY(thread_state_slot_symbol)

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
#define THREAD_STATE_DESTINATION_IDS (THREAD_STATE_FUNCTION_IDS + CACHE_SIZE * THREAD_STATE_ID_SCALE)

/* Bit 0 of `busy` is set in every busy state, so that one bit test both
   checks and takes it. */
#define BUSY_BIT 0

/* An event's word1: valid bit, kind, function id, destination id (the
   destination's cache index plus CACHE_SIZE). */
#define EVENT_WORD1(kind) (0x80000000 | (kind) << 28)
#define EVENT_FUNCTION_ID_SHIFT 14
