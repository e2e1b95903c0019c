/*
 * Saves both switches in the initialiser list before overwriting them, so nested guards unwind to
 * the outer values.
 */
#include "quillet/restore/readcontext.h"

readcontext::prep_for_sysinfo::prep_for_sysinfo(readcontext &c)
    : ctx(c), offsets(c.useoffsets), plain(c.plainwalk)
{
    ctx.useoffsets = false;
    ctx.plainwalk = true;
}

readcontext::prep_for_sysinfo::~prep_for_sysinfo()
{
    ctx.useoffsets = offsets;
    ctx.plainwalk = plain;
}
