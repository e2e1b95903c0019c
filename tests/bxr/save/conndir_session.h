// Shared by the connecting-directory tests: a direct save session of the
// calling thread whose stream is a memory buffer, the records it received
// read back (name, mode, size, links, entries with file ids), and the
// recovery of those records below another folder.
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmsave.h"
#include "rpc/lib/xdr_untyped.h"

#include <gtest/gtest.h>
#include <map>
#include <string.h>
#include <string>
#include <vector>

namespace conndir
{

struct entry {
    std::string name;
    unsigned long fileid;
    bool operator==(const entry &o) const { return name == o.name && fileid == o.fileid; }
};

struct record {
    std::string name;
    uint32_t mode = 0, nlink = 0, size = 0;
    unsigned long fileid = 0;
    std::vector<entry> entries;
};

// The thread's session saves directly into a memory stream while it lives.
struct session {
    std::vector<char> buf = std::vector<char>(4 << 20);
    bxr_t *b = get_bxr_t_varp();
    session()
    {
        __krzm_xdrmem_create(&b->bxr_sc.sc_xdrs, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        memset(&b->bxr_sc.bxr_ssid, 0, sizeof b->bxr_sc.bxr_ssid);
        b->bxr_sc.bxr_ssid.bytes[0] = 1;
        b->session_open = 1;
        b->session_type = CTX_SAVE;
        get_asm_t_varp()->direct_save = 1;
        get_asm_t_varp()->mode = 's';
    }
    ~session()
    {
        xdr_destroy(&b->bxr_sc.sc_xdrs);
        memset(&b->bxr_sc.sc_xdrs, 0, sizeof b->bxr_sc.sc_xdrs);
        b->session_open = 0;
        get_asm_t_varp()->direct_save = 0;
    }
    unsigned length() { return xdr_getpos(&b->bxr_sc.sc_xdrs); }
    // The stream so far with the end header a session closes with.
    std::vector<char> stream()
    {
        std::vector<char> s(buf.begin(), buf.begin() + length());
        s.insert(s.end(), 4, '\0');
        return s;
    }
};

// Every record of a stream saved without sections (folders and files without data); false when it does not
// parse to its end header.
inline bool read(const std::vector<char> &bytes, std::vector<record> &out)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    bool ok = true;
    for (;;) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) {
            ok = false;
            break;
        }
        if (!h.sf_more) {
            sfhead_free(&h);
            break;
        }
        record r;
        r.name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        uca u = {};
        ok = uca_get(&h.sf_saverec, &u) == 1;
        const unixattr &ua = u.u.ux.ua;
        r.mode = ua.mode;
        r.nlink = ua.nlink;
        r.size = ua.size;
        r.fileid = ua.fileid;
        if (ua.ext.exttype == 4)
            for (const ndirentry *e = ua.ext.ndir; e != nullptr; e = e->next)
                r.entries.push_back({e->name, e->fileno});
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        sfhead_free(&h);
        bool_t more = 1;
        while (ok && (ok = __krzm_xdr_bool(&x, &more)) && more) {
            char *p = nullptr;
            unsigned n = 0;
            ok = __krzm_xdr_bytes(&x, &p, &n, ASM_COPY_PIECE);
            free(p);
        }
        uint32_t sum = 0;
        ok = ok && xdr_checksum(&x, &sum);
        if (!ok) break;
        out.push_back(r);
    }
    xdr_destroy(&x);
    return ok;
}

inline std::map<std::string, record> by_name(const std::vector<record> &recs)
{
    std::map<std::string, record> m;
    for (const record &r : recs)
        m[r.name] = r;
    return m;
}

// Recovers the records of stream whose names start with from below to; the run's status.
inline int recover(std::vector<char> &stream, const std::string &from, const std::string &to)
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    char was = t->mode;
    t->mode = 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    EXPECT_EQ(asm_set_map_path(from.c_str(), to.c_str()), 1);
    const char *prefixes[] = {from.c_str(), nullptr};
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int r = asm_recover_stream(&c, prefixes);
    xdr_destroy(&x);
    asm_set_map_path(nullptr, nullptr);
    t->mode = was;
    return r;
}

// While it lives, the thread's index answers name look-ups with the save records of a stream
// written earlier (without sections), as the index of that save would.
struct index {
    static std::vector<char> &stream()
    {
        static std::vector<char> s;
        return s;
    }
    index_funcs funcs{};
    index_handle h{};
    explicit index(const std::vector<char> &earlier)
    {
        stream() = earlier;
        funcs.index_lookup_1 = lookup;
        h.funcs = &funcs;
        bxr_t *b = get_bxr_t_varp();
        b->si_mode = 0;
        b->bxr_sc.index_handle = &h;
    }
    ~index()
    {
        get_bxr_t_varp()->bxr_sc.index_handle = nullptr;
        stream().clear();
    }
    static errinfo *lookup(index_handle *, bxrfx_query *q, idxrec6 **rec)
    {
        *rec = nullptr;
        if (q->fid != nullptr || q->name == nullptr) return nullptr;
        std::vector<char> &bytes = stream();
        XDR x;
        __krzm_xdrmem_create(&x, bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
        for (;;) {
            sfhead h = {};
            if (!xdr_sfhead(&x, &h) || !h.sf_more) {
                sfhead_free(&h);
                break;
            }
            bool hit = h.sf_saverec.sr_filename != nullptr && strcmp(h.sf_saverec.sr_filename, q->name) == 0;
            if (hit) *rec = (saverec *)__krzm_xdr_dup(xdr_saverec_proc, &h.sf_saverec, sizeof(saverec));
            sfhead_free(&h);
            if (hit) break;
            bool_t more = 1;
            bool ok = true;
            while (ok && (ok = __krzm_xdr_bool(&x, &more)) && more) {
                char *p = nullptr;
                unsigned n = 0;
                ok = __krzm_xdr_bytes(&x, &p, &n, ASM_COPY_PIECE);
                free(p);
            }
            uint32_t sum = 0;
            if (!ok || !xdr_checksum(&x, &sum)) break;
        }
        xdr_destroy(&x);
        return nullptr;
    }
};

} // namespace conndir
