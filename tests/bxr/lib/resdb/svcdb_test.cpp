// Resource-database access against resource-database stand-ins on
// 127.0.0.1: the network handle's query, update and set, the thread's cached
// handle (reused, dropped after a failure, replaced for another server), the
// server's clients and privileges, the administrator list, and server
// discovery (this host first; nothing answering ends with this host, also
// after the local agent's list and a broadcast without answers).
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_inet.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/lib/resdb/resdb_standin.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kptest::resdb_standin;

namespace
{

errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

std::string names(vallist l)
{
    std::string out;
    for (val *v = l; v; v = v->next)
        out += std::string(out.empty() ? "" : ",") + v->text;
    return out;
}

struct Svcdb : ::testing::Test {
    std::unique_ptr<resdb_standin> db;
    std::unique_ptr<resdb_standin> agent; // the authentication service and the local agent database
    void SetUp() override
    {
        kptest::name_v6_loopback();
        if (getenv("KPT_DEBUG")) Debug = atoi(getenv("KPT_DEBUG"));
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        rap_set_retry_unit(20);
        krzm_authinit(nullptr, nullptr, 7, nullptr); // the program's application id
        agent.reset(new resdb_standin(390113, 1));
        agent->route();
        db.reset(new resdb_standin());
        db->route();
        db->add({{"type", {"BXR"}},
                 {"name", {"srv"}},
                 {"privileges", {"Cross Platform Recovery"}},
                 {"administrator", {"alice@*", "group=backupops"}}});
        db->add({{"type", {"BXR client"}}, {"name", {"zeta"}}, {"remote access", {"bob@*"}}});
        db->add({{"type", {"BXR client"}}, {"name", {"alpha"}}});
    }
    void TearDown() override
    {
        Svcdb_cleanup();
        db.reset();
        agent.reset();
        rpc_lib_t_clean_afteruse();
    }
};

krzmauth_parms identity(const char *user, const char *group)
{
    krzmauth_parms p;
    memset(&p, 0, sizeof p);
    p.user = const_cast<char *>(user);
    p.host = const_cast<char *>("client1");
    static char *groups[1];
    groups[0] = const_cast<char *>(group);
    p.groups.groups_len = group ? 1 : 0;
    p.groups.groups_val = groups;
    return p;
}

TEST_F(Svcdb, NetworkHandleQueriesUpdatesAndSets)
{
    resdb *h = nullptr;
    errinfo *be = bxr_resdb_net("localhost", &h);
    ASSERT_EQ(be, nullptr) << be->text;
    attrlist q = attrlist_build("type", "BXR client", nullptr, nullptr);
    attrlist w = attrlist_build("name", nullptr, nullptr, nullptr);
    reslist *list = nullptr;
    ASSERT_EQ(resdb_query(h, q, w, 10, &list), nullptr);
    ASSERT_EQ(reslist_count(list), 2);
    EXPECT_STREQ(attrlist_getvalue(list->rl_attrs, "name"), "zeta");
    EXPECT_EQ(attrlist_find(list->rl_attrs, "remote access"), nullptr); // only what was asked for
    reslist_free(list);

    // No match: no error and an empty list; at most max.
    attrlist none = attrlist_build("type", "BXR client", nullptr, "name", "nobody", nullptr, nullptr);
    list = (reslist *)1;
    ASSERT_EQ(resdb_query(h, none, nullptr, 10, &list), nullptr);
    EXPECT_EQ(list, nullptr);
    ASSERT_EQ(resdb_query(h, q, w, 1, &list), nullptr);
    EXPECT_EQ(reslist_count(list), 1);
    reslist_free(list);

    // A change goes to the server; resdb_set updates a resource that has a sequence number.
    attrlist zq = attrlist_build("type", "BXR client", nullptr, "name", "zeta", nullptr, nullptr);
    ASSERT_EQ(resdb_query(h, zq, nullptr, 1, &list), nullptr);
    ASSERT_NE(list, nullptr);
    resource r{attrlist_dup(list->rl_attrs), list->rl_id};
    attrlist_set(&r.res_attrs, "remote access", "carol@*");
    ASSERT_EQ(resdb_set(h, &r), nullptr);
    EXPECT_EQ(db->value(1, "remote access"), "carol@*");
    attrlist_free(r.res_attrs);
    reslist_free(list);

    // Errors of the query's steps come back; the result stays empty.
    db->fail_next(RAPPROC_GETIDS, 35012);
    list = nullptr;
    errinfo *e = resdb_query(h, q, w, 10, &list);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 35012);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(resdb_query(h, q, w, 10, nullptr), nullptr);
    EXPECT_NE(resdb_query(nullptr, q, w, 10, &list), nullptr);

