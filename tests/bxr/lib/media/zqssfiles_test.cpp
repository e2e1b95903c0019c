// A save set's files on the appliance stand-in: stub, lock, record and data
// file made in order with the record schema, tracked and listed in a manifest
// that python's JSON reader accepts (paths holding '"' and '\'); the next save
// set of the same second one second later; failures in the middle cleaned by
// the removal steps; the last save set's removal leaving the application
// folder and the device path; the subspace rules in a table of cases.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/media/zqssfiles.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Everything below folder, one relative path a line, sorted.
std::string tree(const std::string &folder)
{
    std::string out;
    FILE *f = popen(("cd '" + folder + "' && find . -mindepth 1 | sort").c_str(), "r");
    char line[8192];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        out += line;
    if (f != nullptr) pclose(f);
    return out;
}

std::vector<std::string> texts(vallist l)
{
    std::vector<std::string> out;
    for (val *v = l; v != nullptr; v = v->next)
        out.push_back(v->text);
    return out;
}

int64_t user_version(sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
}

class SsFiles : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    CLIENT *c = nullptr;
    sqlite3 *db = nullptr;
    std::string dev; // the device path's folder in the stand-in
    const char *client = "HostA";
    void SetUp() override { open_conn(); }
    void open_conn()
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        for (const char *d : {"/zq1", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + d).c_str(), 0755);
        dev = dir.path() + "/zq1/su1/dev";
        std::string pw = "pw";
        rap_crypt_keyed(pw.data(), rap_default_key());
        attrlist a = nullptr;
        attrlist_set(&a, "Server independent device path", "/su1/dev");
        attrlist_set(&a, "hosts", "zq1");
        attrlist_set(&a, "username", "backup");
        attrlist_set(&a, "password", pw.c_str());
        attrlist_set(&a, "Disable DFA-ZQ", "False");
        attrlist_set(&a, "auth index", client);
        attrlist_set(&a, "Server independent track files for tamrik", "Yes");
        bxr_t *t = get_bxr_t_varp();
        t->appid = 1;
        t->si_mode = 1;
        errinfo *e = zq_pconn(a, &c);
        attrlist_free(a);
        ASSERT_EQ(e, nullptr) << e->text;
        OK(create_sqlite_mem_db(&db));
    }
    void TearDown() override
    {
        faults("");
        destroy_sqlite_db(db);
        clntzq_destroy(c);
        bxr_t *t = get_bxr_t_varp();
        t->appid = 0;
        t->si_mode = 0;
        t->manifest_enabled = 0;
        free(t->trace_context);
        t->trace_context = nullptr;
        // The process's list is only ever added to; the next case's manifest starts without these.
        bxr_p *p = get_bxr_p_varp();
        kp_mutex_lock(p->bxr_p_lock);
        vallist_free(p->tracked_files);
        p->tracked_files = nullptr;
        kp_mutex_unlock(p->bxr_p_lock);
    }
    zq_private *priv() { return zq_get_private(c); }
    // Every removal step of one save set, as the release of an unfinished one runs them.
    void remove_all(int64_t t)
    {
        err_free(remove_lck_file_bytime(c, t, 0));
        err_free(remove_rec_file_bytime(c, t, 0));
        OK(remove_ss_file_bytime(c, t, 0));
        OK(remove_rec_dir_bytime(c, t, 0));
        OK(remove_stub_file_bytime(c, t));
    }
};

