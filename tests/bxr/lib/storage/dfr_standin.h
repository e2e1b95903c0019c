// A loopback stand-in media daemon for client-direct recovers (program
// 390104 version 5 on 127.0.0.1, a port of its own): direct-file set-up,
// direct-file retrieve with the case's chunk list (or one list per recover
// stream; a stream may be refused its file), byte-count reports, the device
// information and the recover end (an empty status, or a message). Answers are set by the
// case; what arrived is kept.
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <arpa/inet.h>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dfrstandin
{

struct daemon {
    static inline daemon *self = nullptr;
    std::thread thread;
    volatile int stop = 0;
    int port = -1;
    std::mutex mutex;

    // Answers.
    bool setup_served = true;                          // false: procedure 69 unavailable (an older daemon)
    std::string setup_name;                            // file named by the set-up ("" none)
    std::vector<std::string> setup_alts;               // its alternative names
    std::string retrieve_name;                         // file named by the retrieve
    std::vector<std::pair<uint64_t, uint64_t>> chunks; // chunk list of the retrieve: offset, length
    // the chunk lists of single recover streams by rsid, in place of chunks
    std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> streams;
    std::set<uint32_t> refused; // recover streams named no file: the client cannot read them
    std::map<uint32_t, std::string> end_messages; // the message a stream's recover end reports, by rsid
    bool devinfo_served = false;                  // false: procedure 68 unavailable
    std::string media_type = "adv_file";          // device information
    std::string appl_host, ssfile, device, user, password, volume = "vol1";
    unsigned long block = 131072;
    ssid_t ssid = {};

    // What arrived.
    std::vector<int> procs;
    std::vector<std::string> setup_attrs; // "name=value" of the set-up request
    std::vector<uint64_t> bcnts;
    std::vector<uint32_t> setups, ends; // rsid of each recover set-up and each recover end

    daemon()
    {
        self = this;
        memset(ssid.bytes, 0x42, sizeof ssid.bytes);
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            svcauth_disable_auth_check(1);
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, MMD_VERS, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 20);
            __krzm_svc_unregister(MMD_PROG, MMD_VERS);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~daemon()
    {
        stop = 1;
        thread.join();
        self = nullptr;
    }

    template <class A, bool_t (*F)(XDR *, A *)> static bool args(SVCXPRT *xprt, A *a)
    {
        memset(a, 0, sizeof *a);
        if (xprt->xp_ops->xp_getargs(xprt, mmdbxdr::thunk<A, F>, a)) return true;
        xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
        __krzm_svcerr_decode(xprt);
        return false;
    }
    template <class A, bool_t (*F)(XDR *, A *)> static void done(SVCXPRT *xprt, A *a)
    {
        xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
    }
    static char *s(const std::string &v) { return (char *)v.c_str(); }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        daemon *d = self;
        std::lock_guard<std::mutex> g(d->mutex);
        d->procs.push_back((int)rq->rq_proc);
        switch (rq->rq_proc) {
        case MM_NULL_PROC:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case MM_DIRECT_FILE_SETUP_PROC: {
            if (!d->setup_served) break;
            MM_DIRECT_FILE_SETUP_args a;
            if (!args<MM_DIRECT_FILE_SETUP_args, xdr_MM_DIRECT_FILE_SETUP_args>(xprt, &a)) return;
            for (attr *at = a.attrs; at != nullptr; at = at->next)
                d->setup_attrs.push_back(std::string(at->name) + "=" + (at->values ? at->values->text : ""));
            uint32_t rsid = a.info != nullptr ? a.info->rsid : 0;
            d->setups.push_back(rsid);
            dfa_setup_reply r = {d->known(rsid) ? s(d->setup_name) : (char *)"", nullptr};
            for (const auto &n : d->setup_alts)
                vallist_add(&r.names, n.c_str());
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<dfa_setup_reply, xdr_dfa_setup_reply>, &r);
            vallist_free(r.names);
            done<MM_DIRECT_FILE_SETUP_args, xdr_MM_DIRECT_FILE_SETUP_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_RETRIEVE_PROC: {
            MM_DIRECT_FILE_RETRIEVE_args a;
            if (!args<MM_DIRECT_FILE_RETRIEVE_args, xdr_MM_DIRECT_FILE_RETRIEVE_args>(xprt, &a)) return;
            std::vector<clist_t> ranges;
            for (const auto &c : d->chunks_of(a.rsid))
                ranges.push_back({c.first, c.second, 0});
            rchnk_t node = {(uint32_t)ranges.size(), ranges.data(), nullptr};
            rlist_t rl = {&node, 7, d->ssid, 0, nullptr};
            dirct_file_rlist_t r = {a.rsid, d->ssid, d->known(a.rsid) ? s(d->retrieve_name) : (char *)"",
                                    (char *)"", &rl};
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, &r);
            done<MM_DIRECT_FILE_RETRIEVE_args, xdr_MM_DIRECT_FILE_RETRIEVE_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_RETRIEVE_BCNT_PROC: { // one-way
            MM_DIRECT_FILE_RETRIEVE_BCNT_args a;
            if (!args<MM_DIRECT_FILE_RETRIEVE_BCNT_args, xdr_MM_DIRECT_FILE_RETRIEVE_BCNT_args>(xprt, &a))
                return;
            d->bcnts.push_back(a.nbytes);
            done<MM_DIRECT_FILE_RETRIEVE_BCNT_args, xdr_MM_DIRECT_FILE_RETRIEVE_BCNT_args>(xprt, &a);
            return;
        }
        case MM_REND64_PROC: {
            MM_REND64_args a;
            if (!args<MM_REND64_args, xdr_MM_REND64_args>(xprt, &a)) return;
            d->ends.push_back(a.rsid);
            rstatus_reply r = {};
            auto said = d->end_messages.find(a.rsid);
            if (said != d->end_messages.end()) r.err.text = s(said->second);
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<rstatus_reply, xdr_rstatus_reply>, &r);
            return;
        }
        case MM_GET_DEVICE_INFO_PROC: {
            if (!d->devinfo_served) break;
            MM_GET_DEVICE_INFO_args a;
            if (!args<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>(xprt, &a)) return;
            mm_device_info_reply r = {};
            r.status = MM_SUCCESS;
            mm_device_info &i = r.info;
            i.snode = (char *)"";
            i.device = s(d->device);
            i.dev_host = s(d->appl_host);
            i.media_type = s(d->media_type);
            i.family = (char *)"disk";
            i.name1 = s(d->volume);
            i.name2 = i.volname = i.name4 = (char *)"";
            i.user = s(d->user);
            i.password = s(d->password);
            i.n[0] = d->block;
            i.ssfile = s(d->ssfile);
            i.appl_host = s(d->appl_host);
            i.appl_path = s(d->device);
            i.cert = (char *)"";
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_device_info_reply, xdr_mm_device_info_reply>, &r);
            done<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>(xprt, &a);
            return;
        }
        default:
            break;
        }
        __krzm_svcerr_noproc(xprt);
    }

    // Whether the stream rsid is named its file, and its chunk list (under the lock).
    bool known(uint32_t rsid) const { return refused.count(rsid) == 0; }
    const std::vector<std::pair<uint64_t, uint64_t>> &chunks_of(uint32_t rsid) const
    {
        auto it = streams.find(rsid);
        return it != streams.end() ? it->second : chunks;
    }

    bool saw(int proc)
    {
        std::lock_guard<std::mutex> g(mutex);
        for (int p : procs)
            if (p == proc) return true;
        return false;
    }
};

// A media handle connected straight to the stand-in (no port mapper, no authentication).
struct handle {
    mm_handle h = {};
    int sock = -1;
    explicit handle(int port)
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        h.clnt =
            __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, MMD_VERS, &sock, MMD_SENDSZ, MMD_RECVSZ);
        h.vers = MMD_VERS;
    }
    ~handle()
    {
        if (h.clnt != nullptr) CLNT_DESTROY(h.clnt);
        if (sock >= 0) close(sock);
        free(h.host);
    }
    // Waits until the daemon has handled every message sent before: a request it answers.
    bool sync() { return clntmm_null_5(h.clnt) != 0; }
};

} // namespace dfrstandin
