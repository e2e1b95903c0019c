/*
** File-handle entries of the NFS client: adding, finding and releasing them,
** mounting exports on demand, looking paths up component by component and
** recovering from stale handles.
*/
#include "libbqnfs/nfs_fh.h"

#include "libbqnfs/nfs_cache.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// Error texts go straight into %s arguments, so a null error or a null text becomes a visible
// marker instead of a null pointer.
static const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "<NULL>";
}

/* Length of path without one trailing '/' (the root "/" keeps its slash). */
static size_t path_len(const char *path)
{
    size_t n = strlen(path);
    // "/vol/a/" and "/vol/a" therefore compare alike. Only one slash goes: "/vol/a//" still keeps
    // its first one.
    if (n > 1 && path[n - 1] == '/') n--;
    return n;
}

/* 1 when ep is a prefix of path[0..len) ending at a component boundary. */
static int prefix_at_boundary(const char *ep, const char *path, size_t len)
{
    size_t n = strlen(ep);
    // "/vol" covers "/vol/a", because path[4] is '/', but not "/volume", where path[4] is 'u'. The
    // length test comes first so that an entry longer than the path is refused at once.
    if (n > len || strncmp(ep, path, n) != 0) return 0;
    if (n == len) return 1;
    // The root already ends in its own slash, so the character after it starts a name and the
    // boundary test below would wrongly refuse it.
    if (n == 1 && ep[0] == '/') return 1;
    return path[n] == '/';
}

// Handles are opaque bytes and match only when length and content agree. A null handle matches
// nothing, not even another null, so an entry without a handle never passes for a real file.
static int same_handle(const nfs_fh3 *a, const nfs_fh3 *b)
{
    return a != nullptr && b != nullptr && a->data_len == b->data_len &&
           (a->data_len == 0 || memcmp(a->data_val, b->data_val, a->data_len) == 0);
}

void nfs_fh_set_attrs(nfs_fh_elem_t *fh, const fattr3 *attrs)
{
    fh->attrs = *attrs;
    // The time must be set together with the attributes, since nfs_fh_expired measures their age
    // from it.
    fh->attr_time = kp_time(nullptr);
}

int nfs_fh_expired(nfs_fh_elem_t *fh)
{
    // The type comes from the attributes last stored, whatever their age. The comparison is
    // strict: a file's attributes are still fresh at 30 seconds and expired at 31.
    int64_t life = fh->attrs.type == NF3DIR ? NFS_DIR_ATTR_LIFE : NFS_ATTR_LIFE;
    if (kp_time(nullptr) > fh->attr_time + life) {
        NFS_TRACE(NFS_TR_FHCACHE, "%s file handle for '%s' has expired.\n", NFS_LIB_TAG, fh->path);
        return 1;
    }
    return 0;
}

// Walks one sibling list and steps down through valid entries that are prefixes of path. It takes
// no locks and adds no use, so the caller must keep the tree from changing meanwhile.
nfs_fh_elem_t *nfs_fh_find(nfs_fh_elem_t *head, const char *path, nfs_fh_elem_t *first)
{
    size_t len = path_len(path);
    nfs_fh_elem_t *e = first != nullptr ? first : head;
    while (e != nullptr) {
        if (prefix_at_boundary(e->path, path, len)) {
            // An exact match is returned before valid is looked at, so the caller has to test that
            // itself.
            if (strlen(e->path) == len) return e;
            // An invalid prefix is passed over rather than entered, because a valid entry for the
            // same path may stand further along the list.
            if (e->valid) {
                e = e->child;
                continue;
            }
        }
        e = e->next;
    }
    return nullptr;
}

void nfs_fh_use(nfs_fh_elem_t *fh)
{
    fh->use_count++;
    NFS_TRACE(NFS_TR_USE, "%s use fh_elem %s count=%d\n", NFS_LIB_TAG, fh->path, fh->use_count);
}

void nfs_fh_unuse(nfs_fh_elem_t *fh)
{
    kp_mutex_lock(fh->lock);
    // Reaching zero frees nothing: the entry stays cached for the next look-up until nfs_fh_remove
    // or nfs_fh_destroy_all takes it away.
    if (fh->use_count > 0) fh->use_count--;
    NFS_TRACE(NFS_TR_USE, "%s unuse fh_elem %s count=%d\n", NFS_LIB_TAG, fh->path, fh->use_count);
    kp_mutex_unlock(fh->lock);
}