TEST_F(SsFiles, ASaveSetsFilesAreMadeInOrderAndRemovedAgain)
{
    int64_t t = 1700012345;
    std::string trace = dir.file("trace");
    kptest::standin_trace(trace);
    OK(index_create_index_files(c, db, &t, 1));
    kptest::standin_trace("");
    EXPECT_EQ(t, 1700012345);
    std::string rec = "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_170001/1700012345.rec";
    EXPECT_STREQ(priv()->cur_recfile, rec.c_str());
    EXPECT_EQ(tree(dev), "./HostA\n"
                         "./HostA/1\n"
                         "./HostA/1/2.0\n"
                         "./HostA/1/2.0/data_ss\n"
                         "./HostA/1/2.0/data_ss/_ts10k_170001\n"
                         "./HostA/1/2.0/data_ss/_ts10k_170001/1700012345.ss\n"
                         "./HostA/1/2.0/meta_rec\n"
                         "./HostA/1/2.0/meta_rec/_ts10k_170001\n"
                         "./HostA/1/2.0/meta_rec/_ts10k_170001/1700012345.rec\n"
                         "./HostA/1/2.0/meta_rec/_ts10k_170001/1700012345.rec.lck\n"
                         "./HostA/1700012345\n");
    // The layout's folders are asked for 0750; the stand-in's folder keeps the owner's bits of it.
    EXPECT_EQ(kptest::standin_asked_mode(trace, "zqp_mkdir", "/HostA/1/2.0/meta_rec"), "0750");
    struct stat st;
    ASSERT_EQ(stat((dev + "/HostA/1/2.0/meta_rec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(user_version(db), 2);
    EXPECT_STREQ(attrlist_getvalue(priv()->attrs, "EBID"), "1700012345");
    for (const char *table : {"tbl_idx_records", "tbl_ss_records", "tbl_backups"}) {
        std::string q = std::string("SELECT count(*) FROM ") + table;
        EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << table;
    }
    EXPECT_EQ(texts(priv()->tracked_files),
              (std::vector<std::string>{"/su1/dev/HostA/1700012345", rec,
                                        "/su1/dev/HostA/1/2.0/data_ss/_ts10k_170001/1700012345.ss"}));
    EXPECT_EQ(texts(get_bxr_p_varp()->tracked_files)[2], rec + ".lck");

    // Removing the last save set leaves the client's application folder and the device path.
    remove_all(t);
    EXPECT_EQ(tree(dev), "./HostA\n./HostA/1\n");
    errinfo *e = remove_rec_file_bytime(c, t, 0);
    ASSERT_NE(e, nullptr) << "a missing record file is the storage layer's error";
    EXPECT_EQ(e->code % 1000, 2);
    err_free(e);
    OK(remove_ss_file_bytime(c, t, 0));
}

TEST_F(SsFiles, TheSameSecondTwiceGivesTheNextOne)
{
    int64_t a = 1700000000, b = 1700000000;
    OK(index_create_index_files(c, db, &a, 1));
    OK(index_create_timestamp(c, &b));
    EXPECT_EQ(a, 1700000000);
    EXPECT_EQ(b, 1700000001);
    EXPECT_TRUE(exists(dev + "/HostA/1700000001"));
    // A stub that cannot be made for another reason fails at once, naming the requested time.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_open_file=5913;zqp_open_file_ext=5913"));
    int64_t x = 1700000005;
    errinfo *e = index_create_timestamp(c, &x);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 106848);
    EXPECT_NE(strstr(e->text, "1700000005"), nullptr) << e->text;
    err_free(e);
    EXPECT_EQ(x, 1700000005);
}

TEST_F(SsFiles, SubspaceRules)
{
    struct {
        const char *sub;
        bool ok;
    } cases[] = {{"a/_ts10k_5/b", false}, {"a/2.0", false}, {"2.0/a", true},
                 {"_ts10k_5/a", true},    {"a/2.0x", true}, {"db1", true}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.sub);
        set_index_subspace(c, k.sub);
        errinfo *e = check_index_subspace(c);
        if (k.ok) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 152762);
        }
        err_free(e);
    }
    set_index_subspace(c, "a/2.0");
    int64_t t = 5;
    errinfo *e = index_create_index_files(c, db, &t, 1);
    ASSERT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(tree(dev), "") << "the check comes before any file";

    set_index_subspace(c, "db1");
    OK(index_create_index_files(c, db, &t, 1));
    EXPECT_TRUE(exists(dev + "/HostA/1/2.0/meta_rec/db1/_ts10k_0/5.rec"));
    EXPECT_TRUE(exists(dev + "/HostA/1/2.0/data_ss/db1/_ts10k_0/5.ss"));
    remove_all(t);
    EXPECT_EQ(tree(dev), "./HostA\n./HostA/1\n");
}

