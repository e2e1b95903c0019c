// The rpcgen form of the object, list and offset-map fixtures (the values of
// savestream_objours.h), encoded by libtirpc.
#pragma once

#include "savestream.h" /* made by rpcgen */

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace objtirpc
{

// Produces reference encodings of the object fixtures with the routines rpcgen generated. encode()
// builds the structure for k and passes it to run(), which encodes it into memory, releases it and
// returns the bytes as a string. The wide and 32-bit lists are distinct generated types here, so
// their values are written out for each width, whereas our side uses one list type for all. The
// values have to match savestream_objours.h field by field.
template <typename T> T *make(size_t n = 1)
{
    return (T *)calloc(n, sizeof(T));
}

// Writes exactly 20 bytes, so b must have room for them. It serves both the ids held inside a
// structure and the one reached through a pointer.
inline void ssid(char *b)
{
    for (int i = 0; i < 20; i++)
        b[i] = (char)(0xa0 + i);
}

inline attr *attrs()
{
    attr *a = make<attr>(), *b = make<attr>();
    a->name = strdup("a");
    a->values = make<val>();
    a->values->text = strdup("1");
    a->values->next = make<val>();
    a->values->next->text = strdup("2");
    b->name = strdup("b");
    a->next = b;
    return a;
}

// Builds the same two nodes for either width: N is the list node and C the chunk type. The caller
// must pass wide as 0 for the 32-bit types, which gives 0x10 and 0x20, the low halves of the wide
// values.
template <typename N, typename C> N *chunks(int wide)
{
    N *n = make<N>();
    n->chunks.chunks_val = make<C>(2);
    n->chunks.chunks_len = 2;
    // The casts are required because wide is known only at run time: brace initialisation refuses
    // to narrow a 64-bit value that is not a constant.
    n->chunks.chunks_val[0] = {(decltype(C::start))(wide ? 0x100000010ull : 0x10),
                               (decltype(C::end))(wide ? 0x100000020ull : 0x20), 7};
    n->chunks.chunks_val[1] = {5, 6, -1};
    n->next = make<N>();
    n->next->chunks.chunks_val = make<C>();
    n->next->chunks.chunks_len = 1;
    n->next->chunks.chunks_val[0] = {8, 9, 0};
    return n;
}

inline rlist64 *rlist()
{
    rlist64 *r = make<rlist64>();
    r->chunks = chunks<rchnk64, clist64>(1);
    r->first = 0x100000005ll;
    ssid(r->ssid.b);
    r->last = 7;
    r->next = make<rlist64>();
    r->next->first = 1;
    r->next->last = 2;
    ssid(r->next->ssid.b);
    return r;
}

// Encodes obj and then destroys it, so the caller must not use it afterwards. obj has to come from
// make(), and proc must be the routine for its type, since the cast to xdrproc_t removes that
// check.
template <typename T> std::string run(xdrproc_t proc, T *obj)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    bool ok = proc(&x, obj);
    // The text returned on failure is 13 bytes long. XDR output is a multiple of 4 bytes, so it
    // can't be mistaken for an encoding.
    std::string out = ok ? std::string(buf.data(), xdr_getpos(&x)) : std::string("encode failed");
    // xdr_free releases what the object points to but not the object itself, hence the separate
    // free, which must come second.
    xdr_free(proc, (char *)obj);
    free(obj);
    return out;
}

// The two plain records of the unencrypted file. The record with key bytes has its own generated
// type and is built in encode().
inline om_v1 *om()
{
    om_v1 *r = make<om_v1>();
    r->off = 0x123456789ull;
    r->w = 3;
    r->v1 = 4;
    r->v2 = 5;
    r->v3 = 1ull << 40;
    r->next = make<om_v1>();
    r->next->off = 64;
    return r;
}

