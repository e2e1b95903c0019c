// The bq_nfs_* interface against a real NFS server on the loopback address:
// files written through it match the exported folder byte for byte, files
// placed there read back, directories are made, listed, counted and removed;
// a directory replaced behind the client is looked up again; a call to a restarted server
// reconnects and goes through; a server restart between unstable writes and their commit
// is answered by sending the data again stable;
// exports without AUTH_SYS and refusals are reported with their messages.
#include "libbqnfs/bq_nfs.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "tests/libbqnfs/ganesha.h"

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/uio.h>
#include <vector>

namespace
{

std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int err_no(errinfo *e)
{
    return e == nullptr ? 0 : ERR_CODE_NUMBER(e->code);
}

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

struct nfs_session : ::testing::Test {
    // The client writes and reads as root: the export keeps root root.
    explicit nfs_session(const std::string &settings = "Squash = No_Root_Squash;") : srv(settings) {}
    nfstest::server srv;
    int cd = -1;
    void SetUp() override
    {
        OK(bq_nfs_connect("127.0.0.1", srv.sys.c_str(), "tcp", 0, 0, nullptr, nullptr, nullptr, &cd));
    }
    void TearDown() override
    {
        if (cd >= 0) {
            errinfo *e = bq_nfs_disconnect(cd);
            EXPECT_EQ(e, nullptr);
        }
        bq_nfs_shutdown();
    }
    std::string p(const std::string &rel) { return srv.sys + "/" + rel; }

    void put(const std::string &path, const std::string &data, int flags = 0)
    {
        int fd = -1;
        OK(bq_nfs_open(cd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | flags, 0640, &fd));
        uint64_t done = 0;
        if (!data.empty()) OK(bq_nfs_write(fd, data.data(), data.size(), &done));
        EXPECT_EQ(done, data.size());
        OK(bq_nfs_close(fd));
    }

    std::string get(const std::string &path)
    {
        int fd = -1;
        errinfo *e = bq_nfs_open(cd, path.c_str(), O_RDONLY, 0, &fd);
        EXPECT_EQ(e, nullptr);
        if (e != nullptr) return "";
        std::string out;
        std::vector<char> buf(70000);
        for (;;) {
            uint64_t got = 0;
            e = bq_nfs_read(fd, buf.data(), buf.size(), &got);
            EXPECT_EQ(e, nullptr);
            if (e != nullptr || got == 0) break;
            out.append(buf.data(), got);
        }
        EXPECT_EQ(bq_nfs_close(fd), nullptr);
        return out;
    }
};

} // namespace

TEST_F(nfs_session, FilesRoundTripAndMatchTheExportedFolder)
{
    OK(bq_nfs_mkdirpath(cd, p("a/b/c").c_str(), 0755));
    struct {
        const char *name;
        size_t size;
    } files[] = {
        {"empty", 0}, {"a/small", 10}, {"a/b/edge", 32768}, {"a/b/odd", 31617}, {"a/b/c/big", 300001}};
    for (auto &f : files) {
        SCOPED_TRACE(f.name);
        std::string d = pattern(f.size, (int)f.size);
        put(p(f.name), d);
        EXPECT_EQ(slurp(p(f.name)), d) << "the exported folder holds what was written";
        struct stat st;
        ASSERT_EQ(stat(p(f.name).c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & 07777), 0640u);
        kpstat ks;
        OK(bq_nfs_stat(cd, p(f.name).c_str(), &ks));
        EXPECT_EQ(ks.kp_st_size64, f.size);
        EXPECT_EQ(ks.st.st_ino, st.st_ino);
    }
    // Placed on the server's side, read through the client; a host prefix is ignored.
    std::string outside = pattern(100000, 99);
    std::ofstream(p("a/outside"), std::ios::binary) << outside;
    EXPECT_EQ(get("somehost:" + p("a/outside")), outside);

    uint64_t du = 0;
    OK(bq_nfs_diskusage(cd, p("a").c_str(), &du));
    EXPECT_EQ(du, 10u + 32768u + 31617u + 300001u + 100000u);

    nfs_dir_t *dir = nullptr;
    OK(bq_nfs_opendir(cd, p("a").c_str(), &dir));
    std::set<std::string> names;
    nfs_dirent_t *ent = new nfs_dirent_t;
    for (;;) {
        int eof = 0;
        OK(bq_nfs_readdir(dir, ent, &eof));
        if (eof) break;
        names.insert(ent->d_name);
    }
    delete ent;
    OK(bq_nfs_closedir(dir));
    EXPECT_TRUE(names.count("small") && names.count("b") && names.count("outside"));

    OK(bq_nfs_remove_path(cd, p("a").c_str()));
    struct stat st;
    EXPECT_NE(stat(p("a").c_str(), &st), 0) << "the whole tree is gone";
    OK(bq_nfs_remove_path(cd, p("a").c_str()));
}

