/*
** The child's notes to its save parent. The stream lives for the thread
** (the pipe stays open for the process) and is flushed after every note.
*/
#include "bxr/libasm/mbsnote.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "liblocal/debug.h"
#include "rpc/lib/xdr_fr.h"

namespace
{

struct out_stream {
    XDR x = {};
    int fd = -1;
    bool made = false;
    ~out_stream()
    {
        if (made) xdr_destroy(&x);
    }
};

thread_local out_stream Out;

} // namespace

XDR *mbs_child_out_xdr_init(void)
{
    int fd = get_asm_t_varp()->mbs_out_fd;
    if (Out.made && Out.fd == fd) return &Out.x;
    if (Out.made) {
        xdr_destroy(&Out.x);
        Out.made = false;
    }
    if (fd < 0 || !xdrfd_create(&Out.x, fd, XDR_ENCODE)) return nullptr;
    Out.fd = fd;
    Out.made = true;
    return &Out.x;
}

static int encode(XDR *x, const char *name, uint32_t kind, uint32_t value, vallist list)
{
    bool_t more = name != nullptr || kind == MBS_KEEPALIVE;
    if (!__krzm_xdr_bool(x, &more)) return 0;
    if (!more) return 1;
    mbs_item item = {};
    item.kind = kind;
    item.name = (char *)name;
    item.value = value;
    item.list = list;
    item.total = bxr_getsc()->ss_size;
    return xdr_mbs_item(x, &item);
}

int note_file_stdout(const char *name, uint32_t kind, uint32_t value, vallist list)
{
    if (KP_DEBUG_ON(5)) debugprintf("note_file_stout() ENTER\n");
    XDR *x = mbs_child_out_xdr_init();
    int ok = 0;
    if (x != nullptr) {
        ok = encode(x, name, kind, value, list);
        if (!x->x_ops->x_control(x, XDR_CTL_FLUSH, nullptr)) ok = 0;
    }
    if (KP_DEBUG_ON(5)) debugprintf("note_file_stdout() EXIT: ok=%d\n", ok);
    return ok;
}
