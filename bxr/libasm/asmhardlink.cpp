/*
** Hard-link tracking: the default entry operations, the save-side note of a
** multiply-linked file, the recover-side link and the missing-link report.
*/
#include "bxr/libasm/asmhardlink.h"

#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmskip.h"
#include "bxr/libasm/asmstat.h"
#include "bxr/libasm/asmxlate.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

// Save threads keep a list of files with several names, matched by device and file number, so that
// only the first name met carries data and later names become links to it. Entries are reached
// through a table of operations, filled on first use by ops(), so the list code does not depend on
// the entry's layout. asm_link_save adds entries and counts them down on the calling thread's
// asm_t; report_missing_hard_links reports and frees what is left at the end. Recovering needs no
// list: asm_link_recover links to the target named in the record and then moves the stream past
// that file.
hlink_ops Hlink_ops;

static hlink_entry *d_new(void)
{
    return (hlink_entry *)calloc(1, sizeof(hlink_entry));
}
static uint64_t d_get_ino(const hlink_entry *e)
{
    return e->ino;
}
static void d_set_ino(hlink_entry *e, uint64_t v)
{
    e->ino = v;
}
static uint64_t d_get_dev(const hlink_entry *e)
{
    return e->dev;
}
static void d_set_dev(hlink_entry *e, uint64_t v)
{
    e->dev = v;
}
static uint16_t d_get_count(const hlink_entry *e)
{
    return e->count;
}
static void d_set_count(hlink_entry *e, uint16_t v)
{
    e->count = v;
}
static char *d_get_path(const hlink_entry *e)
{
    return e->path;
}
// Stores the pointer without freeing an earlier one; from then on free_entry releases it.
static void d_set_path(hlink_entry *e, char *p)
{
    e->path = p;
}
static hlink_entry *d_get_next(const hlink_entry *e)
{
    return e->next;
}
static void d_set_next(hlink_entry *e, hlink_entry *n)
{
    e->next = n;
}
// Gives the address of the link rather than its value, so a walker can unlink or append through it
// with no special case for the head of the list.
static hlink_entry **d_link_of(hlink_entry *e)
{
    return &e->next;
}

static kp_once_t Defaults_once = KP_ONCE_INIT;

static void install_defaults(void)
{
    // The initialisers are matched by position with the fields of hlink_ops. The file number and
    // device accessors have the same signatures, so swapping them would still compile.
    Hlink_ops = {d_new,      d_get_ino,  d_set_ino,  d_get_dev,  d_set_dev, d_get_count,   d_set_count,
                 d_get_path, d_set_path, d_get_next, d_set_next, d_link_of, asm_link_save, asm_link_recover};
}

void hardlink_ops_defaults(void)
{
    kp_once(&Defaults_once, install_defaults);
}

static const hlink_ops *ops(void)
{
    // A null hlink_new marks the table as not yet filled. A table put in earlier with hlink_new
    // set is kept as it is.
    if (Hlink_ops.hlink_new == nullptr) hardlink_ops_defaults();
    return &Hlink_ops;
}

static void free_entry(hlink_entry *e)
{
    // The path is fetched through the table but the entry goes straight to free(), so an hlink_new
    // of another table must also return memory from malloc or calloc.
    free(ops()->hlink_get_path(e));
    free(e);
}

/* Drops what an extension other than the hard-link target owns. */
static void clear_ext(extattr *x)
{
    if (x->exttype == 2 || x->exttype == 7) free(x->path);
    if (x->exttype == 8) free(x->bytes_val);
    *x = {};
}

