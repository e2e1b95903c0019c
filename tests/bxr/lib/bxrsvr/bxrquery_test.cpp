// Server queries and client administration: the version text parser (a
// table), the local agent's and server's resource databases on stand-ins
// (version, installed products, client information, valid clients by name
// or alias, client OS, the server name, restricted-data-zone values), the
// server procedures on the daemon stand-in (data-zone key with a configured
// coding key, status, zones, purge and merge, a user's privileges,
// refusals), and the calls
// without a connection or server.
#include "bxr/lib/bxrsvr/bxrquery.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_hostos.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

using kptest::no_session_key;

TEST(BxrVersionText, Parse)
{
    struct {
        const char *text;
        int major, minor, third, fourth, build;
    } cases[] = {
        {"19.9.0.1.Build.45", 19, 9, 0, 1, 45},
        {"19.9.Build.45", 19, 9, 0, 0, 45},
        {"19.9.2.Build.45", 19, 9, 2, 0, 45},
        {"19.9.2.7", 19, 9, 2, 7, 0},
        {"Brellix agent 19.4.0.3.Build.12 linux", 19, 4, 0, 3, 12}, // the third word of four
        {"release-19 sp 2", 19, 2, 0, 0, 0},                        // the digit scan
        {"rel 7-3.Build.9", 7, 3, 0, 0, 9},                         // digits before ".Build.", build kept
        {"no digits", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        bxr_version v;
        memset(&v, 0x55, sizeof v);
        bxr_parse_version(c.text, &v);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.third, c.third);
        EXPECT_EQ(v.fourth, c.fourth);
        EXPECT_EQ(v.build, c.build);
    }
}

using kptest::resdb_standin;

struct BxrQueryDb : ::testing::Test {
    std::unique_ptr<resdb_standin> agent; // the authentication service and the local agent database
    std::unique_ptr<resdb_standin> db;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new resdb_standin(390113, 1));
        agent->route();
        db.reset(new resdb_standin());
        db->route();
        agent->add({{"type", {"BXRLA"}},
                    {"Brellix version", {"19.9.0.1.Build.45"}},
                    {"installed products", {"client", "server"}},
                    {"client OS type", {"Linux"}}});
        db->add({{"type", {"BXR"}}, {"name", {"srv1"}}});
        db->add({{"type", {"BXR client"}}, {"name", {"alpha"}}, {"client OS type", {"Linux"}}});
        db->add({{"type", {"BXR client"}},
                 {"name", {"beta"}},
                 {"aliases", {"beta-alias"}},
                 {"client OS type", {"Windows"}}});
        db->add({{"type", {"BXR restricted data zone"}}, {"name", {"rdz1"}}, {"clients", {"Alpha"}}});
    }
    void TearDown() override
    {
        Svcdb_cleanup();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(BxrQueryDb, LocalAgentAnswers)
{
    bxr_version v;
    errinfo *e = bxr_get_version("localhost", &v);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(v.major, 19);
    EXPECT_EQ(v.fourth, 1);
    EXPECT_EQ(v.build, 45);
    EXPECT_EQ(v.os_type, get_client_os_type("Linux"));

    attr *p = nullptr;
    e = bxr_get_installed_products("localhost", &p);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "installed products");
    ASSERT_NE(p->values, nullptr);
    EXPECT_STREQ(p->values->text, "client");
    attrlist_free(p);

    attrlist info = nullptr;
    ASSERT_EQ(bxr_get_clientinfo("localhost", &info), nullptr);
    EXPECT_STREQ(attrlist_getvalue(info, "client OS type"), "Linux");
    EXPECT_STREQ(attrlist_getvalue(info, "type"), "BXRLA");
    attrlist_free(info);

    e = bxr_get_installed_products("localhost", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 92997);
    err_free(e);
}

TEST_F(BxrQueryDb, LocalAgentWithoutAVersion)
{
    db.reset(); // one stand-in at a time
    agent.reset();
    agent.reset(new resdb_standin(390113, 1));
    agent->route();
    bxr_version v;
    errinfo *e = bxr_get_version("localhost", &v);
    ASSERT_NE(e, nullptr); // no resource at all
    err_free(e);
    attrlist info = nullptr;
    e = bxr_get_clientinfo("localhost", &info);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 92143);
    err_free(e);
    agent->add({{"type", {"BXRLA"}}, {"name", {"x"}}});
    e = bxr_get_version("localhost", &v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 103402);
    EXPECT_EQ(e->code, 35012);
    err_free(e);
    attr *p = nullptr;
    e = bxr_get_installed_products("localhost", &p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 92141);
    err_free(e);
}

