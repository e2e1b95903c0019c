// The route to the user-message log: the output object's entry points unless
// a test installs its own.

#include "quillet/base/outputroute.h"

#include "quillet/base/debug.h"
#include "quillet/base/output.h"

#include <atomic>
#include <stdio.h>

namespace
{

// Messages while the process has no output object: channels 0-2 to
// standard error, the others to the diagnostic log's trace.
void unloggedprint(int channel, const char *fmt, va_list args)
{
    if (channel <= 2) {
        va_list copy;
        // vfprintf uses up the list it is given, so it works on a copy and args stays readable for
        // the caller.
        va_copy(copy, args);
        vfprintf(stderr, fmt, copy);
        va_end(copy);
        fputc('\n', stderr);
    } else {
        debug::printv(fmt, args);
    }
}

void outputcreate(const char *name)
{
    // The new object is built and published first; only then is the pointer that setglobal returns
    // deleted.
    delete output::setglobal(new output(name));
}
void outputdestroy()
{
    delete output::setglobal(nullptr);
}
void outputprintop(int channel, const char *fmt, va_list args)
{
    if (output *o = output::global()) o->vmessage(channel, 1, true, false, fmt, args);
    else unloggedprint(channel, fmt, args);
}
void outputsetverbosity(int n)
{
    // Without an output object the setting is dropped, not kept for one created later.
    if (output *o = output::global()) o->setverbosity(n);
}
void outputsetlevel(int channel, int level)
{
    if (output *o = output::global()) o->setlevel(channel, level);
}
void outputsetchannel(int channel, bool on)
{
    output *o = output::global();
    if (o == nullptr) return;
    // Turning a channel on only lifts a level below 1, so a channel already at 3 stays at 3.
    if (!on) o->disable(channel);
    else if (o->level(channel) < 1) o->setlevel(channel, 1);
}
const outputroute::ops builtinoutput = {outputcreate,       outputdestroy,  outputprintop,
                                        outputsetverbosity, outputsetlevel, outputsetchannel};

// Starts at the built-in table, so current gives a usable pointer even before the first install.
std::atomic<const outputroute::ops *> installed{&builtinoutput};

}

void outputroute::install(const ops *o)
{
    // Only the pointer is kept, so a table passed in must outlive its use here.
    installed.store(o != nullptr ? o : &builtinoutput);
}

const outputroute::ops *outputroute::current()
{
    return installed.load();
}

void outputroute::printv(int channel, const char *fmt, va_list args)
{
    // A single load makes the null tests and the call use the same table, even if install runs in
    // between.
    const ops *o = installed.load();
    if (o != nullptr && o->print != nullptr) {
        o->print(channel, fmt, args);
        return;
    }
    unloggedprint(channel, fmt, args);
}

void outputroute::print(int channel, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printv(channel, fmt, ap);
    va_end(ap);
}
