// The plug-in records' routines that ask the backup server's daemons, each
// against its stand-in on 127.0.0.1: a policy from the dispatcher, a
// recover job created and terminated with the jobs daemon (with the backup
// statistics sent on its channel), the appliance host of a fibre-channel
// device and an NDMP client's application information from the resource
// database, and clone checks from the media database.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/dispatcher/disp_common_intf.h"
#include "bxr/lib/dispatcher/disp_intf.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/libbqp/bqp_helper.h"
#include "bxr/libbqp/bqp_util.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/dispsvc.h"
#include "tests/support/loopback_names.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

std::vector<std::string> Lines;
void capture(const char *line)
{
    Lines.push_back(line);
}
bool logged(const std::string &part)
{
    for (const auto &l : Lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

struct BqpPeers : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        unsetenv("BXR_STD_MSG_FD");
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        bqp_fill_text_tables();
        Lines.clear();
        bqp_set_log_options(6, capture);
    }
    void TearDown() override
    {
        bqp_set_server(nullptr);
        gsskrzmv1_set_ssnkey_source(nullptr);
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(BqpPeers, PolicyFromTheDispatcher)
{
    disp_set_attempt_pause(1);
    {
        kptest::disp_standin disp;
        disp.route();
        bqp_backup_st *b = bqp_backup_st_new();
        b->server = strdup("localhost");
        b->jobid = 77;
        b->policy = strdup("gold");
        bqp_policy_st *p = bqp_policy_st_new();
        errinfo *err = p->pfn_fill(b, p);
        ASSERT_EQ(err, nullptr) << err->text;
        EXPECT_STREQ(p->name, "gold");
        EXPECT_STREQ(p->pool, "Default");
        EXPECT_STREQ(p->group, "grp");
        EXPECT_EQ(p->browse_time, 1000);
        EXPECT_EQ(p->retention_time, 2000);
        EXPECT_TRUE(
            logged("bqp_fill_policy_st_from_rap_db: SUCCESS: policy = gold, action_seq = ?, action = ?, "
                   "group = grp, pool = Default, retention = 2000, browse = 1000, jobid = 77"));
        {
            std::lock_guard<std::mutex> g(disp.mutex);
            ASSERT_FALSE(disp.calls.empty());
            EXPECT_EQ(disp.calls[0].policy, "gold");
        }
        p->pfn_free(p);
        b->pfn_free(b);
        for (int s = 1; s <= 6; s++)
            disp_drop_clnt("localhost", s);
    }
}

TEST_F(BqpPeers, RecoverJobCreatedTerminatedAndStatisticsSent)
{
    kptest::auth_standin auth;
    auth.route();
    kptest::jobd_standin jobd;
    jobd.serve_rpc();
    jobd.route();
    bqp_job_st *j = bqp_job_st_new();
    j->server = strdup("127.0.0.1");
    j->client = strdup("client1");
    j->type = BQP_JOB_RECOVER;
    j->ssid_str = strdup("a1b2");
    j->ssname = strdup("vm:1:vc");
    j->source_host = strdup("origin");
    j->start_time = 1700000000;
    errinfo *err = bqp_create_job(j);
    ASSERT_EQ(err, nullptr) << err->text;
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(t->jobid, 5001u);
    ASSERT_NE(t->ssnchn, nullptr);
    EXPECT_TRUE(logged("bqp_create_job: job created successfully. Parent jobid = 0, child jobid = 5001"));

    // the backup statistics go on the same channel
    bqp_backup_st *b = bqp_backup_st_new();
    b->client = strdup("client1");
    kpui_t id;
    kpui_create(&id, KPUI_TYPE_SAVESET, 9);
    kpui_to_string(&id, b->ssid_str, 1);
    bqp_send_backup_stats(b, BQP_JOB_SUCCEEDED, 0);
    bqp_send_backup_stats(b, BQP_JOB_SUCCEEDED, 1);
    EXPECT_EQ(bqp_get_stats_attrs(), nullptr) << "sent statistics are cleared";
    b->pfn_free(b);

    j->status = BQP_JOB_FAILED;
    j->files = 3;
    err = bqp_terminate_job(j);
    EXPECT_EQ(err, nullptr) << (err ? err->text : "");
    EXPECT_EQ(t->ssnchn, nullptr);
    EXPECT_EQ(t->jobid, 0u);
    ASSERT_TRUE(jobd.wait_closed(1));
    std::string all;
    for (auto &s : jobd.seen())
        for (auto &f : s.f)
            all += f + "\n";
    for (const char *want : {"BQ Client name/id", "source host", "destination host", "origin",
                             "Success status", "completion status", "failed", "number of files"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
    EXPECT_EQ(jobd.of(330).size(), 1u) << "one statistics message";
    j->pfn_free(j);
}

TEST_F(BqpPeers, ResourcesOfTheServer)
{
    kptest::resdb_standin db;
    db.route();
    db.add({{"type", {"BXR Dovrel"}}, {"name", {"zq1.example"}}, {"FC hostname", {"zfc1"}}});
    db.add({{"type", {"BXR client"}},
            {"name", {"filer"}},
            {"ndmp", {"Yes"}},
            {"application information", {"HIST=y", "UPDATE=y", "DIRECT=y"}}});
    db.add({{"type", {"BXR client"}}, {"name", {"plain"}}});
    bqp_set_server("localhost");
    struct {
        const char *fc;
        const char *want; // null: none found
    } hosts[] = {{"zfc1", "zq1.example"}, {"zfc2", nullptr}};
    for (auto &h : hosts) {
        char *ip = nullptr;
        errinfo *err = bqp_get_zqhostname_from_zqfchost(h.fc, &ip);
        ASSERT_EQ(err, nullptr) << err->text;
        if (h.want != nullptr)
            EXPECT_STREQ(ip, h.want);
        else
            EXPECT_EQ(ip, nullptr);
        free(ip);
    }
    struct {
        const char *client;
        const char *chain; // the value list's chain
    } clients[] = {{"filer", "DIRECT=y,UPDATE=y,HIST=y"}, {"plain", ""}, {"nobody", ""}};
    for (auto &c : clients) {
        bqp_ndmp_query_st q{"localhost", c.client, "dump"};
        bqp_value_list *v = bqp_value_list_new();
        errinfo *err = bqp_get_ndmp_app_info_helper(&q, v);
        ASSERT_EQ(err, nullptr) << err->text;
        std::string chain;
        for (const bqp_value *x = v->values; x != nullptr; x = x->next)
            chain += std::string(chain.empty() ? "" : ",") + x->value;
        EXPECT_EQ(chain, c.chain) << c.client;
        v->pfn_free(v);
    }
    EXPECT_TRUE(logged("Application Info entry: UPDATE=y"));
    db.fail_next(RAPPROC_GETIDS, 35012);
    char *ip = nullptr;
    errinfo *err = bqp_get_zqhostname_from_zqfchost("zfc1", &ip);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 35012);
    err_free(err);
}

using BqpClones = mmdbtest::StandinTest;

TEST_F(BqpClones, ClonesOfASaveSet)
{
    bqp_fill_text_tables();
    ss_t *s = mmdbtest::mkss(1, "client1", "/data", 1700000000);
    s->ss_clones.ss_clones_len = 2;
    s->ss_clones.ss_clones_val = (ssclone_t *)calloc(2, sizeof(ssclone_t));
    s->ss_clones.ss_clones_val[0].ssc_cloneid = 1700000001;
    s->ss_clones.ss_clones_val[1].ssc_cloneid = 1700000002;
    add(s);
    add(mmdbtest::mkss(2, "client1", "/none", 1700000000));
    struct {
        uint32_t ss;
        int64_t clone;
        int code;  // error code, 0 for none
        int valid; // the flag afterwards
    } cases[] = {{1, 1700000002, 0, 1}, {1, 5, 0, 0}, {3, 1700000001, 55001, 0}};
    for (auto &c : cases) {
        int valid = 7;
        errinfo *err = bqp_check_cloneid(nullptr, c.clone, &valid, mmdbtest::sid(c.ss));
        EXPECT_EQ(err != nullptr ? err->code : 0, c.code) << c.ss << "/" << c.clone;
        if (err != nullptr) {
            EXPECT_STREQ(err->text, "failed, couldn't get cloneid from ssid because ss == NULL");
            err_free(err);
        }
        EXPECT_EQ(valid, c.valid) << c.ss << "/" << c.clone;
    }
    struct {
        uint32_t ss;
        int64_t want;
        int code;
    } firsts[] = {{1, 1700000001, 0}, {2, 0, 0}, {3, 0, 55001}};
    for (auto &f : firsts) {
        int64_t clone = 99;
        errinfo *err = bqp_get_first_cloneid_from_ssid(&clone, mmdbtest::sid(f.ss));
        EXPECT_EQ(err != nullptr ? err->code : 0, f.code) << f.ss;
        err_free(err);
        EXPECT_EQ(clone, f.want) << f.ss;
    }
}

} // namespace
