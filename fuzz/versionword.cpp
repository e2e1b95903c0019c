// The version exchange as a peer drives it: the first byte picks the side
// (server reading a client's word through acceptversion with a filter that
// may refuse, or client reading a server's answer through chkver); the rest
// is what the peer sends.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/io/sock.h"

#include <sys/socket.h>
#include <unistd.h>

namespace
{
struct anyfilter : bouncer {
    bool priv;
    explicit anyfilter(bool p) : priv(p) {}
    bool allowaddress(const ipaddress &) override { return true; }
    bool allowprivilege(int) override { return priv; }
    void timedout(const ipaddress &) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    if (size > 1 && write(fds[0], data + 1, size - 1) != (ssize_t)(size - 1)) return 0;
    shutdown(fds[0], SHUT_WR);
    tcpsockimpl listener(0, 0);
    tcpsock *s = new tcpsock(new tcpsockimpl(fds[1], listener), true);
    s->addref();
    tcpsock::bouncepausems = 0;
    if (data[0] & 1) {
        s->isclient = 1;
        bool ok = s->chkver(13);
        kpfuzz::check(!ok || size >= 5, "a version needs four bytes");
    } else {
        anyfilter f(data[0] & 2);
        bool ok = s->acceptversion(&f);
        kpfuzz::check(!ok || (s->priv >= 0 && s->priv <= 5), "privilege in range");
    }
    s->delref();
    close(fds[0]);
    return 0;
}
