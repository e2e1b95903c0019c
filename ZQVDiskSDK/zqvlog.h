// The library's trace, message and error lines, written through the process's
// module logger. Every line of the library goes through these few calls, so
// that where the lines go is decided in one place; while the process has no
// module logger the library writes nothing.
#pragma once

#include "liblocal/kp_errinfo.h"

namespace zqvlog
{

// A debug line of level for module 0 from source position file:line.
void debug(const char *file, int line, int level, const char *form, ...)
    __attribute__((format(printf, 4, 5)));
// A message record of text (message 3, code 5).
void record(const char *file, int line, const char *text);
// A message record of the error object e (null ignored). The module logger
// is procedural and writes an errinfo whole; the exports hand it the one their
// REST failure became.
void record(const char *file, int line, errinfo *e);
// An error record of text (message 3, code 5).
void error(const char *file, int line, const char *text);
// An error record of the error object e (null ignored).
void error(const char *file, int line, errinfo *e);

} // namespace zqvlog
