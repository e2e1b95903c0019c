// The NFS client's process state: credentials from user and group texts (a
// group name is looked up whatever form the user had, a user name this host
// does not know is not mapped), host prefixes,
// connection descriptors handed out lowest first and limited to 32, file
// descriptors that are never reused, options that survive a second
// initialisation and not a shutdown, the status tables and the trace file.
#include "libbqnfs/bq_nfs.h"
#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_lib.h"
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_path.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Runs the client's process-wide state through its own entry points and checks what each step
// leaves behind. Credentials, host prefixes and status codes are plain tables of input and
// expected result. The descriptor tests build a connection by hand, link it into the library and
// hang descriptors on it, and nfs_lib_fini then takes all of it down. Tests that touch shared
// state begin with nfs_lib_init and end with nfs_lib_fini, so that descriptor numbers start from 0
// again. The trace test works on global variables instead and puts Debug back itself.
struct cred_case {
    const char *user, *group;
    int fails;
    long uid, gid; // -2: the process's effective id; -3: root's group looked up
    const char *uname, *gname;
};

// The connection itself lives on the caller's stack, so only its two strings are freed. Either may
// be null, which free accepts.
void free_cred(nfs_conn_t *c)
{
    free(c->user);
    free(c->group);
}

// Made with calloc, so every field not set here is zero or null. Once linked, the connection
// belongs to the library: tests must not free it, because nfs_lib_fini destroys it.
nfs_conn_t *fake_conn()
{
    nfs_conn_t *c = (nfs_conn_t *)calloc(1, sizeof *c);
    c->conn_lock = kp_mutex_new();
    c->rpc_lock = kp_mutex_new();
    c->users = 1;
    c->host = strdup("fake");
    nfs_conn_link(c);
    return c;
}

} // namespace

TEST(NfsLib, CredentialsFromUserAndGroupTexts)
{
    struct group *root = getgrgid(0);
    ASSERT_NE(root, nullptr);
    // Copied, because the next group lookup may overwrite the record getgrgid returned. The rows
    // below keep pointers into this string, so it has to outlive them.
    std::string rootgroup = root->gr_name;
    // A number in the user text gives the uid, and a name before the colon is kept. A group that
    // yields no number of its own takes the uid's: "500" with "staff:" expects gid 500, while
    // "staff:88" expects 88. With no group text at all, as for ":600", the gid is the process's
    // effective one.
    const cred_case cases[] = {
        {"backup:500", "nosuchgroup_x", 0, 500, 500, "backup", "nosuchgroup_x"},
        {"backup:500", rootgroup.c_str(), 0, 500, 0, "backup", rootgroup.c_str()},
        {"500", rootgroup.c_str(), 0, 500, 0, nullptr, rootgroup.c_str()},
        {"500", "nosuchgroup_x", 0, 500, 500, nullptr, "nosuchgroup_x"},
        {"500", "77", 0, 500, 77, nullptr, nullptr},
        {"500", "staff:88", 0, 500, 88, nullptr, "staff"},
        {"500", "staff:", 0, 500, 500, nullptr, "staff"},
        {":600", nullptr, 0, 600, -2, nullptr, nullptr},
        {"root", rootgroup.c_str(), 0, 0, 0, "root", rootgroup.c_str()},
        {"backup:", "staff", 1, 0, 0, nullptr, nullptr},
        {":x", nullptr, 1, 0, 0, nullptr, nullptr},
        {"backup:5x", nullptr, 1, 0, 0, nullptr, nullptr},
        // A name this host does not know (digits first too) is kept, not mapped: the defaults.
        {"nosuchuser_x", nullptr, 0, -2, -2, "nosuchuser_x", nullptr},
        {"12nosuchuser", nullptr, 0, -2, -2, "12nosuchuser", nullptr},
        {"4294967296", nullptr, 0, -2, -2, "4294967296", nullptr},
        {nullptr, nullptr, 0, -2, -2, nullptr, nullptr},
        {"", "", 0, -2, -2, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + " / " + (c.group ? c.group : "(null)"));
        nfs_conn_t conn;
        // Null strings to begin with let free_cred run after any outcome, a refused text included.
        memset(&conn, 0, sizeof conn);
        errinfo *e = nfs_parse_cred(&conn, c.user, c.group);
        if (c.fails) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 96140);
            err_free(e);
            // A refused text may already have stored a name, so the strings are released on this
            // path too.
            free_cred(&conn);
            continue;
        }
        // The streamed text is evaluated only when the assertion fails, so a null e is not
        // dereferenced.
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_EQ(conn.uid, c.uid == -2 ? (uint32_t)geteuid() : (uint32_t)c.uid);
        EXPECT_EQ(conn.gid, c.gid == -2 ? (uint32_t)getegid() : (uint32_t)c.gid);
        EXPECT_STREQ(conn.user, c.uname);
        EXPECT_STREQ(conn.group, c.gname);
        // The flag is expected only when a name was kept but the uid had to fall back to the
        // default. "4294967296" is one such case: it is 2^32, too large for a 32-bit uid, and so
        // is treated as a name. A null or empty user falls back as well but leaves the flag clear.
        EXPECT_EQ(conn.user_unmapped, c.uid == -2 && c.uname != nullptr);
        free_cred(&conn);
    }
}

