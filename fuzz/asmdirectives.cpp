// ASM directive texts as the save side reads them: the first byte picks a
// prototype source (a text handed over by the save session, bit 0 set) or a
// per-folder ".bxr" file read from a stream, and canonical directory blocks
// (bit 1); the rest is the text. The lists that come out are matched and
// looked up, then everything is freed; nothing may crash, leak or hang.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmrules.h"

#include <stdio.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    asm_rule_state *s = asm_rule_state_get();
    std::string text((const char *)data + 1, size - 1);
    asm_sv sv;
    asm_sv_init(&sv);
    if (data[0] & 1) {
        if (data[0] & 2)
            parse_prototype_text_canonical(text.c_str(), "fuzz");
        else
            parse_prototype_text(text.c_str(), "fuzz");
    } else {
        FILE *f = fmemopen((void *)text.data(), text.size(), "r");
        if (f == nullptr) return 0;
        snprintf(s->source, sizeof s->source, "%s", "fuzz.bxr");
        s->canonical = (data[0] & 2) != 0;
        dap_select(&sv.sv_dap);
        parse_directory_file(f);
        fclose(f);
        s->canonical = 0;
    }
    for (const char *name : {"a.o", "x", "", "dir"}) {
        const asmproto *m = nullptr;
        const idlist *ids = nullptr;
        (void)isnewasm(&sv, name, &m, &ids);
    }
    for (const char *dir : {"/", "/home/user/", "/p/a/"})
        (void)asm_pslookup(dir, nullptr);
    dap_clear(&sv.sv_dap);
    asm_t_free_current();
    get_asm_t_varp()->ignore_dirfiles = 0;
    s->trace = 0;
    return 0;
}
