// A loopback media daemon for continued save sets (program 390104 version 5
// on 127.0.0.1, a port of its own): each save-set start is answered from a
// script of codes and recorded with what it asked for, and chunk bytes are
// kept by the save-set id they name, so a case can read every save set of a
// save back on its own. Batched chunks have been handled once a later request
// on the same connection has been answered. In immediate mode each set-up is
// answered with the next chunk file offered and tied to the save set it names;
// a chunk table is taken only from the file set up for its save set (its data
// kept with that set's bytes, its slots freed); any other is counted as stray
// and only frees its slots in the file set up last.
#pragma once

#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/bxr/lib/storage/immediate_standin.h"

#include <map>
#include <string>
#include <vector>

namespace contstandin
{

// One save-set start as the daemon got it.
struct start {
    std::string host, name; // client and save-set name
    int64_t time = 0;       // save time asked for
    int64_t client = 0;     // client's start time (0 for a continuation)
    ssid_t cont = {};       // save set continued
    uint64_t nfiles = 0;    // files of the continued set
    int64_t time2 = 0;      // carried time
    int64_t basetime = 0;   // origin of the retention offset
    uint32_t retent = 0;    // retention offset
    std::string jobid;      // "job id" attribute ("" none)
};

inline std::string key(const ssid_t &id)
{
    return std::string(reinterpret_cast<const char *>(id.bytes), sizeof id.bytes);
}

struct daemon {
    static inline daemon *self = nullptr;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;

    // Answers of successive starts: 0 success, -13 "retry later", else a failure with this code.
    // Past the end of the script every start succeeds.
    std::vector<int> codes;
    // What arrived.
    std::vector<start> starts;                      // every start, refused ones too
    std::vector<ssid_t> given;                      // ids handed out, in order
    std::map<std::string, std::string> data;        // chunk bytes by save-set id
    std::vector<std::pair<ssid_t, uint64_t>> marks; // marks: save set and file count

    // Immediate mode.
    std::vector<const immtest::chunkfile *> offers;          // chunk file of each set-up, in turn
    std::vector<ssid_t> isetups;                             // save set of each set-up
    std::map<std::string, shmem_handle *> views;             // the daemon's mapping of each set's file
    std::map<std::string, const immtest::chunkfile *> files; // and the file
    // Stream offset and file count of each mark record, by save set.
    std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> imarks;
    int stray = 0; // tables of a save set not set up, records outside their slot

    daemon()
    {
        self = this;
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
    ~daemon()
    {
        stop = 1;
        thread.join();
        for (auto &v : views)
            v.second->ops->close(v.second);
        self = nullptr;
    }

    void isetup(SVCXPRT *xprt, const MM_ICHUNK_SETUP64_args &a)
    {
        ichunk_setup_results r = {};
        r.shm_name = (char *)"";
        size_t n = isetups.size();
        isetups.push_back(a.ssid);
        shmem_handle *view = nullptr;
        if (a.version == ISAVE_PROTOCOL_VERSION && n < offers.size()) {
            const immtest::chunkfile *f = offers[n];
            errinfo *e = shmem_map(f->name(), f->g.size(), f->g.lock_off, &view);
            if (e != nullptr) err_free(e);
            if (view != nullptr) {
                r = f->setup();
                shmem_handle *&old = views[key(a.ssid)];
                if (old != nullptr) old->ops->close(old);
                old = view;
                files[key(a.ssid)] = f;
            }
        }
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &r);
    }

    void itable(const MM_ICHUNK64_args &a)
    {
        auto v = views.find(key(a.ssid));
        if (v == views.end()) {
            // Nothing is kept, but the slots of the file set up last go back, so the save is not held up.
            stray++;
            if (isetups.empty() || (v = views.find(key(isetups.back()))) == views.end()) return;
            const immtest::geometry &g = files[v->first]->g;
            volatile uint32_t *h = (volatile uint32_t *)((char *)v->second->addr + g.hdr_off);
            for (uint32_t i = 0; i < a.chunks.ichunks_len; i++)
                if (a.chunks.ichunks_val[i].recidx < g.nslots)
                    h[ICHDR_OWNER + a.chunks.ichunks_val[i].recidx] = 0;
            return;
        }
        const immtest::geometry &g = files[key(a.ssid)]->g;
        char *base = (char *)v->second->addr;
        volatile uint32_t *h = (volatile uint32_t *)(base + g.hdr_off);
        std::string &out = data[key(a.ssid)];
        for (uint32_t i = 0; i < a.chunks.ichunks_len; i++) {
            const ichunk_t &c = a.chunks.ichunks_val[i];
            if (c.recidx >= g.nslots || (uint64_t)c.off + c.len > g.slot_size) {
                stray++;
                continue;
            }
            if (c.nfiles == ICHUNK_DATA)
                out.append(base + g.slots_off + (uint64_t)c.recidx * g.slot_size + c.off, c.len);
            else
                imarks[key(a.ssid)].push_back({out.size(), c.nfiles});
        }
        for (uint32_t i = 0; i < a.chunks.ichunks_len; i++)
            if (a.chunks.ichunks_val[i].recidx < g.nslots)
                h[ICHDR_OWNER + a.chunks.ichunks_val[i].recidx] = 0;
    }
    std::string bytes_of(const ssid_t &id)
    {
        std::lock_guard<std::mutex> g(mutex);
        auto it = data.find(key(id));
        return it != data.end() ? it->second : std::string();
    }