    for (attrlist a : {q, w, none, zq})
        attrlist_free(a);
    resdb_close(&h);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Svcdb, CachedHandleIsReusedDroppedAfterAFailureAndReplacedForAnotherServer)
{
    attrlist q = attrlist_build("type", "BXR client", nullptr, nullptr);
    reslist *list = nullptr;
    ASSERT_EQ(bxr_resdb_query_count("localhost", q, nullptr, 10, &list), nullptr);
    reslist_free(list);
    resdb *first = get_Svcdb();
    ASSERT_NE(first, nullptr);
    size_t auths = db->auth().seen().size();
    ASSERT_EQ(bxr_resdb_query_count("localhost", q, nullptr, 10, &list), nullptr);
    reslist_free(list);
    EXPECT_EQ(get_Svcdb(), first);
    EXPECT_EQ(db->auth().seen().size(), auths) << "the second query binds again";

    // A failed update closes the handle; the next query opens a new one.
    resource r;
    memset(&r, 0, sizeof r);
    r.res_attrs = attrlist_build("type", "BXR client", nullptr, "name", "alpha", nullptr, nullptr);
    r.res_id.rid_bytes[0] = 3;
    db->fail_next(RAPPROC_UPDATE, 35005);
    errinfo *e = bxr_resdb_update("localhost", &r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(get_Svcdb(), nullptr);
    ASSERT_EQ(bxr_resdb_retlist("localhost", q, nullptr, &list), nullptr);
    EXPECT_EQ(reslist_count(list), 2);
    reslist_free(list);
    EXPECT_NE(get_Svcdb(), nullptr);
    EXPECT_GT(db->auth().seen().size(), auths);

    // Another server: the first handle is closed, and a server that cannot be reached leaves none.
    e = bxr_resdb_query_count("no-such-host.invalid", q, nullptr, 10, &list);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(get_Svcdb(), nullptr);
    EXPECT_STREQ(get_bxr_t_varp()->svcdb_server, "no-such-host.invalid");
    resdb *again = nullptr;
    ASSERT_EQ(reget_Svcdb("localhost", &again), nullptr);
    EXPECT_NE(again, nullptr);

    attrlist_free(r.res_attrs);
    attrlist_free(q);
}

TEST_F(Svcdb, ClientsAndPrivilegesFromTheServerResources)
{
    vallist clients = bxr_getclients("localhost");
    EXPECT_EQ(names(clients), "alpha,zeta");
    vallist_free(clients);
    EXPECT_EQ(bxr_getclients("no-such-host.invalid"), nullptr);

    EXPECT_EQ(can_cross_platform_recover("localhost"), 1);
    EXPECT_EQ(server_has_privilege("localhost", "Remote Access All Clients"), 0);

    struct {
        const char *user, *group;
        int admin;
    } cases[] = {{"alice", nullptr, 1}, {"ALICE", nullptr, 1}, {"bob", nullptr, 0}, {"bob", "backupops", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        krzmauth_parms id = identity(c.user, c.group);
        EXPECT_EQ(user_is_server_admin("localhost", &id), c.admin);
    }

    // A failed query answers 0 (and is printed).
    db->fail_next(RAPPROC_GETIDS, 35005);
    kptest::tempdir dir;
    kptest::fdcapture err(2, dir.path() + "/err");
    EXPECT_EQ(can_cross_platform_recover("localhost"), 0);
    EXPECT_NE(err.finish().find("35005"), std::string::npos);
}

TEST_F(Svcdb, ThisHostIsTheServerWhenItAnswers)
{
    kptest::resdb_standin backup(390103, 2); // a backup server daemon on this host
    backup.route();
    kptest::tempdir dir;
    for (int announce : {0, 1}) {
        kptest::fdcapture out(1, dir.path() + "/out");
        char *s = bxr_findserver("elsewhere", nullptr, announce);
        std::string printed = out.finish();
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, bxr_getserverhost());
        EXPECT_NE(s, bxr_getserverhost()) << "a new copy";
        EXPECT_EQ(printed.find("Using " + std::string(s) + " as server") != std::string::npos, announce == 1);
        free(s);
    }
}

TEST_F(Svcdb, AdministratorServerIsThisHostWhenItAnswers)
{
    kptest::resdb_standin backup(390103, 2);
    backup.route();
    char *s = bxr_findadminserver(0);
    EXPECT_STREQ(s, bxr_getserverhost());
    free(s);
}

TEST_F(Svcdb, IndexOfALocalDirectoryIsTheGivenClient)
{
    kptest::tempdir dir;
    char buf[BXR_FINDINDEX_PATH_MAX];
    snprintf(buf, sizeof buf, "%s", dir.path().c_str());
    char *index = nullptr;
    ASSERT_EQ(bxr_findindex("c1", buf, 0, &index), nullptr);
    EXPECT_STREQ(index, "c1");
    EXPECT_EQ(std::string(buf), dir.path()) << "a local path stays as it was";
    free(index);
}

TEST_F(Svcdb, LostCurrentDirectoryIsAnErrorNotAnExit)
{
    kptest::tempdir dir;
    std::string gone = dir.path() + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    char *back = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    char *index = nullptr;
    errinfo *e = bxr_findindex("c1", nullptr, 0, &index);
    ASSERT_EQ(chdir(back), 0);
    free(back);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("Cannot discover the current directory"), std::string::npos);
    EXPECT_EQ(index, nullptr);
    err_free(e);
}

