// The NFS version 3 backend against a real NFS server on the loopback
// address: a directory listed through it gives every entry of the exported
// folder with the attributes lstat shows; paths are translated below the
// mount point only; calls go as the work order's NAS user; names a walker
// could not join are skipped; handle and connection errors are reported.
#include "bxr/nasfs/nasfsnfsv3.h"
#include "libbqnfs/bq_nfs.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "liblocal/kp_msgprint.h"
#include "tests/libbqnfs/ganesha.h"

#include <fstream>
#include <map>
#include <string.h>
#include <sys/stat.h>

using namespace nasfslib;

namespace
{

// The tests pass this path only as a name: nothing is mounted there, and the backend swaps the
// prefix for the export's path.
const char MNT[] = "/mnt/share";

// Takes ownership of e and frees it, so the text is copied out first and e must not be used
// afterwards. A null e and an error without text both give "", so a test that must tell them apart
// compares the pointer itself with nullptr.
std::string text(errinfo *e)
{
    std::string t = e != nullptr && e->text != nullptr ? e->text : "";
    if (e != nullptr) err_free(e);
    return t;
}

// Entries read before a failure stay in the map, so a non-empty map does not mean success; check
// error first.
struct listing {
    std::map<std::string, kpstat> entries;
    std::string error; // empty: listed to the end
};

// Walks one directory through the backend's open, read and close calls. A failed open returns at
// once without a close, since the handle must still be null then. Entries are keyed by name, so a
// name delivered twice would show up once.
listing list(Nasfsbase &b, const std::string &path)
{
    listing out;
    void *dir = nullptr;
    errinfo *e = b.nasfs_opendir(path, dir);
    if (e != nullptr) {
        out.error = text(e);
        EXPECT_EQ(dir, nullptr);
        return out;
    }
    for (;;) {
        nasfs_dirent d;
        kpstat st;
        // Starts as true so that a read which left the flag alone would end the loop instead of
        // storing an unfilled record.
        bool eof = true;
        e = b.nasfs_readdir(d, st, eof, dir);
        if (e != nullptr) {
            out.error = text(e);
            break;
        }
        if (eof) break;
        // d_reclen is expected to hold the length of the name, not the size of the record as in
        // the system's dirent.
        EXPECT_EQ(d.d_reclen, strlen(d.d_name));
        out.entries[d.d_name] = st;
    }
    // Reached after a read error as well, so the handle is released on both ways out of the loop;
    // the close must also reset the caller's pointer.
    EXPECT_EQ(b.nasfs_closedir(dir), nullptr);
    EXPECT_EQ(dir, nullptr);
    return out;
}

// Each test gets its own server and a backend that is not yet connected, so a test can fill the
// export, or check the unconnected state, before it calls connect().
struct nfsv3 : ::testing::Test {
    // The cases set root's calls beside a user's: the export keeps root root.
    nfstest::server srv{"Squash = No_Root_Squash;"};
    std::shared_ptr<nasfsnfsv3> b = std::make_shared<nasfsnfsv3>();
    std::string err;

