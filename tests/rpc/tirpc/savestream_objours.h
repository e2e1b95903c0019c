// Our form of the object, list and offset-map fixtures of the interoperability
// test: fixture k encoded by our coders (the peer's "obj-" modes). Values
// match savestream_objtirpc.h.
#pragma once

#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_attrlist.h"

#include <stdlib.h>
#include <string.h>

namespace objours
{

// Builds numbered sample objects, encodes them with our coders and gives access to the matching
// routine for later decoding or freeing. code() makes the object for k, stores it in held and
// encodes it; proc() must then be called with the same k, since the object travels as an untyped
// pointer. The small builders supply the chunk, range, attribute and offset-map subtrees, and the
// same range list feeds both wide and 32-bit encodings. Valid k runs from 0 to 10.
inline const int count = 11;

template <typename T> T *make(size_t n = 1)
{
    return (T *)calloc(n, sizeof(T));
}

// Twenty consecutive bytes, 0xa0 to 0xb3, so a shifted or shortened id is easy to spot.
inline ssid_t ssid20()
{
    ssid_t id;
    for (int i = 0; i < 20; i++)
        id.bytes[i] = (uint8_t)(0xa0 + i);
    return id;
}

// Two nodes with two chunks and one chunk, to exercise both the array and the next link. The first
// start, 0x100000010, becomes 0x10 when only its low half is kept, which is the value the rpcgen
// side writes in its 32-bit lists.
inline rchnk_t *chunks()
{
    rchnk_t *n = make<rchnk_t>();
    n->chunks_val = make<clist_t>(2);
    n->chunks_len = 2;
    n->chunks_val[0] = {0x100000010ull, 0x100000020ull, 7};
    n->chunks_val[1] = {5, 6, -1};
    n->next = make<rchnk_t>();
    n->next->chunks_val = make<clist_t>();
    n->next->chunks_len = 1;
    n->next->chunks_val[0] = {8, 9, 0};
    return n;
}

// Two entries; the first value above 2^32 keeps its low half in the 32-bit forms.
inline rlist_t *rlist(int short_ssid)
{
    rlist_t *r = make<rlist_t>();
    r->chunks = chunks();
    r->first = 0x100000005ll;
    r->last = 0x7;
    // The short ids are made from the numbers 1234 and 99, which the rpcgen form of fixture 4
    // stores directly as its ssid fields.
    if (short_ssid)
        ssid5_to_ssid(&r->ssid, 1234);
    else
        r->ssid = ssid20();
    // The second entry has null chunks, so a range without a chunk list is covered too.
    r->next = make<rlist_t>();
    r->next->first = 1;
    r->next->last = 2;
    if (short_ssid)
        ssid5_to_ssid(&r->next->ssid, 99);
    else
        r->next->ssid = ssid20();
    return r;
}

inline attrlist attrs()
{
    attrlist a = nullptr;
    attrlist_add(&a, "a", "1");
    attrlist_add(&a, "a", "2");
    attrlist_add(&a, "b", nullptr);
    return a;
}

// With aes set, makes one record that carries 16 key bytes. Without it, makes two records and
// leaves the key bytes zero, so the chain of records is tested on the plain map.
inline asdf_offset_map_v1 *om(int aes)
{
    asdf_offset_map_v1 *r = make<asdf_offset_map_v1>();
    r->save_stream_offset = 0x123456789ull;
    r->w = 3;
    r->v[0] = 4;
    r->v[1] = 5;
    r->v[2] = 1ull << 40;
    if (aes)
        for (int i = 0; i < 16; i++)
            r->aes[i] = (char)(0xf8 + i);
    if (!aes) {
        r->next = make<asdf_offset_map_v1>();
        r->next->save_stream_offset = 64;
    }
    return r;
}

// Encodes fixture k into x (the 32-bit forms set the thread's flag through the forcing routines).
inline bool_t code(XDR *x, int k, void **held)
{
    switch (k) {
    // The braces are needed: without them a jump to a later case label would cross the
    // initialisation of d, which C++ rejects.
    case 0: {
        bqbsa_objectdescriptor_t *d = make<bqbsa_objectdescriptor_t>();
        d->version = 2;
        d->owner.bsa_owner = strdup("bsa");
        d->owner.app_owner = strdup("app");
        d->objectname.objectspace_name = strdup("/space");
        d->objectname.path_name = strdup("/path/obj");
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
        // A counted field, so private_len gives its size and there is no terminator. It comes from
        // malloc like the other members, since it is released with them.
        d->private_val = (char *)malloc(3);
        memcpy(d->private_val, "\1\2\3", 3);
        d->private_len = 3;
        *held = d;
        return xdr_bqbsa_objectdescriptor_t(x, d);
    }
    case 1: {
        app_metadata_t *m = make<app_metadata_t>();
        m->word = 9;
        m->id = ssid20();
        m->catype = 0x08061966u;
        m->cattr_val = strdup("inner");
        // The length leaves out the terminator that strdup adds, so five bytes count.
        m->cattr_len = 5;
        *held = m;
        return xdr_app_metadata_t(x, m);
    }
    case 2:
        // The assignment inside the argument stores the list in held and passes on the same
        // pointer.
        return xdr_rlist_t(x, (rlist_t *)(*held = rlist(0)));
    case 3:
        return xdr_rlist32_t(x, (rlist_t *)(*held = rlist(0)));
    case 4:
        return xdr_rlistssid32_t(x, (rlist_t *)(*held = rlist(1)));
    case 5: {
        recstream_info *r = make<recstream_info>();
        r->name = strdup("host");
        r->w[0] = 1;
        r->w[1] = 2;
        r->rlist = rlist(0);
        r->next = make<recstream_info>();
        r->next->name = strdup("other");
        *held = r;
        return xdr_recstream_info(x, r);
    }
    case 6: {
        rps_info_t *r = make<rps_info_t>();
        r->name[0] = strdup("n1");
        r->name[1] = strdup("n2");
        r->name[2] = strdup("n3");
        // Only the second attribute list is set; attrs[0] stays null, which checks that an empty
        // list keeps its place before a filled one.
        r->attrs[1] = attrs();
        r->rlist = rlist(0);
        r->ssid = make<ssid_t>();
        *r->ssid = ssid20();
        r->v1 = -1;
        r->i[0] = 2;
        r->i[1] = 3;
        // Only the top bit is set, so mishandling the sign or the high word of a 64-bit value
        // would show.
        r->v2 = 1ull << 63;
        r->v3[0] = 4;
        r->v3[1] = -5;
        r->blk_int = 6;
        r->blk_bool = 1;
        r->op = 2;
        r->blk_u32 = 0xffffffffu;
        r->text = strdup("text");
        r->last_int = 7;
        r->last_attrs = attrs();
        *held = r;
        return xdr_rps_info_t(x, r);
    }
    case 7:
    case 8: {
        fileList_t *f = make<fileList_t>();
        f->name = strdup("/a");
        f->attrs = attrs();
        f->next = make<fileList_t>();
        f->next->name = strdup("/b");
        // Fixture 7 encodes the file list alone. Fixture 8 hangs the same list under a metadata
        // object, which then owns it, so held must be the outer object.
        if (k == 7) {
            *held = f;
            return xdr_fileList_t(x, f);
        }
        brc_meta_osm_t *m = make<brc_meta_osm_t>();
        m->attrs = attrs();
        m->files = f;
        *held = m;
        return xdr_brc_meta_osm_t(x, m);
    }
    case 9:
    case 10: {
        savefile_offset_map *m = make<savefile_offset_map>();
        *held = m;
        // Fixture 10 is the zeroed map: version 0 and no files.
        if (k == 10) return xdr_savefile_offset_map(x, m);
        m->version = 1;
        savefile_offset_map_v1 *a = m->files = make<savefile_offset_map_v1>();
        a->name = strdup("/plain");
        a->section = make<asdf_section>();
        a->section->map = make<asdf_offset_map>();
        a->section->map->version = 1;
        // This section keeps type 0 and gets two plain records. The next file has type 1 and a
        // single record with key bytes, and the last one has no section at all.
        a->section->map->recs = om(0);
        savefile_offset_map_v1 *b = a->next = make<savefile_offset_map_v1>();
        b->name = strdup("/secret");
        b->encrypted = 1;
        b->section = make<asdf_section>();
        b->section->type = 1;
        b->section->map = make<asdf_offset_map>();
        b->section->map->version = 1;
        b->section->map->recs = om(1);
        b->next = make<savefile_offset_map_v1>();
        b->next->name = strdup("/nomap");
        return xdr_savefile_offset_map(x, m);
    }
    }
    // Reached only for a k outside 0 to 10; held is then left untouched.
    return 0;
}

// The routine of fixture k, for decoding and freeing what code or a decode made.
inline bool_t proc(XDR *x, int k, void *obj)
{
    switch (k) {
    case 0:
        return xdr_bqbsa_objectdescriptor_t(x, (bqbsa_objectdescriptor_t *)obj);
    case 1:
        return xdr_app_metadata_t(x, (app_metadata_t *)obj);
    case 2:
        return xdr_rlist_t(x, (rlist_t *)obj);
    case 3:
        return xdr_rlist32_t(x, (rlist_t *)obj);
    case 4:
        return xdr_rlistssid32_t(x, (rlist_t *)obj);
    case 5:
        return xdr_recstream_info(x, (recstream_info *)obj);
    case 6:
        return xdr_rps_info_t(x, (rps_info_t *)obj);
    case 7:
        return xdr_fileList_t(x, (fileList_t *)obj);
    case 8:
        return xdr_brc_meta_osm_t(x, (brc_meta_osm_t *)obj);
    default:
        return xdr_savefile_offset_map(x, (savefile_offset_map *)obj);
    }
}

} // namespace objours
