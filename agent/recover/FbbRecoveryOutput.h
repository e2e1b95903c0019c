// The output lines of the file-based recovery: the engine's error, warning
// and information channels (1, 2, 3, and 6 for details) and trace lines
// that appear only with debug output on.
#pragma once

#include "quillet/base/debug.h"
#include "quillet/base/output.h"

#define FBB_PRINT(channel, ...)                                                                              \
    do {                                                                                                     \
        if (output *fbbOut = output::global()) fbbOut->print(channel, __VA_ARGS__);                          \
    } while (0)

#define FBB_TRACE(...) debug::print(__VA_ARGS__)