// Returns the bytes for fixture k. Each case gives up its object to run(), so nothing is left for
// the caller to release.
inline std::string encode(int k)
{
    switch (k) {
    case 0: {
        bqbsa_objectdescriptor *d = make<bqbsa_objectdescriptor>();
        d->vers = 2;
        d->bsa_owner = strdup("bsa");
        d->app_owner = strdup("app");
        d->objectspace_name = strdup("/space");
        d->path_name = strdup("/path/obj");
        d->createtime = -3;
        d->copytype = 1;
        d->copyid = {1, 2};
        d->lgname = strdup("lg");
        d->cgname = strdup("cg");
        d->size = {0, 4096};
        d->resourcetype = strdup("rt");
        d->objecttype = 4;
        d->objectstatus = 5;
        d->description = strdup("desc");
        d->objectinfo = strdup("info");
        // priv is counted, so the three bytes need no terminator; malloc matches the release
        // through xdr_free.
        d->priv.priv_val = (char *)malloc(3);
        memcpy(d->priv.priv_val, "\1\2\3", 3);
        d->priv.priv_len = 3;
        return run((xdrproc_t)xdr_bqbsa_objectdescriptor, d);
    }
    case 1: {
        app_metadata *m = make<app_metadata>();
        m->word = 9;
        ssid(m->id);
        m->catype = 0x08061966u;
        m->cattr.cattr_val = strdup("inner");
        m->cattr.cattr_len = 5;
        return run((xdrproc_t)xdr_app_metadata, m);
    }
    case 2:
        return run((xdrproc_t)xdr_rlist64, rlist());
    case 3: {
        rlist32 *r = make<rlist32>();
        r->chunks = chunks<rchnk32, clist32>(0);
        // Our list holds 0x100000005 here and its 32-bit coder is expected to write the low half,
        // 5. No ssid is set in this form.
        r->first = 5;
        r->last = 7;
        r->next = make<rlist32>();
        r->next->first = 1;
        r->next->last = 2;
        return run((xdrproc_t)xdr_rlist32, r);
    }
    case 4: {
        rlistssid32 *r = make<rlistssid32>();
        r->chunks = chunks<rchnk32, clist32>(0);
        // This form sets no first, and its ssid is a plain number. Our side turns the same 1234
        // and 99 into full ids before encoding.
        r->last = 7;
        r->ssid = 1234;
        r->next = make<rlistssid32>();
        r->next->last = 2;
        r->next->ssid = 99;
        return run((xdrproc_t)xdr_rlistssid32, r);
    }
    case 5: {
        recstream_info *r = make<recstream_info>();
        r->name = strdup("host");
        r->w1 = 1;
        r->w2 = 2;
        r->rlist = rlist();
        r->next = make<recstream_info>();
        r->next->name = strdup("other");
        return run((xdrproc_t)xdr_recstream_info, r);
    }
    case 6: {
        rps_info *r = make<rps_info>();
        r->n1 = strdup("n1");
        r->n2 = strdup("n2");
        r->n3 = strdup("n3");
        // a2 corresponds to attrs[1] in our form; the first list stays null.
        r->a2 = attrs();
        r->rlist = rlist();
        r->ssid = make<ssid20>();
        ssid(r->ssid->b);
        r->v1 = -1;
        r->i1 = 2;
        r->i2 = 3;
        r->v2 = 1ull << 63;
        r->v3 = 4;
        r->v4 = -5;
        r->blk_int = 6;
        r->blk_bool = TRUE;
        r->op = 2;
        r->blk_u32 = 0xffffffffu;
        r->text = strdup("text");
        r->last_int = 7;
        r->last_attrs = attrs();
        return run((xdrproc_t)xdr_rps_info, r);
    }
    case 7:
    case 8: {
        fileList *f = make<fileList>();
        f->name = strdup("/a");
        f->attrs = attrs();
        f->next = make<fileList>();
        f->next->name = strdup("/b");
        // For fixture 7 the list itself goes to run(). For 8 it becomes part of m, whose release
        // takes f along, so f must not be freed separately.
        if (k == 7) return run((xdrproc_t)xdr_fileList, f);
        brc_meta_osm *m = make<brc_meta_osm>();
        m->attrs = attrs();
        m->files = f;
        return run((xdrproc_t)xdr_brc_meta_osm, m);
    }
    default: {
        savefile_offset_map *m = make<savefile_offset_map>();
        // Fixture 10 is encoded with version 0, so the files arm isn't used.
        if (k == 10) return run((xdrproc_t)xdr_savefile_offset_map, m);
        m->vers = 1;
        sf_om_v1 *a = m->savefile_offset_map_u.files = make<sf_om_v1>();
        a->name = strdup("/plain");
        a->section = make<asdf_section>();
        // The section's type is still 0 from calloc, which goes with the map arm.
        a->section->asdf_section_u.map = make<asdf_offset_map>();
        a->section->asdf_section_u.map->vers = 1;
        a->section->asdf_section_u.map->asdf_offset_map_u.recs = om();
        sf_om_v1 *b = a->next = make<sf_om_v1>();
        b->name = strdup("/secret");
        b->encrypted = TRUE;
        b->section = make<asdf_section>();
        b->section->type = 1;
        // Type 1 goes with the aes arm, which has its own map and record types. Our form uses the
        // same structures for both kinds and tells them apart by the section's type.
        aes_asdf_offset_map *am = b->section->asdf_section_u.aes = make<aes_asdf_offset_map>();
        am->vers = 1;
        aes_om_v1 *r = am->aes_asdf_offset_map_u.recs = make<aes_om_v1>();
        r->off = 0x123456789ull;
        r->w = 3;
        r->v1 = 4;
        r->v2 = 5;
        r->v3 = 1ull << 40;
        for (int i = 0; i < 16; i++)
            r->aes[i] = (char)(0xf8 + i);
        // The last file has a null section, covering an entry that has a name but no map.
        b->next = make<sf_om_v1>();
        b->next->name = strdup("/nomap");
        return run((xdrproc_t)xdr_savefile_offset_map, m);
    }
    }
}

} // namespace objtirpc