void asm_link_save(const char *path, const void *st, uca *u)
{
    const hlink_ops *o = ops();
    asm_t *t = get_asm_t_varp();
    long nlink = (long)asm_stat_get_nlink(st);
    if (Vflag > 2) {
        char mode[16];
        snprintf(mode, sizeof mode, "%o", u->catype == UCA_NT ? 0u : (unsigned)u->u.ux.ua.mode);
        msg_print(0, 1000, MSG_DEST_STDOUT, "Hard link save for '%s', nlink = %ld, mode = 0%o.\n",
                  STX_KIND_PATH, path, STX_KIND_LONG, std::to_string(nlink).c_str(), STX_KIND_UINT, mode);
    }
    uint64_t ino = asm_stat_get_ino(st), dev = asm_stat_get_dev(st);
    // link points at the pointer that leads to the current entry, either the list head or the
    // predecessor's link, which is what the removal below writes to.
    for (hlink_entry **link = &t->hlinks; *link != nullptr; link = o->hlink_link_of(*link)) {
        hlink_entry *e = *link;
        if (o->hlink_get_ino(e) != ino || o->hlink_get_dev(e) != dev) continue;
        // u gets its own heap copy, because the entry and its path may be freed a few lines
        // further down.
        char *target = strdup(asm_translate_path(o->hlink_get_path(e)));
        if (target == nullptr) {
            msg_print(75127, 15000 + errno, MSG_DEST_STDERR, "Unable to save link information for %s: %s\n",
                      STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(errno));
            return; /* saved with its data instead */
        }
        if (u->catype == UCA_UNIX || u->catype == UCA_FSATTR) {
            unixattr *ua = &u->u.ux.ua;
            clear_ext(&ua->ext);
            ua->ext.exttype = 3;
            ua->ext.path = target;
            // clear_ext has just dropped the extension, so the marker 0xffffffff would refer to a
            // size that is no longer there.
            if (ua->size == 0xffffffffu) ua->size = 0; /* the large size lived in the extension */
        } else {
            uca_set_hardlink_path(u, nullptr);
            uca_set_exttype(u, 1);
            uca_set_hardlink_path(u, target);
        }
        if (Vflag > 1)
            msg_print(87286, 1000, MSG_DEST_STDOUT, "'%s' is a link to '%s'.\n", STX_KIND_PATH, path,
                      STX_KIND_PATH, target);
        uint16_t left = (uint16_t)(o->hlink_get_count(e) - 1);
        o->hlink_set_count(e, left);
        // With nlink 3 the entry starts at 3, the second name makes it 2, and the third makes it 1
        // and removes it. The link is moved on before the entry is freed, as the successor is read
        // from the entry.
        if (left <= 1) {
            *link = o->hlink_get_next(e);
            free_entry(e);
        }
        return;
    }
    // No entry matched, so this is the first name met. A link target still in u is removed, or the
    // file would go out as a link instead of with its data.
    if (u->catype == UCA_UNIX || u->catype == UCA_FSATTR) {
        if (u->u.ux.ua.ext.exttype == 3) {
            free(u->u.ux.ua.ext.path);
            u->u.ux.ua.ext = {};
        }
    } else if (uca_is_hardlink(u)) {
        uca_set_hardlink_path(u, nullptr);
    }
    hlink_entry *e = o->hlink_new();
    char *copy = e != nullptr ? strdup(path) : nullptr;
    // copy is null when either allocation failed, so one test covers both; free(e) accepts a null
    // e.
    if (copy == nullptr) {
        int err = errno != 0 ? errno : ENOMEM;
        free(e);
        msg_print(75127, 15000 + err, MSG_DEST_STDERR, "Unable to save link information for %s: %s\n",
                  STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(err));
        return;
    }
    o->hlink_set_ino(e, ino);
    o->hlink_set_dev(e, dev);
    // The count has 16 bits, so larger link counts are held at 65535 instead of wrapping: 65537
    // would otherwise become 1.
    o->hlink_set_count(e, (uint16_t)(nlink > 0xffff ? 0xffff : nlink));
    o->hlink_set_path(e, copy);
    o->hlink_set_next(e, nullptr);
    // Appending at the end keeps the entries in the order the save met them, which is also the
    // order of the missing-link report.
    hlink_entry **tail = &t->hlinks;
    while (*tail != nullptr)
        tail = o->hlink_link_of(*tail);
    *tail = e;
    if (Vflag > 2) {
        char addr[32];
        snprintf(addr, sizeof addr, "%p", (void *)e);
        msg_print(87291, 1000, MSG_DEST_STDOUT, "Created link information '%s' for path '%s', nlink = %ld.\n",
                  STX_KIND_TEXT, addr, STX_KIND_PATH, path, STX_KIND_LONG, std::to_string(nlink).c_str());
    }
}

