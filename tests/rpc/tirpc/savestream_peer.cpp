// Our side of the save-record interoperability test. "encode N" writes our
// encoding of fixture N (a save-file header) to standard output; "decode N"
// reads a header from standard input, checks it against fixture N field by
// field, and writes our encoding of what it decoded. Exit status 0 on success.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/idlist.h"
#include "bxr/lib/storage/unixattr.h"
#include "tests/rpc/tirpc/savestream_fixtures.h"
#include "tests/rpc/tirpc/savestream_ntours.h"
#include "tests/rpc/tirpc/savestream_objours.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

void build(const ssfix::fixture &f, sfhead *h)
{
    memset(h, 0, sizeof *h);
    h->sf_magic = f.magic;
    h->sf_chksumtype = 1;
    saverec &s = h->sf_saverec;
    s.sr_id = f.id;
    s.sr_size = f.size;
    s.sr_savetime = f.savetime;
    s.sr_appid = f.appid;
    s.sr_filename = strdup(f.name);
    s.fileid_len = f.fid_len;
    // The extra byte keeps the request above zero when the id is empty. It is neither filled nor
    // counted: fileid_len alone says how many bytes are valid, so the id must not be read as a C
    // string.
    s.fileid_val = (char *)malloc(f.fid_len + 1);
    memcpy(s.fileid_val, f.fid, f.fid_len);
    s.sr_catype = f.catype;
    s.clientattr_len = f.cattr_len;
    s.clientattr_val = (char *)malloc(f.cattr_len + 1);
    memcpy(s.clientattr_val, f.cattr, f.cattr_len);
    // tail is the address of the link to fill next: sr_ar first, then each new node's next.
    // Modules are therefore appended in the order 0, 1, 2, which matters because same() compares
    // the lists in step. With no modules, sr_ar stays null from the memset.
    asmrec **tail = &s.sr_ar;
    for (int i = 0; i < f.modules; i++) {
        asmrec *a = (asmrec *)calloc(1, sizeof *a);
        // Each module's info is a list of two ids, the text "mod" and its index, so module 2 gets
        // "mod" followed by "2". No two nodes of a header are alike, and a swapped pair would
        // show.
        a->ar_info = idalloc("mod");
        a->ar_info->next = idalloc(std::to_string(i).c_str());
        if (f.mod_name != nullptr) a->ar_name = strdup(f.mod_name);
        *tail = a;
        tail = &a->next;
    }
}

std::string encode(sfhead *h)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!xdr_sfhead(&x, h)) exit(3);
    // The length comes from the stream position, not from a terminator, since encoded data is full
    // of zero bytes.
    return std::string(buf.data(), xdr_getpos(&x));
}

// The arguments are not interchangeable: a is the fixture and b the decoded header, because only
// a's save time is narrowed below.
bool same(const sfhead &a, const sfhead &b)
{
    const saverec &x = a.sf_saverec, &y = b.sf_saverec;
    if (a.sf_magic != b.sf_magic || a.sf_chksumtype != b.sf_chksumtype || x.sr_id != y.sr_id ||
        x.sr_size != y.sr_size || x.sr_appid != y.sr_appid || x.sr_catype != y.sr_catype)
        return false;
    /* The 32-bit layouts carry the low half of the save time, read back without sign. */
    int64_t t =
        a.sf_magic == SF_MAGIC1 || a.sf_magic == SF_MAGIC2 ? (int64_t)(uint32_t)x.sr_savetime : x.sr_savetime;
    // For example, a fixture time of -1 must come back as 4294967295 under SF_MAGIC1 or SF_MAGIC2,
    // and as -1 under any other magic.
    if (t != y.sr_savetime) return false;
    // A null file name and an empty one count as equal here. Module names below are held to more:
    // null matches only null.
    if (strcmp(x.sr_filename ? x.sr_filename : "", y.sr_filename ? y.sr_filename : "") != 0) return false;
    if (x.fileid_len != y.fileid_len ||
        (x.fileid_len != 0 && memcmp(x.fileid_val, y.fileid_val, x.fileid_len) != 0))
        return false;
    if (x.clientattr_len != y.clientattr_len ||
        (x.clientattr_len != 0 && memcmp(x.clientattr_val, y.clientattr_val, x.clientattr_len) != 0))
        return false;
    const asmrec *p = x.sr_ar, *q = y.sr_ar;
    for (; p != nullptr && q != nullptr; p = p->next, q = q->next) {
        if (!ideq(p->ar_info, q->ar_info)) return false;
        if ((p->ar_name == nullptr) != (q->ar_name == nullptr)) return false;
        if (p->ar_name != nullptr && strcmp(p->ar_name, q->ar_name) != 0) return false;
    }
    // The loop stops at the end of the shorter list, so a list of two against one of three is
    // caught only here.
    return p == nullptr && q == nullptr;
}