    // A failing ASSERT leaves only this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void connect(const std::string &user = "")
    {
        ASSERT_TRUE(b->initializeContext("127.0.0.1", MNT, srv.sys, user, "secret", err)) << err;
        ASSERT_TRUE(b->createConnection(err)) << err;
    }
    // Tests that never connected, or that disconnected themselves, get an error here; it is
    // expected and only has to be freed.
    void TearDown() override
    {
        errinfo *e = b->nasfs_disconnect();
        if (e != nullptr) err_free(e);
        b->shutdownLibrary();
    }
    // The temporary stream closes at the end of its statement, so the data is written before the
    // mode changes. chmod sets the exact mode, which the umask would otherwise trim at creation.
    void make(const std::string &rel, const std::string &data, mode_t mode)
    {
        std::ofstream(srv.sys + "/" + rel) << data;
        chmod((srv.sys + "/" + rel).c_str(), mode);
    }
};

TEST_F(nfsv3, ListsEveryEntryWithItsAttributes)
{
    mkdir((srv.sys + "/a").c_str(), 0755);
    mkdir((srv.sys + "/a/sub").c_str(), 0750);
    make("a/f1", "hello", 0640);
    make("a/big", std::string(200000, 'x'), 0604);
    ASSERT_EQ(symlink("f1", (srv.sys + "/a/link").c_str()), 0);
    mkfifo((srv.sys + "/a/fifo").c_str(), 0600);
    ASSERT_EQ(chown((srv.sys + "/a/f1").c_str(), 65534, 65534), 0);
    ASSERT_NO_FATAL_FAILURE(connect());

    listing l = list(*b, std::string(MNT) + "/a");
    ASSERT_EQ(l.error, "");
    std::set<std::string> names;
    for (auto &e : l.entries)
        names.insert(e.first);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "f1", "big", "link", "fifo", "sub"}));
    // "." and ".." are left out of the comparison. lstat is needed for the link: its own mode and
    // its size of 2, the length of "f1", are wanted, not those of f1.
    for (const char *n : {"f1", "big", "link", "fifo", "sub"}) {
        struct stat want;
        ASSERT_EQ(lstat((srv.sys + "/a/" + n).c_str(), &want), 0);
        const struct stat &got = l.entries[n].st;
        EXPECT_EQ(got.st_mode, want.st_mode) << n;
        EXPECT_EQ(got.st_size, want.st_size) << n;
        EXPECT_EQ(got.st_uid, want.st_uid) << n;
        EXPECT_EQ(got.st_gid, want.st_gid) << n;
        // Only whole seconds are compared; the fraction of the time is not checked.
        EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec) << n;
        EXPECT_EQ(got.st_nlink, want.st_nlink) << n;
        EXPECT_EQ(l.entries[n].kp_st_size64, (uint64_t)want.st_size) << n;
    }

    // The mount point itself names the export's root.
    listing root = list(*b, MNT);
    ASSERT_EQ(root.error, "");
    EXPECT_EQ(root.entries.count("a"), 1u);
    EXPECT_TRUE(S_ISDIR(root.entries["a"].st.st_mode));
}

