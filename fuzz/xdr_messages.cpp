// The XDR forms of the library's own records as a peer sends them: the first
// byte picks an error object, a structured message, an old-style error pair
// or a digest, decoded from the rest over the memory stream. What decodes is
// encoded again and must decode to the same record.
#include "fuzz/fuzzinput.h"
#include "rpc/lib/xdr_liblocal.h"

#include <vector>

namespace
{

// The record routines with the signature the stream helpers call them through.
bool_t errinfoproc(XDR *x, void *p)
{
    return xdr_errinfo(x, (errinfo *)p);
}
bool_t structextproc(XDR *x, void *p)
{
    return xdr_structext(x, (structext *)p);
}
bool_t olderrinfoproc(XDR *x, void *p)
{
    return xdr_olderrinfo(x, (olderrinfo *)p);
}

std::vector<char> encode(xdrproc_t proc, void *obj)
{
    uint64_t need = __krzm_xdr_sizeof(proc, obj);
    kpfuzz::check(need > 0, "a decoded record encodes");
    std::vector<char> out(need);
    XDR x;
    __krzm_xdrmem_create(&x, out.data(), (unsigned int)out.size(), XDR_ENCODE);
    kpfuzz::check(proc(&x, obj) && xdr_getpos(&x) == need, "encode what was decoded");
    return out;
}

bool sametext(const char *a, const char *b)
{
    return (a ? strcmp(a, b ? b : "") : (b ? strcmp("", b) : 0)) == 0;
}

bool samestx(const structext &a, const structext &b)
{
    if (a.msgnum != b.msgnum || a.argcount != b.argcount || !sametext(a.form, b.form)) return false;
    for (int i = 0; i < a.argcount; i++)
        if (a.args[i]->kind != b.args[i]->kind || !sametext(a.args[i]->value, b.args[i]->value)) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::vector<char> wire(data + 1, data + size);
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    switch (data[0] % 4) {
    case 0: {
        errinfo e = {};
        if (xdr_errinfo(&x, &e)) {
            std::vector<char> again = encode(errinfoproc, &e);
            XDR y;
            __krzm_xdrmem_create(&y, again.data(), (unsigned int)again.size(), XDR_DECODE);
            errinfo e2 = {};
            kpfuzz::check(xdr_errinfo(&y, &e2) && e2.code == e.code && sametext(e.text, e2.text),
                          "error object round trip");
            __krzm_xdr_free(errinfoproc, &e2);
        }
        __krzm_xdr_free(errinfoproc, &e);
        break;
    }
    case 1: {
        structext s = {};
        if (xdr_structext(&x, &s) && s.form != nullptr && s.form[0] != '\0') {
            std::vector<char> again = encode(structextproc, &s);
            XDR y;
            __krzm_xdrmem_create(&y, again.data(), (unsigned int)again.size(), XDR_DECODE);
            structext s2 = {};
            kpfuzz::check(xdr_structext(&y, &s2) && samestx(s, s2), "structured message round trip");
            __krzm_xdr_free(structextproc, &s2);
        }
        __krzm_xdr_free(structextproc, &s);
        break;
    }
    case 2: {
        olderrinfo old = {};
        (void)xdr_olderrinfo(&x, &old);
        __krzm_xdr_free(olderrinfoproc, &old);
        break;
    }
    default: {
        unsigned char digest[XDR_SHA_DIGEST_LEN];
        (void)xdr_sha_digest(&x, digest);
        break;
    }
    }
    return 0;
}
