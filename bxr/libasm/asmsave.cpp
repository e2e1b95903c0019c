/*
** The save of one file by the plain file ASM, its save record with folder
** continuation records, and the size routine of estimate runs.
*/
#include "bxr/libasm/asmsave.h"

#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmalias.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmforeign.h"
#include "bxr/libasm/asmsaveops.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static asm_t *save_t(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
}

static XDR *save_xdrs(const asm_sv *sv)
{
    return sv->ctx != nullptr ? sv->ctx->xdrs : nullptr;
}

static int err_result(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->error_mode == 1 ? ASMFILE_FAILED : ASMFILE_WARNING;
}

static const char *shown(const char *s)
{
    return s != nullptr && *s != '\0' ? s : "./";
}

/* Encodes u's attributes into buf; the encoded length, or -1 when encoding fails. */
static long encode_attrs(uca *u, char *buf, unsigned size)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf, size, XDR_ENCODE);
    long n = xdr_bxrattr(&x, u) ? (long)xdr_getpos(&x) : -1;
    xdr_destroy(&x);
    return n;
}

static void close_file(asmfile *f)
{
    if (f != nullptr && f->fd >= 0) {
        asm_close(f->fd);
        f->fd = -1;
    }
}

static void free_entries(ndirentry *e)
{
    while (e != nullptr) {
        ndirentry *next = e->next;
        free(e->name);
        free(e);
        e = next;
    }
}

static ndirentry *cont_entry(unsigned number, unsigned long fileno)
{
    ndirentry *e = (ndirentry *)calloc(1, sizeof *e);
    char name[16];
    snprintf(name, sizeof name, "%c<%u>%c", '/', number, '/');
    if (e != nullptr) e->name = strdup(name);
    if (e != nullptr && e->name == nullptr) {
        free(e);
        return nullptr;
    }
    if (e != nullptr) e->fileno = fileno;
    return e;
}

static int is_dircont(const uca *u)
{
    return u->catype == UCA_UNIX && (u->u.ux.ua.type & UCA_TYPE_DIRCONT) != 0;
}

static int is_dir(const uca *u)
{
    return u->catype == UCA_UNIX && (u->u.ux.ua.type & 0xffu) == 2;
}

