// Our side of the multi-stream message test: writes to standard output the
// director's messages to an emitter (emit_another: two items, a keep-alive,
// the connecting directories), then one message of every
// other kind as the children write them (xdr_mbs_item), then the scout's
// end. Exit status 0 on success.
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mbsmsg.h"
#include "rpc/lib/xdr_fr.h"

#include <string.h>

int main()
{
    PSS_timeout = 0;
    mbs_emitter e;
    mbs_emitter_init(&e);
    e.wfd = 1;
    mbs_item a = {};
    a.kind = MBS_FNAME;
    a.name = (char *)"/data/a";
    a.value = 99; // replaced by the sequence number
    a.list = vallist_build("gzip", "aes", nullptr);
    a.total = 1234;
    mbs_item ka = {};
    ka.kind = MBS_KEEPALIVE;
    mbs_item b = {};
    b.kind = MBS_LINKED_FNAME;
    b.name = (char *)"";
    mbs_item conndirs = {};
    conndirs.kind = MBS_FNAME;
    if (!emit_another(&e, &a) || !emit_another(&e, &ka) || !emit_another(&e, &b) ||
        !emit_another(&e, &conndirs))
        return 1;
    vallist_free(a.list);
    mbs_emitter_release(&e);

    XDR x;
    if (!xdrfd_create(&x, 1, XDR_ENCODE)) return 2;
    mbs_item items[6] = {};
    items[0].kind = MBS_VERSION;
    for (int i = 0; i < 20; i++)
        items[0].ssid[i] = (char)(i + 1);
    items[0].savetime = -5;
    items[1].kind = MBS_EMITTERDONE;
    items[1].seq = 7;
    items[2].kind = MBS_ALLDONE;
    for (int i = 0; i < 8; i++)
        items[2].done[i] = (uint64_t)(i + 1) << 33;
    items[2].times[0] = -1;
    items[2].times[1] = 1700000000;
    items[2].natural_id = (char *)"nat";
    items[3].kind = MBS_NAMELIST;
    items[3].name = (char *)"n";
    items[3].list = vallist_build("x", nullptr);
    items[4].kind = MBS_RELEASE;
    items[5].kind = 42;
    items[5].name = (char *)"q";
    items[5].value = 3;
    bool_t yes = 1;
    for (mbs_item &it : items)
        if (!__krzm_xdr_bool(&x, &yes) || !xdr_mbs_item(&x, &it)) return 3;
    vallist_free(items[3].list);
    if (!xdr_control(&x, XDR_CTL_FLUSH, nullptr)) return 4;
    xdr_destroy(&x);

    get_asm_t_varp()->mbs_out_fd = 1;
    bxr_getsc()->ss_size = 4242;
    return note_file_stdout(nullptr, MBS_FNAME, 0, nullptr) ? 0 : 5;
}
