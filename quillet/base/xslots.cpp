// Storage of the process-wide debug slots.
#include "quillet/base/xslots.h"

int32_t xslots[32];