TEST_F(SsFiles, WithoutTheCreateFlagOnlyStubFoldersAndSchema)
{
    get_bxr_t_varp()->appid = 78;
    int64_t t = 20000;
    OK(index_create_index_files(c, db, &t, 0));
    EXPECT_STREQ(priv()->cur_recfile, "/su1/dev/hosta/78/2.0/meta_rec/_ts10k_2/20000.rec");
    // The stub carries the client name as stored; the folders of other applications are lower case.
    EXPECT_EQ(tree(dev), "./HostA\n"
                         "./HostA/20000\n"
                         "./hosta\n"
                         "./hosta/78\n"
                         "./hosta/78/2.0\n"
                         "./hosta/78/2.0/data_ss\n"
                         "./hosta/78/2.0/data_ss/_ts10k_2\n"
                         "./hosta/78/2.0/data_ss/_ts10k_2/20000.ss\n"
                         "./hosta/78/2.0/meta_rec\n"
                         "./hosta/78/2.0/meta_rec/_ts10k_2\n");
    EXPECT_EQ(user_version(db), 2);
    // Application 78's data folder goes with its content.
    std::ofstream(dev + "/hosta/78/2.0/data_ss/_ts10k_2/20000.ss/part1") << "data";
    OK(remove_ss_file_bytime(c, t, 0));
    OK(remove_rec_dir_bytime(c, t, 0));
    OK(remove_stub_file_bytime(c, t));
    EXPECT_EQ(tree(dev), "./HostA\n./hosta\n./hosta/78\n");
}

TEST_F(SsFiles, AFailureInTheMiddleIsCleanedByTheRemovalSteps)
{
    // The third open (stub, lock, record) fails: the lock file stays until the caller removes it.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_open_file#3=5913;zqp_open_file_ext#3=5913"));
    int64_t t = 30000;
    errinfo *e = index_create_index_files(c, db, &t, 1);
    ASSERT_NE(e, nullptr);
    err_free(e);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    EXPECT_TRUE(exists(dev + "/HostA/1/2.0/meta_rec/_ts10k_3/30000.rec.lck"));
    EXPECT_FALSE(exists(dev + "/HostA/1/2.0/meta_rec/_ts10k_3/30000.rec"));
    remove_all(t);
    EXPECT_EQ(tree(dev), "./HostA\n./HostA/1\n");
}

TEST_F(SsFiles, TrackedFilesAreHandedOverOnce)
{
    int64_t t = 40000;
    OK(index_create_index_files(c, db, &t, 1));
    index_handle h = {c, 1, db, nullptr};
    vallist got = nullptr;
    OK(index_get_and_clear_tracked_files_zq(&h, &got));
    EXPECT_EQ(texts(got).size(), 3u);
    vallist_free(got);
    got = nullptr;
    OK(index_get_and_clear_tracked_files_zq(&h, &got));
    EXPECT_EQ(got, nullptr);
    OK(index_get_and_clear_tracked_files_zq(nullptr, &got));
    EXPECT_EQ(got, nullptr);
    index_handle none = {nullptr, 1, db, nullptr};
    struct {
        index_handle *h;
        vallist *out;
        int msg;
    } bad[] = {{&none, &got, 166940}, {&h, nullptr, 166941}};
    for (auto &b : bad) {
        errinfo *e = index_get_and_clear_tracked_files_zq(b.h, b.out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, b.msg);
        err_free(e);
    }
    attrlist_set(&priv()->attrs, "Server independent track files for tamrik", "No");
    errinfo *e = index_get_and_clear_tracked_files_zq(&h, &got);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 166942);
    err_free(e);
}

class Manifest : public SsFiles
{
  protected:
    void SetUp() override
    {
        client = "Ho\"st\\A";
        ASSERT_NO_FATAL_FAILURE(open_conn());
        bxr_t *t = get_bxr_t_varp();
        t->manifest_enabled = 1;
        t->trace_context = strdup("tc1");
    }
};

