// The output log's entry points, for code below the option set that reports
// to the process's user-message log.
#pragma once

#include "quillet/base/ustring.h"

// The process's user-message log as the option set needs it. The log installs
// its entry points with uflags::setoutputlog when it is created and takes them
// away (null) when it goes; while none are installed the process has no output
// log, and the messages that go there are written as the "no log" rules say.
struct uflags_outputlog {
    // Prints text as one message on channel (1 Error, 2 Warning, 3 Info) when
    // the channel's verbosity is at least level.
    void (*printlevel)(int channel, int level, const char *text);
    // The log's application name: this program's tool name for tool filters.
    ustring (*appname)();
};

// Installs log (null: none); uflags::setoutputlog is this call.
void outputlog_install(const uflags_outputlog *log);
// The installed entry points, or null.
const uflags_outputlog *outputlog_current();
