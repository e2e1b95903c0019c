// Engine times: 100-nanosecond units since 1601-01-01 UTC, as the server's
// records and the directory elements carry them, and their Unix seconds.
#pragma once

#include <stdint.h>

// Ticks of an engine time per second.
const uint64_t filetime_ticks_per_second = 10000000ULL;
// Seconds from 1601-01-01 to 1970-01-01.
const uint64_t filetime_epoch_seconds = 11644473600ULL;

// Unix seconds of an engine time; 0 ("unset") and all ones ("never") pass
// unchanged.
uint64_t filetime_to_unix(uint64_t t);

// The current time as an engine time.
uint64_t filetimenow();
