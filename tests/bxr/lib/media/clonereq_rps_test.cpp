// The storage nodes' RPS clone capability as the backup server reports it:
// a loopback stand-in of the server's program answers the capability call
// with a list of storage nodes chosen by the test.
#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/clonereq.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct node {
    const char *name, *ready, *flags; // null: attribute absent
};

struct serverd {
    static serverd *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::vector<node> nodes;
    bool refuse = false;

    serverd()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok =
                listener != nullptr && svc_register_and_auth(listener, BXRPROG, BXRVERS, dispatch, 0, 0);
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(BXRPROG, BXRVERS);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~serverd()
    {
        stop = 1;
        thread.join();
        self = nullptr;
    }
    static void dispatch(struct svc_req *rq, SVCXPRT *x)
    {
        if (rq->rq_proc != BXRPROC_GET_SNODE_CAPABILITIES || self->refuse) {
            __krzm_svcerr_noproc(x);
            return;
        }
        std::vector<snode_capabilities_list> list(self->nodes.empty() ? 1 : self->nodes.size());
        memset(list.data(), 0, list.size() * sizeof list[0]);
        for (size_t i = 0; i < self->nodes.size(); i++) {
            const node &n = self->nodes[i];
            list[i].name = const_cast<char *>(n.name);
            if (n.ready) attrlist_set(&list[i].caps, "ready", n.ready);
            if (n.flags) attrlist_set(&list[i].caps, "storage node availability flags", n.flags);
            list[i].next = i + 1 < self->nodes.size() ? &list[i + 1] : nullptr;
        }
        __krzm_svc_sendreply(x, mmdbxdr::thunk<snode_capabilities_list, xdr_snode_capabilities_list>,
                             &list[0]);
        for (auto &n : list)
            attrlist_free(n.caps);
    }
};
serverd *serverd::self;

TEST(CloneRps, CapabilityOfTheReadyStorageNodes)
{
    kptest::name_v6_loopback();
    struct {
        const char *what;
        std::vector<node> nodes;
        bool refuse;
        int capable;
    } cases[] = {
        {"every ready node has the bit", {{"sn1", "Yes", "64"}, {"sn2", "yes", "65"}}, false, 1},
        {"a ready node lacks it", {{"sn1", "Yes", "64"}, {"sn2", "Yes", "1"}}, false, 0},
        {"flags that do not parse", {{"sn1", "Yes", "6x4"}}, false, 0},
        {"nodes not ready or without flags are passed over",
         {{"sn1", "No", "1"}, {"sn2", "Yes", nullptr}, {"sn3", "Yes", "192"}},
         false,
         1},
        {"no storage node", {}, false, 0},
        {"the call fails", {{"sn1", "Yes", "64"}}, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        serverd d;
        ASSERT_GT(d.port, 0);
        d.nodes = c.nodes;
        d.refuse = c.refuse;
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)d.port);
        int sock = -1;
        CLIENT *clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, BXRPROG, BXRVERS, &sock, 0, 0);
        ASSERT_NE(clnt, nullptr);
        CLNT_CONTROL(clnt, CLSET_FD_CLOSE, nullptr);
        EXPECT_EQ(is_rps_clone_capable(clnt), c.capable);
        CLNT_DESTROY(clnt);
    }
    rpc_lib_t_clean_afteruse();
}

} // namespace
