// Seeds of the targets whose input is a server's answers to the client's
// queries: media-database range and id replies written by the record
// encoders for the save-set dependency check.
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/mmdb/csc.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

namespace
{

std::string be32(uint32_t v)
{
    // The highest byte comes first: 0x01020304 becomes 01 02 03 04. The braces make a string of
    // exactly four characters, zero bytes included.
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

// Encodes into a 64 KiB buffer and keeps just the bytes up to the stream's position. If the
// encoder fails, for example because the object does not fit, the result is an empty string, which
// framed would still write with length 0.
template <class T> std::string encoded(bool_t (*proc)(XDR *, T *), T *obj)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    std::string s = proc(&x, obj) ? std::string(buf.data(), xdr_getpos(&x)) : std::string();
    xdr_destroy(&x);
    return s;
}

// The number fills the last two bytes, high byte first: 900 is 0x0384, so byte 6 is 3 and byte 7
// is 0x84. Numbers from 65536 on would repeat earlier ids.
kpui_t ssid(uint32_t n)
{
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = 6;
    id.bytes[7] = (uint8_t)n;
    id.bytes[6] = (uint8_t)(n >> 8);
    return id;
}

// The records below are initialized by position, so a field that is added or moved changes the
// meaning of each of them.
struct rec {
    uint32_t n;
    int64_t time;
    int level;
    int64_t anchor;    // "*anchor save set time", 0: none
    const char *range; // "*ss index time range", null: none
    int deps;          // values of "*mbs dependents" (ids 900...)
    bool synth;        // "*Synthetic full"
    // Null stands for "/data", which build fills in.
    const char *name;
};

// The strings and the record are heap copies, so the result does not depend on r. The caller owns
// it; reply releases it with ss_free.
ss_t *build(const rec &r)
{
    ss_t *s = (ss_t *)calloc(1, sizeof *s);
    s->ss_ssid = ssid(r.n);
    s->ss_host = strdup("c1");
    s->ss_name = strdup(r.name != nullptr ? r.name : "/data");
    s->ss_time = r.time;
    s->ss_flags = SSF_ENDED;
    s->ss_level = r.level;
    // Large enough for any 64-bit number in decimal, which needs at most 20 characters and the
    // terminator.
    char t[32];
    snprintf(t, sizeof t, "%lld", (long long)r.time);
    attrlist_set(&s->ss_al, "*backup start time", t);
    attrlist_set(&s->ss_al, "*ss index lookup for renamed dir", "Enabled");
    if (r.anchor != 0) {
        snprintf(t, sizeof t, "%lld", (long long)r.anchor);
        attrlist_set(&s->ss_al, "*anchor save set time", t);
    }
    if (r.range != nullptr) attrlist_set(&s->ss_al, "*ss index time range", r.range);
    if (r.synth) attrlist_set(&s->ss_al, "*Synthetic full", "Yes");
    // The ids count up from 900, so two dependents are 900 and 901. The records dep1 and dep2 in
    // cscseeds carry these same numbers and have to keep them.
    for (int i = 0; i < r.deps; i++) {
        kpui_t id = ssid(900 + (uint32_t)i);
        char b[KPUI_STRING_SIZE];
        attrlist_add(&s->ss_al, "*mbs dependents", kpui_to_string(&id, b, 1));
    }
    return s;
}

// A range reply (range true) or an id reply of recs, a null entry an empty node.
std::string reply(const std::vector<const rec *> &recs, bool range)
{
    // The vector gets its full size at once, because the next pointers refer to its elements and
    // growing it would leave them dangling.
    std::vector<ss_lst> list(recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
        // A null entry keeps its node in the chain, so the reader meets a node without a save set
        // between or instead of real ones.
        list[i].ss = recs[i] != nullptr ? build(*recs[i]) : nullptr;
        list[i].next = i + 1 < recs.size() ? &list[i + 1] : nullptr;
    }
    std::string s;
    if (range) {
        ssr_rslt r;
        memset(&r, 0, sizeof r);
        r.status = MMDB_STATUS_OK;
        // With no records the list is null, since an empty vector has no first element to point
        // at.
        r.ss_list = list.empty() ? nullptr : &list[0];
        s = encoded(xdr_ssr_rslt, &r);
    } else {
        ss_rslt r;
        memset(&r, 0, sizeof r);
        r.status = MMDB_STATUS_OK;
        r.ss_list = list.empty() ? nullptr : &list[0];
        s = encoded(xdr_ss_rslt, &r);
    }
    // The nodes belong to the vector, so just the save sets are released, and not before the
    // encoder has read them.
    for (ss_lst &n : list)
        ss_free(n.ss);
    return s;
}

// Each reply is preceded by its length, so a reader can split them again: replies of 3 and 0 bytes
// give 4 + 3 + 4 = 11 bytes.
std::string framed(const std::vector<std::string> &replies)
{
    std::string s;
    for (const std::string &r : replies)
        s += be32((uint32_t)r.size()) + r;
    return s;
}

void cscseeds(putfn put)
{
    // The anchors form a chain: i2 points at time 2000, which is i1, and i1 at 1000, which is
    // full. The anchor of lost, 3500, is no record's time, and synth is its own anchor at 6000.
    const rec full{1, 1000, 0, 0, nullptr, 0, false, nullptr};
    const rec i1{2, 2000, 10, 1000, "1000:1000", 0, false, nullptr};
    const rec i2{3, 3000, 10, 2000, "1000:2000", 0, false, nullptr};
    const rec lost{4, 4000, 3, 3500, "1000:3500", 0, false, nullptr};
    const rec master{5, 5000, 0, 0, nullptr, 2, false, nullptr};
    const rec dep1{900, 4999, 0, 0, nullptr, 0, false, "<1>/data"};
    const rec dep2{901, 4998, 0, 0, nullptr, 0, false, "<2>/data"};
    const rec synth{6, 6000, 0, 6000, nullptr, 0, true, nullptr};
    const rec other{7, 7000, 0, 0, nullptr, 0, false, "index:c1"};
    std::string chain = reply({&i2, &i1, &full}, true);
    // The replies are listed in the order they are to be consumed. Names in the replies are lower
    // case unless set otherwise, while bit 8 of pick asks for "/DATA", so fallback-case differs in
    // case and gets an empty first reply.
    struct seed {
        const char *name;
        uint8_t pick, level;
        std::vector<std::string> replies;
    } seeds[] = {
        {"catchup-chain", 0, 0, {chain}},
        {"level-chain", 1, 5, {chain}},
        {"synth-chain", 2, 0, {chain, reply({&other, &full}, true)}},
        {"incr-synth", 3, 0, {chain}},
        {"catchup-empty-second", 0, 0, {reply({&i2, nullptr, &i1, &full}, true)}},
        {"catchup-empty-only", 0, 0, {reply({nullptr, nullptr}, true)}},
        {"catchup-broken-anchor", 0, 0, {reply({&lost, &i2, &i1, &full}, true)}},
        {"synth-dependents",
         2,
         0,
         {reply({&i2, &master}, true), reply({&dep1, &dep2}, false), reply({&other}, true)}},
        {"synth-after-synth", 2, 0, {reply({&i2, &synth, &full}, true), reply({}, true)}},
        {"rehydrate-full", 4 | 2, 0, {reply({&full}, true)}},
        {"fallback-case", 8, 0, {reply({}, true), reply({&i2, &i1, &full}, true)}},
    };
    for (const seed &s : seeds) {
        // The input is pick, level, the name with its terminator, and then the framed replies.
        std::string in{(char)s.pick, (char)s.level};
        in += std::string((s.pick & 8) ? "/DATA" : "/data") + '\0';
        put("corpus", "csc_replies", s.name, in + framed(s.replies));
    }
}

} // namespace

