// The in-process deletion: its input checks, answered before anything is
// touched, and the per-save-set road over a table of save sets standing in
// for the media database and the index, with the test module laid into the
// database agent's library folder: one physical delete with the last save
// set of a snapshot, none while a save set of it is left or in verify-only
// mode, and each failure listed while the loop goes on.
#include "bxr/fh/lib/bsm_snap.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "liblocal/fhlogger.h"
#include "rpc/lib/xdr.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

TEST(DeleteInProcess, InputErrorsAreAnsweredInTheirOrder)
{
    vallist ids = vallist_build("101", nullptr);
    attrlist si = nullptr, notsi = nullptr;
    attrlist_set(&si, "Server independent client direct", "Yes");
    attrlist_set(&notsi, "Server independent client direct", "No");
    struct {
        const char *client;
        attrlist attrs;
        vallist ids;
        int msgnum;
    } rows[] = {
        {nullptr, nullptr, nullptr, 127790}, {nullptr, si, ids, 127791},     {"c1", nullptr, ids, 127792},
        {"c1", notsi, ids, 127793},          {"c1", notsi, nullptr, 127790},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.msgnum);
        vallist failed = nullptr;
        errinfo *e = BSM_DeleteSnapshotInProcess_SI(r.client, r.attrs, 1, r.ids, &failed);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, r.msgnum);
        EXPECT_EQ(e->code, 49999);
        err_free(e);
        EXPECT_EQ(failed, nullptr);
    }
    EXPECT_EQ(logger, nullptr);
    attrlist_free(si);
    attrlist_free(notsi);
    vallist_free(ids);
}

namespace
{

struct Record {
    const char *handle; // "*snapid", null: none
    const char *vendor; // "*SnapVendor", null: none
    int64_t time;
    bool snapset;
    bool pit = true; // the point-in-time flag of its record
};

std::map<uint64_t, Record> g_store;
std::vector<uint64_t> g_index_deleted;
std::set<uint64_t> g_index_fails;

ss_t *build(uint64_t n, const Record &r, bool withAttrs)
{
    ss_t *s = static_cast<ss_t *>(calloc(1, sizeof(ss_t)));
    kpui_create64(&s->ss_ssid, KPUI_TYPE_64, n);
    s->ss_time = r.time;
    s->ss_flags = r.snapset && r.pit ? 0x04000000u : 0;
    if (!withAttrs) return s;
    s->ss_host = strdup("c1");
    if (r.snapset) attrlist_set(&s->ss_al, "*snapset", "Yes");
    if (r.handle != nullptr) attrlist_set(&s->ss_al, "*snapid", r.handle);
    if (r.vendor != nullptr) attrlist_set(&s->ss_al, "*SnapVendor", r.vendor);
    attrlist_set(&s->ss_al, "*BXR_SNAPBUFFER", "<snap/>");
    return s;
}

errinfo *connect_none(const char *, int, attrlist)
{
    return nullptr;
}

ss_t *fetch(const ssid_t *id)
{
    auto it = g_store.find(kpui_get_private64(id));
    return it != g_store.end() ? build(it->first, it->second, true) : nullptr;
}

ssr_rslt *group(const char *, const char *, attrlist query, const mmdb_range *range, int, attrlist, const kpui_t *,
                int)
{
    attr *a = attrlist_find(query, "*snapid");
    std::string handle = a != nullptr && a->values != nullptr ? a->values->text : "";
    ssr_rslt *r = static_cast<ssr_rslt *>(calloc(1, sizeof(ssr_rslt)));
    r->status = MMDB_STATUS_OK;
    ss_lst **tail = &r->ss_list;
    for (const auto &kv : g_store) {
        if (kv.second.handle == nullptr || handle != kv.second.handle) continue;
        if (kv.second.time < range->mr_start || kv.second.time > range->mr_end) continue;
        *tail = static_cast<ss_lst *>(calloc(1, sizeof(ss_lst)));
        (*tail)->ss = build(kv.first, kv.second, false);
        tail = &(*tail)->next;
    }
    return r;
}

errinfo *delete_index(const char *, int, attrlist, const ss_t *ss)
{
    uint64_t n = kpui_get_private64(&ss->ss_ssid);
    if (g_index_fails.count(n)) return msg_create(0, 5000, "%s", STX_KIND_TEXT, "index down\nsecond line");
    g_index_deleted.push_back(n);
    return nullptr;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class InProcess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no mount namespace: " << root.why();
        std::string to = root.folder("quenapps/dbgarrison/lib/lib64") + "/libsssnaptest.so";
        {
            std::ifstream in(SSTEST_MODULE_GOOD, std::ios::binary);
            std::ofstream out(to, std::ios::binary);
            out << in.rdbuf();
        }
        chmod(to.c_str(), 0755);
        recordPath = dir.file("record");
        setenv("SSTEST_RECORD", recordPath.c_str(), 1);
        g_store = {
            {11, {"h1", "snaptest", 100000, true}},
            {12, {"h1", "snaptest", 100500, true}},
            {13, {"h1", "snaptest", 99000, true}},
            {14, {"h1", "snaptest", 500000, true}}, // outside the window
            {21, {nullptr, nullptr, 5000, false}},
            {22, {"h22", nullptr, 5000, true}},
            {23, {"h23", "snaptest", 5000, true}},
            {24, {"h24", "snaptest", 5000, true}},
            {25, {"h25", "snaptest", 5000, true}},
            {26, {"h26", "snaptest", 5000, true, false}},
        };
        g_index_deleted.clear();
        g_index_fails.clear();
        bsm_inprocess_methods m = {connect_none, fetch, group, delete_index};
        bsm_inprocess_config(&m);
        attrlist_set(&attrs, "Server independent client direct", "Yes");
        attrlist_set(&attrs, "BXR_FH_LOG_NAME", dir.path().c_str());
        attrlist_set(&attrs, "BXR_FH_DEBUG_CLOSE_STD", "false");
        attrlist_set(&attrs, "SSTEST_VALIDATE_FAIL", "h23");
        attrlist_set(&attrs, "SSTEST_INVALID", "h24");
    }
    void TearDown() override
    {
        bsm_inprocess_config(nullptr);
        attrlist_free(attrs);
        vallist_free(failed);
        delete logger;
        logger = nullptr;
        unsetenv("SSTEST_RECORD");
    }
    std::vector<std::string> failures()
    {
        std::vector<std::string> v;
        for (val *x = failed; x != nullptr; x = x->next)
            v.push_back(x->text);
        return v;
    }
    errinfo *run(std::initializer_list<const char *> ids)
    {
        vallist list = nullptr;
        for (const char *i : ids)
            vallist_add(&list, i);
        errinfo *e = BSM_DeleteSnapshotInProcess_SI("c1", attrs, 1, list, &failed);
        vallist_free(list);
        return e;
    }

