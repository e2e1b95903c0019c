// Fuzz target of the iSCSI target's PDU reader and its handlers: the bytes
// an initiator sends are read by a connection of a target that serves a
// small local VHDX image, as the target reads them (header, parse, data,
// dispatch), answers going nowhere, until the first error.
//
// Input: one flags byte, then the initiator's bytes. Flags bit 0: the target
// has a CHAP name and secret ("fuzz-user", "fuzz-secret-123"), so normal
// sessions log in with CHAP; bit 1: the disk is read-only (-m 1). The CHAP
// challenge is fixed here (identifier 0, bytes 1 to 16), so that a seed's
// answer holds.
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "fuzz/fuzzinput.h"
#include "iscsi/ScsiPacket.h"
#include "iscsi/WriteOverlay.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <fcntl.h>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace vhdxtest;

constexpr uint64_t DISK = 8 * MiB;

bool fixed_challenge(uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        bytes[i] = uint8_t(i);
    return true;
}

// The run's context over one image written once into a folder of its own.
struct Served {
    iscsi_connection target;
    bool ok = false;
    std::string dir, leaf;

    Served()
    {
        const char *tmp = getenv("TMPDIR");
        dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/iscsi_pdu.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) return;
        const std::string folder = dir + "/unit/bbb/set1";
        mkdir((dir + "/unit").c_str(), 0700);
        mkdir((dir + "/unit/bbb").c_str(), 0700);
        mkdir(folder.c_str(), 0700);
        leaf = folder + "/leaf.vhdx";
        MemoryDisk disk(DISK, {{0, 3 * MiB}, {5 * MiB, 1 * MiB}}, 5);
        Guid g;
        CreateGuid(&g);
        VHDxDynamicDiskBuilder b(disk.stream(), VHDX_BLOCK_SIZE, DISK, 2048, g, nullptr);
        std::unique_ptr<BuiltStream> image(b.Build());
        write_image(*image, leaf);
        target.opts.type = ISCSI_SRC_CIFS;
        target.opts.mode = 0;
        target.target_name = "iqn.2027-01.fuzz:BBB";
        target.target_guid = "{01234567-89ab-cdef-0123-456789abcdef}";
        try {
            add_image_file(&target, leaf.c_str());
            bxriscsi_dfa_init(&target, "127.0.0.1", "None", "pw", 1, 0, "cifs", "unit", "", nullptr);
            open_image_handle(&target, leaf.c_str());
            create_image_steam(&target);
            ok = target.image != nullptr;
        } catch (const errfailure &) {
            ok = false;
        }
        target.chap_user = "fuzz-user";
        iscsi_chap_random = fixed_challenge;
        // Wrong CHAP answers are refused at once: the growing delay is of a running target.
        target.closed = 1;
    }

    ~Served()
    {
        release_images(&target);
        if (leaf.empty()) return;
        unlink(leaf.c_str());
        for (const char *sub : {"/unit/bbb/set1", "/unit/bbb", "/unit", ""})
            rmdir((dir + sub).c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Served served;
    kpfuzz::check(served.ok, "the fuzz image is served");
    if (size == 0) return 0;
    iscsi_connection &t = served.target;
    t.chap_secret = (data[0] & 1) != 0 ? "fuzz-secret-123" : "";
    t.open_mode = (data[0] & 2) != 0 ? 1 : 0;
    t.chap_failures.clear();
    // Each input writes over the image afresh.
    delete t.overlay;
    t.overlay = new WriteOverlay(t.image, t.image->GetLength());
    data++, size--;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The initiator's bytes, then the end of its stream.
    std::thread writer([&] {
        size_t at = 0;
        while (at < size) {
            // The reader may stop first: its end is no signal to the fuzzer's process.
            ssize_t n = send(sv[1], data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += size_t(n);
        }
        shutdown(sv[1], SHUT_WR);
    });
    iscsi_connection *c = iscsi_connection_open(&t, sv[0]);
    xdrfd_create(&c->xdr_in, sv[0], XDR_DECODE);
    xdrfd_create(&c->xdr_out, sink, XDR_ENCODE);
    {
        scsiPacket p(c);
        // A failure that ends the connection ends the input; any other exception is a finding.
        try {
            for (int pdus = 0; pdus < 1000; pdus++) {
                p.Reset();
                p.GetHdr();
                p.ProcessHdr();
                p.GetPayload();
                kpfuzz::check(p.Msg()->pblength <= ISCSI_DATA_AREA, "data segment inside the data area");
                p.DispatchMessageHandler();
            }
        } catch (const errfailure &) {
        }
    }
    // The reader may stop before the writer is done: let the writer finish.
    shutdown(sv[0], SHUT_RDWR);
    writer.join();
    xdr_destroy(&c->xdr_in);
    xdr_destroy(&c->xdr_out);
    // A session its login began ends with the input.
    iscsi_session_end(c);
    iscsi_buffer_free(c->reqBuffer);
    iscsi_buffer_free(c->rspBuffer);
    delete c;
    close(sv[0]);
    close(sv[1]);
    close(sink);
    return 0;
}
