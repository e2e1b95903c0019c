// The PDU buffers and the socket streams of a connection, the send of the
// response PDU (the header, then the padded data segment in pieces of at most
// 64 KiB, each flushed), and the "out of resources" answer to a login that a
// full table cannot take.
#include "iscsi/IscsiTarget.h"
#include "iscsi/ScsiPacket.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_fr.h"

#include <atomic>
#include <errno.h>
#include <malloc.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

// The flush request of the descriptor streams.
constexpr int XDR_FLUSH_REQUEST = XDR_CTL_FLUSH;

iscsi_buffer *iscsi_buffer_create(int32_t size)
{
    iscsi_buffer *b = new (std::nothrow) iscsi_buffer;
    if (b == nullptr) return nullptr;
    memset(b->hdr, 0, sizeof b->hdr);
    b->buffer = (uint8_t *)calloc(size_t(size), 1);
    if (b->buffer == nullptr) {
        delete b;
        return nullptr;
    }
    b->len = size;
    return b;
}

void iscsi_buffer_free(iscsi_buffer *b)
{
    if (b == nullptr) return;
    const bool large = b->len > ISCSI_LOGIN_AREA;
    free(b->buffer);
    delete b;
    // A session's buffers come from its thread's arena, which keeps them once it is gone:
    // give the pages back, so that closed sessions leave no memory behind.
    if (large) malloc_trim(0);
}

void iscsi_buffer_reset(iscsi_buffer *b)
{
    if (b == nullptr) return;
    memset(b->hdr, 0, sizeof b->hdr);
    memset(b->buffer, 0, size_t(b->len));
    b->used_bytes_length = 0;
    b->offset = 0;
}

bool iscsi_connection_buffers(iscsi_connection *c, int32_t size)
{
    for (iscsi_buffer **b : {&c->reqBuffer, &c->rspBuffer}) {
        if (*b != nullptr && (*b)->len >= size) continue;
        iscsi_buffer *made = iscsi_buffer_create(size);
        if (made == nullptr) return false;
        iscsi_buffer_free(*b);
        *b = made;
    }
    return true;
}

void iscsi_create_xdr(iscsi_connection *c)
{
    TRACE(1, "Entering: iscsi_create_xdr\n");
    bool in = xdrfd_create(&c->xdr_in, c->sock, XDR_DECODE) != 0;
    if (!in) TRACE(3, "Failure in iscsi_create_xdr for read xdr xdrsockfd_create.\n");
    bool out = in && xdrfd_create(&c->xdr_out, c->sock, XDR_ENCODE) != 0;
    if (in && !out) {
        TRACE(3, "Failure in iscsi_create_xdr for write xdr xdrsockfd_create.\n");
        xdr_destroy(&c->xdr_in);
    }
    TRACE(1, "Exiting: iscsi_create_xdr\n");
    if (!out)
        errfailure::raise(msg_create(86721, 15000 + errno, "Unable to create XDR socket for stdout: %s",
                                     STX_KIND_ERRTEXT, strerror(errno)));
    c->xdr_made = true;
}

void iscsi_destroy_xdr(iscsi_connection *c)
{
    if (!c->xdr_made) return;
    c->xdr_made = false;
    xdr_destroy(&c->xdr_in);
    // The output stream's own flush at destruction finds nothing left: every send flushed.
    xdr_destroy(&c->xdr_out);
}

namespace
{

// The failure of a send: its words in the trace, then thrown.
[[noreturn]] void send_failed(const char *where, errinfo *e)
{
    TRACE(9, "%s: %s.\n", where, e->text);
    errfailure::raise(e);
    abort(); // raise returns only for null
}

} // namespace

