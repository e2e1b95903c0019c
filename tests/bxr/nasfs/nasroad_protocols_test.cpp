// A work order's NAS parameters with "nasfs_nfsv4" (nfs-ganesha, NFSv4.0)
// and "nasfs_cifs" (smbd, password as the work order carries it, base64)
// list a share through the agent's NAS connection source as "nasfs_nfsv3"
// does: several threads' connections each give the tree as it is on disk,
// and releasing them shuts the protocol library down.
#include "agent/backup/nas/fwdNasLibConn.h"
#include "bxr/nasfs/cifs/nasfs_cifs_lib.h"
#include "bxr/nasfs/nasfsv4.h"
#include "tests/bxr/nasfs/cifs/smbd.h"
#include "tests/bxr/nasfs/ganesha4.h"
#include "tests/bxr/nasfs/nasmsgs.h"

#include <fstream>
#include <set>
#include <thread>

using namespace nasfslib;

namespace
{

const char MNT[] = "/mnt/share";

json_t *params(const char *proto, const std::string &exp, const std::string &user, const std::string &pw)
{
    json_t *o = json_object();
    json_object_set_new(o, "UseNasfsApi", json_string("true"));
    json_object_set_new(o, "naslibServer", json_string("127.0.0.1"));
    json_object_set_new(o, "naslibProto", json_string(proto));
    json_object_set_new(o, "naslibExppath", json_string(exp.c_str()));
    json_object_set_new(o, "naslibMntpath", json_string(MNT));
    json_object_set_new(o, "naslibUserName", json_string(user.c_str()));
    json_object_set_new(o, "naslibPasswd", json_string(pw.c_str()));
    return o;
}

// Every path below the mount point (directories with a trailing slash), without "." and "..".
void walk(Nasfsbase &b, const std::string &path, const std::string &rel, std::set<std::string> &out)
{
    void *dir = nullptr;
    errinfo *e = b.nasfs_opendir(path, dir);
    if (e != nullptr) {
        ADD_FAILURE() << path << ": " << e->text;
        err_free(e);
        return;
    }
    std::vector<std::string> dirs;
    for (;;) {
        nasfs_dirent d;
        kpstat st;
        bool eof = false;
        e = b.nasfs_readdir(d, st, eof, dir);
        if (e != nullptr || eof) break;
        std::string n = d.d_name;
        if (n == "." || n == "..") continue;
        bool isdir = S_ISDIR(st.st.st_mode);
        out.insert(rel + n + (isdir ? "/" : ""));
        if (isdir) dirs.push_back(n);
    }
    if (e != nullptr) {
        ADD_FAILURE() << e->text;
        err_free(e);
    }
    e = b.nasfs_closedir(dir);
    if (e != nullptr) err_free(e);
    for (auto &n : dirs)
        walk(b, path + "/" + n, rel + n + "/", out);
}

std::set<std::string> tree(const std::string &root)
{
    std::set<std::string> want;
    for (const char *d : {"/a", "/a/b", "/c"})
        mkdir((root + d).c_str(), 0755);
    for (const char *f : {"/top", "/a/one", "/a/b/two", "/c/three"})
        std::ofstream(root + f) << f;
    for (const char *p : {"a/", "a/b/", "c/", "top", "a/one", "a/b/two", "c/three"})
        want.insert(p);
    return want;
}

// Four threads of one work order each list the whole tree over their own connection.
void listFromThreads(fwdNasLibConn &conn, const std::set<std::string> &want)
{
    ASSERT_TRUE(conn.isNasLibEnabled());
    std::vector<std::set<std::string>> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            auto b = conn.getConnection(0);
            if (b) walk(*b, MNT, "", got[i]);
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(got[i], want) << i;
    EXPECT_EQ(conn.openCount(), 4);
}

} // namespace

TEST(roadv4, WorkOrderListsTheShareOverNfsVersion4)
{
    nfstest::server4 srv;
    std::set<std::string> want = tree(srv.root);
    nasfsv4SetLibraryFolder(KP_NFSADAPTER_DIR);
    nastest::messages msgs;
    {
        json_t *p = params("nasfs_nfsv4", "/share4", "", "");
        fwdNasLibConn conn(p);
        json_decref(p);
        ASSERT_NO_FATAL_FAILURE(listFromThreads(conn, want));
    }
    EXPECT_EQ(NasfsMngr::getInstance()->size(), 0u);
    EXPECT_EQ(msgs.count("Successfully loaded nasfs library."), 1);
    nasfsv4SetLibraryFolder("");
}

TEST(roadcifs, WorkOrderListsTheShareOverSmb)
{
    smbtest::server srv;
    std::set<std::string> want = tree(srv.share);
    // The default search finds Debian's libraries.
    nastest::messages msgs;
    {
        json_t *p = params("nasfs_cifs", "/share", smbtest::USER, "UGE1NS13b3Jk"); // base64 of the password
        fwdNasLibConn conn(p);
        json_decref(p);
        ASSERT_NO_FATAL_FAILURE(listFromThreads(conn, want));
    }
    EXPECT_EQ(NasfsMngr::getInstance()->size(), 0u);
    EXPECT_EQ(msgs.count("Successfully opened direct cifs connection"), 4);
    EXPECT_EQ(msgs.count("Successfully closed direct cifs connection"), 4);
    for (auto &m : msgs.all())
        EXPECT_EQ(m.find("Pa55-word"), std::string::npos) << m;
}
