// User messages of the file objects on the output channels.
#include "quillet/io/iooutput.h"

#include "quillet/base/debug.h"
#include "quillet/base/ustring.h"
#include "quillet/options/uflags.h"

// Formats a message once and hands it to the program's output log, or to the diagnostic log when
// there is no log or it has no print function; io_hasoutput makes the same test.
bool io_hasoutput()
{
    const uflags_outputlog *log = uflags::outputlog();
    return log != nullptr && log->printlevel != nullptr;
}

void io_print(int channel, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ustring text = ustring::sprintfva(fmt, args);
    va_end(args);
    if (const uflags_outputlog *log = uflags::outputlog(); log != nullptr && log->printlevel != nullptr) {
        log->printlevel(channel, 0, text.c_str());
        return;
    }
    // Passing the text through "%s" keeps its percent signs literal.
    if (channel <= 1)
        debug::error("%s", text.c_str());
    else if (channel == 2)
        debug::warning("%s", text.c_str());
    else
        debug::print("%s", text.c_str());
}
