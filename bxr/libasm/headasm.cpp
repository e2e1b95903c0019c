/*
** The module "headasm": the head of a regular file read into memory and
** saved by the default save in place of the whole file's data.
*/
#include "bxr/libasm/headasm.h"

#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmsave.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

/* Bytes in front of a section body for the writer's headers and the offset word. */
#define HEAD_ROOM 60
/* Data bytes of one section. */
#define HEAD_PIECE 65536u

/* The head of the file being saved, while the default save runs. */
static thread_local const char *Head_data;
static thread_local size_t Head_len;

/* The data routine in force while the head is saved: the bytes in memory, never the file's. */
static void head_data(asm_sv *sv, uca *u, asmfile *f)
{
    (void)u;
    XDR *xdrs = sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
    const char *name = sv->sv_name != nullptr ? sv->sv_name : "";
    std::vector<asdf_wrapper> chain;
    if (xdrs == nullptr || (sv->vec.asdf && !asm_wrapper_chain(sv, chain, name))) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    std::vector<char> buf(HEAD_ROOM + HEAD_PIECE + 8);
    char *data = buf.data() + HEAD_ROOM;
    for (size_t done = 0; done < Head_len;) {
        uint32_t n = (uint32_t)(Head_len - done < HEAD_PIECE ? Head_len - done : HEAD_PIECE);
        memcpy(data, Head_data + done, n);
        bool ok = true;
        if (sv->vec.asdf) {
            memset(data - 4, 0, 4); /* no hole in front */
            memset(data + n, 0, 4);
            ok = asdf_output_section1(xdrs, data - 4, n + 4, ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), f,
                                      chain.empty() ? nullptr : chain.data(), nullptr);
        } else {
            for (uint32_t at = 0; ok && at < n;) {
                unsigned piece = n - at < ASM_COPY_PIECE ? n - at : ASM_COPY_PIECE;
                bool_t more = 1;
                char *p = data + at;
                ok = __krzm_xdr_bool(xdrs, &more) && __krzm_xdr_bytes(xdrs, &p, &piece, piece);
                at += piece;
            }
            if (ok && done + n == Head_len) {
                bool_t more = 0;
                ok = __krzm_xdr_bool(xdrs, &more);
            }
        }
        if (!ok) {
            asmfile_raise(f, ASMFILE_FAILED);
            return;
        }
        done += n;
        f->offset += n;
    }
}

int headasm_save(asm_sv *sv, uca *u, void *st)
{
    if (u == nullptr || st == nullptr || u->catype != UCA_UNIX || (u->u.ux.ua.type & 0xffu) != 1 ||
        u->u.ux.ua.nlink > 1)
        return asm_save_file(sv, u, st);
    const char *arg = asm_module_size_arg(sv, "headasm");
    uint64_t limit = 0;
    if (arg != nullptr) {
        uint64_t kb = 0;
        if (!asm_module_size_kb(arg, &kb)) {
            msg_print(4632, 1000, MSG_DEST_STDERR, "ignoring bad %s -S<size> arg `%s'\n", STX_KIND_TEXT,
                      "headasm", STX_KIND_TEXT, arg);
            return asm_save_file(sv, u, st);
        }
        limit = kb * 1024;
    }
    if (limit == 0) return asm_save_file(sv, u, st);
    uint64_t size = file_get_stsize(st);
    uint64_t head = limit < size ? limit : size;
    char *buf = (char *)malloc(head != 0 ? (size_t)head : 1);
    if (buf == nullptr) {
        msg_print(87343, 15000 + ENOMEM, MSG_DEST_STDERR, "Unable to allocate memory during ASM save: %s\n",
                  STX_KIND_ERRTEXT, strerror(ENOMEM));
        return ASMFILE_FAILED;
    }
    size_t got = 0;
    const char *fname = sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : sv->sv_name;
    asmfile rf = asmfile_init(1);
    rf.stat = st;
    rf.fd = asm_open(fname != nullptr ? fname : "", O_RDONLY | O_NOFOLLOW, 0);
    while (rf.fd >= 0 && got < head) {
        ssize_t n = asm_read(&rf, buf + got, (size_t)(head - got));
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (rf.fd >= 0) asm_close(rf.fd);
    /* the record, the status and the data agree on the head's length */
    CA(set_size)(u, head);
    asm_stat_set_size(st, head);
    const char *was_data = Head_data;
    size_t was_len = Head_len;
    Head_data = buf;
    Head_len = got;
    decltype(sv->vec.data_routine) outer = sv->vec.data_routine;
    sv->vec.data_routine = head_data;
    int r = asm_save_file(sv, u, st);
    sv->vec.data_routine = outer;
    Head_data = was_data;
    Head_len = was_len;
    free(buf);
    return r;
}
