// The process-wide debug slots x00..x31: 32 signed 32-bit values, 0 at process
// start, each bound to the option of its name. Single bits switch traces and a
// few behaviours of many engine classes; each class names the bits it reads.
//
// Thread safety: the option parser writes them on the main thread before other
// threads start; afterwards they are only read.
#pragma once

#include <stdint.h>

extern int32_t xslots[32];

// The value of slot i (0..31).
inline int32_t debugslot(int i)
{
    return xslots[i];
}
