// outputroute: how engine code reaches the process's user-message log
// (channels 0 fatal, 1 error, 2 warning, 3 information, 6 detail) without
// knowing the application frame. By default the messages reach the output
// object (quillet/base/output.h); a test may install its own entry points
// (uapp::setoutputops installs them here). While no output object exists,
// channels 0-2 go to standard error and the others to the diagnostic log's
// trace.
//
// Thread safety: print may be called from any thread; install belongs to
// start-up or a test's set-up, before the threads that print.
#pragma once

#include <stdarg.h>

class outputroute
{
  public:
    struct ops {
        void (*create)(const char *name);                          // make and publish the log
        void (*destroy)();                                         // delete it, clear its pointer
        void (*print)(int channel, const char *fmt, va_list args); // one message on a channel
        void (*setverbosity)(int n);                               // channels 0..n on, the rest off
        void (*setlevel)(int channel, int level);                  // one channel's verbosity
        void (*setchannel)(int channel, bool on);                  // one channel on or off
    };

    // Installs o (null: the output object's own entry points again).
    static void install(const ops *o);
    // The installed entry points; never null.
    static const ops *current();
    // Writes one message on a channel of the user-message log.
    static void print(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    static void printv(int channel, const char *fmt, va_list args);
};
