/*
** The recover destination. The recover client's one thread sets and
** enters it; nothing here takes a lock.
*/
#include "bxr/browser/recoverdest.h"

#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int Directed_recover;

/* Test files per directory before creation counts as refused. */
#define CREATE_TEST_NAMES 10

int enter_destination(const char *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char native[BROWSE_PATH_SIZE];
    to_index_path(dir, native);
    // Compares addresses, not text: only a caller passing Dest itself keeps the flag; an equal
    // path in another buffer clears it.
    if (dir != Dest) Recover.dest_created = 0;
    if (asm_chdir(native) != 0) {
        if (errno != ENOENT || asm_noexec()) return -1;
        /* the folder maker answers 1 for done */
        if (asm_mkdirpath(native, 0775) != 1 || asm_chdir(native) != 0) return -1;
        Recover.dest_created = 1;
    }
    if (Recover.skip_create_test || asm_noexec()) return 0;
    // With pid 1234 the names run from .bxr.1234.0 to .bxr.1234.9. O_EXCL makes a taken name fail
    // with EEXIST, which moves on to the next number; another error ends the test.
    for (unsigned n = 0; n < CREATE_TEST_NAMES; n++) {
        char name[64];
        snprintf(name, sizeof name, ".bxr.%u.%u", (unsigned)getpid(), n);
        int fd = asm_open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            asm_close(fd);
            asm_unlink(name);
            return 0;
        }
        if (errno != EEXIST) break;
    }
    if (KP_DEBUG_ON(1)) debugprintf("Cannot create files in %s\n", native);
    return -1;
}

/* The base of a relative relocation path; the daemon's temporary folder once it was chosen. */
static const char *relative_base(char *buf)
{
    // Static, so the environment is read on the first call only.
    static int under_daemon = -1;
    if (under_daemon < 0) {
        const char *mast = getenv("BXR_MAST");
        under_daemon = mast != nullptr && strstr(mast, "bxrexecd") != nullptr;
    }
    if (under_daemon) {
        const char *tmp = find_bxrtmpdir();
        if (tmp != nullptr) return tmp;
    }
    return to_browse_path(Cwd, buf);
}

int set_relocation(const char *path)
{
    char want[BROWSE_PATH_SIZE];
    kp_strlcpy(want, path != nullptr ? path : "", sizeof want);
    int ndmp = 0;
    if (!get_bxr_t_varp()->si_mode) {
        ndmp = is_client_ndmp(RecoverServer, recover_client) > 0;
        char *sep = ndmp ? strstr(want, "::") : nullptr;
        if (sep != nullptr) {
            *sep = '\0';
            kp_strlcpy(Recover.dest_host, want, sizeof Recover.dest_host);
            // "filer::/vol/a" gives the host "filer" and leaves "/vol/a". The ranges overlap,
            // hence memmove; the extra byte moves the terminator.
            memmove(want, sep + 2, strlen(sep + 2) + 1);
        }
    }
    // Here the path is stored as text with '/' separators, neither made absolute nor entered.
    if (Directed_recover || (get_client_namespace() != NS_UNIX && !ndmp)) {
        if (want[0] == '\0')
            Dest[0] = '\0';
        else
            canon_dirsep(want, Dest, '/');
        return 0;
    }
    if (want[0] == '\0') {
        Dest[0] = '\0';
        if (KP_DEBUG_ON(2)) debugprintf("Recovering files into their original location\n");
        return 0;
    }
    char full[BROWSE_PATH_SIZE];
    if (want[0] != '/') {
        char base[BROWSE_PATH_SIZE];
        const char *b = relative_base(base);
        int n = snprintf(full, sizeof full, "%s%c%s", b, '/', want);
        // snprintf returns the length it needed, so a value of sizeof full or more means the path
        // was cut.
        if (n < 0 || (size_t)n >= sizeof full) {
            errno = ENAMETOOLONG;
            return -1;
        }
    } else {
        kp_strlcpy(full, want, sizeof full);
    }
    canon_dirsep(full, full, '/');
    // Must run before enter_destination, which clears the flag for the new path. rmdir removes
    // only an empty folder, so one holding recovered files stays.
    if (Recover.dest_created && Dest[0] != '\0') {
        char old[BROWSE_PATH_SIZE];
        to_index_path(Dest, old);
        if (rmdir(old) == 0) Recover.dest_created = 0;
    }
    // For an NDMP client the folder is neither entered nor created here. Otherwise Dest is written
    // only after entering succeeded, so a failure keeps its old text.
    if (ndmp || enter_destination(full) == 0) {
        kp_strlcpy(Dest, full, sizeof Dest);
        if (KP_DEBUG_ON(2)) {
            char native[BROWSE_PATH_SIZE];
            debugprintf("Recovering files into %s\n", to_index_path(Dest, native));
        }
        return 0;
    }
    return -1;
}
