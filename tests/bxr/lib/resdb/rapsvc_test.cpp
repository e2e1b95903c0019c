// The server side of the resource program: a session per transport that
// goes with its transport, the timed service loop serving a waiting
// connection, and the update request's sequence-number check against a
// memory database behind the default handlers.
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/resdb/rapsvc.h"
#include "bxr/lib/resdb/resdb_dir.h"
#include "bxr/lib/restype/typereg.h"
#include "rpc/lib/rpc_state.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::vector<SVCXPRT *> transports()
{
    std::vector<SVCXPRT *> out;
    rpc_t *t = get_rpc_t_varp();
    for (int i = 0; t->svc_xports != nullptr && i < RPC_SVC_TABLE_SIZE; i++)
        if (t->svc_xports[i] != nullptr) out.push_back(t->svc_xports[i]);
    return out;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&sin, sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(RapSvc, TheLoopServesAWaitingConnectionAndSessionsFollowTheirTransport)
{
    kptest::name_v6_loopback();
    SVCXPRT *listener = svctcp_create_listener(0);
    ASSERT_NE(listener, nullptr);
    int fd = connect_to(listener->xp_port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(transports().size(), 1u);
    // The loop's span is drawn at random between its bounds; a lower bound of 1 s
    // keeps a draw near 0 from ending it before its first poll.
    EXPECT_EQ(rap_svcrun(1, 2), 0); // the connection was ready before the loop began
    auto all = transports();
    ASSERT_EQ(all.size(), 2u);
    SVCXPRT *conn = all[0] == listener ? all[1] : all[0];

    rap_session *s = rap_get_session(conn);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rap_get_session(conn), s);
    EXPECT_EQ(s->rs_xprt, conn);
    EXPECT_EQ(rap_get_session(nullptr), nullptr);
    rap_session *ls = rap_get_session(listener);
    rap_session_destroy(ls); // detached: the listener's destruction must not free it again

    close(fd); // the connection ends: its transport goes and takes its session along
    EXPECT_EQ(rap_svcrun(1, 2), 0);
    EXPECT_EQ(transports().size(), 1u);
    svc_release_state(get_rpc_t_varp());
    rpc_lib_t_clean_afteruse();
}

TEST(RapSvc, UpdateRequestsCarryTheNextSequenceNumber)
{
    kptest::name_v6_loopback();
    resdb *db = nullptr;
    ASSERT_EQ(resdb_mem(nullptr, &db), nullptr);
    defhand_init(db);
    resource r;
    memset(&r, 0, sizeof r);
    r.res_attrs = attrlist_build("type", "BXR client", nullptr, "name", "alpha", nullptr, nullptr);
    ASSERT_EQ(db->ops->create(db, &r), nullptr);

    struct svc_req req;
    memset(&req, 0, sizeof req);
    resource wire = {attrlist_dup(r.res_attrs), r.res_id};
    RAPPROC_UPDATE_args args = {&wire, 0};
    // The stored number itself, and one too far: both refused with 2463.
    for (uint32_t seq : {(uint32_t)r.res_id.rid_seq, (uint32_t)r.res_id.rid_seq + 2}) {
        wire.res_id.rid_seq = seq;
        errinfo *e = rap_handle_update(&args, &req);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code % 1000, 18);
        EXPECT_NE(strstr(e->text, "should be"), nullptr) << e->text;
    }
    wire.res_id.rid_seq = (uint32_t)r.res_id.rid_seq + 1;
    attrlist_set(&wire.res_attrs, "name", "beta");
    // The right number passes the check; a caller without credentials is then refused, nothing stored.
    errinfo *refused = rap_handle_update(&args, &req);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(strstr(refused->text, "AUTH_NONE"), nullptr) << refused->text;
    resource now = {nullptr, r.res_id};
    ASSERT_EQ(db->ops->retrieve(db, &now), nullptr);
    EXPECT_STREQ(attrlist_getvalue(now.res_attrs, "name"), "alpha");
    attrlist_free(now.res_attrs);
    // An unknown resource: the retrieve's error.
    resource ghost = {attrlist_dup(r.res_attrs), {}};
    resid_set(&ghost.res_id);
    RAPPROC_UPDATE_args gargs = {&ghost, 0};
    errinfo *e = rap_handle_update(&gargs, &req);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code % 1000, 12);
    EXPECT_NE(rap_handle_update(nullptr, &req), nullptr);
    attrlist_free(ghost.res_attrs);
    attrlist_free(wire.res_attrs);
    attrlist_free(r.res_attrs);
    resdb_close(&db);
    rap_p_clean(get_rap_p_varp());
}

} // namespace
