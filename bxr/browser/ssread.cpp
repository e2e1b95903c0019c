/*
** Reading one recover stream into files. Each stream is read on its own
** thread; an entry is received by one stream only, so its flags change on
** that thread, and the counters change through recover_count_add.
*/
#include "bxr/browser/ssread.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

/* Bytes of the attribute buffer a hard link's attributes are encoded into. */
#define LINK_ATTR_SIZE 8192

static int trace(int level, int bit)
{
    // A message appears when the debug level is above level or when its trace bit is set, so one
    // area can be traced without raising the level for all.
    return Debug > level || (KpTrace & bit) != 0;
}

static void indication(int severity, int msgnum, const char *form, const char *path)
{
    err_free(job_report_indication(stderr, "libbrowse", severity, msgnum, form, STX_KIND_PATH, path));
}

/* 1 when a "/"-separated name holds a ".." component: written as it stands it would leave the destination. */
static int name_climbs(const char *name)
{
    // Works component by component, so "a/../b" and ".." are caught while "a..b/c" passes. Empty
    // components from doubled slashes have length 0 and pass as well.
    for (const char *p = name; *p != '\0';) {
        const char *end = strchr(p, '/');
        size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return 1;
        if (end == nullptr) break;
        p = end + 1;
    }
    return 0;
}

/* Refuses a file whose name would lead out of the destination: reported and counted as failed. */
static void refuse_climbing(entry *ep, const char *name)
{
    indication(50, 0, "Not recovering `%s': its name leads out of the recover folder\n", name);
    recover_count_add(&Recover.n.failed_files, 1);
    // The warning result takes the file off the remaining count without adding it to the recovered
    // ones; the failure was counted just above.
    if (ep != nullptr) unmarkep(ep, ASMFILE_WARNING);
}

/* "./" and name into rel; a name that fits only without the "./", which adds nothing to what it means, goes
 * without. */
static void dot_relative(char *rel, size_t size, const char *name)
{
    // snprintf returns the length the full text would need, so a result of size or more means it
    // was cut. The name is then copied alone, which gains the two bytes of the prefix.
    int n = snprintf(rel, size, "./%s", name);
    if (n < 0 || (size_t)n >= size) kp_strlcpy(rel, name, size);
}

// Builds the destination name of ep in buf, which must hold BROWSE_PATH_SIZE bytes, and returns
// buf. It works from the entry's path and not from the saved record, so adjust_hardlink_target can
// use it for another name by swapping e_name for a moment.
char *newname(entry *ep, char *buf)
{
    char path[BROWSE_PATH_SIZE];
    entry_path_at(ep, path, 0);
    const char *common = get_common_path();
    if (trace(4, 0x10)) debugprintf("%s() Mcp-%s\n", __func__, common);
    char rel[BROWSE_PATH_SIZE];
    if (!Recover.flatten) {
        // With common path "/data/" the path "/data/a/b" becomes "./a/b". A path that does not
        // start with the common path is kept whole. Leading slashes are dropped in both cases, so
        // the result is relative.
        size_t clen = strlen(common);
        const char *rest = strncmp(path, common, clen) == 0 ? path + clen : path;
        while (*rest == '/')
            rest++;
        dot_relative(rel, sizeof rel, rest);
    } else {
        size_t n = strlen(path);
        const char *base = path;
        // The last character is left out of the search so that a folder's closing slash does not
        // yield an empty name: "/a/b/c.txt" gives "c.txt" and "/a/b/" gives "b/".
        for (size_t i = 0; i + 1 < n; i++)
            if (path[i] == '/') base = path + i + 1;
        // A folder met while flattening is marked as received here. Asking for a name therefore
        // changes the entry's flags in this mode.
        if (n > 0 && path[n - 1] == '/') {
            ep->e_flags |= E_RECEIVED;
            if (trace(4, 0x10)) debugprintf("newname dirfound=TRUE Unmarking\n");
        }
        dot_relative(rel, sizeof rel, base);
    }
    native_to_index(rel, buf);
    if (trace(4, 0x10)) debugprintf("   exit newname() [ %s ]\n", buf);
    return buf;
}

