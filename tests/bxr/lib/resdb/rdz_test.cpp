// Restricted data zones and privileges: the zone rules as tables, and the
// questions answered from a resource-database stand-in (a member's zone,
// the zone switch of the server, user-group privileges, the pre-7
// administrator check).
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/rdz.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/restype/reqauth.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string.h>
#include <thread>
#include <unistd.h>

namespace
{

// Installed by RdzDb::SetUp as the source of session keys. It answers with an error whatever it is
// asked, so the fixture needs no key daemon.
errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

// A missing error or missing message becomes "", in which find() gives npos. An unexpected success
// therefore fails the expectation instead of dereferencing null. The error is only read, not
// released.
std::string text(errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// The caller identity handed to the privilege functions. It takes over attrs and frees whatever
// p.attrs points at when it ends, including values that a function added through &u.p. Keep it a
// local that is not copied, since each copy would free the same list. The name is borrowed.
struct user {
    krzmauth_parms p;
    user(const char *name, attrlist attrs)
    {
        memset(&p, 0, sizeof p);
        p.user = const_cast<char *>(name);
        p.host = const_cast<char *>("h1");
        p.attrs = attrs;
    }
    ~user() { attrlist_free(p.attrs); }
};

TEST(Rdz, ZoneRules)
{
    // Case counts here: "Zone" and "zone" differ. The check by rdz_access_valid further down is
    // looser and lets "Z1" pass for "z1".
    EXPECT_EQ(rdz_can_access_item("Zone", "zone"), 0);
    EXPECT_EQ(rdz_can_access_item("zone", "zone"), 1);
    // The empty name is not symmetric: as the second argument it admits, as the first one against
    // a named zone it is refused.
    EXPECT_EQ(rdz_can_access_item("zone", ""), 1);
    EXPECT_EQ(rdz_can_access_item("", "zone"), 0);
    EXPECT_STREQ(get_rdz_selection_type("clone pool"), "pool");
    EXPECT_STREQ(get_rdz_selection_type("BXR Storage Node"), "storage node");
    EXPECT_EQ(get_rdz_selection_type("bxr client"), nullptr);

    // A device listed by two zones: the first decides.
    reslist *zones = nullptr;
    for (const char *z : {"z1", "z2"}) {
        resource r{attrlist_build("name", z, nullptr, "device", "d1", nullptr, nullptr), {}};
        reslist_add(&zones, &r);
    }
    EXPECT_EQ(rdz_can_access_res(zones, "z1", "device", "d1"), 1);
    EXPECT_EQ(rdz_can_access_res(zones, "z2", "device", "d1"), 0);
    // A caller without a zone is refused a device that some zone lists. The next line shows the
    // opposite case: d9 is in no zone's list, so even z2 may use it.
    EXPECT_EQ(rdz_can_access_res(zones, nullptr, "device", "d1"), 0);
    EXPECT_EQ(rdz_can_access_res(zones, "z2", "device", "d9"), 1);
    reslist_free(zones);

    vallist mine = vallist_build("z1", "z2", nullptr);
    // Both infos share one list, which is why it is freed once, at the end. With the flag at 1
    // only the first zone, z1, is accepted; with 0 each listed zone is, and an unlisted z3 gets a
    // different message from a forbidden z2.
    rdz_user_info restricted{1, mine}, open{0, mine};
    EXPECT_EQ(rdz_access_valid("Z1", &restricted), nullptr);
    EXPECT_NE(text(rdz_access_valid("z2", &restricted)).find("because you are in Restricted Data Zone 'z1'"),
              std::string::npos);
    EXPECT_EQ(rdz_access_valid("z2", &open), nullptr);
    EXPECT_NE(text(rdz_access_valid("z3", &open)).find("Check that the Restricted Data Zone 'z3' exists"),
              std::string::npos);
    EXPECT_EQ(rdz_access_valid(nullptr, &open), nullptr);
    vallist_free(mine);
}

// Zone lookup for set_get_res_rdz_handler. The zone goes back as a heap string, and null means
// that the resource is in no zone.
char *zone_of_client(const char *type, attrlist)
{
    return type != nullptr && strcmp(type, "BXR client") == 0 ? strdup("z1") : nullptr;
}

TEST(Rdz, UserPrivilegesAndRemoteAccess)
{
    // Each attribute is a name, its values and a nullptr, and one more nullptr ends the list.
    // Leaving one out would turn the next attribute's name into a value of the one before.
    user u("alice",
           attrlist_build("privileges", "Operate Devices", nullptr, "restricted privileges",
                          "Monitor Brellix", "Remote Access All Clients", nullptr, "restricted clients", "c1",
                          nullptr, "rdz name", "z1", nullptr, "remote access", "c2", nullptr, nullptr));
    EXPECT_EQ(user_has_privilege(&u.p, "Operate Devices", nullptr), 1);
    EXPECT_EQ(user_has_privilege(nullptr, "Operate Devices", nullptr), 0);
    // "Monitor Brellix" is held only as a restricted privilege, so it counts for c1, which
    // "restricted clients" names, and not for c9.
    EXPECT_EQ(rdz_user_has_privilege(&u.p, "Monitor Brellix", "c1"), 1);
    EXPECT_EQ(rdz_user_has_privilege(&u.p, "Monitor Brellix", "c9"), 0);
    EXPECT_EQ(rdz_user_has_privilege(&u.p, nullptr, nullptr), 1);
    EXPECT_EQ(user_has_remote_access(&u.p, "c1"), 1); // through the zone
    EXPECT_EQ(user_has_remote_access(&u.p, "c2"), 1); // its own list
    EXPECT_EQ(user_has_remote_access(&u.p, "c3"), 0);
    EXPECT_EQ(user_has_remote_access(&u.p, nullptr), 0);

    // Through a zone: the handler answers the zone of a client, no zone for others.
    resdb fake{nullptr, nullptr};
    set_bxr_localdb(&fake);
    set_get_res_rdz_handler(zone_of_client);
    // The handler knows no zone for "BXR" nor for "BXR device", yet the first is refused and the
    // second admitted: without a zone, the type of the resource decides.
    struct {
        const char *type;
        int expect;
    } monitor[] = {{"BXR client", 1}, {"BXR", 0}, {"BXR device", 1}, {nullptr, 0}};
    for (const auto &m : monitor) {
        attrlist res = m.type ? attrlist_build("type", m.type, nullptr, nullptr) : nullptr;
        EXPECT_EQ(user_has_privilege(&u.p, "Monitor Brellix", res), m.expect)
            << (m.type ? m.type : "no type");
        attrlist_free(res);
    }
    // The handler and the local database are global, and fake lives on this stack. Both must be
    // unset before the test returns, or later tests would reach a dead object.
    set_get_res_rdz_handler(nullptr);
    set_bxr_localdb(nullptr);

    // Keep this last, because it changes u: the two restricted privileges join the one plain
    // privilege, which makes the 3 values counted below. After that the refusals checked above
    // need not hold.
    EXPECT_EQ(add_rdz_privileges_to_user(&u.p), 1);
    vallist p = get_rdz_privileges(&u.p);
    EXPECT_EQ(vallist_count(p), 2);
    vallist_free(p);
    EXPECT_EQ(vallist_count(attrlist_find(u.p.attrs, "privileges")->values), 3);
}

struct RdzDb : ::testing::Test {
    std::unique_ptr<kptest::resdb_standin> agent, db;
    resdb *h = nullptr;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_authinit(nullptr, nullptr, 7, nullptr);
        agent.reset(new kptest::resdb_standin(390113, 1));
        agent->route();
        db.reset(new kptest::resdb_standin());
        db->route();
        db->add({{"type", {"BXR"}}, {"administrator", {""}}, {"rdz switch", {"yes"}}});
        db->add({{"type", {"BXR restricted data zone"}}, {"name", {"z1"}}, {"client", {"c1", "c2"}}});
        db->add({{"type", {"BXR usergroup"}},
                 {"name", {"Administrators"}},
                 {"users", {"bob"}},
                 {"privileges", {"All"}}});
        db->add({{"type", {"BXR usergroup"}},
                 {"name", {"Operators"}},
                 {"users", {"alice"}},
                 {"privileges", {"Monitor", "Backup"}}});
        // Must stay after bob's group of the same name: the test needs alice to be in the second
        // "Administrators" and not in the first.
        db->add({{"type", {"BXR usergroup"}}, {"name", {"Administrators"}}, {"users", {"alice"}}});
        ASSERT_EQ(bxr_resdb_net("localhost", &h), nullptr);
    }
    void TearDown() override
    {
        resdb_close(&h);
        Svcdb_cleanup();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(RdzDb, ZonesPrivilegesAndSwitches)
{
    char *z = find_rdz_for_res(h, "BXR client", "c2");
    EXPECT_STREQ(z, "z1");
    free(z);
    // A client in no zone and an unknown type both give "", not null, and that string has to be
    // freed as well.
    z = find_rdz_for_res(h, "BXR client", "c9");
    EXPECT_STREQ(z, "");
    free(z);
    z = find_rdz_for_res(h, "no kind", "c1");
    EXPECT_STREQ(z, "");
    free(z);

    // alice is in the second group named Administrators only: not an administrator.
    krzmauth_parms alice;
    memset(&alice, 0, sizeof alice);
    alice.user = const_cast<char *>("alice");
    alice.host = const_cast<char *>("elsewhere");
    attrlist out = nullptr;
    EXPECT_EQ(get_user_privileges(h, &alice, &out), 0);
    EXPECT_STREQ(attrlist_getvalue(out, "administrator"), "False");
    attr *privs = attrlist_find(out, "privileges");
    ASSERT_NE(privs, nullptr);
    // The group lists "Monitor" before "Backup", but the result starts with "Backup", so the order
    // of the group's values is not kept.
    EXPECT_STREQ(privs->values->text, "Backup");
    // Membership counts both of alice's groups, even the "Administrators" group that did not make
    // her an administrator.
    EXPECT_EQ(vallist_count(attrlist_find(out, "Member of")->values), 2);
    attrlist_free(out);

    EXPECT_NE(text(is_pre7_bqadmin(h)).find("privilege"), std::string::npos);
    // The BXR resource of the fixture has "rdz switch" set to "yes". "other switch" is an
    // attribute it lacks, which gives the other message.
    EXPECT_NE(text(rdz_check_support("localhost", "rdz switch")).find("enabled by a global admin"),
              std::string::npos);
    EXPECT_NE(text(rdz_check_support("localhost", "other switch")).find("incompatible"), std::string::npos);
}

TEST_F(RdzDb, RemoteAccessOfIndexesAndMatches)
{
    db->add({{"type", {"BXR client"}}, {"name", {"c3"}}, {"remote access", {"carol@*"}}});
    db->add({{"type", {"BXR client"}}, {"name", {"c4"}}});
    vallist ra = nullptr;
    vallist_add(&ra, "carol@*");
    struct {
        const char *user;
        vallist list;
        int want;
    } cases[] = {{"carol", ra, 1}, {"dave", ra, 0}, {"carol", nullptr, 0}};
    // The list passed in decides, not the stored client: c3 admits carol in the database, yet a
    // null list refuses her.
    for (const auto &c : cases) {
        user u(c.user, nullptr);
        EXPECT_EQ(bxr_index_access(&u.p, "c3", nullptr, c.list), c.want) << c.user;
    }
    vallist_free(ra);

    // The result and the added value are separate answers. For dave on c3 the result is 1 although
    // nothing is added, so 1 alone does not mean that the user was admitted. "h1" is the host that
    // the user struct sets.
    struct {
        const char *user, *client;
        int result;
        bool added;
    } matches[] = {{"carol", "c3", 1, true},  // admitted by the client's list
                   {"dave", "c3", 1, false},  // the client has a list, the user is not on it
                   {"carol", "c4", 0, false}, // no "remote access" values
                   {"carol", "c9", 0, false}, // no such client
                   {"carol", "h1", 1, true},  // the user's own host
                   {"carol", nullptr, 0, false}};
    for (const auto &m : matches) {
        SCOPED_TRACE(std::string(m.user) + " " + (m.client ? m.client : "(none)"));
        user u(m.user, nullptr);
        // Starts at a value no case expects, so a call that leaves it unset fails.
        int out = -1;
        add_remote_access_matches(h, m.client, &u.p, &out);
        EXPECT_EQ(out, m.result);
        attr *a = attrlist_find(u.p.attrs, "remote access");
        EXPECT_EQ(a != nullptr && a->values != nullptr && strcmp(a->values->text, m.client) == 0, m.added);
    }
}

TEST(Rdz, AuthenticateWithoutARequestIsTheCallingProcess)
{
    kptest::name_v6_loopback();
    // All outputs may be null. Below, the host buffer keeps its text because without a request
    // there is no remote caller to name.
    EXPECT_EQ(bxr_authenticate(nullptr, 0, nullptr, nullptr, nullptr), nullptr);
    krzmauth_parms *id = nullptr;
    char host[64] = "untouched";
    ASSERT_EQ(bxr_authenticate(host, sizeof host, &id, nullptr, nullptr), nullptr);
    ASSERT_NE(id, nullptr);
    EXPECT_NE(id->user, nullptr);
    EXPECT_STREQ(host, "untouched");
    krzmauth_parms_release(id);
}

// A server whose procedure 1 asks bxr_authenticate who called it.
struct authenticated {
    errinfo *err = nullptr;
    std::string host, user;
    bool identity = false;
};
// Filled on the server thread before the reply is sent and read by the test after the call
// returns. That order is what keeps the two threads apart; want_identity is set before the call
// for the same reason.
authenticated seen_call;
int want_identity = 1;

void who_called(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 1) {
        char host[64] = "";
        krzmauth_parms *id = nullptr;
        seen_call.err = bxr_authenticate(host, sizeof host, want_identity ? &id : nullptr, rq, nullptr);
        seen_call.host = host;
        seen_call.identity = id != nullptr;
        // The name is copied into a std::string because the identity it points into is released on
        // the next line.
        seen_call.user = id != nullptr && id->user != nullptr ? id->user : "";
        krzmauth_parms_release(id);
    }
    // The reply has to come last: once it arrives, the client side starts reading seen_call.
    __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
}

TEST(Rdz, AuthenticateARequestGivesItsCallerAndHost)
{
    kptest::name_v6_loopback();
    const uint32_t prog = 390506;
    volatile int stop = 0;
    int port = 0;
    std::promise<void> ready;
    std::thread server([&] {
        SVCXPRT *l = svctcp_create_listener(0);
        bool ok = l != nullptr && svc_register_and_auth(l, prog, 1, who_called, 0, 0);
        // A failed start is reported as -1, and the promise is fulfilled either way, so the test
        // cannot wait forever. The port is written before set_value, which makes it visible after
        // the wait.
        port = ok ? l->xp_port : -1;
        ready.set_value();
        if (ok) svctcp_run(&stop, 50);
        __krzm_svc_unregister(prog, 1);
        svc_release_state(get_rpc_t_varp());
    });
    ready.get_future().wait();
    ASSERT_GT(port, 0);
    for (int with_identity : {1, 0}) {
        SCOPED_TRACE(with_identity);
        want_identity = with_identity;
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        int sock = -1;
        CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, prog, 1, &sock, 0, 0);
        ASSERT_NE(c, nullptr);
        // The handle's own credentials are destroyed before they are replaced, since the
        // assignment would lose the only pointer to them.
        if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
        c->cl_auth = __krzm_authsys_create("caller-host", 0, 0, 0, nullptr);
        struct timeval tmo = {30, 0};
        EXPECT_EQ(CLNT_CALL(c, 1, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, tmo), RPC_SUCCESS);
        clnt_destroy_with_auth(&c);
        if (sock >= 0) close(sock);
        EXPECT_EQ(seen_call.err, nullptr)
            << (seen_call.err && seen_call.err->text ? seen_call.err->text : "");
        EXPECT_FALSE(seen_call.host.empty()) << "the transport names the caller's host";
        EXPECT_EQ(seen_call.identity, with_identity == 1);
        if (with_identity) {
            EXPECT_FALSE(seen_call.user.empty());
        }
        // The error is freed before the record is reset for the second round, because the reset
        // drops the pointer.
        err_free(seen_call.err);
        seen_call = authenticated();
    }
    // The server loop watches this variable; join would not return if it were still 0.
    stop = 1;
    server.join();
    rpc_lib_t_clean_afteruse();
}

} // namespace