// An entry without a predecessor is the head of a list, either its parent's children or the
// connection's roots, and that head pointer has to move on. The entry's own parent pointer is left
// as it was.
static void unlink_entry(nfs_fh_elem_t *fh)
{
    if (fh->prev != nullptr)
        fh->prev->next = fh->next;
    else if (fh->parent != nullptr)
        fh->parent->child = fh->next;
    else if (fh->conn->mount_roots == fh)
        fh->conn->mount_roots = fh->next;
    if (fh->next != nullptr) fh->next->prev = fh->prev;
    fh->next = fh->prev = nullptr;
}

void nfs_fh_remove(nfs_fh_elem_t *fh, int invalidate)
{
    while (fh != nullptr) {
        if (fh->use_count > 0) fh->use_count--;
        // A mount root stays in the tree even when nobody uses it, so this function never unmounts
        // an export. An entry with children stays too, because they point back to it.
        if (fh->use_count > 0 || fh->open_fds > 0 || fh->child != nullptr || fh->mount_root == fh) {
            // The entry is still reachable, so it is only marked, and the next path resolution
            // looks it up again.
            if (invalidate) fh->valid = 0;
            kp_mutex_unlock(fh->lock);
            return;
        }
        // The parent is read now because nfs_fh_destroy frees fh. Unlinking comes before the
        // unlock, so that nobody can find the entry once its lock is free.
        nfs_fh_elem_t *parent = fh->parent;
        unlink_entry(fh);
        kp_mutex_unlock(fh->lock);
        errinfo *e = nfs_fh_destroy(fh, nullptr);
        if (e != nullptr) err_free(e);
        // Only the entry the caller named is to be marked invalid; its ancestors are merely
        // checked for being unused.
        invalidate = 0;
        // The climb goes against the order in which locks are taken down the tree, so it never
        // waits: a busy parent simply stays cached.
        if (parent == nullptr || parent->mount_root == parent || kp_mutex_trylock(parent->lock) != 0) return;
        // The next turn gives one use back, so one is added first. A parent at 0 goes to 1 and
        // back to 0 and is destroyed; one at 2 goes to 3 and back to 2 and stays.
        nfs_fh_use(parent);
        fh = parent;
    }
}

errinfo *nfs_fh_destroy(nfs_fh_elem_t *fh, CLIENT *mnt)
{
    NFS_TRACE(NFS_TR_FHCACHE, "%s destroy file handle for '%s' at %p\n", NFS_LIB_TAG, fh->path, (void *)fh);
    if (fh->use_count > 0 || fh->open_fds > 0 || fh->child != nullptr)
        NFS_TRACE(NFS_TR_RECONN,
                  "%s file handle for '%s' at %p has %d users, %d file descriptors, and %schildren\n",
                  NFS_LIB_TAG, fh->path, (void *)fh, fh->use_count, fh->open_fds,
                  fh->child != nullptr ? "" : "no ");
    // Written data that the server has not confirmed is sent and committed
    // before the entry goes, so that nothing written is lost without a word.
    errinfo *err = nullptr;
    // The flush needs both the handle and the buffers, so it must run before either is freed
    // below. Its error is kept and returned, but the entry is destroyed all the same.
    if (fh->dirty_count > 0 && fh->fh != nullptr) {
        err = nfs_io_flush(fh);
        if (err != nullptr)
            NFS_TRACE(NFS_TR_ERROR, "%s unable to write cached data of '%s': %s\n", NFS_LIB_TAG, fh->path,
                      etext(err));
    }
    nfs_buf_free_all(fh);
    // A top-level entry without a handle is also its own mount root, but nothing was mounted for
    // it, so the handle is tested as well.
    if (fh->mount_root == fh && fh->fh != nullptr) {
        CLIENT *c = mnt;
        errinfo *e = nullptr;
        if (c == nullptr) e = mnt_clnt_create_ex(fh->conn->host, MNT_TCP_STR, &c);
        if (e == nullptr) {
            // A failed unmount is dropped, because the entry goes in either case and the caller is
            // only told about lost data.
            errinfo *u = mnt_rpc_umnt(c, fh->path);
            if (u != nullptr) err_free(u);
        } else {
            err_free(e);
        }
        // A client passed in by the caller stays open for further calls; only the one made here is
        // closed.
        if (mnt == nullptr) clnt_destroy_with_auth(&c);
    }
    free(fh->path);
    nfs_fh3_free(fh->fh);
    kp_mutex_destroy(fh->lock);
    kp_mutex_destroy(fh->buf_lock);
    free(fh);
    return err;
}

