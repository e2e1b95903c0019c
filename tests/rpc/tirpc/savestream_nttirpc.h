// The rpcgen form of the NT and DOS attribute fixtures (the same values as
// savestream_ntours.h builds in our form), on the heap for xdr_free.
#pragma once

#include "savestream.h" /* made by rpcgen */

#include <stdlib.h>
#include <string.h>

namespace nttirpc
{

// Builds the attribute fixtures in the structures that rpcgen generates, where variants are unions
// chosen by a discriminant and arrays are pairs of length and pointer. build() handles the NT
// records and dos() the separate DOS record. The version helpers follow the nesting of the
// generated types: v2() fills its embedded part through head1(), v3() through v2(), and version 5
// through v4(). The strings, numbers and list orders must stay equal to those in
// savestream_ntours.h, or the two encodings differ for reasons unrelated to the coders.
template <typename T> T *make(size_t n = 1)
{
    return (T *)calloc(n, sizeof(T));
}

inline dosdirentry *dirs(const char *a, const char *b)
{
    dosdirentry *e = make<dosdirentry>();
    e->name = strdup(a);
    if (b != nullptr) e->next = dirs(b, nullptr);
    return e;
}

// Sets the union's value for kind 0 only. For another kind the argument is ignored and the union
// stays zeroed.
inline vss_ext ext(int kind, int value)
{
    vss_ext e;
    // A local structure starts with indeterminate bytes, unlike the calloc results elsewhere, so
    // it is cleared before the kind and perhaps the value are set.
    memset(&e, 0, sizeof e);
    e.kind = kind;
    if (kind == 0) e.vss_ext_u.value = value;
    return e;
}

inline void guid(XDR_GUID *g, int base)
{
    for (int i = 0; i < 16; i++)
        g->b[i] = (char)(base + i);
}

// Hands back length and pointer through two parameters, because the generated array types hold
// them as separate fields. As in our form two elements are allocated, while len is 1 when which is
// not 0.
inline void images(int which, u_int *len, ZQ_static_image_elem **val)
{
    ZQ_static_image_elem *v = make<ZQ_static_image_elem>(2);
    if (which == 0) {
        ZQ_static_image_info &i = v[0].ZQ_static_image_elem_u.info;
        i.w = 1;
        i.s1 = strdup("i1");
        i.s2 = strdup("i2");
        i.s3 = strdup("i3");
        i.v = 1ull << 40;
        i.ext = ext(0, 5);
        // is_x selects the arm: TRUE means the single word w, while element 0 keeps FALSE and uses
        // info.
        v[1].is_x = TRUE;
        v[1].ZQ_static_image_elem_u.w = 3;
        *len = 2;
    } else {
        v[0].is_x = TRUE;
        v[0].ZQ_static_image_elem_u.w = 4;
        *len = 1;
    }
    *val = v;
}

// The first of the three entries stays all zero, so its type is 0 and no union member is set.
// Types 1 and 2 go with the rwl and tmor members, and setting one member under the other's type
// would make the encoder read the wrong layout.
inline MSAA_snapshot_info *snapshot()
{
    MSAA_snapshot_info *m = make<MSAA_snapshot_info>();
    m->imps.imps_val = make<MSAA_hw_snapshot_imp>(3);
    m->imps.imps_len = 3;
    m->imps.imps_val[1].type = 1;
    RWL_bookmark_set_info &r = m->imps.imps_val[1].MSAA_hw_snapshot_imp_u.rwl;
    r.marks.marks_val = make<RWL_bookmark_info>();
    r.marks.marks_len = 1;
    RWL_bookmark_info &b = r.marks.marks_val[0];
    b.s1 = strdup("m1");
    b.s2 = strdup("m2");
    b.s3 = strdup("m3");
    b.s4 = strdup("m4");
    images(0, &b.images.images_len, &b.images.images_val);
    b.ext = ext(1, 0);
    r.ext = ext(0, 6);
    m->imps.imps_val[2].type = 2;
    TMOR_snapshot_set_info &t = m->imps.imps_val[2].MSAA_hw_snapshot_imp_u.tmor;
    t.s1 = strdup("p");
    t.s2 = strdup("q");
    images(1, &t.images.images_len, &t.images.images_val);
    t.ext = ext(1, 0);
    guid(&m->set.guid, 0);
    m->set.elems.elems_val = make<VSS_snapshot_elem>(2);
    m->set.elems.elems_len = 2;
    VSS_snapshot_info &i = m->set.elems.elems_val[0].VSS_snapshot_elem_u.info;
    guid(&i.guid, 16);
    i.s1 = strdup("a");
    i.s2 = strdup("b");
    i.w = 11;
    i.ext = ext(0, 12);
    m->set.elems.elems_val[1].is_x = TRUE;
    guid(&m->set.elems.elems_val[1].VSS_snapshot_elem_u.guid, 32);
    return m;
}

// Two linked values, x then y, the same order in which our form chains them.
inline val *vals()
{
    val *v = make<val>();
    v->text = strdup("x");
    v->next = make<val>();
    v->next->text = strdup("y");
    return v;
}

// Two linked records, with d first. The encoder follows next, so linking them the other way round
// would change the bytes.
inline VSS_dependent *deps()
{
    VSS_dependent *d = make<VSS_dependent>(), *e = make<VSS_dependent>();
    d->s1 = strdup("d1");
    d->s2 = strdup("d2");
    d->s3 = strdup("d3");
    d->s4 = strdup("d4");
    e->s1 = strdup("e1");
    e->s2 = strdup("e2");
    e->s3 = strdup("e3");
    e->s4 = strdup("e4");
    d->next = e;
    return d;
}

// Attribute a carries the value list 1, 2, and b follows with a null list, which covers an
// attribute that has a name but no values.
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

// Fills the fields of version 1. It also serves the later versions that embed this structure, so a
// change here reaches versions 1 to 3 as well as fixture 4.
inline void head1(VSS_ext_attr_v1 *r)
{
    r->entry_type = 7;
    r->word2 = 8;
    r->entry_flags = 9;
    r->s1 = strdup("s1");
    r->s2 = strdup("s2");
    r->s3 = strdup("s3");
    r->s4 = strdup("s4");
    r->s5 = strdup("s5");
    r->vals = vals();
}

// Version 2 holds version 1 by value, so the embedded part is filled in place and needs no
// allocation of its own.
inline void v2(VSS_ext_attr_v2 *r)
{
    head1(&r->v1);
    r->deps = deps();
    r->t1 = strdup("t1");
}

inline void v3(VSS_ext_attr_v3 *r)
{
    v2(&r->v2);
    r->t2 = strdup("t2");
    r->t3 = strdup("t3");
    r->t4 = strdup("t4");
    r->attrs = attrs();
}

// Version 4 does not embed version 3: its fields are flat and include s6. The values of head1(),
// v2() and v3() are therefore repeated here and must be changed together with them.
inline void v4(VSS_ext_attr_v4 *r)
{
    r->entry_type = 7;
    r->word2 = 8;
    r->entry_flags = 9;
    r->s1 = strdup("s1");
    r->s2 = strdup("s2");
    r->s3 = strdup("s3");
    r->s4 = strdup("s4");
    r->s5 = strdup("s5");
    r->s6 = strdup("s6");
    r->vals = vals();
    r->deps = deps();
    r->t1 = strdup("t1");
    r->t2 = strdup("t2");
    r->t3 = strdup("t3");
    r->t4 = strdup("t4");
    r->attrs = attrs();
}

// Sets the discriminant and the matching arm together. The arms are pointers, so each case
// allocates its record before filling it. A v outside 1 to 5 sets vers but leaves the arm null.
inline void vssunion(vssextattr *u, int v)
{
    u->vers = v;
    switch (v) {
    case 1:
        head1(u->vssextattr_u.v1 = make<VSS_ext_attr_v1>());
        break;
    case 2:
        v2(u->vssextattr_u.v2 = make<VSS_ext_attr_v2>());
        break;
    case 3:
        v3(u->vssextattr_u.v3 = make<VSS_ext_attr_v3>());
        break;
    case 4:
        v4(u->vssextattr_u.v4 = make<VSS_ext_attr_v4>());
        break;
    case 5:
        u->vssextattr_u.v5 = make<VSS_ext_attr_v5>();
        // Version 5 embeds version 4 by value and adds only the snapshot pointer.
        v4(&u->vssextattr_u.v5->v4);
        u->vssextattr_u.v5->snap = snapshot();
        break;
    }
}

inline critical_volume_t *volume()
{
    critical_volume_t *c = make<critical_volume_t>();
    c->s1 = strdup("v1");
    c->s2 = strdup("v2");
    c->s3 = strdup("v3");
    c->s4 = strdup("v4");
    c->s5 = strdup("v5");
    c->s6 = strdup("v6");
    c->s7 = strdup("v7");
    // Needs 34 bits, so losing the high word would turn it into 0.
    c->v1 = 1ull << 33;
    c->v2 = 5;
    return c;
}

// Fixture k into nt (zeroed by the caller); fixture 13 is the DOS record (use dos()).
inline void build(int k, ntattr *nt)
{
    nt->size = 5ull << 30;
    nt->mtime = -1;
    nt->ctime = 1700000000;
    nt->atime = 1700000001;
    nt->value5 = 0x123456789ull;
    nt->nlink = 2;
    nt->ntattr = 0x20;
    nt->kpattr = 0x20000000;
    ntextattr &e = nt->ext;
    // Fixture 0 matches no case and keeps exttype 0 with an empty union.
    switch (k) {
    case 1:
        e.exttype = 1;
        // Hard and symbolic links have separate arms here although both hold a string; our form
        // uses the one member path for both.
        e.ntextattr_u.hardlink = strdup("C:\\dir\\target");
        break;
    case 3:
        e.exttype = 3;
        e.ntextattr_u.symlink = strdup("C:\\dir\\target");
        break;
    case 2:
        e.exttype = 2;
        e.ntextattr_u.dir = dirs("A.TXT", "B.TXT");
        break;
    case 4:
        e.exttype = 4;
        e.ntextattr_u.vss1 = make<dosvssdirentry>();
        head1(e.ntextattr_u.vss1->vss = make<VSS_ext_attr_v1>());
        e.ntextattr_u.vss1->dir = dirs("A", nullptr);
        break;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
        e.exttype = 5;
        e.ntextattr_u.vss = make<dosvssdirentry_v2>();
        e.ntextattr_u.vss->vss = make<vssextattr>();
        if (k < 10) {
            // Maps fixtures 5 to 9 to versions 1 to 5. Fixture 10 leaves the allocated union at
            // version 0 and dir null.
            vssunion(e.ntextattr_u.vss->vss, k - 4);
            e.ntextattr_u.vss->dir = dirs("A", "B");
        }
        break;
    case 11:
    case 12: {
        e.exttype = 6;
        dosossrdirentry_v1 *o = e.ntextattr_u.ossr = make<dosossrdirentry_v1>();
        o->ossr = make<ossr_extattr>();
        // Fixture 12 stops after the two allocations, so it has version 0, no record and no
        // directory list.
        if (k == 11) {
            o->ossr->vers = 1;
            OSSR_ext_attr_v1 *r = o->ossr->ossr_extattr_u.v1 = make<OSSR_ext_attr_v1>();
            r->name = strdup("system state");
            r->vols = make<critical_volume_list>();
            r->vols->vol = volume();
            r->vols->next = make<critical_volume_list>();
            o->dir = dirs("C", nullptr);
        }
        break;
    }
    }
}

// Fills the DOS record, which has one combined attribute word and one time. The word joins the two
// values that our form keeps apart, ntattr 0x10 and kpattr 0x20000000. The caller provides d
// itself; only the directory list is allocated here.
inline void dos(odosattr *d)
{
    d->word = 0x20000010u;
    d->mtime = -5;
    d->size = 99;
    d->dir = dirs("A.TXT", "B.TXT");
}

} // namespace nttirpc