    void started(SVCXPRT *xprt, const MM_SSTARTNEW_2_args &a)
    {
        start s;
        if (a.ss != nullptr) {
            s.host = a.ss->ss_host != nullptr ? a.ss->ss_host : "";
            s.name = a.ss->ss_name != nullptr ? a.ss->ss_name : "";
            s.time = a.ss->ss_time;
            s.nfiles = a.ss->ss_nfiles;
            s.time2 = a.ss->ss_time2;
            s.basetime = a.ss->ss_basetime;
            s.retent = a.ss->ss_retent;
        }
        s.client = a.start;
        s.cont = a.cont;
        const char *j = attrlist_getvalue(a.attrs, "job id");
        s.jobid = j != nullptr ? j : "";
        size_t n = starts.size();
        starts.push_back(s);
        int code = n < codes.size() ? codes[n] : 0;
        sstart_reply r = {};
        if (code == 0) {
            r.status = MM_SUCCESS;
            memset(r.ssid.bytes, 0x50 + (int)given.size(), sizeof r.ssid.bytes);
            r.savetime = s.time;
            given.push_back(r.ssid);
        } else if (code == -13) {
            r.status = MM_RETRY;
            r.err = xferstandin::daemon::failure("busy, retry later");
        } else {
            r.status = MM_FAILURE;
            r.err = xferstandin::daemon::failure("no device for the save");
            r.err.code = code;
        }
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<sstart_reply, xdr_sstart_reply>, &r);
    }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        using xd = xferstandin::daemon;
        daemon *d = self;
        std::lock_guard<std::mutex> g(d->mutex);
        switch (rq->rq_proc) {
        case MM_NULL_PROC:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case MM_SSTART64_PROC: {
            MM_SSTART64_args a;
            if (!xd::args<MM_SSTART64_args, xdr_MM_SSTART64_args>(xprt, &a)) return;
            d->started(xprt, {a.ss, a.start, a.cont, nullptr});
            xd::done<MM_SSTART64_args, xdr_MM_SSTART64_args>(xprt, &a);
            return;
        }
        case MM_SSTARTNEW_2_PROC: {
            MM_SSTARTNEW_2_args a;
            if (!xd::args<MM_SSTARTNEW_2_args, xdr_MM_SSTARTNEW_2_args>(xprt, &a)) return;
            d->started(xprt, a);
            xd::done<MM_SSTARTNEW_2_args, xdr_MM_SSTARTNEW_2_args>(xprt, &a);
            return;
        }
        case MM_CHUNK64_PROC: {
            MM_CHUNK64_args a;
            if (!xd::args<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a)) return;
            if (a.chunk.chunk_val != nullptr)
                d->data[key(a.ssid)].append(a.chunk.chunk_val, a.chunk.chunk_len);
            xd::done<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a);
            return;
        }
        case MM_ICHUNK_SETUP64_PROC: {
            MM_ICHUNK_SETUP64_args a;
            if (!xd::args<MM_ICHUNK_SETUP64_args, xdr_MM_ICHUNK_SETUP64_args>(xprt, &a)) return;
            d->isetup(xprt, a);
            xd::done<MM_ICHUNK_SETUP64_args, xdr_MM_ICHUNK_SETUP64_args>(xprt, &a);
            return;
        }
        case MM_ICHUNK64_PROC: { // one-way
            MM_ICHUNK64_args a;
            if (!xd::args<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>(xprt, &a)) return;
            d->itable(a);
            xd::done<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>(xprt, &a);
            return;
        }
        case MM_MARK64_PROC: {
            MM_MARK64_args a;
            if (!xd::args<MM_MARK64_args, xdr_MM_MARK64_args>(xprt, &a)) return;
            d->marks.push_back({a.ssid, a.nfiles});
            xd::done<MM_MARK64_args, xdr_MM_MARK64_args>(xprt, &a);
            return;
        }
        default:
            __krzm_svcerr_noproc(xprt);
        }
    }
};

} // namespace contstandin
