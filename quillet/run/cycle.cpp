#include "quillet/run/cycle.h"


#include <stdint.h>

cycle *const nocycle = reinterpret_cast<cycle *>(static_cast<uintptr_t>(4));

cycle::cycle(cycle *p, context *c) : parent(p), ctx(c), errorflag(false)
{
    if (ctx == nullptr && parent != nullptr) ctx = parent->ctx;
}

cycle::~cycle() = default;