// UNIX attributes fixture k: extension kind k % 10, file-system kind k / 10.
struct unix_fixture {
    // The record points into the members below it, so a fixture must stay where it was built until
    // it has been encoded, and must not be passed to the XDR freeing routine.
    fsattr a;
    odirentry o2, o1;
    ndirentry n2, n1;
    nunixfileid nfe;
    char bytes[3];
    explicit unix_fixture(int k)
    {
        // Zeroing the whole object leaves null every extension pointer that the chosen kind does
        // not set. It relies on the members being plain data; one with a constructor could not be
        // cleared this way.
        memset(this, 0, sizeof *this);
        a.ua = {0x80000001u, 0100644, 2, 1000, 100, 0xffffffffu, 7, 16, 3, 12345, 1, -2, 3, {}};
        // Fixture 24, for example, has extension kind 4 and file-system kind 2.
        int e = k % 10;
        a.ua.ext.exttype = e;
        o2 = {(char *)"b", {{5, 6, 7, 8}}, nullptr};
        o1 = {(char *)"a", {{1, 2, 3, 4}}, &o2};
        n2 = {(char *)"y", 22, nullptr};
        n1 = {(char *)"x", 11, &n2};
        nfe = {{9, 10}};
        memcpy(bytes, "\1\2\3", 3);
        if (e == 1) a.ua.ext.odir = &o1;
        if (e == 2 || e == 3 || e == 7) a.ua.ext.path = (char *)"/target";
        if (e == 4) a.ua.ext.ndir = &n1;
        if (e == 5) a.ua.ext.nfe = &nfe;
        // This is 5368709120, too large for 32 bits: a coder that dropped the high half would give
        // 1073741824.
        a.ua.ext.size64 = 5ull << 30;
        a.ua.ext.value = 77;
        if (e == 8) {
            a.ua.ext.bytes_val = bytes;
            a.ua.ext.bytes_len = 3;
        }
        a.ua.ext.word = 99;
        a.fs.fstype = k / 10;
        a.fs.w[0] = 1;
        a.fs.w[1] = 2;
        a.fs.l = 3;
        // The two arrays hold different ranges, 0 upwards and 100 upwards, so that exchanging them
        // or shifting one by an element changes the encoding.
        for (int i = 0; i < CA_FSARRAY; i++) {
            a.fs.a[i] = (unsigned long)i;
            a.fs.b[i] = (unsigned long)(100 + i);
        }
    }
};

std::string encode_unix(fsattr *a)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!xdr_fsattr(&x, a)) exit(3);
    return std::string(buf.data(), xdr_getpos(&x));
}

std::string read_input()
{
    std::string in;
    char buf[4096];
    // End of input and a read error both end the loop. After an error the callers see only shorter
    // data, which their decoding and length checks have to catch.
    for (ssize_t k; (k = read(0, buf, sizeof buf)) > 0;)
        in.append(buf, (size_t)k);
    return in;
}

// Our encoding of NT fixture k (13: the DOS record).
std::string encode_nt(int k, _ntattr *nt)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!(k == 13 ? xdr_odosattr(&x, nt) : xdr__ntattr(&x, nt))) exit(3);
    return std::string(buf.data(), xdr_getpos(&x));
}

// Any mode other than "nt-encode" is taken as decoding. Both ways end in encode_nt, so the output
// is always our own encoding of what nt holds.
int nt_mode(const char *mode, int k)
{
    if (k < 0 || k >= ntours::count) return 2;
    _ntattr nt;
    memset(&nt, 0, sizeof nt);
    std::string out;
    if (strcmp(mode, "nt-encode") == 0) {
        ntours::build(k, &nt);
    } else {
        std::string in = read_input();
        XDR x;
        __krzm_xdrmem_create(&x, in.data(), (unsigned)in.size(), XDR_DECODE);
        // The coder must be chosen by the same test on k as in encode_nt. Input left over after
        // the record is as much a failure as a record that does not decode.
        if (!(k == 13 ? xdr_odosattr(&x, &nt) : xdr__ntattr(&x, &nt)) || xdr_getpos(&x) != in.size())
            return 4;
    }
    out = encode_nt(k, &nt);
    __krzm_xdr_free(xdr__ntattr_proc, &nt);
    return write(1, out.data(), out.size()) == (ssize_t)out.size() ? 0 : 6;
}

