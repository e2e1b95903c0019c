// Path resolution against a directory tree served from memory: components are
// looked up once and then come from the cache; a directory handle that the
// server calls stale costs one new LOOKUP of the directory in its parent and
// one repeated LOOKUP of the name; a name longer than a path may be is refused
// with error 36 and never shortened; emptied directories above a released
// file go, the mount root stays.
#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_lib.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "liblocal/kp_time.h"
#include "tests/support/loopback_names.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// Handles are "<path>#<generation>"; a path whose generation moved on is stale.
struct tree {
    std::map<std::string, int> gen;   // path -> generation of its current handle
    std::map<uint32_t, int> calls;    // procedure -> count
    std::vector<std::string> lookups; // "dir/name" of each LOOKUP
};
tree *srv;

std::string handle_path(const nfs_fh3 &fh, int *g)
{
    std::string h(fh.data_val != nullptr ? fh.data_val : "", fh.data_len);
    size_t hash = h.rfind('#');
    *g = atoi(h.c_str() + hash + 1);
    return h.substr(0, hash);
}

void make_handle(const std::string &path, nfs_fh3 *fh)
{
    std::string h = path + "#" + std::to_string(srv->gen[path]);
    fh->data_len = (unsigned int)h.size();
    fh->data_val = (char *)malloc(h.size());
    memcpy(fh->data_val, h.data(), h.size());
}

void attrs(const std::string &path, fattr3 *a)
{
    memset(a, 0, sizeof *a);
    a->type = path.find('.') == std::string::npos ? NF3DIR : NF3REG;
    a->mode = 0755;
    a->fileid = std::hash<std::string>()(path);
}

enum clnt_stat hook(nfs_conn_t *, uint32_t proc, xdrproc_t, void *args, xdrproc_t, void *res)
{
    srv->calls[proc]++;
    if (proc == NFSPROC3_LOOKUP) {
        LOOKUP3args *a = (LOOKUP3args *)args;
        LOOKUP3res *r = (LOOKUP3res *)res;
        int g;
        std::string dir = handle_path(a->what.dir, &g);
        srv->lookups.push_back(dir + "/" + a->what.name);
        if (!srv->gen.count(dir) || srv->gen[dir] != g) {
            r->status = 70;
            return RPC_SUCCESS;
        }
        std::string p = dir + "/" + a->what.name;
        if (!srv->gen.count(p)) {
            r->status = 2;
            return RPC_SUCCESS;
        }
        make_handle(p, &r->object);
        r->obj_attributes.attributes_follow = 1;
        attrs(p, &r->obj_attributes.attributes);
        return RPC_SUCCESS;
    }
    if (proc == NFSPROC3_GETATTR) {
        GETATTR3args *a = (GETATTR3args *)args;
        GETATTR3res *r = (GETATTR3res *)res;
        int g;
        std::string p = handle_path(a->object, &g);
        if (!srv->gen.count(p) || srv->gen[p] != g) {
            r->status = 70;
            return RPC_SUCCESS;
        }
        attrs(p, &r->obj_attributes);
        return RPC_SUCCESS;
    }
    return RPC_PROCUNAVAIL;
}

