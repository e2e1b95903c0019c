// Index records as the browse lookups read them: the record the index hands
// back for every name (first byte: the client namespace, Unix, Windows or the
// second Windows one; second byte: the attribute tag; the rest: the client
// attributes) fills the root and the entries below it as a directory walk
// reads them. The tree keeps names that stay in their directory and within
// the path buffers; nothing leaks.
#include "bxr/browser/indexbrowse.h"

#include "bxr/browser/browsetree.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

const unsigned long Tags[] = {CATYPE_UNIX_2, CATYPE_FSATTR, CATYPE_NT, CATYPE_DOS_5, CATYPE_UNIX_5};
const int Namespaces[] = {NS_UNIX, NS_WIN, NS_WIN2};

std::string Attrs;
unsigned long Tag;
int Answers; // lookups still answered in this run

errinfo *lookup_1(index_handle *, bxrfx_query *q, idxrec6 **r)
{
    *r = nullptr;
    if (q->name == nullptr || Answers <= 0) return nullptr;
    Answers--;
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(q->name);
    s->sr_savetime = 100;
    s->sr_size = Answers;
    s->sr_catype = Tag;
    s->clientattr_len = (uint32_t)Attrs.size();
    s->clientattr_val = (char *)malloc(Attrs.size() + 1);
    memcpy(s->clientattr_val, Attrs.data(), Attrs.size());
    *r = s;
    return nullptr;
}

void check_tree(entry *ep, int depth)
{
    for (; ep != nullptr; ep = ep->e_next) {
        kpfuzz::check(ep->e_name != nullptr && *ep->e_name != '\0', "every entry has a name");
        size_t n = strlen(ep->e_name);
        kpfuzz::check(n <= BROWSE_PATH_SIZE - 1, "a name fits a path buffer");
        if (depth > 0) {
            const char *slash = strchr(ep->e_name, '/');
            kpfuzz::check(slash == nullptr || (slash == ep->e_name + n - 1 && (ep->e_flags & E_HIDDEN)),
                          "a listed name stays in its directory");
            kpfuzz::check(strcmp(ep->e_name, "..") != 0 && strcmp(ep->e_name, ".") != 0,
                          "no entry names a directory's parent or itself");
        }
        kpfuzz::check(strlen(entry_path(ep)) <= BROWSE_PATH_SIZE - 1, "a path fits a path buffer");
        check_tree(ep->e_child, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int ns = Namespaces[in.byte() % 3];
    Tag = Tags[in.byte() % (sizeof Tags / sizeof Tags[0])];
    Attrs = in.rest();
    Answers = 12;

    static index_funcs funcs;
    static index_handle h;
    funcs.index_lookup_1 = lookup_1;
    h.funcs = &funcs;
    set_client_namespace(ns);
    if (indexbr_init("recover") != nullptr) return 0;
    bxr_t *t = get_bxr_t_varp();
    t->session_open = 1;
    t->si_mode = 1;
    t->bxr_sc.index_handle = &h;
    Browsetime = 200;
    strcpy(Cwd, "/");
    createentries("/", 2);
    check_tree(Root, 0);
    indexbr_entry_done();
    t->bxr_sc.index_handle = nullptr;
    t->session_open = 0;
    return 0;
}
