/*
** The module "mailasm": the mail lock file around the default save and
** recover of a mailbox.
*/
#include "bxr/libasm/mailasm.h"

#include "bxr/lib/media/snooze.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void (*Lock_wait)(unsigned int seconds) = snooze;

void mail_lock_set_wait(void (*wait)(unsigned int seconds))
{
    Lock_wait = wait != nullptr ? wait : snooze;
}

int mail_lock(const char *path, char *lockname, size_t size, int *waited)
{
    *waited = 0;
    int n = snprintf(lockname, size, "%s%s", path, ".lock");
    if (n < 0 || (size_t)n >= size) return -1;
    for (int i = 0; i < MAIL_LOCK_TRIES; i++) {
        /* O_EXCL: never through a symbolic link someone put there */
        int fd = open(lockname, O_WRONLY | O_CREAT | O_EXCL, 0400);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1; /* a lock that cannot be made here is not waited for */
        *waited = 1;
        Lock_wait(MAIL_LOCK_WAIT);
    }
    return -1;
}

void mail_unlock(int fd, const char *lockname)
{
    if (fd < 0) return;
    close(fd);
    unlink(lockname);
}

static bool regular(const uca *u)
{
    return u != nullptr && u->catype == UCA_UNIX && (u->u.ux.ua.type & 0xffu) == 1;
}

int mailasm_save(asm_sv *sv, uca *u, void *st)
{
    if (!regular(u) || st == nullptr) return asm_save_file(sv, u, st);
    const char *fname = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : sv->sv_name;
    if (fname == nullptr) return asm_save_file(sv, u, st);
    char lockname[12288];
    int waited = 0;
    int fd = mail_lock(fname, lockname, sizeof lockname, &waited);
    if (waited) {
        if (Vflag > 1)
            msg_print(32172, 1000, MSG_DEST_STDOUT, "mailasm restat'ing `%s' after getting lock%s%s\n",
                      STX_KIND_PATH, sv->sv_name != nullptr ? sv->sv_name : fname, STX_KIND_TEXT, "",
                      STX_KIND_TEXT, "");
        /* the mailbox may have changed while the lock was waited for: record what is saved now */
        if (asm_lstat(fname, st) == 0) {
            __krzm_xdr_free(xdr_unixattr_proc, &u->u.ux.ua);
            memset(&u->u, 0, sizeof u->u);
            if (asm_fill_attrs(sv, st, u) != 3) {
                mail_unlock(fd, lockname);
                return ASMFILE_WARNING;
            }
            if (!regular(u)) {
                mail_unlock(fd, lockname);
                return asm_save_file(sv, u, st);
            }
        }
    }
    int r = asm_save_file(sv, u, st);
    mail_unlock(fd, lockname);
    return r;
}

int mailasm_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    const char *name = h->sf_saverec.sr_filename;
    if (name == nullptr || (CA(type)(u) & 0xffu) != 1 || CA(is_hardlink)(u)) return default_recover(c, h, u);
    char lockname[12288];
    int waited = 0;
    int fd = mail_lock(name, lockname, sizeof lockname, &waited);
    /* the recover may rename the target: the lock is released under the name it was taken */
    int r = default_recover(c, h, u);
    mail_unlock(fd, lockname);
    return r;
}