int output_saverec(asm_sv *sv, uca *u, asmfile *f)
{
    asm_t *t = save_t(sv);
    const char *name = shown(sv->sv_name);
    if (t->estimate) sv->est_records++;
    if (is_dir(u) && !is_dircont(u)) {
        int r = output_dir_continuations(sv, u, f);
        if (r != ASMFILE_GOOD) {
            asmfile_raise(f, r);
            return r;
        }
    }

    std::vector<char> buf(ASM_SAVEREC_BUF);
    long alen = encode_attrs(u, buf.data(), ASM_SAVEREC_BUF);
    if (alen < 0 || alen > ASM_SAVEREC_ATTR_MAX) {
        if (alen < 0)
            msg_print(74263, 25001, MSG_DEST_STDERR, "Failed to XDR encode file attributes for %s\n",
                      STX_KIND_PATH, name);
        else
            msg_print(74264, 55000, MSG_DEST_STDERR,
                      "Attributes for %s (%u bytes) exceeded the size limit of %u bytes\n", STX_KIND_PATH,
                      name, STX_KIND_UINT, std::to_string(alen).c_str(), STX_KIND_UINT,
                      std::to_string(ASM_SAVEREC_ATTR_MAX).c_str());
        asmfile_raise(f, err_result(sv));
        close_file(f);
        return err_result(sv);
    }

    /* name: walked paths under an aliased mount point go under the original one */
    std::string path = name;
    if (t->aliases != nullptr) {
        const char *m = asm_map_alias_path(name);
        if (m != nullptr) path = m;
    }
    if (KP_DEBUG_ON(8)) debugprintf("%s(): file: %s\n", __func__, path.c_str());

    sfhead hdr = {};
    hdr.sf_more = 1;
    int long_form = 0;
    const unixattr *ua = &u->u.ux.ua;
    if (u->catype == UCA_UNIX && ua->type < 256) {
        hdr.sf_saverec.sr_catype = CATYPE_UNIX_3;
    } else if (t->first_layout || !sv->vec.asdf) {
        hdr.sf_saverec.sr_catype = u->catype == UCA_NT ? CATYPE_NT : CATYPE_UNIX_2;
    } else {
        long_form = 1;
        if (u->catype == UCA_NT) {
            hdr.sf_saverec.sr_catype = CATYPE_NT;
        } else if (ua->ext.exttype >= 6 && ua->ext.exttype <= 8) {
            if (KP_DEBUG_ON(5)) debugprintf("sr_catype = \"UNIXATTR_LEN64\"\n");
            hdr.sf_saverec.sr_catype = CATYPE_UNIX_5;
        } else {
            hdr.sf_saverec.sr_catype = CATYPE_UNIX_4;
        }
    }
    hdr.sf_magic = long_form ? SF_MAGIC3 : SF_MAGIC4;
    if (f != nullptr) f->long_record = long_form;
    hdr.sf_saverec.sr_filename = (char *)path.c_str();
    hdr.sf_saverec.clientattr_len = (uint32_t)alen;
    hdr.sf_saverec.clientattr_val = buf.data();

    /* a transparent module in force leaves the record to the default module */
    asmrec ar = {(struct idlist *)(sv->ctx != nullptr && !sv->vec.transparent ? sv->ctx->ids : nullptr),
                 (char *)"uasm", nullptr};
    if (!sv->vec.asm_name_flag) hdr.sf_saverec.sr_ar = ar.ar_info != nullptr ? &ar : &Default_ar;

    if (u->catype == UCA_UNIX) {
        int want = !(t->hardlinks_only_fileids && (ua->nlink <= 1 || is_dir(u)));
        if (ua->ext.exttype == 3 || is_dircont(u)) want = 0;
        if (want) {
            nunixfileid id = {{(uint32_t)ua->fsid, (uint32_t)ua->fileid}};
            XDR x;
            __krzm_xdrmem_create(&x, buf.data() + alen, (unsigned)(ASM_SAVEREC_BUF - alen), XDR_ENCODE);
            bool_t ok = xdr_nunixfileid(&x, &id);
            unsigned n = xdr_getpos(&x);
            xdr_destroy(&x);
            if (!ok) {
                msg_print(87345, 25012, MSG_DEST_STDERR, "Output of file ID for '%s' failed.\n",
                          STX_KIND_PATH, name);
                asmfile_raise(f, err_result(sv));
                close_file(f);
                return err_result(sv);
            }
            hdr.sf_saverec.fileid_len = n;
            hdr.sf_saverec.fileid_val = buf.data() + alen;
            if (Vflag >= 3)
                msg_print(87347, 0, MSG_DEST_STDOUT, "%s: file ID is <%lx, %ld>.\n", STX_KIND_PATH, name,
                          STX_KIND_LONG, std::to_string(ua->fsid).c_str(), STX_KIND_LONG,
                          std::to_string(ua->fileid).c_str());
        } else if (Vflag >= 3) {
            msg_print(87346, 0, MSG_DEST_STDOUT, "%s: no file ID.\n", STX_KIND_PATH, name);
        }
    }

    if (t->estimate) return ASMFILE_GOOD; /* counted only */
    XDR *xdrs = save_xdrs(sv);
    if (xdrs == nullptr || !xdr_sfhead(xdrs, &hdr)) {
        asmfile_raise(f, ASMFILE_FAILED);
        close_file(f);
        return ASMFILE_FAILED;
    }
    return ASMFILE_GOOD;
}

/* Encoded size of one entry in a part. */
static unsigned long entry_size(const ndirentry *e)
{
    return ((strlen(e->name) + 3) & ~3ul) + 12;
}