struct nfs_fh_cache : ::testing::Test {
    tree t;
    nfs_conn_t *conn = nullptr;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        ASSERT_EQ(nfs_lib_init(), nullptr);
        srv = &t;
        t.gen["/exp"] = 1;
        t.gen["/exp/d"] = 1;
        t.gen["/exp/d/f.txt"] = 1;
        t.gen["/exp/d/g.txt"] = 1;
        Nfs_call_hook = hook;
        conn = (nfs_conn_t *)calloc(1, sizeof *conn);
        conn->conn_lock = kp_mutex_new();
        conn->rpc_lock = kp_mutex_new();
        conn->host = strdup("127.0.0.1");
        conn->users = 1;
        conn->read_size = conn->write_size = 32768;
        // The exports are known and the export is mounted: no MOUNT traffic.
        conn->exports = (nfs_export_t *)calloc(1, sizeof(nfs_export_t));
        conn->exports->path = strdup("/exp");
        conn->exports_time = kp_time(nullptr);
        nfs_fh3 *root = (nfs_fh3 *)calloc(1, sizeof *root);
        make_handle("/exp", root);
        fattr3 a;
        attrs("/exp", &a);
        kp_mutex_lock(conn->conn_lock);
        nfs_fh_elem_t *r = nullptr;
        ASSERT_EQ(nfs_fh_add(conn, nullptr, "/exp", root, &a, &r), nullptr);
        kp_mutex_unlock(r->lock);
        kp_mutex_unlock(conn->conn_lock);
        nfs_conn_link(conn);
    }
    void TearDown() override
    {
        nfs_lib_fini(); // destroys the connection with its entries
        Nfs_call_hook = nullptr;
    }
    nfs_fh_elem_t *resolve(const char *path, int want_errno = 0)
    {
        nfs_fh_elem_t *fh = nullptr;
        errinfo *e = nfs_getfh(conn, path, &fh);
        if (want_errno == 0) {
            EXPECT_EQ(e, nullptr) << path << ": " << (e && e->text ? e->text : "");
        } else {
            EXPECT_NE(e, nullptr);
            if (e != nullptr) {
                EXPECT_EQ(ERR_CODE_NUMBER(e->code), want_errno) << e->text;
            }
        }
        if (e != nullptr) err_free(e);
        return fh;
    }
};

} // namespace

TEST_F(nfs_fh_cache, ComponentsAreLookedUpOnceThenCached)
{
    nfs_fh_elem_t *f = resolve("/exp/d/f.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->path, "/exp/d/f.txt");
    EXPECT_EQ(t.calls[NFSPROC3_LOOKUP], 2);
    nfs_fh_elem_t *again = resolve("/exp/d/f.txt/");
    EXPECT_EQ(again, f) << "a trailing slash names the same entry";
    nfs_fh_elem_t *g = resolve("/exp/d/g.txt");
    EXPECT_EQ(t.calls[NFSPROC3_LOOKUP], 3) << "the sibling costs one LOOKUP";
    nfs_fh_unuse(f);
    nfs_fh_unuse(again);
    nfs_fh_unuse(g);
    resolve("/exp/d/none.txt", ENOENT);
}

TEST_F(nfs_fh_cache, StaleDirectoryHandleCostsOneLookupOfTheDirectory)
{
    nfs_fh_elem_t *f = resolve("/exp/d/f.txt");
    ASSERT_NE(f, nullptr);
    nfs_fh_unuse(f);
    t.gen["/exp/d"] = 2; // the directory was replaced on the server
    t.gen["/exp/d/h.txt"] = 1;
    t.lookups.clear();
    nfs_fh_elem_t *h = resolve("/exp/d/h.txt");
    ASSERT_NE(h, nullptr);
    std::vector<std::string> want = {"/exp/d/h.txt", "/exp/d", "/exp/d/h.txt"};
    EXPECT_EQ(t.lookups, want);
    nfs_fh_unuse(h);
}

TEST_F(nfs_fh_cache, OverlongPathsAreRefusedNotShortened)
{
    std::string name(NFS_PATH_MAX, 'x');
    t.gen["/exp/d/" + name.substr(0, NFS_PATH_MAX - 8)] = 1; // the cut form exists: it must not be found
    resolve(("/exp/d/" + name).c_str(), ENAMETOOLONG);
    EXPECT_EQ(t.calls[NFSPROC3_LOOKUP], 0);
}

TEST_F(nfs_fh_cache, ReleasingTheLastFileDestroysEmptiedDirectoriesButNotTheRoot)
{
    nfs_fh_elem_t *f = resolve("/exp/d/f.txt");
    ASSERT_NE(f, nullptr);
    nfs_fh_elem_t *root = conn->mount_roots;
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->child, nullptr);
    kp_mutex_lock(conn->conn_lock);
    kp_mutex_lock(f->lock);
    nfs_fh_remove(f, 0);
    kp_mutex_unlock(conn->conn_lock);
    EXPECT_EQ(conn->mount_roots, root);
    EXPECT_EQ(root->child, nullptr) << "d went with its last file";
}
