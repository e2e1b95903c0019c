// Start-up of the fuzz targets that read XML through libxml2: the memory
// manager as a program starts it, and libxml2's messages dropped (every
// malformed input would print one).
#pragma once

#include "quillet/base/memman.h"

#include <libxml/xmlerror.h>

namespace kpfuzz
{
inline void quietxml(void *, const char *, ...) {}
} // namespace kpfuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    xmlSetGenericErrorFunc(nullptr, kpfuzz::quietxml);
    return 0;
}
