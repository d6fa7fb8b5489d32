// Defines one probe with an empty body under its unmangled C name.
extern "C" void _CAP_Enter_Function() {}
