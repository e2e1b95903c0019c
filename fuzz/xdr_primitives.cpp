// XDR primitives decoded from a peer's bytes over the memory stream. The first
// byte picks the shape: a record built of every constructed routine (counted
// texts and bytes, arrays, optional and referenced objects, a union, fixed
// opaque bytes and the numbers), which must encode back and decode to the same
// values; or, for the other values, a run of single primitives named by the
// next bytes and read one after another from the rest.
#include "fuzz/fuzzinput.h"
#include "rpc/lib/xdr.h"

#include <vector>

namespace
{

struct inner {
    int32_t a;  // a plain word
    char *name; // a bounded text
};

struct record {
    char *text;  // a text without a length limit
    char *bytes; // counted bytes
    unsigned int nbytes;
    int32_t *words; // a counted array of words
    unsigned int nwords;
    inner *opt;  // an optional object
    inner *ref;  // an object that is always there
    enum_t disc; // the union's discriminant
    union {
        int64_t big;
        char *label;
    } arm;
    char fixed[6]; // fixed opaque bytes
    uint64_t u64;
    double d;
    float f;
    short sh;
    unsigned short ush;
    bool_t flag;
    long lo;
    unsigned long ulo;
};

bool_t xdr_inner(XDR *x, void *p)
{
    inner *o = (inner *)p;
    return __krzm_xdr_int32_t(x, &o->a) && __krzm_xdr_string(x, &o->name, 64);
}

// Element routines with the exact signature the constructed routines call.
bool_t xdr_word(XDR *x, void *p)
{
    return __krzm_xdr_int32_t(x, (int32_t *)p);
}

bool_t xdr_label(XDR *x, void *p)
{
    return __krzm_xdr_string(x, (char **)p, 256);
}
bool_t xdr_big(XDR *x, void *p)
{
    return __krzm_xdr_int64_t(x, (int64_t *)p);
}

const xdr_discrim arms[] = {{1, xdr_big}, {2, xdr_label}, {0, nullptr}};

bool_t xdr_record(XDR *x, void *p)
{
    record *r = (record *)p;
    return __krzm_xdr_wrapstring(x, &r->text) && __krzm_xdr_bytes(x, &r->bytes, &r->nbytes, 4096) &&
           __krzm_xdr_array(x, (char **)&r->words, &r->nwords, 1024, sizeof(int32_t), xdr_word) &&
           __krzm_xdr_pointer(x, (char **)&r->opt, sizeof(inner), xdr_inner) &&
           __krzm_xdr_reference(x, (char **)&r->ref, sizeof(inner), xdr_inner) &&
           __krzm_xdr_union(x, &r->disc, (char *)&r->arm, arms, nullptr) &&
           __krzm_xdr_opaque(x, r->fixed, sizeof r->fixed) && __krzm_xdr_uint64_t(x, &r->u64) &&
           __krzm_xdr_double(x, &r->d) && __krzm_xdr_float(x, &r->f) && __krzm_xdr_short(x, &r->sh) &&
           __krzm_xdr_u_short(x, &r->ush) && __krzm_xdr_bool(x, &r->flag) && __krzm_xdr_long(x, &r->lo) &&
           __krzm_xdr_u_long(x, &r->ulo);
}

bool sametext(const char *a, const char *b)
{
    return (a == nullptr || b == nullptr) ? (a ? *a : 0) == (b ? *b : 0) : strcmp(a, b) == 0;
}

// memcmp wants real pointers even for no bytes; an empty decoded array may be null.
bool samebytes(const void *a, const void *b, size_t n)
{
    return n == 0 || memcmp(a, b, n) == 0;
}

bool sameinner(const inner *a, const inner *b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return a->a == b->a && sametext(a->name, b->name);
}

bool same(const record &a, const record &b)
{
    return sametext(a.text, b.text) && a.nbytes == b.nbytes && samebytes(a.bytes, b.bytes, a.nbytes) &&
           a.nwords == b.nwords && samebytes(a.words, b.words, a.nwords * sizeof(int32_t)) &&
           sameinner(a.opt, b.opt) && sameinner(a.ref, b.ref) && a.disc == b.disc &&
           (a.disc != 1 || a.arm.big == b.arm.big) && (a.disc != 2 || sametext(a.arm.label, b.arm.label)) &&
           memcmp(a.fixed, b.fixed, sizeof a.fixed) == 0 && a.u64 == b.u64 && a.sh == b.sh &&
           a.ush == b.ush && a.lo == b.lo && a.ulo == b.ulo;
}

// Decodes the record, encodes it again and decodes that: the values must hold.
void roundtrip(std::vector<char> &wire)
{
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    record r = {};
    if (xdr_record(&in, &r)) {
        kpfuzz::check(xdr_getpos(&in) <= wire.size(), "position inside the message");
        uint64_t need = __krzm_xdr_sizeof(xdr_record, &r);
        kpfuzz::check(need > 0 && need <= wire.size() + 8, "encoded size");
        std::vector<char> again(need);
        XDR out;
        __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
        kpfuzz::check(xdr_record(&out, &r) && xdr_getpos(&out) == need, "encode what was decoded");
        XDR back;
        __krzm_xdrmem_create(&back, again.data(), (unsigned int)again.size(), XDR_DECODE);
        record r2 = {};
        kpfuzz::check(xdr_record(&back, &r2) && same(r, r2), "decode what was encoded");
        __krzm_xdr_free(xdr_record, &r2);
    }
    __krzm_xdr_free(xdr_record, &r);
}

// Single primitives in the order ops names them, until one fails.
void primitives(const std::string &ops, std::vector<char> &wire)
{
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    for (unsigned char op : ops) {
        bool_t ok = 0;
        switch (op % 16) {
        case 0: {
            int v;
            ok = __krzm_xdr_int(&x, &v);
            break;
        }
        case 1: {
            unsigned int v;
            ok = __krzm_xdr_u_int(&x, &v);
            break;
        }
        case 2: {
            long v;
            ok = __krzm_xdr_long(&x, &v);
            break;
        }
        case 3: {
            unsigned long v;
            ok = __krzm_xdr_u_long(&x, &v);
            break;
        }
        case 4: {
            char v;
            ok = __krzm_xdr_char(&x, &v);
            break;
        }
        case 5: {
            enum_t v;
            ok = __krzm_xdr_enum(&x, &v);
            break;
        }
        case 6: {
            int64_t v;
            ok = __krzm_xdr_int64_t(&x, &v);
            break;
        }
        case 7: {
            time_t v;
            ok = __krzm_xdr_time_t(&x, &v);
            break;
        }
        case 8: {
            long v;
            ok = xdr_shorten(&x, &v);
            break;
        }
        case 9: {
            unsigned long v;
            ok = xdr_u_shorten(&x, &v);
            break;
        }
        case 10: {
            char *s = nullptr;
            ok = __krzm_xdr_string(&x, &s, 1024);
            free(s);
            break;
        }
        case 11: {
            char *s = nullptr;
            ok = __krzm_xdr_wrapstring(&x, &s);
            free(s);
            break;
        }
        case 12: {
            char buf[64];
            char *p = buf;
            unsigned int n = 0;
            ok = __krzm_xdr_bytes(&x, &p, &n, sizeof buf);
            break;
        }
        case 13: {
            char fixed[7];
            ok = __krzm_xdr_opaque(&x, fixed, sizeof fixed);
            break;
        }
        case 14: {
            int32_t v[3];
            ok = __krzm_xdr_vector(&x, (char *)v, 3, sizeof(int32_t), xdr_word);
            break;
        }
        default: {
            unsigned int pos = xdr_getpos(&x);
            ok = xdr_setpos(&x, pos / 2) && xdr_setpos(&x, pos);
            break;
        }
        }
        if (!ok) break;
        kpfuzz::check(xdr_getpos(&x) <= wire.size(), "position inside the message");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t shape = in.byte();
    if (shape % 2 == 0) {
        std::string rest = in.rest();
        std::vector<char> wire(rest.begin(), rest.end());
        roundtrip(wire);
    } else {
        std::string ops = in.text();
        std::string rest = in.rest();
        std::vector<char> wire(rest.begin(), rest.end());
        primitives(ops, wire);
    }
    return 0;
}
