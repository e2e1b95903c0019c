// Points the appliance stand-in at a case's own folder. The stand-in reads
// its folder once per load and stays mapped, and the storage access layer
// keeps its connection pools (to the folder of the case that opened them)
// and the index its record cache for the whole process: a case run after
// another drops those first, then has the stand-in read its settings again.
#pragma once

#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "tests/support/standin_trace.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string>

namespace kptest
{

inline void standin_root(const std::string &root)
{
    idx_cleanup_rec_cache();
    zq_cleanup();
    setenv("ZQPSTUB_ROOT", root.c_str(), 1);
    // The cases reach the appliances they name (zq1, a secondary, a failover one) without making
    // their folders first; a case that sets ZQPSTUB_AUTOCREATE itself keeps its value.
    setenv("ZQPSTUB_AUTOCREATE", "1", 0);
    if (auto reset = (void (*)(void))dlsym(RTLD_DEFAULT, "zqpstub_reset")) reset();
}

} // namespace kptest