// Fixture k of the object, list and offset-map records: ours encoded, or the input decoded and encoded again.
int obj_mode(const char *mode, int k)
{
    if (k < 0 || k >= objours::count) return 2;
    std::vector<char> buf(1 << 16);
    XDR x;
    // x is the output stream for both modes; decoding uses a stream of its own, d, and then
    // encodes the result into x.
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    void *obj = nullptr;
    if (strcmp(mode, "obj-encode") == 0) {
        if (!objours::code(&x, k, &obj)) return 3;
    } else {
        std::string in = read_input();
        // One zeroed block serves for every kind of record, so 1024 must be at least the size of
        // the largest. The zeros matter because XDR decoders allocate only where they find a null
        // pointer.
        obj = calloc(1, 1024);
        XDR d;
        __krzm_xdrmem_create(&d, in.data(), (unsigned)in.size(), XDR_DECODE);
        if (!objours::proc(&d, k, obj) || xdr_getpos(&d) != in.size()) return 4;
        if (!objours::proc(&x, k, obj)) return 3;
    }
    XDR f;
    // The freeing pass releases what hangs from the object and moves no bytes, hence the null
    // buffer. It has to run before free(obj), which releases only the outer block. The encoded
    // bytes in buf are unaffected.
    __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
    objours::proc(&f, k, obj);
    free(obj);
    unsigned n = xdr_getpos(&x);
    return write(1, buf.data(), n) == (ssize_t)n ? 0 : 6;
}

} // namespace

// Exit statuses tell the failures apart: 2 for bad arguments or a fixture out of range, 3 for a
// failed encoding, 4 for input that does not decode or is not used up, 5 for a header that differs
// from the fixture, and 6 for an incomplete write.
int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    // atoi gives 0 for text that is not a number, which selects fixture 0.
    int n = atoi(argv[2]);
    if (strncmp(argv[1], "nt-", 3) == 0) return nt_mode(argv[1], n);
    if (strncmp(argv[1], "obj-", 4) == 0) return obj_mode(argv[1], n);
    if (strncmp(argv[1], "unix-", 5) == 0) {
        std::string out;
        if (strcmp(argv[1], "unix-encode") == 0) {
            unix_fixture f(n);
            out = encode_unix(&f.a);
        } else {
            std::string in = read_input();
            fsattr got;
            memset(&got, 0, sizeof got);
            XDR x;
            __krzm_xdrmem_create(&x, in.data(), (unsigned)in.size(), XDR_DECODE);
            if (!xdr_fsattr(&x, &got) || xdr_getpos(&x) != in.size()) return 4;
            out = encode_unix(&got);
            // Only the decoded record is freed, since its parts were allocated by the decoder;
            // those of unix_fixture are its own members.
            __krzm_xdr_free(xdr_fsattr_proc, &got);
        }
        return write(1, out.data(), out.size()) == (ssize_t)out.size() ? 0 : 6;
    }
    // This limit belongs to the header fixtures alone, so it is tested after the prefixed modes,
    // whose numbers count other sets.
    if (n < 0 || n >= ssfix::count) return 2;
    sfhead want;
    build(ssfix::fixtures[n], &want);
    std::string out;
    if (strcmp(argv[1], "encode") == 0) {
        out = encode(&want);
    } else {
        std::string in;
        char buf[4096];
        for (ssize_t k; (k = read(0, buf, sizeof buf)) > 0;)
            in.append(buf, (size_t)k);
        sfhead got;
        XDR x;
        __krzm_xdrmem_create(&x, in.data(), (unsigned)in.size(), XDR_DECODE);
        if (!xdr_sfhead(&x, &got) || xdr_getpos(&x) != in.size()) return 4;
        /* Opaque layouts give application id 1 whatever was saved. */
        if (want.sf_magic == SF_MAGIC1 || want.sf_magic == SF_MAGIC4) want.sf_saverec.sr_appid = 1;
        if (!same(want, got)) return 5;
        // The output is made from the decoded header, not from the fixture, so it also shows
        // whether decoding kept everything that encoding needs.
        out = encode(&got);
        sfhead_free(&got);
    }
    sfhead_free(&want);
    if (write(1, out.data(), out.size()) != (ssize_t)out.size()) return 6;
    return 0;
}