// Conflict-answer files as a user writes them for the recover shell.
void askoverwriteseeds(putfn put)
{
    // The nul text is given its length, 9, because the conversion from a plain literal would stop
    // at the zero byte and keep just "y".
    const struct {
        const char *name;
        std::string text;
    } files[] = {
        {"plain", "y\nn\nY\nN\n"},
        {"no-last-newline", "n\ny"},
        {"words", "yes\n\n y\nno\nR\no\nN\n"},
        {"long-line", std::string(300, 'x') + "y\nn\n"},
        {"nul", std::string("y\0junk\nY\n", 9)},
    };
    for (const auto &f : files)
        put("corpus", "askoverwrite", f.name, f.text);
}

// Asset sizes as the managing service's stand-in writes them into a work order.
void workordersizeseeds(putfn put)
{
    // The largest value is 2^63 - 1, the top of the signed 64-bit range; a terabyte is 2^40,
    // written as 1099511627776.
    const struct {
        const char *name;
        uint64_t v;
    } sizes[] = {{"zero", 0}, {"hundred", 100}, {"terabyte", 1ull << 40}, {"largest", 9223372036854775807ull}};
    for (const auto &s : sizes)
        put("corpus", "workorder_sizes", s.name, std::to_string(s.v));
    // Written by hand, since to_string of an integer yields digits alone.
    put("corpus", "workorder_sizes", "exponent", "1.5e3");
}