// Loops over siblings and recurses into children, so a child's parent pointer still leads to a
// live entry while the child is being destroyed.
static void destroy_tree(nfs_fh_elem_t *fh)
{
    while (fh != nullptr) {
        // The sibling is read first, because fh is gone after nfs_fh_destroy.
        nfs_fh_elem_t *next = fh->next;
        destroy_tree(fh->child);
        // The children have just been freed, and nfs_fh_destroy still looks at this pointer.
        fh->child = nullptr;
        errinfo *e = nfs_fh_destroy(fh, nullptr);
        if (e != nullptr) err_free(e);
        fh = next;
    }
}

void nfs_fh_destroy_all(nfs_conn_t *conn)
{
    nfs_fh_elem_t *roots = conn->mount_roots;
    // The list is detached first, so the connection no longer leads to entries that are being
    // freed.
    conn->mount_roots = nullptr;
    destroy_tree(roots);
}

// Builds an entry that is locked but not yet linked into the tree. It takes over fh only on
// success; after an error the caller still owns the handle and must free it.
static errinfo *new_entry(nfs_conn_t *conn, const char *path, nfs_fh3 *fh, const fattr3 *attrs,
                          nfs_fh_elem_t **out)
{
    *out = nullptr;
    nfs_fh_elem_t *e = (nfs_fh_elem_t *)calloc(1, sizeof *e);
    if (e == nullptr) return nfs_syserr(ENOMEM);
    // Clearing errno keeps an older error from being reported as the reason; if it is still 0
    // after the failure, ENOMEM stands in.
    errno = 0;
    e->lock = kp_mutex_new();
    if (e->lock == nullptr) {
        int er = errno != 0 ? errno : ENOMEM;
        free(e);
        return msg_create(96135, 15000 + er, "Unable to create mutex for %s: %s", STX_KIND_TEXT,
                          "NFS file handle", STX_KIND_ERRTEXT, strerror(er));
    }
    e->buf_lock = kp_mutex_new();
    if (e->buf_lock == nullptr) {
        int er = errno != 0 ? errno : ENOMEM;
        kp_mutex_destroy(e->lock);
        free(e);
        return msg_create(96135, 15000 + er, "Unable to create mutex for %s: %s", STX_KIND_TEXT,
                          "NFS file data cache", STX_KIND_ERRTEXT, strerror(er));
    }
    e->path = strdup(path);
    if (e->path == nullptr) {
        kp_mutex_destroy(e->lock);
        kp_mutex_destroy(e->buf_lock);
        free(e);
        return nfs_syserr(ENOMEM);
    }
    e->conn = conn;
    e->fh = fh;
    if (attrs != nullptr) nfs_fh_set_attrs(e, attrs);
    e->valid = 1;
    // Locking before the entry is linked means that nobody else can hold it first, and the caller
    // receives it locked as promised.
    kp_mutex_lock(e->lock);
    *out = e;
    return nullptr;
}

