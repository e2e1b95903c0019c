/*
** NDMP index entries: client attributes from file-history records, made-up
** folders, and earlier folder records merged into the folders recorded now.
*/
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/ndmpindex.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/dispatcher/disp_common.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/libasm/asmconndir.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Builds the client attributes of index save records from NDMP file-history records instead of
// from a file's status. Ndmp_ca_hook selects the builder: ndmp_ca_ux_setup converts a history
// record, ndmp_ca_fill copies an earlier save record's attributes or makes up a folder.
// ndmp_fetch_merge_save ties the steps together: it installs ndmp_ca_fill, fetches the earlier
// record, merges its entries into the save state and runs save_file with fetch_through_hook as the
// attribute routine. The hook slot is shared by the whole process, while the record passed to it
// sits in the thread-local Fetched.
ndmp_ca_routine Ndmp_ca_hook = ndmp_ca_ux_setup;

/* Client namespace whose folder separator is '\\'. */
#define NDMP_WINDOWS_NS 2

static const char *shown(const char *p)
{
    return p != nullptr ? p : "";
}

/* sv's entry list as DOS entries (the NT form's list); sv's list is freed. */
static dosdirentry *take_dos_entries(asm_sv *sv)
{
    // put points at the link to fill next, so the entries keep their order and the first needs no
    // special case.
    dosdirentry *first = nullptr, **put = &first;
    for (ndirentry *e = sv->entries; e != nullptr; e = e->next) {
        dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
        if (d == nullptr) break;
        d->name = e->name;
        // The string now belongs to the DOS entry; clearing it here keeps the freeing of sv's list
        // below away from it.
        e->name = nullptr;
        *put = d;
        put = &d->next;
    }
    asm_sv_free_entries(sv);
    return first;
}

// The result is 3 for every record: apart from folders the type bits are not looked at, so no file
// type is skipped in this form.
static int nt_setup(asm_sv *sv, const ndmp_fh_rec *fh, uca *u)
{
    memset(u, 0, sizeof *u);
    u->catype = UCA_NT;
    _ntattr *nt = &u->u.nt;
    bool dir = (fh->mode & 0xF000u) == 0x4000u;
    // The NT form is chosen by the client's namespace, but the record carries its own; Windows
    // attributes count only when the record itself is of namespace 2.
    if (fh->ns == NDMP_WINDOWS_NS) nt->ntattr = fh->win_attributes;
    if (dir) nt->ntattr |= NTATTR_DIRECTORY;
    nt->kpattr = NDMP_NT_KPATTR;
    // The root folder ends up with both flag words, 0x20440000 | 0x10000000 = 0x30440000.
    if (sv->sv_name != nullptr && strcmp(sv->sv_name, "/") == 0) nt->kpattr |= NDMP_NT_KPATTR_ROOT;
    /* the NT form keeps its times as 100-nanosecond ticks since 1601 */
    nt->mtime = unix_to_filetime(fh->mtime);
    nt->atime = unix_to_filetime(fh->atime);
    nt->ctime = unix_to_filetime(fh->ctime);
    nt->size = fh->size;
    nt->nlink = fh->nlink;
    if (dir) {
        // The number tells which member of ext is filled, and it differs by form: 2 is the entry
        // list here, while in the UNIX form 4 is the list and 2 the link path.
        nt->ext.exttype = 2;
        nt->ext.dir = take_dos_entries(sv);
    }
    return 3;
}

