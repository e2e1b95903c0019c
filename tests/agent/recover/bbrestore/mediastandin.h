// A stand-in of the media layer for the recover stream's tests: a save
// set's data served from memory, each segment on a record source of its
// own, the bytes a record list names delivered on a memory XDR stream whose
// byte reads and control requests are counted. Each thread has its own.
#pragma once

#include "agent/recover/bbrestore/XdrMmdStream.h"
#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_errinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

namespace mediastandin
{

// One entry of a record list as the media layer received it.
struct SeenEntry {
    uint8_t source;
    int64_t first, last;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

inline ssid_t source_id(uint8_t n)
{
    ssid_t id{};
    id.bytes[19] = n;
    return id;
}

// The media layer's stand-in: a save set's data in a file, each segment on a source of its own
// (its base in the file known by its source id); the bytes a record list names are served on a
// memory XDR stream whose byte reads and control requests are counted.
struct StandIn {
    std::vector<uint8_t> data;
    std::vector<XdrMmdSegment> segments;
    std::vector<uint64_t> bases; // by source id
    std::string served;
    XDR xdr{};
    xdr_ops ops{};
    const xdr_ops *memoryOps = nullptr;
    int starts = 0, nexts = 0, detaches = 0;
    std::vector<unsigned> getbytes;
    std::vector<int> controls;
    std::vector<std::vector<SeenEntry>> lists;
    bool refuse = false;

    // The stand-in a retrieve starts on is the calling thread's, as each restore task has its own
    // recover session; a stream it gave leads back to it, whichever thread reads it.
    static thread_local StandIn *current;
    static StandIn *of(XDR *x) { return static_cast<StandIn *>(x->x_public); }

    void serve(const rlist_t *list)
    {
        std::vector<SeenEntry> seen;
        served.clear();
        for (const rlist_t *e = list; e != nullptr; e = e->next) {
            SeenEntry s{e->ssid.bytes[19], e->first, e->last, {}};
            for (const rchnk_t *n = e->chunks; n != nullptr; n = n->next)
                for (uint32_t i = 0; i < n->chunks_len; i++) {
                    const clist_t &c = n->chunks_val[i];
                    s.ranges.emplace_back(c.start, c.end);
                    uint64_t at = bases[s.source] + c.start;
                    served.append(reinterpret_cast<const char *>(data.data()) + at, size_t(c.end));
                }
            seen.push_back(s);
        }
        lists.push_back(seen);
        __krzm_xdrmem_create(&xdr, served.empty() ? nullptr : &served[0], unsigned(served.size()),
                             XDR_DECODE);
        xdr.x_public = this;
        memoryOps = xdr.x_ops;
        ops = *memoryOps;
        ops.x_getbytes = [](XDR *x, char *p, unsigned n) {
            of(x)->getbytes.push_back(n);
            return of(x)->memoryOps->x_getbytes(x, p, n);
        };
        ops.x_control = [](XDR *x, int request, void *) -> bool_t {
            of(x)->controls.push_back(request);
            return 1;
        };
        xdr.x_ops = &ops;
    }
    static errinfo *start(mm_handle *, recstream_info *request, XDR **out)
    {
        current->starts++;
        if (current->refuse) return msg_create(1, 5000, "refused");
        current->serve(request->rlist);
        *out = &current->xdr;
        return nullptr;
    }
    static errinfo *next(mm_handle *, rlist_t **list, uint32_t rsid, XDR *x)
    {
        StandIn *s = of(x);
        s->nexts++;
        EXPECT_EQ(rsid, 42u);
        EXPECT_EQ(x, &s->xdr) << "the same stream is re-aimed";
        if (s->refuse) return msg_create(1, 5000, "refused");
        s->serve(*list);
        return nullptr;
    }
    static void detach(XDR *x) { of(x)->detaches++; }

    // Segments of the given lengths over data, on the given sources.
    StandIn(std::vector<uint8_t> bytes, const std::vector<std::pair<uint8_t, uint64_t>> &layout)
        : data(std::move(bytes))
    {
        current = this;
        bases.assign(256, 0);
        uint64_t d = 0;
        for (const auto &l : layout) {
            XdrMmdSegment s;
            s.ssid = source_id(l.first);
            s.first = 1000 + l.first;
            s.length = l.second;
            segments.push_back(s);
            bases[l.first] = d;
            d += l.second;
        }
    }
    ~StandIn() { current = nullptr; }
};
inline thread_local StandIn *StandIn::current = nullptr;

inline const XdrMmdRetrieve STAND_IN = {StandIn::start, StandIn::next, StandIn::detach};

// A request as the restore hands it over: session 42, a first list naming the retrieve.
struct Request {
    recstream_info info{};
    Request()
    {
        info.w[1] = 42;
        info.rlist = static_cast<rlist_t *>(calloc(1, sizeof(rlist_t)));
        info.rlist->first = 77;
        info.rlist->last = 88;
    }
    ~Request()
    {
        XDR fx{};
        fx.x_op = XDR_FREE;
        if (info.rlist != nullptr) xdr_rlist_t(&fx, info.rlist);
        free(info.rlist);
    }
};

} // namespace mediastandin