TEST_F(BxrQueryDb, ServerResources)
{
    struct {
        const char *host;
        int valid;
        const char *os;
    } cases[] = {
        {"alpha", 1, "Linux"},
        {"beta-alias", 1, "Windows"}, // found by alias only
        {"gamma", 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(bxr_is_valid_client("localhost", c.host), c.valid);
        char *os = nullptr;
        EXPECT_EQ(bxr_get_client_os("localhost", c.host, &os), c.os != nullptr);
        if (c.os != nullptr) {
            EXPECT_STREQ(os, c.os);
        }
        free(os);
    }
    EXPECT_EQ(bxr_is_valid_client(nullptr, "alpha"), 0);
    EXPECT_EQ(bxr_get_client_os("localhost", "alpha", nullptr), 0);

    resdb *h = nullptr;
    ASSERT_EQ(bxr_resdb_net("localhost", &h), nullptr);
    char buf[64];
    EXPECT_EQ(bxr_get_resdb_server(h, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "srv1");
    EXPECT_EQ(bxr_get_resdb_server(h, nullptr, 0), -1);
    resdb_close(&h);
}

TEST_F(BxrQueryDb, RestrictedDataZoneValues)
{
    auto clients = [this]() {
        resdb *h = nullptr;
        EXPECT_EQ(bxr_resdb_net("localhost", &h), nullptr);
        attrlist q = attrlist_build("type", "BXR restricted data zone", nullptr, nullptr);
        reslist *l = nullptr;
        EXPECT_EQ(resdb_query(h, q, nullptr, 1, &l), nullptr);
        attrlist_free(q);
        std::string out;
        attr *a = l ? attrlist_find(l->rl_attrs, "clients") : nullptr;
        for (val *v = a ? a->values : nullptr; v; v = v->next)
            out += std::string(out.empty() ? "" : ",") + v->text;
        reslist_free(l);
        resdb_close(&h);
        return out;
    };
    ASSERT_EQ(add_res_to_rdz("localhost", "rdz1", "clients", "alpha"), nullptr); // present in another case
    EXPECT_EQ(clients(), "Alpha");
    ASSERT_EQ(add_res_to_rdz("localhost", "rdz1", "clients", "beta"), nullptr);
    EXPECT_EQ(clients(), "Alpha,beta");
    ASSERT_EQ(add_res_to_rdz("localhost", "rdz1", "no such attribute", "x"), nullptr); // unchanged
    EXPECT_EQ(clients(), "Alpha,beta");
    errinfo *e = add_res_to_rdz("localhost", "rdz9", "clients", "x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 123456);
    err_free(e);
}

// ---- the server procedures ----

using kptest::unix_table;

struct BxrQuery : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
    }
    void TearDown() override
    {
        get_bxr_t_varp()->si_mode = 0;
        bxr_exit();
        RecoverServer = nullptr;
        set_global_auth_methods(nullptr);
        unsetenv(BXR_KEYS_FILE_ENV);
        bxr_key_settings_reset();
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    void connect()
    {
        errinfo *e = bxr_init("localhost");
        ASSERT_EQ(e, nullptr) << e->text;
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    kptest::tempdir dir;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

TEST_F(BxrQuery, DatazoneKeyWithAConfiguredCodingKey)
{
    unsigned char coding[BXR_DZKEY_LEN];
    std::string hex;
    for (int i = 0; i < BXR_DZKEY_LEN; i++) {
        coding[i] = (unsigned char)(0xa0 + i);
        char b[3];
        snprintf(b, sizeof b, "%02x", coding[i]);
        hex += b;
    }
    std::string file = dir.file("coding.keys");
    std::ofstream(file) << "DATAZONE_KEY_CODING_KEY=" << hex << "\n";
    chmod(file.c_str(), 0600);
    setenv(BXR_KEYS_FILE_ENV, file.c_str(), 1);
    bxr_key_settings_reset();
    std::string plain = "0123456789abcdef0123456789ABCDEF";
    bxrd.dzkey = plain;
    krzm_encode_ocred(&bxrd.dzkey[0], BXR_DZKEY_LEN, coding);
    ASSERT_NE(bxrd.dzkey, plain);

    // No server of the thread: RecoverServer is used.
    char key[BXR_DZKEY_LEN];
    errinfo *e = bxr_datazone_key(key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 82941);
    err_free(e);
    RecoverServer = (char *)"localhost";
    e = bxr_datazone_key(key);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(std::string(key, BXR_DZKEY_LEN), plain);
    bxrd.fail = true;
    e = bxr_datazone_key(key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 98100);
    err_free(e);
}

TEST_F(BxrQuery, StatusZonesPurgeAndMerge)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    bxr_res_stat_request_t req;
    memset(&req, 0, sizeof req);
    req.type = 3;
    attrlist out = nullptr;
    errinfo *e = bxr_status_info(&req, &out);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(bxrd.status_type, 3u);
    EXPECT_STREQ(attrlist_getvalue(out, "sessions"), "3");
    attrlist_free(out);
    e = bxr_status_info(nullptr, &out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 72698);
    err_free(e);

    rdzinfo z;
    ASSERT_EQ(bxr_get_rdz_info(&z), nullptr);
    EXPECT_TRUE(z.flag);
    ASSERT_NE(z.vals, nullptr);
    EXPECT_STREQ(z.vals->text, "zone-a");
    vallist_free(z.vals);

    attrlist sel = attrlist_build("rdz", "zone-a", nullptr, nullptr);
    ASSERT_EQ(bxr_valid_rdz_selection(sel, 1), nullptr);
    attrlist_free(sel);
    EXPECT_EQ(bxrd.admin, std::vector<std::string>{"rdz"});

    ASSERT_EQ(bxr_purge_client("old-host"), nullptr);
    EXPECT_EQ(bxrd.admin, std::vector<std::string>{"old-host"});
    vallist others = vallist_build("b1", "b2", nullptr);
    ASSERT_EQ(bxr_merge_clients("a", others, "c"), nullptr);
    EXPECT_EQ(bxrd.admin, (std::vector<std::string>{"a", "b1", "b2", "c"}));

    // Refusals: a copy of the server's error.
    bxrd.fail = true;
    for (errinfo *f : {bxr_get_rdz_info(&z), bxr_status_info(&req, &out), bxr_purge_client("x"),
                       bxr_merge_clients("a", others, "c"), bxr_valid_rdz_selection(nullptr, 0)}) {
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->code, 98100);
        err_free(f);
    }
    vallist_free(others);
}

// Procedure 18: the identity goes to the server and its privileges come back;
// without a handle of its own the thread makes one to "localhost" and keeps
// it; a refused call is the call's error and hands nothing out.
TEST_F(BxrQuery, UserPrivilegesOfAnIdentity)
{
    krzmauth_parms p;
    memset(&p, 0, sizeof p);
    p.user = (char *)"operator";
    for (bool given : {false, true}) {
        SCOPED_TRACE(given);
        ASSERT_EQ(given, get_bxr_t_varp()->bxr_clnt != nullptr);
        attrlist out = nullptr;
        errinfo *e = bxr_retrieve_user_privs(given ? get_bxr_t_varp()->bxr_clnt : nullptr, &p, &out);
        ASSERT_EQ(e, nullptr) << e->text;
        ASSERT_NE(get_bxr_t_varp()->bxr_clnt, nullptr) << "the handle made is kept";
        EXPECT_EQ(bxrd.privs_user, "operator");
        attr *a = attrlist_find(out, "privileges");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->values, nullptr);
        EXPECT_STREQ(a->values->text, "Monitor BXR");
        ASSERT_NE(a->values->next, nullptr);
        EXPECT_STREQ(a->values->next->text, "Recover Local Data");
        attrlist_free(out);
    }
    bxrd.fail = true;
    attrlist out = nullptr;
    errinfo *e = bxr_retrieve_user_privs(nullptr, nullptr, &out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bxrd.privs_user, "<none>");
    EXPECT_EQ(out, nullptr);
    err_free(e);
}

TEST_F(BxrQuery, CallsWithoutAConnection)
{
    bxr_res_stat_request_t req;
    memset(&req, 0, sizeof req);
    attrlist out = nullptr;
    rdzinfo z;
    for (int si = 0; si < 2; si++) {
        SCOPED_TRACE(si);
        get_bxr_t_varp()->si_mode = si;
        // Server-independent mode: purge and merge still need a handle; never a null dereference.
        std::vector<errinfo *> errs = {bxr_get_rdz_info(&z), bxr_valid_rdz_selection(nullptr, 0),
                                       bxr_purge_client("x"), bxr_merge_clients("a", nullptr, "c")};
        if (!si) errs.push_back(bxr_status_info(&req, &out));
        for (errinfo *e : errs) {
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->text, "No current connection");
            err_free(e);
        }
    }
    // Server-independent: these succeed at once or report false.
    bxr_version v;
    EXPECT_EQ(bxr_get_version("x", &v), nullptr);
    EXPECT_EQ(bxr_status_info(&req, &out), nullptr);
    char key[BXR_DZKEY_LEN];
    EXPECT_EQ(bxr_datazone_key(key), nullptr);
    EXPECT_EQ(bxr_is_valid_client("s", "h"), 0);
    char buf[8];
    EXPECT_EQ(bxr_get_resdb_server(nullptr, buf, sizeof buf), -1);
}

} // namespace
