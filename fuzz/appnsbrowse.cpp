// The application namespaces' lookups as the recover client's browse runs
// them against an index: the first byte picks the client namespace and the
// attribute tag of every record the index answers (a backup-API descriptor,
// application metadata around one, a MEDITECH directory or object), the rest
// are the records' client attributes. The walk of a path two levels deep
// fills what it can and leaves a tree whose entries all have names; the
// Exchange opaque and MEDITECH object decoders take the same bytes, and what
// they decode encodes again. Nothing leaks.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/appobjrec.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

const int Namespaces[] = {NS_MSEXCH, NS_NOTES, NS_MSSQL, NS_MEDITECH};
const unsigned long Tags[] = {CATYPE_BSA,       CATYPE_APPMETA,   CATYPE_MEDI_DIR,
                              CATYPE_MEDI_OBJ1, CATYPE_MEDI_OBJ2, CATYPE_MEDI_OBJ3};

std::string Attrs;
unsigned long Tag;

errinfo *lookup_1(index_handle *, bxrfx_query *q, idxrec6 **r)
{
    *r = nullptr;
    if (q->name == nullptr) return nullptr;
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(q->name);
    s->sr_savetime = 100;
    s->sr_size = 10;
    s->sr_catype = Tag;
    s->clientattr_len = (uint32_t)Attrs.size();
    s->clientattr_val = (char *)malloc(Attrs.size() + 1);
    memcpy(s->clientattr_val, Attrs.data(), Attrs.size());
    // an MSSQL copy id is read from the file-id bytes
    s->fileid_len = (uint32_t)(Attrs.size() < 8 ? Attrs.size() : 8);
    s->fileid_val = (char *)malloc(s->fileid_len + 1);
    memcpy(s->fileid_val, Attrs.data(), s->fileid_len);
    *r = s;
    return nullptr;
}

void check_names(entry *ep, int depth)
{
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next) {
        kpfuzz::check(c->e_name != nullptr && c->e_name[0] != '\0', "every entry has a name");
        kpfuzz::check(c->e_parent == ep, "every child knows its parent");
        if (depth < 8) check_names(c, depth + 1);
    }
}

void decoders(const std::string &bytes)
{
    char buf[8192];
    MSEXCH_Opaque o;
    if (decode_exch_opaque(bytes.data(), (uint32_t)bytes.size(), &o)) {
        uint32_t n = encode_exch_opaque(&o, buf, sizeof buf);
        kpfuzz::check(n > 0 && n <= bytes.size(), "a decoded opaque record encodes again, no longer");
        exch_opaque_clear(&o);
    }
    for (unsigned long magic : {CATYPE_MEDI_OBJ1, CATYPE_MEDI_OBJ2, CATYPE_MEDI_OBJ3}) {
        medi_object m;
        if (!decode_magic_data(magic, bytes.data(), (uint32_t)bytes.size(), &m)) continue;
        kpfuzz::check(m.magic == magic, "the object says which layout it came from");
        uint32_t n = encode_magic_data(magic, &m, buf, sizeof buf);
        kpfuzz::check(n > 0 && n <= bytes.size(), "a decoded object encodes again, no longer");
        medi_object_clear(&m);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte();
    int ns = Namespaces[pick % 4];
    Tag = Tags[(pick / 4) % 6];
    Attrs = in.rest();
    decoders(Attrs);

    static index_funcs funcs;
    static index_handle h;
    funcs.index_lookup_1 = lookup_1;
    h.funcs = &funcs;
    set_client_namespace(ns);
    bxr_t *t = get_bxr_t_varp();
    t->session_open = 1;
    t->si_mode = 1;
    t->bxr_sc.index_handle = &h;
    Browseops.bo_lookup = indexbr_lookupname;
    Browseops.bo_fill = indexbr_fillentry;
    Browseops.bo_to_index_path = to_index_path;
    Browseops.bo_to_browse_path = to_browse_path;
    Browsetime = 200;
    Stopexpand = 0;
    Quit = 0;
    createentries("/a/b", 1);
    if (Root != nullptr) check_names(Root, 0);
    free_entries(&Root);
    Root = nullptr;
    Browseops = browse_ops{};
    t->bxr_sc.index_handle = nullptr;
    t->session_open = 0;
    set_client_namespace(NS_UNIX);
    return 0;
}
