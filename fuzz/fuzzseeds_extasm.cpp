// Seeds of the external-module readers: an "ASMINHERIT" value and a scout's
// item stream, made by our own writers.
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asminherit.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/libasm/mbsitem.h"
#include "rpc/lib/xdr.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> seedlist;

namespace
{

idlist *words(std::initializer_list<const char *> l)
{
    idlist *head = nullptr, **tail = &head;
    for (const char *w : l) {
        *tail = idalloc(w);
        tail = &(*tail)->next;
    }
    return head;
}

asm_dirent *node(idlist *mods, idlist *names)
{
    asm_dirent *e = (asm_dirent *)calloc(1, sizeof *e);
    e->ids = mods;
    e->patterns = names;
    return e;
}

} // namespace

seedlist extasm_seed_inputs(const char *target)
{
    seedlist out;
    if (strcmp(target, "asminherit") == 0) {
        asm_sv sv;
        asm_sv_init(&sv);
        dap_select(&sv.sv_dap);
        dap_link(' ', node(words({"skip"}), words({"*.o", "core"})));
        dap_link('+', node(words({"compressasm", "-9"}), words({"*.log"})));
        dap_link('I', node(words({"nullasm"}), words({"tmp"})));
        char *env = asminherit_build(&sv);
        if (env != nullptr) out.push_back({"sections", env + strlen("ASMINHERIT=")});
        free(env);
        dap_select(nullptr);
        dap_clear(&sv.sv_dap);
        // a prototype block as the D lines carry it
        out.push_back({"prototype", "\n+ uasm : * \nD /data/db \n  skip : *.tmp \n+ holey : *.img \n"});
        return out;
    }
    std::vector<char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    uint32_t kinds[] = {MBS_VERSION,     MBS_FNAME,   MBS_LINKED_FNAME, MBS_KEEPALIVE,
                        MBS_EMITTERDONE, MBS_ALLDONE, MBS_NAMELIST,     MBS_NONE};
    for (uint32_t k : kinds) {
        bool_t yes = 1;
        mbs_item it = {};
        it.kind = k;
        it.name = (char *)"db/a";
        it.value = 3;
        it.total = 99;
        it.natural_id = (char *)"id";
        it.final_text = (char *)"";
        __krzm_xdr_bool(&x, &yes);
        xdr_mbs_item(&x, &it);
    }
    bool_t no = 0;
    __krzm_xdr_bool(&x, &no);
    out.push_back({"items", std::string(buf.data(), xdr_getpos(&x))});
    xdr_destroy(&x);
    return out;
}
