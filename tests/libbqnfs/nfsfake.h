// A file server in memory behind the NFS client's call hook: one connection
// and one file entry made by hand, READ, WRITE, COMMIT and GETATTR answered
// from a byte vector, with switches for the faults a real server may show
// (zero counts, over-long replies, a changed write verifier).
#pragma once

#include "libbqnfs/nfs_cache.h"
#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_lib.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"

#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace nfsfake
{

struct server {
    std::string data;              // the file's bytes on the "disk"
    std::string unstable;          // what unstable writes made it look like
    std::map<uint32_t, int> calls; // procedure -> count
    char verf[8] = {'v', 'e', 'r', 'f', '0', '0', '0', '1'};
    int zero_reads = 0;            // READ replies with count 0 and no end of file
    int zero_writes = 0;           // WRITE replies with count 0
    int extra_read_bytes = 0;      // bytes a READ reply carries beyond what was asked
    int lose_on_commit = 0;        // the next COMMIT comes from a "restarted" server
    std::vector<int> write_stable; // stable flag of every WRITE
    uint32_t mtime = 1000;

    void attrs(fattr3 *a)
    {
        memset(a, 0, sizeof *a);
        a->type = NF3REG;
        a->mode = 0644;
        a->nlink = 1;
        a->size = unstable.size();
        a->fileid = 42;
        a->mtime.seconds = mtime;
    }
};

inline server *current;

inline enum clnt_stat hook(nfs_conn_t *, uint32_t proc, xdrproc_t, void *args, xdrproc_t, void *res)
{
    server &s = *current;
    s.calls[proc]++;
    switch (proc) {
    case NFSPROC3_GETATTR: {
        GETATTR3res *r = (GETATTR3res *)res;
        s.attrs(&r->obj_attributes);
        return RPC_SUCCESS;
    }
    case NFSPROC3_READ: {
        READ3args *a = (READ3args *)args;
        READ3res *r = (READ3res *)res;
        r->file_attributes.attributes_follow = 1;
        s.attrs(&r->file_attributes.attributes);
        if (s.zero_reads > 0) {
            s.zero_reads--;
            r->data_val = (char *)malloc(1);
            return RPC_SUCCESS;
        }
        uint64_t off = a->offset < s.unstable.size() ? a->offset : s.unstable.size();
        uint64_t n = s.unstable.size() - off;
        if (n > a->count) n = a->count;
        n += s.extra_read_bytes;
        r->data_val = (char *)calloc(1, n + 1);
        if (off + n <= s.unstable.size())
            memcpy(r->data_val, s.unstable.data() + off, n);
        else
            memcpy(r->data_val, s.unstable.data() + off, s.unstable.size() - off);
        r->data_len = (unsigned int)n;
        r->count = (uint32_t)n;
        r->eof = off + n >= s.unstable.size();
        return RPC_SUCCESS;
    }
    case NFSPROC3_WRITE: {
        WRITE3args *a = (WRITE3args *)args;
        WRITE3res *r = (WRITE3res *)res;
        s.write_stable.push_back((int)a->stable);
        r->file_wcc.before.attributes_follow = 1;
        r->file_wcc.before.attributes.size = s.unstable.size();
        r->file_wcc.before.attributes.mtime.seconds = s.mtime;
        if (s.zero_writes > 0) {
            s.zero_writes--;
            memcpy(r->verf, s.verf, 8);
            return RPC_SUCCESS;
        }
        if (s.unstable.size() < a->offset + a->count) s.unstable.resize(a->offset + a->count);
        memcpy(&s.unstable[a->offset], a->data_val, a->count);
        if (a->stable != UNSTABLE) s.data = s.unstable;
        s.mtime++;
        r->file_wcc.after.attributes_follow = 1;
        s.attrs(&r->file_wcc.after.attributes);
        r->count = a->count;
        r->committed = a->stable;
        memcpy(r->verf, s.verf, 8);
        return RPC_SUCCESS;
    }
    case NFSPROC3_COMMIT: {
        COMMIT3res *r = (COMMIT3res *)res;
        if (s.lose_on_commit) {
            // A restart: unstable data is gone and the verifier is new.
            s.lose_on_commit = 0;
            s.unstable = s.data;
            s.verf[7]++;
        } else {
            s.data = s.unstable;
        }
        memcpy(r->verf, s.verf, 8);
        return RPC_SUCCESS;
    }
    default:
        return RPC_PROCUNAVAIL;
    }
}

// One connection and one file entry wired to the fake server.
struct file {
    server srv;
    nfs_conn_t conn;
    nfs_fh_elem_t *fh;
    file(uint32_t bufsize)
    {
        EXPECT_EQ(nfs_lib_init(), nullptr);
        current = &srv;
        Nfs_call_hook = hook;
        memset(&conn, 0, sizeof conn);
        conn.conn_lock = kp_mutex_new();
        conn.rpc_lock = kp_mutex_new();
        conn.host = strdup("fake");
        conn.read_size = conn.write_size = bufsize;
        nfs_fh3 *h = (nfs_fh3 *)calloc(1, sizeof *h);
        h->data_len = 4;
        h->data_val = strdup("fake");
        kp_mutex_lock(conn.conn_lock);
        nfs_fh_elem_t *root = nullptr;
        fattr3 a;
        srv.attrs(&a);
        EXPECT_EQ(nfs_fh_add(&conn, nullptr, "/file", h, &a, &root), nullptr);
        root->fsinfo.rtpref = root->fsinfo.wtpref = bufsize;
        kp_mutex_unlock(root->lock);
        kp_mutex_unlock(conn.conn_lock);
        fh = root;
        // Not a mount root, so that no UMNT is tried when it goes.
        fh->mount_root = nullptr;
        fh->fsinfo.rtpref = fh->fsinfo.wtpref = bufsize;
    }
    ~file()
    {
        kp_mutex_lock(conn.conn_lock);
        nfs_fh_destroy_all(&conn);
        kp_mutex_unlock(conn.conn_lock);
        Nfs_call_hook = nullptr;
        kp_mutex_destroy(conn.conn_lock);
        kp_mutex_destroy(conn.rpc_lock);
        free(conn.host);
        nfs_exports_free(conn.exports);
    }
    // Writes all of data at offset through the cache.
    errinfo *write(const std::string &d, uint64_t off, int stable = 0)
    {
        uint64_t done = 0;
        while (done < d.size()) {
            uint64_t used = 0;
            errinfo *e = nfs_cache_write(fh, d.data() + done, d.size() - done, off + done, stable, &used);
            if (e != nullptr) return e;
            done += used;
        }
        return nullptr;
    }
};

} // namespace nfsfake
