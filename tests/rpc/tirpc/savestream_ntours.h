// Our form of the NT and DOS attribute fixtures of the interoperability test
// (fixture k as savestream_ntfixtures.h numbers them), built on the heap so
// that the free direction releases them. Shared by the peer and the tests.
#pragma once

#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/storage/vssattr.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

#include <stdlib.h>
#include <string.h>

namespace ntours
{

// Allocates nested attribute records holding fixed, recognisable values, so that the coders have
// known input. build() sets the common fields first and then fills the extension that suits the
// fixture number, with exttype naming the member in use. The helpers each make one subtree: vss()
// grows with the version and calls snapshot() for version 5, and snapshot() takes its image arrays
// from images(). Storage comes from calloc, so a field that no helper sets stays zero or null.
template <typename T> T *make()
{
    return (T *)calloc(1, sizeof(T));
}

// Makes a list of one or two entries. A null b ends it after a, and the inner call passes null, so
// the recursion goes one level deep at most.
inline dosdirentry *dirs(const char *a, const char *b)
{
    dosdirentry *e = make<dosdirentry>();
    e->name = strdup(a);
    if (b != nullptr) e->next = dirs(b, nullptr);
    return e;
}

// The value is stored whatever the kind, while the rpcgen helper keeps it for kind 0 only. Callers
// pass 0 along with kind 1, so both forms hold the same data.
inline VSS_ext ext(int kind, int value)
{
    VSS_ext e = {kind, value};
    return e;
}

// Fills the id with consecutive bytes from base. The bases 0, 16 and 32 used below keep the three
// ids of a snapshot distinct, so a swap would show.
inline void guid(XDR_GUID *g, int base)
{
    for (int i = 0; i < XDR_GUID_SIZE; i++)
        g->b[i] = (char)(base + i);
}

// Returns the array and stores in len how many entries count. Two are allocated either way, but
// only the first is in use when which is not 0.
inline ZQ_static_image_elem *images(int which, uint32_t *len)
{
    ZQ_static_image_elem *v = (ZQ_static_image_elem *)calloc(2, sizeof *v);
    if (which == 0) {
        v[0].info.w = 1;
        v[0].info.s[0] = strdup("i1");
        v[0].info.s[1] = strdup("i2");
        v[0].info.s[2] = strdup("i3");
        // Bit 40 lies outside the low 32 bits, so a coder that dropped the high word would yield
        // 0.
        v[0].info.v = 1ull << 40;
        v[0].info.ext = ext(0, 5);
        v[1].is_x = 1;
        v[1].x.w = 3;
        *len = 2;
    } else {
        v[0].is_x = 1;
        v[0].x.w = 4;
        *len = 1;
    }
    return v;
}

// Entry 0 keeps type 0 with nothing filled in, entry 1 uses the rwl member and entry 2 the tmor
// member, so three values of type are covered by one array.
inline MSAA_snapshot_info *snapshot()
{
    MSAA_snapshot_info *m = make<MSAA_snapshot_info>();
    m->imps = (MSAA_hw_snapshot_imp *)calloc(3, sizeof *m->imps);
    m->imps_len = 3;
    m->imps[1].type = 1;
    RWL_bookmark_set_info &r = m->imps[1].rwl;
    r.marks = make<RWL_bookmark_info>();
    r.marks_len = 1;
    for (int i = 0; i < 4; i++)
        r.marks[0].s[i] = strdup(i == 0 ? "m1" : i == 1 ? "m2" : i == 2 ? "m3" : "m4");
    r.marks[0].images = images(0, &r.marks[0].images_len);
    r.marks[0].ext = ext(1, 0);
    r.ext = ext(0, 6);
    m->imps[2].type = 2;
    TMOR_snapshot_set_info &t = m->imps[2].tmor;
    t.s[0] = strdup("p");
    t.s[1] = strdup("q");
    t.images = images(1, &t.images_len);
    t.ext = ext(1, 0);
    guid(&m->set.guid, 0);
    m->set.elems = (VSS_snapshot_elem *)calloc(2, sizeof *m->set.elems);
    m->set.elems_len = 2;
    guid(&m->set.elems[0].info.guid, 16);
    m->set.elems[0].info.s1 = strdup("a");
    m->set.elems[0].info.s2 = strdup("b");
    m->set.elems[0].info.w = 11;
    m->set.elems[0].info.ext = ext(0, 12);
    // The second element is the short form: is_x is set and only x.guid is filled, not info.
    m->set.elems[1].is_x = 1;
    guid(&m->set.elems[1].x.guid, 32);
    return m;
}

// A shadow-copy record with the fields of version v filled.
inline VSS_ext_attr *vss(int v)
{
    static const char *const S[6] = {"s1", "s2", "s3", "s4", "s5", "s6"}, *const T[4] = {"t1", "t2", "t3",
                                                                                         "t4"};
    VSS_ext_attr *r = make<VSS_ext_attr>();
    r->entry_type = 7;
    r->word2 = 8;
    r->entry_flags = 9;
    // The sixth string belongs to versions 4 and 5. It stays null for 1 to 3, whose rpcgen forms
    // set s1 to s5 alone.
    for (int i = 0; i < (v >= 4 ? 6 : 5); i++)
        r->s[i] = strdup(S[i]);
    r->vals = val_new("x");
    r->vals->next = val_new("y");
    if (v >= 2) {
        r->deps = make<VSS_dependent>();
        r->deps->next = make<VSS_dependent>();
        for (int i = 0; i < 4; i++) {
            // Spells d1 to d4 and e1 to e4. The arrays end with each pass, so the records get
            // copies from strdup.
            char d[3] = {'d', (char)('1' + i), 0}, e[3] = {'e', (char)('1' + i), 0};
            r->deps->s[i] = strdup(d);
            r->deps->next->s[i] = strdup(e);
        }
        r->t[0] = strdup(T[0]);
    }
    if (v >= 3) {
        // Starts at 1 because the version 2 block has already set t[0]; starting at 0 would leak
        // that string.
        for (int i = 1; i < 4; i++)
            r->t[i] = strdup(T[i]);
        // The rpcgen form of these three calls is one attribute a with the values 1 and 2,
        // followed by b with no values.
        attrlist_add(&r->attrs, "a", "1");
        attrlist_add(&r->attrs, "a", "2");
        attrlist_add(&r->attrs, "b", nullptr);
    }
    if (v == 5) r->snap = snapshot();
    return r;
}

inline critical_volume_t *volume()
{
    static const char *const S[7] = {"v1", "v2", "v3", "v4", "v5", "v6", "v7"};
    critical_volume_t *c = make<critical_volume_t>();
    for (int i = 0; i < 7; i++)
        c->s[i] = strdup(S[i]);
    c->v[0] = 1ull << 33;
    c->v[1] = 5;
    return c;
}

// Fixture k into nt (zeroed by the caller). Fixture 13 is the DOS record.
inline void build(int k, _ntattr *nt)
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
    switch (k) {
    case 0:
        break;
    case 1:
    case 3:
        // Both link kinds keep their target in path, and exttype equals the fixture number, 1 or
        // 3.
        e.exttype = k;
        e.path = strdup("C:\\dir\\target");
        break;
    case 2:
        e.exttype = 2;
        e.dir = dirs("A.TXT", "B.TXT");
        break;
    case 4:
        e.exttype = 4;
        e.vss1 = make<dosvssdirentry>();
        e.vss1->vss = vss(1);
        e.vss1->dir = dirs("A", nullptr);
        break;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
        e.exttype = 5;
        e.vss = make<dosvssdirentry_v2>();
        e.vss->vss = make<vssextattr>();
        if (k < 10) {
            // Fixture 5 gives version 1 and fixture 9 gives version 5. Fixture 10 skips this block
            // and so has version 0 with null rec and dir.
            e.vss->vss->version = k - 4;
            e.vss->vss->rec = vss(k - 4);
            e.vss->dir = dirs("A", "B");
        }
        break;
    case 11:
    case 12:
        e.exttype = 6;
        e.ossr = make<dosossrdirentry_v1>();
        e.ossr->ossr = make<ossr_extattr>();
        if (k == 11) {
            e.ossr->ossr->version = 1;
            e.ossr->ossr->rec = make<OSSR_ext_attr_v1>();
            e.ossr->ossr->rec->name = strdup("system state");
            e.ossr->ossr->rec->vols = make<critical_volume_list>();
            e.ossr->ossr->rec->vols->vol = volume();
            // The second node has a null vol, which tests a list entry without its volume.
            e.ossr->ossr->rec->vols->next = make<critical_volume_list>();
            e.ossr->dir = dirs("C", nullptr);
        }
        break;
    case 13:
        nt->size = 99;
        // The rpcgen DOS record has a single time, so all three fields take its value here.
        // Likewise ntattr and kpattr combine to its word: 0x10 | 0x20000000 is 0x20000010.
        nt->mtime = nt->ctime = nt->atime = -5;
        nt->value5 = 0;
        nt->ntattr = 0x10;
        nt->kpattr = 0x20000000;
        e.exttype = 2;
        e.dir = dirs("A.TXT", "B.TXT");
        break;
    }
}

inline const int count = 14;

} // namespace ntours
