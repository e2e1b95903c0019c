// Server-independent credentials against two stand-in appliances and a
// credential store of the real store library: one table of runs over the
// primary and secondary system (passwords per user and per system from the
// store, a wrong password, a node that is not there, a device path the user
// may not use, failover with and without a secondary system, a store without
// the password, a run that brings its own password), then the further users:
// the virtual-disk user that shares the appliance user's password and the
// data-management user's required attributes.
#include "bxr/lib/storage/zqsi.h"
#include "tests/bxr/lib/storage/zqsi_standin.h"

#include <functional>

namespace
{

using kptest::cleared;
using kptest::obscured;
using kptest::si_msgnum;

struct zqsicred : kptest::sistandin {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::sistandin::SetUp());
        ASSERT_NO_FATAL_FAILURE(users("zq1", "backup", "pw1"));
        ASSERT_NO_FATAL_FAILURE(users("zq2", "backup", "pw2"));
        // One user, one password per system.
        secret("backup@zq1", "pw1");
        secret("backup@zq2", "pw2");
        set("BXR_DFA_SI_ZQ_KEYCOFFER_PATH", store);
        set("BXR_DFA_SI_ZQ_HOST", "zq1");
        set("BXR_DFA_SI_ZQ_USER", "backup");
        set("BXR_DFA_SI_DEVICE_PATH", "/su1");
        set("BXR_ENABLE_FC", "False");
        set("TMOR_PLOVX_RESTORE_SG", "sg-primary");
        set("TMOR_PLOVX_RESTORE_SG_SECONDARY", "sg-secondary");
    }
    void secondary()
    {
        set("DEVICE_HOST_SECONDARY", "zq2");
        set("QUORALINK_USER_SECONDARY", "backup");
        set("DEVICE_PATH_SECONDARY", "/su1");
    }
};