// First finds the list the entry belongs in, then looks for one to reuse there while marking
// outdated siblings invalid, and only then creates a new one. The handle is consumed on every
// path, errors included, so callers must not free it afterwards.
errinfo *nfs_fh_add(nfs_conn_t *conn, nfs_fh_elem_t *parent, const char *path, nfs_fh3 *fh,
                    const fattr3 *attrs, nfs_fh_elem_t **out)
{
    *out = nullptr;
    nfs_fh_elem_t *above = parent;
    nfs_fh_elem_t *candidates;
    if (parent != nullptr) {
        candidates = parent->child;
    } else {
        // Entries without handles stand for the directories above an export.
        nfs_fh_elem_t *last = nullptr;
        size_t len = path_len(path);
        // Starting at 1 skips the leading slash. For "/a/b/c" the prefixes are "/a" and "/a/b";
        // the last component is the entry being added.
        for (size_t i = 1; i < len; i++) {
            if (path[i] != '/') continue;
            std::string prefix(path, i);
            nfs_fh_elem_t *p =
                nfs_fh_find(conn->mount_roots, prefix.c_str(), last != nullptr ? last->child : nullptr);
            if (p == nullptr || !p->valid) {
                NFS_TRACE(NFS_TR_FHCACHE, "%s add dummy file handle for '%s'\n", NFS_LIB_TAG, prefix.c_str());
                nfs_fh_elem_t *d = nullptr;
                // The recursion ends quickly: with a parent given this loop is skipped, and a
                // top-level prefix such as "/a" has no further slash to stop at.
                errinfo *e = nfs_fh_add(conn, last, prefix.c_str(), nullptr, nullptr, &d);
                if (e != nullptr) {
                    err_free(e);
                    // Failing to build a directory above is not fatal: the entry is hung under the
                    // deepest one that exists, or among the roots.
                    break;
                }
                // The new entry comes back locked, and its lock is taken again further down when
                // something is linked under it.
                kp_mutex_unlock(d->lock);
                p = d;
            }
            last = p;
        }
        above = last;
        candidates = last != nullptr ? last->child : conn->mount_roots;
    }
    nfs_fh_elem_t *chosen = nullptr;
    for (nfs_fh_elem_t *c = candidates; c != nullptr; c = c->next) {
        kp_mutex_lock(c->lock);
        int keep = 0;
        if (strcmp(c->path, path) != 0) {
            if (fh != nullptr ? same_handle(c->fh, fh) : c->fh == nullptr) c->valid = 0;
        } else if (chosen != nullptr) {
            // Just one entry per path may stay valid; the first one kept wins over later
            // duplicates.
            c->valid = 0;
        } else if (fh != nullptr) {
            if (c->fh == nullptr) {
                NFS_TRACE(NFS_TR_FHCACHE, "%s convert dummy file handle for '%s'\n", NFS_LIB_TAG, path);
                // The handle moves into the existing entry, which keeps its place and its
                // children. Clearing fh stops the clean-up below from freeing what the entry now
                // owns.
                c->fh = fh;
                fh = nullptr;
                if (attrs != nullptr) nfs_fh_set_attrs(c, attrs);
                c->valid = 1;
                keep = 1;
            } else if (same_handle(c->fh, fh)) {
                errinfo *e = nullptr;
                if (attrs != nullptr) {
                    nfs_fh_set_attrs(c, attrs);
                } else {
                    uint32_t st;
                    fattr3 a;
                    // Without attributes from the reply, the server is asked whether the cached
                    // handle still works before the entry is reused.
                    e = nfs_rpc_getattr(c, &a, &st);
                }
                if (e != nullptr) {
                    kp_mutex_unlock(c->lock);
                    if (chosen != nullptr) {
                        kp_mutex_unlock(chosen->lock);
                        nfs_fh3_free(fh);
                        return e;
                    }
                    err_free(e);
                    // The GETATTR error is not passed on. The search stops and a new entry takes
                    // the handle; being linked at the head of the list, it is met before this one.
                    break;
                }
                nfs_fh3_free(fh);
                fh = nullptr;
                c->valid = 1;
                keep = 1;
            } else {
                // Same path but another handle means that the file was replaced on the server. The
                // old entry keeps its handle for those still using it, and a new entry is made.
                c->valid = 0;
            }
        } else {
            if (c->fh != nullptr)
                c->valid = 0;
            else
                keep = 1;
        }
        // The chosen entry stays locked to the end, since it is returned locked; the others are
        // released at once.
        if (keep)
            chosen = c;
        else
            kp_mutex_unlock(c->lock);
    }
    if (chosen != nullptr) {
        nfs_fh3_free(fh);
        *out = chosen;
        return nullptr;
    }
    nfs_fh_elem_t *e = nullptr;
    errinfo *err = new_entry(conn, path, fh, attrs, &e);
    if (err != nullptr) {
        nfs_fh3_free(fh);
        return err;
    }
    NFS_TRACE(NFS_TR_FHCACHE, "%s add file handle for '%s' with parent %s\n", NFS_LIB_TAG, path,
              above != nullptr ? above->path : "[none]");
    if (parent != nullptr) {
        kp_mutex_lock(parent->lock);
        e->parent = parent;
        e->mount_root = parent->mount_root;
        // New entries go to the head of the list, so a search meets them before an older, invalid
        // entry for the same path.
        e->next = parent->child;
        if (parent->child != nullptr) parent->child->prev = e;
        parent->child = e;
        kp_mutex_unlock(parent->lock);
    } else {
        // A mount starts its own tree, so it is its own root even when it hangs below a directory
        // entry; entries added under it inherit this pointer.
        e->mount_root = e;
        e->parent = above;
        if (above != nullptr) {
            kp_mutex_lock(above->lock);
            e->next = above->child;
            if (above->child != nullptr) above->child->prev = e;
            above->child = e;
            kp_mutex_unlock(above->lock);
        } else {
            // The root list has no lock of its own and relies on the connection lock held by the
            // caller.
            e->next = conn->mount_roots;
            if (conn->mount_roots != nullptr) conn->mount_roots->prev = e;
            conn->mount_roots = e;
        }
    }
    *out = e;
    return nullptr;
}

