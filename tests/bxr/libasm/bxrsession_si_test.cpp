// The backup server session without a server, on the local-folder appliance
// stand-in: a direct save session of application id 1 starts, is fed three
// save files through bxr_save and ends; afterwards the appliance holds the
// save set's data file byte for byte and the appliance-kept index its save
// set and one record per file.
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/sfhead.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "bxr/libasm/asdf.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct save_file {
    const char *name;
    std::string data;
};

// One save file as the save-record writer leaves it on the stream.
bool_t write_file(XDR *x, void *p)
{
    save_file *f = static_cast<save_file *>(p);
    sfhead h;
    memset(&h, 0, sizeof h);
    h.sf_more = 1;
    h.sf_magic = SF_MAGIC3;
    h.sf_saverec.sr_filename = const_cast<char *>(f->name);
    h.sf_saverec.fileid_val = const_cast<char *>(f->name);
    h.sf_saverec.fileid_len = (uint32_t)strlen(f->name);
    char *d = &f->data[0];
    unsigned n = (unsigned)f->data.size();
    return xdr_sfhead(x, &h) && __krzm_xdr_bytes(x, &d, &n, ~0u) && savefile_fini(x, 0, 0);
}

class BxrSessionAcceptanceSi : public zqfix::Appliance
{
  protected:
    void SetUp() override
    {
        appid = 1;
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        attrlist_set(&attrs, "Disable DFA-ZQ", "False");
        get_bxr_t_varp()->si_mode = 1;
        Use_direct = 1;
    }
    void TearDown() override
    {
        bxr_exit();
        Use_direct = 0;
        get_bxr_t_varp()->si_mode = 0;
        Appliance::TearDown();
    }
};

TEST_F(BxrSessionAcceptanceSi, ServerIndependentSaveOnTheAppliance)
{
    const int64_t when = 1700000123;
    ASSERT_EQ(bxr_init("backup.example"), nullptr);
    int64_t savetime = when;
    uint64_t esize = 4096;
    uint32_t isdirect = 0;
    errinfo *e =
        bxr_start("client-a", "/data", 1, CTX_SAVE, 0, 0, &savetime, &esize, 2, attrs, 0, 0, &isdirect);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(isdirect, 1u);
    EXPECT_EQ(savetime, when);
    kpui_t ssid;
    bxr_get_ssid(&ssid);
    EXPECT_FALSE(kpui_is_notid(&ssid));

    std::vector<save_file> files = {
        {"/data/a", "alpha"}, {"/data/b", std::string(70000, 'b')}, {"/data/c", ""}};
    for (auto &f : files) {
        e = bxr_save(write_file, &f);
        ASSERT_EQ(e, nullptr) << e->text;
    }
    ctxstatus_v2 st;
    e = bxr_end(&st);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(st.cs_nfiles, 3);
    EXPECT_GT(st.cs_size, 70005u);

    // The index: the save set and a record per file, found by a recover session.
    index_handle *r = session(0);
    ASSERT_NE(r, nullptr);
    for (auto &f : files) {
        bxrfx6_query q{};
        q.appid = 1;
        q.path = const_cast<char *>(f.name);
        q.qtime.match = BXRFX_TM_EQ;
        q.qtime.time = when;
        bxrfx_last *cur = nullptr;
        uint32_t n = 5;
        idxrec6p *arr = nullptr;
        e = index_lookup_6(r, &cur, &q, &n, &arr);
        ASSERT_EQ(e, nullptr) << e->text;
        ASSERT_EQ(n, 1u) << f.name;
        EXPECT_STREQ(arr[0]->sr_filename, f.name);
        EXPECT_EQ(arr[0]->sr_savetime, when);
        zq_free_idxrec6(arr[0]);
        free(arr);
        free(cur);
    }
    EXPECT_EQ(index_end(r, 1), nullptr);
    std::string data = local("/su1/dev/client-a/1/2.0/data_ss/_ts10k_170000/1700000123.ss");
    ASSERT_TRUE(zqfix::exists(data)) << zqfix::sh("find '" + dir.path() + "' -type f");
    std::ifstream in(data, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_NE(got.str().find(std::string(70000, 'b')), std::string::npos);
    EXPECT_NE(got.str().find("alpha"), std::string::npos);
}

// A browse session without a server opens the index session itself for reading and keeps the caller's
// list, with the client as "auth index", for the direct-file recover.
TEST_F(BxrSessionAcceptanceSi, ServerIndependentBrowseReadsTheIndexItself)
{
    ASSERT_EQ(bxr_init("backup.example"), nullptr);
    attrlist_set(&attrs, "DIRECT_ACCESS", "Yes");
    int64_t savetime = 0;
    uint32_t isdirect = 0;
    errinfo *e =
        bxr_start("client-a", "/data", 1, CTX_BROWSE, 0, 0, &savetime, nullptr, 2, attrs, 2, 0, &isdirect);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(isdirect, 1u);
    bxr_t *t = get_bxr_t_varp();
    EXPECT_NE(t->bxr_sc.index_handle, nullptr);
    EXPECT_NE(t->bxr_sc.index_clnt, nullptr);
    ASSERT_NE(t->dfa_si_attrs, nullptr);
    EXPECT_STREQ(attrlist_getvalue(t->dfa_si_attrs, "auth index"), "client-a");
    EXPECT_STREQ(attrlist_getvalue(t->dfa_si_attrs, "DIRECT_ACCESS"), "Yes");
    bxr_exit();
    EXPECT_EQ(t->bxr_sc.index_handle, nullptr);
    EXPECT_EQ(t->bxr_sc.index_clnt, nullptr);
    attrlist_free(t->dfa_si_attrs);
    t->dfa_si_attrs = nullptr;
}

// An index authentication on a thread that already holds an index session replaces it.
TEST_F(BxrSessionAcceptanceSi, IndexAuthenticationReplacesTheOldSession)
{
    bxr_t *t = get_bxr_t_varp();
    strcpy(t->bxr_sc.bxr_idxname, "client-a");
    t->bxr_sc.index_namespace = 1;
    errinfo *e = krzm_index_auth(t, attrs, BXR_INDEX_RECOVER);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(t->bxr_sc.index_handle, nullptr);
    e = krzm_index_auth(t, attrs, BXR_INDEX_RECOVER); // the first session is freed, not leaked
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(t->bxr_sc.index_handle, nullptr);
    EXPECT_EQ(bxr_index_end(), nullptr);
    EXPECT_EQ(t->bxr_sc.index_handle, nullptr);
    index_destroy();
    EXPECT_EQ(t->bxr_sc.index_clnt, nullptr);
}

} // namespace
