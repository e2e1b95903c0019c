// The catalogue folder tree on the appliance stand-in: record and save-set
// paths with and without a subspace (buckets of 10000 seconds), the client
// folder's case in both layouts, client names and subspaces that would leave
// their folder refused, presence and lock tests against files made in the
// stand-in's folder, the record file found among listed subspaces, and the
// parsers of record-file paths and names in tables of cases.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqlayout.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Each test gets its own temporary folder and connection. Calls on the connection take appliance
// paths such as /su1/dev/HostA/1, while the checks look at the same folders on disk below dev, so
// a test can plant a file with touch and then ask for it by its appliance path.
class Layout : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    CLIENT *c = nullptr;
    std::string dev; // the device path's folder in the stand-in
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
        // mkdir makes one level only, so the list has to run from parent to child.
        for (const char *d : {"/zq1", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + d).c_str(), 0755);
        dev = dir.path() + "/zq1/su1/dev";
        std::string pw = "pw";
        // The encryption works in place on the string's own buffer, so the password attribute set
        // below carries the encrypted form, not "pw".
        rap_crypt_keyed(pw.data(), rap_default_key());
        attrlist a = nullptr;
        // These values reappear in the expected paths: the device path starts them, and the host
        // name zq1 is the folder on disk that holds the device path.
        attrlist_set(&a, "Server independent device path", "/su1/dev");
        attrlist_set(&a, "hosts", "zq1");
        attrlist_set(&a, "username", "backup");
        attrlist_set(&a, "password", pw.c_str());
        attrlist_set(&a, "Disable DFA-ZQ", "False");
        // The mixed case is deliberate test data: an expected path with HostA shows that the case
        // was kept, one with hosta that it was lowered.
        attrlist_set(&a, "auth index", "HostA");
        // The file-system save in server-independent mode keeps the client's case.
        bxr_t *t = get_bxr_t_varp();
        t->appid = 1;
        t->si_mode = 1;
        errinfo *e = zq_pconn(a, &c);
        // The list is freed before the check because ASSERT_EQ returns from SetUp on failure. The
        // text of e is read only in that failing case, when e is not null.
        attrlist_free(a);
        ASSERT_EQ(e, nullptr) << e->text;
    }
    void TearDown() override
    {
        clntzq_destroy(c);
        // The settings belong to the thread's bxr_t and not to the connection, so they would carry
        // over into the next test if they were not reset.
        bxr_t *t = get_bxr_t_varp();
        t->appid = 0;
        t->si_mode = 0;
    }
    // The reference lets a test pass &attrs() to attrlist_set and change the connection's own
    // list. Later path calls on the same connection then see the new value.
    attrlist &attrs() { return zq_get_private(c)->attrs; }
    void touch(const std::string &rel)
    {
        std::string p = dev + "/" + rel;
        // The search starts behind dev and its slash, and every further slash ends a prefix to
        // create. For "HostA/1/x.rec" that makes HostA, then HostA/1, and leaves the last part to
        // the stream. mkdir on a folder that is already there just fails, which is harmless, so
        // calls may share folders.
        for (size_t i = dev.size() + 1; (i = p.find('/', i)) != std::string::npos; i++)
            mkdir(p.substr(0, i).c_str(), 0755);
        std::ofstream(p) << "x";
    }
};

// The call is evaluated once and its result kept in e_, so the message can use it without
// repeating the call. ASSERT_EQ returns from the enclosing function, so the macro fits only in
// functions returning void.
#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

