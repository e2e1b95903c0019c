/*
** Entry lists, previous records and made-up attributes of the save
** command's connecting folders.
*/
#include "bxr/libasm/asmconndir.h"

#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/asmfops.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace
{

/* Length of name without its trailing separators (a lone "/" keeps its one). */
size_t stem(const char *name)
{
    size_t n = strlen(name);
    while (n > 1 && name[n - 1] == '/')
        n--;
    return n;
}

// Names are compared without their trailing separators, so "lib/" matches "lib" while "lib/x" does
// not. Each name in list must be non-null.
bool present(const ndirentry *list, const char *name)
{
    size_t n = stem(name);
    for (; list != nullptr; list = list->next)
        if (stem(list->name) == n && memcmp(list->name, name, n) == 0) return true;
    return false;
}

// Returns the address of the null link that ends the list. For an empty list that is the head
// itself, so callers append without a special case.
ndirentry **tail_of(ndirentry **list)
{
    while (*list != nullptr)
        list = &(*list)->next;
    return list;
}

// Holds the replaced fetch, and has a meaning only while Simulated_in_force is true.
asm_fill_attrs_fn Fill_before = nullptr;
bool Simulated_in_force = false;

} // namespace

int walk_add_entry(asm_sv *sv, const char *name, unsigned long fileid)
{
    if (asm_sv_add_entry(sv, name, fileid)) return 1;
    int e = errno != 0 ? errno : ENOMEM;
    msg_print(87338, 15012, MSG_DEST_STDERR,
              "Unable to allocate memory for creating directory entry during ASM save: %s\n",
              STX_KIND_ERRTEXT, strerror(e));
    // The same choice sets severity and result: 50 with 5 when the save stops on errors, 30 with 4
    // when it goes on.
    bool stop = sv->ctx != nullptr && sv->ctx->error_mode == 1;
    err_free(job_report_indication(stderr, "libasm", stop ? 50 : 30, 87338,
                                   "failed to allocate memory in direntry for %s\n", STX_KIND_PATH,
                                   name != nullptr ? name : ""));
    return stop ? 5 : 4;
}

void direntry_list_free(ndirentry *list)
{
    while (list != nullptr) {
        ndirentry *next = list->next;
        free(list->name);
        free(list);
        list = next;
    }
}

int expand_continuations(ndirentry **list, const char *dir, int64_t when)
{
    (void)when;
    const direntry_ops *ops = get_direntry_ops();
    int all = 1;
    // at points to the link that leads to the current entry, not to the entry, so a marker can be
    // cut out or replaced without knowing its predecessor.
    for (ndirentry **at = list; *at != nullptr;) {
        ndirentry *e = *at;
        if (e->name == nullptr || e->name[0] != '/') {
            at = &e->next;
            continue;
        }
        // After the first failure all is 0 and no more parts are fetched; the markers still to
        // come are only dropped. The fetch needs the marker's name, so the marker is freed after
        // it.
        void *part = all && ops != nullptr && ops->fetch_cont != nullptr
                         ? ops->fetch_cont(dir, e->name, e->fileno, nullptr, '/')
                         : nullptr;
        /* the marker leaves the list either way; a fetched part takes its place */
        *at = e->next;
        free(e->name);
        free(e);
        // at stays where it is, since *at is already the entry behind the dropped marker.
        if (part == nullptr) {
            all = 0;
            continue;
        }
        ndirentry *first = nullptr, **put = &first;
        for (void *n = part; n != nullptr;) {
            void *next = ops->next(n);
            ndirentry *c = (ndirentry *)calloc(1, sizeof *c);
            const char *nm = ops->name(n);
            if (c != nullptr) c->name = strdup(nm != nullptr ? nm : "");
            if (c != nullptr && c->name != nullptr) {
                c->fileno = (unsigned long)ops->fileno(n);
                *put = c;
                put = &c->next;
            } else {
                // An entry that cannot be allocated is left out and the result becomes 0, but the
                // rest of the part is still copied and its nodes are freed.
                free(c);
                all = 0;
            }
            ops->free(n);
            n = next;
        }
        *put = *at;
        *at = first;
        at = put;
    }
    return all;
}

