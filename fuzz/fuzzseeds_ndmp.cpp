// Seeds of the NDMP index entries: earlier folder and file records as the
// index hands them back, written by the attribute set-up and the record
// writer of the index save (UNIX and NT forms, a continuation marker, a
// large file, a link).
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/ndmpindex.h"
#include "rpc/lib/xdr_untyped.h"

#include <string>
#include <utility>
#include <vector>

namespace
{

std::string record(const char *name, uint32_t mode, uint64_t size, int ns, std::vector<const char *> entries)
{
    int was = get_client_namespace();
    set_client_namespace(ns);
    std::vector<char> out(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, out.data(), (unsigned)out.size(), XDR_ENCODE);
    asm_save_ctx ctx = {};
    ctx.xdrs = &x;
    asm_sv sv;
    asm_sv_init(&sv);
    sv.ctx = &ctx;
    std::string n = name;
    sv.sv_name = &n[0];
    sv.sv_fname = &n[0];
    for (const char *e : entries)
        asm_sv_add_entry(&sv, e, 11);
    ndmp_fh_rec fh = {};
    fh.fileno = 99;
    fh.ndmp_fileid = 1234;
    fh.size = size;
    fh.mtime = 1700000000;
    fh.atime = 1700000001;
    fh.ctime = 1700000002;
    fh.mode = mode;
    fh.uid = 1000;
    fh.gid = 100;
    fh.nlink = 2;
    fh.win_attributes = 0x20;
    fh.ns = ns;
    uca u = {};
    std::string bytes;
    if (ndmp_ca_ux_setup(&sv, &fh, &u) == 3 && ndmp_save_record_only(&sv, &u) == 3)
        bytes.assign(out.data(), xdr_getpos(&x));
    if (u.catype == UCA_UNIX) __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
    if (u.catype == UCA_NT) __krzm_xdr_free(xdr__ntattr_proc, &u.u.nt);
    asm_sv_free_entries(&sv);
    xdr_destroy(&x);
    set_client_namespace(was);
    return bytes;
}

} // namespace

std::vector<std::pair<std::string, std::string>> ndmpindex_seed_inputs()
{
    return {
        {"folder", record("/vol/data/", 040755, 4096, 1, {"a", "c", "d", "e/"})},
        {"folder-continued", record("/vol/big/", 040700, 4096, 1, {"x", "/<1>/", "y"})},
        {"large-file", record("/vol/data/image", 0100644, 5ull << 30, 1, {})},
        {"link", record("/vol/data/link", 0120777, 12, 1, {})},
        {"nt-folder", record("/", 040755, 0, 2, {"Docs", "Users"})},
    };
}
