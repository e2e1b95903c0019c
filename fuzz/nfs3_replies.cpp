// The NFS version 3 and MOUNT version 3 replies a server sends, decoded as the
// client does. First byte: which reply (0 READDIR, 1 READDIRPLUS, 2 MNT with its
// flavour list, 3 EXPORT, 4 READ, 5 LOOKUP, 6 FSINFO, 7 WRITE); the rest is the
// reply body. What decodes keeps the RFC's bounds, encodes again within the
// bytes read, and is released.
#include "fuzz/fuzzinput.h"
#include "libbqnfs/nfs_librpc/nfs3_prot.h"

#include <string.h>
#include <vector>

template <typename T> static void one(std::vector<char> &wire, xdrproc_t proc, void (*check)(const T &))
{
    T v;
    memset(&v, 0, sizeof v);
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    bool_t ok = proc(&in, &v);
    unsigned int used = xdr_getpos(&in);
    xdr_destroy(&in);
    if (ok) {
        kpfuzz::check(used <= wire.size(), "a reply is read within the input");
        check(v);
        std::vector<char> again(used + 8);
        XDR out;
        __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
        // A name with a NUL inside encodes up to its NUL, so never longer.
        kpfuzz::check(proc(&out, &v) && xdr_getpos(&out) <= used,
                      "a decoded reply encodes within the bytes read");
        xdr_destroy(&out);
    }
    __krzm_xdr_free(proc, &v);
}

static void fh_ok(const nfs_fh3 &fh)
{
    kpfuzz::check(fh.data_len <= NFS3_FHSIZE, "handles keep their bound");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t kind = in.byte();
    std::string rest = in.rest();
    std::vector<char> wire(rest.begin(), rest.end());
    switch (kind % 8) {
    case 0:
        one<READDIR3res>(wire, xdr_READDIR3res_proc, [](const READDIR3res &r) {
            for (entry3 *e = r.entries; e != nullptr; e = e->nextentry)
                kpfuzz::check(e->name != nullptr, "every entry has a name");
        });
        break;
    case 1:
        one<READDIRPLUS3res>(wire, xdr_READDIRPLUS3res_proc, [](const READDIRPLUS3res &r) {
            for (entryplus3 *e = r.entries; e != nullptr; e = e->nextentry) {
                kpfuzz::check(e->name != nullptr, "every entry has a name");
                fh_ok(e->name_handle.handle);
            }
        });
        break;
    case 2:
        one<mountres3>(wire, xdr_mountres3_proc, [](const mountres3 &r) {
            fh_ok(r.fhandle);
            kpfuzz::check(r.auth_flavors_len == 0 || r.auth_flavors_val != nullptr,
                          "flavours are where counted");
        });
        break;
    case 3:
        one<exports>(wire, xdr_exports_proc, [](const exports &r) {
            for (exportnode *e = r; e != nullptr; e = e->ex_next) {
                kpfuzz::check(e->ex_dir != nullptr && strlen(e->ex_dir) <= MNTPATHLEN,
                              "paths keep their bound");
                for (groupnode *g = e->ex_groups; g != nullptr; g = g->gr_next)
                    kpfuzz::check(g->gr_name != nullptr && strlen(g->gr_name) <= MNTNAMLEN,
                                  "names keep their bound");
            }
        });
        break;
    case 4:
        one<READ3res>(wire, xdr_READ3res_proc, [](const READ3res &r) {
            kpfuzz::check(r.data_len == 0 || r.data_val != nullptr, "data is where counted");
        });
        break;
    case 5:
        one<LOOKUP3res>(wire, xdr_LOOKUP3res_proc, [](const LOOKUP3res &r) { fh_ok(r.object); });
        break;
    case 6:
        one<FSINFO3res>(wire, xdr_FSINFO3res_proc, [](const FSINFO3res &) {});
        break;
    default:
        one<WRITE3res>(wire, xdr_WRITE3res_proc, [](const WRITE3res &) {});
        break;
    }
    return 0;
}