int rename_save_record(entry *ep, char **name_slot)
{
    char dest[BROWSE_PATH_SIZE];
    newname(ep, dest);
    // The copy is made before the old name is released, so the slot does not point at freed
    // memory. The record owns the new name, and it is freed with the record.
    char *copy = strdup(dest);
    if (copy == nullptr) return 1; /* the record keeps its name; the recover reports what follows */
    if (trace(3, 8))
        debugprintf("Formatting save record filename %s to %s\n", *name_slot ? *name_slot : "", copy);
    free(*name_slot);
    *name_slot = copy;
    return 1;
}

// Matches in both directions. With "/data/a" wanted, "/data/a/x" matches because it starts with
// it, and "/data/" matches as a folder on the way to it. A parent counts only when it ends in a
// slash, and "/" is not taken as a parent, though it matches when "/" itself is wanted.
int ss_path_matches(const char *path, const char *wanted)
{
    size_t wl = strlen(wanted);
    if (strncmp(path, wanted, wl) == 0) return 1;
    if (strcmp(path, "/") == 0) return 0;
    size_t pl = strlen(path);
    if (pl > 0 && path[pl - 1] == '/' && strncmp(wanted, path, pl) == 0) return 1;
    return 0;
}

/* ss_path_matches against wanted and, when they differ, its multibyte form and that form back in UTF-8. */
static int ss_path_matches_any(const char *path, const char *wanted)
{
    if (ss_path_matches(path, wanted)) return 1;
    // The other spellings are tried for UNIX clients only. If the conversion fails or yields the
    // same text, the first comparison stands.
    if (get_client_namespace() != NS_UNIX) return 0;
    char mbs[BROWSE_PATH_SIZE], utf[BROWSE_PATH_SIZE];
    if (kp_utf8s_to_mbs(mbs, wanted, sizeof mbs, nullptr) != 0 || strcmp(mbs, wanted) == 0) return 0;
    if (ss_path_matches(path, mbs)) return 1;
    if (kp_mbs_to_utf8s(utf, mbs, sizeof utf, nullptr) != 0) return 0;
    return ss_path_matches(path, utf);
}

// Finds an entry by file system id, file id and save time, for records whose name does not lead to
// it. The entry's flags are left alone; readsavestream checks E_REQUESTED and clears it itself.
entry *fileid_hash_take(uca *u, int64_t savetime)
{
    /* the recover-list lock: another stream thread may be rebuilding the list, and the hash with it */
    rhead_lock();
    entry *ep = fileid_hash_find(CA(fsid)(u), CA(fileid)(u), savetime);
    rhead_unlock();
    return ep;
}

void unmarkep(entry *ep, int result)
{
    if (trace(4, 0x10)) debugprintf("%s()\n", __func__);
    /* another stream thread may be pruning the tree by these marks */
    rhead_lock();
    ep->e_flags &= ~(uint32_t)E_MARKED;
    rhead_unlock();
    // The file leaves the remaining count whatever its result. A good result also raises the
    // recovered files and bytes; a warning or a failure raises nothing here, so the caller or the
    // failed counter has to account for it.
    recover_count_drop(&Recover.n.remaining_files);
    if (result == ASMFILE_GOOD) {
        recover_count_add(&Recover.n.recovered_files, 1);
        recover_count_add(&Recover.n.recovered_bytes, ep->e_size);
    }
    if (trace(4, 0x10)) debugprintf("   exit unmarkep()\n");
}

static const char *time_text(int64_t t)
{
    const char *s = kp_ctime((time64_t)t);
    return s != nullptr ? s : "";
}

