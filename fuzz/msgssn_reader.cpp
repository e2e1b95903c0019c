// The bytes a peer sends on a session channel: the first byte chooses
// encryption under the fixed QOP 2 key (bit 0) and reads beyond the message
// (bit 1); the rest arrives on a socketpair whose sending side then closes.
// The channel receives until it closes or refuses, its handlers reading
// bodies as objects and as raw data, and is destroyed (the leak checker
// watches).
#include "fuzz/fuzzinput.h"
#include "fuzz/gsskey.h"
#include "rpc/lib/gssglue.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/xdr_untyped.h"

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

errinfo *as_object(ssnchnl *ch, void *, ssnchnl_message_header *, int32_t)
{
    ssnchnl_stdio_msg m = {0, nullptr};
    errinfo *e = ch->ops->recv_body(ch, &m, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    __krzm_xdr_free(xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>, &m);
    return e;
}

errinfo *as_data(ssnchnl *ch, void *, ssnchnl_message_header *, int32_t)
{
    char buf[300];
    for (int i = 0; i < 64; i++) {
        char *p = buf;
        unsigned int len = sizeof buf;
        errinfo *e = ch->ops->recv_data(ch, &p, &len);
        if (e != nullptr || len == 0) return e;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t flags = in.byte();
    std::string wire = in.rest();
    if (wire.size() > 100000) return 0; // more than the socket holds without a reader
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int big = 262144;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t done = 0;
    while (done < wire.size()) {
        ssize_t n = write(sv[0], wire.data() + done, wire.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    shutdown(sv[0], SHUT_WR);
    ssnchnl *ch = ssnchnl_create_fd(sv[1], -1, -1);
    kpfuzz::check(ch != nullptr, "a channel is made over a socket");
    if (flags & 1) {
        ssnchnl_secctx s = {kpfuzz::fixed_ctx(2), ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
        kpfuzz::check(ch->ops->control(ch, SSNCHNL_CTL_SECCTX, &s) == nullptr, "a context installs");
    }
    if (flags & 2) ch->ops->control(ch, SSNCHNL_CTL_EXACT_READ, (void *)(intptr_t)0);
    ssnchnl_set_msg_handler(ch, 1, as_object, nullptr);
    ssnchnl_set_msg_handler(ch, 2, as_data, nullptr);
    for (int i = 0; i < 200 && ch->ops->status(ch) != SSNCHNL_CLOSED; i++) {
        errinfo *e = ch->ops->process(ch);
        if (e != nullptr) {
            err_free(e);
            if (ch->ops->status(ch) != SSNCHNL_CLOSED) continue;
        }
    }
    ch->ops->destroy(ch);
    close(sv[0]);
    cryptoiface_thread_cleanup(nullptr);
    return 0;
}