TEST_F(zqsicred, RunsFindTheirPasswordsAndFailOverToTheSecondarySystem)
{
    struct {
        const char *name;
        std::function<void(zqsicred *)> change;
        int failover;
        int msg;              // 0: success, -1: the appliance library's failure
        const char *host;     // BXR_DFA_SI_ZQ_HOST after the run
        const char *switched; // QUORALINK_FAILOVER after the run
        const char *password; // the clear BXR_DFA_SI_ZQ_PASSWORD after the run
    } cases[] = {
        {"the primary's password from the store", [](zqsicred *) {}, 1, 0, "zq1", "False", "pw1"},
        {"a password the run brings, the store never opened",
         [](zqsicred *t) {
             t->set("BXR_DFA_SI_ZQ_PASSWORD", obscured("pw1"));
             t->set("BXR_DFA_SI_ZQ_KEYCOFFER_PATH", t->dir.file("nostore"));
         },
         0, 0, "zq1", "False", "pw1"},
        {"a wrong password without failover",
         [](zqsicred *t) { t->set("BXR_DFA_SI_ZQ_PASSWORD", obscured("nope")); }, 0, -1, "zq1", "False",
         "nope"},
        {"a node that is not there, failover to the secondary's own password",
         [](zqsicred *t) {
             t->set("BXR_DFA_SI_ZQ_HOST", "zq9");
             t->secret("backup@zq9", "pw9");
             t->secondary();
         },
         1, 0, "zq2", "True", "pw2"},
        {"a device path the user may not use, failover",
         [](zqsicred *t) {
             t->set("BXR_DFA_SI_DEVICE_PATH", "/su9");
             t->secondary();
         },
         1, 0, "zq2", "True", "pw2"},
        {"a node that is not there, no secondary system",
         [](zqsicred *t) {
             t->set("BXR_DFA_SI_ZQ_HOST", "zq9");
             t->secret("backup@zq9", "pw9");
         },
         1, -1, "zq9", "False", "pw9"},
        {"a node that is not there, failover not allowed",
         [](zqsicred *t) {
             t->set("BXR_DFA_SI_ZQ_HOST", "zq9");
             t->secret("backup@zq9", "pw9");
             t->secondary();
         },
         0, -1, "zq9", "False", "pw9"},
        {"both systems unreachable",
         [](zqsicred *t) {
             t->set("BXR_DFA_SI_DEVICE_PATH", "/su9");
             t->secondary();
             t->set("DEVICE_PATH_SECONDARY", "/su9");
         },
         1, -1, "zq1", "False", "pw1"},
        {"a store without the password", [](zqsicred *t) { t->set("BXR_DFA_SI_ZQ_USER", "nobody"); }, 1,
         102195, "zq1", "False", "<none>"},
        {"no device path", [](zqsicred *t) { attr_delete(&t->run, "BXR_DFA_SI_DEVICE_PATH"); }, 1, 161508,
         "zq1", "False", "<none>"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        attrlist saved = attrlist_dup(run);
        c.change(this);
        attrlist conn = nullptr;
        std::string text;
        int got = si_msgnum(zq_check_init_connection(&run, c.failover, &conn), &text);
        if (c.msg == -1)
            EXPECT_NE(got, 0);
        else
            EXPECT_EQ(got, c.msg) << text;
        EXPECT_EQ(value("BXR_DFA_SI_ZQ_HOST"), c.host);
        EXPECT_EQ(value("QUORALINK_FAILOVER"), c.switched);
        EXPECT_EQ(cleared(attrlist_getvalue(run, "BXR_DFA_SI_ZQ_PASSWORD")), c.password);
        if (got == 0) {
            EXPECT_STREQ(attrlist_getvalue(conn, "hosts"), c.host)
                << "the list is the system's that answered";
            EXPECT_EQ(value("BSM_SNAP_SG"), strcmp(c.switched, "True") == 0 ? "sg-secondary" : "sg-primary");
        } else {
            EXPECT_EQ(conn, nullptr);
        }
        if (strcmp(c.switched, "True") == 0) {
            EXPECT_EQ(value("BXR_ENABLE_FC"), "False") << "the secondary's empty fibre-channel switch";
            EXPECT_EQ(value("BXR_DFA_SI_DEVICE_PATH"), value("DEVICE_PATH_SECONDARY"));
        }
        EXPECT_EQ(bq_zqcl_get_instance(), -1) << "the library is unloaded again";
        attrlist_free(conn);
        attrlist_free(run);
        run = saved;
    }
}

TEST_F(zqsicred, StoreLookUpsNameWhatIsMissing)
{
    std::string text;
    struct {
        const char *drop;
        int secondary, kind, msg;
        const char *word;
    } cases[] = {
        {"BXR_DFA_SI_ZQ_HOST", 0, 1, 161507, "[PRIMARY_SYSTEM]"},
        {"QUORALINK_USER_SECONDARY", 1, 1, 161509, "[SECONDARY_SYSTEM]"},
        {"BXR_DFA_SI_ZQ_VDISK_USER", 0, 2, 161510, "[PRIMARY_SYSTEM]"},
        {"BXR_DFA_SI_RWL_USER", 1, 3, 143319, "BXR_DFA_SI_RWL_USER"},
        {"TVX_TENANT", 0, 7, 143319, "TVX_TENANT"},
        {"CERT_TYPE", 0, 8, 143319, "CERT_TYPE"},
    };
    secondary();
    set("BXR_DFA_SI_ZQ_VDISK_USER", "vuser");
    set("BXR_DFA_SI_RWL_MGMT_HOST", "rwl1");
    set("BXR_DFA_SI_RWL_USER", "ruser");
    set("TVX_HOST", "tvx1");
    set("TVX_USER", "tuser");
    set("TVX_TENANT", "t1");
    set("CERT_HOST", "c1");
    set("CERT_TYPE", "pem");
    for (auto &c : cases) {
        SCOPED_TRACE(c.drop);
        attrlist saved = attrlist_dup(run);
        attr_delete(&run, c.drop);
        EXPECT_EQ(si_msgnum(zq_get_password_from_keycoffer(&run, c.secondary, c.kind), &text), c.msg);
        EXPECT_NE(text.find(c.word), std::string::npos) << text;
        attrlist_free(run);
        run = saved;
    }
    // Without their hosts, kinds 7 and 8 have nothing to look up.
    attr_delete(&run, "TVX_HOST");
    attr_delete(&run, "CERT_HOST");
    EXPECT_EQ(si_msgnum(zq_get_password_from_keycoffer(&run, 0, 7)), 0);
    EXPECT_EQ(si_msgnum(zq_get_password_from_keycoffer(&run, 0, 8)), 0);
    EXPECT_EQ(value("TVX_PASSWORD"), "<none>");
    attrlist none = nullptr;
    EXPECT_EQ(si_msgnum(zq_get_password_from_keycoffer(&none, 0, 1)), 116367);
    EXPECT_EQ(si_msgnum(get_si_attrlist_and_pwd_for_user(&run, nullptr, 0, 1)), 143318);
}

TEST_F(zqsicred, FurtherUsersJoinTheConnectionList)
{
    // The virtual-disk user is the appliance user: its password, with no store to ask.
    set("BXR_DFA_SI_ZQ_VDISK_USER", "backup");
    set("BXR_DFA_SI_ZQ_VDISK_POOLNAME", "pool1");
    attrlist conn = nullptr;
    int ok = 0;
    ASSERT_EQ(si_msgnum(zq_check_init_connection_multiple_zq_users(&run, 1, &conn, &ok)), 0);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cleared(attrlist_getvalue(conn, "zq vdisk password")), "pw1");
    EXPECT_STREQ(attrlist_getvalue(conn, "zq vdisk pool"), "pool1");
    EXPECT_STREQ(attrlist_getvalue(conn, "hosts"), "zq1");
    attrlist_free(conn);
    conn = nullptr;

    // Another virtual-disk user and a data-management user each find their own password.
    secret("vuser@zq1", "vpw");
    secret("tuser@tvx1@t1", "tpw");
    set("BXR_DFA_SI_ZQ_VDISK_USER", "vuser");
    attr_delete(&run, "BXR_DFA_SI_ZQ_VDISK_PASSWORD");
    set("TVX_HOST", "tvx1");
    set("TVX_USER", "tuser");
    set("TVX_TENANT", "t1");
    ASSERT_EQ(si_msgnum(zq_check_init_connection_multiple_zq_users(&run, 1, &conn, &ok)), 0);
    EXPECT_EQ(cleared(attrlist_getvalue(conn, "zq vdisk password")), "vpw");
    EXPECT_EQ(cleared(attrlist_getvalue(conn, "tvx password")), "tpw");
    EXPECT_STREQ(attrlist_getvalue(conn, "tvx tenant"), "t1");
    attrlist_free(conn);
    conn = nullptr;

    // A data-management user without its tenant fails the run; the appliance check still succeeded.
    attr_delete(&run, "TVX_TENANT");
    std::string text;
    EXPECT_EQ(si_msgnum(zq_check_init_connection_multiple_zq_users(&run, 1, &conn, &ok), &text), 143319);
    EXPECT_NE(text.find("TVX_TENANT"), std::string::npos) << text;
    EXPECT_EQ(ok, 1);
    attrlist_free(conn);
    conn = nullptr;

    // Without a virtual-disk user, or a data-management server, nothing further is built.
    attr_delete(&run, "BXR_DFA_SI_ZQ_VDISK_USER");
    attr_delete(&run, "TVX_HOST");
    ASSERT_EQ(si_msgnum(get_si_attrlist_and_pwd_for_user(&run, &conn, 0, 2)), 0);
    ASSERT_EQ(si_msgnum(get_si_attrlist_and_pwd_for_user(&run, &conn, 0, 7)), 0);
    EXPECT_EQ(conn, nullptr);

    // An appliance that cannot be reached ends the run before the further users.
    set("BXR_DFA_SI_ZQ_HOST", "zq9");
    secret("backup@zq9", "pw9");
    EXPECT_NE(si_msgnum(zq_check_init_connection_multiple_zq_users(&run, 0, &conn, &ok)), 0);
    EXPECT_EQ(ok, 0);
    attrlist_free(conn);
}

} // namespace
