/*
** The file-handle cache of the NFS client: a tree of entries per connection
** under the mounted exports, on-demand mounts, path resolution with
** LOOKUP, attribute expiry and recovery from stale handles.
*/
#pragma once

#include "libbqnfs/nfs_lib.h"

#define NFS_ATTR_LIFE 30     /* seconds a file's attributes stay fresh */
#define NFS_DIR_ATTR_LIFE 60 /* seconds a directory's attributes stay fresh */
#define NFS_EXPORTS_LIFE 300 /* seconds the exports cache stays fresh */

/*
** Resolves path (server path, not null) on conn to an entry with one use
** added (*out); the caller gives it back with nfs_fh_unuse. Error 22 for
** null arguments, 2 when nothing matches, 36 for a path too long.
*/
errinfo *nfs_getfh(nfs_conn_t *conn, const char *path, nfs_fh_elem_t **out);

/*
** Adds or reuses the entry for path under parent (null: a mount or a path
** above one), taking over fh (may be null); attrs may be null. The entry
** comes back locked. The caller holds the connection lock.
*/
errinfo *nfs_fh_add(nfs_conn_t *conn, nfs_fh_elem_t *parent, const char *path, nfs_fh3 *fh,
                    const fattr3 *attrs, nfs_fh_elem_t **out);

/* The entry for path in the list from first (or head), or null. */
nfs_fh_elem_t *nfs_fh_find(nfs_fh_elem_t *head, const char *path, nfs_fh_elem_t *first);

/* One use more; the caller holds the entry lock. */
void nfs_fh_use(nfs_fh_elem_t *fh);
/* One use less, under the entry lock taken here. */
void nfs_fh_unuse(nfs_fh_elem_t *fh);
/*
** With fh's lock held: gives back one use and releases the lock, destroying
** what nothing holds any more (up the tree). invalidate marks it invalid.
** The caller holds the connection lock.
*/
void nfs_fh_remove(nfs_fh_elem_t *fh, int invalidate);
/*
** Destroys fh (unlinked, unlocked): its dirty buffers are first written and
** committed; a mount root is unmounted through mnt or a new MOUNT client.
** Returns the flush's error (null when none), which the caller frees.
*/
errinfo *nfs_fh_destroy(nfs_fh_elem_t *fh, CLIENT *mnt);
/* Destroys every entry of conn, children first; the caller holds the connection lock. */
void nfs_fh_destroy_all(nfs_conn_t *conn);

/* 1 when fh's attributes are older than their life. */
int nfs_fh_expired(nfs_fh_elem_t *fh);

/* GETATTR of fh with stale-handle recovery; the caller holds fh's lock and the connection lock. */
errinfo *nfs_refresh_attr(nfs_fh_elem_t *fh);

/* Looks path up in parent (null: mount it); the entry comes back locked. */
errinfo *nfs_lookup_path(nfs_conn_t *conn, nfs_fh_elem_t *parent, const char *path, nfs_fh_elem_t **out);

/* Mounts the export of path; the root entry comes back locked. */
errinfo *nfs_mount_export(nfs_conn_t *conn, const char *path, nfs_fh_elem_t **out, int remount);

/* The export of conn's server that path lies in (*out, a string of the cache), or null. */
errinfo *nfs_export_match(nfs_conn_t *conn, const char *path, CLIENT *mnt, const char **out);

/* Sets fh's cached attributes with the current time. */
void nfs_fh_set_attrs(nfs_fh_elem_t *fh, const fattr3 *attrs);
