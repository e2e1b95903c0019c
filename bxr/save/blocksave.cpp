/*
** The block-save facts the save command reads back from the thread's
** backup-server state.
*/
#include "bxr/save/blocksave.h"

#include "bxr/lib/bxr_varp.h"

int is_block_incremental(const char *)
{
    return get_bxr_t_varp()->block_incremental != 0 ? 1 : 0;
}