/* ---- exports and mounts ---- */

errinfo *nfs_export_match(nfs_conn_t *conn, const char *path, CLIENT *mnt, const char **out)
{
    *out = nullptr;
    int64_t now = kp_time(nullptr);
    if (conn->exports == nullptr || now - conn->exports_time >= NFS_EXPORTS_LIFE) {
        CLIENT *c = mnt;
        errinfo *e = nullptr;
        if (c == nullptr) e = mnt_clnt_create_ex(conn->host, MNT_TCP_STR, &c);
        nfs_export_t *list = nullptr;
        if (e == nullptr) e = mnt_rpc_export(c, &list);
        if (mnt == nullptr) clnt_destroy_with_auth(&c);
        // The old list and its time are left alone on failure, so the next call asks the server
        // again.
        if (e != nullptr)
            return msg_create(101140, e->code, "Unable to retrieve exports from NFS server '%s': %s",
                              STX_KIND_HOST, conn->host, STX_KIND_ERRTEXT, etext(e));
        // This frees the strings that earlier calls handed out, so a result must be copied if it
        // is to outlive the next refresh.
        nfs_exports_free(conn->exports);
        conn->exports = list;
        conn->exports_time = now;
        if (list == nullptr)
            return msg_create(101141, 13002, "NFS server '%s' advertises no exports.", STX_KIND_HOST,
                              conn->host);
    }
    // The copy is as long as the path: a cut copy would match another export.
    std::string p(path, path_len(path));
    for (;;) {
        for (nfs_export_t *x = conn->exports; x != nullptr; x = x->next)
            if (p == x->path) {
                *out = x->path;
                return nullptr;
            }
        // "/vol/a/b" is tried as such, then as "/vol/a", then as "/vol", so a nested export wins
        // over the one that contains it.
        size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0) return nullptr;
        p.resize(slash);
    }
}

static errinfo *mount_error(nfs_conn_t *conn, const char *path, errinfo *inner)
{
    errinfo *e = msg_create(97780, inner->code, "Unable to mount NFS path '%s:%s': %s", STX_KIND_HOST,
                            conn->host, STX_KIND_PATH, path, STX_KIND_ERRTEXT, etext(inner));
    NFS_TRACE(NFS_TR_WARN, "Encountered error while trying to mount:%s\n", etext(e));
    return e;
}

static int requires_reserved_port(nfs_conn_t *conn, const errinfo *e)
{
    int code = e->code;
    // Code 24007 qualifies, as 24007 % 1000 is 7, but the code alone does not decide: the client
    // is asked for the details of its last error. This must therefore run before the client is
    // destroyed.
    if (code >= 20000 && code <= 29999 && code % 1000 == 7) {
        struct rpc_err re;
        memset(&re, 0, sizeof re);
        if (conn->client != nullptr) CLNT_GETERR(conn->client, &re);
        if (re.re_status == RPC_AUTHERROR && (int)re.re_why == 5) return 1;
        NFS_TRACE(NFS_TR_ERROR, "%s RPC FSINFO re_status=%d re_why=%d\n", NFS_LIB_TAG, (int)re.re_status,
                  (int)re.re_why);
        return 0;
    }
    // In this range the code alone decides: 15001 leaves 1 and counts, 15013 leaves 13 and does
    // not.
    return code >= 10000 && code <= 19999 && code % 1000 == 1;
}