// A Unix file's record as the index keeps it: the encoded attributes behind the clear header.
saverec *unix_rec(const char *name, int64_t savetime, unsigned long fileid, bool dir,
                  const std::vector<std::pair<const char *, unsigned long>> &list, unsigned nlink = 1)
{
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(name);
    s->sr_savetime = savetime;
    // The id is derived from the file id, so file 7 gets 1007.
    s->sr_id = 1000 + fileid;
    s->sr_size = 10;
    fsattr fa{};
    unixattr &ua = fa.ua;
    ua.type = dir ? 2 : 1;
    ua.mode = dir ? 040755 : 0644;
    ua.nlink = nlink;
    ua.size = 1234;
    ua.fileid = fileid;
    ua.fsid = 1;
    // The file was changed shortly before it was saved: save time 900 gives 895.
    ua.mtime = (int32_t)savetime - 5;
    // tail points at the link to fill next, which keeps the entries in the order of list without
    // walking the chain.
    ndirentry *head = nullptr, **tail = &head;
    for (auto &e : list) {
        ndirentry *d = (ndirentry *)calloc(1, sizeof *d);
        d->name = strdup(e.first);
        d->fileno = e.second;
        *tail = d;
        tail = &d->next;
    }
    // The entries are reachable from ua just for a folder, and the free below releases them
    // through it. A list for a plain file must therefore be empty.
    if (dir) {
        ua.ext.exttype = 4;
        ua.ext.ndir = head;
    }
    std::string a = encoded(xdr_unixattr, &ua);
    s->clientattr_len = (uint32_t)a.size();
    // The extra byte keeps the request above zero even when the encoding failed and a is empty.
    s->clientattr_val = (char *)malloc(a.size() + 1);
    memcpy(s->clientattr_val, a.data(), a.size());
    s->sr_catype = CATYPE_UNIX_2;
    // With XDR_FREE the same routine releases what ua points at instead of encoding it. This comes
    // after the bytes were copied, and ua itself stays on the stack.
    XDR f;
    f.x_op = XDR_FREE;
    xdr_unixattr(&f, &ua);
    return s;
}

// The backup server's answer to one look-up: the record in its opaque form, or "not found" for null.
std::string lookup_answer(saverec *rec)
{
    lookup_reply r;
    memset(&r, 0, sizeof r);
    ssaverec opq;
    memset(&opq, 0, sizeof opq);
    // A record that cannot be converted is answered like a missing one.
    if (rec != nullptr && sr_clr_to_opq(rec, &opq)) {
        r.stat.status = BXRSTATUS_OK;
        r.rec = &opq;
    } else {
        r.stat.status = BXRSTATUS_FAIL;
        r.stat.err.code = 10002;
        r.stat.err.text = (char *)"not found";
    }
    std::string s = encoded(xdr_lookup_reply, &r);
    XDR f;
    f.x_op = XDR_FREE;
    // r.rec points at the local opq, so its contents are released after the reply was encoded, and
    // just when the conversion filled it.
    if (r.rec != nullptr) xdr_ssaverec(&f, &opq);
    // The function takes over rec: first its contents and then the structure itself are freed, so
    // a caller must not use it again.
    if (rec != nullptr) {
        xdr_saverec(&f, rec);
        free(rec);
    }
    return s;
}

