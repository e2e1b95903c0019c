/*
** The block-save answers of a host without the write-tracking driver, and
** the facts the save command reads back from the thread's session state.
*/
#include "bxr/save/blocksave.h"

#include "bxr/lib/bxr_varp.h"
#include "liblocal/kp_structext.h"

errinfo *init_blocksave_vars(save_flags *, savelist_node *, const char *name, int, int64_t, int)
{
    if (name == nullptr || *name == '\0')
        return msg_create(188840, 55000, "Unable to determine the backup.\n");
    return msg_create(
        118222, 215000,
        "Shadowing of volume '%s' is not supported. Ensure that the volume is hosted on a Logical "
        "Volume Manager or Veritas volume manager.",
        STX_KIND_VOLUME, name);
}

void free_blocksave_vars(void)
{
    // init_blocksave_vars never makes block-save data here
}

int is_block_incremental(const char *)
{
    return get_bxr_t_varp()->block_incremental != 0 ? 1 : 0;
}
