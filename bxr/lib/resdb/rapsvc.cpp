/*
** The server side of the resource program: sessions kept per transport (the
** transport's destroy callback frees them), the service loop that stops
** after a random time so that servers sharing work do not run in step, and
** the update request with its sequence-number check.
*/
#include "bxr/lib/resdb/rapsvc.h"

#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/reqauth.h"
#include "bxr/lib/restype/typereg.h"
#include "rpc/lib/rpc_state.h"

#include <errno.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <stdlib.h>
#include <string>
#include <time.h>

namespace
{

// Keeps one session per transport, runs the RPC poll loop for a limited time and carries out
// resource updates. This lock guards the session map, which the transport's destroy callback also
// changes. rap_handle_update makes sure a session exists, then reads the stored resource, checks
// the sequence number, authorizes the change and calls the handlers, in that order.
std::mutex sessions_lock;
std::map<SVCXPRT *, rap_session *> &sessions()
{
    // Allocated and never deleted, so the map outlives static destruction and a late destroy
    // callback still finds it.
    static auto *m = new std::map<SVCXPRT *, rap_session *>();
    return *m;
}

// The monotonic clock keeps deadlines unaffected when the system time is set.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// Creates the session on first use, zeroed by calloc. Returns null for a null transport or when
// memory runs out.
rap_session *rap_get_session(SVCXPRT *xprt)
{
    if (xprt == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(sessions_lock);
    auto it = sessions().find(xprt);
    if (it != sessions().end()) return it->second;
    auto *s = (rap_session *)calloc(1, sizeof(rap_session));
    if (s == nullptr) return nullptr;
    s->rs_xprt = xprt;
    s->rs_created = time(nullptr);
    sessions()[xprt] = s;
    svc_set_destroy_callback(xprt, rap_session_destroy_cb);
    return s;
}

void rap_session_destroy(rap_session *session)
{
    if (session == nullptr) return;
    {
        std::lock_guard<std::mutex> g(sessions_lock);
        auto it = sessions().find(session->rs_xprt);
        // Erases the entry only if it still holds this very session.
        if (it != sessions().end() && it->second == session) sessions().erase(it);
    }
    // Uses the transport, which must therefore still exist at this point.
    if (session->rs_xprt != nullptr) svc_set_destroy_callback(session->rs_xprt, nullptr);
    free(session);
}

// Removes the entry under the lock, so that no later lookup returns the session about to be freed.
void rap_session_destroy_cb(SVCXPRT *xprt)
{
    rap_session *s = nullptr;
    {
        std::lock_guard<std::mutex> g(sessions_lock);
        auto it = sessions().find(xprt);
        if (it == sessions().end()) return;
        s = it->second;
        sessions().erase(it);
    }
    free(s);
}

// Times are in seconds: min 60 and max 90 end the loop 60 to just under 90 seconds after the
// start, while max at or below min gives exactly min. The deadline is checked between polls, so a
// request being handled is not cut short.
int rap_svcrun(int min, int max)
{
    thread_local std::minstd_rand rng((unsigned)now_ms() ^ (unsigned)(uintptr_t)&rng);
    int64_t span = max > min ? (int64_t)(max - min) * 1000 : 0;
    int64_t deadline = now_ms() + (int64_t)min * 1000 + (span > 0 ? (int64_t)(rng() % (uint64_t)span) : 0);
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 7) return 0;
        // Fetched anew in each round, because handling requests can open or close connections.
        struct pollfd *pfd = __get_svc_pollfd();
        int n = __get_svc_max_pollfd();
        int ready = poll(pfd, (nfds_t)(n > 0 ? n : 0), (int)left);
        if (ready < 0) {
            // A signal only restarts the wait, with the time left computed again.
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) return 0;
        svc_getreq_poll(pfd, ready);
    }
}

errinfo *rap_handle_update(RAPPROC_UPDATE_args *args, struct svc_req *req)
{
    if (args == nullptr || args->res == nullptr || req == nullptr) return err_set(ERR_TYPE_RAP, 17);
    (void)rap_get_session(req->rq_xprt);
    resource *res = args->res;
    resource stored = {nullptr, res->res_id};
    errinfo *err = retrvhand_call(&stored, nullptr, HANDOP_UPDATERES);
    if (err != nullptr) {
        attrlist_free(stored.res_attrs);
        return err;
    }
    uint32_t have = (uint32_t)stored.res_id.rid_seq;
    // The sender must offer the stored number plus one: with 7 stored, 8 passes. If another update
    // came first, 8 is stored and a second 8 is refused. After UINT32_MAX comes 1, so 0 is
    // skipped.
    uint32_t expected = have == UINT32_MAX ? 1 : have + 1;
    uint32_t got = (uint32_t)res->res_id.rid_seq;
    // A copy: the handlers may replace the stored list the name lives in.
    std::string type = attrlist_type(stored.res_attrs) != nullptr ? attrlist_type(stored.res_attrs) : "";
    if (got != expected)
        err = msg_create(2463, 30018, "The sequence number %lu assigned to the resource should be %lu",
                         STX_KIND_LONG, std::to_string(got).c_str(), STX_KIND_LONG,
                         std::to_string(expected).c_str());
    else if (type.empty())
        err = err_set(ERR_TYPE_RAP, 27);
    krzmauth_parms *id = nullptr;
    if (err == nullptr) {
        attrlist changed = attrlist_changed(type.c_str(), res->res_attrs, stored.res_attrs);
        // Freed only after attrlist_changed has read it; authorization and handlers then work on
        // the new list.
        attrlist_free(res->res_attrs);
        res->res_attrs = changed;
        err = rap_authorize(req, &stored.res_attrs, &res->res_attrs, RAP_OP_UPDATE, &id, nullptr);
    }
    if (err == nullptr) err = reshand_call_log(type.c_str(), res, &stored, HANDOP_UPDATERES, id);
    // Reached on the error paths too, where id may still be null.
    krzmauth_parms_release(id);
    attrlist_free(stored.res_attrs);
    return err;
}
