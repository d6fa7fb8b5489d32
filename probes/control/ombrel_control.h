/* Start, stop and mark a recording from the program itself.

     #include <ombrel_control.h>      link with -lombrel_control
     ombrel_stop();                   nothing recorded from here ...
     ombrel_start();                  ... to here
     ombrel_mark("phase 2");          a mark in the trace, at this moment

   The calls do nothing when the program runs without the runtime or with
   recording off, and cost a few hundred nanoseconds each (a lock, a log
   entry); they are safe from any thread, not from a signal handler. A mark
   keeps its first 40 bytes; the trace holds 256 entries (starts, stops and
   marks together) and counts those that found no room. Stopping is
   process-wide: every thread's probes record nothing until the next start
   (or the toggle signal, or the time window, start it again; docs/recording.md). */
#ifndef OMBREL_CONTROL_H
#define OMBREL_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

void ombrel_start(void);
void ombrel_stop(void);
void ombrel_mark(const char* text);

#ifdef __cplusplus
}
#endif

#endif
