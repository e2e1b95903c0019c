// The NFS version 4 backend against nfs-ganesha (NFSv4.0) on the loopback
// address through the libnfs adapter: a listed directory gives every entry
// with the attributes lstat shows, across many batches and a server restart;
// a symbolic link in the path fails at once; paths outside the mount point
// are refused; the system's libnfs alone fails the load cleanly and the next
// initialisation tries again. Owners come back as lstat shows them both as the
// server sends them by default ("name@domain") and as digits only. The
// attribute parser's cases, the owner texts' mapping and the host's NFS domain
// each sit in one table.
#include "bxr/nasfs/nasfsmngr.h"
#include "bxr/nasfs/nasfsv4.h"
#include "bxr/nasfs/nasfsv4dir.h"
#include "tests/bxr/nasfs/ganesha4.h"
#include "tests/bxr/nasfs/nasmsgs.h"

#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

using namespace nasfslib;

namespace
{

const char MNT[] = "/mnt/share4";

std::string text(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "";
    if (e != nullptr) err_free(e);
    return t;
}

struct listing {
    std::map<std::string, kpstat> entries;
    int duplicates = 0;
    std::string error; // empty: listed to the end
};

// Lists path; after the first entry calls between (a server restart).
listing list(Nasfsbase &b, const std::string &path, const std::function<void()> &between = nullptr)
{
    listing out;
    void *dir = nullptr;
    errinfo *e = b.nasfs_opendir(path, dir);
    if (e != nullptr) {
        out.error = text(e);
        EXPECT_EQ(dir, nullptr);
        return out;
    }
    for (int n = 0;; n++) {
        if (n == 1 && between) between();
        nasfs_dirent d;
        kpstat st;
        bool eof = true;
        e = b.nasfs_readdir(d, st, eof, dir);
        if (e != nullptr) {
            out.error = text(e);
            break;
        }
        if (eof) break;
        EXPECT_EQ(d.d_reclen, strlen(d.d_name));
        if (out.entries.count(d.d_name) != 0) out.duplicates++;
        out.entries[d.d_name] = st;
    }
    EXPECT_EQ(b.nasfs_closedir(dir), nullptr);
    return out;
}

struct nfsv4 : ::testing::Test {
    // The cases list folders only root may read: the export keeps root root.
    nfstest::server4 srv{false, "Squash = No_Root_Squash;"};
    std::shared_ptr<Nasfsv4> b = std::make_shared<Nasfsv4>();
    std::string err;