saverec_entry *fetch_prev_record(asm_sv *sv)
{
    if (sv == nullptr || sv->sv_name == nullptr) return nullptr;
    int64_t now = (int64_t)time(nullptr);
    saverec_entry *e = getsrbyname_ex(sv->sv_name, now, SRLOOKUP_AT_TIME, -1, -1, 0);
    // The result of the expansion is not passed on, so the record may come back with an incomplete
    // entry list.
    if (e != nullptr && e->ca != nullptr && e->ca->catype == UCA_UNIX && e->ca->u.ux.ua.ext.exttype == 4)
        expand_continuations(&e->ca->u.ux.ua.ext.ndir, sv->sv_name, now);
    return e;
}

int merge_entry_lists(ndirentry **base, ndirentry *extra)
{
    int appended = 0;
    ndirentry **tail = tail_of(base);
    while (extra != nullptr) {
        ndirentry *next = extra->next;
        extra->next = nullptr;
        // The test runs against the growing list, so duplicates inside extra go too: base a, b
        // with extra b/, c, c becomes a, b, c and gives 1.
        if (extra->name != nullptr && !present(*base, extra->name)) {
            *tail = extra;
            tail = &extra->next;
            appended = 1;
        } else {
            free(extra->name);
            free(extra);
        }
        extra = next;
    }
    return appended;
}

int merge_prev_entries(asm_sv *sv, uca *u)
{
    if (sv == nullptr || u == nullptr || u->catype != UCA_UNIX) return 0;
    ndirentry *old = sv->entries;
    // The record's entries come first and sv's own follow. Clearing u's pointer hands the list
    // over, so that it has one owner; the tail must be found again because the head was replaced.
    sv->entries = u->u.ux.ua.ext.ndir;
    u->u.ux.ua.ext.ndir = nullptr;
    int appended = merge_entry_lists(&sv->entries, old);
    sv->entries_tail = tail_of(&sv->entries);
    return appended;
}

int simulated_fill_attrs(void *walk, void *record, void *attrs)
{
    asm_sv *sv = (asm_sv *)walk;
    uca *u = (uca *)attrs;
    const uca *from = (const uca *)record;
    if (sv == nullptr || u == nullptr) return 5;
    memset(u, 0, sizeof *u);
    u->catype = UCA_UNIX;
    unixattr *ua = &u->u.ux.ua;
    if (from != nullptr && from->catype == UCA_UNIX) {
        *u = *from;
        /* the copy shares no list or text with the record it came from */
        memset(&ua->ext, 0, sizeof ua->ext);
    } else {
        /* a folder no one walked: readable by all, writable by its owner alone */
        time_t now = time(nullptr);
        ua->type = 2u | UCA_TYPE_UTF8MBT | (sv->vec.asdf ? UCA_TYPE_ASDF : 0u);
        ua->mode = ASM_SIMULATED_DIR_MODE;
        ua->nlink = 2;
        ua->size = 512;
        ua->blocks = 1;
        ua->atime = ua->mtime = ua->ctime = (int32_t)now;
    }
    ua->ext.exttype = 4;
    ua->ext.ndir = sv->entries;
    // The list now belongs to the attributes. sv starts again with an empty list whose tail is its
    // head, ready for the next folder.
    sv->entries = nullptr;
    sv->entries_tail = &sv->entries;
    return 3;
}

void use_simulated_attrs(void)
{
    // A second call must not save again: it would store simulated_fill_attrs as the earlier fetch,
    // and the real one would be lost.
    if (Simulated_in_force) return;
    Fill_before = asm_fops_set_fill_attrs(simulated_fill_attrs);
    Simulated_in_force = true;
}

void use_simulated_attrs_end(void)
{
    if (!Simulated_in_force) return;
    asm_fops_set_fill_attrs(Fill_before);
    Fill_before = nullptr;
    Simulated_in_force = false;
}
