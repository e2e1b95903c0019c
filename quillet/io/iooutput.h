// User messages of the file objects: a line on one of the process's output
// channels (0 FATAL, 1 Error, 2 Warning, 3 Info, up to 7) when the program has
// an output log, else on the diagnostic log (errors and fatal lines as
// errors, warnings as warnings, the rest as trace lines).
//
// Thread safety: any thread.
#pragma once

#include <stdarg.h>

// Prints the formatted text on channel.
void io_print(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// True when the program has an output log.
bool io_hasoutput();
