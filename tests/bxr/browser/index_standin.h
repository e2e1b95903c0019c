// The client-file index stand-in of the browse tests: canned index records
// (Unix and Windows client attributes with their directory listings,
// backup-API records carrying a DOS listing, and application records of any
// attribute magic with their encoded client attributes) behind the index service's
// single, versions and batched lookups, with the lookups it was asked and
// injected failures. Install it with install_index_standin.
#pragma once

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr_untyped.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace indexstandin
{

// One canned index record.
struct rec {
    std::string name;     // index name (directories with their separator)
    int64_t savetime;     // save time
    bool dir;             // directory
    unsigned long fileid; // Unix file id
    unsigned long fsid;   // Unix file-system id
    std::vector<std::pair<std::string, unsigned long>> list = {}; // listing: name and file id
    uint64_t size = 10;                                           // record size (directory listing bytes)
    std::string link = "";                                        // symbolic link target
    uint32_t mode = 0644;
    bool vss = false;                    // Windows: a shadow-copy record
    bool hard = false;                   // Unix: a hard link whose link text names its holder
    std::vector<std::string> dates = {}; // Windows shadow-copy record: its value list of dates
};

// One canned application record: its attribute magic and encoded client attributes.
struct app_rec {
    int64_t savetime;
    unsigned long catype;
    std::string attrs;       // encoded client attributes
    uint64_t size = 10;      // record size
    std::string fileid = ""; // file-id bytes (an MSSQL copy id)
};

// The index: records by name, the lookups asked, and an injected failure.
struct index_table {
    std::vector<rec> recs;
    std::vector<std::string> asked;
    std::map<std::string, int> asks;
    std::map<std::string, std::vector<int64_t>> ask_times;
    bool nt = false;                               // records carry Windows attributes
    bool failing = false;                          // every lookup fails
    std::vector<std::vector<std::string>> batches; // keys of each batched request
    int batch_code = 0;                            // code of the batched request's failure; 0: it answers
    std::string interrupt_at = "";                 // a lookup of this name is interrupted
    std::map<std::string, std::vector<std::string>> bsa; // backup-API records: a DOS listing as private data
    std::string bsa_garbage = "";                    // this backup-API record's private data is no listing
    bool versions_oldest_first = false;              // the versions lookup answers oldest first
    std::map<std::string, std::vector<app_rec>> app; // application records by index name
};
inline index_table ix;

// A backup-API record whose private data is the XDR chain of DOS directory entries.
inline saverec *bsa_record(const std::string &name, int64_t when, const std::vector<std::string> &names,
                           bool garbage)
{
    dosdirentry *head = nullptr, **tail = &head;
    for (auto &n : names) {
        dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
        d->name = strdup(n.c_str());
        *tail = d;
        tail = &d->next;
    }
    std::vector<char> list(65536), desc(65536);
    XDR x;
    __krzm_xdrmem_create(&x, list.data(), (unsigned)list.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_dosdirentry(&x, &head));
    unsigned listlen = garbage ? 7 : xdr_getpos(&x);
    xdr_destroy(&x);
    XDR f;
    f.x_op = XDR_FREE;
    xdr_dosdirentry(&f, &head);
    if (garbage) memset(list.data(), 0x7f, listlen);
    bqbsa_objectdescriptor_t d{};
    d.objectname.objectspace_name = strdup("space");
    d.objectname.path_name = strdup(name.c_str());
    d.lgname = strdup("");
    d.cgname = strdup("");
    d.resourcetype = strdup("listing");
    d.description = strdup("");
    d.objectinfo = strdup("");
    d.private_len = listlen;
    d.private_val = (char *)malloc(listlen);
    memcpy(d.private_val, list.data(), listlen);
    __krzm_xdrmem_create(&x, desc.data(), (unsigned)desc.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_bqbsa_objectdescriptor_t(&x, &d));
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(name.c_str());
    s->sr_savetime = when;
    s->sr_catype = CATYPE_BSA;
    s->clientattr_len = xdr_getpos(&x);
    s->clientattr_val = (char *)malloc(s->clientattr_len);
    memcpy(s->clientattr_val, desc.data(), s->clientattr_len);
    xdr_destroy(&x);
    xdr_bqbsa_objectdescriptor_t(&f, &d);
    return s;
}

inline saverec *unix_record(const rec &r)
{
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(r.name.c_str());
    s->sr_savetime = r.savetime;
    s->sr_id = 1000 + r.fileid;
    s->sr_size = r.size;
    fsattr fa{};
    unixattr &ua = fa.ua;
    ua.type = r.dir ? 2 : r.hard ? 1 : !r.link.empty() ? 5 : 1;
    ua.mode = r.mode;
    ua.nlink = 1;
    ua.uid = 42;
    ua.gid = 4242;
    ua.size = r.dir ? 4096 : 1234;
    ua.fileid = r.fileid;
    ua.fsid = r.fsid;
    ua.mtime = (int32_t)r.savetime - 5;
    ua.ctime = (int32_t)r.savetime - 4;
    ua.atime = (int32_t)r.savetime - 3;
    ndirentry *head = nullptr, **tail = &head;
    for (auto &e : r.list) {
        ndirentry *d = (ndirentry *)calloc(1, sizeof *d);
        d->name = strdup(e.first.c_str());
        d->fileno = e.second;
        *tail = d;
        tail = &d->next;
    }
    if (r.dir) {
        ua.ext.exttype = 4;
        ua.ext.ndir = head;
    } else if (!r.link.empty()) {
        ua.ext.exttype = 2;
        ua.ext.path = strdup(r.link.c_str());
    }
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_unixattr(&x, &ua));
    s->clientattr_len = xdr_getpos(&x);
    s->clientattr_val = (char *)malloc(s->clientattr_len);
    memcpy(s->clientattr_val, buf.data(), s->clientattr_len);
    s->sr_catype = CATYPE_UNIX_2;
    xdr_destroy(&x);
    XDR f;
    f.x_op = XDR_FREE;
    xdr_unixattr(&f, &ua);
    return s;
}

