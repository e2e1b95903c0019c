// Session authorization attributes as a media or index daemon reads them
// from a peer's list: pairs of NUL-ended texts (name, value; an empty value
// gives the attribute without a value). What is read, written again and
// read back must read the same.
#include "bxr/lib/media/sessattr.h"

#include "fuzz/fuzzinput.h"

#include <string.h>

namespace
{

struct info {
    int kind = 0, ns = 0, level = 0, idxkind = 0;
    char *index = nullptr, *ssname = nullptr, *server = nullptr, *clientid = nullptr;
    time64_t sstime = 0, expiry = 0, browse = 0;
    uint64_t esize = 0;
    errinfo *read(attrlist l)
    {
        return bxr_attrs2info(&kind, &ns, &index, &ssname, &sstime, &level, &expiry, &esize, &idxkind,
                              &server, &clientid, &browse, l);
    }
};

// An empty text is written as an attribute without a value, which reads back as none.
bool same(const char *a, const char *b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    attrlist l = nullptr;
    while (in.left() > 0) {
        std::string name = in.text();
        std::string value = in.text();
        if (!name.empty()) attrlist_add(&l, name.c_str(), value.c_str());
    }
    info a;
    errinfo *e = a.read(l);
    // A client id without a value is asked of the media database, which is not there.
    attr *cid = attrlist_find(l, "client id");
    bool asks = cid != nullptr && cid->values == nullptr;
    if (e == nullptr && a.kind >= 0 && !asks) {
        attrlist w = nullptr;
        kpfuzz::check(bxr_info2attrs(a.kind, a.ns, a.index, a.ssname, a.sstime, a.level, a.expiry, a.esize,
                                     a.idxkind, a.server,
                                     a.clientid != nullptr && *a.clientid != '\0' ? a.clientid : "id",
                                     a.browse, &w) == nullptr,
                      "a session read back is written");
        info b;
        errinfo *e2 = b.read(w);
        kpfuzz::check(e2 == nullptr, "a written session reads back");
        if (e2 == nullptr) {
            kpfuzz::check(b.kind == a.kind && b.ns == a.ns && b.level == a.level && b.idxkind == a.idxkind,
                          "kind, name space, level and index kind read back");
            kpfuzz::check(b.sstime == a.sstime && b.expiry == a.expiry && b.esize == a.esize,
                          "times and size read back");
            kpfuzz::check(same(b.index, a.index) && same(b.server, a.server), "texts read back");
            // The older short name is not cut when read; written as the long one it is.
            if (a.ssname == nullptr || strlen(a.ssname) <= BXR_SSNAME_READ_MAX)
                kpfuzz::check(same(b.ssname, a.ssname), "save-set name read back");
        }
        err_free(e2);
        attrlist_free(w);
    }
    err_free(e);
    attrlist_free(l);
    return 0;
}
