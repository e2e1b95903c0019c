// The context's services for reading a backup back: the lookup switches a
// read of system-info files wants, and the restart of the chunking engine
// when a restore from the appliance logs in again.
#include "bxr/fbb/context.h"
#include "quillet/base/debug.h"
#include "quillet/options/utar_flags_info.h"

context::prep_for_sysinfo::prep_for_sysinfo(context &c) : ctx(c), offsets(c.useoffsets), plain(c.plainwalk)
{
    ctx.useoffsets = false;
    ctx.plainwalk = true;
}

context::prep_for_sysinfo::~prep_for_sysinfo()
{
    ctx.useoffsets = offsets;
    ctx.plainwalk = plain;
}

bool context::restart_chunker(const ustring &account)
{
    debug::print("context::restart_chunker: restarting the chunking engine for account '%s'",
                 account.c_str());
    if (flags == nullptr) return false;
    flags->zdechunker = true;
    return engageZDE(secondaryflags);
}
