// Output lines of the appliance file system and file classes: one message on
// an engine output channel (nothing when the process has no output object),
// and the decimal text of a count.
#pragma once
#include "quillet/base/ustring.h"

#include <stdint.h>

void zqr_print(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
ustring zqr_decimal(uint64_t n);