TEST_F(Svcdb, AccessClientsOfAUser)
{
    db->add({{"type", {"BXR client"}}, {"name", {"beta"}}, {"remote access", {"carol@*", "bob@*"}}});
    struct {
        const char *user, *group, *want;
    } cases[] = {{"alice", nullptr, "alpha,beta,zeta"}, // an administrator reaches all
                 {"bob", nullptr, "beta,zeta"},         // the clients whose lists admit bob
                 {"carol", nullptr, "beta"},
                 {"dave", nullptr, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        krzmauth_parms id = identity(c.user, c.group);
        vallist l = bxr_getaccessclients("localhost", &id);
        EXPECT_EQ(names(l), c.want);
        vallist_free(l);
    }
    krzmauth_parms id = identity("bob", nullptr);
    EXPECT_EQ(bxr_getaccessclients("no-such-host.invalid", &id), nullptr);
}

// Discovery with nothing answering: runs inside netns-run, where no interface
// but loopback exists, so the broadcast ends at once without answers.
struct SvcdbNetns : Svcdb {
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        Svcdb::SetUp();
    }
};

TEST_F(SvcdbNetns, NothingAnsweringEndsWithThisHost)
{
    kptest::tempdir dir;
    kptest::fdcapture out(1, dir.path() + "/out");
    char *s = bxr_findserver("gone0.invalid", "GONE0.invalid", 1);
    std::string printed = out.finish();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, bxr_getserverhost());
    EXPECT_NE(printed.find(std::string("Using ") + s + " as server"), std::string::npos);
    free(s);
    // Without the announce flag nothing is printed.
    kptest::fdcapture quiet(1, dir.path() + "/quiet");
    s = bxr_findserver(nullptr, nullptr, 0);
    EXPECT_STREQ(s, bxr_getserverhost());
    EXPECT_EQ(quiet.finish(), "");
    free(s);
}

