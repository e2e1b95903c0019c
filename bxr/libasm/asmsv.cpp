/*
** The walk state's entry list, the access-time default and the fill of UNIX
** client attributes from a status record.
*/
#include "bxr/libasm/asmsv.h"

#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmstat.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

/* Buffer of a symbolic-link target; the longest target is one byte less. */
#define LINK_BUF_SIZE 12288

void asm_sv_init(asm_sv *sv)
{
    // An empty list has its tail link pointing at the entries field of this very object. An asm_sv
    // copied by plain assignment would therefore append through the address of the original.
    memset(sv, 0, sizeof *sv);
    sv->entries_tail = &sv->entries;
}

int asm_sv_add_entry(asm_sv *sv, const char *name, unsigned long fileno)
{
    // calloc leaves next null, which ends the list. The entry is linked in only after both
    // allocations succeeded, so a failure leaves the list as it was.
    ndirentry *e = (ndirentry *)calloc(1, sizeof *e);
    if (e == nullptr) return 0;
    e->name = strdup(name);
    if (e->name == nullptr) {
        free(e);
        return 0;
    }
    e->fileno = fileno;
    // Accepts a walk state that was only zeroed and never went through asm_sv_init.
    if (sv->entries_tail == nullptr) sv->entries_tail = &sv->entries;
    *sv->entries_tail = e;
    sv->entries_tail = &e->next;
    return 1;
}

int asm_sv_remove_entry(asm_sv *sv, const char *name)
{
    if (name == nullptr) return 0;
    // Walks by the address of the link rather than by the entry, so removing the first entry needs
    // no case of its own.
    for (ndirentry **link = &sv->entries; *link != nullptr; link = &(*link)->next) {
        ndirentry *e = *link;
        if (strcmp(e->name, name) != 0) continue;
        *link = e->next;
        // When the last entry goes, the tail moves back to the link that pointed at it. Without
        // this, the next append would write into freed memory.
        if (sv->entries_tail == &e->next) sv->entries_tail = link;
        free(e->name);
        free(e);
        return 1;
    }
    return 0;
}

void asm_sv_free_entries(asm_sv *sv)
{
    for (ndirentry *e = sv->entries; e != nullptr;) {
        ndirentry *next = e->next;
        free(e->name);
        free(e);
        e = next;
    }
    sv->entries = nullptr;
    sv->entries_tail = &sv->entries;
}

int asm_sv_keep_atime(void *walk)
{
    return walk != nullptr ? ((const asm_sv *)walk)->vec.keep_atime : 0;
}

/* True when the AES wrapper ASM is among the wrappers in force. */
static int fill_wrapper_aes(const asm_sv *sv)
{
    for (const asm_wrapper *w = sv->vec.wrappers; w != nullptr; w = w->next)
        if (w->name != nullptr && strcmp(w->name, "aes") == 0) return 1;
    return 0;
}

static uint32_t type_bits(mode_t mode)
{
    // Only the type bits decide; a type not listed gives 0, which fill_unix_attrs takes as unknown
    // and leaves out of the save.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return 1;
    case S_IFDIR:
        return 2;
    case S_IFBLK:
        return 3;
    case S_IFCHR:
        return 4;
    case S_IFLNK:
        return 5;
    case S_IFSOCK:
        return 6;
    case S_IFIFO:
        return 8;
    default:
        return 0;
    }
}

/* Reads the link target of sv_fname (or blanks in estimate runs) into ua's extension; 3 or 4. */
static int fill_link(const asm_sv *sv, const asm_t *t, unixattr *ua, uint64_t size)
{
    const char *fname = sv->sv_fname != nullptr ? sv->sv_fname : "";
    char *buf = (char *)malloc(LINK_BUF_SIZE);
    if (buf == nullptr) {
        msg_print(87481, 15000 + errno, MSG_DEST_STDERR,
                  "Unable to allocate memory for saving symbolic link information for path '%s': %s\n",
                  STX_KIND_PATH, fname, STX_KIND_ERRTEXT, strerror(errno));
        return 4;
    }
    ssize_t n;
    // An estimate never reads the link: a size of 20 gives 20 blanks, and sizes from 12287 up give
    // 12287, so the counted length is right without the target.
    if (t->estimate) {
        n = size < LINK_BUF_SIZE - 1 ? (ssize_t)size : LINK_BUF_SIZE - 1;
        memset(buf, ' ', (size_t)n);
    } else {
        // The whole buffer is offered so that a cut target shows: a result of 12288 fills it and
        // is refused as ENAMETOOLONG, while 12287 leaves one byte for the terminator.
        n = asm_readlink(fname, buf, LINK_BUF_SIZE);
        if (n < 0 || n > LINK_BUF_SIZE - 1) {
            int e = n < 0 ? errno : ENAMETOOLONG;
            msg_print(87482, 12000 + e, MSG_DEST_STDERR,
                      "Unable to read symbolic link information for path '%s': %s\n", STX_KIND_PATH, fname,
                      STX_KIND_ERRTEXT, strerror(e));
            free(buf);
            return 4;
        }
    }
    buf[n] = '\0';
    // From here the buffer belongs to the attributes and is released with them, not in this
    // function.
    ua->ext.exttype = 2;
    ua->ext.path = buf;
    if (Vflag >= 2)
        msg_print(75164, 0, MSG_DEST_STDOUT, "%s is a symbolic link to %s\n", STX_KIND_PATH, fname,
                  STX_KIND_PATH, buf);
    return 3;
}

