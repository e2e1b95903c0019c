// Catalogue paths and names read back from the appliance's folders: the first
// byte picks the parser (save time of a name, record folder, long-term
// retention path, folder part, subspace below a connection's record folder or
// below its version-1 root),
// the rest is the text. Every result must fit its buffer and be terminated.
#include "bxr/lib/media/zqlayout.h"

#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // a path never holds a NUL
    static char out[ZQ_PATH_SIZE + 1];
    out[ZQ_PATH_SIZE] = 'x';
    errinfo *e = nullptr;
    switch (data[0] % 6) {
    case 0: {
        int64_t v;
        e = get_ts_from_name(text.c_str(), &v);
        break;
    }
    case 1:
        e = zq_get_meta_bq_path3(text.c_str(), out, ZQ_PATH_SIZE);
        break;
    case 2:
        e = zq_get_ltr_path_for_path2(text.c_str(), out, ZQ_PATH_SIZE);
        break;
    case 3:
        e = get_path_dirname(text.c_str(), out, ZQ_PATH_SIZE);
        break;
    default: {
        // A connection that holds attributes only: enough for the layout.
        zq_private p = {};
        attrlist_set(&p.attrs, "Server independent device path", "/su1/dev");
        attrlist_set(&p.attrs, "auth index", "host");
        CLIENT c = {nullptr, &clntzq_ops, &p};
        if (data[0] % 6 == 4)
            e = get_subspace_from_recpath(&c, text.c_str(), out, ZQ_PATH_SIZE);
        else
            e = get_subspace_from_recpath_v1(&c, text.c_str(), out, ZQ_PATH_SIZE);
        attrlist_free(p.attrs);
        break;
    }
    }
    if (e == nullptr && data[0] % 6 != 0 && memchr(out, '\0', ZQ_PATH_SIZE) == nullptr) abort();
    if (out[ZQ_PATH_SIZE] != 'x') abort();
    err_free(e);
    return 0;
}
