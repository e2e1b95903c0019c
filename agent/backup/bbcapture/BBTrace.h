// The debug-line guard of block-based capture and the image builders: a line
// of level L is written when Debug is at least L or bit 2^(L-1) of KpTrace is
// set; a line of level 0 whenever Debug is at least 0.
#pragma once

#include "liblocal/debug.h"

// True when a debug line of level is to be written.
inline bool bb_trace_on(int level)
{
    return level <= 0 ? Debug >= 0 : KP_DEBUG_ON(level);
}

#define BB_TRACE(level, ...)                                                                                 \
    do {                                                                                                     \
        if (bb_trace_on(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)
