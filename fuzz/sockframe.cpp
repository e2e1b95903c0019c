// Message frames as a socket receives them from a peer: the bytes of one
// input arrive on a connected stream socket and are received as messages
// until the connection ends, with the integrity mode the first byte picks
// (scrambled, CRC-32, none; the first frame may switch scrambling).
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/io/sock.h"

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The socket pair holds the whole input without a reader.
    if (size < 1 || size > 100000) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int big = 262144;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t done = 1;
    while (done < size) {
        ssize_t n = write(fds[0], data + done, size - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fds[0]);
    tcpsockimpl listener(0, 0);
    tcpsock *s = new tcpsock(new tcpsockimpl(fds[1], listener), false);
    s->addref();
    s->setmunge(data[0] & 1);
    s->setcrc(data[0] & 2);
    s->mungedetected = (data[0] & 4) ? 1 : 0;
    for (int i = 0; i < 1000; i++) {
        message m = s->recv(1);
        // A peer may send error replies itself (E set): only a closed
        // connection ends the loop.
        if ((m.flags() & message::FLAG_E) && m.error() == 89 && m.kind() == 5 && s->isclosed()) break;
        (void)m.image();
        kpfuzz::check(m.data().size() <= message::maxmessagedatasize(), "data within the limit");
    }
    s->delref();
    return 0;
}
