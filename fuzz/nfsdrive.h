// The NFS client's operations the client target drives, shared with the seed
// writer, which records a scripted server's replies through the same calls:
// an export's entry made by hand, then (by the bits of ops) the READDIR
// listing, the READDIRPLUS listing and a read, all through Nfs_call_hook.
#pragma once

#include "fuzz/fuzzinput.h"
#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_lib.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "libbqnfs/nfs_ops.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

namespace kpfuzz
{

inline void nfsdrive_list(nfs_fh_elem_t *dir, bool plus)
{
    nfs_dir_t *d = nullptr;
    errinfo *e = nfs_opendir_fn(dir, &d);
    if (e != nullptr) {
        err_free(e);
        return;
    }
    for (;;) {
        nfs_dirent_t ent;
        kpstat st;
        int eof = 0;
        e = plus ? nfs_readdirplus3_fn(d, &ent, &st, &eof) : nfs_readdir_fn(d, &ent, &eof);
        if (e != nullptr || eof) break;
        check(memchr(ent.d_name, 0, sizeof ent.d_name) != nullptr, "entry names end within their buffer");
    }
    if (e != nullptr) err_free(e);
    e = nfs_closedir_fn(d);
    if (e != nullptr) err_free(e);
}

inline void nfsdrive_read(nfs_fh_elem_t *fh)
{
    nfs_fd_elem_t *fd = nullptr;
    errinfo *e = nfs_open_fn(fh, O_RDONLY, &fd);
    if (e != nullptr) {
        err_free(e);
        return;
    }
    char buf[3000];
    uint64_t got = 0;
    e = nfs_read_fn(fd, buf, sizeof buf, 0, &got);
    if (e != nullptr)
        err_free(e);
    else
        check(got <= sizeof buf, "a read stays within what was asked");
    e = nfs_close_fn(fd);
    if (e != nullptr) err_free(e);
}

inline void nfsdrive(int ops)
{
    nfs_conn_t conn;
    memset(&conn, 0, sizeof conn);
    conn.conn_lock = kp_mutex_new();
    conn.rpc_lock = kp_mutex_new();
    // Loopback: a stale handle's recovery that mounts again is refused at once.
    conn.host = strdup("127.0.0.1");
    conn.read_size = conn.write_size = 1024;
    nfs_fh3 *h = (nfs_fh3 *)calloc(1, sizeof *h);
    h->data_len = 4;
    h->data_val = strdup("root");
    fattr3 a;
    memset(&a, 0, sizeof a);
    a.type = NF3DIR;
    a.mode = 0755;
    a.nlink = 2;
    a.fileid = 2;
    kp_mutex_lock(conn.conn_lock);
    nfs_fh_elem_t *root = nullptr;
    errinfo *e = nfs_fh_add(&conn, nullptr, "/export", h, &a, &root);
    check(e == nullptr, "the export's entry is made");
    root->fsinfo.rtpref = root->fsinfo.wtpref = root->fsinfo.dtpref = 1024;
    // Not a mounted root, so that nothing is unmounted when it goes.
    root->mount_root = nullptr;
    nfs_fh_use(root); // held as a caller holds the entry it works on, so a last close keeps it
    kp_mutex_unlock(root->lock);
    kp_mutex_unlock(conn.conn_lock);

    if (ops & 1) nfsdrive_list(root, false);
    if (ops & 2) nfsdrive_list(root, true);
    if (ops & 4) nfsdrive_read(root);

    kp_mutex_lock(conn.conn_lock);
    nfs_fh_unuse(root);
    nfs_fh_destroy_all(&conn);
    kp_mutex_unlock(conn.conn_lock);
    kp_mutex_destroy(conn.conn_lock);
    kp_mutex_destroy(conn.rpc_lock);
    free(conn.host);
    nfs_exports_free(conn.exports);
}

} // namespace kpfuzz
