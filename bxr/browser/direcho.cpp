/*
** The directory echo. One thread drives the shell and the walks; the
** remembered directory needs no lock.
*/
#include "bxr/browser/direcho.h"

#include "bxr/browser/indexbrowse.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <string.h>

int Add_echo;

static char Echo_dir[BROWSE_PATH_SIZE]; /* the directory printed last; "" = none */
static size_t Echo_len;

int expand_check(const char *name, entry *ep)
{
    (void)ep;
    if (!Add_echo || !Vflag || name == nullptr || name[0] == '\0') {
        Echo_dir[0] = '\0';
        Echo_len = 0;
        return 0;
    }
    char dir[BROWSE_PATH_SIZE];
    size_t n = strnlen(name, BROWSE_PATH_SIZE - 1);
    memcpy(dir, name, n);
    dir[n] = '\0';
    /* A trailing run of "/" counts as one separator. */
    size_t end = n;
    while (end > 1 && dir[end - 1] == '/' && dir[end - 2] == '/')
        end--;
    char *slash = nullptr;
    for (size_t i = end; i > 0; i--)
        if (dir[i - 1] == '/') {
            slash = dir + i - 1;
            break;
        }
    if (slash == dir)
        dir[1] = '\0';
    else if (slash != nullptr)
        *slash = '\0';
    size_t dlen = strlen(dir);
    if (Echo_len > 0 && dlen <= Echo_len && strncmp(Echo_dir, dir, dlen) == 0) return 0;
    memcpy(Echo_dir, dir, dlen + 1);
    Echo_len = dlen;
    char shown[BROWSE_PATH_SIZE];
    to_index_path(dir, shown);
    msg_print(0, 1, MSG_DEST_STDOUT, "%s\n", STX_KIND_TEXT, shown);
    return 0;
}
