// Fuzz target of the iSCSI target's PDU reader: the bytes an initiator
// sends are read by the connection loop (header, parse, data, dispatch)
// as the target reads them, answers going nowhere, until the first error.
#include "fuzz/fuzzinput.h"
#include "iscsi/ScsiPacket.h"
#include "rpc/lib/xdr_fr.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The initiator's bytes, then the end of its stream.
    std::thread writer([&] {
        size_t at = 0;
        while (at < size) {
            ssize_t n = write(sv[1], data + at, size - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        shutdown(sv[1], SHUT_WR);
    });
    iscsi_connection c;
    c.reqBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
    c.rspBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
    xdrfd_create(&c.xdr_in, sv[0], XDR_DECODE);
    xdrfd_create(&c.xdr_out, sink, XDR_ENCODE);
    scsiPacket p(&c);
    for (int pdus = 0; pdus < 1000; pdus++) {
        p.Reset();
        errinfo *e = p.GetHdr();
        if (e == nullptr) e = p.ProcessHdr();
        if (e == nullptr) {
            e = p.GetPayload();
            if (e == nullptr)
                kpfuzz::check(p.Msg()->pblength <= ISCSI_DATA_AREA, "data segment inside the data area");
        }
        if (e == nullptr) e = p.DispatchMessageHandler();
        if (e != nullptr) {
            err_free(e);
            break;
        }
    }
    // The reader may stop before the writer is done: let the writer finish.
    shutdown(sv[0], SHUT_RDWR);
    writer.join();
    xdr_destroy(&c.xdr_in);
    xdr_destroy(&c.xdr_out);
    iscsi_buffer_free(c.reqBuffer);
    iscsi_buffer_free(c.rspBuffer);
    close(sv[0]);
    close(sv[1]);
    close(sink);
    return 0;
}
