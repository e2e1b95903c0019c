// What a multi-stream director reads on an emitter's pipe: its version,
// then acknowledgements and keep-alives, read with the director's own
// routines in both time-out modes until a read fails. Nothing may crash,
// leak or hang.
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mbsmsg.h"

#include <unistd.h>

// Bytes a pipe takes without a reader waiting.
static const size_t PIPE_ROOM = 60000;

static void read_as_director(const uint8_t *data, size_t size, int timeout_mode)
{
    int p[2];
    if (pipe(p) != 0) return;
    if (size > 0 && write(p[1], data, size) != (ssize_t)size) size = 0;
    close(p[1]);
    PSS_timeout = timeout_mode;
    mbs_emitter e;
    mbs_emitter_init(&e);
    e.rfd = p[0];
    mbs_item v = {};
    get_mbs_version(&e, &v);
    mbs_item_free(&v);
    e.e_seq = 1000; // as many items outstanding as any input can acknowledge
    for (int i = 0; i < 20000 && event_read(&e, 1); i++) {
    }
    mbs_emitter_release(&e);
    close(p[0]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > PIPE_ROOM) return 0;
    read_as_director(data, size, 1);
    read_as_director(data, size, 0);
    return 0;
}