// Asks the server for the export's root handle, enters it in the tree and reads the file system's
// limits with FSINFO. Each failure after a successful MNT but before the entry exists also sends
// UMNT, so the server does not keep a mount nobody uses.
errinfo *nfs_mount_export(nfs_conn_t *conn, const char *path, nfs_fh_elem_t **out, int remount)
{
    *out = nullptr;
    CLIENT *mnt = nullptr;
    errinfo *e = mnt_clnt_create_ex(conn->host, MNT_TCP_STR, &mnt);
    if (e != nullptr) return mount_error(conn, path, e);
    if (remount) {
        // A remount gives up the server's old mount first; if that fails, no new one is tried.
        e = mnt_rpc_umnt(mnt, path);
        if (e != nullptr) {
            NFS_TRACE(NFS_TR_WARN, "NFS unmount of '%s:%s' failed: %s\n", conn->host, path, etext(e));
            clnt_destroy_with_auth(&mnt);
            return mount_error(conn, path, e);
        }
    }
    const char *xp = nullptr;
    e = nfs_export_match(conn, path, mnt, &xp);
    if (e == nullptr && xp == nullptr) e = nfs_syserr(ENOENT);
    if (e != nullptr) {
        clnt_destroy_with_auth(&mnt);
        return mount_error(conn, path, e);
    }
    // The match points into the exports cache, which a refresh frees, so the path is copied.
    std::string xpath(xp);
    nfs_fh3 *rootfh = nullptr;
    int32_t *flavours = nullptr;
    unsigned int nflav = 0;
    e = mnt_rpc_mnt(mnt, xpath.c_str(), &rootfh, &flavours, &nflav);
    if (e == nullptr) {
        int sys = 0;
        for (unsigned int i = 0; i < nflav; i++)
            if (flavours[i] == 1) sys = 1;
        free(flavours);
        // One matching flavour is enough; an empty list counts as unsupported.
        if (!sys) {
            e = msg_create(96142, 15013, "AUTH_SYS is not supported for export '%s' on NFS server '%s'.",
                           STX_KIND_PATH, xpath.c_str(), STX_KIND_HOST, conn->host);
            errinfo *u = mnt_rpc_umnt(mnt, xpath.c_str());
            if (u != nullptr) err_free(u);
            nfs_fh3_free(rootfh);
        }
    }
    if (e != nullptr) {
        clnt_destroy_with_auth(&mnt);
        return mount_error(conn, path, e);
    }
    nfs_fh_elem_t *root = nullptr;
    // The root handle belongs to nfs_fh_add from here on, even if it fails, so the error path does
    // not free it.
    e = nfs_fh_add(conn, nullptr, xpath.c_str(), rootfh, nullptr, &root);
    if (e != nullptr) {
        errinfo *u = mnt_rpc_umnt(mnt, xpath.c_str());
        if (u != nullptr) err_free(u);
        clnt_destroy_with_auth(&mnt);
        return mount_error(conn, path, e);
    }
    uint32_t st;
    e = nfs_rpc_fsinfo(root, &root->fsinfo, &st);
    if (e != nullptr) {
        if (requires_reserved_port(conn, e)) {
            NFS_TRACE(NFS_TR_RECONN, "NFS server '%s' requires a reserved port.\n", conn->host);
            conn->reserved_port = 1;
        } else {
            conn->reserved_port = 0;
        }
        err_free(e);
        // The RPC lock keeps other calls off the client while it is replaced. The port flag is set
        // before this, so that it is in place when FSINFO is tried again, once.
        kp_mutex_lock(conn->rpc_lock);
        // Makes destroying the client close its socket too.
        if (conn->client != nullptr) CLNT_CONTROL(conn->client, CLSET_FD_CLOSE, nullptr);
        clnt_destroy_with_auth(&conn->client);
        kp_mutex_unlock(conn->rpc_lock);
        e = nfs_rpc_fsinfo(root, &root->fsinfo, &st);
        if (e != nullptr) {
            NFS_TRACE(NFS_TR_ERROR, " Second call to nfs_rpc_fsinfo err num (%d)\n", e->code);
            // nfs_fh_remove gives back one use, so one is added to balance it. As a mount root the
            // entry is not freed but marked invalid and unlocked.
            nfs_fh_use(root);
            nfs_fh_remove(root, 1);
            clnt_destroy_with_auth(&mnt);
            return mount_error(conn, path, e);
        }
    }
    // The sizes can only shrink: 65536 against a limit of 32768 becomes 32768, while a limit of 0
    // changes nothing.
    if (root->fsinfo.rtmax != 0 && root->fsinfo.rtmax < conn->read_size) conn->read_size = root->fsinfo.rtmax;
    if (root->fsinfo.wtmax != 0 && root->fsinfo.wtmax < conn->write_size)
        conn->write_size = root->fsinfo.wtmax;
    // The defaults are filled in after the sizes were cut, so they cannot exceed the server's
    // limits.
    if (root->fsinfo.rtpref == 0) root->fsinfo.rtpref = (uint32_t)conn->read_size;
    if (root->fsinfo.wtpref == 0) root->fsinfo.wtpref = (uint32_t)conn->write_size;
    clnt_destroy_with_auth(&mnt);
    *out = root;
    return nullptr;
}

/* ---- look-ups ---- */

static int stale_status(uint32_t st)
{
    return st == 70 || st == 71 || st == 10001;
}