TEST(NfsLib, SkipHost)
{
    // The prefix goes only if no slash stands before the colon and one follows it directly.
    // "/vol/a:/b" fails the first condition and "host:rel" the second, so both come back whole.
    const char *cases[][2] = {
        {"nas1:/vol/a", "/vol/a"}, {"/vol/a:/b", "/vol/a:/b"}, {"vol/x:/y", "vol/x:/y"},
        {"host:rel", "host:rel"},  {"/plain", "/plain"},       {"", ""},
    };
    for (auto &c : cases)
        EXPECT_STREQ(nfs_skip_host(c[0]), c[1]) << c[0];
}

TEST(NfsLib, ConnectionDescriptorsLowestFreeFirstAndThirtyTwoAtMost)
{
    ASSERT_EQ(nfs_lib_init(), nullptr);
    nfs_conn_t *c = fake_conn();
    int cd[33];
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(nfs_cd_new(c, &cd[i]), nullptr);
        EXPECT_EQ(cd[i], i);
    }
    // Leaves a hole at 2 while 3 and 4 stay taken, so the next two descriptors must be 2 and then
    // 5.
    nfs_cd_remove(2);
    EXPECT_EQ(nfs_cd_lookup(2), nullptr);
    int n;
    ASSERT_EQ(nfs_cd_new(c, &n), nullptr);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(nfs_cd_new(c, &n), nullptr);
    EXPECT_EQ(n, 5);
    // 0 to 5 are in use here; this takes 6 to 31 and fills the table.
    for (int i = 6; i < 32; i++)
        ASSERT_EQ(nfs_cd_new(c, &n), nullptr);
    errinfo *e = nfs_cd_new(c, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), EMFILE);
    EXPECT_EQ(n, -1);
    err_free(e);
    nfs_cd_remove(17);
    ASSERT_EQ(nfs_cd_new(c, &n), nullptr);
    EXPECT_EQ(n, 17);
    // 34 descriptors were handed out and two removed, so the connection counts 32 references.
    EXPECT_EQ(c->cd_refs, 32);
    EXPECT_EQ(nfs_cd_lookup(17), c);
    // 32 and -1 lie just outside the valid range 0 to 31; both must give null.
    EXPECT_EQ(nfs_cd_lookup(32), nullptr);
    EXPECT_EQ(nfs_cd_lookup(-1), nullptr);
    nfs_lib_fini();
}

TEST(NfsLib, FileDescriptorsCountUpAndAreNeverReused)
{
    ASSERT_EQ(nfs_lib_init(), nullptr);
    nfs_conn_t *c = fake_conn();
    // nfs_fh_add is called with the connection locked and returns the entry with its own lock
    // held. The entry is unlocked first, then the connection.
    kp_mutex_lock(c->conn_lock);
    nfs_fh_elem_t *fh = nullptr;
    ASSERT_EQ(nfs_fh_add(c, nullptr, "/f", nullptr, nullptr, &fh), nullptr);
    // With no mount root, no unmount call is tried against the fake host at shutdown.
    fh->mount_root = nullptr;
    kp_mutex_unlock(fh->lock);
    kp_mutex_unlock(c->conn_lock);
    nfs_fd_elem_t *a, *b, *d;
    ASSERT_EQ(nfs_fd_add_map(fh, 0, &a), nullptr);
    ASSERT_EQ(nfs_fd_add_map(fh, 0, &b), nullptr);
    EXPECT_EQ(a->fd, 0);
    EXPECT_EQ(b->fd, 1);
    EXPECT_EQ(fh->open_fds, 2);
    nfs_fd_remove_map(a);
    // Number 0 stays dead after its removal: the next descriptor is 2, so a stale 0 cannot reach
    // another open file.
    EXPECT_EQ(nfs_fd_lookup(0), nullptr);
    ASSERT_EQ(nfs_fd_add_map(fh, 0, &d), nullptr);
    EXPECT_EQ(d->fd, 2);
    EXPECT_EQ(nfs_fd_lookup(2), d);
    nfs_lib_fini(); // closes both and destroys the connection
    EXPECT_EQ(nfs_fd_lookup(1), nullptr);
}

