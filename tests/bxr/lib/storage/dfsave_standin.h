// A loopback stand-in media daemon for client-direct saves (program 390104
// version 5 on a port of its own, reached directly): it names the save file,
// describes a file device, counts interim and final pre-commits, answers
// more-room requests (optionally freeing room first) and records error
// reports. A handle to it is an mm_handle the save session can use.
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <arpa/inet.h>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace dfstand
{

// Runs the RPC service on a thread of its own from constructor to destructor. Only one daemon can
// be served at a time, because dispatch finds its object through the static self. The service
// thread writes the counters under the mutex and before the reply goes out, so a test that has had
// a reply can read them.
struct daemon {
    static daemon *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;

    // What the daemon answers (set before the save starts).
    bool serve_setup = true;             // false: procedure 69 is not served (an older daemon)
    std::string file;                    // the save file it names
    std::vector<std::string> alts;       // alternative names
    std::string media_type = "adv_file"; // device description
    std::string appl_host;               // appliance host of the description
    std::string dev_user, dev_password;  // device login (the password enciphered as the database keeps it)
    unsigned long block_size = 131072;
    // Counts down by one for each refusal: with 2, the first two final pre-commits get false, the
    // third gets true, and finals ends at 3.
    int refuse_final = 0;               // final pre-commits refused before one is accepted
    // Called on the service thread with the mutex held, so the function must not lock the mutex
    // itself. It gets the byte count of the request.
    std::function<bool(uint64_t)> room; // more-room answer; null: refused

    // What it heard (read them after a two-way call: the one-way reports before it have arrived).
    int setups = 0, old_setups = 0, interim = 0, finals = 0, room_asks = 0;
    uint64_t final_bytes = 0, interim_bytes = 0;
    std::vector<std::string> errors; // texts of save-error reports ("" for none)

    daemon()
    {
        self = this;
        std::promise<void> ready;
        // ready is captured by reference, which works only because the constructor waits below for
        // the thread to set it.
        thread = std::thread([this, &ready] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, 5, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            // Signalled on failure too, otherwise the constructor would wait forever; port then
            // holds -1 and the thread goes straight on to its clean-up.
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(MMD_PROG, 5);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~daemon()
    {
        // The order matters: stop lets svctcp_run return, join waits for that, and self is cleared
        // only when no dispatch can still be reading it.
        stop = 1;
        thread.join();
        self = nullptr;
    }

    // A handle to the daemon (release with release()).
    mm_handle *handle()
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        // In Sun RPC -1 asks the client library to open a socket itself, and a port that is
        // already filled in spares it the port mapper lookup.
        int sock = -1;
        mm_handle *h = new mm_handle{};
        // clnt is null when the connection fails; the handle is returned all the same, so callers
        // check clnt, and release() copes with both cases.
        h->clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, 5, &sock, 0, 0);
        h->vers = 5;
        return h;
    }
    static void release(mm_handle *h)
    {
        if (h == nullptr) return;
        if (h->clnt != nullptr) CLNT_DESTROY(h->clnt);
        delete h;
    }

    // Decodes the arguments of a call into a. On failure it frees what was decoded, answers with a
    // decode error and returns false, so the caller just returns; on success the caller owes a
    // done().
    template <class A, bool_t (*F)(XDR *, A *)> static bool args(SVCXPRT *xprt, A *a)
    {
        // XDR decoders allocate where they find a null pointer, so the structure has to start
        // zeroed; this also lets a half-decoded structure be freed.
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
    static void reply_bool(SVCXPRT *xprt, bool v)
    {
        bool_t b = v;
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<bool_t, __krzm_xdr_bool>, &b);
    }

    // Runs on the service thread for each call. A served case returns by itself; a break leads to
    // the "no such procedure" answer at the end.
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        daemon *d = self;
        switch (rq->rq_proc) {
        case MM_NULL_PROC:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case MM_DIRECT_FILE_SETUP_PROC: {
            // Leaves before decoding, so the caller gets the same answer as from a daemon that
            // does not know the procedure, and setups stays 0.
            if (!d->serve_setup) break;
            MM_DIRECT_FILE_SETUP_args a;
            if (!args<MM_DIRECT_FILE_SETUP_args, xdr_MM_DIRECT_FILE_SETUP_args>(xprt, &a)) return;
            // name borrows the buffer of d->file, so only the list of names built here is freed,
            // and only after the reply has been encoded.
            dfa_setup_reply r = {};
            r.name = (char *)d->file.c_str();
            for (auto &s : d->alts)
                vallist_add(&r.names, s.c_str());
            {
                std::lock_guard<std::mutex> g(d->mutex);
                d->setups++;
            }
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<dfa_setup_reply, xdr_dfa_setup_reply>, &r);
            vallist_free(r.names);
            done<MM_DIRECT_FILE_SETUP_args, xdr_MM_DIRECT_FILE_SETUP_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_SAVE_PROC: {
            MM_DIRECT_FILE_SAVE_args a;
            if (!args<MM_DIRECT_FILE_SAVE_args, xdr_MM_DIRECT_FILE_SAVE_args>(xprt, &a)) return;
            char *name = (char *)d->file.c_str();
            {
                std::lock_guard<std::mutex> g(d->mutex);
                d->old_setups++;
            }
            __krzm_svc_sendreply(xprt, xdr_untyped<char *, __krzm_xdr_wrapstring>, &name);
            done<MM_DIRECT_FILE_SAVE_args, xdr_MM_DIRECT_FILE_SAVE_args>(xprt, &a);
            return;
        }
        case MM_GET_DEVICE_INFO_PROC: {
            MM_GET_DEVICE_INFO_args a;
            if (!args<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>(xprt, &a)) return;
            mm_device_info_reply r = {};
            r.status = MM_SUCCESS;
            mm_device_info &i = r.info;
            // The strings of the reply point at literals or at the daemon's own members; encoding
            // only reads them and nothing here frees them.
            i.snode = i.dev_host = (char *)"sn1";
            i.device = (char *)"/dev/aftd1";
            i.media_type = (char *)d->media_type.c_str();
            i.family = (char *)"disk";
            i.name1 = (char *)"aftd.001";
            i.name2 = i.volname = i.name4 = (char *)"";
            i.user = (char *)d->dev_user.c_str();
            i.password = (char *)d->dev_password.c_str();
            i.n[0] = d->block_size;
            i.ssfile = (char *)d->file.c_str();
            i.appl_host = (char *)d->appl_host.c_str();
            i.appl_path = (char *)"";
            i.cert = (char *)"";
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_device_info_reply, xdr_mm_device_info_reply>, &r);
            done<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_PRECOMMIT_PROC: {
            MM_DIRECT_FILE_PRECOMMIT_args a;
            if (!args<MM_DIRECT_FILE_PRECOMMIT_args, xdr_MM_DIRECT_FILE_PRECOMMIT_args>(xprt, &a)) return;
            // A unique_lock, so the final branch can let go of the mutex before it sends; the
            // interim branch holds it until the case ends.
            std::unique_lock<std::mutex> g(d->mutex);
            if (a.progress) { // one-way: no reply
                d->interim++;
                d->interim_bytes = a.nbytes;
            } else {
                d->finals++;
                d->final_bytes = a.nbytes;
                bool ok = d->refuse_final <= 0;
                if (!ok) d->refuse_final--;
                g.unlock();
                reply_bool(xprt, ok);
            }
            done<MM_DIRECT_FILE_PRECOMMIT_args, xdr_MM_DIRECT_FILE_PRECOMMIT_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_MORE_ROOM_PROC: {
            MM_DIRECT_FILE_MORE_ROOM_args a;
            if (!args<MM_DIRECT_FILE_MORE_ROOM_args, xdr_MM_DIRECT_FILE_MORE_ROOM_args>(xprt, &a)) return;
            bool ok = false;
            {
                std::lock_guard<std::mutex> g(d->mutex);
                d->room_asks++;
                ok = d->room && d->room(a.nbytes);
            }
            reply_bool(xprt, ok);
            done<MM_DIRECT_FILE_MORE_ROOM_args, xdr_MM_DIRECT_FILE_MORE_ROOM_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_SAVE_ERROR_PROC: {
            MM_DIRECT_FILE_SAVE_ERROR_args a;
            if (!args<MM_DIRECT_FILE_SAVE_ERROR_args, xdr_MM_DIRECT_FILE_SAVE_ERROR_args>(xprt, &a)) return;
            {
                std::lock_guard<std::mutex> g(d->mutex);
                // A null text is stored as "", so the vector holds one entry for each report.
                d->errors.push_back(a.text != nullptr ? a.text : "");
            }
            reply_bool(xprt, true);
            done<MM_DIRECT_FILE_SAVE_ERROR_args, xdr_MM_DIRECT_FILE_SAVE_ERROR_args>(xprt, &a);
            return;
        }
        default:
            break;
        }
        __krzm_svcerr_noproc(xprt);
    }
};
inline daemon *daemon::self;

} // namespace dfstand
