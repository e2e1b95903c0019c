// Start-up of the fuzz targets that read through the engine: the memory
// manager is started as a program starts it, so that pooled blocks that are
// released go back to their pools rather than being dropped (the fuzzer's
// leak check would count every dropped block).
#pragma once

#include "quillet/base/memman.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    return 0;
}