// Reports a file and its hard-link names as one failure. The first marked name is printed with its
// save time and counted; further marked names are printed indented beneath it without being
// counted. If ep is unmarked and two of its links are marked, the first link takes the counted
// line.
void failedep(entry *ep)
{
    if (trace(2, 4)) debugprintf("%s()\n", __func__);
    char name[BROWSE_PATH_SIZE];
    int printed = 0;
    if (ep->e_flags & E_MARKED) {
        msg_print(0, 2, MSG_DEST_STDERR, "\t%s @ %s\n", STX_KIND_PATH, newname(ep, name), STX_KIND_TIME,
                  time_text(ep->e_savetime));
        recover_count_add(&Recover.n.failed_files, 1);
        printed = 1;
    }
    // The remaining count drops here only for an entry still waiting for its data. Once
    // readsavestream has taken an entry, E_REQUESTED is gone and unmarkep does the counting.
    if (ep->e_flags & E_REQUESTED) recover_count_drop(&Recover.n.remaining_files);
    // Clearing the marks makes a second call for the same entry print and count nothing, which
    // checkep needs when several failed chunks touch one file.
    ep->e_flags &= ~(uint32_t)(E_MARKED | E_REQUESTED);
    for (entry *l = ep->e_hlnext; l != nullptr; l = l->e_hlnext) {
        if (!(l->e_flags & E_MARKED)) continue;
        l->e_flags &= ~(uint32_t)(E_MARKED | E_REQUESTED);
        if (!printed) {
            msg_print(0, 2, MSG_DEST_STDERR, "\t%s @ %s\n", STX_KIND_PATH, newname(l, name), STX_KIND_TIME,
                      time_text(l->e_savetime));
            recover_count_add(&Recover.n.failed_files, 1);
            printed = 1;
        } else {
            msg_print(0, 2, MSG_DEST_STDERR, "\t\t%s\n", STX_KIND_PATH, newname(l, name));
        }
    }
}

void checkep(entry *ep, rlist_t *failed)
{
    if (ep == nullptr) return;
    if (trace(2, 4)) debugprintf("%s()\n", __func__);
    // Children are checked first and without regard to the parent's flags, since a wanted file may
    // sit below a folder that was not asked for.
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        checkep(c, failed);
    if (ep->e_flags & (E_REQUESTED | E_RECEIVED)) {
        for (rlist_t *g = failed; g != nullptr; g = g->next) {
            // The first field of a failed group is compared as a save time: offsets are positions
            // within one save set and mean nothing across different ones.
            if (g->first != ep->e_savetime) continue;
            for (rchnk_t *b = g->chunks; b != nullptr; b = b->next)
                for (uint32_t i = 0; i < b->chunks_len; i++) {
                    const clist_t *c = &b->chunks_val[i];
                    /* a chunk is (offset, length) */
                    if (c->start < ep->e_offset + ep->e_length && ep->e_offset < c->start + c->end)
                        failedep(ep);
                }
        }
    }
    if (trace(2, 4)) debugprintf("   exit checkep()\n");
}

void checkstatus(rstatus_reply *status)
{
    const char *msg = status != nullptr && status->err.text != nullptr && status->err.text[0] != '\0'
                          ? status->err.text
                          : nullptr;
    errinfo *unknown = nullptr;
    if (msg == nullptr) {
        unknown = msg_create(4747, 0, "(unknown)");
        msg = unknown != nullptr && unknown->text != nullptr ? unknown->text : "(unknown)";
    }
    // The text is copied because msg may point into the message that is freed on the next line.
    std::string text = msg;
    err_free(unknown);
    const char *server = RecoverServer != nullptr ? RecoverServer : "";
    rlist_t *failed = status != nullptr ? status->rlist : nullptr;
    if (failed == nullptr) {
        msg_print(16304, 2, MSG_DEST_STDERR, "Message from BXR server `%s': %s\n", STX_KIND_HOST, server,
                  STX_KIND_TEXT, text.c_str());
    } else if (Recover.ss_paths != nullptr) {
        msg_print(16306, 2, MSG_DEST_STDERR, "Error encountered by BXR server `%s': %s\n", STX_KIND_HOST,
                  server, STX_KIND_TEXT, text.c_str());
        // In a recover by backup ID the records are received into temporary entries outside the
        // tree, so failed ranges are not matched to files. Only the marks of the root and its
        // direct children are cleared.
        if (Root != nullptr) {
            Root->e_flags &= ~(uint32_t)(E_MARKED | E_REQUESTED);
            for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
                c->e_flags &= ~(uint32_t)(E_MARKED | E_REQUESTED);
        }
    } else {
        msg_print(16305, 2, MSG_DEST_STDERR,
                  "Error encountered on the following files by BXR server `%s': %s\n", STX_KIND_HOST, server,
                  STX_KIND_TEXT, text.c_str());
        checkep(Root, failed);
    }
}