// A port mapper answering one broadcast call for the resource database (program 390109
// version 2, null procedure) on the product's port, inside a network namespace of its own at
// the far end of a veth pair. Runs in a child process; ready and done are pipe ends.
void far_end(int ready, int go)
{
    char c = 0;
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    if (write(ready, "u", 1) != 1 || read(go, &c, 1) != 1) _exit(3);
    if (system("ip link set lo up && ip addr add 10.77.0.2/24 brd + dev kpv1 && ip link set kpv1 up") != 0)
        _exit(4);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(PMAP_PRODUCT_PORT);
    if (s < 0 || bind(s, (struct sockaddr *)&sin, sizeof sin) != 0) _exit(5);
    if (write(ready, "r", 1) != 1) _exit(6);
    struct pollfd p[2] = {{s, POLLIN, 0}, {go, POLLIN, 0}};
    if (poll(p, 2, 120000) < 1 || !(p[0].revents & POLLIN)) _exit(7);
    uint32_t in[64];
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, in, sizeof in, 0, (struct sockaddr *)&from, &fl);
    // xid, CALL, version 2, port mapper 100000 version 2, CALLIT; then credential and verifier.
    if (n < 40 || ntohl(in[1]) != 0 || ntohl(in[3]) != 100000 || ntohl(in[5]) != 5) _exit(8);
    size_t w = 6;
    for (int k = 0; k < 2; k++)
        w += 2 + (ntohl(in[w + 1]) + 3) / 4;
    if ((ssize_t)((w + 3) * 4) > n || ntohl(in[w]) != 390109 || ntohl(in[w + 1]) != 2 ||
        ntohl(in[w + 2]) != 0)
        _exit(9);
    // Accepted, no verifier, success; the service's port and empty results.
    uint32_t out[] = {in[0], htonl(1), 0, 0, 0, 0, htonl(7000), 0};
    if (sendto(s, out, sizeof out, 0, (struct sockaddr *)&from, fl) != (ssize_t)sizeof out) _exit(10);
    if (read(go, &c, 1) < 0) _exit(11); // answers once: the parent closes the pipe when done
    _exit(0);
}

TEST_F(SvcdbNetns, BroadcastAnsweredOverAVethPairAndRemembered)
{
    if (system("ip link add kpv0 type veth peer name kpv1 2>/dev/null") != 0)
        GTEST_SKIP() << "no veth pair can be made here; the no-answer path is checked above";
    // The far end's name, for the reverse lookup of the answer's sender.
    kptest::tempdir dir;
    std::string hosts = dir.path() + "/hosts";
    {
        std::ifstream old("/etc/hosts");
        std::ofstream h(hosts);
        h << old.rdbuf() << "\n10.77.0.2 rmserver\n";
    }
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        far_end(up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    std::string move = "ip link set kpv1 netns " + std::to_string(pid) +
                       " && ip addr add 10.77.0.1/24 brd + dev kpv0 && ip link set kpv0 up";
    ASSERT_EQ(system(move.c_str()), 0);
    ASSERT_EQ(write(down[1], "g", 1), 1);
    ASSERT_EQ(read(up[0], &c, 1), 1) << "the far end did not start";
    // The interface list was read (and kept) before the pair existed.
    int cached = Kp_ifaddrs_cache_nics;
    Kp_ifaddrs_cache_nics = 0;

    kptest::fdcapture out(1, dir.path() + "/out");
    char *s = bxr_findserver(nullptr, nullptr, 1);
    std::string printed = out.finish();
    EXPECT_STREQ(s, "rmserver");
    EXPECT_NE(printed.find("Using rmserver as server"), std::string::npos) << printed;
    free(s);
    // The far end answers once: a second choice takes the remembered answer without broadcasting.
    s = bxr_findserver(nullptr, nullptr, 0);
    EXPECT_STREQ(s, "rmserver");
    free(s);

    close(down[1]);
    close(up[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Kp_ifaddrs_cache_nics = cached;
    EXPECT_EQ(system("ip link del kpv0 2>/dev/null"), 0);
    umount("/etc/hosts");
}

} // namespace