    void SetUp() override { nasfsv4SetLibraryFolder(KP_NFSADAPTER_DIR); }
    void connect()
    {
        ASSERT_TRUE(b->initializeContext("127.0.0.1", MNT, "/share4", "", "", err)) << err;
        ASSERT_TRUE(b->createConnection(err)) << err << "\n" << srv.log();
    }
    void TearDown() override
    {
        EXPECT_EQ(b->nasfs_disconnect(), nullptr);
        b->shutdownLibrary();
        nasfsv4SetLibraryFolder("");
    }
    void make(const std::string &rel, const std::string &data, mode_t mode)
    {
        std::ofstream(srv.root + "/" + rel) << data;
        chmod((srv.root + "/" + rel).c_str(), mode);
    }
};

TEST_F(nfsv4, ListsEveryEntryWithItsAttributes)
{
    mkdir((srv.root + "/a").c_str(), 0755);
    mkdir((srv.root + "/a/sub").c_str(), 0750);
    make("a/f1", "hello", 0640);
    make("a/big", std::string(200000, 'x'), 0604);
    ASSERT_EQ(symlink("f1", (srv.root + "/a/link").c_str()), 0);
    mkfifo((srv.root + "/a/fifo").c_str(), 0600);
    ASSERT_EQ(chown((srv.root + "/a/f1").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((srv.root + "/a/big").c_str(), 1000, 1000), 0);
    ASSERT_NO_FATAL_FAILURE(connect());

    listing l = list(*b, std::string(MNT) + "/a");
    ASSERT_EQ(l.error, "");
    std::set<std::string> names;
    for (auto &e : l.entries)
        names.insert(e.first);
    EXPECT_EQ(names, (std::set<std::string>{"f1", "big", "link", "fifo", "sub"}));
    for (const char *n : {"f1", "big", "link", "fifo", "sub"}) {
        struct stat want;
        ASSERT_EQ(lstat((srv.root + "/a/" + n).c_str(), &want), 0);
        const kpstat &got = l.entries[n];
        EXPECT_EQ(got.st.st_mode, want.st_mode) << n;
        EXPECT_EQ(got.st.st_size, want.st_size) << n;
        EXPECT_EQ(got.st.st_uid, want.st_uid) << n;
        EXPECT_EQ(got.st.st_gid, want.st_gid) << n;
        EXPECT_EQ(got.st.st_ino, want.st_ino) << n;
        EXPECT_EQ(got.st.st_mtim.tv_sec, want.st_mtim.tv_sec) << n;
        EXPECT_EQ(got.st.st_mtim.tv_nsec, want.st_mtim.tv_nsec) << n;
        EXPECT_EQ(got.st.st_nlink, want.st_nlink) << n;
        EXPECT_EQ(got.st.st_blksize, 4096) << n;
        EXPECT_EQ(got.kp_st_size64, (uint64_t)want.st_size) << n;
        EXPECT_EQ(got.kp_st_ino64, (uint64_t)want.st_ino) << n;
    }

    // The mount point names the export's root; a trailing slash and a path
    // without its leading slash name the same directory.
    listing root = list(*b, MNT);
    ASSERT_EQ(root.error, "");
    EXPECT_EQ(root.entries.count("a"), 1u);
    EXPECT_TRUE(S_ISDIR(root.entries["a"].st.st_mode));
    EXPECT_EQ(list(*b, std::string(MNT) + "/a/").entries.size(), 5u);
    EXPECT_EQ(list(*b, std::string(MNT + 1) + "/a").entries.size(), 5u);
    // An empty directory ends at the first read.
    listing empty = list(*b, std::string(MNT) + "/a/sub");
    EXPECT_EQ(empty.error, "");
    EXPECT_TRUE(empty.entries.empty());
}

TEST_F(nfsv4, PathsOutsideTheMountPointAndMissingOnesFail)
{
    mkdir((srv.root + "/a").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(connect());
    for (const char *p :
         {"/mnt/share4X", "/mnt/share", "/mnt", "/", "/etc", "/mnt/share4/../x", "/mnt/share4/a/../.."}) {
        listing l = list(*b, p);
        EXPECT_NE(l.error.find("is not below the mount point '/mnt/share4'"), std::string::npos)
            << p << ": " << l.error;
    }
    EXPECT_NE(list(*b, "").error.find("empty path"), std::string::npos);
    listing missing = list(*b, "/mnt/share4/missing");
    EXPECT_NE(missing.error.find("Failed to open directory using nfs v4 library call '/mnt/share4/missing'"),
              std::string::npos)
        << missing.error;
    EXPECT_NE(missing.error.find("return code=-2"), std::string::npos) << missing.error;
    EXPECT_NE(list(*b, std::string(MNT) + "/" + std::string(13000, 'n')).error.find("path too long"),
              std::string::npos);
}

TEST_F(nfsv4, ManyBatchesGiveEveryEntryOnce)
{
    mkdir((srv.root + "/many").c_str(), 0755);
    for (int i = 0; i < 10000; i++)
        std::ofstream(srv.root + "/many/entry_" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(connect());
    b->setReadDirBytes(16384); // many batches
    listing l = list(*b, std::string(MNT) + "/many");
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.duplicates, 0);
    ASSERT_EQ(l.entries.size(), 10000u);
    for (int i = 0; i < 10000; i += 997)
        EXPECT_EQ(l.entries.count("entry_" + std::to_string(i)), 1u) << i;
}

TEST_F(nfsv4, ServerRestartBetweenBatchesContinuesFromTheCookie)
{
    mkdir((srv.root + "/many").c_str(), 0755);
    for (int i = 0; i < 2000; i++)
        std::ofstream(srv.root + "/many/entry_" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(connect());
    b->setReadDirBytes(8192);
    nastest::messages msgs;
    listing l = list(*b, std::string(MNT) + "/many", [&] {
        srv.stop();
        srv.start();
    });
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.duplicates, 0);
    EXPECT_EQ(l.entries.size(), 2000u);
    // Either libnfs's own reconnect carried the request over, or the backend rebuilt the context.
    int rebuilt = msgs.count("Re-established libnfs connection for path '/many'.");
    EXPECT_EQ(msgs.count("re-opening connection for more read at directory path '/many'"), rebuilt);
    EXPECT_LE(rebuilt, 1);
}

TEST_F(nfsv4, CancelEndsTheWaitForASilentServer)
{
    mkdir((srv.root + "/a").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(connect());
    // A server that takes the request and never answers.
    ASSERT_EQ(kill(srv.pid(), SIGSTOP), 0);
    nasfsv4CancelWaits(true);
    listing l = list(*b, std::string(MNT) + "/a");
    nasfsv4CancelWaits(false);
    kill(srv.pid(), SIGCONT);
    EXPECT_NE(l.error.find("Command was cancelled"), std::string::npos) << l.error;
    EXPECT_NE(l.error.find("return code=-5"), std::string::npos) << l.error;
}

TEST_F(nfsv4, SymbolicLinkInThePathFailsAtOnce)
{
    mkdir((srv.root + "/real").c_str(), 0755);
    mkdir((srv.root + "/real/in").c_str(), 0755);
    ASSERT_EQ(symlink("real", (srv.root + "/ln").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(connect());
    listing l = list(*b, std::string(MNT) + "/ln/in");
    EXPECT_NE(l.error.find("return code=-40"), std::string::npos) << l.error;
    EXPECT_NE(l.error.find("NFS4ERR_SYMLINK"), std::string::npos) << l.error;
    // The backend goes on serving other directories.
    EXPECT_EQ(list(*b, std::string(MNT) + "/real").entries.count("in"), 1u);
}

// Owners as the server sends them by default, names with its domain, and with
// its setting for digits only: each entry's ids are those lstat shows,
// set-user-ID bits kept, with no warning (every owner is known here).
TEST(Nfsv4Owners, EveryEntrysOwnerAndGroupAsLstatShowsThem)
{
    ASSERT_NE(getpwnam("daemon"), nullptr);
    ASSERT_NE(getgrnam("staff"), nullptr);
    ASSERT_EQ(getpwnam("staff"), nullptr) << "a group that is no user's name";
    for (bool numeric : {false, true}) {
        SCOPED_TRACE(numeric ? "Only_Numeric_Owners" : "the server's defaults");
        nfstest::server4 srv(numeric);
        nasfsv4SetLibraryFolder(KP_NFSADAPTER_DIR);
        struct owned {
            const char *name;
            uid_t uid;
            gid_t gid;
            mode_t mode;
        } files[] = {
            {"root", 0, 0, 0644},
            {"daemon-staff", getpwnam("daemon")->pw_uid, getgrnam("staff")->gr_gid, 0640},
            {"setuid", getpwnam("daemon")->pw_uid, getgrnam("staff")->gr_gid, 04755},
            {"setgid", 0, getgrnam("staff")->gr_gid, 02750},
            {"nobody", 65534, 65534, 0600},
            {"unnamed", 4242, 4343, 0644}, // ids without names: sent as digits
        };
        mkdir((srv.root + "/o").c_str(), 0755);
        for (auto &f : files) {
            std::string path = srv.root + "/o/" + f.name;
            std::ofstream(path) << f.name;
            ASSERT_EQ(chown(path.c_str(), f.uid, f.gid), 0) << f.name;
            ASSERT_EQ(chmod(path.c_str(), f.mode), 0) << f.name;
        }
        ASSERT_EQ(chown((srv.root + "/o").c_str(), getpwnam("daemon")->pw_uid, getgrnam("staff")->gr_gid), 0);
        Nasfsv4 b;
        std::string err;
        nastest::messages msgs;
        ASSERT_TRUE(b.initializeContext("127.0.0.1", MNT, "/share4", "", "", err)) << err;
        ASSERT_TRUE(b.createConnection(err)) << err << "\n" << srv.log();
        listing l = list(b, std::string(MNT) + "/o");
        ASSERT_EQ(l.error, "");
        ASSERT_EQ(l.entries.size(), sizeof files / sizeof files[0]);
        for (auto &f : files) {
            const kpstat &got = l.entries[f.name];
            EXPECT_EQ(got.st.st_uid, f.uid) << f.name;
            EXPECT_EQ(got.st.st_gid, f.gid) << f.name;
            EXPECT_EQ(got.st.st_mode, S_IFREG | f.mode) << f.name;
        }
        listing root = list(b, MNT);
        EXPECT_EQ(root.entries["o"].st.st_uid, getpwnam("daemon")->pw_uid);
        EXPECT_EQ(root.entries["o"].st.st_gid, getgrnam("staff")->gr_gid);
        EXPECT_EQ(msgs.count("The NFS version 4"), 0);
        EXPECT_EQ(b.nasfs_disconnect(), nullptr);
        b.shutdownLibrary();
        nasfsv4SetLibraryFolder("");
    }
}

TEST(Nfsv4Factory, MakesTheBackend)
{
    auto made = createBackend(NFSV4);
    ASSERT_TRUE(made);
    EXPECT_NE(dynamic_cast<Nasfsv4 *>(made.get()), nullptr);
}

} // namespace

// Loading: no server needed.
TEST(Nfsv4Load, SystemLibnfsAloneFailsCleanlyAndTheNextInitTriesAgain)
{
    kptest::tempdir d;
    mkdir((d.path() + "/lib").c_str(), 0755);
    std::string err;
    Nasfsv4 b;
    // No library at all.
    nasfsv4SetLibraryFolder(d.path() + "/");
    EXPECT_FALSE(b.initializeContext("127.0.0.1", MNT, "/share4", "", "", err));
    EXPECT_EQ(err.rfind("Nasfs library load failed: Loading the library at '" + d.path() +
                            "/lib/libnfs.so' failed:",
                        0),
              0u)
        << err;
    // The system's libnfs lacks the buffer-size setter.
    ASSERT_EQ(symlink("/usr/lib/x86_64-linux-gnu/libnfs.so.13", (d.path() + "/lib/libnfs.so").c_str()), 0);
    err.clear();
    EXPECT_FALSE(b.initializeContext("127.0.0.1", MNT, "/share4", "", "", err));
    EXPECT_EQ(
        err.rfind("Nasfs library load failed: Retrieving the address of 'nfs_set_readdir_max_buffer_size' "
                  "failed:",
                  0),
        0u)
        << err;
    EXPECT_EQ(b.getLastError(), "");
    // Through the adapter the next initialisation loads it; a second backend reuses it.
    nasfsv4SetLibraryFolder(KP_NFSADAPTER_DIR);
    nastest::messages msgs;
    EXPECT_TRUE(b.initializeContext("127.0.0.1", MNT, "/share4", "", "", err)) << err;
    Nasfsv4 second;
    EXPECT_TRUE(second.initializeContext("127.0.0.1", MNT, "/share4", "", "", err)) << err;
    EXPECT_EQ(msgs.count("Successfully loaded nasfs library."), 1);
    EXPECT_EQ(msgs.count("nasfs connection context initialized."), 2);
    EXPECT_EQ(b.nasfs_disconnect(), nullptr);
    EXPECT_EQ(second.nasfs_disconnect(), nullptr);
    b.shutdownLibrary();
    nasfsv4SetLibraryFolder("");
}

namespace
{

// XDR of the requested attributes, owner and group as given.
std::string attrBytes(const std::string &owner, const std::string &group)
{
    std::string s;
    auto u32 = [&](uint32_t v) {
        for (int i = 3; i >= 0; i--)
            s.push_back((char)(v >> (8 * i)));
    };
    auto u64 = [&](uint64_t v) {
        u32((uint32_t)(v >> 32));
        u32((uint32_t)v);
    };
    auto str = [&](const std::string &t) {
        u32((uint32_t)t.size());
        s += t;
        while (s.size() % 4 != 0)
            s.push_back(0);
    };
    u32(1);     // type: regular
    u64(12345); // size
    u64(77);    // fileid
    u32(0644);  // mode
    u32(3);     // numlinks
    str(owner);
    str(group);
    u32(7), u32(200); // rawdev: major, minor
    u64(4097);        // space used
    u64(10), u32(1);  // access
    u64(20), u32(2);  // metadata
    u64(30), u32(3);  // modify
    return s;
}

} // namespace

TEST(Nfsv4Attributes, DecodesValuesAndOwners)
{
    struct {
        const char *owner, *group;
        uint32_t uid, gid;
    } cases[] = {
        {"1000", "1001", 1000, 1001},
        {"nosuchuser@example.invalid", "nosuchgroup@example.invalid", 65534, 65534},
        {"", "", 0, 0},
        {"root", "root", 0, 0},
        {"99999999999", "1", 65534, 1},
    };
    for (auto &c : cases) {
        std::string s = attrBytes(c.owner, c.group);
        nfsv4_attrs a;
        ASSERT_EQ(parseAttributes(s.data(), s.size(), a), 0) << c.owner;
        EXPECT_EQ(a.uid, c.uid) << c.owner;
        EXPECT_EQ(a.gid, c.gid) << c.owner;
        EXPECT_EQ(a.mode, (uint32_t)(S_IFREG | 0644));
        EXPECT_EQ(a.size, 12345u);
        EXPECT_EQ(a.ino, 77u);
        EXPECT_EQ(a.nlink, 3u);
        EXPECT_EQ(a.rdev, (uint64_t)makedev(7, 200));
        EXPECT_EQ(a.blocks, 2u);
        EXPECT_EQ(a.atime, 10);
        EXPECT_EQ(a.ctime, 20);
        EXPECT_EQ(a.mtime, 30);
        EXPECT_EQ(a.mtime_ns, 3u);
    }
    // Every cut short of the whole fails; so does an attribute the reader did not ask for.
    std::string s = attrBytes("1000", "1000");
    nfsv4_attrs a;
    for (size_t cut = 0; cut < s.size(); cut++)
        EXPECT_EQ(parseAttributes(s.data(), cut, a), -1) << cut;
    uint32_t other[2] = {1u << 2, 0}; // FATTR4_FH_EXPIRE_TYPE
    EXPECT_EQ(parseAttributes(s.data(), s.size(), a, other, 2), -1);
    // A server that sends fewer attributes than asked is read by its own mask.
    uint32_t sizeOnly[1] = {1u << 4};
    std::string sz = s.substr(4, 8);
    ASSERT_EQ(parseAttributes(sz.data(), sz.size(), a, sizeOnly, 1), 0);
    EXPECT_EQ(a.size, 12345u);
}

// The owner texts' mapping: names with one of the map's domains (in any case),
// without a domain, as digits; groups through the group database; the rest 65534.
TEST(Nfsv4Idmap, MapsOwnerTextsAsIdMappingDoes)
{
    ASSERT_NE(getpwnam("daemon"), nullptr);
    ASSERT_NE(getgrnam("staff"), nullptr);
    ASSERT_EQ(getpwnam("staff"), nullptr) << "a group that is no user's name";
    const uint32_t daemonUid = getpwnam("daemon")->pw_uid, daemonGid = getgrnam("daemon")->gr_gid;
    const uint32_t staff = getgrnam("staff")->gr_gid;
    struct {
        const char *text;
        bool group;
        uint32_t id;
        const char *warning; // the warning's reason, or null for none
    } cases[] = {
        {"root@example.test", false, 0, nullptr},
        {"daemon@example.test", false, daemonUid, nullptr},
        {"daemon@EXAMPLE.Test", false, daemonUid, nullptr},
        {"daemon@localdomain", false, daemonUid, nullptr},
        {"daemon", false, daemonUid, nullptr},
        {"daemon@other.test", false, 65534,
         "is of the NFS domain 'other.test', not this host's 'example.test' or "
         "'localdomain'"},
        {"daemon@sub.example.test", false, 65534, "is of the NFS domain 'sub.example.test'"},
        {"daemon@", false, 65534, "is of the NFS domain ''"},
        {"nosuchuser@example.test", false, 65534, "is no user of this host"},
        {"nosuchuser", false, 65534, "is no user of this host"},
        {"@example.test", false, 65534, "is no user of this host"},
        {"a@b@example.test", false, 65534, "is no user of this host"},
        {"1000", false, 1000, nullptr},
        {"0", false, 0, nullptr},
        {"4294967295", false, 4294967295u, nullptr},
        {"4294967296", false, 65534, "is a number past 32 bits"},
        {"00000000001000", false, 1000, nullptr},
        {"99999999999999999999999", false, 65534, "is a number past 32 bits"},
        {"4242@example.test", false, 4242, nullptr},
        {"", false, 0, nullptr},
        // Groups: the group database, never a user's primary group.
        {"staff@example.test", true, staff, nullptr},
        {"staff@example.test", false, 65534, "is no user of this host"},
        {"staff", true, staff, nullptr},
        {"daemon@example.test", true, daemonGid, nullptr},
        {"root@localdomain", true, 0, nullptr},
        {"nosuchgroup@example.test", true, 65534, "is no group of this host"},
        {"staff@other.test", true, 65534, "is of the NFS domain 'other.test'"},
        {"4343", true, 4343, nullptr},
        {"", true, 0, nullptr},
    };
    nastest::messages msgs;
    nfsv4_idmap map({"example.test", "localdomain"});
    for (int round = 0; round < 3; round++) {
        for (auto &c : cases) {
            EXPECT_EQ(map.id(c.text, c.group), c.id) << c.text << (c.group ? " (group)" : " (owner)");
        }
    }
    // One warning per text and kind, naming it, however often it is met.
    int warned = 0;
    for (auto &c : cases) {
        std::string named =
            std::string("The NFS version 4 ") + (c.group ? "group" : "owner") + " '" + c.text + "' ";
        EXPECT_EQ(msgs.count(named), c.warning != nullptr ? 1 : 0) << named;
        if (c.warning != nullptr) {
            warned++;
            EXPECT_EQ(msgs.count(named + c.warning), 1) << named << c.warning;
        }
    }
    EXPECT_EQ(msgs.count(": its entries are given the id 65534."), warned);
    EXPECT_EQ((int)msgs.all().size(), warned);
    // A server's text makes no lines of its own in the log.
    EXPECT_EQ(map.id("evil\nWarning: forged@other.test", false), 65534u);
    EXPECT_EQ(msgs.count("The NFS version 4 owner 'evil\\x0aWarning: forged@other.test' is of the NFS domain "
                         "'other.test'"),
              1);
    for (auto &m : msgs.all())
        EXPECT_EQ(m.substr(0, m.size() - 1).find('\n'), std::string::npos) << m;
}

// Walkers of several threads share the process's answers: each text is looked
// up once and warned of once, and every thread gets the same ids.
TEST(Nfsv4Idmap, EachTextIsLookedUpOnceAcrossThreads)
{
    nastest::messages msgs;
    nfsv4_idmap map({"localdomain"});
    const std::vector<std::pair<std::string, bool>> texts = {
        {"root@localdomain", false}, {"root@localdomain", true},        {"daemon@localdomain", false},
        {"staff@localdomain", true}, {"nosuchuser@localdomain", false}, {"1000", false}};
    std::vector<std::vector<uint32_t>> got(8);
    std::vector<std::thread> walkers;
    for (auto &g : got)
        walkers.emplace_back([&] {
            for (int i = 0; i < 2000; i++)
                for (auto &t : texts)
                    g.push_back(map.id(t.first, t.second));
        });
    for (auto &w : walkers)
        w.join();
    for (auto &g : got)
        EXPECT_EQ(g, got[0]);
    EXPECT_EQ(got[0].size(), 2000 * texts.size());
    EXPECT_EQ(got[0][4], 65534u);
    // Five names, one of digits only, which needs no lookup.
    EXPECT_EQ(map.lookups(), 5u);
    EXPECT_EQ(msgs.count("The NFS version 4 owner 'nosuchuser@localdomain' is no user of this host"), 1);
    EXPECT_EQ(msgs.count("The NFS version 4"), 1);
}

// The host's NFS domain: idmapd.conf's Domain of its [General] section, else
// the host's DNS domain, else "localdomain"; the process's map takes
// "localdomain" too.
TEST(Nfsv4Idmap, TheHostsDomainFromIdmapdConfThenItsDnsName)
{
    struct {
        const char *conf, *fqdn, *domain;
    } cases[] = {
        {"[General]\nDomain = example.test\n", "vm.other.test", "example.test"},
        {"[general]\n  domain=Ex.Test   # ours\n", "", "Ex.Test"},
        {"[General]\nVerbosity = 0\n# Domain = localdomain\n[Mapping]\nNobody-User = nobody\n",
         "vm.corp.test", "corp.test"},
        {"[Mapping]\nDomain = mapping.test\n", "vm.corp.test", "corp.test"},
        {"[General]\nDomain =\n", "vm.corp.test", "corp.test"},
        {"", "vm.a.b.test", "a.b.test"},
        {"", "vm", "localdomain"},
        {"", "vm.", "localdomain"},
        {"", "", "localdomain"},
        {"[General]\r\nDomain = crlf.test\r\n", "vm", "crlf.test"},
    };
    for (auto &c : cases)
        EXPECT_EQ(nfsv4_domain(c.conf, c.fqdn), c.domain) << c.conf << " / " << c.fqdn;
    const std::vector<std::string> &ours = nfsv4_owners().domains();
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(std::count(ours.begin(), ours.end(), "localdomain"), 1);
}