/* The link itself; 3, or 4 after its message. */
static int make_link(const char *name, const uca *u, void *st)
{
    const char *target = uca_hardlink_path(u);
    if (Vflag > 1)
        msg_print(87286, 1000, MSG_DEST_STDOUT, "'%s' is a link to '%s'.\n", STX_KIND_PATH, name,
                  STX_KIND_PATH, target);
    if (*target == '\0') {
        msg_print(87287, 12000, MSG_DEST_STDERR, "Missing link name for '%s'.\n", STX_KIND_PATH, name);
        return 4;
    }
    // st is only a buffer here: it receives the status of the target, which the directory test
    // below then reads.
    if (asm_stat(target, st) != 0) {
        int e = errno;
        msg_print(87288, 12000 + e, MSG_DEST_STDERR, "Cannot get status on '%s' link target '%s': %s\n",
                  STX_KIND_PATH, name, STX_KIND_PATH, target, STX_KIND_ERRTEXT, strerror(e));
        return 4;
    }
    if (asm_stat_is_dir(st)) {
        msg_print(87289, 12000, MSG_DEST_STDERR, "About to link '%s' to directory '%s'.\n", STX_KIND_PATH,
                  name, STX_KIND_PATH, target);
        return 4;
    }
    if (asm_link(target, name) != 0) {
        int e = errno;
        msg_print(87290, 12000 + e, MSG_DEST_STDERR, "Link to '%s' failed '%s': %s\n", STX_KIND_PATH, target,
                  STX_KIND_PATH, name, STX_KIND_ERRTEXT, strerror(e));
        return 4;
    }
    return 3;
}

int asm_link_recover(asm_rcv_ctx *c, sfhead *h, const uca *u)
{
    const char *name = h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
    void *st = asm_stat_alloc();
    // The buffer is allocated before the record is looked at, so 5 can be returned for any record,
    // and in that case nothing has been read from the stream.
    if (st == nullptr) {
        int e = errno != 0 ? errno : ENOMEM;
        msg_print(87285, 15000 + e, MSG_DEST_STDERR,
                  "Unable to allocate memory while creating link '%s': %s\n", STX_KIND_PATH, name,
                  STX_KIND_ERRTEXT, strerror(e));
        return 5;
    }
    // Not a link: the stream is left untouched, so the file's data is still there for the caller
    // to read.
    if (!uca_is_hardlink(u)) {
        asm_stat_free(st);
        return 3;
    }
    int r = make_link(name, u, st);
    /* a link carries no data; its end and checksum are read past whatever the outcome */
    int direct = (h->sf_magic & ~4ul) != SF_MAGIC1;
    if (c != nullptr && c->xdrs != nullptr) skip_file_data(c->xdrs, 1, direct);
    asm_stat_free(st);
    return r;
}

void hlink_free_list(asm_t *t)
{
    if (t == nullptr) return;
    while (hlink_entry *e = t->hlinks) {
        // The head is moved on before the entry is freed, so the list ends up null and a second
        // call does nothing.
        t->hlinks = ops()->hlink_get_next(e);
        free_entry(e);
    }
}

void report_missing_hard_links(asm_sv *sv, int *result)
{
    const hlink_ops *o = ops();
    asm_t *t = get_asm_t_varp();
    // Below verbosity 2 the entries left over are freed without a message and *result keeps its
    // value.
    if (t->hlinks != nullptr && Vflag >= 2) {
        msg_print(4551, 0, MSG_DEST_STDERR, "missing hard links not found:\n");
        for (hlink_entry *e = t->hlinks; e != nullptr; e = o->hlink_get_next(e)) {
            // The count still includes the name that was saved, so count - 1 names are missing: 4
            // prints "[missing 3 links]", while 2 prints the path alone.
            int count = o->hlink_get_count(e);
            char line[13000];
            if (count > 2)
                snprintf(line, sizeof line, "%s [missing %d links]%s\n", o->hlink_get_path(e), count - 1, "");
            else
                snprintf(line, sizeof line, "%s%s%s\n", o->hlink_get_path(e), "", "");
            err_accrue(line);
            fputs(line, stderr);
        }
        if (result != nullptr) {
            int worst = sv != nullptr && sv->ctx != nullptr && sv->ctx->error_mode == 1 ? 5 : 4;
            if (*result < worst) *result = worst;
        }
    }
    hlink_free_list(t);
}