inline saverec *nt_record(const rec &r)
{
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(r.name.c_str());
    s->sr_savetime = r.savetime;
    s->sr_id = 2000;
    s->sr_size = r.size;
    _ntattr nt{};
    nt.size = r.dir ? 0 : 777;
    nt.mtime = r.savetime - 5;
    nt.ctime = r.savetime - 4;
    nt.atime = r.savetime - 3;
    nt.nlink = 1;
    nt.ntattr = r.dir ? NT_ATTR_DIRECTORY : 0x20;
    nt.kpattr = r.dir ? NT_OWN_DIRECTORY : 0;
    dosdirentry *head = nullptr, **tail = &head;
    for (auto &e : r.list) {
        dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
        d->name = strdup(e.first.c_str());
        *tail = d;
        tail = &d->next;
    }
    if (r.vss) {
        nt.ext.exttype = 5;
        nt.ext.vss = (dosvssdirentry_v2 *)calloc(1, sizeof *nt.ext.vss);
        nt.ext.vss->dir = head;
        nt.ext.vss->vss = (vssextattr *)calloc(1, sizeof *nt.ext.vss->vss);
        nt.ext.vss->vss->version = 2;
        VSS_ext_attr *v = (VSS_ext_attr *)calloc(1, sizeof *v);
        for (char *&t : v->s)
            t = strdup("");
        for (char *&t : v->t)
            t = strdup("");
        free(v->s[0]);
        v->s[0] = strdup("snap");
        v->entry_type = 3;
        for (const std::string &d : r.dates)
            vallist_add(&v->vals, d.c_str());
        nt.ext.vss->vss->rec = v;
    } else if (r.dir) {
        nt.ext.exttype = 2;
        nt.ext.dir = head;
    }
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr__ntattr(&x, &nt));
    s->clientattr_len = xdr_getpos(&x);
    s->clientattr_val = (char *)malloc(s->clientattr_len);
    memcpy(s->clientattr_val, buf.data(), s->clientattr_len);
    s->sr_catype = CATYPE_NT;
    xdr_destroy(&x);
    XDR f;
    f.x_op = XDR_FREE;
    xdr__ntattr(&f, &nt);
    return s;
}