int adjust_hardlink_target(entry *temp, uca *u, char **name_slot)
{
    (void)name_slot;
    char target[BROWSE_PATH_SIZE];
    to_browse_path(CA(hardlink_path)(u), target);
    char *own = temp->e_name;
    char *renamed = strdup(target);
    if (renamed == nullptr) {
        msg_print(75114, 2, MSG_DEST_STDERR, "Unable to adjust hardlink information in BXR attributes: %s\n",
                  STX_KIND_ERRTEXT, strerror(ENOMEM));
        return 0;
    }
    // The entry carries the target's name just long enough for newname to work out where the
    // target is recovered to. Its own name is put back before anything else can fail, because the
    // entry is still to be recovered under it.
    temp->e_name = renamed;
    char dest[BROWSE_PATH_SIZE];
    newname(temp, dest);
    temp->e_name = own;
    free(renamed);
    char *copy = strdup(dest);
    if (copy == nullptr) {
        msg_print(75114, 2, MSG_DEST_STDERR, "Unable to adjust hardlink information in BXR attributes: %s\n",
                  STX_KIND_ERRTEXT, strerror(ENOMEM));
        return 0;
    }
    if (KP_DEBUG_ON(1))
        debugprintf("Adjusting hard link target for `%s' from `%s' to `%s'\n", own, CA(hardlink_path)(u),
                    copy);
    CA(set_hardlink_path)(u, copy);
    return 1;
}

/* Types that may carry another name of the same file: regular files, devices, sockets, pipes and type 9. */
static int linkable_type(int t)
{
    return t == 1 || t == 3 || t == 4 || t == 6 || t == 8 || t == 9;
}