TEST(NfsLib, OptionsKeptByInitAndResetAfterShutdown)
{
    ASSERT_EQ(nfs_lib_init(), nullptr);
    nfs_options_t o;
    bq_nfs_get_options(&o);
    EXPECT_EQ(o.read_size, 32768u);
    EXPECT_EQ(o.max_threads, 4);
    o.read_size = 65536;
    ASSERT_EQ(bq_nfs_set_options(&o), nullptr);
    // The library is already running here; this second call must leave the changed read size
    // alone.
    ASSERT_EQ(nfs_lib_init(), nullptr);
    nfs_options_t back;
    bq_nfs_get_options(&back);
    EXPECT_EQ(back.read_size, 65536u);

    // field selects the option to spoil and msg is the message number expected for it. Each value
    // is one that must be refused, such as a read size of 1023.
    struct {
        int field;
        int64_t value;
        int msg;
    } bad[] = {{0, 0, 96111}, {1, 0, 96112}, {2, 1023, 96113}, {3, 1023, 96114}, {4, -1, 96115}};
    for (auto &b : bad) {
        // Starts from accepted options and spoils just one, so the message number can be put down
        // to that field.
        nfs_options_t x = back;
        if (b.field == 0) x.max_connections = (int)b.value;
        if (b.field == 1) x.max_filehandles = (int)b.value;
        if (b.field == 2) x.read_size = (uint64_t)b.value;
        if (b.field == 3) x.write_size = (uint64_t)b.value;
        if (b.field == 4) x.max_threads = (int)b.value;
        errinfo *e = bq_nfs_set_options(&x);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, b.msg);
        err_free(e);
        nfs_options_t now;
        bq_nfs_get_options(&now);
        EXPECT_EQ(now.read_size, 65536u) << "a refused set changes nothing";
    }
    bq_nfs_shutdown();
    ASSERT_EQ(nfs_lib_init(), nullptr);
    bq_nfs_get_options(&back);
    EXPECT_EQ(back.read_size, 32768u);
    nfs_lib_fini();
}

TEST(NfsLib, StatusTables)
{
    struct {
        uint32_t status;
        int err;
        const char *text;
    } cases[] = {
        {0, 0, "Success"},         {70, 2, "Stale file handle"},    {10008, 115, "Lengthy operation"},
        {63, 36, "Name too long"}, {66, 39, "Directory not empty"}, {12345, 0, "Unknown error"}};
    // An unlisted status such as 12345 gives errno 0 with the text "Unknown error", so an errno of
    // 0 alone does not prove success.
    for (auto &c : cases) {
        EXPECT_EQ(nfs_map_errno(c.status), c.err);
        EXPECT_STREQ(nfs_strerror(c.status), c.text);
    }
    errinfo *e = nfs_errinfo(70);
    EXPECT_EQ(e->code, 13002);
    EXPECT_EQ(e->stx.msgnum, 34245);
    EXPECT_STREQ(e->text, "Stale file handle");
    err_free(e);
    EXPECT_EQ(mnt_map_errno(63), 36);
    EXPECT_STREQ(mnt_strerror(10006), "Server error");
    EXPECT_STREQ(mnt_strerror(7), "Unknown error");
}

TEST(NfsLib, TraceFileSetsTheMask)
{
    kptest::tempdir dir;
    int saved_debug = Debug;
    set_appdir(dir.path().c_str());
    const char *dbg = kp_get_debugdir();
    ASSERT_NE(dbg, nullptr);
    mkdir(dbg, 0755);
    Debug = 1;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // nfs_set_trace reads it. The 0x prefix must be understood as hexadecimal.
    std::ofstream(std::string(dbg) + "/nfs_trace") << "0x801\n";
    nfs_set_trace();
    EXPECT_EQ(Nfs_trace, 0x801u);
    unlink((std::string(dbg) + "/nfs_trace").c_str());
    nfs_set_trace();
    EXPECT_EQ(Nfs_trace, 0u);
    Debug = 0;
    KpTrace = 0;
    // A nonzero mask is planted so that the 0 below shows nfs_set_trace clearing it with debugging
    // off, not a value left from the step before.
    Nfs_trace = 5;
    nfs_set_trace();
    EXPECT_EQ(Nfs_trace, 0u);
    Debug = saved_debug;
}