void srlookupseeds(putfn put)
{
    auto file = [](const char *n, unsigned long id, unsigned nlink = 1) {
        return lookup_answer(unix_rec(n, 900, id, false, {}, nlink));
    };
    // The record's name ends in a separator, while folder-by-separator asks for "/data/d". Its
    // first answer is "not found" and this folder comes second.
    std::string dir = lookup_answer(unix_rec("/data/d/", 900, 9, true, {{"a", 10}, {"b/", 11}}));
    const struct {
        const char *name;
        uint8_t pick;
        const char *path;
        std::vector<std::string> replies;
    } seeds[] = {
        {"name-same-file", 4 | 8 | 16, "/data/f", {file("/data/f", 7)}},
        {"name-any-file", 0, "/data/f", {file("/data/f", 8)}},
        {"folder-by-separator", 0, "/data/d", {lookup_answer(nullptr), dir}},
        {"renamed-by-file-id",
         4 | 8 | 16,
         "/data/g",
         {file("/data/g", 8), lookup_answer(nullptr), file("/old/g", 7)}},
        {"hard-link-by-file-id",
         4 | 8 | 16,
         "/data/h",
         {lookup_answer(nullptr), lookup_answer(nullptr), file("/data/other", 7, 2)}},
        {"one-save-time", 1 | 4 | 8 | 16, "/data/f", {file("/data/f", 7)}},
        {"by-file-id", 2 | 8 | 16, "", {file("/data/f", 7)}},
        {"server-independent", 32 | 4 | 8 | 16, "/data/f", {file("/data/f", 8)}},
    };
    for (const auto &sd : seeds) {
        std::string in(1, (char)sd.pick);
        // Bits 8 and 16 each add a number to the input, in this order. The values 7 and 1 match
        // the file id of the wanted records and the file system id unix_rec sets, while file id 8
        // in some answers is a different file.
        if (sd.pick & 8) in += be32(7);
        if (sd.pick & 16) in += be32(1);
        in += std::string(sd.path) + '\0';
        put("corpus", "srlookup_replies", sd.name, in + framed(sd.replies));
    }
}

// The resource database's answer: resources of type and name with more attributes.
struct resdef {
    const char *type, *name;
    std::vector<std::pair<const char *, std::vector<const char *>>> more;
};

std::string resources(const std::vector<resdef> &defs)
{
    reslist *head = nullptr, **tail = &head;
    uint32_t n = 0;
    for (const resdef &d : defs) {
        // Each attribute's values end with a null and one more null ends the whole list, so all
        // three nulls are needed.
        attrlist a = attrlist_build("type", d.type, nullptr, "name", d.name, nullptr, nullptr);
        for (auto &m : d.more)
            for (const char *v : m.second)
                attrlist_add(&a, m.first, v);
        // Fixed identifiers, so that the seeds come out the same each time.
        resid id;
        memset(&id, 0, sizeof id);
        // Numbering starts at 1 and follows the order of defs, so inserting a resource renumbers
        // those after it.
        id.rid_seq = ++n;
        id.rid_bytes[0] = (uint8_t)n;
        *tail = reslist_new(&id, a);
        tail = &(*tail)->next;
    }
    // Encoding starts at the head and has to be done before the list is freed. No resources give
    // an empty string.
    std::string s = head != nullptr ? encoded(xdr_reslist, head) : std::string();
    reslist_free(head);
    return s;
}

// The media database's answer to a volume fetch: one volume of kind 5, number 1.
std::string volume_answer(const char *name)
{
    // The volume and its node live on the stack and name is borrowed, so nothing is to be freed
    // after encoding.
    vol_t v;
    memset(&v, 0, sizeof v);
    v.v_volid.bytes[3] = 5;
    v.v_volid.bytes[7] = 1;
    v.v_name = (char *)name;
    vol_lst node = {nullptr, &v};
    vol_rslt r;
    memset(&r, 0, sizeof r);
    r.status = MMDB_STATUS_OK;
    r.vol_list = &node;
    return encoded(xdr_vol_rslt, &r);
}