int fill_unix_attrs(void *walk, void *st, void *cattr)
{
    asm_sv *sv = (asm_sv *)walk;
    uca *u = (uca *)cattr;
    if (sv == nullptr || st == nullptr || u == nullptr) return 4;
    const asm_t *t = sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
    // The direct cast means st must be the default record, although size and file number go
    // through the operation table.
    const struct stat *s = &((const asm_dflt_stat *)st)->st;

    memset(u, 0, sizeof *u);
    u->catype = UCA_UNIX;
    unixattr *ua = &u->u.ux.ua;
    uint64_t size = file_get_stsize(st);
    uint64_t ino = asm_stat_get_ino(st);
    if (sv->vec.asdf) ua->type |= UCA_TYPE_ASDF;
    ua->type |= UCA_TYPE_UTF8MBT;
    ua->mode = s->st_mode;
    ua->nlink = (uint32_t)s->st_nlink;
    ua->uid = s->st_uid;
    ua->gid = s->st_gid;
    // Keeps the low 32 bits: 0x100000005 becomes 5. The regular-file case below can replace this
    // with a marker and a 64-bit extension.
    ua->size = (uint32_t)size;
    ua->rdev = (unsigned long)s->st_rdev;
    ua->blocks = (unsigned long)s->st_blocks;
    ua->fsid = (unsigned long)(uint32_t)s->st_dev;
    ua->fileid = (unsigned long)(ino > 0xffffffffull ? (uint32_t)ino : ino);
    ua->atime = asm_keep_atime(sv) ? (int32_t)s->st_atime : 0;
    ua->mtime = (int32_t)s->st_mtime;
    ua->ctime = (int32_t)s->st_ctime;
    if (fill_wrapper_aes(sv)) ua->type |= UCA_TYPE_AES;

    uint32_t kind = type_bits(s->st_mode);
    ua->type |= kind;
    switch (kind) {
    case 1:
        // A size of exactly 0xffffffff takes the extension too, because that value in ua->size is
        // the marker. Without ASDF, or with first_layout set, the truncated size stays.
        if (size >= 0xffffffffull && sv->vec.asdf && !t->first_layout) {
            ua->ext.exttype = 6;
            ua->ext.size64 = size;
            ua->size = 0xffffffffu;
            if (KP_DEBUG_ON(9)) {
                debugprintf("ua_extattr.type      = ET_SIZE64.\n");
                debugprintf("ua_extattr.ea_size64 = %s\n", std::to_string(size).c_str());
            }
        }
        break;
    case 2:
        ua->ext.exttype = 4;
        // The entry list changes owner here, so the walk state must be emptied at once; otherwise
        // both would free the same entries. The folder must have been read completely before this
        // call.
        ua->ext.ndir = sv->entries;
        sv->entries = nullptr;
        sv->entries_tail = &sv->entries;
        break;
    case 5: {
        // A link's access time is recorded as 0 even when access times are kept.
        ua->atime = 0;
        return fill_link(sv, t, ua, size);
    }
    case 0: {
        const char *name = sv->sv_fname != nullptr ? sv->sv_fname : "";
        if (Vflag >= 2) {
            char oct[16];
            snprintf(oct, sizeof oct, "%o", (unsigned)(s->st_mode & S_IFMT));
            msg_print(75161, 0, MSG_DEST_STDOUT, "Skipping backup of unknown file type 0%o for %s\n",
                      STX_KIND_UINT, oct, STX_KIND_PATH, name);
        }
        // Takes the name out of the list so that the folder's record does not name an entry that
        // was never saved. Names are compared exactly, so sv_fname must be the bare entry name.
        asm_sv_remove_entry(sv, name);
        return 0;
    }
    default:
        break; /* FIFO, devices, socket: the type bits only */
    }
    return 3;
}
