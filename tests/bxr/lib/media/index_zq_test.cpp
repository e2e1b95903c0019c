// Index sessions on the appliance stand-in: the service attribute that picks
// the appliance, a start that installs the appliance table (and a failed
// start that installs none), the dispatch of every operation the appliance
// does not support to its message, the settings and hint slots, the
// connection-level operations, and the handle checks of the dispatchers.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/kp_rapcrypt.h"
#include "rpc/lib/xdr.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace
{

using kv = std::vector<std::pair<std::string, std::string>>;

// Gives 0 for a null error, so a call that unexpectedly succeeds shows up as a failed comparison
// instead of a crash on a null pointer.
int msgnum(errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

class IndexZq : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    krzmsvc_parms parms{};
    kv base;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        // The parents come first in the list, because mkdir creates a single level at a time. The
        // last folder matches the device path "su1/dev" given in base.
        for (const char *d : {"/zq1", "/zq1/.zqpstub", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + d).c_str(), 0755);
        std::string cmd = "printf 'backup:%s\\n' \"$(openssl passwd -6 -salt ab s3cret)\" > '" + dir.path() +
                          "/zq1/.zqpstub/users'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string pw = "s3cret";
        // Encrypts pw in place, so it has to run before base copies the string: the attribute
        // carries the encrypted form.
        rap_crypt_keyed(pw.data(), rap_default_key());
        base = {{"Server independent device path", "su1/dev"},
                {"hosts", "zq1"},
                {"username", "backup"},
                {"password", pw},
                {"Disable DFA-ZQ", "false"},
                {"auth index", "client-a"}};
        set_direct("true");
    }
    // The service attributes with "Server independent client direct" = value (none: without it).
    void set_direct(const char *value)
    {
        // The list is built afresh instead of being changed, because the case without the
        // attribute needs the key to be absent, which setting a value could not achieve. The
        // pointer is cleared after the free so that attrlist_set begins a new list.
        attrlist_free(parms.ksp_attrs);
        parms.ksp_attrs = nullptr;
        for (const auto &p : base)
            attrlist_set(&parms.ksp_attrs, p.first.c_str(), p.second.c_str());
        if (value != nullptr) attrlist_set(&parms.ksp_attrs, "Server independent client direct", value);
    }
    void TearDown() override { attrlist_free(parms.ksp_attrs); }

    // Reports failures with EXPECT, as a function returning a value cannot use ASSERT, and gives
    // back null in that case. Callers therefore check the handle with ASSERT_NE before using it.
    index_handle *start(int startop)
    {
        CLIENT *c = nullptr;
        errinfo *e = index_pconn(&parms, nullptr, &c);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        if (e != nullptr) return nullptr;
        index_handle *h = nullptr;
        e = index_start(c, "ignored", 14, startop, 1, &h);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        return h;
    }
};

TEST_F(IndexZq, ServiceAttributeSelectsTheAppliance)
{
    // "true" in any case picks the appliance; anything else goes to the daemon, which is not here.
    struct {
        const char *value;
        bool zq;
    } cases[] = {{"true", true}, {"TRUE", true}, {"Yes", false}, {"", false}, {nullptr, false}};
    for (const auto &c : cases) {
        set_direct(c.value);
        CLIENT *clnt = nullptr;
        errinfo *e = index_pconn(&parms, nullptr, &clnt);
        if (c.zq) {
            ASSERT_EQ(e, nullptr) << (c.value ? c.value : "none");
            EXPECT_TRUE(is_zq_connection(clnt));
            CLNT_DESTROY(clnt);
        } else {
            EXPECT_NE(e, nullptr) << (c.value ? c.value : "none");
            // A refused connection must leave the caller's pointer null, so there is nothing to
            // destroy on this branch.
            EXPECT_EQ(clnt, nullptr);
        }
    }
    CLIENT *clnt = nullptr;
    EXPECT_EQ(msgnum(index_pconn_zq(nullptr, nullptr, &clnt)), 106796);
}

