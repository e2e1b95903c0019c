// A listing continued in a backup-API record, as the browse lookups read it
// from the index: the first byte picks the record's attribute tag (the
// descriptor itself or application metadata around it), the rest are the
// record's client attributes. Whatever they hold, the listing read back has
// a name in every entry and nothing leaks.
#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dosattr.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

const unsigned long Tags[] = {CATYPE_BSA, 0x08081966UL};

std::string Attrs;
unsigned long Tag;

errinfo *lookup_1(index_handle *, bxrfx_query *q, idxrec6 **r)
{
    *r = nullptr;
    if (q->name == nullptr) return nullptr;
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(q->name);
    s->sr_savetime = 100;
    s->sr_catype = Tag;
    s->clientattr_len = (uint32_t)Attrs.size();
    s->clientattr_val = (char *)malloc(Attrs.size() + 1);
    memcpy(s->clientattr_val, Attrs.data(), Attrs.size());
    *r = s;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    Tag = Tags[in.byte() % 2];
    Attrs = in.rest();

    static index_funcs funcs;
    static index_handle h;
    funcs.index_lookup_1 = lookup_1;
    h.funcs = &funcs;
    set_client_namespace(NS_UNIX);
    bxr_t *t = get_bxr_t_varp();
    t->session_open = 1;
    t->si_mode = 1;
    t->bxr_sc.index_handle = &h;
    dosdirentry *list = read_dir_continuation("/data", "part2", 100);
    for (dosdirentry *d = list; d != nullptr; d = d->next)
        kpfuzz::check(d->name != nullptr, "every listed entry has a name");
    XDR f;
    f.x_op = XDR_FREE;
    xdr_dosdirentry(&f, &list);
    t->bxr_sc.index_handle = nullptr;
    t->session_open = 0;
    return 0;
}