void iscsi_msg_send(iscsi_connection *c)
{
    TRACE(1, "Entering: iscsi_msg_send.\n");
    if (c->closed)
        send_failed("iscsi_msg_send(): iscsi_eof(connection) ",
                    msg_create(139253, 55000, "iscsi_msg_send: iSCSI connection is closed\n"));
    iscsi_buffer *r = c->rspBuffer;
    if (!xdr_putbytes(&c->xdr_out, (char *)r->hdr, ISCSI_HDR_LEN))
        send_failed("iscsi_msg_send :xdr_putbytes error",
                    msg_create(139254, 55000, "Error in writing message header: %s.\n", STX_KIND_ERRTEXT,
                               strerror(errno)));
    int32_t padded = (r->used_bytes_length + 3) & ~3;
    if (r->used_bytes_length != 0) {
        int32_t sent = 0;
        while (sent < padded) {
            int32_t piece = padded - sent < ISCSI_SEND_PIECE ? padded - sent : ISCSI_SEND_PIECE;
            TRACE(9, "%s:toWrite:%d.\n", __func__, piece);
            if (!xdr_putbytes(&c->xdr_out, (char *)r->buffer + r->offset + sent, u_int(piece)) ||
                !xdr_control(&c->xdr_out, XDR_FLUSH_REQUEST, nullptr))
                send_failed("iscsi_msg_send :xdr_putbytes",
                            msg_create(139255, 55000, "Error in writing message payload: %s.\n",
                                       STX_KIND_ERRTEXT, strerror(errno)));
            sent += piece;
            TRACE(9, "%s:count:%d.\n", __func__, padded - sent);
            TRACE(9, "%s:bufoffset:%d.\n", __func__, sent);
        }
    } else if (!xdr_control(&c->xdr_out, XDR_FLUSH_REQUEST, nullptr)) {
        send_failed("iscsi_msg_send :xdr_putbytes error",
                    msg_create(139254, 55000, "Error in writing message header: %s.\n", STX_KIND_ERRTEXT,
                               strerror(errno)));
    }
    TRACE(9, "Exiting: iscsi_msg_send.\n");
}

void iscsi_post_failure(int dest, const errfailure &x)
{
    // msg_post takes its errinfo as a mutable one: a copy of the failure's.
    errinfo *e = errfailure::to_errinfo(x, 0);
    msg_post(dest, e);
    err_free(e);
}

namespace
{

// Connections being answered "out of resources" at once; past this they are closed unanswered.
std::atomic<int> refusing{0};
constexpr int ISCSI_MAX_REFUSING = 64;

bool read_all(int sd, uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t got = read(sd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

void refuse_login(int sd)
{
    uint8_t h[ISCSI_HDR_LEN];
    if (read_all(sd, h, sizeof h) && (h[0] & 0x3f) == 0x03 && h[4] == 0) {
        // The request's data is read whole: a socket closed with bytes unread resets the
        // connection, and the answer with it.
        const uint32_t length = uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
        uint8_t data[ISCSI_LOGIN_SEGMENT_LENGTH + 4];
        const uint32_t padded = (length + 3) & ~3u;
        if (padded <= sizeof data && read_all(sd, data, padded)) {
            // Status class 3 (target error), detail 02h: out of resources.
            uint8_t r[ISCSI_HDR_LEN] = {};
            r[0] = 0x23;
            memcpy(r + 8, h + 8, 8);   // ISID and TSIH
            memcpy(r + 16, h + 16, 4); // Initiator Task Tag
            memcpy(r + 28, h + 24, 4); // ExpCmdSN: the request's CmdSN
            memcpy(r + 32, h + 24, 4); // MaxCmdSN
            r[36] = 0x03;
            r[37] = 0x02;
            size_t sent = 0;
            while (sent < sizeof r) {
                const ssize_t n = send(sd, r + sent, sizeof r - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                sent += size_t(n);
            }
            // The initiator closes on the answer; whatever else it sends is read and dropped.
            shutdown(sd, SHUT_WR);
            while (read(sd, data, sizeof data) > 0) {
            }
        }
    }
    close(sd);
    refusing--;
}

} // namespace

void iscsi_refuse_out_of_resources(int sd, int seconds)
{
    if (refusing.fetch_add(1) >= ISCSI_MAX_REFUSING) {
        refusing--;
        close(sd);
        return;
    }
    // No longer than a login may take.
    struct timeval limit = {seconds > 0 ? seconds : 1, 0};
    setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    try {
        std::thread(refuse_login, sd).detach();
    } catch (const std::exception &) {
        close(sd);
        refusing--;
    }
}
