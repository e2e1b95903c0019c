// What the save side reads on the dedup engine's control connection: the
// bytes arrive on a socket and are received message by message (record
// marks, header, body) and dispatched as the session does, until the peer's
// end. Error replies go back on the socket; nothing may crash, leak or hang.
#include "bxr/oqctl/oqctl.h"

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0; // stays within the socket's buffer
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (size > 0 && write(sv[1], data, size) != (ssize_t)size) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    oqctl_data od = {};
    oqctl_set_task(&od, OQCTL_TASK_BACKUP);
    oqctl_conn *c = oqctl_conn_create(sv[0], &od);
    for (int n = 0; c != nullptr && !oqctl_is_closed(c) && n < 4096; n++)
        oqctl_recv_dispatch(c, 0);
    oqctl_shutdown(c);
    oqctl_data_free(&od);
    close(sv[1]);
    return 0;
}
