// The bytes of every file-attribute record of the save stream (UNIX, DOS/NT,
// shadow-copy, OSSR and snapshot records), pinned: backups on the appliance
// hold them, so each row's record must encode to exactly these bytes, decode
// back to a record that encodes to them again, and free without leaks.
#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/lib/storage/vssattr.h"
#include "tests/rpc/tirpc/savestream_ntours.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using ntours::make;

// Two lowercase digits for each byte, high half first, the form the pinned table uses. The loop
// variable is unsigned char so that a byte such as 0xfe gives the indexes 15 and 14; a signed char
// would be negative after the shift and index before the digits.
std::string hex(const std::string &b)
{
    static const char *const d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : b) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Encodes into a memory stream of 64 KiB and cuts the result at the stream position, so out holds
// just the bytes the coder wrote. A record that needs more makes the coder fail; out is then left
// as it was and the result is false.
template <typename T> bool encode(T *obj, bool_t (*proc)(XDR *, T *), std::string *out)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!proc(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

// Runs the same coder in XDR_FREE mode, which reads and writes no stream, hence the null buffer of
// size 0. It frees what the record points to but not the record itself, so callers follow it with
// free(obj). Everything a fill function hangs on a record must therefore come from malloc or
// strdup.
template <typename T> void release(T *obj, bool_t (*proc)(XDR *, T *))
{
    XDR f;
    __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
    proc(&f, obj);
}

// The name is also the key into the pinned table, so it has to be spelled the same in both places
// and be used for one row only.
struct Row {
    std::string name;
    std::function<std::string()> run; // the bytes (hex), or "" after a failed assertion
};

// A row: fill a zeroed record, encode, decode those bytes, encode again; free both.
template <typename T> Row row(const std::string &name, bool_t (*proc)(XDR *, T *), void (*fill)(T *))
{
    // The lambda copies name, proc and fill, so a row can be run long after the call that made it
    // has returned. Nothing is allocated or encoded until run is called.
    return Row{name, [=]() -> std::string {
                   // Zeroed memory makes each field that fill leaves alone a null pointer or a 0.
                   // The rows for absent parts and empty lists depend on this.
                   T *obj = (T *)calloc(1, sizeof(T));
                   fill(obj);
                   std::string bytes, again;
                   EXPECT_TRUE(encode(obj, proc, &bytes)) << name;
                   // The first record is released before the decoding starts, so the decoded one
                   // has to stand on its own copies and cannot lean on memory of the first.
                   release(obj, proc);
                   free(obj);
                   // The target of a decode must be zeroed too: XDR decoders take a null pointer
                   // as the request to allocate, and would write through any leftover value.
                   T *back = (T *)calloc(1, sizeof(T));
                   XDR x;
                   __krzm_xdrmem_create(&x, (void *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
                   EXPECT_TRUE(proc(&x, back)) << name;
                   // The decoder must consume every byte. Stopping early would mean that encoder
                   // and decoder disagree on the layout even if the fields happen to match.
                   EXPECT_EQ(xdr_getpos(&x), bytes.size()) << name;
                   EXPECT_TRUE(encode(back, proc, &again)) << name;
                   // Comparing the second encoding stands in for a comparison field by field,
                   // which would need code for each type. It is done in hex so that a failure
                   // prints readable text.
                   EXPECT_EQ(hex(again), hex(bytes)) << name;
                   release(back, proc);
                   free(back);
                   return hex(bytes);
               }};
}

// An array cannot serve as the T of a row, since fill and the coder take a T * and the record is
// allocated by sizeof(T). The struct gives the fixed-size name such a type.
struct Name20 {
    char b[CA_DOSNAME20_SIZE];
};
// Adapts a coder that takes the character buffer itself to the (XDR *, T *) form that row, encode
// and release call through.
bool_t xdr_name20(XDR *x, Name20 *n)
{
    return xdr_dosfilename20(x, n->b);
}
// This wrapper and the three after it give row a function of exactly the pointer type it expects.
// They add nothing to the stream, so the pinned bytes are those of the coder called inside.
bool_t xdr_nfe(XDR *x, nunixfileid *n)
{
    return xdr_nunixfileentry(x, n);
}
bool_t xdr_ua_proc(XDR *x, unixattr *u)
{
    return xdr_unixattr_proc(x, u);
}
bool_t xdr_fa_proc(XDR *x, fsattr *u)
{
    return xdr_fsattr_proc(x, u);
}
bool_t xdr_nt_proc(XDR *x, _ntattr *u)
{
    return xdr__ntattr_proc(x, u);
}

// Fills the 13 fixed words, 52 bytes in the stream, and leaves the extension at type 0. The values
// differ from each other so that swapped fields change the bytes. For example, mode 0100644 is
// written as 000081a4, uid 1000 as 000003e8 and atime 1700000000 as 6553f100.
void fill_unix(unixattr *u)
{
    u->type = 0x83000001;
    u->mode = 0100644;
    u->nlink = 3;
    u->uid = 1000;
    u->gid = 100;
    // The largest 32-bit value; it must come out as ffffffff without being widened or cut.
    u->size = 0xffffffff;
    u->rdev = 0x0803;
    u->blocks = 17;
    u->fsid = 0xfd00;
    u->fileid = 0x12345678;
    u->atime = 1700000000;
    // A time before 1970 checks that the sign survives: -2 is written as fffffffe and has to
    // encode the same way after decoding.
    u->mtime = -2;
    u->ctime = 1700000002;
}

// Two entries, written as a presence word 1 before each and a 0 after the last. The names have
// lengths 1 and 2, so both need padding to four bytes: "bc" becomes 00000002 62630000. The first
// entry's id is written as the words 1, 0, 0 and ffffffff, which shows that all four are kept in
// order.
odirentry *odirs()
{
    odirentry *e = make<odirentry>();
    // A heap copy, because the release pass frees the names together with the entries; a string
    // literal here would be passed to free.
    e->name = strdup("a");
    e->fid.w[0] = 1;
    e->fid.w[3] = 0xffffffff;
    e->next = make<odirentry>();
    e->next->name = strdup("bc");
    e->next->fid.w[1] = 2;
    return e;
}

// Like odirs, but each entry carries one number instead of four words. The second entry is written
// as 00000001 00000000 fffffffe: present, a name of length 0 with no bytes after it, then its
// number. The closing 00000000 ends the list.
ndirentry *ndirs()
{
    ndirentry *e = make<ndirentry>();
    e->name = strdup("name");
    e->fileno = 77;
    e->next = make<ndirentry>();
    // An empty string, not a null pointer: the entry has a name whose length is 0.
    e->next->name = strdup("");
    e->next->fileno = 0xfffffffe;
    return e;
}

// Sets only the fields that belong to type k and expects a zeroed record. Type 0, or a number
// without a case, gets no data, so just the type word is to be written. What it allocates belongs
// to the record and is freed by the coder in XDR_FREE mode.
void fill_ext(extattr *e, int k)
{
    e->exttype = k;
    switch (k) {
    case 1:
        e->odir = odirs();
        break;
    // Types 2 and 3 carry the same data, so their pinned bytes differ in the type word alone. The
    // path has 15 characters and is written as 0000000f, the text and one zero byte of padding.
    case 2:
    case 3:
        e->path = strdup("/target/of/link");
        break;
    case 4:
        e->ndir = ndirs();
        break;
    case 5:
        // This part is optional and sits behind a pointer, so a presence word comes first:
        // 00000005 00000001 00000005 80000000 is the type, the presence and the two words.
        e->nfe = make<nunixfileid>();
        e->nfe->w[0] = 5;
        e->nfe->w[1] = 0x80000000;
        break;
    case 6:
        // A value whose low half is zero shows that the high word is written first: 00000005
        // 00000000. A coder that kept only 32 bits would write zeros.
        e->size64 = 5ull << 32;
        break;
    case 7:
        e->path = strdup("/p");
        // Eight different bytes, so that any change of byte or word order is visible in
        // 0102030405060708.
        e->size64 = 0x0102030405060708ull;
        break;
    case 8:
        e->size64 = 9;
        e->value = 0xfedcba9876543210ull;
        e->bytes_len = 5;
        // The five bytes are written as the length 00000005, the data and three zero bytes of
        // padding, 0102030405000000. The length is set apart from the pointer, and the two have to
        // agree because the coder reads bytes_len bytes from bytes_val.
        e->bytes_val = (char *)malloc(5);
        memcpy(e->bytes_val, "\x01\x02\x03\x04\x05", 5);
        break;
    case 9:
        e->word = 0xcafe;
        break;
    }
}

// Row takes a plain function pointer, which cannot carry the type number along. Making it a
// template argument gives each number a function of its own.
template <int K> void ext_k(extattr *e)
{
    fill_ext(e, K);
}
// The fixed words come first and the extension is filled afterwards, into the member that
// fill_unix does not touch.
template <int K> void unix_k(unixattr *u)
{
    fill_unix(u);
    fill_ext(&u->ext, K);
}

// Each type adds to the one before: 0 and 1 are the type word alone, 2 adds two words, and 3 adds
// l and both arrays. Type 3 passes through both conditions, so it has the two words as well.
void fill_fs(fsextensions *f, int k)
{
    f->fstype = k;
    if (k >= 2) {
        f->w[0] = 0x11;
        f->w[1] = 0x22;
    }
    if (k == 3) {
        f->l = 0x33;
        // The pinned bytes hold 23 numbers from each array, all of a (100 to 122, written 64 to
        // 7a) and then all of b (ffffff00 to ffffff16). The separate ranges would expose arrays
        // that were swapped or interleaved. With the four words before them the record is 200
        // bytes.
        for (int i = 0; i < CA_FSARRAY; i++) {
            f->a[i] = 100 + i;
            f->b[i] = 0xffffff00u + i;
        }
    }
}
template <int K> void fs_k(fsextensions *f)
{
    fill_fs(f, K);
}
template <int K> void fsattr_k(fsattr *f)
{
    fill_unix(&f->ua);
    // Only type 3 gets a list extension, so that fsattr.3 checks a part of varying length in front
    // of the file-system part. The others have extension 0, which puts a single zero word between
    // the two.
    fill_ext(&f->ua.ext, K == 3 ? 4 : 0);
    fill_fs(&f->fs, K);
}

// K is a case number of ntours::build, not the extension type. In the pinned bytes cases 0 to 4
// give the types 0 to 4, cases 5 to 9 give type 5 with versions 1 to 5, case 10 gives type 5 with
// version 0, and cases 11 and 12 give type 6 with versions 1 and 0.
template <int K> void nt_k(_ntattr *n)
{
    ntours::build(K, n);
}
// Builds a whole record on the stack and hands over its extension by a flat copy. The pointers
// inside then belong to *e, so n must not be released as well, or the same memory would be freed
// twice.
template <int K> void ntext_k(ntextattr *e)
{
    _ntattr n;
    // A stack variable starts with arbitrary contents, while the records that nt_k passes to the
    // same builder are zeroed by row. This gives the builder the same starting point.
    memset(&n, 0, sizeof n);
    ntours::build(K, &n);
    *e = n.ext;
}

// Moves a built record into the caller's storage. The flat copy takes over the strings and lists,
// so only the outer block is freed; releasing v through the coder would free what r now points to.
template <int V> void vss_v(VSS_ext_attr *r)
{
    VSS_ext_attr *v = ntours::vss(V);
    *r = *v;
    // Plain free on purpose: it returns the block and leaves the members to r.
    free(v);
}
// A version 1 record without values. The list is freed and the pointer cleared, so the record ends
// in a single zero word where the full one has two entries before that zero.
void vss_bare(VSS_ext_attr *r)
{
    VSS_ext_attr *v = ntours::vss(1);
    *r = *v;
    free(v);
    vallist_free(r->vals);
    // Without this the coder would walk the list that was just freed, while encoding and again in
    // the release pass.
    r->vals = nullptr;
}
// Version 0 has no record, and its pinned form is the version word alone. Higher versions own a
// record built for the same version, so it matches the coder that the version selects, and a
// presence word goes before it.
template <int V> void vssu_v(vssextattr *u)
{
    u->version = V;
    if (V > 0) u->rec = ntours::vss(V);
}
// Names a version but leaves the record null. For version 3 that is 00000003 00000000, a version
// and a presence word of 0, unlike version 0, which has no presence word.
template <int V> void vssu_absent(vssextattr *u)
{
    u->version = V;
}

// Same transfer as in vss_v: the members move to m by a flat copy and only the outer block is
// freed.
void fill_msaa(MSAA_snapshot_info *m)
{
    MSAA_snapshot_info *s = ntours::snapshot();
    *m = *s;
    free(s);
}

// The second node has no volume, so the two kinds of presence word can be told apart. After the
// first volume come 00000001 for the second node, 00000000 for its missing volume and 00000000 for
// the end of the list.
critical_volume_list *vols()
{
    critical_volume_list *l = make<critical_volume_list>();
    l->vol = ntours::volume();
    l->next = make<critical_volume_list>();
    return l;
}

// Only version 1 has a record here. With K at 0 nothing is allocated and the bytes are the version
// word alone.
template <int K> void ossr_k(ossr_extattr *o)
{
    o->version = K;
    if (K == 1) {
        o->rec = make<OSSR_ext_attr_v1>();
        o->rec->name = strdup("system state");
        o->rec->vols = vols();
    }
}

// Each call names the type explicitly. The compiler could not deduce T from a lambda, and with T
// given the lambdas converts to the function pointer that row takes. For the same reason no fill
// function here may capture anything. A row added here also needs an entry in the pinned table, or
// the test fails.
std::vector<Row> rows()
{
    std::vector<Row> r;
    // UNIX records.
    r.push_back(row<ounixfileid>("ounixfileid", xdr_ounixfileid, [](ounixfileid *i) {
        i->w[0] = 1;
        i->w[1] = 0xffffffff;
        i->w[2] = 0x80000000;
        i->w[3] = 4;
    }));
    // The entry coder in the next row is given the same type. Both pinned values are just the two
    // words, with no presence word or length.
    r.push_back(row<nunixfileid>("nunixfileid", xdr_nunixfileid, [](nunixfileid *i) {
        i->w[0] = 0x01020304;
        i->w[1] = 0xfffffffe;
    }));
    r.push_back(row<nunixfileid>("nunixfileentry", xdr_nfe, [](nunixfileid *i) {
        i->w[0] = 9;
        i->w[1] = 10;
    }));
    // Here T is itself a pointer, because list coders take the address of the list head. The
    // zeroed record is then a null head, the empty list, and is written as one zero word.
    r.push_back(row<odirentry *>("odirentry.absent", xdr_odirentry, [](odirentry **) {}));
    r.push_back(row<odirentry *>("odirentry.two", xdr_odirentry, [](odirentry **l) { *l = odirs(); }));
    r.push_back(row<ndirentry *>("ndirentry.absent", xdr_ndirentry, [](ndirentry **) {}));
    r.push_back(row<ndirentry *>("ndirentry.two", xdr_ndirentry, [](ndirentry **l) { *l = ndirs(); }));
    r.push_back(row<extattr>("extattr.0", xdr_extattr, ext_k<0>));
    r.push_back(row<extattr>("extattr.1", xdr_extattr, ext_k<1>));
    // The type is set but the list stays null: 00000001 00000000, the type and the end of an empty
    // list. This must not be written like type 0, which stops after the type word.
    r.push_back(row<extattr>("extattr.1.empty", xdr_extattr, [](extattr *e) { e->exttype = 1; }));
    r.push_back(row<extattr>("extattr.2", xdr_extattr, ext_k<2>));
    r.push_back(row<extattr>("extattr.3", xdr_extattr, ext_k<3>));
    r.push_back(row<extattr>("extattr.4", xdr_extattr, ext_k<4>));
    r.push_back(row<extattr>("extattr.5", xdr_extattr, ext_k<5>));
    // The optional part is missing, so the type is followed by a presence word of 0 and decoding
    // has to leave the pointer null.
    r.push_back(row<extattr>("extattr.5.absent", xdr_extattr, [](extattr *e) { e->exttype = 5; }));
    r.push_back(row<extattr>("extattr.6", xdr_extattr, ext_k<6>));
    r.push_back(row<extattr>("extattr.7", xdr_extattr, ext_k<7>));
    r.push_back(row<extattr>("extattr.8", xdr_extattr, ext_k<8>));
    r.push_back(row<extattr>("extattr.9", xdr_extattr, ext_k<9>));
    // Three extensions are enough for the combined record, since each type has a row of its own
    // above: none, a linked list, and two 64-bit values with a byte array.
    r.push_back(row<unixattr>("unixattr.0", xdr_unixattr, unix_k<0>));
    r.push_back(row<unixattr>("unixattr.4", xdr_unixattr, unix_k<4>));
    r.push_back(row<unixattr>("unixattr.8", xdr_unixattr, unix_k<8>));
    // Goes through the wrapper, with a type 7 extension. Its bytes are the same 52 fixed ones
    // followed by those pinned for extattr.7.
    r.push_back(row<unixattr>("unixattr_proc", xdr_ua_proc, unix_k<7>));
    r.push_back(row<fsextensions>("fsextensions.0", xdr_fsextensions, fs_k<0>));
    r.push_back(row<fsextensions>("fsextensions.1", xdr_fsextensions, fs_k<1>));
    r.push_back(row<fsextensions>("fsextensions.2", xdr_fsextensions, fs_k<2>));
    r.push_back(row<fsextensions>("fsextensions.3", xdr_fsextensions, fs_k<3>));
    // The record is the UNIX part with its extension, then the file-system part. For fsattr.0 the
    // last two words are both zero, one for each of these types.
    r.push_back(row<fsattr>("fsattr.0", xdr_fsattr, fsattr_k<0>));
    r.push_back(row<fsattr>("fsattr.3", xdr_fsattr, fsattr_k<3>));
    r.push_back(row<fsattr>("fsattr_proc", xdr_fa_proc, fsattr_k<2>));
    // DOS and NT records.
    r.push_back(row<char *>("dosfilename", xdr_dosfilename, [](char **n) { *n = strdup("AUTOEXEC.BAT"); }));
    // The 14 bytes are the 13 characters and the terminating zero. The coder writes a fixed field
    // with no length in front, 16 bytes in the pinned value, so the two bytes after the copy also
    // reach the stream and are zero only because the record was zeroed.
    r.push_back(
        row<Name20>("dosfilename20", xdr_name20, [](Name20 *n) { memcpy(n->b, "SHORTNAME.TXT", 14); }));
    r.push_back(row<dosdirentry *>("dosdirentry.absent", xdr_dosdirentry, [](dosdirentry **) {}));
    // One short and one longer name check the padding: 5 characters take 8 bytes, 15 characters
    // take 16. Each name has its length in front and a presence word before that.
    r.push_back(row<dosdirentry *>("dosdirentry.two", xdr_dosdirentry,
                                   [](dosdirentry **l) { *l = ntours::dirs("A.TXT", "LONGER NAME.DOC"); }));
    // Up to type 4 the builder's case number and the extension type are the same.
    r.push_back(row<ntextattr>("ntextattr.0", xdr_ntextattr, ntext_k<0>));
    r.push_back(row<ntextattr>("ntextattr.1", xdr_ntextattr, ntext_k<1>));
    r.push_back(row<ntextattr>("ntextattr.2", xdr_ntextattr, ntext_k<2>));
    r.push_back(row<ntextattr>("ntextattr.3", xdr_ntextattr, ntext_k<3>));
    // Type 4 holds a version 1 record directly: in the pinned bytes 00000007, the record's first
    // word, follows the presence words with no version between them.
    r.push_back(row<ntextattr>("ntextattr.4", xdr_ntextattr, ntext_k<4>));
    // In this row and the two other absent ones the type is known but its part is missing, which
    // gives the type and a zero word. The decoder must accept this without allocating.
    r.push_back(row<ntextattr>("ntextattr.4.absent", xdr_ntextattr, [](ntextattr *e) { e->exttype = 4; }));
    // Type 5 is built by case 9, because case 5 is only its version 1. Case 9 is the fullest form,
    // with version 5 and a snapshot; the bytes start with 5, two presence words and the version 5.
    r.push_back(row<ntextattr>("ntextattr.5", xdr_ntextattr, ntext_k<9>));
    r.push_back(row<ntextattr>("ntextattr.5.absent", xdr_ntextattr, [](ntextattr *e) { e->exttype = 5; }));
    // Type 6 likewise needs case 11. The bytes start with 6, two presence words, version 1, a
    // presence word and the length 0000000c of "system state".
    r.push_back(row<ntextattr>("ntextattr.6", xdr_ntextattr, ntext_k<11>));
    r.push_back(row<ntextattr>("ntextattr.6.absent", xdr_ntextattr, [](ntextattr *e) { e->exttype = 6; }));
    // The rows for _ntattr share one fixed part of 52 bytes, so they differ from the extension
    // type onwards.
    r.push_back(row<_ntattr>("_ntattr.0", xdr__ntattr, nt_k<0>));
    r.push_back(row<_ntattr>("_ntattr.1", xdr__ntattr, nt_k<1>));
    r.push_back(row<_ntattr>("_ntattr.2", xdr__ntattr, nt_k<2>));
    r.push_back(row<_ntattr>("_ntattr.3", xdr__ntattr, nt_k<3>));
    r.push_back(row<_ntattr>("_ntattr.4", xdr__ntattr, nt_k<4>));
    // From here to case 9 the extension type stays 5 and the version inside it goes from 1 to 5,
    // so each version is also checked as part of a complete record.
    r.push_back(row<_ntattr>("_ntattr.5", xdr__ntattr, nt_k<5>));
    r.push_back(row<_ntattr>("_ntattr.6", xdr__ntattr, nt_k<6>));
    r.push_back(row<_ntattr>("_ntattr.7", xdr__ntattr, nt_k<7>));
    r.push_back(row<_ntattr>("_ntattr.8", xdr__ntattr, nt_k<8>));
    r.push_back(row<_ntattr>("_ntattr.9", xdr__ntattr, nt_k<9>));
    // Version 0 inside type 5: the version word has no record after it and the directory list is
    // absent, so two zero words follow the two presence words. Case 12 does the same for type 6.
    r.push_back(row<_ntattr>("_ntattr.10", xdr__ntattr, nt_k<10>));
    r.push_back(row<_ntattr>("_ntattr.11", xdr__ntattr, nt_k<11>));
    r.push_back(row<_ntattr>("_ntattr.12", xdr__ntattr, nt_k<12>));
    // Built like _ntattr.9 and pinned to the same bytes, so the wrapped coder may not add or drop
    // anything.
    r.push_back(row<_ntattr>("_ntattr_proc", xdr_nt_proc, nt_k<9>));
    r.push_back(row<_ntattr>("odosattr", xdr_odosattr, nt_k<13>));
    // This record is much shorter, 16 bytes: 00100021 5f5e1000 000004d2 00000000. These are the
    // two attribute words joined into one, a single time, the size 1234 and an absent list.
    r.push_back(row<_ntattr>("odosattr.file", xdr_odosattr, [](_ntattr *n) {
        n->size = 1234;
        // The stream has room for one time only, so all three get the same value and the record
        // loses nothing by being encoded.
        n->mtime = n->atime = n->ctime = 1600000000;
        n->ntattr = 0x21;
        // The bits do not overlap those of ntattr, so 0x21 and 0x100000 can share the word
        // 00100021 and be told apart again.
        n->kpattr = 0x100000;
    }));
    // Shadow-copy, OSSR and snapshot records.
    r.push_back(row<XDR_GUID>("XDR_GUID", xdr_XDR_GUID, [](XDR_GUID *g) { ntours::guid(g, 0xf0); }));
    // The first argument selects the form. Form 0 is followed by a value, here -7 written as
    // fffffff9.
    r.push_back(row<VSS_ext>("VSS_snapshot_ext.0", xdr_VSS_snapshot_ext,
                             [](VSS_ext *e) { *e = ntours::ext(0, -7); }));
    // Form 1 carries no value, so the word 00000001 is the whole record. The four coders after
    // this one take the same struct and are pinned to the same two layouts, which keeps any of
    // them from drifting apart.
    r.push_back(
        row<VSS_ext>("VSS_snapshot_ext.1", xdr_VSS_snapshot_ext, [](VSS_ext *e) { *e = ntours::ext(1, 0); }));
    r.push_back(row<VSS_ext>("ZQ_static_image_ext", xdr_ZQ_static_image_ext,
                             [](VSS_ext *e) { *e = ntours::ext(0, 3); }));
    r.push_back(
        row<VSS_ext>("RWL_bookmark_ext", xdr_RWL_bookmark_ext, [](VSS_ext *e) { *e = ntours::ext(1, 0); }));
    r.push_back(row<VSS_ext>("RWL_bookmark_set_ext", xdr_RWL_bookmark_set_ext,
                             [](VSS_ext *e) { *e = ntours::ext(0, 4); }));
    r.push_back(row<VSS_ext>("TMOR_snapshot_set_ext", xdr_TMOR_snapshot_set_ext,
                             [](VSS_ext *e) { *e = ntours::ext(0, 5); }));
    // Covers a string with padding, an empty string and a word with the top bit set: "one" is
    // 00000003 6f6e6500, the empty string is 00000000 and the word is 80000001. The GUID is 16
    // bytes counting up from 1, with no length in front.
    r.push_back(row<VSS_snapshot_info>("VSS_snapshot_info", xdr_VSS_snapshot_info, [](VSS_snapshot_info *s) {
        ntours::guid(&s->guid, 1);
        s->s1 = strdup("one");
        s->s2 = strdup("");
        s->w = 0x80000001;
        s->ext = ntours::ext(0, 2);
    }));
    // The short form keeps just the GUID, so nothing is allocated and there is nothing for the
    // release pass to free.
    r.push_back(row<VSS_x_snapshot_info>("VSS_x_snapshot_info", xdr_VSS_x_snapshot_info,
                                         [](VSS_x_snapshot_info *s) { ntours::guid(&s->guid, 2); }));
    r.push_back(
        row<VSS_snapshot_elem>("VSS_snapshot_elem.full", xdr_VSS_snapshot_elem, [](VSS_snapshot_elem *e) {
            // is_x stays 0 from the zeroed record and selects the full form. The element starts
            // with that 0 and goes on with the fields of info; the field w is not set and is
            // written as 00000000.
            ntours::guid(&e->info.guid, 3);
            e->info.s1 = strdup("x");
            e->info.s2 = strdup("yz");
            e->info.ext = ntours::ext(1, 0);
        }));
    r.push_back(
        row<VSS_snapshot_elem>("VSS_snapshot_elem.x", xdr_VSS_snapshot_elem, [](VSS_snapshot_elem *e) {
            // With is_x at 1 only the x part is written, the flag and 16 bytes of GUID. Data put
            // into info would be missing from the stream.
            e->is_x = 1;
            ntours::guid(&e->x.guid, 4);
        }));
    r.push_back(row<VSS_snapshot_set_info>("VSS_snapshot_set_info", xdr_VSS_snapshot_set_info,
                                           [](VSS_snapshot_set_info *s) {
                                               // There is no builder for the set alone, so it is
                                               // taken out of a complete snapshot and the rest of
                                               // that snapshot is released.
                                               MSAA_snapshot_info *m = ntours::snapshot();
                                               *s = m->set;
                                               // The elements now belong to s. Clearing both the
                                               // pointer and the length keeps the release pass
                                               // below from freeing them; with the length left at 2
                                               // it would have a count without an array. Any other
                                               // pointer added to the set would have to be detached
                                               // here too.
                                               m->set.elems = nullptr;
                                               m->set.elems_len = 0;
                                               XDR f;
                                               __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
                                               xdr_MSAA_snapshot_info(&f, m);
                                               // The release pass freed the members only, so the
                                               // block itself still has to go.
                                               free(m);
                                           }));
    // Strings of 1, 2 and 3 characters show each amount of padding: 61000000, 62620000 and
    // 63636300, each after its length. The 64-bit value follows without a presence word, high half
    // first.
    r.push_back(row<ZQ_static_image_info>("ZQ_static_image_info", xdr_ZQ_static_image_info,
                                          [](ZQ_static_image_info *s) {
                                              s->w = 6;
                                              s->s[0] = strdup("a");
                                              s->s[1] = strdup("bb");
                                              s->s[2] = strdup("ccc");
                                              s->v = 0x1122334455667788ull;
                                              s->ext = ntours::ext(0, 8);
                                          }));
    // The short form is a single word. The value has its top bits set to show that it is kept as
    // it is.
    r.push_back(row<ZQ_x_static_image_info>("ZQ_x_static_image_info", xdr_ZQ_x_static_image_info,
                                            [](ZQ_x_static_image_info *s) { s->w = 0xfffffff0; }));
    r.push_back(row<ZQ_static_image_elem>("ZQ_static_image_elem.full", xdr_ZQ_static_image_elem,
                                          [](ZQ_static_image_elem *e) {
                                              uint32_t n;
                                              // The builder returns an array. Its first element is
                                              // the full form and is copied out with its strings.
                                              // The RWL_bookmark_info bytes show the second as the
                                              // short form, 00000001 00000003, which owns nothing,
                                              // so freeing the array block loses no memory.
                                              ZQ_static_image_elem *v = ntours::images(0, &n);
                                              *e = v[0];
                                              free(v);
                                          }));
    r.push_back(row<ZQ_static_image_elem>("ZQ_static_image_elem.x", xdr_ZQ_static_image_elem,
                                          [](ZQ_static_image_elem *e) {
                                              // Short form: the flag and one word, 8 bytes in all.
                                              e->is_x = 1;
                                              e->x.w = 12;
                                          }));
    r.push_back(row<RWL_bookmark_info>("RWL_bookmark_info", xdr_RWL_bookmark_info, [](RWL_bookmark_info *b) {
        // Each slot gets a string of its own although the text is the same, because the release
        // pass frees all four. Sharing one pointer would free it four times.
        for (int i = 0; i < 4; i++)
            b->s[i] = strdup("m");
        // The builder stores the number of elements in images_len, so pointer and count are set
        // together and cannot disagree. The pinned count is 2, one full element and one short one.
        b->images = ntours::images(0, &b->images_len);
        b->ext = ntours::ext(0, 1);
    }));
    // An array without elements is just a count of 0, so the record is two words: the zero and the
    // 00000001 of the extension.
    r.push_back(row<RWL_bookmark_set_info>("RWL_bookmark_set_info.empty", xdr_RWL_bookmark_set_info,
                                           [](RWL_bookmark_set_info *b) { b->ext = ntours::ext(1, 0); }));
    r.push_back(row<TMOR_snapshot_set_info>("TMOR_snapshot_set_info", xdr_TMOR_snapshot_set_info,
                                            [](TMOR_snapshot_set_info *t) {
                                                t->s[0] = strdup("p");
                                                t->s[1] = strdup("q");
                                                // Called with 1, the builder gives one short
                                                // element: the pinned bytes have the count 00000001
                                                // and then 00000001 00000004. Together with the row
                                                // above that uses 0, both element forms are checked
                                                // inside an array.
                                                t->images = ntours::images(1, &t->images_len);
                                                t->ext = ntours::ext(0, 9);
                                            }));
    // A type that is a plain number has no struct, so the coder is checked on an int32_t and
    // writes one word.
    r.push_back(row<int32_t>("MSAA_snapshot_type", xdr_MSAA_snapshot_type, [](int32_t *t) { *t = 2; }));
    // The zeroed record is encoded as it stands. Kind 0 has no data, so a single zero word is
    // expected.
    r.push_back(row<MSAA_hw_snapshot_imp>("MSAA_hw_snapshot_imp.0", xdr_MSAA_hw_snapshot_imp,
                                          [](MSAA_hw_snapshot_imp *) {}));
    r.push_back(row<MSAA_snapshot_info>("MSAA_snapshot_info", xdr_MSAA_snapshot_info, fill_msaa));
    r.push_back(row<VSS_dependent *>("VSS_dependent.absent", xdr_VSS_dependent, [](VSS_dependent **) {}));
    // The list is borrowed from a version 2 record. Its head is moved to *l and cleared in v,
    // after which the remaining members are released and the block is freed.
    r.push_back(row<VSS_dependent *>("VSS_dependent.two", xdr_VSS_dependent, [](VSS_dependent **l) {
        VSS_ext_attr *v = ntours::vss(2);
        *l = v->deps;
        v->deps = nullptr;
        XDR f;
        __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
        // The coder must be the one for the version that was built. Another version's coder could
        // leave members unfreed.
        xdr_VSS_ext_attr_v2(&f, v);
        free(v);
    }));
    // Versions 1 to 5 share one struct but have a coder each, so the record has to be built for
    // the version of the coder that writes it. Members a coder does not know would not be written
    // or freed.
    r.push_back(row<VSS_ext_attr>("VSS_ext_attr_v1", xdr_VSS_ext_attr_v1, vss_v<1>));
    r.push_back(row<VSS_ext_attr>("VSS_ext_attr_v1.novals", xdr_VSS_ext_attr_v1, vss_bare));
    r.push_back(row<VSS_ext_attr>("VSS_ext_attr_v2", xdr_VSS_ext_attr_v2, vss_v<2>));
    r.push_back(row<VSS_ext_attr>("VSS_ext_attr_v3", xdr_VSS_ext_attr_v3, vss_v<3>));
    // From version 4 the bytes hold a sixth string, "s6", before the list of values; versions 1 to
    // 3 go from "s5" straight to the list. A version 3 decoder would read such a stream wrongly
    // from that point.
    r.push_back(row<VSS_ext_attr>("VSS_ext_attr_v4", xdr_VSS_ext_attr_v4, vss_v<4>));
    r.push_back(row<VSS_ext_attr>("VSS_ext_attr_v5", xdr_VSS_ext_attr_v5, vss_v<5>));
    // A version 4 record written by the version 5 coder, so the snapshot pointer is null. The
    // result is the version 4 bytes and one more zero word, the presence word of the missing
    // snapshot.
    r.push_back(row<VSS_ext_attr>("VSS_ext_attr_v5.nosnap", xdr_VSS_ext_attr_v5, vss_v<4>));
    // Pinned to the same bytes as VSS_ext_attr_v5, for the same record.
    r.push_back(row<VSS_ext_attr>("VSS_opaque_props", xdr_VSS_opaque_props, vss_v<5>));
    r.push_back(row<int32_t>("vssexttype", xdr_vssexttype, [](int32_t *t) { *t = 5; }));
    // The versioned wrapper: for versions 1 to 5 the bytes are the version, a presence word and
    // what the coder of that version writes alone. Version 0 ends after the first word.
    r.push_back(row<vssextattr>("vssextattr.0", xdr_vssextattr, vssu_v<0>));
    r.push_back(row<vssextattr>("vssextattr.1", xdr_vssextattr, vssu_v<1>));
    r.push_back(row<vssextattr>("vssextattr.2", xdr_vssextattr, vssu_v<2>));
    r.push_back(row<vssextattr>("vssextattr.3", xdr_vssextattr, vssu_v<3>));
    r.push_back(row<vssextattr>("vssextattr.4", xdr_vssextattr, vssu_v<4>));
    r.push_back(row<vssextattr>("vssextattr.5", xdr_vssextattr, vssu_v<5>));
    r.push_back(row<vssextattr>("vssextattr.3.absent", xdr_vssextattr, vssu_absent<3>));
    // A flat copy followed by a free of the outer block, as in vss_v; the seven strings go on
    // living in *c.
    r.push_back(row<critical_volume_t>("critical_volume_t", xdr_critical_volume_t, [](critical_volume_t *c) {
        critical_volume_t *v = ntours::volume();
        *c = *v;
        free(v);
    }));
    r.push_back(row<critical_volume_list *>("critical_volume_list.absent", xdr_critical_volume_list,
                                            [](critical_volume_list **) {}));
    // The list and the volume inside a node are both optional, so a complete node starts with two
    // presence words, 00000001 00000001.
    r.push_back(row<critical_volume_list *>("critical_volume_list.two", xdr_critical_volume_list,
                                            [](critical_volume_list **l) { *l = vols(); }));
    r.push_back(row<OSSR_ext_attr_v1>("OSSR_ext_attr_v1", xdr_OSSR_ext_attr_v1, [](OSSR_ext_attr_v1 *o) {
        o->name = strdup("state");
        o->vols = vols();
    }));
    // The list of volumes stays null, so the record is the name and one zero word: 00000001
    // 6e000000 00000000.
    r.push_back(row<OSSR_ext_attr_v1>("OSSR_opaque_props", xdr_OSSR_opaque_props,
                                      [](OSSR_ext_attr_v1 *o) { o->name = strdup("n"); }));
    r.push_back(row<int32_t>("ossr_exttype", xdr_ossr_exttype, [](int32_t *t) { *t = 1; }));
    r.push_back(row<ossr_extattr>("ossr_extattr.0", xdr_ossr_extattr, ossr_k<0>));
    r.push_back(row<ossr_extattr>("ossr_extattr.1", xdr_ossr_extattr, ossr_k<1>));
    // Version 1 without its record gives 00000001 00000000. Version 0 in the row above it but one
    // is a single word.
    r.push_back(row<ossr_extattr>("ossr_extattr.1.absent", xdr_ossr_extattr,
                                  [](ossr_extattr *o) { o->version = 1; }));
    // Here the shadow-copy record hangs on the entry directly, as version 1 and with no version
    // word: after the presence word comes 00000007, its first value.
    r.push_back(row<dosvssdirentry>("dosvssdirentry", xdr_dosvssdirentry, [](dosvssdirentry *d) {
        d->vss = ntours::vss(1);
        d->dir = ntours::dirs("A", "B");
    }));
    // Both pointers are null, and each is written as its own zero word, 8 bytes together. The two
    // other absent rows below have the same form.
    r.push_back(row<dosvssdirentry>("dosvssdirentry.absent", xdr_dosvssdirentry, [](dosvssdirentry *) {}));
    r.push_back(row<dosvssdirentry_v2>("dosvssdirentry_v2", xdr_dosvssdirentry_v2, [](dosvssdirentry_v2 *d) {
        // The second layout puts the versioned wrapper between the entry and the record, so the
        // wrapper needs a block of its own before it can be filled. The bytes start with its
        // presence word and then the version 00000004.
        d->vss = make<vssextattr>();
        vssu_v<4>(d->vss);
        // A null second name gives a list with one entry, so the list ends after "C".
        d->dir = ntours::dirs("C", nullptr);
    }));
    r.push_back(row<dosvssdirentry_v2>("dosvssdirentry_v2.absent", xdr_dosvssdirentry_v2,
                                       [](dosvssdirentry_v2 *) {}));
    r.push_back(
        row<dosossrdirentry_v1>("dosossrdirentry_v1", xdr_dosossrdirentry_v1, [](dosossrdirentry_v1 *d) {
            // Same shape with the OSSR wrapper: allocated zeroed, then filled by the function that
            // also serves the rows for ossr_extattr.
            d->ossr = make<ossr_extattr>();
            ossr_k<1>(d->ossr);
            d->dir = ntours::dirs("D", nullptr);
        }));
    r.push_back(row<dosossrdirentry_v1>("dosossrdirentry_v1.absent", xdr_dosossrdirentry_v1,
                                        [](dosossrdirentry_v1 *) {}));
    return r;
}

// The bytes the coders wrote before their routines were generated.
const std::map<std::string, std::string> pinned = {
    {"ounixfileid", "00000001ffffffff8000000000000004"},
    {"nunixfileid", "01020304fffffffe"},
    {"nunixfileentry", "000000090000000a"},
    {"odirentry.absent", "00000000"},
    {"odirentry.two",
     "000000010000000161000000000000010000000000000000ffffffff0000000100000002626300000000000000000002"
     "000000000000000000000000"},
    {"ndirentry.absent", "00000000"},
    {"ndirentry.two", "00000001000000046e616d650000004d0000000100000000fffffffe00000000"},
    {"extattr.0", "00000000"},
    {"extattr.1",
     "00000001000000010000000161000000000000010000000000000000ffffffff00000001000000026263000000000000"
     "00000002000000000000000000000000"},
    {"extattr.1.empty", "0000000100000000"},
    {"extattr.2", "000000020000000f2f7461726765742f6f662f6c696e6b00"},
    {"extattr.3", "000000030000000f2f7461726765742f6f662f6c696e6b00"},
    {"extattr.4", "0000000400000001000000046e616d650000004d0000000100000000fffffffe00000000"},
    {"extattr.5", "00000005000000010000000580000000"},
    {"extattr.5.absent", "0000000500000000"},
    {"extattr.6", "000000060000000500000000"},
    {"extattr.7", "00000007000000022f7000000102030405060708"},
    {"extattr.8", "000000080000000000000009fedcba9876543210000000050102030405000000"},
    {"extattr.9", "000000090000cafe"},
    {"unixattr.0",
     "83000001000081a400000003000003e800000064ffffffff00000803000000110000fd00123456786553f100fffffffe"
     "6553f10200000000"},
    {"unixattr.4",
     "83000001000081a400000003000003e800000064ffffffff00000803000000110000fd00123456786553f100fffffffe"
     "6553f1020000000400000001000000046e616d650000004d0000000100000000fffffffe00000000"},
    {"unixattr.8",
     "83000001000081a400000003000003e800000064ffffffff00000803000000110000fd00123456786553f100fffffffe"
     "6553f102000000080000000000000009fedcba9876543210000000050102030405000000"},
    {"unixattr_proc",
     "83000001000081a400000003000003e800000064ffffffff00000803000000110000fd00123456786553f100fffffffe"
     "6553f10200000007000000022f7000000102030405060708"},
    {"fsextensions.0", "00000000"},
    {"fsextensions.1", "00000001"},
    {"fsextensions.2", "000000020000001100000022"},
    {"fsextensions.3",
     "000000030000001100000022000000330000006400000065000000660000006700000068000000690000006a0000006b"
     "0000006c0000006d0000006e0000006f0000007000000071000000720000007300000074000000750000007600000077"
     "00000078000000790000007affffff00ffffff01ffffff02ffffff03ffffff04ffffff05ffffff06ffffff07ffffff08"
     "ffffff09ffffff0affffff0bffffff0cffffff0dffffff0effffff0fffffff10ffffff11ffffff12ffffff13ffffff14"
     "ffffff15ffffff16"},
    {"fsattr.0",
     "83000001000081a400000003000003e800000064ffffffff00000803000000110000fd00123456786553f100fffffffe"
     "6553f1020000000000000000"},
    {"fsattr.3",
     "83000001000081a400000003000003e800000064ffffffff00000803000000110000fd00123456786553f100fffffffe"
     "6553f1020000000400000001000000046e616d650000004d0000000100000000fffffffe000000000000000300000011"
     "00000022000000330000006400000065000000660000006700000068000000690000006a0000006b0000006c0000006d"
     "0000006e0000006f00000070000000710000007200000073000000740000007500000076000000770000007800000079"
     "0000007affffff00ffffff01ffffff02ffffff03ffffff04ffffff05ffffff06ffffff07ffffff08ffffff09ffffff0a"
     "ffffff0bffffff0cffffff0dffffff0effffff0fffffff10ffffff11ffffff12ffffff13ffffff14ffffff15ffffff16"},
    {"fsattr_proc",
     "83000001000081a400000003000003e800000064ffffffff00000803000000110000fd00123456786553f100fffffffe"
     "6553f10200000000000000020000001100000022"},
    {"dosfilename", "0000000c4155544f455845432e424154"},
    {"dosfilename20", "53484f52544e414d452e545854000000"},
    {"dosdirentry.absent", "00000000"},
    {"dosdirentry.two",
     "0000000100000005412e545854000000000000010000000f4c4f4e474552204e414d452e444f430000000000"},
    {"ntextattr.0", "00000000"},
    {"ntextattr.1", "000000010000000d433a5c6469725c746172676574000000"},
    {"ntextattr.2", "000000020000000100000005412e5458540000000000000100000005422e54585400000000000000"},
    {"ntextattr.3", "000000030000000d433a5c6469725c746172676574000000"},
    {"ntextattr.4",
     "000000040000000100000001000000070000000800000009000000027331000000000002733200000000000273330000"
     "000000027334000000000002733500000000000100000001780000000000000100000001790000000000000000000001"
     "000000014100000000000000"},
    {"ntextattr.4.absent", "0000000400000000"},
    {"ntextattr.5",
     "000000050000000100000001000000050000000100000007000000080000000900000002733100000000000273320000"
     "000000027333000000000002733400000000000273350000000000027336000000000001000000017800000000000001"
     "000000017900000000000000000000010000000264310000000000026432000000000002643300000000000264340000"
     "000000010000000265310000000000026532000000000002653300000000000265340000000000000000000274310000"
     "000000027432000000000002743300000000000274340000000000010000000161000000000000010000000131000000"
     "000000010000000132000000000000000000000100000001620000000000000000000000000000010000000300000000"
     "0000000100000001000000026d310000000000026d320000000000026d330000000000026d3400000000000200000000"
     "000000010000000269310000000000026932000000000002693300000000010000000000000000000000000500000001"
     "000000030000000100000000000000060000000200000001700000000000000171000000000000010000000100000004"
     "00000001000102030405060708090a0b0c0d0e0f0000000200000000101112131415161718191a1b1c1d1e1f00000001"
     "6100000000000001620000000000000b000000000000000c00000001202122232425262728292a2b2c2d2e2f00000001"
     "000000014100000000000001000000014200000000000000"},
    {"ntextattr.5.absent", "0000000500000000"},
    {"ntextattr.6",
     "00000006000000010000000100000001000000010000000c73797374656d207374617465000000010000000100000002"
     "763100000000000276320000000000027633000000000002763400000000000276350000000000027636000000000002"
     "763700000000000200000000000000000000000500000001000000000000000000000001000000014300000000000000"},
    {"ntextattr.6.absent", "0000000600000000"},
    {"_ntattr.0",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "2000000000000000"},
    {"_ntattr.1",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "20000000000000010000000d433a5c6469725c746172676574000000"},
    {"_ntattr.2",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "20000000000000020000000100000005412e5458540000000000000100000005422e54585400000000000000"},
    {"_ntattr.3",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "20000000000000030000000d433a5c6469725c746172676574000000"},
    {"_ntattr.4",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000400000001000000010000000700000008000000090000000273310000000000027332000000000002"
     "733300000000000273340000000000027335000000000001000000017800000000000001000000017900000000000000"
     "00000001000000014100000000000000"},
    {"_ntattr.5",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000500000001000000010000000100000001000000070000000800000009000000027331000000000002"
     "733200000000000273330000000000027334000000000002733500000000000100000001780000000000000100000001"
     "790000000000000000000001000000014100000000000001000000014200000000000000"},
    {"_ntattr.6",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000500000001000000010000000200000001000000070000000800000009000000027331000000000002"
     "733200000000000273330000000000027334000000000002733500000000000100000001780000000000000100000001"
     "790000000000000000000001000000026431000000000002643200000000000264330000000000026434000000000001"
     "000000026531000000000002653200000000000265330000000000026534000000000000000000027431000000000001"
     "000000014100000000000001000000014200000000000000"},
    {"_ntattr.7",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000500000001000000010000000300000001000000070000000800000009000000027331000000000002"
     "733200000000000273330000000000027334000000000002733500000000000100000001780000000000000100000001"
     "790000000000000000000001000000026431000000000002643200000000000264330000000000026434000000000001"
     "000000026531000000000002653200000000000265330000000000026534000000000000000000027431000000000002"
     "743200000000000274330000000000027434000000000001000000016100000000000001000000013100000000000001"
     "000000013200000000000000000000010000000162000000000000000000000000000001000000014100000000000001"
     "000000014200000000000000"},
    {"_ntattr.8",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000500000001000000010000000400000001000000070000000800000009000000027331000000000002"
     "733200000000000273330000000000027334000000000002733500000000000273360000000000010000000178000000"
     "000000010000000179000000000000000000000100000002643100000000000264320000000000026433000000000002"
     "643400000000000100000002653100000000000265320000000000026533000000000002653400000000000000000002"
     "743100000000000274320000000000027433000000000002743400000000000100000001610000000000000100000001"
     "310000000000000100000001320000000000000000000001000000016200000000000000000000000000000100000001"
     "4100000000000001000000014200000000000000"},
    {"_ntattr.9",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000500000001000000010000000500000001000000070000000800000009000000027331000000000002"
     "733200000000000273330000000000027334000000000002733500000000000273360000000000010000000178000000"
     "000000010000000179000000000000000000000100000002643100000000000264320000000000026433000000000002"
     "643400000000000100000002653100000000000265320000000000026533000000000002653400000000000000000002"
     "743100000000000274320000000000027433000000000002743400000000000100000001610000000000000100000001"
     "310000000000000100000001320000000000000000000001000000016200000000000000000000000000000100000003"
     "000000000000000100000001000000026d310000000000026d320000000000026d330000000000026d34000000000002"
     "000000000000000100000002693100000000000269320000000000026933000000000100000000000000000000000005"
     "000000010000000300000001000000000000000600000002000000017000000000000001710000000000000100000001"
     "0000000400000001000102030405060708090a0b0c0d0e0f0000000200000000101112131415161718191a1b1c1d1e1f"
     "000000016100000000000001620000000000000b000000000000000c00000001202122232425262728292a2b2c2d2e2f"
     "00000001000000014100000000000001000000014200000000000000"},
    {"_ntattr.10",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000500000001000000010000000000000000"},
    {"_ntattr.11",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "2000000000000006000000010000000100000001000000010000000c73797374656d2073746174650000000100000001"
     "000000027631000000000002763200000000000276330000000000027634000000000002763500000000000276360000"
     "000000027637000000000002000000000000000000000005000000010000000000000000000000010000000143000000"
     "00000000"},
    {"_ntattr.12",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000600000001000000010000000000000000"},
    {"_ntattr_proc",
     "0000000140000000ffffffffffffffff000000006553f100000000006553f10100000001234567890000000200000020"
     "200000000000000500000001000000010000000500000001000000070000000800000009000000027331000000000002"
     "733200000000000273330000000000027334000000000002733500000000000273360000000000010000000178000000"
     "000000010000000179000000000000000000000100000002643100000000000264320000000000026433000000000002"
     "643400000000000100000002653100000000000265320000000000026533000000000002653400000000000000000002"
     "743100000000000274320000000000027433000000000002743400000000000100000001610000000000000100000001"
     "310000000000000100000001320000000000000000000001000000016200000000000000000000000000000100000003"
     "000000000000000100000001000000026d310000000000026d320000000000026d330000000000026d34000000000002"
     "000000000000000100000002693100000000000269320000000000026933000000000100000000000000000000000005"
     "000000010000000300000001000000000000000600000002000000017000000000000001710000000000000100000001"
     "0000000400000001000102030405060708090a0b0c0d0e0f0000000200000000101112131415161718191a1b1c1d1e1f"
     "000000016100000000000001620000000000000b000000000000000c00000001202122232425262728292a2b2c2d2e2f"
     "00000001000000014100000000000001000000014200000000000000"},
    {"odosattr",
     "20000010fffffffb000000630000000100000005412e5458540000000000000100000005422e54585400000000000000"},
    {"odosattr.file", "001000215f5e1000000004d200000000"},
    {"XDR_GUID", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
    {"VSS_snapshot_ext.0", "00000000fffffff9"},
    {"VSS_snapshot_ext.1", "00000001"},
    {"ZQ_static_image_ext", "0000000000000003"},
    {"RWL_bookmark_ext", "00000001"},
    {"RWL_bookmark_set_ext", "0000000000000004"},
    {"TMOR_snapshot_set_ext", "0000000000000005"},
    {"VSS_snapshot_info", "0102030405060708090a0b0c0d0e0f10000000036f6e650000000000800000010000000000000002"},
    {"VSS_x_snapshot_info", "02030405060708090a0b0c0d0e0f1011"},
    {"VSS_snapshot_elem.full",
     "00000000030405060708090a0b0c0d0e0f101112000000017800000000000002797a00000000000000000001"},
    {"VSS_snapshot_elem.x", "000000010405060708090a0b0c0d0e0f10111213"},
    {"VSS_snapshot_set_info",
     "000102030405060708090a0b0c0d0e0f0000000200000000101112131415161718191a1b1c1d1e1f0000000161000000"
     "00000001620000000000000b000000000000000c00000001202122232425262728292a2b2c2d2e2f"},
    {"ZQ_static_image_info",
     "0000000600000001610000000000000262620000000000036363630011223344556677880000000000000008"},
    {"ZQ_x_static_image_info", "fffffff0"},
    {"ZQ_static_image_elem.full",
     "000000000000000100000002693100000000000269320000000000026933000000000100000000000000000000000005"},
    {"ZQ_static_image_elem.x", "000000010000000c"},
    {"RWL_bookmark_info",
     "000000016d000000000000016d000000000000016d000000000000016d00000000000002000000000000000100000002"
     "693100000000000269320000000000026933000000000100000000000000000000000005000000010000000300000000"
     "00000001"},
    {"RWL_bookmark_set_info.empty", "0000000000000001"},
    {"TMOR_snapshot_set_info", "000000017000000000000001710000000000000100000001000000040000000000000009"},
    {"MSAA_snapshot_type", "00000002"},
    {"MSAA_hw_snapshot_imp.0", "00000000"},
    {"MSAA_snapshot_info",
     "00000003000000000000000100000001000000026d310000000000026d320000000000026d330000000000026d340000"
     "000000020000000000000001000000026931000000000002693200000000000269330000000001000000000000000000"
     "000000050000000100000003000000010000000000000006000000020000000170000000000000017100000000000001"
     "000000010000000400000001000102030405060708090a0b0c0d0e0f0000000200000000101112131415161718191a1b"
     "1c1d1e1f000000016100000000000001620000000000000b000000000000000c00000001202122232425262728292a2b"
     "2c2d2e2f"},
    {"VSS_dependent.absent", "00000000"},
    {"VSS_dependent.two",
     "000000010000000264310000000000026432000000000002643300000000000264340000000000010000000265310000"
     "00000002653200000000000265330000000000026534000000000000"},
    {"VSS_ext_attr_v1",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "7335000000000001000000017800000000000001000000017900000000000000"},
    {"VSS_ext_attr_v1.novals",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "7335000000000000"},
    {"VSS_ext_attr_v2",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "733500000000000100000001780000000000000100000001790000000000000000000001000000026431000000000002"
     "643200000000000264330000000000026434000000000001000000026531000000000002653200000000000265330000"
     "0000000265340000000000000000000274310000"},
    {"VSS_ext_attr_v3",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "733500000000000100000001780000000000000100000001790000000000000000000001000000026431000000000002"
     "643200000000000264330000000000026434000000000001000000026531000000000002653200000000000265330000"
     "000000026534000000000000000000027431000000000002743200000000000274330000000000027434000000000001"
     "000000016100000000000001000000013100000000000001000000013200000000000000000000010000000162000000"
     "0000000000000000"},
    {"VSS_ext_attr_v4",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "733500000000000273360000000000010000000178000000000000010000000179000000000000000000000100000002"
     "643100000000000264320000000000026433000000000002643400000000000100000002653100000000000265320000"
     "000000026533000000000002653400000000000000000002743100000000000274320000000000027433000000000002"
     "743400000000000100000001610000000000000100000001310000000000000100000001320000000000000000000001"
     "00000001620000000000000000000000"},
    {"VSS_ext_attr_v5",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "733500000000000273360000000000010000000178000000000000010000000179000000000000000000000100000002"
     "643100000000000264320000000000026433000000000002643400000000000100000002653100000000000265320000"
     "000000026533000000000002653400000000000000000002743100000000000274320000000000027433000000000002"
     "743400000000000100000001610000000000000100000001310000000000000100000001320000000000000000000001"
     "000000016200000000000000000000000000000100000003000000000000000100000001000000026d31000000000002"
     "6d320000000000026d330000000000026d34000000000002000000000000000100000002693100000000000269320000"
     "000000026933000000000100000000000000000000000005000000010000000300000001000000000000000600000002"
     "0000000170000000000000017100000000000001000000010000000400000001000102030405060708090a0b0c0d0e0f"
     "0000000200000000101112131415161718191a1b1c1d1e1f000000016100000000000001620000000000000b00000000"
     "0000000c00000001202122232425262728292a2b2c2d2e2f"},
    {"VSS_ext_attr_v5.nosnap",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "733500000000000273360000000000010000000178000000000000010000000179000000000000000000000100000002"
     "643100000000000264320000000000026433000000000002643400000000000100000002653100000000000265320000"
     "000000026533000000000002653400000000000000000002743100000000000274320000000000027433000000000002"
     "743400000000000100000001610000000000000100000001310000000000000100000001320000000000000000000001"
     "0000000162000000000000000000000000000000"},
    {"VSS_opaque_props",
     "000000070000000800000009000000027331000000000002733200000000000273330000000000027334000000000002"
     "733500000000000273360000000000010000000178000000000000010000000179000000000000000000000100000002"
     "643100000000000264320000000000026433000000000002643400000000000100000002653100000000000265320000"
     "000000026533000000000002653400000000000000000002743100000000000274320000000000027433000000000002"
     "743400000000000100000001610000000000000100000001310000000000000100000001320000000000000000000001"
     "000000016200000000000000000000000000000100000003000000000000000100000001000000026d31000000000002"
     "6d320000000000026d330000000000026d34000000000002000000000000000100000002693100000000000269320000"
     "000000026933000000000100000000000000000000000005000000010000000300000001000000000000000600000002"
     "0000000170000000000000017100000000000001000000010000000400000001000102030405060708090a0b0c0d0e0f"
     "0000000200000000101112131415161718191a1b1c1d1e1f000000016100000000000001620000000000000b00000000"
     "0000000c00000001202122232425262728292a2b2c2d2e2f"},
    {"vssexttype", "00000005"},
    {"vssextattr.0", "00000000"},
    {"vssextattr.1",
     "000000010000000100000007000000080000000900000002733100000000000273320000000000027333000000000002"
     "73340000000000027335000000000001000000017800000000000001000000017900000000000000"},
    {"vssextattr.2",
     "000000020000000100000007000000080000000900000002733100000000000273320000000000027333000000000002"
     "733400000000000273350000000000010000000178000000000000010000000179000000000000000000000100000002"
     "643100000000000264320000000000026433000000000002643400000000000100000002653100000000000265320000"
     "00000002653300000000000265340000000000000000000274310000"},
    {"vssextattr.3",
     "000000030000000100000007000000080000000900000002733100000000000273320000000000027333000000000002"
     "733400000000000273350000000000010000000178000000000000010000000179000000000000000000000100000002"
     "643100000000000264320000000000026433000000000002643400000000000100000002653100000000000265320000"
     "000000026533000000000002653400000000000000000002743100000000000274320000000000027433000000000002"
     "743400000000000100000001610000000000000100000001310000000000000100000001320000000000000000000001"
     "00000001620000000000000000000000"},
    {"vssextattr.4",
     "000000040000000100000007000000080000000900000002733100000000000273320000000000027333000000000002"
     "733400000000000273350000000000027336000000000001000000017800000000000001000000017900000000000000"
     "000000010000000264310000000000026432000000000002643300000000000264340000000000010000000265310000"
     "000000026532000000000002653300000000000265340000000000000000000274310000000000027432000000000002"
     "743300000000000274340000000000010000000161000000000000010000000131000000000000010000000132000000"
     "000000000000000100000001620000000000000000000000"},
    {"vssextattr.5",
     "000000050000000100000007000000080000000900000002733100000000000273320000000000027333000000000002"
     "733400000000000273350000000000027336000000000001000000017800000000000001000000017900000000000000"
     "000000010000000264310000000000026432000000000002643300000000000264340000000000010000000265310000"
     "000000026532000000000002653300000000000265340000000000000000000274310000000000027432000000000002"
     "743300000000000274340000000000010000000161000000000000010000000131000000000000010000000132000000"
     "000000000000000100000001620000000000000000000000000000010000000300000000000000010000000100000002"
     "6d310000000000026d320000000000026d330000000000026d3400000000000200000000000000010000000269310000"
     "000000026932000000000002693300000000010000000000000000000000000500000001000000030000000100000000"
     "000000060000000200000001700000000000000171000000000000010000000100000004000000010001020304050607"
     "08090a0b0c0d0e0f0000000200000000101112131415161718191a1b1c1d1e1f00000001610000000000000162000000"
     "0000000b000000000000000c00000001202122232425262728292a2b2c2d2e2f"},
    {"vssextattr.3.absent", "0000000300000000"},
    {"critical_volume_t",
     "000000027631000000000002763200000000000276330000000000027634000000000002763500000000000276360000"
     "000000027637000000000002000000000000000000000005"},
    {"critical_volume_list.absent", "00000000"},
    {"critical_volume_list.two",
     "000000010000000100000002763100000000000276320000000000027633000000000002763400000000000276350000"
     "0000000276360000000000027637000000000002000000000000000000000005000000010000000000000000"},
    {"OSSR_ext_attr_v1",
     "000000057374617465000000000000010000000100000002763100000000000276320000000000027633000000000002"
     "763400000000000276350000000000027636000000000002763700000000000200000000000000000000000500000001"
     "0000000000000000"},
    {"OSSR_opaque_props", "000000016e00000000000000"},
    {"ossr_exttype", "00000001"},
    {"ossr_extattr.0", "00000000"},
    {"ossr_extattr.1",
     "00000001000000010000000c73797374656d207374617465000000010000000100000002763100000000000276320000"
     "000000027633000000000002763400000000000276350000000000027636000000000002763700000000000200000000"
     "0000000000000005000000010000000000000000"},
    {"ossr_extattr.1.absent", "0000000100000000"},
    {"dosvssdirentry",
     "000000010000000700000008000000090000000273310000000000027332000000000002733300000000000273340000"
     "000000027335000000000001000000017800000000000001000000017900000000000000000000010000000141000000"
     "00000001000000014200000000000000"},
    {"dosvssdirentry.absent", "0000000000000000"},
    {"dosvssdirentry_v2",
     "000000010000000400000001000000070000000800000009000000027331000000000002733200000000000273330000"
     "000000027334000000000002733500000000000273360000000000010000000178000000000000010000000179000000"
     "000000000000000100000002643100000000000264320000000000026433000000000002643400000000000100000002"
     "653100000000000265320000000000026533000000000002653400000000000000000002743100000000000274320000"
     "000000027433000000000002743400000000000100000001610000000000000100000001310000000000000100000001"
     "3200000000000000000000010000000162000000000000000000000000000001000000014300000000000000"},
    {"dosvssdirentry_v2.absent", "0000000000000000"},
    {"dosossrdirentry_v1",
     "0000000100000001000000010000000c73797374656d2073746174650000000100000001000000027631000000000002"
     "763200000000000276330000000000027634000000000002763500000000000276360000000000027637000000000002"
     "00000000000000000000000500000001000000000000000000000001000000014400000000000000"},
    {"dosossrdirentry_v1.absent", "0000000000000000"},
};

// Runs each row and compares its hex text with the pinned entry of the same name. The checks
// inside run and the one here are independent: a coder pair can agree with itself and still write
// other bytes than those already stored.
TEST(AttrRecords, EveryRecordTypeKeepsItsBytes)
{
    // With this variable set, each row is printed in the form of a table entry. The printing comes
    // before the lookup, so it also works for a new row that has no entry yet.
    const bool print = getenv("ATTR_RECORDS_PRINT") != nullptr;
    size_t n = 0;
    for (const Row &r : rows()) {
        // The checks in encode and decode are shared by all rows, so the trace is what tells which
        // row a failure belongs to.
        SCOPED_TRACE(r.name);
        std::string h = r.run();
        if (print) printf("{\"%s\",\n \"%s\"},\n", r.name.c_str(), h.c_str());
        auto it = pinned.find(r.name);
        if (it == pinned.end()) {
            // Reported but not fatal, so the remaining rows still run and one pass shows all the
            // gaps. The row is not counted.
            ADD_FAILURE() << "no pinned bytes";
            continue;
        }
        EXPECT_EQ(h, it->second);
        // Counts the rows that have an entry, whether or not the bytes matched.
        n++;
    }
    // Finds the opposite gap, an entry whose row was removed or renamed: n is then smaller than
    // the table. Without this check the bytes of that type would stay in the table untested.
    EXPECT_EQ(n, pinned.size());
}

} // namespace