// The same client on the server's bare export block, root squashing on: root's calls are the
// anonymous user's, so a folder open to all takes its files, they come back whole and are the
// anonymous user's on the server, and the export's own root-owned folder refuses them.
struct nfs_session_defaults : nfs_session {
    nfs_session_defaults() : nfs_session("") {}
};

TEST_F(nfs_session_defaults, RootIsSquashedAndWritesWhereTheAnonymousUserMay)
{
    ASSERT_EQ(mkdir(p("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(p("open").c_str(), 0777), 0);
    std::string d = pattern(40000, 7);
    put(p("open/file"), d);
    EXPECT_EQ(get(p("open/file")), d);
    struct stat st;
    ASSERT_EQ(stat(p("open/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, (uid_t)-2)
        << "root's file is the anonymous user's (the server's default Anonymous_Uid, -2)";
    int fd = -1;
    errinfo *e = bq_nfs_open(cd, p("refused").c_str(), O_WRONLY | O_CREAT, 0640, &fd);
    EXPECT_NE(e, nullptr) << "a squashed root writes into root's folder";
    EXPECT_EQ(err_no(e), EACCES);
    if (e != nullptr) err_free(e);
    if (fd >= 0) bq_nfs_close(fd);
}

TEST_F(nfs_session, ExportListMatchesShowmount)
{
    nfs_export_t *list = nullptr;
    OK(bq_nfs_exports("127.0.0.1", &list));
    std::string shown = nfstest::run("showmount -e 127.0.0.1");
    int n = 0;
    for (nfs_export_t *x = list; x != nullptr; x = x->next, n++)
        EXPECT_NE(shown.find(x->path), std::string::npos) << x->path;
    EXPECT_EQ(n, 3);
    nfs_exports_free(list);
    EXPECT_NE(nfstest::run("rpcinfo -p 127.0.0.1").find("100003"), std::string::npos);
}

// The case changes the export's folder behind the client: the server sees each change at once.
struct nfs_session_seen : nfs_session {
    nfs_session_seen() : nfs_session("Squash = No_Root_Squash; Attr_Expiration_Time = 0;") {}
};

TEST_F(nfs_session_seen, ReplacedDirectoryIsLookedUpAgain)
{
    OK(bq_nfs_mkdirpath(cd, p("d/e").c_str(), 0755));
    put(p("d/e/f"), "first");
    EXPECT_EQ(get(p("d/e/f")), "first");
    // Behind the client's back: the directory is replaced by a new one, so the
    // cached handle of d/e is stale when a name is next looked up in it.
    // The new one is made first, so that it cannot take the old one's inode.
    ASSERT_EQ(system(("mkdir '" + p("d/e.new") + "' && printf second > '" + p("d/e.new/g") + "' && rm -rf '" +
                      p("d/e") + "' && mv '" + p("d/e.new") + "' '" + p("d/e") + "'")
                         .c_str()),
              0);
    EXPECT_EQ(get(p("d/e/g")), "second");
    kpstat st;
    OK(bq_nfs_stat(cd, p("d/e/g").c_str(), &st));
    EXPECT_EQ(st.kp_st_size64, 6u);
    // The directory's own attributes show the change, and names below it are looked up again.
    OK(bq_nfs_stat(cd, p("d").c_str(), &st));
    ASSERT_EQ(system(("printf third > '" + p("d/e/f") + "'").c_str()), 0);
    EXPECT_EQ(get(p("d/e/f")), "third");
}

namespace
{
std::vector<std::pair<uint32_t, int>> traffic; // procedure and WRITE stable flag
std::vector<std::string> verifiers;            // of WRITE and COMMIT replies, in order
void watch(uint32_t proc, void *args, void *res, enum clnt_stat st)
{
    if (st != RPC_SUCCESS) return;
    if (proc == NFSPROC3_WRITE) {
        traffic.push_back({proc, (int)((WRITE3args *)args)->stable});
        verifiers.push_back(std::string(((WRITE3res *)res)->verf, 8));
    } else if (proc == NFSPROC3_COMMIT) {
        traffic.push_back({proc, -1});
        verifiers.push_back(std::string(((COMMIT3res *)res)->verf, 8));
    }
}
} // namespace

TEST_F(nfs_session, RestartBetweenUnstableWritesAndCommitResendsStable)
{
    std::string d = pattern(5 * 32768, 5);
    int fd = -1;
    OK(bq_nfs_open(cd, p("restart").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd));
    Nfs_call_observer = watch;
    uint64_t done = 0;
    OK(bq_nfs_write(fd, d.data(), d.size(), &done));
    ASSERT_EQ(traffic.size(), 5u);
    srv.stop();
    sleep(1); // the server's write verifier counts seconds of its start
    srv.start();
    OK(bq_nfs_close(fd));
    Nfs_call_observer = nullptr;
    ASSERT_GE(traffic.size(), 7u);
    EXPECT_EQ(traffic[5].first, (uint32_t)NFSPROC3_COMMIT);
    EXPECT_NE(verifiers[5], verifiers[0]) << "the restarted server has a new verifier";
    for (size_t i = 6; i < traffic.size(); i++)
        if (traffic[i].first == NFSPROC3_WRITE) {
            EXPECT_EQ(traffic[i].second, (int)FILE_SYNC);
        }
    EXPECT_EQ(slurp(p("restart")), d);
}

std::vector<std::pair<uint32_t, int>> calls; // procedure and RPC status of every attempt
void everycall(uint32_t proc, void *, void *, enum clnt_stat st)
{
    calls.push_back({proc, (int)st});
}

// The connection to a restarted server is broken: the first attempt fails
// to send or receive, the client reconnects and the second attempt answers.
TEST_F(nfs_session, RestartedServerCostsOneReconnectionAndTheCallGoesThrough)
{
    put(p("here"), "x");
    OK(bq_nfs_access(cd, p("here").c_str(), 4));
    srv.stop();
    srv.start();
    calls.clear();
    Nfs_call_observer = everycall;
    errinfo *e = bq_nfs_access(cd, p("here").c_str(), 4);
    Nfs_call_observer = nullptr;
    EXPECT_EQ(e, nullptr) << e->text;
    err_free(e);
    // The first call may check a cached handle before the ACCESS itself.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_TRUE(calls[0].second == RPC_CANTSEND || calls[0].second == RPC_CANTRECV) << calls[0].second;
    EXPECT_EQ(calls[1], std::make_pair(calls[0].first, (int)RPC_SUCCESS));
    for (size_t i = 1; i < calls.size(); i++)
        EXPECT_EQ(calls[i].second, (int)RPC_SUCCESS) << i;
    EXPECT_EQ(calls.back().first, (uint32_t)NFSPROC3_ACCESS);
}

TEST_F(nfs_session, RefusalsCarryTheirErrors)
{
    put(p("file"), "x");
    OK(bq_nfs_mkdir(cd, (p("dir") + "/").c_str(), 0755));
    struct stat st;
    EXPECT_EQ(stat(p("dir").c_str(), &st), 0) << "a trailing slash is ignored";
    int fd = -1;
    struct {
        const char *what;
        errinfo *e;
        int msg, err;
    } cases[] = {
        {"relative path", bq_nfs_stat(cd, "dir/file", (kpstat *)&st), 96116, 0},
        {"unknown connection", bq_nfs_unlink(7, p("file").c_str()), 96133, 0},
        {"directory for writing", bq_nfs_open(cd, p("dir").c_str(), O_WRONLY, 0, &fd), 0, EISDIR},
        {"exclusive create of a file",
         bq_nfs_open(cd, p("file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644, &fd), 0, EEXIST},
        {"mkdirpath over a file", bq_nfs_mkdirpath(cd, p("file").c_str(), 0755), 79179, 0},
        {"mkdirpath through a file", bq_nfs_mkdirpath(cd, p("file/x/y").c_str(), 0755), 0, ENOTDIR},
        {"missing file", bq_nfs_unlink(cd, p("nothere").c_str()), 0, ENOENT},
        {"remove_path through a file is no success", bq_nfs_remove_path(cd, p("file/x").c_str()), 0, ENOTDIR},
        {"path too long", bq_nfs_stat(cd, (srv.sys + "/" + std::string(13000, 'n')).c_str(), (kpstat *)&st),
         0, ENAMETOOLONG},
        {"remove of a directory that is not empty by rmdir",
         (put(p("dir/inner"), "y"), bq_nfs_rmdir(cd, p("dir").c_str())), 0, ENOTEMPTY},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.e, nullptr);
        if (c.msg != 0) {
            EXPECT_EQ(c.e->stx.msgnum, c.msg) << c.e->text;
        }
        if (c.err != 0) {
            EXPECT_EQ(err_no(c.e), c.err) << c.e->text;
        }
        err_free(c.e);
    }
    EXPECT_EQ(fd, -1);
    uint64_t off = 0;
    OK(bq_nfs_open(cd, p("file").c_str(), O_RDONLY, 0, &fd));
    errinfo *e = bq_nfs_lseek(fd, -5, SEEK_CUR, &off);
    EXPECT_EQ(err_no(e), EINVAL);
    err_free(e);
    EXPECT_EQ(off, 0u);
    OK(bq_nfs_lseek(fd, 0, SEEK_END, &off));
    EXPECT_EQ(off, 1u);
    OK(bq_nfs_close(fd));
    kpstat ks;
    OK(bq_nfs_stat_unlink(cd, p("nothere").c_str(), &ks, 1));
    EXPECT_EQ(ks.kp_st_size64, 0u);
    OK(bq_nfs_rename(cd, p("file").c_str(), p("dir/moved").c_str()));
    EXPECT_EQ(slurp(p("dir/moved")), "x");
}

TEST(NfsExports, AuthSysMissingAndReservedPortExports)
{
    // The client writes and reads as root: the export keeps root root.
    nfstest::server srv{"Squash = No_Root_Squash;"};
    int cd = -1;
    errinfo *e = bq_nfs_connect("127.0.0.1", srv.none.c_str(), "tcp", 0, 0, nullptr, nullptr, nullptr, &cd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 97780);
    EXPECT_NE(std::string(e->text).find("AUTH_SYS is not supported for export"), std::string::npos)
        << e->text;
    EXPECT_EQ(cd, -1);
    err_free(e);
    // The client binds a reserved port by default, so an export that asks for one works.
    e = bq_nfs_connect("127.0.0.1", (srv.priv + "/").c_str(), nullptr, 0, 0, "0", "0", nullptr, &cd);
    ASSERT_EQ(e, nullptr) << e->text;
    int fd = -1;
    OK(bq_nfs_open(cd, (srv.priv + "/f").c_str(), O_RDWR | O_CREAT, 0600, &fd));
    uint64_t n = 0;
    OK(bq_nfs_write(fd, "priv", 4, &n));
    OK(bq_nfs_close(fd));
    EXPECT_EQ(slurp(srv.priv + "/f"), "priv");
    OK(bq_nfs_disconnect(cd));
    bq_nfs_shutdown();
}

TEST(NfsExports, UdpTransportKeepsTransfersAt8192)
{
    // The client writes and reads as root: the export keeps root root.
    nfstest::server srv{"Squash = No_Root_Squash;"};
    int cd = -1;
    errinfo *e =
        bq_nfs_connect("127.0.0.1", srv.sys.c_str(), "udp", 65536, 65536, nullptr, nullptr, nullptr, &cd);
    ASSERT_EQ(e, nullptr) << e->text;
    nfs_conn_t *conn = nfs_cd_lookup(cd);
    ASSERT_NE(conn, nullptr);
    EXPECT_LE(conn->read_size, 8192u);
    EXPECT_LE(conn->write_size, 8192u);
    std::string d = pattern(50001, 3);
    int fd = -1;
    OK(bq_nfs_open(cd, (srv.sys + "/udp").c_str(), O_WRONLY | O_CREAT, 0644, &fd));
    uint64_t n = 0;
    OK(bq_nfs_write(fd, d.data(), d.size(), &n));
    OK(bq_nfs_close(fd));
    EXPECT_EQ(slurp(srv.sys + "/udp"), d);
    OK(bq_nfs_disconnect(cd));
    bq_nfs_shutdown();
}

TEST_F(nfs_session, VectorIoTruncateModesAndListings)
{
    int fd = -1;
    OK(bq_nfs_open(cd, p("vec").c_str(), O_RDWR | O_CREAT, 0600, &fd));
    std::string a = pattern(5000, 1), b = pattern(70000, 2), c = pattern(3, 3);
    struct iovec out[3] = {
        {(void *)a.data(), a.size()}, {(void *)b.data(), b.size()}, {(void *)c.data(), c.size()}};
    uint64_t n = 0;
    OK(bq_nfs_writev(fd, out, 3, &n));
    EXPECT_EQ(n, a.size() + b.size() + c.size());
    OK(bq_nfs_fsync(fd));
    EXPECT_EQ(slurp(p("vec")), a + b + c);
    uint64_t off = 0;
    OK(bq_nfs_lseek(fd, 0, SEEK_SET, &off));
    std::string ra(5000, 0), rb(70003, 0);
    struct iovec in[2] = {{&ra[0], ra.size()}, {&rb[0], rb.size()}};
    OK(bq_nfs_readv(fd, in, 2, &n));
    EXPECT_EQ(n, 75003u);
    EXPECT_EQ(ra + rb, a + b + c);
    OK(bq_nfs_ftruncate(fd, 100));
    OK(bq_nfs_lseek(fd, 0, SEEK_CUR, &off));
    EXPECT_EQ(off, 100u) << "the offset follows the file back to its new end";
    kpstat st;
    OK(bq_nfs_fstat(fd, &st));
    EXPECT_EQ(st.kp_st_size64, 100u);
    OK(bq_nfs_close(fd));
    errinfo *e = bq_nfs_close(fd);
    EXPECT_EQ(err_no(e), EBADF) << "a closed descriptor is gone";
    err_free(e);
    EXPECT_EQ(slurp(p("vec")), a.substr(0, 100));

    OK(bq_nfs_chmod(cd, p("vec").c_str(), 0604));
    struct stat ls;
    ASSERT_EQ(stat(p("vec").c_str(), &ls), 0);
    EXPECT_EQ(ls.st_mode & 07777, 0604u);
    OK(bq_nfs_chown(cd, p("vec").c_str(), 12345, 54321));
    ASSERT_EQ(stat(p("vec").c_str(), &ls), 0);
    EXPECT_EQ(ls.st_uid, 12345u);
    EXPECT_EQ(ls.st_gid, 54321u);
    OK(bq_nfs_access(cd, p("vec").c_str(), 4));
    kpstatvfs vfs;
    OK(bq_nfs_statfs(cd, p("").c_str(), &vfs));
    EXPECT_GT(vfs.f_blocks, 0u);
    EXPECT_GT(vfs.f_bsize, 0u);

    // A listing read twice after a rewind, and once more with attributes.
    for (int i = 0; i < 30; i++)
        put(p("list" + std::to_string(i) + ".txt"), std::string(i, 'z'));
    nfs_dir_t *dir = nullptr;
    OK(bq_nfs_opendir(cd, p("").c_str(), &dir));
    nfs_dirent_t *ent = new nfs_dirent_t;
    std::set<std::string> first, second;
    for (std::set<std::string> *names : {&first, &second}) {
        for (;;) {
            int eof = 0;
            OK(bq_nfs_readdir(dir, ent, &eof));
            if (eof) break;
            names->insert(ent->d_name);
        }
        OK(bq_nfs_rewinddir(dir));
    }
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first.count("list29.txt") && first.count("vec"));
    std::map<std::string, uint64_t> sizes;
    for (;;) {
        int eof = 0;
        kpstat es;
        OK(nfs_readdirplus3_fn(dir, ent, &es, &eof));
        if (eof) break;
        sizes[ent->d_name] = es.kp_st_size64;
    }
    delete ent;
    OK(bq_nfs_closedir(dir));
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(sizes["list" + std::to_string(i) + ".txt"], (uint64_t)i);
}