TEST_F(Layout, RecordAndSaveSetPathsInBuckets)
{
    char p[ZQ_PATH_SIZE];
    // The bucket is the save time divided by 10000 without the remainder: 1700012345 gives 170001.
    OK(zq_get_rec_path2(c, 1700012345, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_170001/1700012345.rec");
    OK(zq_get_ss_path2(c, 1700012345, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/data_ss/_ts10k_170001/1700012345.ss");
    // The subspace stays set on the connection for the calls that follow. Its folder goes between
    // meta_rec or data_ss and the bucket.
    set_index_subspace(c, "db1");
    // 1700019999 is the last second of bucket 170001, and 1700010000 in the save-set call below is
    // its first, so both edges must land in the same folder.
    OK(zq_get_rec_path2(c, 1700019999, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/meta_rec/db1/_ts10k_170001/1700019999.rec");
    OK(zq_get_ss_path2(c, 1700010000, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/data_ss/db1/_ts10k_170001/1700010000.ss");
    // The long-term folder sits beside 2.0 and carries no subspace, although db1 is still set.
    OK(zq_get_ltr_path2(c, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/meta_ltr");
    // The host folder is lower-cased even under the settings that keep HostA in the paths above.
    OK(zq_get_root_host_path(c, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/hosta");
    // This form builds the path from its arguments alone: the client's case is kept as given, and
    // the null subspace leaves that level out. Time 5 falls in bucket 0.
    OK(zq_get_ss_path("/d", "Cl", 14, nullptr, 5, p, sizeof p));
    EXPECT_STREQ(p, "/d/Cl/14/2.0/data_ss/_ts10k_0/5.ss");

    // Other application ids lower-case the client; the version-1 layout always does.
    get_bxr_t_varp()->appid = 14;
    OK(zq_get_app_path2(c, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/hosta/14");
    get_bxr_t_varp()->appid = 1;
    errinfo *e = nullptr;
    // Version 1 has no buckets: the file lies straight in an index folder below the subspace.
    char *v1 = get_index_pathname_v1(c, "db1", 42, &e);
    ASSERT_NE(v1, nullptr);
    EXPECT_STREQ(v1, "/su1/dev/hosta/1/db1/index/42.rec");
    free(v1);
    // A null subspace argument means none at all; it does not fall back to db1, which the
    // connection still has. Save sets also lie outside the index folder.
    v1 = get_ss_pathname_v1(c, nullptr, 43, &e);
    EXPECT_STREQ(v1, "/su1/dev/hosta/1/43.ss");
    free(v1);
    v1 = get_index_recpath2_v1(c, &e);
    EXPECT_STREQ(v1, "/su1/dev/hosta/1/db1") << "a subspace returns its folder";
    free(v1);
}

TEST_F(Layout, NamesThatWouldLeaveTheirFolderAreRefused)
{
    char p[ZQ_PATH_SIZE];
    // A client name must be exactly one folder name, so a slash is refused as well as the two dot
    // names. A subspace may have several levels, as the end of this test shows.
    for (const char *bad : {"..", "a/b", "."}) {
        SCOPED_TRACE(bad);
        attrlist_set(&attrs(), "auth index", bad);
        errinfo *e = zq_get_rec_path2(c, 1, p, sizeof p);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 140948);
        // The version-1 functions return the path and hand the error out through a pointer, so a
        // refusal has to show in both: a null result and an error set.
        errinfo *e1 = nullptr;
        EXPECT_EQ(get_index_root_path_v1(c, &e1), nullptr);
        EXPECT_NE(e1, nullptr);
    }
    // A valid client name is put back first, so that the refusals below can come only from the
    // subspace.
    attrlist_set(&attrs(), "auth index", "HostA");
    // Every part between slashes must be a real name: "/abs" has an empty first part, "a//b" an
    // empty middle one and "a/" an empty last one.
    for (const char *bad : {"..", "db/../x", "/abs", "a//b", "a/"}) {
        SCOPED_TRACE(bad);
        set_index_subspace(c, bad);
        errinfo *e = zq_get_ss_path2(c, 1, p, sizeof p);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 140948);
    }
    set_index_subspace(c, "db1/part2");
    OK(zq_get_rec_path2(c, 1, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/meta_rec/db1/part2/_ts10k_0/1.rec");
}

TEST_F(Layout, PresenceLocksAndListedSubspaces)
{
    // Neither answer is -1, so a call that succeeds without writing its result is noticed.
    int present = -1;
    touch("HostA/1/2.0/meta_rec/_ts10k_0/7.rec");
    touch("HostA/1/2.0/meta_rec/_ts10k_0/8.rec");
    // A lock is a file named like the record file with .lck added. check_lock is given the record
    // file's path and adds the ending itself.
    touch("HostA/1/2.0/meta_rec/_ts10k_0/8.rec.lck");
    OK(is_file_present(c, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/7.rec", &present));
    EXPECT_EQ(present, 1);
    // A missing file is a normal answer here, success with 0. The folder test further down instead
    // returns an error when the entry does not exist.
    OK(is_file_present(c, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/9.rec", &present));
    EXPECT_EQ(present, 0);
    OK(check_lock(c, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/7.rec", &present));
    EXPECT_EQ(present, 0);
    OK(check_lock(c, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/8.rec", &present));
    EXPECT_EQ(present, 1);
    int is_dir = -1;
    OK(is_dir_entry_zq(zq_get_private(c)->target, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0", &is_dir));
    EXPECT_EQ(is_dir, 1);
    OK(is_dir_entry_zq(zq_get_private(c)->target, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/7.rec", &is_dir));
    EXPECT_EQ(is_dir, 0);
    EXPECT_NE(is_dir_entry_zq(zq_get_private(c)->target, "/su1/dev/HostA/nothere", &is_dir), nullptr);
    errinfo *e = is_file_present(c, "", &present);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 155513);

    // Listed subspaces: the first present record file wins, else the last one tried.
    attrlist_add(&attrs(), "mmdb zq subspaces", "s1");
    // attrlist_add keeps the earlier values under the same name, so the attribute ends up as the
    // list s1, s2, s3.
    attrlist_add(&attrs(), "mmdb zq subspaces", "s2");
    attrlist_add(&attrs(), "mmdb zq subspaces", "s3");
    touch("HostA/1/2.0/meta_rec/s2/_ts10k_0/5.rec");
    char p[ZQ_PATH_SIZE];
    // s1 has no 5.rec and s2 has one, so the search must go past the first entry.
    OK(zq_get_rec_path2(c, 5, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/meta_rec/s2/_ts10k_0/5.rec");
    // 7.rec lies in none of the listed subspaces, only directly below meta_rec, so that folder is
    // searched too.
    OK(zq_get_rec_path2(c, 7, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/7.rec");
    // No 6.rec exists anywhere. The call still succeeds and names the path in s3, so a returned
    // path does not prove that the file exists.
    OK(zq_get_rec_path2(c, 6, p, sizeof p));
    EXPECT_STREQ(p, "/su1/dev/HostA/1/2.0/meta_rec/s3/_ts10k_0/6.rec");
}

TEST_F(Layout, RecordPathParsers)
{
    char out[ZQ_PATH_SIZE];
    struct {
        const char *rec;
        const char *want; // subspace, or null: refused
    } subs[] = {
        {"/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/7.rec", ""},
        {"/su1/dev/HostA/1/2.0/meta_rec/db1/_ts10k_0/7.rec", "db1"},
        {"/su1/dev/HostA/1/2.0/meta_rec/a/b/_ts10k_0/7.rec", "a/b"},
        {"/su1/dev/HostA/1/2.0/meta_rec/./db1/_ts10k_0/7.rec", "db1"},
        {"/elsewhere/7.rec", nullptr},
        {"/su1/dev/HostA/1/2.0/meta_rec", nullptr},
    };
    // The subspace is whatever stands between meta_rec and the bucket folder. An empty string is a
    // valid answer, meaning a record file without a subspace, and must not be confused with a
    // refusal.
    for (const auto &k : subs) {
        SCOPED_TRACE(k.rec);
        errinfo *e = get_subspace_from_recpath(c, k.rec, out, sizeof out);
        if (k.want == nullptr) {
            EXPECT_NE(e, nullptr);
        } else {
            ASSERT_EQ(e, nullptr) << e->text;
            EXPECT_STREQ(out, k.want);
        }
    }
    EXPECT_EQ(get_subspace_from_recpath(c, subs[0].rec, out, 0)->stx.msgnum, 151974);
    // A subspace that does not fit the output is refused, never cut.
    EXPECT_EQ(get_subspace_from_recpath(c, subs[2].rec, out, 3)->stx.msgnum, 151974);
    // "a/b" needs four bytes with its terminator and gets three. The output ends up empty, so a
    // caller that overlooks the error holds neither "a/" nor an earlier result.
    EXPECT_STREQ(out, "");

    // The version-1 form skips the version-1 root and drops the "index" folder.
    struct {
        const char *rec;
        const char *want;
    } v1[] = {
        {"/su1/dev/hosta/1/db1/index/42.rec", "db1"},
        {"/su1/dev/hosta/1/a/b/index/42.rec", "a/b"},
        {"/su1/dev/hosta/1/index/", nullptr},
        {"/su1/dev/HostA/1/db1/index/42.rec", nullptr},
    };
    // The root is compared with its case: the HostA row is refused because the version-1 root is
    // lower-cased to hosta. The row before it names neither a subspace nor a record file.
    for (const auto &k : v1) {
        SCOPED_TRACE(k.rec);
        errinfo *e = get_subspace_from_recpath_v1(c, k.rec, out, sizeof out);
        if (k.want == nullptr) {
            EXPECT_NE(e, nullptr);
        } else {
            ASSERT_EQ(e, nullptr) << e->text;
            EXPECT_STREQ(out, k.want);
        }
    }
    set_index_subspace(c, "db2");
    errinfo *ve = nullptr;
    // The first and third calls take db2 from the connection, while the second is given db3 and
    // uses that instead. The caller frees all three strings.
    char *p1 = get_index_pathname2_v1(c, 5, &ve);
    char *p2 = get_ss_pathname3_v1(c, "db3", 6, &ve);
    char *p3 = get_index_sub_path2_v1(c, &ve);
    EXPECT_STREQ(p1, "/su1/dev/hosta/1/db2/index/5.rec");
    EXPECT_STREQ(p2, "/su1/dev/hosta/1/db3/6.ss");
    EXPECT_STREQ(p3, "/su1/dev/hosta/1/db2");
    free(p1);
    free(p2);
    free(p3);

    OK(zq_get_meta_bq_path3("/d/c/1/2.0/meta_rec/db/_ts10k_1/1.rec", out, sizeof out));
    EXPECT_STREQ(out, "/d/c/1/2.0/meta_rec");
    EXPECT_EQ(zq_get_meta_bq_path3("/d/c/1/2.0/meta_ltr/x.rec", out, sizeof out)->stx.msgnum, 182354);
    // "/d/c/1/2.0/meta_rec" has 19 characters and needs 20 bytes with its terminator, so a size of
    // 19 is one byte short.
    EXPECT_EQ(zq_get_meta_bq_path3("/d/c/1/2.0/meta_rec/x.rec", out, 19)->stx.msgnum, 182354);
    // The copy's path is the original with meta_ltr inserted before 2.0, so everything from 2.0
    // down has the same shape in both places.
    OK(zq_get_ltr_path_for_path2("/d/c/1/2.0/meta_rec/_ts10k_0/7.rec", out, sizeof out));
    EXPECT_STREQ(out, "/d/c/1/meta_ltr/2.0/meta_rec/_ts10k_0/7.rec");
    EXPECT_EQ(zq_get_ltr_path_for_path2("/d/2.0/meta_rec/7.rec", out, 4095)->stx.msgnum, 182042);
    OK(zq_get_ltr_path_for_path(c, "/su1/dev/HostA/1/2.0/data_ss/x.ss", out, sizeof out));
    EXPECT_STREQ(out, "/su1/dev/HostA/1/meta_ltr/2.0/data_ss/x.ss");
    // The connection's application folder /su1/dev/HostA/1 is a prefix of this text but not a
    // parent of this path. The match must end at a slash, or application 10 would be taken for
    // application 1.
    EXPECT_EQ(zq_get_ltr_path_for_path(c, "/su1/dev/HostA/10/x", out, sizeof out)->stx.msgnum, 164007);
    // With no output buffer the call succeeds without looking for the application folder in the
    // path, which "/any" lacks.
    OK(zq_get_ltr_path_for_path(c, "/any", nullptr, 0));
    OK(get_path_dirname("/a/b/c.rec", out, sizeof out));
    EXPECT_STREQ(out, "/a/b");
    // Without a slash there is no folder part, and that is an error rather than an empty or "."
    // result.
    EXPECT_EQ(get_path_dirname("c.rec", out, sizeof out)->stx.msgnum, 124477);
}

// The parser needs no connection, so this test runs without the fixture. It reads leading digits
// up to the first other character: "12abc" gives 12, "x12" has none and is refused.
TEST(LayoutNames, TimesFromNames)
{
    struct {
        const char *text;
        int64_t want; // -1: refused
    } cases[] = {{"1700012345.rec", 1700012345},
                 {"170001", 170001},
                 {"12abc", 12},
                 {"0", 0},
                 {"x12", -1},
                 {"", -1},
                 {"18446744073709551615", (int64_t)UINT64_MAX},
                 {"18446744073709551616", -1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // No row expects 7, so a success that leaves the value unwritten fails the comparison.
        int64_t v = 7;
        errinfo *e = get_ts_from_name(k.text, &v);
        // The largest unsigned 64-bit value is accepted and becomes -1 as a signed number, the
        // same as the mark for a refusal. Only the text tells the two rows apart. One more, ending
        // in 616, overflows and is refused.
        if (k.want == -1 && strcmp(k.text, "18446744073709551615") != 0) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 149178);
        } else {
            ASSERT_EQ(e, nullptr);
            EXPECT_EQ(v, k.want);
        }
    }
}

TEST_F(Layout, AttributesAndManifest)
{
    EXPECT_EQ(get_index_ignore_case(c), 0);
    set_index_ignore_case(c, 1);
    EXPECT_EQ(get_index_ignore_case(c), 1);
    EXPECT_STREQ(attrlist_getvalue(attrs(), "index query ignore case"), "True");
    set_index_ignore_case(c, 0);
    EXPECT_EQ(get_index_ignore_case(c), 0);
    EXPECT_EQ(has_index_force_recall(c), 0);
    // Presence of the flag is tested with the value "yes", whereas the ignore-case setting above
    // is stored as "True".
    attrlist_set(&attrs(), "BXR_FORCE_RECALL", "yes");
    EXPECT_EQ(has_index_force_recall(c), 1);
    EXPECT_EQ(get_index_subspace(nullptr), nullptr);

    char m[ZQ_PATH_SIZE];
    // The function returns no error; an empty string is how it says that there is no path.
    zq_prepare_manifest_path(c, m, sizeof m);
    EXPECT_STREQ(m, "") << "no EBID for the file-system save";
    attrlist_set(&attrs(), "EBID", "eb7");
    bxr_t *t = get_bxr_t_varp();
    // The context is allocated with strdup because it is released with free at the end, and the
    // pointer is cleared there because the structure outlives this test.
    t->trace_context = strdup("tc1");
    zq_prepare_manifest_path(c, m, sizeof m);
    EXPECT_STREQ(m, "/su1/dev/appstaging/FS.tc1.eb7.manifest.json");
    // For application 65 the name starts with the environment's prefix and leaves out the trace
    // context, although tc1 is still set.
    t->appid = 65;
    setenv("MANIFEST_FILE_PATH_PREFIX", "pre", 1);
    zq_prepare_manifest_path(c, m, sizeof m);
    EXPECT_STREQ(m, "/su1/dev/appstaging/pre.eb7.manifest.json");
    // The environment belongs to the whole process. The checks above are EXPECTs, so this cleanup
    // runs even when one of them fails.
    unsetenv("MANIFEST_FILE_PATH_PREFIX");
    free(t->trace_context);
    t->trace_context = nullptr;
}

// Turns a listing into one string per entry, in list order, so a single comparison covers keys,
// paths, flags and sorting. The key is the bucket number or the save time. The list stays with the
// caller.
std::vector<std::string> keys_and_paths(kp_list *l, const std::string &cut)
{
    std::vector<std::string> out;
    // List positions count from 1, so the last one equals the size.
    for (uint32_t i = 1; i <= kp_list_size(l); i++) {
        void *v = nullptr;
        kp_list_nth(l, i, &v);
        file_entry *e = (file_entry *)v;
        std::string p = e->path;
        // Only a leading match is cut; a path from elsewhere stays whole and shows up in the
        // comparison.
        if (p.compare(0, cut.size(), cut) == 0) p = p.substr(cut.size());
        out.push_back(std::to_string(e->key) + " " + p + (e->incomplete ? " incomplete" : "") +
                      (e->v1_entry ? " v1" : ""));
    }
    return out;
}

TEST_F(Layout, ListingsNewestFirst)
{
    const std::string meta = "HostA/1/2.0/meta_rec/";
    touch(meta + "_ts10k_1/10001.rec");
    touch(meta + "_ts10k_1/10005.rec");
    // The three states of a record file are set up here: 10005 has a record and a lock, 10003 only
    // a lock, 10001 only a record. The .txt and .tmp files must not be listed.
    touch(meta + "_ts10k_1/10005.rec.lck");
    touch(meta + "_ts10k_1/10003.rec.lck");
    touch(meta + "_ts10k_1/notes.txt");
    touch(meta + "_ts10k_1/10009.tmp");
    touch(meta + "_ts10k_3/30000.rec");
    touch(meta + "db1/_ts10k_2/20000.rec");
    // The number ends at the first character that is no digit, so "3x" counts as bucket 3.
    touch(meta + "db1/_ts10k_3x/30001.rec");
    const std::string root = "/su1/dev/" + meta;

    kp_list *b = zq_new_entry_list();
    bxrfx6_qtime all = {BXRFX_TM_NONE, 0, {0, 0}};
    // The walk goes down into subspace folders. Two different folders have key 3 and both must
    // stay in the list: an equal key does not replace an entry.
    OK(zq_get_ts10k_dir_entries(c, root.substr(0, root.size() - 1).c_str(), b, &all, zq_bucket_filter));
    EXPECT_EQ(keys_and_paths(b, root),
              (std::vector<std::string>{"3 db1/_ts10k_3x", "3 _ts10k_3", "2 db1/_ts10k_2", "1 _ts10k_1"}));
    kp_list_destroy(b);
    // A range keeps the buckets that can hold its times.
    b = zq_new_entry_list();
    // 15000 falls in bucket 1 and 29999 in bucket 2, while bucket 3 starts at 30000. Below db1
    // this leaves _ts10k_2 and drops _ts10k_3x.
    bxrfx6_qtime range = {BXRFX_TM_RANGE, 0, {15000, 29999}};
    OK(zq_get_ts10k_dir_entries(c, (root + "db1").c_str(), b, &range, zq_bucket_filter));
    EXPECT_EQ(keys_and_paths(b, root), (std::vector<std::string>{"2 db1/_ts10k_2"}));
    kp_list_destroy(b);
    // No filter lists nothing; a missing folder lists nothing and succeeds.
    b = zq_new_entry_list();
    // Both calls fill the same list, so the one size check below covers them together.
    OK(zq_get_ts10k_dir_entries(c, (root + "db1").c_str(), b, &all, nullptr));
    OK(zq_get_ts10k_dir_entries(c, "/su1/dev/none", b, &all, zq_bucket_filter));
    EXPECT_EQ(kp_list_size(b), 0u);
    kp_list_destroy(b);

    kp_list *r = zq_new_entry_list();
    OK(zq_get_dir_rec_entries_range(c, (root + "_ts10k_1").c_str(), r, &all, zq_record_filter));
    std::vector<std::string> got = keys_and_paths(r, root);
    // This has to stop the test, because the lines below index three elements.
    ASSERT_EQ(got.size(), 3u);
    // A record and its lock become one entry with the record's path, marked incomplete. A lock
    // alone is still listed, but under the lock's own path.
    EXPECT_EQ(got[0], "10005 _ts10k_1/10005.rec incomplete");
    EXPECT_EQ(got[1], "10003 _ts10k_1/10003.rec.lck incomplete");
    EXPECT_EQ(got[2], "10001 _ts10k_1/10001.rec");
    kp_list_destroy(r);
    r = zq_new_entry_list();
    // The limit is included: 10003 and 10001 remain, so an entry known only by its lock counts
    // too.
    bxrfx6_qtime upto = {BXRFX_TM_LE, 10003, {0, 0}};
    OK(zq_get_dir_rec_entries_range(c, (root + "_ts10k_1").c_str(), r, &upto, zq_record_filter));
    EXPECT_EQ(kp_list_size(r), 2u);
    kp_list_destroy(r);

    // Damaged names fail the listing.
    touch(meta + "_ts10k_1/10001.rec.old.rec");
    b = zq_new_entry_list();
    // "_ts10k_y" has the bucket prefix but no digits, so the number parser's error 149178 ends the
    // whole listing instead of the folder being skipped. The bad names are planted last because
    // they would fail the listings above.
    touch(meta + "_ts10k_y/1.rec");
    errinfo *e =
        zq_get_ts10k_dir_entries(c, root.substr(0, root.size() - 1).c_str(), b, &all, zq_bucket_filter);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 149178);
    kp_list_destroy(b);
    r = zq_new_entry_list();
    e = zq_get_dir_rec_entries_range(c, (root + "_ts10k_1").c_str(), r, &all, zq_record_filter);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 149179);
    kp_list_destroy(r);

    vallist names = nullptr;
    OK(zq_get_meta_dir_entries(c, &names));
    // The record folder now holds four entries: _ts10k_1, _ts10k_3, _ts10k_y and db1.
    EXPECT_GE(vallist_count(names), 4);
    vallist_free(names);
}

TEST_F(Layout, VersionOneListing)
{
    touch("hosta/1/index/100.rec");
    // Here a lock without a record is listed under the record's name, 200.rec, unlike in the
    // listing with buckets. The pair for 300 gives one entry, and neither is marked incomplete.
    touch("hosta/1/index/200.rec.lck");
    touch("hosta/1/index/300.rec");
    touch("hosta/1/index/300.rec.lck");
    touch("hosta/1/db1/index/150.rec");
    touch("hosta/1/400.ss");
    touch("hosta/1/2.0/meta_rec/_ts10k_0/5.rec");
    const std::string root = "/su1/dev/hosta/1/";
    kp_list *r = zq_new_entry_list();
    // The last argument asks for subspaces as well, which brings in db1's 150. With 0 only the
    // three times in the application's own index folder remain. The .ss file and the 2.0 tree are
    // left out either way.
    OK(get_dir_entries_v1(c, "/su1/dev/hosta/1", r, 1));
    EXPECT_EQ(keys_and_paths(r, root),
              (std::vector<std::string>{"300 index/300.rec v1", "200 index/200.rec v1",
                                        "150 db1/index/150.rec v1", "100 index/100.rec v1"}));
    kp_list_destroy(r);
    r = zq_new_entry_list();
    OK(get_dir_entries_v1(c, "/su1/dev/hosta/1", r, 0));
    EXPECT_EQ(kp_list_size(r), 3u);
    OK(get_dir_entries_v1(c, "/su1/dev/none", r, 0));
    kp_list_destroy(r);
}

} // namespace

namespace
{

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// A small catalogue tree below the client's application folder, with a copy kept aside to compare with.
struct Moves : Layout {
    // app is the source tree on disk. keep lies outside dev, so no move or copy under test reaches
    // it.
    std::string app, keep;
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function; without this wrapper
        // the setup would go on with no connection.
        ASSERT_NO_FATAL_FAILURE(Layout::SetUp());
        app = dev + "/HostA/1";
        keep = dir.path() + "/keep";
        touch("HostA/1/2.0/meta_rec/_ts10k_0/7.rec");
        touch("HostA/1/2.0/meta_rec/_ts10k_0/8.rec");
        touch("HostA/1/2.0/meta_rec/db1/_ts10k_3/31234.rec");
        touch("HostA/1/2.0/data_ss/_ts10k_0/7.ss");
        // 7.rec gets content of its own, so the comparisons can tell it from the other files. This
        // must come before the copy is taken.
        ASSERT_EQ(sh("printf 'body\\n' > '" + app + "/2.0/meta_rec/_ts10k_0/7.rec'"), 0);
        // keep does not exist yet, so cp makes it the copy itself instead of putting a folder "1"
        // inside it.
        ASSERT_EQ(sh("cp -a '" + app + "' '" + keep + "'"), 0);
    }
    void TearDown() override
    {
        // The rules go first, so that a test stopped halfway neither disturbs the closing of the
        // connection nor leaves its failures to the next test.
        faults("");
        Layout::TearDown();
    }
};

TEST_F(Moves, CopiesAndMovesOfFolderTreesKeepEveryFile)
{
    int n = 0;
    // Copy mode: a missing destination folder is cloned whole, an existing one entered.
    ASSERT_EQ(sh("mkdir -p '" + dev + "/copy/2.0/meta_rec'"), 0);
    OK(index_move_dir_to_dest(c, "/su1/dev/HostA/1/2.0", "/su1/dev/copy/2.0", 1, 1, &n));
    EXPECT_EQ(n, 3) << "data_ss cloned whole; meta_rec entered, its two folders cloned whole";
    EXPECT_EQ(kptest::stored_tree(dev + "/copy/2.0"), kptest::stored_tree(keep + "/2.0"));
    EXPECT_EQ(kptest::stored_tree(app), kptest::stored_tree(keep)) << "the source stays";

    // Move mode, entry by entry: the source folders go once empty.
    n = 0;
    OK(index_move_dir_to_dest(c, "/su1/dev/HostA/1", "/su1/dev/moved/1", 1, 0, &n));
    // Move mode enters the folders and counts files: 7.rec, 8.rec, 31234.rec and 7.ss. Copy mode
    // counted 3 because it counts a folder cloned whole as one.
    EXPECT_EQ(n, 4);
    EXPECT_EQ(kptest::stored_tree(dev + "/moved/1"), kptest::stored_tree(keep));
    struct stat st;
    EXPECT_NE(stat(app.c_str(), &st), 0);
    EXPECT_EQ(stat((dev + "/HostA").c_str(), &st), 0) << "only the moved folder goes";

    // Without the recurse flag the folder is renamed in one step.
    n = 0;
    // The whole tree counts as one entry here. The destination is free because the move above
    // removed HostA/1.
    OK(index_move_dir_to_dest(c, "/su1/dev/moved/1", "/su1/dev/HostA/1", 0, 0, &n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(kptest::stored_tree(app), kptest::stored_tree(keep));
}

TEST_F(Moves, AFailureInTheMiddleLosesNothing)
{
    int n = 0;
    // The second rename fails, so exactly one file has moved when the walk stops, which is the
    // count checked below.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_rename#2=5913"));
    errinfo *e = index_move_dir_to_dest(c, "/su1/dev/HostA/1", "/su1/dev/moved/1", 1, 0, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 290913) << "the walk's failure is returned as it is";
    err_free(e);
    EXPECT_EQ(n, 1);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    // Every file is in the source or the destination, never lost; finishing the move completes it.
    OK(index_move_dir_to_dest(c, "/su1/dev/HostA/1", "/su1/dev/moved/1", 1, 0, &n));
    EXPECT_EQ(kptest::stored_tree(dev + "/moved/1"), kptest::stored_tree(keep));

    // The final removal failing becomes 128109; the moved files are all in place.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_rmdir=5913"));
    e = index_move_dir_to_dest(c, "/su1/dev/moved/1", "/su1/dev/HostA/1", 1, 0, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 128109);
    err_free(e);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    // Counting over both trees shows a lost file as fewer than four and a doubled one as more.
    EXPECT_EQ(sh("test $(find '" + dev + "/moved' '" + app + "' -type f | wc -l) -eq 4"), 0);
    OK(index_move_dir_to_dest(c, "/su1/dev/moved/1", "/su1/dev/HostA/1", 1, 0, &n));
    EXPECT_EQ(kptest::stored_tree(app), kptest::stored_tree(keep));

    // A failed clone in copy mode leaves no partial target file.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_clone=5913"));
    e = index_move_dir_to_dest(c, "/su1/dev/HostA/1", "/su1/dev/copy", 1, 1, &n);
    EXPECT_NE(e, nullptr);
    err_free(e);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    // The depth limit leaves the destination folder itself out: it may exist, but nothing may be
    // in it.
    EXPECT_EQ(sh("test -z \"$(find '" + dev + "/copy' -mindepth 1)\""), 0);

    // A folder clone that fails part way (the appliance clones no symbolic link) leaves no part of it.
    ASSERT_EQ(symlink("7.rec", (app + "/2.0/meta_rec/_ts10k_0/zlink").c_str()), 0);
    e = index_move_dir_to_dest(c, "/su1/dev/HostA/1", "/su1/dev/copy2", 1, 1, &n);
    EXPECT_NE(e, nullptr);
    err_free(e);
    EXPECT_EQ(sh("test -z \"$(find '" + dev + "/copy2' -mindepth 1)\""), 0);
}

TEST_F(Moves, LongTermRetentionCopiesAttributesAndRemovals)
{
    const char *rec = "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/7.rec";
    OK(zq_fastcopy_to_ltr(c, rec));
    EXPECT_EQ(kptest::stored_bytes(app + "/meta_ltr/2.0/meta_rec/_ts10k_0/7.rec"),
              kptest::stored_bytes(app + "/2.0/meta_rec/_ts10k_0/7.rec"));
    // A missing record file and an empty path both count as success with nothing to do, so success
    // alone does not mean that a copy exists.
    OK(zq_fastcopy_to_ltr(c, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0/9.rec"));
    OK(zq_fastcopy_to_ltr(c, ""));
    struct stat st;
    EXPECT_NE(stat((app + "/meta_ltr/2.0/meta_rec/_ts10k_0/9.rec").c_str(), &st), 0)
        << "a missing file is not copied";

    // The entry name is relative to the record folder. The value goes in as four bytes without a
    // terminator and must come back as a terminated string, by entry name and by full path alike.
    OK(zq_set_xattr_meta_zqent(c, "_ts10k_0", "user.state", "done", 4));
    char v[32];
    OK(zq_get_xattr_meta_zqent(c, "_ts10k_0", "user.state", v, sizeof v));
    EXPECT_STREQ(v, "done");
    OK(zq_get_xattr_from_path(c, "/su1/dev/HostA/1/2.0/meta_rec/_ts10k_0", "user.state", v, sizeof v));
    EXPECT_STREQ(v, "done");
    errinfo *e = zq_get_xattr_meta_zqent(c, "..", "user.state", v, sizeof v);
    ASSERT_NE(e, nullptr) << "an entry name cannot leave the record folder";
    err_free(e);
    e = zq_get_xattr_from_path(c, nullptr, "user.state", v, sizeof v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 185756);
    err_free(e);

    int cloud = -1;
    OK(zq_is_cloud_enabled(c, &cloud));
    EXPECT_EQ(cloud, 0);

    // Only an empty folder can be removed; the same call succeeds once 7.ss is gone.
    e = remove_directory(c, "/su1/dev/HostA/1/2.0/data_ss/_ts10k_0");
    EXPECT_NE(e, nullptr) << "not empty";
    err_free(e);
    ASSERT_EQ(unlink((app + "/2.0/data_ss/_ts10k_0/7.ss").c_str()), 0);
    OK(remove_directory(c, "/su1/dev/HostA/1/2.0/data_ss/_ts10k_0"));
    EXPECT_NE(stat((app + "/2.0/data_ss/_ts10k_0").c_str(), &st), 0);

    // The root host path (always lower case) goes whole; the device path stays.
    get_bxr_t_varp()->appid = 14;
    touch("hosta/14/2.0/meta_rec/_ts10k_0/1.rec");
    // This removes hosta with all its applications. HostA differs only in case and is a separate
    // folder, so it must survive.
    OK(zq_delete_root_host_path(c));
    EXPECT_NE(stat((dev + "/hosta").c_str(), &st), 0);
    EXPECT_EQ(stat(dev.c_str(), &st), 0);
    EXPECT_EQ(stat(app.c_str(), &st), 0) << "another client folder is untouched";
}

TEST_F(Layout, PathsLongerThanTheirBufferAreRefused)
{
    // A subspace of 4060 characters passes the name rules but no record or save-set path holds it.
    std::string sub(4060, 's');
    set_index_subspace(c, sub.c_str());
    char p[ZQ_PATH_SIZE];
    struct {
        const char *what;
        // The lambdas hold p, sub and c by reference and run only in the loop below, after p has
        // been given its marker text.
        std::function<errinfo *()> call;
    } cases[] = {
        {"record", [&] { return zq_get_rec_path2(c, 1700012345, p, sizeof p); }},
        {"save set", [&] { return zq_get_ss_path2(c, 1700012345, p, sizeof p); }},
        {"record subfolder in a small buffer", [&] { return zq_get_meta_bq_sub_path2(c, p, 64); }},
        {"root in a small buffer", [&] { return zq_get_root_path2(c, p, 20); }},
        {"long-term retention of a long path",
         [&] {
             std::string rp = "/su1/dev/HostA/1/2.0/meta_rec/" + sub + "/_ts10k_0/1.rec";
             return zq_get_ltr_path_for_path2(rp.c_str(), p, sizeof p);
         }},
        {"lock of a long path",
         [&] {
             std::string rp = "/su1/dev/" + std::string(4100, 'r');
             int present = 0;
             return check_lock(c, rp.c_str(), &present);
         }},
    };
    // The record path has 30 characters before the subspace and 29 after it, 4119 in all. The root
    // /su1/dev/HostA/1/2.0 has 20 characters, so a buffer of 20 lacks just the byte for the
    // terminator.
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        // A refused call may leave this text alone or empty the buffer; anything else would be
        // part of a path.
        strcpy(p, "stale");
        errinfo *e = cs.call();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 140948);
        err_free(e);
        EXPECT_TRUE(strcmp(p, "stale") == 0 || p[0] == '\0') << "no cut path is handed out: " << p;
    }
    errinfo *e = nullptr;
    // The version-1 path is shorter: 17 characters before the subspace and 13 after it. With 4060
    // it would come to 4090, so 4080 is used to reach 4110.
    std::string longer(4080, 's');
    char *v1 = get_index_pathname_v1(c, longer.c_str(), 42, &e);
    EXPECT_EQ(v1, nullptr);
    ASSERT_NE(e, nullptr);
    err_free(e);
}

} // namespace
