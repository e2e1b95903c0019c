/*
** The OCFS module: direct reads of regular files on a cluster file system,
** whose page cache another node may hold stale.
*/
#include "bxr/libasm/ocfsasm.h"

#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmsaveops.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

// Saves regular files through a descriptor opened with O_DIRECT and leaves anything else to
// asm_save_file. ocfsasm_save opens the file, writes its record, then its data as asdf sections or
// as a plain copy, and finishes with default_save_fini. Recovery goes to default_recover with its
// arguments unchanged.
int ocfsasm_query(asm_sv *sv, void *st)
{
    (void)sv;
    (void)st;
    return 1;
}

ssize_t ocfsasm_read(void *ctx, char *buf, size_t count)
{
    size_t total = 0;
    ssize_t first = 0;
    while (total < count) {
        size_t piece = count - total < OCFSASM_READ_PIECE ? count - total : OCFSASM_READ_PIECE;
        ssize_t n = asm_read(ctx, buf + total, piece);
        // The first result is kept so that a read of nothing still tells end of file (0) from
        // failure (negative). Once bytes have been read, a later failure gives the count so far
        // instead.
        if (total == 0) first = n;
        if (n <= 0) break;
        total += (size_t)n;
    }
    return total > 0 ? (ssize_t)total : first;
}

int ocfsasm_save(asm_sv *sv, uca *u, void *st)
{
    if (u == nullptr || u->catype != UCA_UNIX || (u->u.ux.ua.type & 0xffu) != 1)
        return asm_save_file(sv, u, st);
    asmfile f;
    default_save_open(sv, u, st, -1, &f);
    if (f.status != ASMFILE_GOOD) return f.status;
    const char *fname = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : sv->sv_name;
    /* never through a symbolic link put in the file's place since its status was read */
    f.fd = asm_open(fname != nullptr ? fname : "", O_RDONLY | O_DIRECT | O_NOFOLLOW, 0);
    if (f.fd < 0) {
        msg_print(0, 2, MSG_DEST_STDERR, "cannot open '%s': %s\n", STX_KIND_PATH,
                  sv->sv_name != nullptr ? sv->sv_name : "", STX_KIND_ERRTEXT, strerror(errno));
        // With error_mode 1 an unopened file is a failure, otherwise a warning.
        return sv->ctx != nullptr && sv->ctx->error_mode == 1 ? ASMFILE_FAILED : ASMFILE_WARNING;
    }
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) {
        // default_save_fini is not reached on this path, so the descriptor is closed here.
        asm_close(f.fd);
        return r;
    }
    if (sv->vec.asdf)
        asdf_save_data(sv, u, &f);
    else
        asm_copy_data(sv, u, &f);
    default_save_fini(sv, u, &f);
    return f.status;
}

int ocfsasm(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    return default_recover(c, h, u);
}
