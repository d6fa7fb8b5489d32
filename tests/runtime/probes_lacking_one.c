/* A stand-in libOmbrel110.so with six of the seven probes: the one numbered
   LACKING is left out, so that a program importing all seven cannot start. */
#define PROBE(number, name) \
  void name(void);          \
  void name(void) {}

#if LACKING != 0
PROBE(0, _CAP_Enter_Function)
#endif
#if LACKING != 1
PROBE(1, _CAP_Exit_Function)
#endif
#if LACKING != 2
PROBE(2, _CAP_Start_Profiling)
#endif
#if LACKING != 3
PROBE(3, _CAP_End_Profiling)
#endif
#if LACKING != 4
PROBE(4, _CAP_Start_Profiling_TailMerge)
#endif
#if LACKING != 5
PROBE(5, _CAP_End_Profiling_TailMergeBackStop)
#endif
#if LACKING != 6
PROBE(6, _CAP_Enter_CatchOrFinally)
#endif