int ndmp_ca_ux_setup(asm_sv *sv, const void *record, uca *u)
{
    const ndmp_fh_rec *fh = (const ndmp_fh_rec *)record;
    // Tested before u is touched, so a result of 5 from here leaves u as it was.
    if (sv == nullptr || fh == nullptr || u == nullptr) return 5;
    if (get_client_namespace() == NDMP_WINDOWS_NS) return nt_setup(sv, fh, u);
    memset(u, 0, sizeof *u);
    u->catype = UCA_UNIX;
    unixattr *ua = &u->u.ux.ua;
    ua->type = UCA_TYPE_UTF8MBT | UCA_TYPE_ASDF;
    ua->mode = fh->mode;
    ua->uid = fh->uid;
    ua->gid = fh->gid;
    ua->nlink = fh->nlink;
    ua->mtime = (int32_t)fh->mtime;
    ua->atime = (int32_t)fh->atime;
    ua->ctime = (int32_t)fh->ctime;
    ua->size = (uint32_t)fh->size;
    // The server's own id wins; with ndmp_fileid 0 and fileno 812 the entry gets 812.
    ua->fileid = (unsigned long)(fh->ndmp_fileid != 0 ? fh->ndmp_fileid : fh->fileno);
    if (KP_DEBUG_ON(3))
        debugprintf("ndmp_ca_ux_setup fileid (%ld), orig_unode(%ld), inode(%ld)\n", (long)fh->ndmp_fileid,
                    (long)fh->fileno, (long)ua->fileid);
    // The type code is or-ed into the low bits below the flags set above. Mode 0x81A4 (octal
    // 100644) masks to 0x8000 and gives code 1, a regular file.
    switch (fh->mode & 0xF000u) {
    case 0x1000u:
        ua->type |= 8;
        break;
    case 0x2000u:
        ua->type |= 4;
        break;
    case 0x4000u:
        ua->type |= 2;
        ua->ext.exttype = 4;
        ua->ext.ndir = sv->entries;
        // The list now belongs to u. The tail has to go back to the head as well, or the next
        // append would write into a list sv no longer owns.
        sv->entries = nullptr;
        sv->entries_tail = &sv->entries;
        break;
    case 0x6000u:
        ua->type |= 3;
        break;
    case 0x8000u:
        ua->type |= 1;
        // The 32-bit size field cannot hold more, so it is pinned to 0xffffffff and the true size
        // goes into the extension: 5 GiB is kept as size64 5368709120. A size of exactly
        // 0xffffffff still fits and gets no extension.
        if (fh->size > 0xffffffffull) {
            ua->ext.exttype = 6;
            ua->ext.size64 = fh->size;
            ua->size = 0xffffffffu;
        }
        break;
    case 0xA000u:
        /* the history carries no link text */
        ua->type |= 5;
        // The path is a heap copy owned by u, like any other link text.
        ua->ext.exttype = 2;
        ua->ext.path = strdup("...");
        if (ua->ext.path == nullptr) return 5;
        break;
    case 0xC000u:
        ua->type |= 6;
        break;
    default:
        // Only the message depends on verbosity; the entry is skipped with 4 either way. Type bits
        // 0x3000 are shown as 030000.
        if (Vflag > 1) {
            char type[16];
            snprintf(type, sizeof type, "%o", fh->mode & 0xF000u);
            msg_print(75161, 12022, MSG_DEST_STDERR, "Skipping backup of unknown file type 0%o for %s\n",
                      STX_KIND_TEXT, type, STX_KIND_PATH, shown(sv->sv_name));
        }
        return 4;
    }
    return 3;
}

int ndmp_ca_fill(asm_sv *sv, const void *earlier, uca *u)
{
    if (sv == nullptr || u == nullptr) return 5;
    const saverec_entry *e = (const saverec_entry *)earlier;
    // An earlier entry without attributes is treated like no entry at all and falls through to the
    // made-up folder.
    if (e != nullptr && e->ca != nullptr) return simulated_fill_attrs(sv, e->ca, u);
    // The mode 0x43FF masks to 0x4000, so ndmp_ca_ux_setup takes its folder branch and hands over
    // sv's entries; owner and group stay 0.
    ndmp_fh_rec made = {};
    made.mode = NDMP_MADE_UP_DIR_MODE;
    made.mtime = made.atime = made.ctime = (int64_t)time(nullptr);
    made.nlink = 2;
    made.ns = get_client_namespace();
    return ndmp_ca_ux_setup(sv, &made, u);
}

void ndmp_use_ca_fill(void)
{
    Ndmp_ca_hook = ndmp_ca_fill;
}

ndmp_ca_routine ndmp_use_ca_ux_setup(void)
{
    Ndmp_ca_hook = ndmp_ca_ux_setup;
    return Ndmp_ca_hook;
}

