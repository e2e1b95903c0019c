// The appliance stand-in with one user and a device path, index connections
// to it, and save sets written as the index session leaves them: a record
// file per save time (file records and the save-set row) in its bucket folder.
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/kp_rapcrypt.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zqfix
{

inline int msgnum(errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

// Returns what the command wrote to standard output. The exit status is dropped, so a command that
// fails, or a pipe that cannot be opened, shows only as empty or partial text.
inline std::string sh(const std::string &cmd)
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

inline bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

inline void faults(const char *rules, bool loaded = true)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    if (!loaded && f == nullptr) return; // the stand-in was never loaded: no rules to clear
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

// Fixture for index tests: connect() opens a client, session() starts an index session on it, and
// save_set() runs a whole session and leaves its record file behind. The helpers that return
// values use EXPECT, since ASSERT works only in void functions, so callers must check for null or
// an empty path.
class Appliance : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    attrlist attrs = nullptr;
    // Used for the thread's settings, the sessions and the file records, which must agree. A
    // derived fixture that needs another value has to set it before SetUp runs.
    int appid = 14;

    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        for (const char *d : {"/zq1", "/zq1/.zqpstub", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + d).c_str(), 0755);
        std::string cmd = "printf 'backup:%s\\n' \"$(openssl passwd -6 -salt ab s3cret)\" > '" + dir.path() +
                          "/zq1/.zqpstub/users'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string pw = "s3cret";
        rap_crypt_keyed(pw.data(), rap_default_key());
        for (auto kv :
             std::vector<std::pair<const char *, std::string>>{{"Server independent device path", "su1/dev"},
                                                               {"hosts", "zq1"},
                                                               {"username", "backup"},
                                                               {"password", pw},
                                                               {"Disable DFA-ZQ", "false"},
                                                               {"Server independent client direct", "true"},
                                                               {"auth index", "client-a"}})
            attrlist_set(&attrs, kv.first, kv.second.c_str());
        get_bxr_t_varp()->appid = appid;
    }
    void TearDown() override
    {
        faults("", false);
        attrlist_free(attrs);
    }

    // The stand-in's local folder of an appliance path.
    std::string local(const std::string &path) { return dir.path() + "/zq1" + path; }

    CLIENT *connect(const char *subspace = nullptr)
    {
        krzmsvc_parms parms{};
        parms.ksp_attrs = attrs;
        CLIENT *c = nullptr;
        errinfo *e = index_pconn(&parms, nullptr, &c);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        // The subspace is a property of the client, so it is set before session() starts the index
        // on it.
        if (c != nullptr && subspace != nullptr) set_index_subspace(c, subspace);
        return c;
    }
    index_handle *session(int startop, const char *subspace = nullptr)
    {
        CLIENT *c = connect(subspace);
        if (c == nullptr) return nullptr;
        index_handle *h = nullptr;
        errinfo *e = index_start(c, "", (uint32_t)appid, startop, 0, &h);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        return h;
    }

    // Adds a save-set row through SQL, with the record encoded as XDR in the blob. The tables must
    // exist already. The name also gives the policy attribute: fs1 is stored with the policy
    // fs1-p.
    static void insert_ss(sqlite3 *db, int64_t t, const char *name, uint32_t flags = 0)
    {
        ss_t ss{};
        ss.ss_time = t;
        ss.ss_name = const_cast<char *>(name);
        ss.ss_host = const_cast<char *>("client-a");
        ss.ss_flags = flags;
        attrlist_set(&ss.ss_al, "*policy", (std::string(name) + "-p").c_str());
        char *buf = nullptr;
        uint32_t len = 0;
        ASSERT_TRUE(index_encode_exact(xdr_untyped<ss_t, xdr_ss_t>, &ss, &buf, &len));
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO tbl_ss_records VALUES (?, ?, ?)", -1, &st, nullptr),
                  SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text and the blob, so freeing the
        // buffer below does not affect the statement. Parameters count from 1.
        sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, t);
        sqlite3_bind_blob(st, 3, buf, (int)len, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        free(buf);
        attrlist_free(ss.ss_al);
    }

    // Writes the save set of t in subspace with one file record per name, ended as a save session ends.
    std::string save_set(int64_t t, const std::vector<std::string> &names, const char *subspace = nullptr,
                         uint32_t ssflags = 0, const char *ssname = "fs1")
    {
        index_handle *h = session(1, subspace);
        if (h == nullptr) return "";
        char rp[ZQ_PATH_SIZE];
        errinfo *e = zq_get_rec_path2(h->clnt, t, rp, sizeof rp);
        EXPECT_EQ(e, nullptr);
        std::string path = rp;
        std::string l = local(path);
        // Creates the bucket folder, the record file and its .lck companion on the local side
        // before the session ends. Note that path is the appliance path, while l is its place on
        // disk.
        EXPECT_EQ(
            system(("mkdir -p \"$(dirname '" + l + "')\" && touch '" + l + "' '" + l + ".lck'").c_str()), 0);
        // A heap copy, because rp is gone when this function returns while the connection keeps
        // the pointer.
        zq_get_private(h->clnt)->cur_recfile = strdup(rp);
        // The session's data is an SQLite database. Its tables are made here by hand, and must be
        // there before the save-set row and the file records are stored.
        sqlite3 *db = (sqlite3 *)h->sess_data;
        EXPECT_EQ(
            sqlite3_exec(db,
                         "CREATE TABLE tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB);"
                         "CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        insert_ss(db, t, ssname, ssflags);
        for (const auto &n : names) {
            idxrec6 r{};
            r.sr_savetime = t;
            r.sr_appid = (uint32_t)appid;
            r.sr_filename = const_cast<char *>(n.c_str());
            // The file id is simply the bytes of the name without the closing zero, so distinct
            // names give distinct ids. The record only borrows the strings, which names keeps
            // alive during the store.
            r.fileid_val = const_cast<char *>(n.c_str());
            r.fileid_len = (uint32_t)n.size();
            e = index_store(h, &r, 0);
            EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        }
        // Ends the session that session() opened, so h is not used after this. The returned path
        // is a copy of its own and has to go through local() to reach the file.
        e = index_end(h, 1);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        return path;
    }
};

} // namespace zqfix