int output_dir_continuations(asm_sv *sv, uca *u, asmfile *f)
{
    asm_t *t = save_t(sv);
    unixattr *ua = &u->u.ux.ua;
    ndirentry *all = ua->ext.ndir;
    if (all == nullptr) return ASMFILE_GOOD;
    std::vector<char> scratch(ASM_SAVEREC_BUF);
    ua->ext.ndir = nullptr;
    long base = encode_attrs(u, scratch.data(), ASM_SAVEREC_BUF);
    ua->ext.ndir = all;
    if (base < 0) return ASMFILE_GOOD; /* output_saverec reports the encoding failure */
    unsigned long empty = (unsigned long)base + 28;

    /* cut the list into parts that each stay within the limit */
    std::vector<ndirentry *> parts;
    ndirentry *e = all;
    while (e != nullptr) {
        unsigned long size = empty + entry_size(e);
        if (size > ASM_DIRPART_MAX) {
            if (parts.empty()) {
                msg_print(100642, 12036, MSG_DEST_STDERR,
                          "Directory names exceeded maximum length on first directory entry while processing "
                          "'%s'.\n",
                          STX_KIND_PATH, e->name);
                return ASMFILE_FAILED;
            }
        }
        parts.push_back(e);
        ndirentry *last = e;
        for (e = e->next; e != nullptr && size + entry_size(e) <= ASM_DIRPART_MAX; e = e->next) {
            size += entry_size(e);
            last = e;
        }
        last->next = nullptr;
        if (e != nullptr && empty + entry_size(e) > ASM_DIRPART_MAX) {
            /* an entry that does not fit even alone: the folder cannot be recorded whole */
            last->next = e;
            for (size_t i = 1; i < parts.size(); i++) {
                ndirentry *p = parts[i - 1];
                while (p->next != nullptr)
                    p = p->next;
                p->next = parts[i];
            }
            msg_print(
                100642, 12036, MSG_DEST_STDERR,
                "Directory names exceeded maximum length on first directory entry while processing '%s'.\n",
                STX_KIND_PATH, e->name);
            return ASMFILE_FAILED;
        }
    }
    if (parts.size() == 1) return ASMFILE_GOOD;

    unsigned long fileno = ua->fileid;
    ndirentry *link1 = cont_entry(1, fileno);
    if (link1 == nullptr) {
        msg_print(87343, 15000 + errno, MSG_DEST_STDERR, "Unable to allocate memory during ASM save: %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
        for (ndirentry *p : parts)
            free_entries(p);
        ua->ext.ndir = nullptr;
        return ASMFILE_FAILED;
    }
    std::string folder = shown(sv->sv_name);
    if (folder.back() != '/') folder += '/';
    char *saved_name = sv->sv_name;
    int result = ASMFILE_GOOD;
    ua->type |= UCA_TYPE_DIRCONT;
    size_t i = 1;
    for (; i < parts.size(); i++) {
        char cname[16];
        snprintf(cname, sizeof cname, "%c<%u>%c", '/', (unsigned)i, '/');
        std::string path = folder + cname;
        if (path.size() > ASM_PATH_BUILD_MAX) {
            msg_print(87344, 12022, MSG_DEST_STDERR,
                      "Path length is longer than the maximum [%d] allowed, directory not saved:\n%s\n",
                      STX_KIND_INT, std::to_string(ASM_CWD_SIZE).c_str(), STX_KIND_PATH, path.c_str());
            result = err_result(sv);
            break;
        }
        ndirentry *part = parts[i];
        if (i + 1 < parts.size()) {
            ndirentry *link = cont_entry((unsigned)i + 1, fileno);
            if (link == nullptr) {
                result = ASMFILE_FAILED;
                break;
            }
            ndirentry *p = part;
            while (p->next != nullptr)
                p = p->next;
            p->next = link;
        }
        ua->ext.ndir = part;
        sv->sv_name = (char *)path.c_str();
        int r = output_saverec(sv, u, f);
        sv->sv_name = saved_name;
        if (r < ASMFILE_WARNING && !t->estimate && !savefile_fini(save_xdrs(sv), sv->vec.asdf, 0))
            r = ASMFILE_FAILED;
        else if (r < ASMFILE_WARNING)
            r = ASMFILE_GOOD;
        free_entries(part);
        parts[i] = nullptr;
        if (r > result) result = r;
        if (r == ASMFILE_FAILED) break;
    }
    for (size_t j = i; j < parts.size(); j++)
        free_entries(parts[j]);
    ua->type &= ~UCA_TYPE_DIRCONT;
    ndirentry *p = parts[0];
    while (p->next != nullptr)
        p = p->next;
    p->next = link1;
    ua->ext.ndir = parts[0];
    asmfile_raise(f, result);
    return result;
}

void asm_copy_data(asm_sv *sv, uca *u, asmfile *f)
{
    const char *name = shown(sv->sv_name);
    uint32_t size = Bxr_read_size != 0 ? Bxr_read_size : 65536;
    char *buf = (char *)malloc(size);
    if (buf == nullptr) {
        asmfile_raise(f, ASMFILE_FAILED);
        return;
    }
    XDR *xdrs = save_xdrs(sv);
    int regular = u->catype != UCA_UNIX || (u->u.ux.ua.type & 0xffu) == 1;
    for (;;) {
        ssize_t n = asm_read(f, buf, size);
        if (n < 0) {
            int e = errno;
            job_report_indication(stderr, "libasm", 50, 127945, "read failed on %s: %s\n", STX_KIND_PATH,
                                  name, STX_KIND_ERRTEXT, strerror(e));
            asmfile_raise(f, err_result(sv));
            break;
        }
        if (n == 0) break;
        f->offset += (uint64_t)n;
        bool_t ok = 1;
        for (ssize_t done = 0; ok && done < n;) {
            unsigned piece = (unsigned)(n - done < ASM_COPY_PIECE ? n - done : ASM_COPY_PIECE);
            bool_t more = 1;
            char *p = buf + done;
            ok = xdrs != nullptr && __krzm_xdr_bool(xdrs, &more) && __krzm_xdr_bytes(xdrs, &p, &piece, piece);
            done += piece;
        }
        if (!ok) {
            msg_print(87337, 25001, MSG_DEST_STDERR, "XDR translation for byte string failed for %s data.\n",
                      STX_KIND_PATH, name);
            asmfile_raise(f, ASMFILE_FAILED);
            break; /* a stream that failed once cannot carry the rest of the file */
        }
        if (regular && (size_t)n < size && !f->read_to_end) break;
    }
    free(buf);
}

int asm_save_file(asm_sv *sv, uca *u, void *st)
{
    asm_t *t = save_t(sv);
    const unixattr *ua = &u->u.ux.ua;
    int regular = u->catype == UCA_UNIX && (ua->type & 0xffu) == 1;
    int needs_data = regular && !is_dircont(u) && ua->ext.exttype != 3;

    asmfile f;
    default_save_open(sv, u, st, needs_data ? 0 : -1, &f);
    if (f.status != ASMFILE_GOOD) {
        close_file(&f);
        if (KP_DEBUG_ON(8)) debugprintf("f.retcode=%d; Not calling output_saverec\n", f.status);
        return f.status;
    }
    /* security metadata: the ACL flag goes into the record, the sections follow it */
    int meta = !t->estimate && sv->vec.asdf && asm_meta_applies(u) && (!needs_data || f.fd >= 0);
    if (meta) asm_meta_hooks(ASM_META_INIT, sv, u, &f);
    if (KP_DEBUG_ON(9)) debugprintf("Calling output_saverec\n");
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) {
        close_file(&f);
        return r;
    }
    if (meta) asm_meta_hooks(ASM_META_SAVE, sv, u, &f);
    /* attributes that could not be read (4) leave the file's data to be saved all the same */
    if (needs_data && !t->estimate && !f.nodata && f.status < ASMFILE_FAILED) {
        if (sv->vec.data_routine != nullptr)
            sv->vec.data_routine(sv, u, &f);
        else if (f.fd >= 0 && sv->vec.asdf)
            asdf_save_data(sv, u, &f);
        else if (f.fd >= 0)
            asm_copy_data(sv, u, &f);
    }
    if (!t->estimate && sv->vec.asdf && f.status < ASMFILE_FAILED) xattr_save_folder(sv, u, &f);
    default_save_fini(sv, u, &f);
    return f.status;
}

int asm_estimate_record(asm_sv *sv, uca *u, void *st)
{
    asmfile f = asmfile_init(sv->vec.asdf);
    f.stat = st;
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) return r;
    sv->est_headers += f.long_record ? 12 : 8;
    if (u->catype != UCA_UNIX || (u->u.ux.ua.type & 0xffu) != 1) return ASMFILE_GOOD;
    if (sv->vec.asdf && asm_meta_applies(u)) asm_meta_hooks(ASM_META_COUNT, sv, u, &f);
    uint64_t size = file_get_stsize(st);
    if (sv->vec.holey_count > 0) size = asm_stat_get_blocks(st) * 512;
    if (sv->vec.asdf) {
        uint64_t rs = Bxr_read_size != 0 ? Bxr_read_size : 65536;
        sv->est_data += size + (size + rs - 1) / rs * 12;
    } else {
        uint64_t rounded = (size + 3) & ~3ull;
        sv->est_data += rounded + (rounded + 8191) / 8192 * 8;
    }
    return ASMFILE_GOOD;
}

int asm_estimate_file(asm_sv *sv, uca *u, void *st)
{
    if (u == nullptr || st == nullptr) return ASMFILE_GOOD;
    return asm_estimate_record(sv, u, st);
}
