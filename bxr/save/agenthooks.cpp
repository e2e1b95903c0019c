/*
** The save command's side of the backup program's routines.
*/
#include "bxr/save/agenthooks.h"

#include "liblocal/kp_msgprint.h"

// Keeps one process-wide copy of the routine table behind a flag; removal clears only the flag, so
// the getter's null is the sole sign that none are installed.
static save_agent_hooks Hooks;
static int HooksSet = 0;

void set_save_agent_hooks(const save_agent_hooks *hooks)
{
    if (hooks != nullptr) Hooks = *hooks;
    HooksSet = hooks != nullptr;
}

const save_agent_hooks *get_save_agent_hooks(void)
{
    return HooksSet ? &Hooks : nullptr;
}

errinfo *save_agent_hooks_missing(void)
{
    return msg_create(0, 55000, "The backup program did not register its catalogue with the save command.\n");
}