TEST_F(Manifest, IsValidJsonListingEveryTrackedFile)
{
    int64_t t = 50000;
    OK(index_create_index_files(c, db, &t, 1));
    std::string m = dev + "/appstaging/FS.tc1.50000.manifest.json";
    ASSERT_TRUE(exists(m));
    EXPECT_FALSE(exists(m + ".tmp"));
    std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                      "print(d[\"version\"]); print(\"\\n\".join(d[\"files\"]))' '" +
                      m + "'";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char line[8192];
    while (fgets(line, sizeof line, f) != nullptr)
        out += line;
    ASSERT_EQ(pclose(f), 0) << out;
    std::string root = "/su1/dev/Ho\"st\\A";
    EXPECT_EQ(out, "1.0\n" + root + "/50000\n" + root + "/1/2.0/meta_rec/_ts10k_5/50000.rec\n" + root +
                       "/1/2.0/meta_rec/_ts10k_5/50000.rec.lck\n" + root +
                       "/1/2.0/data_ss/_ts10k_5/50000.ss\n");
    EXPECT_EQ(system(("python3 -m json.tool '" + m + "' > /dev/null").c_str()), 0);
    // The layout: four blanks before the keys, two tabs before each path.
    std::ifstream in(m);
    std::stringstream s;
    s << in.rdbuf();
    std::string head = "{\n    \"version\": \"1.0\",\n    \"files\": [\n\t\t\"";
    EXPECT_EQ(s.str().substr(0, head.size()), head);
    EXPECT_EQ(s.str().substr(s.str().size() - 7), "\"\n\t]\n}\n");

    // A failed write leaves the previous manifest whole and no temporary file.
    std::string before = s.str();
    ASSERT_NO_FATAL_FAILURE(faults("zqp_write=5913"));
    errinfo *e = create_update_manifest_file(c);
    ASSERT_NE(e, nullptr);
    err_free(e);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    std::ifstream in2(m);
    std::stringstream s2;
    s2 << in2.rdbuf();
    EXPECT_EQ(s2.str(), before);
    EXPECT_FALSE(exists(m + ".tmp"));

    OK(remove_manifest_file(c));
    EXPECT_FALSE(exists(m));
    OK(remove_manifest_file(c)); // a missing manifest is no failure
}

TEST_F(Manifest, NoTrackedFilesNoManifest)
{
    attrlist_set(&priv()->attrs, "Server independent track files for tamrik", "No");
    int64_t t = 60000;
    OK(index_create_index_files(c, db, &t, 1));
    EXPECT_FALSE(exists(dev + "/appstaging/FS.tc1.60000.manifest.json"));
    EXPECT_EQ(get_bxr_p_varp()->tracked_files, nullptr);
}

} // namespace

namespace
{

int64_t pragma(sqlite3 *db, const char *name)
{
    sqlite3_stmt *st = nullptr;
    std::string q = std::string("PRAGMA ") + name;
    sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
}

TEST_F(SsFiles, SchemaByApplication)
{
    struct {
        int appid;
        int64_t page;
        bool ebid;
    } cases[] = {{14, 1024, false}, {68, 1024, false}, {71, 1024, false}, {1, 4096, true}, {65, 4096, true}};
    int64_t t = 70000;
    for (auto &k : cases) {
        SCOPED_TRACE(k.appid);
        get_bxr_t_varp()->appid = k.appid;
        attrlist_set(&priv()->attrs, "EBID", nullptr);
        sqlite3 *fresh = nullptr;
        OK(create_sqlite_mem_db(&fresh));
        OK(index_create_index_files(c, fresh, &t, 0));
        EXPECT_EQ(pragma(fresh, "page_size"), k.page);
        EXPECT_EQ(pragma(fresh, "user_version"), 2);
        EXPECT_EQ(attrlist_getvalue(priv()->attrs, "EBID") != nullptr, k.ebid);
        destroy_sqlite_db(fresh);
        t += 10;
    }
}

} // namespace

TEST_F(SsFiles, AnEmptyRecordFileComesWithItsLockFileAndOnlyOnce)
{
    std::string rec = "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_170001/1700012345.rec";
    std::string here = dir.path() + "/zq1" + rec;
    OK(create_directories_for_ssfolder_path(c, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_170001"));
    OK(create_empty_rec_file(c, rec.c_str()));
    struct stat st;
    ASSERT_EQ(stat(here.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(stat((here + ".lck").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(texts(priv()->tracked_files), (std::vector<std::string>{rec}));

    // A second save set on the same record file is refused with EEXIST, and nothing more is tracked.
    errinfo *e = create_empty_rec_file(c, rec.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, EEXIST);
    err_free(e);
    EXPECT_EQ(texts(priv()->tracked_files).size(), 1u);

    // With the lock file gone but the record file there, the record file's creation is refused.
    ASSERT_EQ(unlink((here + ".lck").c_str()), 0);
    e = create_empty_rec_file(c, rec.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, EEXIST);
    err_free(e);
}
