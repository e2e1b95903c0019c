/*
** The save command's side of the block save: the capture's routines when
** the agent layer registered them, else the answers of a host without
** block-based capture.
*/
#include "bxr/save/blocksave.h"

#include "bxr/lib/bxr_varp.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

// Passes each block-save request to the routine the agent layer installed and gives a fixed answer
// when there is none. The table is copied on installation, and a separate flag tells whether it
// counts. Each routine is tested on its own, so a table may be filled in part and the gaps get the
// answers of a host without capture.
static blocksave_hooks Hooks;
static int HooksSet = 0;

static errinfo *no_image_size(const char *name)
{
    return msg_create(188794, 55000, "Cannot obtain the backup image size for backup '%s'.\n", STX_KIND_PATH,
                      name != nullptr ? name : "");
}

void set_blocksave_hooks(const blocksave_hooks *hooks)
{
    if (hooks != nullptr) Hooks = *hooks;
    HooksSet = hooks != nullptr;
}

errinfo *init_blocksave_vars(save_flags *flags, savelist_node *list, const char *name, int reserved1,
                             int64_t asof, int)
{
    // Tested before the hook, so an installed routine never sees a null or empty name.
    if (name == nullptr || *name == '\0')
        return msg_create(188840, 55000, "Unable to determine the backup.\n");
    if (HooksSet && Hooks.init != nullptr) return Hooks.init(flags, list, name, reserved1, asof);
    return msg_create(
        118222, 215000,
        "Shadowing of volume '%s' is not supported. Ensure that the volume is hosted on a Logical "
        "Volume Manager or Veritas volume manager.",
        STX_KIND_VOLUME, name);
}

errinfo *BlockSave(const char *name, attrlist attrs, int64_t savetime)
{
    if (HooksSet && Hooks.save != nullptr) return Hooks.save(name, attrs, savetime);
    // Never reached after a refused preparation; a caller that skipped it gets no silent success.
    return msg_create(118222, 215000,
                      "Shadowing of volume '%s' is not supported. Ensure that the volume is hosted on a "
                      "Logical Volume Manager or Veritas volume manager.",
                      STX_KIND_VOLUME, name != nullptr ? name : "");
}

void free_blocksave_vars(void)
{
    if (HooksSet && Hooks.free_all != nullptr) Hooks.free_all();
}

errinfo *get_block_image_kbytes(const char *name, uint64_t *kbytes)
{
    if (HooksSet && Hooks.image_kbytes != nullptr) return Hooks.image_kbytes(name, kbytes);
    return no_image_size(name);
}

// Reports the missing size by printing it and returning -1, where get_block_image_kbytes hands the
// same error to its caller.
int64_t get_block_image_size(const char *name)
{
    if (HooksSet && Hooks.image_size != nullptr) return Hooks.image_size(name);
    msg_print(188794, 5, MSG_DEST_STDERR, "Cannot obtain the backup image size for backup '%s'.\n",
              STX_KIND_PATH, name != nullptr ? name : "");
    return -1;
}

// Without the routine this is no error: null comes back and *attrs is left as it was.
errinfo *get_prev_target_volume(const char *client, const char *name, int64_t asof, attrlist *attrs)
{
    if (HooksSet && Hooks.prev_target_volume != nullptr)
        return Hooks.prev_target_volume(client, name, asof, attrs);
    return nullptr;
}

// A routine's answer is reduced to 0 or 1. Without one, the process-wide setting decides, whatever
// the name is.
int is_block_incremental(const char *name)
{
    if (HooksSet && Hooks.incremental != nullptr) return Hooks.incremental(name) != 0 ? 1 : 0;
    return get_bxr_t_varp()->block_incremental != 0 ? 1 : 0;
}
