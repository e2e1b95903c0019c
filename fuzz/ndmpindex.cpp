// The NDMP index entries as the index save meets them: the input is the
// earlier record of a folder as the index hands it back (a save-file header
// and its record). Its attributes, decoded as the look-up decodes them, are
// copied for the folder recorded now with the current entries attached, the
// earlier entries merged into the current ones, and a file-history record
// made from the decoded values goes through the attribute set-up in both
// namespaces. Every record made is written and must read back; nothing may
// crash or leak.
#include "bxr/libasm/ndmpindex.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/libasm/asm_t.h"
#include "fuzz/fuzzinput.h"
#include "rpc/lib/xdr_untyped.h"

#include <string.h>
#include <vector>

namespace
{

void release(uca *u)
{
    if (u->catype == UCA_UNIX) __krzm_xdr_free(xdr_unixattr_proc, &u->u.ux.ua);
    if (u->catype == UCA_NT) __krzm_xdr_free(xdr__ntattr_proc, &u->u.nt);
    memset(u, 0, sizeof *u);
}

// Writes u as the record of name and reads it back.
void write_and_read(asm_sv *sv, uca *u)
{
    std::vector<char> out(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, out.data(), (unsigned)out.size(), XDR_ENCODE);
    asm_save_ctx ctx = {};
    ctx.xdrs = &x;
    sv->ctx = &ctx;
    int r = ndmp_save_record_only(sv, u);
    unsigned end = xdr_getpos(&x);
    xdr_destroy(&x);
    sv->ctx = nullptr;
    if (r != 3) return; // attributes too large for one record are refused, never cut
    __krzm_xdrmem_create(&x, out.data(), end, XDR_DECODE);
    sfhead h = {};
    kpfuzz::check(xdr_sfhead(&x, &h), "a written header reads back");
    uca back = {};
    kpfuzz::check(CA(get)(&h.sf_saverec, &back) == 1, "written attributes read back");
    kpfuzz::check(CA(size)(&back) == CA(size)(u), "the size reads back");
    release(&back);
    sfhead_free(&h);
    xdr_destroy(&x);
}

void add_current(asm_sv *sv)
{
    for (const char *n : {"a/b", "c", "/<1>/"})
        kpfuzz::check(asm_sv_add_entry(sv, n, 7) == 1, "an entry can be added");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16)) return 0;
    std::vector<char> bytes(data, data + size);
    XDR x;
    __krzm_xdrmem_create(&x, bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    sfhead h = {};
    bool ok = xdr_sfhead(&x, &h) != 0;
    xdr_destroy(&x);
    if (!ok || h.sf_saverec.sr_filename == nullptr) {
        sfhead_free(&h);
        return 0;
    }
    saverec_entry earlier = {};
    earlier.rec = &h.sf_saverec;
    earlier.ca = CA(alloc)();
    if (CA(get)(&h.sf_saverec, earlier.ca) != 1) {
        CA(free)(earlier.ca);
        sfhead_free(&h);
        return 0;
    }
    int was_ns = get_client_namespace();
    set_client_namespace(1);
    asm_sv sv;
    asm_sv_init(&sv);
    sv.sv_name = h.sf_saverec.sr_filename;
    sv.sv_fname = sv.sv_name;

    // the folder recorded now with the earlier one's attributes, and the merged entries
    add_current(&sv);
    uca now = {};
    if (ndmp_ca_fill(&sv, &earlier, &now) == 3) {
        kpfuzz::check(sv.entries == nullptr, "the entry list went to the attributes");
        write_and_read(&sv, &now);
        ndmp_merge_dir_entries(&sv, &now);
        size_t n = 0;
        ndirentry **tail = &sv.entries;
        for (; *tail != nullptr; tail = &(*tail)->next)
            n++;
        kpfuzz::check(n >= 3, "the current entries stay");
        kpfuzz::check(tail == sv.entries_tail, "the list's tail is its last entry");
    }
    release(&now);
    asm_sv_free_entries(&sv);
    if (earlier.ca->catype == UCA_UNIX) ndmp_merge_dir_entries(&sv, earlier.ca);
    asm_sv_free_entries(&sv);

    // a file-history record with the values the record carried
    ndmp_fh_rec fh = {};
    fh.fileno = CA(fileid)(earlier.ca);
    fh.size = CA(size)(earlier.ca);
    fh.mtime = CA(mtime)(earlier.ca);
    fh.atime = CA(atime)(earlier.ca);
    fh.ctime = CA(ctime)(earlier.ca);
    fh.mode = CA(mode)(earlier.ca);
    fh.uid = CA(uid)(earlier.ca);
    fh.gid = CA(gid)(earlier.ca);
    fh.nlink = (uint32_t)CA(nlink)(earlier.ca);
    fh.win_attributes = CA(ntattr)(earlier.ca);
    fh.ns = (int32_t)(fh.mode >> 16);
    for (int ns : {1, 2}) {
        set_client_namespace(ns);
        add_current(&sv);
        uca made = {};
        int r = ndmp_ca_ux_setup(&sv, &fh, &made);
        kpfuzz::check(r == 3 || r == 4, "a record is made or skipped");
        if (r == 3) write_and_read(&sv, &made);
        release(&made);
        asm_sv_free_entries(&sv);
    }
    set_client_namespace(was_ns);
    CA(free)(earlier.ca);
    sfhead_free(&h);
    return 0;
}