saverec_entry *ndmp_fetch_dir_record(asm_sv *sv)
{
    if (sv == nullptr || sv->sv_name == nullptr) return nullptr;
    int64_t now = (int64_t)time(nullptr);
    saverec_entry *e = getsrbyname_ex(sv->sv_name, now, SRLOOKUP_AT_TIME, -1, -1, 0);
    // Only the UNIX form with an entry list (exttype 4) can hold continuation entries. A failed
    // expansion is reported but the record is still returned, so the merge works with what was
    // resolved.
    if (e != nullptr && e->ca != nullptr && e->ca->catype == UCA_UNIX && e->ca->u.ux.ua.ext.exttype == 4 &&
        !expand_continuations(&e->ca->u.ux.ua.ext.ndir, sv->sv_name, now))
        msg_print(4166, 52000, MSG_DEST_STDERR, "cannot find continuation directory for `%s'\n",
                  STX_KIND_PATH, sv->sv_name);
    return e;
}

/* A current entry is name itself, or lies below it (name, the separator, more). */
static bool listed(const ndirentry *list, const char *name, char sep)
{
    // The character behind the prefix decides: for name "home" and separator '/', the entries
    // "home" and "home/a" count, "home2" does not.
    size_t n = strlen(name);
    for (; list != nullptr; list = list->next)
        if (list->name != nullptr && strncmp(list->name, name, n) == 0 &&
            (list->name[n] == '\0' || list->name[n] == sep))
            return true;
    return false;
}

int ndmp_merge_dir_entries(asm_sv *sv, uca *u)
{
    if (sv == nullptr || u == nullptr || u->catype != UCA_UNIX) return 0;
    ndirentry *earlier = u->u.ux.ua.ext.ndir;
    // Detached before anything else, so that freeing the earlier record later does not meet the
    // list freed below.
    u->u.ux.ua.ext.ndir = nullptr;
    char sep = bxr_dirsep();
    int added = 0;
    // listed looks at sv's list as it grows, so a name that occurs twice in the earlier list is
    // added only once. Each earlier entry is compared with the whole current list, which makes
    // large folders quadratic.
    for (const ndirentry *e = earlier; e != nullptr; e = e->next)
        if (e->name != nullptr && !listed(sv->entries, e->name, sep) &&
            walk_add_entry(sv, e->name, e->fileno) == 1)
            added = 1;
    direntry_list_free(earlier);
    return added;
}

int ndmp_save_record_only(asm_sv *sv, uca *u)
{
    // A fresh file state is enough because no data section is written. When the record itself
    // fails, the save file is not ended.
    asmfile f = asmfile_init(sv->vec.asdf);
    int r = output_saverec(sv, u, &f);
    if (r != ASMFILE_GOOD) return ASMFILE_FAILED;
    return savefile_fini(sv->ctx != nullptr ? sv->ctx->xdrs : nullptr, sv->vec.asdf, 0) ? ASMFILE_GOOD
                                                                                        : ASMFILE_FAILED;
}

/* The earlier record the attribute fetch of ndmp_fetch_merge_save hands the hook. */
static thread_local const saverec_entry *Fetched;

static int fetch_through_hook(void *walk, void *st, void *cattr)
{
    (void)st;
    // The slot is read at call time, so the routine installed last is used. The status is ignored
    // because the attributes come from the record in Fetched.
    return Ndmp_ca_hook((asm_sv *)walk, Fetched, (uca *)cattr);
}

int ndmp_fetch_merge_save(asm_sv *sv, void *st)
{
    ndmp_use_ca_fill();
    saverec_entry *e = ndmp_fetch_dir_record(sv);
    // The merge has to come before save_file: the attribute routine takes over sv's entry list
    // during the save, and entries added afterwards would be lost.
    if (e != nullptr && e->ca != nullptr) ndmp_merge_dir_entries(sv, e->ca);
    bxrdmpix_set_tape_position(0, 0);
    Fetched = e;
    asm_fill_attrs_fn before = asm_fops_set_fill_attrs(fetch_through_hook);
    int r = save_file(sv, st);
    // The previous attribute routine is put back, while the hook slot keeps ndmp_ca_fill. The
    // earlier record may be freed only now, since the hook reads it through Fetched during
    // save_file.
    asm_fops_set_fill_attrs(before);
    Fetched = nullptr;
    free_saverec_entry(e);
    return r;
}
