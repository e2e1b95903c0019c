// The peers of a direct save set-up run through bxr_start: a media daemon on
// 127.0.0.1 (program 390104 version 5, registered with rpcbind and the test
// port mapper) that starts and ends clone sessions itself, hands the immediate-mode
// procedures to the chunk-file stand-in, the client-direct ones to the
// file-device stand-in when a case offers a file device, and every other
// procedure to the save-session stand-in; and the answers of the authentication stand-in that
// bind the session to it. Cases using it run under tests/support/netns-run.
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/bxr/lib/storage/dfsave_standin.h"
#include "tests/bxr/lib/storage/immediate_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_peers.h"

#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace directtest
{

using kptest::loopback;
using kptest::wait_listening;
using child = kptest::peer_process;

inline bool_t pmap_arg(XDR *x, void *m)
{
    return __krzm_xdr_pmap(x, static_cast<struct pmap *>(m));
}

inline bool_t bool_res(XDR *x, void *b)
{
    return __krzm_xdr_bool(x, static_cast<bool_t *>(b));
}

// Enters a TCP mapping into the port mapper on port mapper (port-mapper version 2).
inline bool pmap_set_at(int mapper, uint32_t prog, uint32_t vers, int port)
{
    struct sockaddr_in sin = loopback(mapper);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, PMAPPROG, PMAPVERS, &sock, 0, 0);
    if (c == nullptr) return false;
    struct pmap m = {prog, vers, 6, (uint32_t)port};
    bool_t ok = 0;
    struct timeval tmo = {10, 0};
    enum clnt_stat st = CLNT_CALL(c, PMAPPROC_SET, pmap_arg, &m, bool_res, &ok, tmo);
    CLNT_DESTROY(c);
    close(sock);
    return st == RPC_SUCCESS && ok;
}

// An attribute list as one text, "name=v1,v2;" per attribute in list order.
inline std::string render(attrlist l)
{
    std::string out;
    for (attrlist a = l; a != nullptr; a = a->next) {
        out += a->name;
        out += '=';
        for (val *v = a->values; v != nullptr; v = v->next)
            out += std::string(v->text) + (v->next != nullptr ? "," : "");
        out += ';';
    }
    return out;
}

struct mmd {
    static inline mmd *self = nullptr;
    xferstandin::daemon save; // save-set start, chunks, send, checkpoints
    immtest::standin imm;     // immediate set-up and chunk tables
    dfstand::daemon files;    // client direct onto a file device
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;

    // Answers.
    bool file_device = false;      // client direct is offered, on files.file
    int clone_status = MM_SUCCESS; // of a clone start
    ssid_t clone_ssid = {};        // id handed out by a clone start
    // What arrived.
    std::vector<std::string> clone_starts; // attribute lists of the clone starts, rendered
    std::vector<uint32_t> clone_ends;      // clone ids of the clone ends
    std::vector<size_t> mark_at;           // save-data bytes received when each mark came