TEST_F(nfsv3, PathsOutsideTheMountPointAreRefused)
{
    mkdir((srv.sys + "/a").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(connect());
    // "/mnt/shareX" begins with the mount point's characters but not with its whole last
    // component. "/mnt/share/../share" would lead back to the mount point and is refused all the
    // same, because of its ".." component.
    for (const char *p : {"/mnt/shareX", "/mnt/sharea", "/mnt", "/", "/etc", "relative",
                          "/mnt/share/../share", "/mnt/share/a/../.."}) {
        listing l = list(*b, p);
        EXPECT_NE(l.error.find("is not below the mount point '/mnt/share'"), std::string::npos)
            << p << ": " << l.error;
    }
    EXPECT_EQ(list(*b, "/mnt/share/a/").error, "");
    EXPECT_EQ(list(*b, "").error, "Unable to open directory, Invalid directory path parameter passed.");
    // This path translates, so the failure comes from looking up the folder; its text is not
    // fixed, only that there is one.
    EXPECT_NE(list(*b, "/mnt/share/missing").error, "");
}

// No server is needed, as translation works on strings alone. For "/mnt/share/x/y" the mount point
// is replaced by "filer1:/vol/a" and "/x/y" stays. Only a whole ".." component is refused, so
// "a..b" passes, and a trailing slash on the mount point makes no difference.
TEST(Nfsv3Path, TranslatesBelowTheMountPointOnly)
{
    struct {
        const char *mnt, *path, *want; // want null: refused
    } cases[] = {
        {"/mnt/share", "/mnt/share/x/y", "filer1:/vol/a/x/y"},
        {"/mnt/share", "/mnt/share", "filer1:/vol/a"},
        {"/mnt/share", "/mnt/share/a..b", "filer1:/vol/a/a..b"},
        {"/mnt/share/", "/mnt/share/x", "filer1:/vol/a/x"},
        {"/mnt/share/", "/mnt/share", "filer1:/vol/a"},
        {"/", "/x", "filer1:/vol/a/x"},
        {"/mnt/share", "/mnt/shared/x", nullptr},
        {"/mnt/share", "/mnt/sh", nullptr},
        {"/mnt/share", "/other/place/x", nullptr},
        {"/mnt/share", "/mnt/share/..", nullptr},
        {"/mnt/share", "/mnt/share/x/../../y", nullptr},
        {"/", "x", nullptr},
    };
    for (auto &c : cases) {
        nasfsnfsv3 b;
        std::string err, got;
        ASSERT_TRUE(b.initializeContext("filer1", c.mnt, "/vol/a", "", "", err)) << err;
        bool ok = b.translatePath(c.path, got, err);
        // An unexpected refusal is turned into a string that cannot equal the wanted path, so the
        // failure output shows the reason.
        if (c.want == nullptr)
            EXPECT_FALSE(ok) << c.mnt << " " << c.path << " gave " << got;
        else
            EXPECT_EQ(ok ? got : "refused: " + err, c.want) << c.mnt << " " << c.path;
        b.shutdownLibrary();
    }
}

TEST(Nfsv3Context, EmptyServerOrExportIsInvalidEmptyMountPointIsNot)
{
    nasfsnfsv3 b;
    std::string err;
    EXPECT_FALSE(b.initializeContext("", MNT, "/vol/a", "", "", err));
    EXPECT_EQ(err, "Unable to initialize NFSV3 connection, Invalid parameter passed.");
    // Cleared so that the second check cannot pass on the text left by the first.
    err.clear();
    EXPECT_FALSE(b.initializeContext("filer1", MNT, "", "", "", err));
    EXPECT_EQ(err, "Unable to initialize NFSV3 connection, Invalid parameter passed.");
    EXPECT_TRUE(b.initializeContext("filer1", "", "/vol/a", "", "", err));
    b.shutdownLibrary();
}

// The handle is null in the calls before and after connecting, yet the messages differ: the
// connection is checked before the handle.
TEST_F(nfsv3, HandleAndConnectionErrors)
{
    make("f", "x", 0644);
    void *dir = nullptr;
    nasfs_dirent d;
    kpstat st;
    bool eof = true;
    // Not connected yet.
    EXPECT_EQ(text(b->nasfs_readdir(d, st, eof, dir)),
              "Unable to read directory contents, connection handle is invalid.");
    // The flag was true before the call, so a failing read clears it; callers must look at the
    // error and not wait for the end flag.
    EXPECT_FALSE(eof);
    EXPECT_EQ(text(b->nasfs_closedir(dir)), "Unable to close directory, connection handle is invalid.");
    EXPECT_EQ(text(b->nasfs_disconnect()), "Unable to close connection handle, invalid connection handle.");
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(text(b->nasfs_readdir(d, st, eof, dir)),
              "Unable to read directory contents, Invalid parameter passed.");
    EXPECT_EQ(text(b->nasfs_closedir(dir)), "Unable to close directory, Invalid directory handle.");

    // After the last entry: no error, the end flag, the records untouched.
    ASSERT_EQ(b->nasfs_opendir(MNT, dir), nullptr);
    int n = 0;
    for (;;) {
        ASSERT_EQ(b->nasfs_readdir(d, st, eof, dir), nullptr);
        if (eof) break;
        n++;
    }
    EXPECT_EQ(n, 3); // ".", ".." and f
    // The fill pattern reveals whether a read past the end writes to the record; the first byte of
    // the name stands for the rest.
    memset(&d, 0x5a, sizeof d);
    ASSERT_EQ(b->nasfs_readdir(d, st, eof, dir), nullptr);
    EXPECT_TRUE(eof);
    EXPECT_EQ((unsigned char)d.d_name[0], 0x5a);

    // A handle still open when the connection goes is freed by its close.
    EXPECT_EQ(b->nasfs_disconnect(), nullptr);
    // The close reports an error and still resets the pointer, so a caller must not close the
    // handle again.
    EXPECT_EQ(text(b->nasfs_closedir(dir)), "Unable to close directory, connection handle is invalid.");
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(text(b->nasfs_disconnect()), "Unable to close connection handle, invalid connection handle.");
    // It can connect again.
    ASSERT_TRUE(b->createConnection(err)) << err;
    // Server, export and mount point outlive the disconnect: createConnection alone was enough,
    // and paths still translate.
    EXPECT_EQ(list(*b, MNT).error, "");
}

TEST_F(nfsv3, FailedConnectionKeepsTheText)
{
    // The context accepts an export that does not exist, because only its form is checked here;
    // the failure appears in createConnection.
    ASSERT_TRUE(b->initializeContext("127.0.0.1", MNT, srv.sys + "/nothere", "", "", err)) << err;
    EXPECT_FALSE(b->createConnection(err));
    EXPECT_EQ(err.rfind("Failed to create nfsv3 connection for Nasfs operation: ", 0), 0u) << err;
    EXPECT_NE(b->getLastError(), "");
    EXPECT_EQ(err, "Failed to create nfsv3 connection for Nasfs operation: " + b->getLastError());
}

TEST_F(nfsv3, CallsGoAsTheNasUser)
{
    mkdir((srv.sys + "/private").c_str(), 0700);
    make("private/f", "x", 0600);
    ASSERT_NO_FATAL_FAILURE(connect("nobody"));
    listing l = list(*b, std::string(MNT) + "/private");
    // The refusal may come from the open or from a read, so just the presence of an error is
    // checked.
    EXPECT_NE(l.error, "") << "nobody listed a folder only root may read";
    EXPECT_EQ(l.entries.count("f"), 0u);
    errinfo *e = b->nasfs_disconnect();
    EXPECT_EQ(e, nullptr);

    // The same folder listed with an empty user shows that the refusal above came from the user
    // and not from the folder or the export.
    auto root = std::make_shared<nasfsnfsv3>();
    ASSERT_TRUE(root->initializeContext("127.0.0.1", MNT, srv.sys, "", "", err));
    ASSERT_TRUE(root->createConnection(err)) << err;
    l = list(*root, std::string(MNT) + "/private");
    EXPECT_EQ(l.error, "");
    EXPECT_EQ(l.entries.count("f"), 1u);
    EXPECT_EQ(root->nasfs_disconnect(), nullptr);
}

// Renames entries of READDIRPLUS replies as a broken server might send them.
void spoil(uint32_t proc, void *, void *res, enum clnt_stat st)
{
    // The cast below fits only the result of this procedure, and a failed call has no entries to
    // rely on.
    if (proc != NFSPROC3_READDIRPLUS || st != RPC_SUCCESS) return;
    auto *r = (READDIRPLUS3res *)res;
    for (entryplus3 *e = r->entries; e != nullptr; e = e->nextentry) {
        const char *to = strcmp(e->name, "bad1") == 0 ? "" : strcmp(e->name, "bad2") == 0 ? "x/y" : nullptr;
        if (to == nullptr) continue;
        // The old name is released with free, so its replacement comes from strdup to be heap
        // memory of the same kind.
        free(e->name);
        e->name = strdup(to);
    }
}

// Global because the message callback is a plain function pointer, and a lambda converted to one
// cannot capture.
std::vector<std::string> seen;

TEST_F(nfsv3, NamesEmptyOrWithSlashAreSkippedWithAWarning)
{
    for (const char *n : {"bad1", "bad2", "good"})
        make(n, "x", 0644);
    ASSERT_NO_FATAL_FAILURE(connect());
    msg_callback_set(
        [](const char *t, long, long, long, long, long) {
            seen.push_back(t);
            return 0;
        },
        nullptr);
    // Set after connecting, so only the calls of the listing pass through spoil; it is cleared
    // again before teardown makes its own.
    Nfs_call_observer = spoil;
    listing l = list(*b, MNT);
    Nfs_call_observer = nullptr;
    msg_callback_set(nullptr, nullptr);
    EXPECT_EQ(l.error, "");
    std::set<std::string> names;
    for (auto &e : l.entries)
        names.insert(e.first);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "good"}));
    int warned = 0;
    for (auto &s : seen)
        if (s.find("Skipping directory entry with invalid name") != std::string::npos) warned++;
    // One warning for each renamed entry, "bad1" sent as "" and "bad2" sent as "x/y"; skipping
    // them leaves the listing itself without an error.
    EXPECT_EQ(warned, 2);
}

} // namespace