/* Looks an invalid parent up again; *parent may change (one use held in *held). */
static errinfo *revalidate_parent(nfs_conn_t *conn, nfs_fh_elem_t **parent, nfs_fh_elem_t **held)
{
    nfs_fh_elem_t *p = *parent;
    nfs_fh_elem_t *n = nullptr;
    // This and nfs_lookup_path call each other, climbing until a valid ancestor is found or a null
    // parent leads to a remount.
    errinfo *e = nfs_lookup_path(conn, p->parent, p->path, &n);
    if (e != nullptr) return e;
    if (n != p) {
        // The use is added while n is still locked, so it cannot be removed between the unlock and
        // its use as parent.
        nfs_fh_use(n);
        kp_mutex_unlock(n->lock);
        if (*held != nullptr) nfs_fh_unuse(*held);
        *held = n;
        *parent = n;
    } else {
        kp_mutex_unlock(n->lock);
    }
    return nullptr;
}

// Sends one LOOKUP for the last component and enters the result under parent, so path must name a
// direct child: "/vol/a/b" under "/vol/a" asks for "b". A parent found stale is looked up again
// and the LOOKUP repeated once.
errinfo *nfs_lookup_path(nfs_conn_t *conn, nfs_fh_elem_t *parent, const char *path, nfs_fh_elem_t **out)
{
    *out = nullptr;
    if (parent == nullptr) return nfs_mount_export(conn, path, out, 1);
    size_t plen = strlen(parent->path);
    if (strncmp(path, parent->path, plen) != 0)
        return msg_create(96141, 13022, "Path '%s' does not belong to NFS directory '%s'.", STX_KIND_PATH,
                          path, STX_KIND_PATH, parent->path);
    nfs_fh_elem_t *held = nullptr;
    errinfo *e = nullptr;
    if (!parent->valid) e = revalidate_parent(conn, &parent, &held);
    // Entries that only stand for a directory above an export have no handle to send a LOOKUP
    // with.
    if (e == nullptr && parent->fh == nullptr) e = nfs_syserr(ENOENT);
    const char *name = strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    nfs_fh3 *fh = nullptr;
    fattr3 attrs;
    int have = 0;
    int64_t t = 0;
    uint32_t st = 0;
    if (e == nullptr) {
        e = nfs_rpc_lookup(parent, name, &fh, &attrs, &have, &t, &st);
        if (e != nullptr && stale_status(st)) {
            err_free(e);
            e = nullptr;
            parent->valid = 0;
            e = revalidate_parent(conn, &parent, &held);
            if (e == nullptr && parent->valid)
                e = nfs_rpc_lookup(parent, name, &fh, &attrs, &have, &t, &st);
            else if (e == nullptr)
                e = nfs_errinfo(70);
        }
    }
    if (e == nullptr) e = nfs_fh_add(conn, parent, path, fh, have ? &attrs : nullptr, out);
    // The use on a replaced parent is given back only after the new entry has been linked under
    // it.
    if (held != nullptr) nfs_fh_unuse(held);
    return e;
}

errinfo *nfs_refresh_attr(nfs_fh_elem_t *fh)
{
    uint32_t st = 0;
    fattr3 a;
    kp_mutex_lock(fh->lock);
    errinfo *e = nfs_rpc_getattr(fh, &a, &st);
    if (e != nullptr && st == 70) fh->valid = 0;
    // The lock is released before the look-up, because nfs_fh_add locks the siblings it scans and
    // this entry is one of them.
    kp_mutex_unlock(fh->lock);
    if (e == nullptr || st != 70) return e;
    err_free(e);
    nfs_fh_elem_t *n = nullptr;
    // If the server answers with the same handle, fh itself becomes valid again; otherwise another
    // entry takes its place and fh stays invalid. Success alone is thus not enough, and callers
    // must test fh->valid.
    e = nfs_lookup_path(fh->conn, fh->parent, fh->path, &n);
    if (n != nullptr) kp_mutex_unlock(n->lock);
    // An entry below an invalid directory cannot be relied on either; marking it makes nfs_getfh
    // start again from the roots.
    if (fh->parent != nullptr && !fh->parent->valid) fh->valid = 0;
    return e;
}

