// A shared object that exports no create function: a library that can be
// opened but is no plug-in.
extern "C" __attribute__((visibility("default"))) int Bare_Version() { return 1; }