TEST_F(IndexZq, StartInstallsTheApplianceTable)
{
    index_handle *h = start(1);
    ASSERT_NE(h, nullptr);
    const index_funcs *zq = nullptr;
    // Fetches the appliance table on its own, so that the next check can compare addresses: the
    // handle must point to this very table.
    index_set_zq_funcs(&zq);
    EXPECT_EQ(h->funcs, zq);
    EXPECT_EQ(h->sess_word, 1u);
    ASSERT_NE(h->sess_data, nullptr);
    // The session database is a working in-memory database.
    EXPECT_EQ(sqlite3_exec((sqlite3 *)h->sess_data, "CREATE TABLE t(x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(get_bxr_t_varp()->appid, 14);
    bxr_t *t = get_bxr_t_varp();
    // get_fs_namespace takes no handle as a parameter; the session is made known to it through the
    // bxr_t variables.
    t->bxr_sc.index_handle = h;
    EXPECT_EQ(get_fs_namespace("/any"), 1);
    // Cleared before index_end, since the variables would otherwise keep a pointer to a handle
    // that has been ended.
    t->bxr_sc.index_handle = nullptr;
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(IndexZq, FailedStartInstallsNoTable)
{
    CLIENT *c = nullptr;
    ASSERT_EQ(index_pconn(&parms, nullptr, &c), nullptr);
    index_handle *h = nullptr;
    // Start operation 4 is refused with 106799. The handle stays null and the connection remains
    // with the caller, which is why the test destroys it.
    EXPECT_EQ(msgnum(index_start(c, nullptr, 14, 4, 0, &h)), 106799);
    EXPECT_EQ(h, nullptr);
    CLNT_DESTROY(c);
}

TEST_F(IndexZq, UnsupportedSlotsFailWithTheirMessages)
{
    index_handle *h = start(0);
    ASSERT_NE(h, nullptr);
    uint32_t n = 0;
    idxrec6 *rec = nullptr;
    bxrfx_last *cur = nullptr;
    int64_t times[1] = {1};
    // The calls run while the table is being initialised, one after the other on the same session,
    // so a refused operation must leave the handle fit for the next. The loop afterwards just
    // compares the collected errors.
    struct {
        const char *op;
        errinfo *e;
        int msg;
        int code;
    } cases[] = {
        {"multi_store", index_multi_store(h, nullptr, &n), 106801, 55000},
        {"xdr_flush", index_xdr_flush(h), 106828, 55000},
        {"get_last_rec6", index_get_last_rec6(h, 1, &rec), 106829, 55000},
        {"prefix_timerange", index_lookup_by_prefix_in_timerange(h, 1, 0, 1, nullptr, 0, 0, 1, &cur), 106830,
         55000},
        {"prefix_timelist", index_lookup_by_prefix_in_timelist(h, 1, times, 1, nullptr, 0, 0, 1, &cur),
         106831, 55000},
        {"latest_timerange", index_lookup_by_pathnames_latest_in_timerange(h, 1, 0, 1, 0, nullptr, &n),
         115018, 55010},
        {"pathnames_timerange", index_lookup_by_pathnames_in_timerange(h, 1, 0, 1, 0, nullptr, 1, &cur, &n),
         106833, 55010},
        {"latest_timelist", index_lookup_by_pathnames_latest_in_timelist(h, 1, times, 1, 0, nullptr, &n),
         106834, 55000},
        {"pathnames_timelist", index_lookup_by_pathnames_in_timelist(h, 1, times, 1, 0, nullptr, 1, &cur, &n),
         106835, 55000},
        {"multi_keys", index_lookup_by_multi_keys(h, nullptr, &cur, nullptr), 106836, 55000},
        {"connect", h->funcs->index_connect(nullptr, nullptr, 0), 106797, 55000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(msgnum(c.e), c.msg) << c.op;
        // A null error has already failed the message check above, and the guard keeps the code
        // from being read through it.
        if (c.e != nullptr) {
            // The remainder by 100000 compares the low five digits of the code and drops whatever
            // stands above them: 55010 for the two lookups by path name in a time range, 55000 for
            // the others.
            EXPECT_EQ(c.e->code % 100000, c.code) << c.op;
        }
    }
    EXPECT_EQ(index_hint(h, 3), nullptr);
    EXPECT_EQ(index_end(h, 0), nullptr);
}

TEST_F(IndexZq, SetChecksItsArguments)
{
    index_handle *h = start(2);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(msgnum(index_set(h, nullptr)), 115017);
    attrlist a = nullptr;
    // An attribute that has a name but no value is refused with the same message as a missing
    // list.
    attrlist_add(&a, "empty", nullptr);
    EXPECT_EQ(msgnum(index_set(h, a)), 115017);
    attrlist_free(a);
    a = nullptr;
    attrlist_set(&a, "BXR_FILEIX_HINT", "BXRFX_HINT_1");
    EXPECT_EQ(index_set(h, a), nullptr);
    attrlist_free(a);
    // Calls the appliance function directly, past the dispatcher, so its own check for a null
    // handle is exercised.
    EXPECT_NE(index_set_zq(nullptr, nullptr), nullptr);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(IndexZq, HandleChecksAndConnectionLevelOperations)
{
    EXPECT_EQ(msgnum(index_end(nullptr, 1)), 141627);
    // A slot the table lacks, or a handle without a table, is refused instead of called.
    index_handle bare{};
    EXPECT_NE(index_store(&bare, nullptr, 1), nullptr);
    index_handle *h = start(1);
    ASSERT_NE(h, nullptr);
    // The client belongs to the session, so the connection-level calls below have to come before
    // index_end.
    CLIENT *c = h->clnt;
    EXPECT_EQ(index_rmhost(c, "client-a"), nullptr);
    EXPECT_EQ(index_crossck(c, "client-a"), nullptr);
    EXPECT_EQ(index_info(c, "client-a", 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(index_flush(c, "client-a"), nullptr);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is not passed on, so a caller recognises failure by the text alone.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// Sets up by hand what a save-set start would leave behind, so that storing and ending can be
// tested without index_sst_store. Records go into the in-memory session database first, and the
// record file is written when the session ends.
class IndexZqStore : public IndexZq
{
  protected:
    // Save time 100 divided by 10000 is 0, which gives the bucket folder _ts10k_0. The path is the
    // one the appliance uses; local names the same file on disk.
    std::string rec = "/su1/dev/client-a/14/2.0/meta_rec/_ts10k_0/100.rec";
    std::string local; // the record file in the stand-in's folder
    void SetUp() override
    {
        // A fatal failure in the base set-up returns from that function alone; the wrapper makes
        // this one stop as well.
        ASSERT_NO_FATAL_FAILURE(IndexZq::SetUp());
        std::string d = dir.path() + "/zq1/su1/dev/client-a/14/2.0/meta_rec/_ts10k_0";
        ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
        local = d + "/100.rec";
    }
    // A session whose save set's record file (with its lock file) exists, as the save-set start leaves it.
    index_handle *save_session(int startop, bool lock = true)
    {
        index_handle *h = start(startop);
        if (h == nullptr) return nullptr;
        zq_private *p = zq_get_private(h->clnt);
        // index_store and index_end find the save set through this path; without it a store fails
        // with 106249, as the first test below shows. It is a heap copy, held by the connection's
        // private data.
        p->cur_recfile = strdup(rec.c_str());
        EXPECT_EQ(system(("touch '" + local + "'").c_str()), 0);
        // Start operation 3 creates the lock file itself and refuses one that exists, so tests of
        // a successful update pass false here.
        if (lock) {
            EXPECT_EQ(system(("touch '" + local + ".lck'").c_str()), 0);
        }
        EXPECT_EQ(
            sqlite3_exec((sqlite3 *)h->sess_data,
                         "CREATE TABLE tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        return h;
    }
    std::string cli(const char *sql) { return sh("sqlite3 '" + local + "' '" + sql + "' 2>&1"); }
};

// The record points into name, so callers keep the string in a variable that outlives the
// index_store call. The file id covers the first 64 bytes of the name at most.
idxrec6 file_rec(const std::string &name, int64_t t)
{
    idxrec6 r{};
    r.sr_savetime = t;
    r.sr_appid = 14;
    r.sr_filename = const_cast<char *>(name.c_str());
    r.fileid_val = const_cast<char *>(name.c_str());
    r.fileid_len = (uint32_t)(name.size() < 64 ? name.size() : 64);
    return r;
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

TEST_F(IndexZqStore, StoreBeforeTheSaveSetStartsFails)
{
    index_handle *h = start(1);
    ASSERT_NE(h, nullptr);
    std::string n = "/a";
    idxrec6 r = file_rec(n, 100);
    EXPECT_EQ(msgnum(index_store(h, &r, 1)), 106249);
    EXPECT_EQ(index_end(h, 1), nullptr);
}

TEST_F(IndexZqStore, SaveSessionWritesEveryRecordAndRemovesTheLock)
{
    index_handle *h = save_session(1);
    ASSERT_NE(h, nullptr);
    // One path far beyond the old fixed encoding buffer is stored like the rest.
    std::string longpath = "/" + std::string(12000, 'p');
    // Row ids count from 1 in the order of insertion, so record i is found at rowid i + 1: the
    // long path, i = 500, at 501, and "/data/f1" at 2.
    for (int i = 0; i < 1000; i++) {
        std::string n = i == 500 ? longpath : "/data/f" + std::to_string(i);
        idxrec6 r = file_rec(n, 100);
        errinfo *e = index_store(h, &r, 0);
        ASSERT_EQ(e, nullptr) << i << ": " << e->text;
    }
    ASSERT_EQ(index_end(h, 1), nullptr);
    EXPECT_FALSE(exists(local + ".lck"));
    EXPECT_FALSE(exists(local + ".tmp"));
    EXPECT_EQ(cli("SELECT count(*) FROM tbl_idx_records"), "1000\n");
    EXPECT_EQ(cli("SELECT length(filename) FROM tbl_idx_records WHERE rowid = 501"), "12001\n");
    EXPECT_EQ(cli("SELECT filename, savetime FROM tbl_idx_records WHERE rowid = 2"), "/data/f1|100\n");
    // The stored encoding decodes back to the record.
    std::string hex = cli("SELECT hex(xdr) FROM tbl_idx_records WHERE rowid = 501");
    // The name alone takes 12001 bytes, or 24002 hex digits, so a shorter result means a cut-off
    // encoding or an error text from sqlite3. The check keeps the loop below from converting such
    // text.
    ASSERT_GT(hex.size(), 24000u);
    std::vector<char> bytes;
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
        bytes.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    XDR x;
    __krzm_xdrmem_create(&x, bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    // Zeroed, because XDR decoding allocates memory for members that are null and would write
    // through any other pointer. The XDR_FREE pass at the end releases that memory.
    idxrec6 back{};
    ASSERT_TRUE(xdr_idxrec6(&x, &back));
    EXPECT_EQ(std::string(back.sr_filename), longpath);
    EXPECT_EQ(back.sr_savetime, 100);
    xdr_destroy(&x);
    XDR fr{};
    fr.x_op = XDR_FREE;
    xdr_idxrec6(&fr, &back);
}

TEST_F(IndexZqStore, EndsThatWriteNothingAndAFailedLockRemoval)
{
    // Start operations that only look up leave the record file untouched, whatever the end.
    for (auto [startop, endop] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{2, 1}}) {
        index_handle *h = save_session(startop);
        ASSERT_NE(h, nullptr);
        std::string n = "/x";
        idxrec6 r = file_rec(n, 100);
        // Storing succeeds even in a session that just looks up, since the row goes to the
        // in-memory database. The size of 0 checked below shows that it never reaches the file.
        ASSERT_EQ(index_store(h, &r, 1), nullptr);
        EXPECT_EQ(index_end(h, endop), nullptr) << startop << "/" << endop;
        struct stat st;
        ASSERT_EQ(stat(local.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << startop;
    }
    // An aborted save session removes its unfinished save set: record and lock files and the empty bucket.
    index_handle *a = save_session(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(index_end(a, 0), nullptr);
    EXPECT_FALSE(exists(local));
    EXPECT_FALSE(exists(local + ".lck"));
    EXPECT_FALSE(exists(local.substr(0, local.rfind('/'))));
    EXPECT_TRUE(exists(dir.path() + "/zq1/su1/dev/client-a/14"));
    // The abort has removed the bucket folder, and the next save_session needs it for the touch of
    // the record file.
    ASSERT_EQ(system(("mkdir -p '" + local.substr(0, local.rfind('/')) + "'").c_str()), 0);
    // A lock file that cannot be removed (here a folder with contents) fails the end with 155265.
    index_handle *h = save_session(1, false);
    ASSERT_NE(h, nullptr);
    // A folder with contents cannot be unlinked like a file, which makes the removal of the lock
    // fail even for a privileged user. save_session was told to create no lock so that the name is
    // free for it.
    ASSERT_EQ(system(("rm -f '" + local + ".lck' && mkdir -p '" + local + ".lck/x'").c_str()), 0);
    EXPECT_EQ(msgnum(index_end(h, 1)), 155265);
}

TEST_F(IndexZqStore, UpdateCreatesTheLockExclusively)
{
    // Start operation 3: an existing lock file (an unfinished save set) refuses the update.
    index_handle *h = save_session(3, true);
    ASSERT_NE(h, nullptr);
    // The lock is taken when the session ends, not when it starts, so this is where the refusal
    // appears.
    EXPECT_NE(index_end(h, 1), nullptr);
    EXPECT_EQ(system(("rm -f '" + local + ".lck'").c_str()), 0);
    h = save_session(3, false);
    ASSERT_NE(h, nullptr);
    std::string n = "/updated";
    idxrec6 r = file_rec(n, 100);
    ASSERT_EQ(index_store(h, &r, 1), nullptr);
    EXPECT_EQ(index_end(h, 1), nullptr);
    EXPECT_FALSE(exists(local + ".lck"));
    EXPECT_EQ(cli("SELECT filename FROM tbl_idx_records"), "/updated\n");
}

TEST_F(IndexZqStore, UpdateRewritesTheSaveSetRow)
{
    index_handle *h = start(3);
    ASSERT_NE(h, nullptr);
    sqlite3 *db = (sqlite3 *)h->sess_data;
    // Two rows with different save times and placeholder encodings: the update must replace the
    // name and the encoding of save time 100 and leave 200 as it is.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB);"
                           "INSERT INTO tbl_ss_records VALUES ('old', 100, x'00'), ('other', 200, x'01')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ss_t ss{};
    ss.ss_time = 100;
    std::string name(5000, 'n'); // a long name is encoded at its full size
    ss.ss_name = name.data();
    ss.ss_host = const_cast<char *>("client-a");
    ASSERT_EQ(index_update_ss_zq(h, &ss), nullptr);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT ss_name, xdr FROM tbl_ss_records ORDER BY ss_time", -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string((const char *)sqlite3_column_text(st, 0)), name);
    XDR x;
    // The stream reads straight from the column's memory, which SQLite keeps valid until the next
    // step or the finalize, so the decoding has to be finished before the second sqlite3_step.
    __krzm_xdrmem_create(&x, (char *)sqlite3_column_blob(st, 1), (unsigned)sqlite3_column_bytes(st, 1),
                         XDR_DECODE);
    ss_t back{};
    ASSERT_TRUE(xdr_ss_t(&x, &back));
    EXPECT_EQ(std::string(back.ss_name), name);
    EXPECT_STREQ(back.ss_host, "client-a");
    xdr_destroy(&x);
    XDR fr{};
    fr.x_op = XDR_FREE;
    xdr_ss_t(&fr, &back);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 0), "other"); // another save time is untouched
    // Finalized before index_end, as an SQLite connection cannot be closed fully while one of its
    // statements is still open.
    sqlite3_finalize(st);
    ss.ss_time = 300; // no such row: success
    EXPECT_EQ(index_update_ss_zq(h, &ss), nullptr);
    EXPECT_EQ(index_end(h, 0), nullptr);
}

TEST_F(IndexZqStore, SubspaceForceRecallAndInconsistencyFlag)
{
    index_handle *h = start(0);
    ASSERT_NE(h, nullptr);
    // The setters below take the handle but leave their values in the connection's private data,
    // so the test reads them back from there. The list is read through p again for each check
    // because setting a value may change its head.
    zq_private *p = zq_get_private(h->clnt);
    EXPECT_EQ(index_set_subspace_zq(h, "db1"), nullptr);
    EXPECT_STREQ(attrlist_getvalue(p->attrs, "index subspace"), "db1");
    EXPECT_EQ(index_set_force_recall_zq(h), nullptr);
    EXPECT_STREQ(attrlist_getvalue(p->attrs, "BXR_FORCE_RECALL"), "Yes");
    EXPECT_EQ(index_error_logged_zq(h->clnt), 0);
    // Sets the flag directly to show that index_error_logged_zq reports this field: 0 before, 1
    // after.
    p->inconsistency = 1;
    EXPECT_EQ(index_error_logged_zq(h->clnt), 1);
    EXPECT_EQ(index_end(h, 0), nullptr);
}

} // namespace
