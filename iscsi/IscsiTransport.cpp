// The PDU buffers and the socket streams of a connection, and the send of
// the response PDU: the header, then the padded data segment in pieces of
// at most 64 KiB, each flushed.
#include "iscsi/IscsiTarget.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <new>
#include <stdlib.h>
#include <string.h>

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
    free(b->buffer);
    delete b;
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

errinfo *iscsi_create_xdr(iscsi_connection *c)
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
        return msg_create(86721, 15000 + errno, "Unable to create XDR socket for stdout: %s",
                          STX_KIND_ERRTEXT, strerror(errno));
    c->xdr_made = true;
    return nullptr;
}

void iscsi_destroy_xdr(iscsi_connection *c)
{
    if (!c->xdr_made) return;
    c->xdr_made = false;
    xdr_destroy(&c->xdr_in);
    // The output stream's own flush at destruction finds nothing left: every send flushed.
    xdr_destroy(&c->xdr_out);
}

errinfo *iscsi_msg_send(iscsi_connection *c)
{
    TRACE(1, "Entering: iscsi_msg_send.\n");
    if (c->closed) {
        errinfo *e = msg_create(139253, 55000, "iscsi_msg_send: iSCSI connection is closed\n");
        TRACE(9, "%s(): iscsi_eof(connection) : %s.\n", __func__, e->text);
        return e;
    }
    iscsi_buffer *r = c->rspBuffer;
    if (!xdr_putbytes(&c->xdr_out, (char *)r->hdr, ISCSI_HDR_LEN)) {
        errinfo *e = msg_create(139254, 55000, "Error in writing message header: %s.\n", STX_KIND_ERRTEXT,
                                strerror(errno));
        TRACE(9, "iscsi_msg_send :xdr_putbytes error: %s.\n", e->text);
        return e;
    }
    int32_t padded = (r->used_bytes_length + 3) & ~3;
    if (r->used_bytes_length != 0) {
        int32_t sent = 0;
        while (sent < padded) {
            int32_t piece = padded - sent < ISCSI_SEND_PIECE ? padded - sent : ISCSI_SEND_PIECE;
            TRACE(9, "%s:toWrite:%d.\n", __func__, piece);
            if (!xdr_putbytes(&c->xdr_out, (char *)r->buffer + r->offset + sent, u_int(piece)) ||
                !xdr_control(&c->xdr_out, XDR_FLUSH_REQUEST, nullptr)) {
                errinfo *e = msg_create(139255, 55000, "Error in writing message payload: %s.\n",
                                        STX_KIND_ERRTEXT, strerror(errno));
                TRACE(9, "iscsi_msg_send :xdr_putbytes: %s.\n", e->text);
                return e;
            }
            sent += piece;
            TRACE(9, "%s:count:%d.\n", __func__, padded - sent);
            TRACE(9, "%s:bufoffset:%d.\n", __func__, sent);
        }
    } else if (!xdr_control(&c->xdr_out, XDR_FLUSH_REQUEST, nullptr)) {
        errinfo *e = msg_create(139254, 55000, "Error in writing message header: %s.\n", STX_KIND_ERRTEXT,
                                strerror(errno));
        TRACE(9, "iscsi_msg_send :xdr_putbytes error: %s.\n", e->text);
        return e;
    }
    TRACE(9, "Exiting: iscsi_msg_send.\n");
    return nullptr;
}