// The newest record of the name at or before the asked time.
inline errinfo *lookup_1(index_handle *, bxrfx_query *q, idxrec6 **r)
{
    *r = nullptr;
    if (q->name == nullptr) return nullptr;
    ix.asked.push_back(q->name);
    ix.asks[q->name]++;
    ix.ask_times[q->name].push_back(q->qtime.time);
    if (ix.failing) return msg_create(70001, 22001, "index service unavailable");
    if (q->name == ix.interrupt_at) Quit = 1;
    auto a = ix.app.find(q->name);
    if (a != ix.app.end()) {
        const app_rec *best = nullptr;
        for (const app_rec &c : a->second)
            if (c.savetime <= q->qtime.time && (best == nullptr || c.savetime > best->savetime)) best = &c;
        if (best == nullptr) return nullptr;
        saverec *s = (saverec *)calloc(1, sizeof *s);
        s->sr_filename = strdup(q->name);
        s->sr_savetime = best->savetime;
        s->sr_id = 3000;
        s->sr_size = best->size;
        s->sr_catype = best->catype;
        s->clientattr_len = (uint32_t)best->attrs.size();
        s->clientattr_val = (char *)malloc(best->attrs.size() + 1);
        memcpy(s->clientattr_val, best->attrs.data(), best->attrs.size());
        if (!best->fileid.empty()) {
            s->fileid_len = (uint32_t)best->fileid.size();
            s->fileid_val = (char *)malloc(best->fileid.size());
            memcpy(s->fileid_val, best->fileid.data(), best->fileid.size());
        }
        *r = s;
        return nullptr;
    }
    auto b = ix.bsa.find(q->name);
    if (b != ix.bsa.end()) {
        *r = bsa_record(b->first, q->qtime.time, b->second, b->first == ix.bsa_garbage);
        return nullptr;
    }
    const rec *best = nullptr;
    for (const rec &c : ix.recs)
        if (c.name == q->name && c.savetime <= q->qtime.time &&
            (best == nullptr || c.savetime > best->savetime))
            best = &c;
    if (best != nullptr) *r = ix.nt ? nt_record(*best) : unix_record(*best);
    return nullptr;
}

// Every record of the name at or before the asked time, newest first, up to *count.
inline errinfo *versions_lookup(index_handle *, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count,
                                idxrec6p **recs)
{
    *cursor = nullptr;
    *recs = nullptr;
    if (q->name == nullptr) return nullptr;
    ix.asked.push_back(std::string("versions ") + q->name);
    if (ix.failing) return msg_create(70001, 22001, "index service unavailable");
    std::vector<const rec *> found;
    for (const rec &c : ix.recs)
        if (c.name == q->name && c.savetime <= q->qtime.time) found.push_back(&c);
    std::sort(found.begin(), found.end(),
              [](const rec *a, const rec *b) { return a->savetime > b->savetime; });
    if (found.size() > *count) found.resize(*count);
    if (ix.versions_oldest_first) std::reverse(found.begin(), found.end());
    *count = (uint32_t)found.size();
    if (found.empty()) return nullptr;
    *recs = (idxrec6p *)calloc(found.size(), sizeof(idxrec6p));
    for (size_t i = 0; i < found.size(); i++)
        (*recs)[i] = ix.nt ? nt_record(*found[i]) : unix_record(*found[i]);
    return nullptr;
}

// The newest record of each key within the time range.
inline errinfo *batch_lookup(index_handle *, uint32_t, int64_t first, int64_t last, uint32_t nkeys,
                             index_key_result *keys, uint32_t *found)
{
    *found = 0;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < nkeys; i++)
        names.push_back(keys[i].ikr_key.path);
    ix.batches.push_back(names);
    for (uint32_t i = 0; i < nkeys; i++) {
        const rec *best = nullptr;
        for (const rec &c : ix.recs)
            if (c.name == keys[i].ikr_key.path && c.savetime >= first && c.savetime <= last &&
                (best == nullptr || c.savetime > best->savetime))
                best = &c;
        if (best == nullptr) continue;
        idxrec6a &ra = keys[i].ikr_recs;
        ra.idxrec6a_val = (idxrec6p *)calloc(1, sizeof(idxrec6p));
        ra.idxrec6a_val[0] = ix.nt ? nt_record(*best) : unix_record(*best);
        ra.idxrec6a_len = 1;
        (*found)++;
    }
    // a failure may come with records
    if (ix.batch_code != 0) return msg_create(70002, ix.batch_code, "batched lookup refused");
    return nullptr;
}

// Points the session's index handle at the stand-in's lookups; the end of a
// session leaves the caller's handle alone.
inline void install_index_standin(index_funcs &funcs, index_handle &h)
{
    funcs.index_free_handle = [](index_handle *) {};
    funcs.index_lookup_1 = lookup_1;
    funcs.index_lookup = versions_lookup;
    funcs.index_lookup_by_pathnames_latest_in_timerange = batch_lookup;
    h.funcs = &funcs;
    bxr_t *t = get_bxr_t_varp();
    t->session_open = 1;
    t->si_mode = 1;
    t->bxr_sc.index_handle = &h;
}

} // namespace indexstandin
