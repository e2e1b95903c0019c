// What a multi-stream save parent reads on an emitter's pipe: notes (a
// boolean, then one item) until a false or the end of the bytes, decoded
// from a descriptor stream as the parent's pipe is read. Every item is
// freed; nothing may crash, leak or hang.
#include "bxr/libasm/mbsitem.h"
#include "rpc/lib/xdr_fr.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("notes", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    XDR x;
    if (xdrfd_create(&x, fd, XDR_DECODE)) {
        for (;;) {
            bool_t more = 0;
            if (!__krzm_xdr_bool(&x, &more) || !more) break;
            mbs_item it = {};
            bool_t ok = xdr_mbs_item(&x, &it);
            mbs_item_free(&it);
            if (!ok) break;
        }
        xdr_destroy(&x);
    }
    close(fd);
    return 0;
}
