// A reference to each of the seven probes from the program's own data, so
// that the loader must bind all seven before the program starts: a missing
// library or name stops it at load time. The program never reads the table.
#include "probes/probes.h"

namespace {
using Probe = void (*)();
}

extern "C" __attribute__((used)) Probe const ombrel_probe_imports[] = {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) &probe,
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
};
