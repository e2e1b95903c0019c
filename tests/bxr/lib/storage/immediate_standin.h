// The media daemon's side of immediate-mode saves and recovers, for the
// tests: a chunk file made as the daemon makes it (a System V segment with
// its control header and slots), the record encoder of a recover reply, and
// a loopback stand-in daemon (program 390104 version 5, port 0, reached by
// its port without a port mapper) that offers
// the chunk file, takes the chunk tables of a save (copying the slots' data
// out in record order and freeing the slots) and answers an immediate
// retrieve with a scripted record stream that follows the empty reply in a
// record of its own. It maps the chunk file through a
// handle of its own, as the daemon process does.
#pragma once

#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_shmem.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_rec.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace immtest
{

// Gives the test's mount namespace a hosts file with both loopbacks (the RPC
// runtime resolves ::1); the tests that talk to the stand-in run under
// tests/support/netns-run. Removed at destruction.
struct netns_hosts {
    bool mounted = false;
    bool set_up(const std::string &dir)
    {
        std::string hosts = dir + "/hosts";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        mounted = mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        return mounted;
    }
    ~netns_hosts()
    {
        if (mounted) umount("/etc/hosts");
    }
};

// The geometry a chunk file is made with.
struct geometry {
    uint32_t nslots = 8;
    uint32_t slot_size = 16384;
    uint32_t slots_off = 4096;
    uint32_t hdr_off = 64;
    uint32_t lock_off = 0;
    uint32_t data_off = 8;
    uint32_t hdrsz = 8;
    uint32_t mark_size = 32;
    uint64_t size() const { return (uint64_t)slots_off + (uint64_t)nslots * slot_size; }
};

// A chunk file as the daemon makes it: active, every slot free.
struct chunkfile {
    geometry g;
    shmem_handle *h = nullptr;
    explicit chunkfile(const geometry &geo, uint32_t key) : g(geo)
    {
        errinfo *e = shmem_create(key, g.size(), g.lock_off, 1, &h);
        if (e != nullptr) {
            err_free(e);
            h = nullptr;
            return;
        }
        memset(h->addr, 0, g.size());
        volatile uint32_t *w = hdr();
        w[ICHDR_ACTIVE] = 1;
        w[ICHDR_SLOTS_OFF] = g.slots_off;
        w[ICHDR_SLOT_SIZE] = g.slot_size;
        w[ICHDR_NSLOTS] = g.nslots;
        w[ICHDR_DATA_OFF] = g.data_off;
        w[ICHDR_HDRSZ] = g.hdrsz;
    }
    ~chunkfile()
    {
        if (h != nullptr) h->ops->remove(h);
    }
    volatile uint32_t *hdr() const { return (volatile uint32_t *)((char *)h->addr + g.hdr_off); }
    char *slot(uint32_t i) const { return (char *)h->addr + g.slots_off + (uint64_t)i * g.slot_size; }
    const char *name() const { return h->name; }
    ichunk_setup_results setup() const
    {
        ichunk_setup_results r = {};
        r.shm_name = h->name;
        r.size = g.size();
        r.hdr_off = g.hdr_off;
        r.map_flag = g.lock_off;
        r.kept = g.mark_size;
        return r;
    }
};

// One record of a recover reply, or the end (kind 0).
struct item {
    int kind = 0;               // 0 end, else an ichunk_recitem_type
    ichunk_setup_results setup; // kind 1
    ichunk_t ichunk = {};       // kind 2
    std::string bytes;          // kind 3
};

inline item map_item(const ichunk_setup_results &r)
{
    item i;
    i.kind = ICHUNK_SETUP;
    i.setup = r;
    return i;
}
inline item slot_item(uint32_t idx, uint32_t off, uint32_t len)
{
    item i;
    i.kind = ICHUNK_ONE;
    i.ichunk = {ICHUNK_DATA, idx, off, len};
    return i;
}
inline item inline_item(const std::string &b)
{
    item i;
    i.kind = ICHUNK_CHUNK;
    i.bytes = b;
    return i;
}
inline item release_item()
{
    item i;
    i.kind = ICHUNK_END;
    return i;
}
inline item end_item()
{
    return item();
}

// The reply stream's bytes for items, each behind its boolean.
inline std::string encode(const std::vector<item> &items)
{
    std::string out;
    std::vector<char> buf(1 << 20);
    for (const item &it : items) {
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
        bool_t more = it.kind != 0;
        if (!__krzm_xdr_bool(&x, &more)) return "";
        if (more) {
            ichunk_recitem r = {};
            r.item = 1;
            r.type = it.kind;
            r.setup = it.setup;
            r.ichunk = it.ichunk;
            r.chunk.chunk_len = (uint32_t)it.bytes.size();
            r.chunk.chunk_val = const_cast<char *>(it.bytes.data());
            if (!xdr_ichunk_recitem(&x, &r)) return "";
        }
        out.append(buf.data(), xdr_getpos(&x));
    }
    return out;
}

// The daemon.
struct standin {
    static standin *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;
    std::vector<const chunkfile *> offers;             // chunk file offered by each set-up, in turn
    const chunkfile *served = nullptr;                 // the file the tables describe
    shmem_handle *view = nullptr;                      // the daemon's own mapping of it
    std::string stream;                                // save data in record order
    std::vector<std::pair<uint64_t, uint32_t>> marks;  // stream offset and nfiles of each mark
    std::vector<uint32_t> tables;                      // records in each table received
    int setups = 0;                                    // immediate save set-ups asked
    int rec_setups = 0;                                // immediate recover set-ups asked
    int bad_records = 0;                               // records outside their slot
    std::string script;                                // the reply of an immediate retrieve
    bool offer_recover = true;                         // the recover set-up names the file
    std::function<void(ichunk_setup_results *)> tweak; // changes the save set-up's answer, or empty

    standin()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, 5, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~standin() { halt(); }
    void halt()
    {
        if (thread.joinable()) {
            stop = 1;
            thread.join();
        }
        if (view != nullptr) view->ops->close(view);
        view = nullptr;
        self = nullptr;
    }

    // A client of the daemon; the caller destroys it.
    CLIENT *client(int *sock) const
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        *sock = -1;
        return __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, 5, sock, 0, 0);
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

    // Copies the data of one table out of the slots and frees them.
    void take_table(const MM_ICHUNK64_args &a)
    {
        tables.push_back(a.chunks.ichunks_len);
        if (served == nullptr) return;
        const geometry &g = served->g;
        for (uint32_t i = 0; i < a.chunks.ichunks_len; i++) {
            const ichunk_t &c = a.chunks.ichunks_val[i];
            if (c.recidx >= g.nslots || (uint64_t)c.off + c.len > g.slot_size) {
                bad_records++;
                continue;
            }
            const char *slot = (const char *)view->addr + g.slots_off + (uint64_t)c.recidx * g.slot_size;
            if (c.nfiles == ICHUNK_DATA)
                stream.append(slot + c.off, c.len);
            else
                marks.push_back({stream.size(), c.nfiles});
        }
        volatile uint32_t *h = (volatile uint32_t *)((char *)view->addr + g.hdr_off);
        for (uint32_t i = 0; i < a.chunks.ichunks_len; i++)
            if (a.chunks.ichunks_val[i].recidx < g.nslots)
                h[ICHDR_OWNER + a.chunks.ichunks_val[i].recidx] = 0;
    }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        standin *d = self;
        switch (rq->rq_proc) {
        case MM_NULL_PROC:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case MM_ICHUNK_SETUP64_PROC: {
            MM_ICHUNK_SETUP64_args a;
            if (!args<MM_ICHUNK_SETUP64_args, xdr_MM_ICHUNK_SETUP64_args>(xprt, &a)) return;
            std::lock_guard<std::mutex> g(d->mutex);
            ichunk_setup_results r = {};
            r.shm_name = (char *)"";
            if (a.version == ISAVE_PROTOCOL_VERSION && d->setups < (int)d->offers.size()) {
                const chunkfile *f = d->offers[d->setups];
                r = f->setup();
                if (d->view != nullptr) d->view->ops->close(d->view);
                d->view = nullptr;
                errinfo *e = shmem_map(f->name(), f->g.size(), f->g.lock_off, &d->view);
                if (e != nullptr) err_free(e);
                d->served = d->view != nullptr ? f : nullptr;
                if (d->tweak) d->tweak(&r);
            }
            d->setups++;
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &r);
            done<MM_ICHUNK_SETUP64_args, xdr_MM_ICHUNK_SETUP64_args>(xprt, &a);
            return;
        }
        case MM_ICHUNK64_PROC: { // one-way
            MM_ICHUNK64_args a;
            if (!args<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>(xprt, &a)) return;
            std::lock_guard<std::mutex> g(d->mutex);
            d->take_table(a);
            done<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>(xprt, &a);
            return;
        }
        case MM_IREC_SETUP_PROC: {
            MM_IREC_SETUP_args a;
            if (!args<MM_IREC_SETUP_args, xdr_MM_IREC_SETUP_args>(xprt, &a)) return;
            std::lock_guard<std::mutex> g(d->mutex);
            d->rec_setups++;
            ichunk_setup_results r = {};
            r.shm_name = (char *)"";
            if (d->offer_recover && a.version == ISAVE_PROTOCOL_VERSION && !d->offers.empty())
                r = d->offers.back()->setup();
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &r);
            done<MM_IREC_SETUP_args, xdr_MM_IREC_SETUP_args>(xprt, &a);
            return;
        }
        case MM_IRETRIEVE_PROC: {
            MM_IRETRIEVE_args a;
            if (!args<MM_IRETRIEVE_args, xdr_MM_IRETRIEVE_args>(xprt, &a)) return;
            std::lock_guard<std::mutex> g(d->mutex);
            done<MM_IRETRIEVE_args, xdr_MM_IRETRIEVE_args>(xprt, &a);
            // As the plain retrieve: the reply carries nothing, the records follow in a record of their
            // own, which the client moves to before it reads.
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            XDR *x = nullptr;
            if (xprt->xp_ops->xp_control(xprt, SVCGET_XDRS, &x) && x != nullptr) {
                x->x_op = XDR_ENCODE;
                if (__krzm_xdr_opaque(x, &d->script[0], (unsigned int)d->script.size()))
                    __krzm_xdrrec_endofrecord(x, 1);
            }
            return;
        }
        default:
            __krzm_svcerr_noproc(xprt);
        }
    }
};
inline standin *standin::self;

} // namespace immtest
