/* A program's secrets kept out of core dumps and out of its argument list. */
#include "liblocal/kp_secretguard.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_cmdmask.h"

#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

static char **guarded_copy = nullptr;
static int guarded_count = 0;

/* The copy's secrets, overwritten before the process ends. */
static void wipe_guarded_copy(void)
{
    for (int i = 0; i < guarded_count; i++) {
        size_t from = kp_masked_from(i > 0 ? guarded_copy[i - 1] : nullptr, guarded_copy[i]);
        if (from == KP_MASK_NONE) continue;
        size_t n = strlen(guarded_copy[i]);
        if (from < n) explicit_bzero(guarded_copy[i] + from, n - from);
    }
}

char **kp_guard_secrets(int argc, char **argv)
{
    // Before anything is read: a dump or a debugger of the same user would show every secret of the run.
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (guarded_copy != nullptr || argv == nullptr || argc < 0)
        return guarded_copy != nullptr ? guarded_copy : argv;
    char **copy = (char **)xcalloc((size_t)argc + 1, sizeof(char *));
    for (int i = 0; i < argc && argv[i] != nullptr; i++)
        copy[i] = xstrdup(argv[i]);
    // The original strings are what /proc/<pid>/cmdline reads: each secret there becomes stars.
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        size_t from = kp_masked_from(i > 0 ? copy[i - 1] : nullptr, copy[i]);
        if (from == KP_MASK_NONE) continue;
        for (char *p = argv[i] + from; *p != '\0'; p++)
            *p = '*';
    }
    guarded_copy = copy;
    guarded_count = argc;
    atexit(wipe_guarded_copy);
    return copy;
}
