// The context's service for reading a backup back: the restart of the
// chunking engine when a restore from the appliance logs in again.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"

bool context::restart_chunker(const ustring &account)
{
    debug::print("%s: restarting the chunking engine for account '%s'", KP_FUNC, account.c_str());
    if (flags == nullptr) return false;
    flags->zdechunker = true;
    return engageZDE(secondaryflags);
}