    mmd()
    {
        self = this;
        memset(clone_ssid.bytes, 0x42, sizeof clone_ssid.bytes);
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, MMD_VERS, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~mmd()
    {
        stop = 1;
        thread.join();
        self = nullptr;
    }
    // Registers this daemon with rpcbind and the test port mapper (both running).
    bool route() const
    {
        return pmap_set_at(111, MMD_PROG, MMD_VERS, port) && pmap_set_at(7938, MMD_PROG, MMD_VERS, port);
    }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        mmd *d = self;
        switch (rq->rq_proc) {
        case MM_CLONESTART_PROC: {
            MM_CLONESTART_args a;
            if (!xferstandin::daemon::args<MM_CLONESTART_args, xdr_MM_CLONESTART_args>(xprt, &a)) return;
            sstart5_reply r = {};
            {
                std::lock_guard<std::mutex> g(d->mutex);
                d->clone_starts.push_back(render(a.attrs));
                r.status = d->clone_status;
                r.ssid = d->clone_ssid;
            }
            if (r.status != MM_SUCCESS) r.err = xferstandin::daemon::failure("clone start refused");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<sstart5_reply, xdr_sstart5_reply>, &r);
            xferstandin::daemon::done<MM_CLONESTART_args, xdr_MM_CLONESTART_args>(xprt, &a);
            return;
        }
        case MM_CLONEEND_PROC: {
            MM_CLONEEND_args a;
            if (!xferstandin::daemon::args<MM_CLONEEND_args, xdr_MM_CLONEEND_args>(xprt, &a)) return;
            {
                std::lock_guard<std::mutex> g(d->mutex);
                d->clone_ends.push_back(a.rsid);
            }
            mm_reply r = {MM_SUCCESS, {}};
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_reply, xdr_mm_reply>, &r);
            xferstandin::daemon::done<MM_CLONEEND_args, xdr_MM_CLONEEND_args>(xprt, &a);
            return;
        }
        case MM_MARK64_PROC: {
            size_t n;
            {
                std::lock_guard<std::mutex> g(d->save.mutex);
                n = d->save.data.size();
            }
            {
                std::lock_guard<std::mutex> g(d->mutex);
                d->mark_at.push_back(n);
            }
            xferstandin::daemon::dispatch(rq, xprt);
            return;
        }
        case MM_DIRECT_FILE_SETUP_PROC:
        case MM_DIRECT_FILE_SAVE_PROC:
        case MM_GET_DEVICE_INFO_PROC:
        case MM_DIRECT_FILE_PRECOMMIT_PROC:
        case MM_DIRECT_FILE_MORE_ROOM_PROC:
        case MM_DIRECT_FILE_SAVE_ERROR_PROC: {
            bool offered;
            {
                std::lock_guard<std::mutex> g(d->mutex);
                offered = d->file_device;
            }
            if (offered)
                dfstand::daemon::dispatch(rq, xprt);
            else
                xferstandin::daemon::dispatch(rq, xprt);
            return;
        }
        case MM_ICHUNK_SETUP64_PROC:
        case MM_ICHUNK64_PROC:
        case MM_ONE_ICHUNK64_PROC:
        case MM_BUFFERDONE_PROC:
            immtest::standin::dispatch(rq, xprt);
            return;
        default:
            xferstandin::daemon::dispatch(rq, xprt);
        }
    }
};

// The answers of the authentication service that bind a direct save to the
// media daemon: "bxrmmd" credentials name it on localhost, and the binding question
// (when binding is set) is answered with that list. Other questions are left
// to the stand-in's script. binding and the stand-in outlive the hook.
inline void bind_to(kptest::auth_standin &auth, const attrlist *binding)
{
    auth.proc_hook = [&auth, binding](uint32_t proc, SVCXPRT *xprt) {
        if (proc != KRZM_AUTH && !(proc == KRZM_PARMS && binding != nullptr)) return false;
        KRZM_AUTH_args a;
        memset(&a, 0, sizeof a);
        if (!xprt->xp_ops->xp_getargs(xprt, xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>, &a)) {
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>, &a);
            __krzm_svcerr_decode(xprt);
            return true;
        }
        if (proc == KRZM_AUTH) {
            std::string cred = kptest::auth_standin::make_cred(auth.issuer, kptest::CRED_GOOD);
            krzm_encode_ocred(&cred[0], (unsigned int)cred.size(), nullptr);
            krzmauth_ocred oc = {(uint32_t)cred.size(), &cred[0]};
            bool media = a.service != nullptr && strcmp(a.service, "bxrmmd") == 0;
            krzmsvc_parms svc = {const_cast<char *>(media ? "localhost" : "svchost"),
                                 media ? (uint32_t)MMD_PROG : 390103u, media ? (uint32_t)MMD_VERS : 2u,
                                 const_cast<char *>("tcp"), nullptr};
            krzmauth_reply r;
            memset(&r, 0, sizeof r);
            r.cred = &oc;
            r.svc = &svc;
            __krzm_svc_sendreply(xprt, xdr_untyped<krzmauth_reply, xdr_krzmauth_reply>, &r);
        } else {
            krzmparms_reply r;
            memset(&r, 0, sizeof r);
            if (a.parms) r.parms = *a.parms;
            r.parms.next = nullptr;
            r.parms.attrs = *binding;
            __krzm_svc_sendreply(xprt, xdr_untyped<krzmparms_reply, xdr_krzmparms_reply>, &r);
        }
        xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<KRZM_AUTH_args, xdr_KRZM_AUTH_args>, &a);
        return true;
    };
}

} // namespace directtest
