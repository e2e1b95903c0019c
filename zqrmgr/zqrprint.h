// Output lines of the appliance file system and file classes: one message on
// an engine output channel (nothing when the process has no output object),
// the decimal text of a count, and the two forms the replication messages
// give a byte count in (grouped digits, and a size for people).
#pragma once
#include "quillet/base/ustring.h"

#include <stdint.h>

void zqr_print(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
ustring zqr_decimal(uint64_t n);
// "1,234,567".
ustring zqr_grouped(uint64_t n);
// "1.177 MB".
ustring zqr_sized(uint64_t n);
// Sleeps ms milliseconds (the whole of it, signals notwithstanding).
void zqr_sleep_ms(uint32_t ms);
