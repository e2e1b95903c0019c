// The module rules an external module program reads from "ASMINHERIT" at
// start: the bytes are the variable's value. Whatever loads is written out
// again and must read back; nothing may crash, leak or hang.
#include "bxr/libasm/asminherit.h"

#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/asmrules.h"

#include <stdlib.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string value((const char *)data, size);
    asm_sv sv;
    asm_sv_init(&sv);
    if (asminherit_load_text(&sv, value.c_str())) {
        char *again = asminherit_build(&sv);
        if (again != nullptr) {
            asm_sv back;
            asm_sv_init(&back);
            if (!asminherit_load_text(&back, again + sizeof("ASMINHERIT=") - 1)) abort();
            dap_select(nullptr);
            dap_clear(&back.sv_dap);
            free(again);
        }
    }
    dap_select(nullptr);
    dap_clear(&sv.sv_dap);
    asm_t_free_current(); /* prototypes its D lines opened */
    return 0;
}