    kptest::installroot root;
    kptest::tempdir dir;
    std::string recordPath;
    attrlist attrs = nullptr;
    vallist failed = nullptr;
};

} // namespace

TEST_F(InProcess, ThreeSaveSetsOfOneSnapshotDeleteItOnceWithTheLast)
{
    EXPECT_EQ(run({"11", "12", "13"}), nullptr);
    std::string r = slurp(recordPath);
    EXPECT_EQ(count(r, "validate h1 deleting"), 1u) << r;
    EXPECT_EQ(count(r, "delete-physical h1"), 1u);
    EXPECT_EQ(count(r, "release h1"), 1u);
    EXPECT_EQ(g_index_deleted, (std::vector<uint64_t>{11, 12, 13}));
    EXPECT_TRUE(failures().empty());
    EXPECT_NE(r.find("instance-init COW BXR_SNAP_TYPE=snaptest"), std::string::npos);
}

TEST_F(InProcess, WhileASaveSetOfTheSnapshotIsLeftItStays)
{
    EXPECT_EQ(run({"11", "12"}), nullptr);
    std::string r = slurp(recordPath);
    EXPECT_EQ(count(r, "delete-physical"), 0u) << r;
    EXPECT_EQ(g_index_deleted, (std::vector<uint64_t>{11, 12}));
    EXPECT_TRUE(failures().empty());
}

TEST_F(InProcess, VerifyOnlyDeletesNothingAndReportsNoFailure)
{
    attrlist_set(&attrs, "BSM_DeleteSnapshot_SI_verifyOnly", "Yes");
    EXPECT_EQ(run({"11", "12", "13"}), nullptr);
    std::string r = slurp(recordPath);
    EXPECT_EQ(count(r, "validate h1 deleting"), 1u);
    EXPECT_EQ(count(r, "delete-physical"), 0u);
    EXPECT_TRUE(g_index_deleted.empty());
    EXPECT_TRUE(failures().empty());
}

TEST_F(InProcess, EachFailureIsListedAndTheLoopGoesOn)
{
    g_index_fails = {25};
    EXPECT_EQ(run({"20", "21", "22", "23", "24", "25", "26"}), nullptr);
    std::vector<std::string> want = {
        "20", "21", "22", "23", "25: Failed to delete mmdb record for ssid [25] [index down second line], \n",
        "26",
    };
    EXPECT_EQ(failures(), want);
    std::string r = slurp(recordPath);
    EXPECT_EQ(r.find("h22"), std::string::npos) << "a save set without vendor never reaches the module";
    // Not valid (code 21): its records are still deleted, with the snapshot.
    EXPECT_EQ(count(r, "delete-physical h24"), 1u);
    EXPECT_EQ(count(r, "delete-physical h23"), 0u);
    EXPECT_EQ(g_index_deleted, (std::vector<uint64_t>{24}));
}
