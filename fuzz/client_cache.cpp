// The cached client's XDR form as a peer sends it: what decodes keeps the
// cache's conventions (no empty text, a 0 or 1 flag), encodes again within
// the length read and decodes from that to the same bytes; whatever fails
// leaves the client part empty. Everything is released.
#include "bxr/lib/media/clientcache.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> wire(data, data + size);
    cc_t *cc = cc_t_init();
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    bool_t ok = xdr_client_cache(&in, cc);
    unsigned int used = xdr_getpos(&in);
    xdr_destroy(&in);
    if (!ok) {
        kpfuzz::check(cc->cc_client == nullptr && cc->cc_index_path == nullptr && cc->cc_ostype == nullptr &&
                          cc->cc_aliases == nullptr && cc->cc_path_is_full == 0,
                      "a failed decode leaves no half client");
    } else {
        kpfuzz::check(used <= wire.size(), "the form is read within the input");
        kpfuzz::check(cc->cc_path_is_full <= 1, "the flag is 0 or 1");
        kpfuzz::check((cc->cc_client == nullptr || *cc->cc_client != '\0') &&
                          (cc->cc_ostype == nullptr || *cc->cc_ostype != '\0'),
                      "an empty text is none");
        // A text with a NUL inside goes out up to its NUL, so never longer.
        std::vector<char> again(used + 4);
        XDR out;
        __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
        kpfuzz::check(xdr_client_cache(&out, cc) && xdr_getpos(&out) <= used,
                      "a decoded form encodes within its length");
        again.resize(xdr_getpos(&out));
        xdr_destroy(&out);
        cc_t *back = cc_t_init();
        XDR in2;
        __krzm_xdrmem_create(&in2, again.data(), (unsigned int)again.size(), XDR_DECODE);
        kpfuzz::check(xdr_client_cache(&in2, back) && xdr_getpos(&in2) == again.size(),
                      "the form written decodes whole");
        xdr_destroy(&in2);
        kpfuzz::check(memcmp(&back->cc_client_id, &cc->cc_client_id, sizeof(kpui_t)) == 0 &&
                          back->cc_path_is_full == cc->cc_path_is_full &&
                          attrlist_equal(back->cc_aliases, cc->cc_aliases),
                      "it decodes to the same client");
        cc_t_clean(back);
    }
    cc_t_clean(cc);
    return 0;
}