/* Makes link a hard link to the destination name target from an empty input. 1 recovered, 0 failed. */
static int make_link(entry *link, const char *target, ssread_ctx *ctx, sfhead *h, uca *u)
{
    char dest[BROWSE_PATH_SIZE];
    // The name is copied because the record will point at it during the recover, in place of the
    // name it owns.
    char *name = strdup(newname(link, dest));
    if (name == nullptr) {
        msg_print(16310, 2, MSG_DEST_STDERR, "Out of memory, can't create hardlink for %s\n", STX_KIND_PATH,
                  dest);
        return 0;
    }
    /* a link holds no data: the empty end of a file in the record's layout */
    char zeros[12] = {};
    // The layout follows the record's magic number with bit 4 masked out. It sets the length of
    // the empty input, 12 bytes or 8, and must agree with the layout recover_save_file reads for
    // the same header.
    int asdf = (h->sf_magic & ~4ul) != SF_MAGIC1;
    XDR empty;
    __krzm_xdrmem_create(&empty, zeros, asdf ? 12 : 8, XDR_DECODE);
    XDR *input = ctx->rc.xdrs;
    ctx->rc.xdrs = &empty;

    // The record and its attributes are borrowed from the file that holds the data. Everything
    // changed below is remembered first and put back at the end, as the next link starts from the
    // same record and readsavestream frees it.
    int old_type = CA(exttype)(u);
    char **path_slot = CA(hardlink_path_addr)(u);
    char *old_path = *path_slot;
    extattr *ext = CA(ext64bitfile)(u);
    extattr old_ext = {};
    if (ext != nullptr) old_ext = *ext;
    char *old_name = h->sf_saverec.sr_filename;
    char *old_attr = h->sf_saverec.clientattr_val;
    uint32_t old_len = h->sf_saverec.clientattr_len;
    char *target_copy = strdup(target);

    // The attributes are turned into those of a hard link, with type 3 for a UNIX client and 1 for
    // any other, and with the link path set to the name the first file was recovered under.
    CA(set_exttype)(u, get_client_namespace() == NS_UNIX ? 3 : 1);
    *path_slot = target_copy;
    h->sf_saverec.sr_filename = name;
    char *buf = (char *)calloc(1, LINK_ATTR_SIZE);
    int encoded = 0;
    // Either allocation failing leaves encoded at 0, so both cases take the same path as a failed
    // encoding and end in the common clean-up.
    if (buf != nullptr && target_copy != nullptr) {
        XDR enc;
        __krzm_xdrmem_create(&enc, buf, LINK_ATTR_SIZE, XDR_ENCODE);
        // The record carries its attributes in encoded form too, so they are encoded again after
        // the change. Otherwise the record would still describe the file with data while u
        // describes a link.
        encoded = xdr_bxrattr(&enc, u);
        h->sf_saverec.clientattr_val = buf;
        h->sf_saverec.clientattr_len = xdr_getpos(&enc);
        xdr_destroy(&enc);
    }
    int recovered = 0;
    if (!encoded) {
        indication(50, 31600, "xdr of unix attributes for %s failed!\n", name);
    } else {
        link->e_flags &= ~(uint32_t)E_MARKED;
        if (Vflag > 1)
            msg_print(43704, 2, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "Creating hardlink from %s to %s\n",
                      STX_KIND_PATH, target, STX_KIND_PATH, name);
        if (KP_DEBUG_ON(1)) debugprintf("x %s\n", name);
        int r = recover_save_file(&ctx->rc, h, u);
        if (r == ASMFILE_FAILED) {
            if (recover_verifying())
                indication(50, 127985, "Error verifying hardlink file %s\n", name);
            else
                indication(50, 127984, "Error recovering hardlink file %s\n", name);
        }
        // Only ASMFILE_GOOD counts as recovered. A warning returns 0 without the message given for
        // a failure.
        recovered = r == ASMFILE_GOOD;
    }
    *path_slot = old_path;
    // This copy can be freed because the slot already holds the old path again. Freed earlier, it
    // would leave the attributes pointing at released memory.
    free(target_copy);
    CA(set_exttype)(u, old_type);
    if (ext != nullptr) *CA(ext64bitfile)(u) = old_ext;
    // The saved pointers must be back in the record before buf and name are freed; otherwise
    // sfhead_free would later release those two a second time and lose the originals.
    h->sf_saverec.sr_filename = old_name;
    h->sf_saverec.clientattr_val = old_attr;
    h->sf_saverec.clientattr_len = old_len;
    free(buf);
    free(name);
    xdr_destroy(&empty);
    // The stream's real input returns, so the next read goes on behind the data of the first file.
    ctx->rc.xdrs = input;
    return recovered;
}