void storagechoiceseeds(putfn put)
{
    // The resources refer to each other by name, for instance jb1 to the devices of node1 and
    // node2, so renaming one means changing its references too.
    std::string fixture = resources({
        {"BXR Storage Node", "node1", {{"clone storage nodes", {"node2", "node3"}}}},
        {"BXR Storage Node", "node2", {}},
        {"BXR device", "rd=node1:/dev/a", {{"enabled", {"Yes"}}, {"volume name", {"VZ"}}, {"media type", {"adv_file"}}}},
        {"BXR device", "rd=node2:/dev/b", {{"enabled", {"Yes"}}, {"media type", {"Dovrel"}}}},
        {"BXR device", "rd=node4:/dev/n (NDMP)", {{"enabled", {"Yes"}}, {"ndmp", {"Yes"}}}},
        {"BXR jukebox", "jb1", {{"devices", {"rd=node1:/dev/a", "rd=node2:/dev/b"}}}},
        {"BXR jukebox", "jb3", {{"devices", {"rd=node4:/dev/n (NDMP)", "rd=node1:/dev/a"}}}},
        {"BXR pool", "p1", {{"devices", {"rd=node2:/dev/b"}}}},
        {"BXR client", "c1", {{"storage nodes", {"node2", "node1"}}, {"recover storage nodes", {"node1"}}}},
        {"BXR restricted data zone", "z1", {{"storage node", {"node2"}}, {"device", {"rd=node1:/dev/a"}}, {"client", {"c1"}}}},
        {"BXR", "bxsrv.example", {}},
    });
    // The client of storage-node-name is a storage node, and its jukebox jb9 is not among the
    // resources. VP is likewise not the volume of any device here.
    const struct {
        const char *name;
        uint8_t pick;
        const char *client, *jukebox, *volume, *zone;
    } seeds[] = {
        {"client-jukebox", 0, "c1", "jb1", "", ""},
        {"recover-mode-zoned", 4 | 8, "c1", "jb1", "", "z1"},
        {"ndmp", 1 | 16, "c1", "jb3", "", ""},
        {"pool-volume", 32, "c1", "jb1", "VP", ""},
        {"storage-node-name", 0, "node1", "jb9", "", ""},
    };
    for (const auto &sd : seeds) {
        std::string in = be32((uint32_t)fixture.size()) + fixture;
        std::string v = volume_answer("VZ");
        in += be32((uint32_t)v.size()) + v;
        in += std::string(1, (char)sd.pick);
        // Empty strings still write their terminator, so a reader finds four fields each time:
        // "c1", "jb1" and two empty ones take 3 + 4 + 1 + 1 = 9 bytes.
        for (const char *t : {sd.client, sd.jukebox, sd.volume, sd.zone})
            in += std::string(t) + '\0';
        put("corpus", "storage_choice", sd.name, in);
    }
}

// Asset folders of the record cache as backups leave them: the record files of
// each backup share a stem; an older set, a folder, a link and far-off times.
void recordcacheseeds(putfn put)
{
    // The value is made unsigned before the shift, so that a negative time keeps its bit pattern:
    // INT64_MIN becomes 80 followed by seven zero bytes.
    auto be64 = [](int64_t v) { return be32((uint32_t)((uint64_t)v >> 32)) + be32((uint32_t)v); };
    struct ent {
        uint8_t kind;
        int64_t mtime;
        const char *name;
    };
    const struct {
        const char *name;
        uint32_t hours;
        std::vector<ent> entries;
    } seeds[] = {
        {"two-sets", 360, {{0, 1767000000, "b.rec"}, {0, 1767000001, "b.idx"}, {0, 1700000000, "a.rec"}}},
        {"expired-set", 1, {{0, 1000000000, "a.rec"}, {0, 1000000001, "a.idx"}}},
        {"earliest-time", 360, {{0, INT64_MIN, "old.rec"}}},
        {"folder-and-link", 24, {{0, 1767000000, "n.rec"}, {2, 1600000000, "o"}, {3, 1500000000, "l.rec"}}},
        {"ahead", 1, {{0, INT64_MAX, "f.rec"}, {1, 1700000000, "d"}}},
    };
    for (const auto &sd : seeds) {
        // Entries follow the hours without a count. Each is a kind byte, eight bytes of time and a
        // terminated name, so "b.rec" takes 1 + 8 + 5 + 1 = 15 bytes.
        std::string in = be32(sd.hours);
        for (const ent &e : sd.entries)
            in += std::string(1, (char)e.kind) + be64(e.mtime) + e.name + '\0';
        put("corpus", "recordcache", sd.name, in);
    }
}

