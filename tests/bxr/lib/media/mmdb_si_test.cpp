// The media-database client in server-independent mode, on the local-folder
// appliance stand-in with save sets written as index sessions leave them:
// the queries by save time, id and range are answered from the appliance
// (an empty answer told apart from a failure), and the changes the appliance
// connection cannot make (record updates, deletions, batches) are refused
// with an answer no caller takes for success, leaving the records as they
// were.
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/lib/media/mmdb_vol.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <algorithm>
#include <functional>

namespace
{

class MmdbSi : public zqfix::Appliance
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(zqfix::Appliance::SetUp());
        for (int64_t t : {1000, 2000, 3000})
            ASSERT_FALSE(save_set(t, {"/a"}).empty());
        mmdb_set_server_independent(1, attrs);
    }
    void TearDown() override
    {
        mmdb_deactivate();
        mmdb_server(nullptr);
        mmdb_set_server_independent(0, nullptr);
        zqfix::Appliance::TearDown();
    }
};

std::vector<int64_t> times_of(const ss_lst *l)
{
    std::vector<int64_t> out;
    for (; l != nullptr; l = l->next)
        if (l->ss != nullptr) out.push_back(l->ss->ss_time);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(MmdbSi, QueriesAreAnsweredByTheAppliance)
{
    struct {
        const char *what;
        std::function<ss_lst *()> query;
        std::vector<int64_t> times; // expected; empty: nothing
        bool error;                 // nothing, with an error (else: nothing found)
    } cases[] = {
        {"save times",
         [] {
             int64_t t[] = {1000, 3000};
             return fetchss_times("client-a", 2, t, 0);
         },
         {1000, 3000},
         false},
        {"a time without a save set",
         [] {
             int64_t t[] = {2500};
             return fetchss_times("client-a", 1, t, 0);
         },
         {},
         false},
        {"another client's times",
         [] {
             int64_t t[] = {1000};
             return fetchss_times("client-b", 1, t, 0);
         },
         {},
         true},
        {"a range",
         [] {
             mmdb_range r = {1500, 0, 0};
             return fetchss_range("client-a", nullptr, nullptr, &r, 0, nullptr, nullptr, 0, nullptr);
         },
         {2000, 3000},
         false},
        {"ids carrying save times",
         [] {
             ssid_t ids[2];
             kpui_create64(&ids[0], KPUI_TYPE_SAVESET, 2000);
             kpui_create64(&ids[1], KPUI_TYPE_SAVESET, 3000);
             return fetchss_ids(2, ids, 0);
         },
         {2000, 3000},
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ss_lst *l = c.query();
        EXPECT_EQ(times_of(l), c.times);
        errinfo *e = mmdb_get_error();
        EXPECT_EQ(e != nullptr, c.error) << (e != nullptr && e->text ? e->text : "");
        err_free(e);
        ss_lst_free(l);
    }
    mif_t *m = get_mif_t_varp();
    ASSERT_NE(m->clnt, nullptr);
    EXPECT_TRUE(is_zq_connection(m->clnt));

    ss_t *one = nullptr;
    EXPECT_EQ(get_ss_bytime("client-a", 2000, &one, 0, 0), nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->ss_time, 2000);
    ss_free(one);
    ss_lst *l = nullptr;
    int more = -1;
    mmdb_range all = {0, 0, 0};
    EXPECT_EQ(get_ss_range("client-a", nullptr, nullptr, &all, 0, nullptr, nullptr, &l, &more, 0, 0),
              nullptr);
    EXPECT_EQ(times_of(l), (std::vector<int64_t>{1000, 2000, 3000}));
    EXPECT_EQ(more, 0);
    ss_lst_free(l);
}

TEST_F(MmdbSi, ChangesTheApplianceCannotMakeAreRefusedNotPretended)
{
    int64_t t = 2000;
    ss_t *ss = ss_lst_take_first(fetchss_times("client-a", 1, &t, 0));
    ASSERT_NE(ss, nullptr);
    uint32_t flags = ss->ss_flags;
    ss->ss_flags |= 0x1000; // what a caller would mark
    ss_lst node = {nullptr, ss};
    ss_err_lst *failed = (ss_err_lst *)1;
    ssid_lst ids = {nullptr, ss->ss_ssid};
    vol_t v{};
    struct {
        const char *what;
        std::function<errinfo *()> call;
    } cases[] = {
        {"update_ss", [&] { return update_ss(ss); }},
        {"update_ss_lst_mmdb", [&] { return update_ss_lst_mmdb(&node, &failed); }},
        {"delete_ss", [&] { return delete_ss(&ss->ss_ssid); }},
        {"delete_ss_lst_mmdb", [&] { return delete_ss_lst_mmdb(&ids, &failed); }},
        {"update_volume", [&] { return update_volume(&v); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        errinfo *e = c.call();
        ASSERT_NE(e, nullptr) << "never success without effect";
        EXPECT_TRUE(mmdb_is_not_in_mode(e));
        EXPECT_NE(strstr(e->text, c.what), nullptr) << e->text;
        err_free(e);
    }
    EXPECT_EQ(failed, nullptr);
    ss_free(ss);
    ss = ss_lst_take_first(fetchss_times("client-a", 1, &t, 0));
    ASSERT_NE(ss, nullptr) << "the save set is still there";
    EXPECT_EQ(ss->ss_flags, flags) << "and unchanged";

    // A recall of a save set whose data is not on the cloud tier is done at once.
    std::string data = local("/su1/dev/client-a/14/2000.ss");
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + data + "')\" && echo data > '" + data + "'").c_str()), 0);
    errinfo *e = recall_sst(ss);
    EXPECT_EQ(e, nullptr) << (e && e->text ? e->text : "");
    ss_free(ss);
}

} // namespace