// Recovers one received file under all its marked names. The data passes through the stream once:
// the first usable name takes it, and each later name is made a hard link to that one. The result
// is 1 only if nothing attempted here failed.
int recover_linked_entries(entry *holder, ssread_ctx *ctx, sfhead *h, uca *u)
{
    // The record's module list is set aside as a template and each name works on its own
    // duplicate, so no name sees changes made for the one before.
    asmrec *modules = h->sf_saverec.sr_ar;
    h->sf_saverec.sr_ar = nullptr;
    int result = 1;
    entry *first = nullptr;
    char first_name[BROWSE_PATH_SIZE] = "";
    char shown[BROWSE_PATH_SIZE];
    /* The names are taken under the recover-list lock: a rebuild of another stream thread relinks
       the chain, and a prune frees names once they are unmarked. */
    std::vector<entry *> names;
    rhead_lock();
    for (entry *ep = holder; ep != nullptr; ep = ep->e_hlnext) {
        if (!(ep->e_flags & E_MARKED)) continue;
        // The names count as received from here on but keep their marks until each is finished,
        // since a prune may remove unmarked entries.
        ep->e_flags |= E_RECEIVED;
        names.push_back(ep);
    }
    rhead_unlock();
    for (entry *ep : names) {
        int t = E_FTYPE(ep);
        if (!linkable_type(t)) {
            newname(ep, shown);
            if (t == ET_DIR)
                indication(50, 16308, "Directory %s shouldn't be a hardlink!\n", shown);
            else if (t == ET_LNK)
                indication(50, 16307, "Symlink %s shouldn't be a hardlink!\n", shown);
            else
                indication(50, 16309, "Invalid file type %s\n", shown);
            continue;
        }
        newname(ep, shown);
        // The check is on the destination name, after the common path has been taken off. A
        // refused name does not become first, so the next name in the chain gets the data.
        if (name_climbs(shown)) {
            refuse_climbing(ep, shown);
            continue;
        }
        ar_free(h->sf_saverec.sr_ar);
        h->sf_saverec.sr_ar = ar_dup(modules);
        if (first == nullptr) {
            first = ep;
            rename_save_record(ep, &h->sf_saverec.sr_filename);
            // The name is copied because make_link replaces the record's name for the time of each
            // link and still needs this one as its target.
            kp_strlcpy(first_name, h->sf_saverec.sr_filename, sizeof first_name);
            int r = recover_save_file(&ctx->rc, h, u);
            if (r == ASMFILE_FAILED) {
                if (recover_verifying())
                    indication(50, 127987, "Error verifying %s\n", first_name);
                else
                    indication(50, 127986, "Error recovering %s\n", first_name);
                unmarkep(ep, ASMFILE_FAILED);
                result = 0;
                // With the first name failed there is no file to link to, and its data cannot be
                // read from the stream again, so the other names are not tried.
                break;
            }
            // A warning still leaves this name as the target, and the loop goes on to make the
            // links.
            unmarkep(ep, r);
            continue;
        }
        if (make_link(ep, first_name, ctx, h, u)) {
            unmarkep(ep, ASMFILE_GOOD);
        } else {
            unmarkep(ep, ASMFILE_WARNING);
            result = 0;
        }
    }
    // The last duplicate is freed and the record gets its own list back, which sfhead_free then
    // releases.
    ar_free(h->sf_saverec.sr_ar);
    h->sf_saverec.sr_ar = modules;
    return result;
}

/* The temporary entry of a wanted record of a recover by backup ID: root's fields, its own name and size. */
static entry *temp_entry(const char *name, uca *u)
{
    entry *ep = (entry *)calloc(1, sizeof *ep);
    if (ep == nullptr) return nullptr;
    *ep = *Root;
    ep->e_name = strdup(name);
    // The struct copy brought along root's pointers. They are cleared so that freeing the
    // temporary entry cannot reach the tree, its chains or root's extension.
    ep->e_link = nullptr;
    ep->e_parent = nullptr;
    ep->e_next = ep->e_child = ep->e_hlnext = ep->e_hashnext = ep->e_listnext = nullptr;
    ep->e_lastpos = nullptr;
    ep->e_ext = nullptr;
    if (Root->e_ext != nullptr) {
        // a root may have only the short extension; the property blocks stay root's
        size_t size = Root->e_ext->ext_full ? sizeof(entry_ext) : entry_ext_size(NS_MEDITECH);
        ep->e_ext = (entry_ext *)calloc(1, sizeof *ep->e_ext);
        if (ep->e_ext != nullptr) {
            memcpy(ep->e_ext, Root->e_ext, size);
            entry_ext_detach(ep->e_ext, sizeof *ep->e_ext);
            ep->e_ext->ext_full = 1;
        }
    }
    if (ep->e_name == nullptr) {
        free(ep->e_ext);
        free(ep);
        return nullptr;
    }
    ep->e_size = CA(size)(u);
    // The low byte of e_type holds the file type and is replaced by folder or regular file; the
    // higher bits stay as root has them.
    ep->e_type = (ep->e_type & ~0xffull) | (CA(is_dir)(u) ? ET_DIR : ET_REG);
    // E_REQUESTED lets the entry pass the same test in readsavestream as one from the tree, and
    // E_FULLPATH goes with a name that is the whole path and has no parent.
    ep->e_flags = E_MARKED | E_REQUESTED | E_FULLPATH;
    return ep;
}