// The backup server's volumes answer, one disposition per range, and the save sets of the save times.
void requiredvolsseeds(putfn put)
{
    // The dispositions point at the caller's strings and the reply at d, so the encoding happens
    // while both are alive.
    auto volumes = [](const std::vector<std::pair<long, const char *>> &disps) {
        std::vector<disposition> d(disps.size());
        for (size_t i = 0; i < disps.size(); i++)
            d[i] = {disps[i].first, (char *)disps[i].second};
        volumes_reply r;
        memset(&r, 0, sizeof r);
        r.stat.status = BXRSTATUS_OK;
        r.vols_len = (uint32_t)d.size();
        r.vols_val = d.data();
        return encoded(xdr_volumes_reply, &r);
    };
    const rec s100{1, 100, 0, 0, nullptr, 0, false, nullptr};
    const rec s200{2, 200, 0, 0, nullptr, 0, false, nullptr};
    // Ten bytes for each range: time, first and a two-byte length, high byte first, so 100 is
    // written as 00 64.
    auto range = [](uint32_t t, uint32_t first, uint16_t len) {
        return be32(t) + be32(first) + std::string{(char)(len >> 8), (char)len};
    };
    // The times in the ranges, 100 and 200, are those of s100 and s200. short-answer has two
    // ranges but one disposition, and empty-names has nothing but separators where names belong.
    const struct {
        const char *name;
        uint8_t pick;
        std::vector<std::string> ranges;
        std::vector<std::string> pieces;
    } seeds[] = {
        {"one-volume", 0, {range(100, 0, 10)}, {volumes({{4, "vol1 at rack 1"}})}},
        {"two-volumes-each",
         2,
         {range(100, 0, 10), range(200, 5, 100)},
         {volumes({{4, "vol1 at rack 1, vol2"}, {8, "vol3"}}), reply({&s100}, false), reply({&s200}, false)}},
        {"short-answer", 0, {range(100, 0, 10), range(200, 0, 1)}, {volumes({{4, "vol1"}})}},
        {"narrow-form", 1, {range(100, 0, 10)}, {volumes({{16, "Unknown"}})}},
        {"empty-names", 2, {range(100, 0, 1)}, {volumes({{4, ", , "}}), reply({}, false)}},
    };
    for (const auto &sd : seeds) {
        // The number of ranges is stored in one byte, so a case can have at most 255.
        std::string in{(char)sd.pick, (char)sd.ranges.size()};
        for (const std::string &r : sd.ranges)
            in += r;
        put("corpus", "requiredvols_replies", sd.name, in + framed(sd.pieces));
    }
}

// The backup server's versions answer: records of the save times given, in the order given.
std::string versions_answer(const std::vector<int64_t> &times)
{
    // Both vectors get their final size first, because v[i].rec points into opq.
    std::vector<verlist> v(times.size());
    std::vector<ssaverec> opq(times.size());
    for (size_t i = 0; i < times.size(); i++) {
        memset(&opq[i], 0, sizeof opq[i]);
        saverec *r = unix_rec("/data/f", times[i], 7, false, {});
        sr_clr_to_opq(r, &opq[i]);
        XDR f;
        f.x_op = XDR_FREE;
        // The clear record is finished with once its opaque form exists; the opaque one must last
        // until the reply is encoded and is released in the loop at the end.
        xdr_saverec(&f, r);
        free(r);
        v[i].disp.code = 4;
        v[i].disp.volumes = (char *)"vol1 at rack 1";
        v[i].rec = &opq[i];
    }
    versions_reply r;
    memset(&r, 0, sizeof r);
    r.stat.status = BXRSTATUS_OK;
    r.versions_len = (uint32_t)v.size();
    r.versions_val = v.data();
    std::string s = encoded(xdr_versions_reply, &r);
    for (ssaverec &o : opq) {
        XDR f;
        f.x_op = XDR_FREE;
        xdr_ssaverec(&f, &o);
    }
    return s;
}

void recoverversionsseeds(putfn put)
{
    // The double braces of nothing mean one answer without versions, not an absence of answers.
    // The path with accented letters is 11 bytes long for 9 characters.
    const struct {
        const char *name;
        uint8_t count;
        const char *path;
        std::vector<std::vector<int64_t>> answers;
    } seeds[] = {
        {"newest-first", 9, "/data/f", {{900, 800, 700}}},
        {"oldest-first", 9, "/data/f", {{700, 800, 900}}},
        {"duplicates", 1, "/data/f", {{900, 900, 800}}},
        {"multibyte-three-answers", 9, "/data/\xc3\xa9t\xc3\xa9", {{900, 700}, {800}, {900, 600}}},
        {"nothing", 3, "/data/none", {{}}},
    };
    for (const auto &sd : seeds) {
        std::vector<std::string> answers;
        for (const auto &a : sd.answers)
            answers.push_back(versions_answer(a));
        std::string in(1, (char)sd.count);
        in += std::string(sd.path) + '\0';
        put("corpus", "recoverversions_replies", sd.name, in + framed(answers));
    }
}

// The calls share no state, so their order does not affect the bytes of any seed.
void repliesseeds(putfn put)
{
    recoverversionsseeds(put);
    requiredvolsseeds(put);
    recordcacheseeds(put);
    storagechoiceseeds(put);
    srlookupseeds(put);
    workordersizeseeds(put);
    cscseeds(put);
    askoverwriteseeds(put);
}