errinfo *nfs_getfh(nfs_conn_t *conn, const char *path, nfs_fh_elem_t **out)
{
    if (out != nullptr) *out = nullptr;
    if (conn == nullptr || path == nullptr || out == nullptr) return nfs_syserr(EINVAL);
    size_t len = path_len(path);
    if (len >= NFS_PATH_MAX) return nfs_syserr(ENAMETOOLONG);
    // Held for the whole resolution, since the lists are walked below without taking the entries'
    // locks.
    kp_mutex_lock(conn->conn_lock);
    const char *xp = nullptr;
    errinfo *e = nfs_export_match(conn, path, nullptr, &xp);
    if (e != nullptr) {
        kp_mutex_unlock(conn->conn_lock);
        return e;
    }
    if (xp != nullptr) {
        // The export is mounted before the walk, so that a nested export is already in the tree
        // and its files are not looked up through the outer one.
        nfs_fh_elem_t *r = nfs_fh_find(conn->mount_roots, xp, nullptr);
        if (r == nullptr || r->fh == nullptr) {
            e = nfs_mount_export(conn, path, &r, 0);
            if (e != nullptr) {
                kp_mutex_unlock(conn->conn_lock);
                return e;
            }
            kp_mutex_unlock(r->lock);
        }
    }
    nfs_fh_elem_t *answer = nullptr;
    // Each round settles one component; the bound stops a server that keeps
    // handing out entries that never become valid.
    int rounds = 16 + 4 * (int)len;
restart:
    nfs_fh_elem_t *level = conn->mount_roots;
    nfs_fh_elem_t *deepest = nullptr;
    while (answer == nullptr && e == nullptr) {
        if (--rounds < 0) {
            e = nfs_syserr(EIO);
            break;
        }
        nfs_fh_elem_t *matched = nullptr;
        nfs_fh_elem_t *invalid = nullptr;
        for (nfs_fh_elem_t *c = level; c != nullptr; c = c->next) {
            if (!prefix_at_boundary(c->path, path, len)) continue;
            if (!c->valid) {
                // Only remembered for now: a valid sibling for the same path is preferred if the
                // list has one.
                invalid = c;
                continue;
            }
            nfs_fh_elem_t *parent = c->parent;
            // A cached child is believed only while its directory's attributes are fresh; parents
            // without a handle have nothing to refresh.
            if (parent != nullptr && parent->fh != nullptr && nfs_fh_expired(parent)) {
                e = nfs_refresh_attr(parent);
                if (e != nullptr) break;
                // The list being walked belongs to a directory that has been given up, so the walk
                // starts again from the roots.
                if (!parent->valid) goto restart;
                if (!c->valid) {
                    nfs_fh_elem_t *n = nullptr;
                    e = nfs_lookup_path(conn, parent, c->path, &n);
                    if (e != nullptr) break;
                    kp_mutex_unlock(n->lock);
                    c = n;
                }
            }
            matched = c;
            break;
        }
        if (e != nullptr) break;
        nfs_fh_elem_t *next = matched;
        if (next == nullptr && invalid != nullptr) {
            e = nfs_lookup_path(conn, invalid->parent, invalid->path, &next);
            if (e != nullptr) break;
            kp_mutex_unlock(next->lock);
        } else if (next == nullptr && deepest != nullptr) {
            // The path leads through directories above the exports but into none of them, and
            // there is no handle to ask the server with.
            if (deepest->fh == nullptr) {
                e = nfs_syserr(ENOENT);
                break;
            }
            size_t dl = strlen(deepest->path);
            // With "/vol" cached and "/vol/a/b" wanted, start is 5 and end stops at 6, so "/vol/a"
            // is looked up next. The root's own slash is not skipped twice, so there start is 1.
            size_t start = (dl == 1 && deepest->path[0] == '/') ? 1 : dl + 1;
            size_t end = start;
            while (end < len && path[end] != '/')
                end++;
            std::string comp(path, end);
            e = nfs_lookup_path(conn, deepest, comp.c_str(), &next);
            if (e != nullptr) break;
            kp_mutex_unlock(next->lock);
        } else if (next == nullptr) {
            e = nfs_mount_export(conn, path, &next, 0);
            if (e != nullptr) break;
            kp_mutex_unlock(next->lock);
        }
        // Whatever reaches this point is a prefix of path, so equal length means equal path.
        if (strlen(next->path) == len && next->valid) {
            answer = next;
        } else {
            deepest = next;
            level = next->child;
        }
    }
    if (answer != nullptr) {
        kp_mutex_lock(answer->lock);
        // The use is added before the connection lock is released; otherwise nfs_fh_remove could
        // destroy the entry before the caller gets it.
        nfs_fh_use(answer);
        kp_mutex_unlock(answer->lock);
        *out = answer;
    } else if (e == nullptr) {
        e = nfs_syserr(ENOENT);
    }
    kp_mutex_unlock(conn->conn_lock);
    return e;
}