static int wanted_by_id(const char *path)
{
    // The list of wanted paths ends with a null pointer, and one match is enough.
    for (char **p = Recover.ss_paths; *p != nullptr; p++)
        if (ss_path_matches_any(path, *p)) return 1;
    return 0;
}

// Reads records until the end mark: header, attributes, the matching entry, then the file's data.
// Each record's data must be either recovered or skipped, or the next header would be read from
// the middle of it. Returns 1 only when the end mark was reached; a quit, a broken header, a
// failed skip or a failed file gives 0.
int readsavestream(XDR *input, struct oqasm_holder *dedup, int stop_on_error)
{
    // With stop_on_error at 1, a failure already counted by another stream keeps this one from
    // starting. Nothing has been changed yet at this point, so there is nothing to undo.
    if (input == nullptr || (stop_on_error == 1 && recover_count_get(&Recover.n.failed_files) != 0)) {
        if (KP_DEBUG_ON(1)) debugprintf("   exit readsavestream(): NULL xdrin or stopping on error\n");
        return 0;
    }
    input->x_op = XDR_DECODE;
    char *name = (char *)malloc(BROWSE_PATH_SIZE);
    if (name == nullptr) return 0;
    ssread_ctx ctx = {};
    ctx.rc.xdrs = input;
    ctx.rc.dedup = dedup;
    ctx.default_ar = &Default_ar;
    ctx.stop_on_error = stop_on_error;
    // For the length of this stream the assembly library's failed counter points at the recover's
    // own count, so failures met inside recover_save_file show up in it. The old pointer is put
    // back after the loop.
    uint64_t **slot = asm_failed_counter();
    uint64_t *was = *slot;
    *slot = &Recover.n.failed_files;

    int result = 0;
    for (;;) {
        if (Quit) {
            if (KP_DEBUG_ON(1)) debugprintf("   exit readsavestream(): Quit\n");
            break;
        }
        sfhead h = {};
        if (!xdr_sfhead(input, &h)) {
            // The header is released even when it could not be read, as decoding may have filled
            // part of it before it failed.
            sfhead_free(&h);
            break;
        }
        if (!h.sf_more) {
            if (KP_DEBUG_ON(1)) debugprintf("  exit readsavestream(): no more data\n");
            sfhead_free(&h);
            result = 1;
            break;
        }
        int asdf = (h.sf_magic & ~4ul) != SF_MAGIC1;
        uca *u = CA(alloc)();
        // A record whose attributes cannot be read is passed over. Its data is skipped so that the
        // stream stands at the next header; if that fails too, the position is lost and the loop
        // ends.
        if (u == nullptr || CA(get)(&h.sf_saverec, u) != 1) {
            if (u != nullptr) CA(free)(u);
            int skipped = skip_save_file(input, 1, asdf);
            sfhead_free(&h);
            if (!skipped) break;
            continue;
        }
        const char *recname = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        char dest[BROWSE_PATH_SIZE];
        to_browse_path(recname, name);
        entry *ep = nullptr;
        entry *temp = nullptr;
        int stop = 0;
        if (Recover.ss_paths != nullptr) {
            // The length test leaves out the common folder itself and anything shorter, so that
            // only what lies below it becomes a temporary entry.
            if (strlen(name) > strlen(get_common_path()) && Root != nullptr && wanted_by_id(name)) {
                temp = temp_entry(name, u);
                ep = temp;
                // The link target is moved to its destination only if neither it nor the record's
                // name contains "..". Records left alone here are refused further down.
                if (temp != nullptr && CA(is_hardlink)(u) && !name_climbs(CA(hardlink_path)(u)) &&
                    !name_climbs(recname) && !adjust_hardlink_target(temp, u, &h.sf_saverec.sr_filename))
                    stop = 1;
            }
        }
        /* The walk and the taking of the entry under the recover-list lock: another stream thread
           may prune the tree and rebuild the list meanwhile. A received entry stays marked until
           its file is done, so the prune leaves it and its folders in place. */
        rhead_lock();
        if (Recover.ss_paths == nullptr) {
            ep = find_entry(name, h.sf_saverec.sr_savetime, E_REQUESTED);
            // The lookup by file id takes over when the name found nothing or when the entry found
            // is itself known by file id.
            if (CA(has_fileid)(u) && (ep == nullptr || (ep->e_flags & E_FILEID))) {
                ep = fileid_hash_take(u, h.sf_saverec.sr_savetime);
            }
        }
        int wanted = !stop && ep != nullptr && (ep->e_flags & E_REQUESTED);
        // Taking E_REQUESTED away means that a second record for the same entry is no longer
        // wanted, and its data is skipped.
        if (wanted) ep->e_flags = (ep->e_flags & ~(uint32_t)E_REQUESTED) | E_RECEIVED;
        rhead_unlock();
        if (!stop && !wanted) {
            if (KP_DEBUG_ON(1))
                debugprintf("received unneeded file %s, ep=%s\n", name, ep ? "set" : "(null)");
            stop = !skip_save_file(input, 1, asdf);
        } else if (!stop) {
            char *dir_path = name;
            if (exclusion_enabled() && exclude_list_mode() && exclude_save_record(recname, CA(is_dir)(u))) {
                // An excluded file counts as good so that the remaining count can reach 0; its
                // data is read past without being written.
                unmarkep(ep, ASMFILE_GOOD);
                stop = !skip_save_file(input, 1, asdf);
            } else if (!Recover.dest_created && CA(is_dir)(u) &&
                       strncmp(get_common_path(), dir_path, strlen(dir_path)) == 0) {
                if (KP_DEBUG_ON(1)) debugprintf("Skipping recover of `%s' (already exists)\n", name);
                unmarkep(ep, ASMFILE_GOOD);
                /* a folder already in place counts as neither recovered nor failed */
                recover_count_add(&Recover.n.remaining_files, 1);
                // Adding the largest 64-bit value wraps round and lowers the count by one, which
                // takes back the file unmarkep has just counted as recovered. The line above does
                // the same for the remaining count.
                recover_count_add(&Recover.n.recovered_files, (uint64_t)-1);
                stop = !skip_save_file(input, 1, asdf);
            } else if (name_climbs(recname) || name_climbs(newname(ep, dest)) ||
                       (CA(is_hardlink)(u) && name_climbs(CA(hardlink_path)(u)))) {
                /* a saved name or link target with ".." would be written outside the destination */
                refuse_climbing(ep, recname);
                stop = !skip_save_file(input, 1, asdf);
            } else if (ep->e_hlnext != nullptr) {
                if (!recover_linked_entries(ep, &ctx, &h, u) && KP_DEBUG_ON(1))
                    debugprintf("Failed to recover entry %s with links\n", name);
            } else {
                rename_save_record(ep, &h.sf_saverec.sr_filename);
                int r = recover_save_file(&ctx.rc, &h, u);
                // A failed file ends this stream whatever stop_on_error says. That setting matters
                // for the milder results below, where a failure counted by any stream is enough to
                // stop.
                if (r == ASMFILE_FAILED) {
                    if (!Quit) {
                        char shown[BROWSE_PATH_SIZE];
                        newname(ep, shown);
                        if (recover_verifying())
                            indication(50, 127989, "Encountered an error verifying %s\n", shown);
                        else
                            indication(50, 127988, "Encountered an error recovering %s\n", shown);
                    }
                    unmarkep(ep, ASMFILE_FAILED);
                    stop = 1;
                } else {
                    unmarkep(ep, r);
                    if (stop_on_error == 1 && recover_count_get(&Recover.n.failed_files) != 0) stop = 1;
                }
            }
        }
        // The temporary entry goes only now, because unmarkep and the messages above still use it.
        // Entries from the tree are not freed here.
        if (temp != nullptr) freeentry(temp);
        CA(free)(u);
        sfhead_free(&h);
        if (stop) break;
    }
    *slot = was;
    free(name);
    if (KP_DEBUG_ON(1)) debugprintf("   exit readsavestream()\n");
    return result;
}
