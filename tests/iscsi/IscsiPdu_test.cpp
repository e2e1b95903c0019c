// The PDU layer over a socket pair: what a send puts on the wire, the
// receive steps and their refusals, and the sequence numbers of the
// response stages.
#include "iscsi/CScsiMsgHandler.h"
#include "iscsi/ScsiPacket.h"
#include "tests/iscsi/targetfixture.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using iscsitest::failure_of;

// A context whose accepted socket is one end of a socket pair.
struct Wire {
    iscsi_connection c;
    int peer = -1;
    Wire()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        c.sock = sv[0];
        peer = sv[1];
        c.reqBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
        c.rspBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
        iscsi_create_xdr(&c);
    }
    ~Wire()
    {
        iscsi_destroy_xdr(&c);
        iscsi_buffer_free(c.reqBuffer);
        iscsi_buffer_free(c.rspBuffer);
        if (c.sock >= 0) close(c.sock);
        if (peer >= 0) close(peer);
    }
    // Everything the target wrote so far.
    std::vector<uint8_t> drain()
    {
        shutdown(c.sock, SHUT_WR);
        std::vector<uint8_t> out;
        uint8_t b[65536];
        ssize_t n;
        while ((n = read(peer, b, sizeof b)) > 0)
            out.insert(out.end(), b, b + n);
        return out;
    }
    void put(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
};

std::vector<uint8_t> header(uint8_t opcode, uint32_t dlen, uint32_t cmdSN, uint8_t ahs = 0)
{
    std::vector<uint8_t> h(48, 0);
    h[0] = opcode;
    h[1] = 0x80;
    h[4] = ahs;
    iscsi_put24(&h[5], dlen);
    iscsi_put32(&h[16], 0x11223344);
    iscsi_put32(&h[24], cmdSN);
    return h;
}

TEST(IscsiSend, DataSegmentsArePaddedAndPutInPieces)
{
    struct row {
        int32_t used;
        size_t wire;
    };
    for (row r :
         {row{5, 48 + 8}, row{0, 48}, row{200000, 48 + 200000}, row{ISCSI_DATA_AREA, 48 + ISCSI_DATA_AREA}}) {
        SCOPED_TRACE(r.used);
        Wire w;
        iscsi_buffer_reset(w.c.rspBuffer);
        w.c.rspBuffer->hdr[0] = 0x20;
        for (int32_t i = 0; i < r.used; i++)
            w.c.rspBuffer->buffer[i] = uint8_t(i * 7 + 1);
        w.c.rspBuffer->used_bytes_length = r.used;
        // A big data segment would fill the socket pair: read while it is sent.
        std::vector<uint8_t> got;
        std::thread reader([&] {
            uint8_t b[65536];
            ssize_t n;
            while (got.size() < r.wire && (n = read(w.peer, b, sizeof b)) > 0)
                got.insert(got.end(), b, b + n);
        });
        EXPECT_EQ(failure_of([&] { iscsi_msg_send(&w.c); }), "");
        reader.join();
        ASSERT_EQ(got.size(), r.wire);
        EXPECT_EQ(got[0], 0x20);
        for (int32_t i = 0; i < r.used; i++)
            if (got[48 + size_t(i)] != uint8_t(i * 7 + 1)) FAIL() << "byte " << i;
        for (size_t i = 48 + size_t(r.used); i < r.wire; i++)
            EXPECT_EQ(got[i], 0);
    }
}

TEST(IscsiSend, AClosedConnectionSendsNothing)
{
    Wire w;
    w.c.closed = 1;
    EXPECT_EQ(failure_of([&] { iscsi_msg_send(&w.c); }), "iscsi_msg_send: iSCSI connection is closed\n");
    EXPECT_TRUE(w.drain().empty());
}

TEST(IscsiReceive, HeadersAndDataSegmentsAreReadAsAnnounced)
{
    Wire w;
    scsiPacket p(&w.c);
    // DataSegmentLength 1 reads 4 bytes and reports 1.
    std::vector<uint8_t> pdu = header(0x40, 1, 9);
    pdu.insert(pdu.end(), {0xab, 0, 0, 0});
    std::vector<uint8_t> next = header(0x06, 0, 10);
    pdu.insert(pdu.end(), next.begin(), next.end());
    ASSERT_NO_FATAL_FAILURE(w.put(pdu));
    p.Reset();
    ASSERT_EQ(failure_of([&] { p.GetHdr(); }), "");
    EXPECT_EQ(p.Msg()->hdr.opcode, 0x00);
    ASSERT_EQ(failure_of([&] { p.ProcessHdr(); }), "");
    EXPECT_EQ(p.nop_out.CmdSN, 9u);
    EXPECT_EQ(p.nop_out.InitiatorTaskTag, 0x11223344u);
    ASSERT_EQ(failure_of([&] { p.GetPayload(); }), "");
    EXPECT_EQ(p.Msg()->pblength, 1);
    EXPECT_EQ(p.Msg()->data[0], 0xab);
    // The next header follows the padding.
    p.Reset();
    ASSERT_EQ(failure_of([&] { p.GetHdr(); }), "");
    EXPECT_EQ(p.Msg()->hdr.opcode, 0x06);
    ASSERT_EQ(failure_of([&] { p.ProcessHdr(); }), "");
    EXPECT_EQ(p.logout_req.CmdSN, 10u);
    // The end of the stream ends the loop.
    shutdown(w.peer, SHUT_WR);
    p.Reset();
    EXPECT_EQ(failure_of([&] { p.GetHdr(); }), "Finished receiving iSCSI header.");
}

TEST(IscsiReceive, PdusThatCannotBeReadAreRefused)
{
    struct row {
        const char *name;
        std::vector<uint8_t> pdu;
        int step; // 1 ProcessHdr, 2 GetPayload
        const char *error;
    };
    const std::vector<row> rows = {
        {"SNACK", header(0x10, 0, 1), 1, "Unknown iscsi request obtained\n"},
        {"vendor code", header(0x1c, 0, 1), 1, "Unknown iscsi request obtained\n"},
        {"additional header segment", header(0x00, 0, 1, 1), 2, "Additional header segments"},
        {"data segment past the data area", header(0x00, ISCSI_DATA_AREA + 1, 1), 2, "exceeds"},
        {"largest 24-bit length", header(0x00, 0xffffff, 1), 2, "exceeds"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Wire w;
        scsiPacket p(&w.c);
        ASSERT_NO_FATAL_FAILURE(w.put(r.pdu));
        p.Reset();
        ASSERT_EQ(failure_of([&] { p.GetHdr(); }), "");
        std::string e = failure_of([&] { p.ProcessHdr(); });
        if (r.step == 2) {
            ASSERT_EQ(e, "");
            e = failure_of([&] { p.GetPayload(); });
        }
        ASSERT_NE(e, "");
        EXPECT_NE(e.find(r.error), std::string::npos) << e;
    }
    // The target takes what it declared it takes: 8192 bytes until its own
    // MaxRecvDataSegmentLength went out, 65536 in the full feature phase after it.
    struct taken {
        const char *name;
        int phase;
        bool declared;
        int32_t length;
        bool accepted;
    };
    for (const taken &t : {taken{"login, 8192", ISCSI_PHASE_LOGIN, false, 8192, true},
                           taken{"login, 8196", ISCSI_PHASE_LOGIN, false, 8196, false},
                           taken{"declared, 65536", ISCSI_PHASE_NORMAL, true, 65536, true},
                           taken{"declared, 65537", ISCSI_PHASE_NORMAL, true, 65537, false},
                           taken{"never declared, 8196", ISCSI_PHASE_NORMAL, false, 8196, false}}) {
        SCOPED_TRACE(t.name);
        Wire w;
        w.c.conn.phase = t.phase;
        w.c.conn.declared_segment = t.declared;
        scsiPacket p(&w.c);
        // A refused PDU's data is never read: its header alone is sent.
        std::vector<uint8_t> pdu = header(0x00, uint32_t(t.length), 1);
        if (t.accepted) pdu.resize(48 + size_t((t.length + 3) & ~3), 0x5a);
        std::thread writer([&] { w.put(pdu); });
        p.Reset();
        ASSERT_EQ(failure_of([&] { p.GetHdr(); }), "");
        ASSERT_EQ(failure_of([&] { p.ProcessHdr(); }), "");
        std::string e = failure_of([&] { p.GetPayload(); });
        if (!t.accepted) {
            // Refused with a Reject (a Login Response during the login) before any data is read.
            ASSERT_NE(e, "");
            EXPECT_NE(e.find("exceeds"), std::string::npos) << e;
            std::vector<uint8_t> seen(48);
            ASSERT_EQ(read(w.peer, seen.data(), 48), 48);
            EXPECT_EQ(seen[0], t.phase == ISCSI_PHASE_LOGIN ? 0x23 : 0x3f);
            if (t.phase == ISCSI_PHASE_LOGIN)
                EXPECT_EQ(seen[36] << 8 | seen[37], 0x020b);
            else
                EXPECT_EQ(seen[2], ISCSI_REJECT_PROTOCOL_ERROR);
        } else {
            EXPECT_EQ(e, "");
            EXPECT_EQ(p.Msg()->pblength, t.length);
        }
        writer.join();
    }
}

// Runs the stage chain from first into the response buffer, as a handler does.
void run_chain(CScsiProcessObj *first)
{
    while (first != nullptr) {
        ASSERT_TRUE(first->Fill());
        CScsiProcessObj *next = first->NextStage();
        delete first;
        first = next;
    }
}

TEST(IscsiResponses, SequenceNumbersFollowTheRequests)
{
    iscsi_connection c;
    c.rspBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
    c.stat_sn = 40;
    iscsi_msg msg;
    iscsi_scsi_cmd_req cmd{};
    msg.request = &cmd;
    msg.hdr.opcode = 0x01;
    uint8_t *h = c.rspBuffer->hdr;

    // Two commands with CmdSN 7 and 8: StatSN n and n + 1, ExpCmdSN 8 and 9, MaxCmdSN 72 and 73.
    for (uint32_t sn : {7u, 8u}) {
        iscsi_buffer_reset(c.rspBuffer);
        cmd.CmdSN = sn;
        cmd.InitiatorTaskTag = 100 + sn;
        ASSERT_NO_FATAL_FAILURE(run_chain(new CSPScsiRespBody(&c, &msg, nullptr)));
        EXPECT_EQ(h[0], 0x21);
        EXPECT_EQ(iscsi_get32(h + 16), 100 + sn);
        EXPECT_EQ(iscsi_get32(h + 24), 40 + sn - 7);
        EXPECT_EQ(iscsi_get32(h + 28), sn + 1);
        EXPECT_EQ(iscsi_get32(h + 32), sn + 65);
    }
    // An R2T shows StatSN without advancing it.
    iscsi_buffer_reset(c.rspBuffer);
    cmd.CmdSN = 10;
    iscsi_status_record r2t;
    r2t.word2 = uint64_t(8192) << 32 | 4096;
    r2t.word3 = uint64_t(0x77) << 32 | 3;
    ASSERT_NO_FATAL_FAILURE(run_chain(new CSPScsiR2TBody(&c, &msg, &r2t)));
    EXPECT_EQ(h[0], 0x31);
    EXPECT_EQ(iscsi_get32(h + 24), 42u);
    EXPECT_EQ(iscsi_get32(h + 20), 0x77u);
    EXPECT_EQ(iscsi_get32(h + 36), 3u);
    EXPECT_EQ(iscsi_get32(h + 40), 4096u);
    EXPECT_EQ(iscsi_get32(h + 44), 8192u);
    EXPECT_EQ(c.stat_sn, 42u);
    // A Data-Out after the command with CmdSN 10 reports 11 and 75.
    iscsi_scsi_dataout_req out{};
    iscsi_msg dmsg;
    dmsg.request = &out;
    dmsg.hdr.opcode = 0x05;
    iscsi_buffer_reset(c.rspBuffer);
    ASSERT_NO_FATAL_FAILURE(run_chain(new CSPScsiRespBody(&c, &dmsg, nullptr)));
    EXPECT_EQ(iscsi_get32(h + 24), 42u);
    EXPECT_EQ(iscsi_get32(h + 28), 11u);
    EXPECT_EQ(iscsi_get32(h + 32), 75u);
    // A Logout with CmdSN 5: ExpCmdSN 5, MaxCmdSN 69, and ExpCmdSN kept.
    iscsi_logout_req lo{};
    lo.CmdSN = 5;
    iscsi_msg lmsg;
    lmsg.request = &lo;
    lmsg.hdr.opcode = 0x06;
    iscsi_buffer_reset(c.rspBuffer);
    ASSERT_NO_FATAL_FAILURE(run_chain(new CSPLogoutPayload(&c, &lmsg, nullptr)));
    EXPECT_EQ(h[0], 0x26);
    EXPECT_EQ(iscsi_get32(h + 24), 43u);
    EXPECT_EQ(iscsi_get32(h + 28), 5u);
    EXPECT_EQ(iscsi_get32(h + 32), 69u);
    EXPECT_EQ(c.exp_cmd_sn, 11u);
    iscsi_buffer_free(c.rspBuffer);
}

TEST(IscsiResponses, DataInIsCutToTheAllocationLengthOrShowsItsResidual)
{
    struct row {
        uint16_t allocation;
        uint32_t length, residual;
        uint8_t flags;
        uint32_t expected = 0xffff; // Expected Data Transfer Length
    };
    // An allocation length beyond the Expected Data Transfer Length: no more than that goes,
    // the rest is an overflow.
    for (row r :
         {row{36, 36, 0, 0x81}, row{255, 96, 159, 0x83}, row{96, 96, 0, 0x81}, row{255, 64, 32, 0x85, 64}}) {
        SCOPED_TRACE(r.allocation);
        iscsi_connection c;
        c.rspBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
        c.stat_sn = 9;
        iscsi_scsi_cmd_req cmd{};
        cmd.CDB[0] = 0x12;
        cmd.CDB[3] = uint8_t(r.allocation >> 8);
        cmd.CDB[4] = uint8_t(r.allocation);
        cmd.ExpectedDataTransferLength = r.expected;
        cmd.CmdSN = 30;
        cmd.InitiatorTaskTag = 77;
        iscsi_msg msg;
        msg.request = &cmd;
        msg.hdr.opcode = 0x01;
        c.rspBuffer->used_bytes_length = 96;
        ASSERT_NO_FATAL_FAILURE(run_chain(new CSPScsiDataInBody(&c, &msg, nullptr)));
        const uint8_t *h = c.rspBuffer->hdr;
        EXPECT_EQ(h[0], 0x25);
        EXPECT_EQ(h[1], r.flags);
        EXPECT_EQ(uint32_t(h[5] << 16 | h[6] << 8 | h[7]), r.length);
        EXPECT_EQ(c.rspBuffer->used_bytes_length, int32_t(r.length));
        EXPECT_EQ(iscsi_get32(h + 44), r.residual);
        EXPECT_EQ(iscsi_get32(h + 16), 77u);
        EXPECT_EQ(iscsi_get32(h + 20), 0xffffffffu);
        EXPECT_EQ(iscsi_get32(h + 24), 9u);
        EXPECT_EQ(iscsi_get32(h + 28), 31u);
        EXPECT_EQ(iscsi_get32(h + 32), 95u);
        EXPECT_EQ(c.stat_sn, 10u);
        EXPECT_EQ(c.exp_cmd_sn, 31u);
        iscsi_buffer_free(c.rspBuffer);
    }
    // The allocation length by operation code.
    iscsi_scsi_cmd_req cmd{};
    cmd.ExpectedDataTransferLength = 32;
    cmd.CDB[0] = 0x1a;
    cmd.CDB[4] = 192;
    EXPECT_EQ(iscsi_allocation_length(&cmd), 192u);
    cmd.CDB[0] = 0xa0;
    cmd.CDB[6] = 0, cmd.CDB[7] = 0, cmd.CDB[8] = 0x10, cmd.CDB[9] = 0x00;
    EXPECT_EQ(iscsi_allocation_length(&cmd), 4096u);
    cmd.CDB[0] = 0x25;
    EXPECT_EQ(iscsi_allocation_length(&cmd), 32u);
    cmd.CDB[0] = 0x9e;
    EXPECT_EQ(iscsi_allocation_length(&cmd), 32u);
}

TEST(IscsiResponses, TextAndLoginResponses)
{
    iscsi_connection c;
    c.rspBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
    c.stat_sn = 4;
    const uint8_t *h = c.rspBuffer->hdr;
    // A Text Response carries zero sequence numbers and leaves StatSN.
    iscsi_text_req text{};
    text.InitiatorTaskTag = 5;
    text.TargetTransferTag = 0xffffffff;
    text.CmdSN = 12;
    iscsi_msg tmsg;
    tmsg.request = &text;
    tmsg.hdr.opcode = 0x04;
    c.rspBuffer->used_bytes_length = 20;
    ASSERT_NO_FATAL_FAILURE(run_chain(new CSPTextBody(&c, &tmsg, nullptr)));
    EXPECT_EQ(h[0], 0x24);
    EXPECT_EQ(h[1], 0x80);
    EXPECT_EQ(h[7], 20);
    EXPECT_EQ(iscsi_get32(h + 16), 5u);
    EXPECT_EQ(iscsi_get32(h + 20), 0xffffffffu);
    EXPECT_EQ(iscsi_get32(h + 24), 0u);
    EXPECT_EQ(iscsi_get32(h + 28), 0u);
    EXPECT_EQ(iscsi_get32(h + 32), 0u);
    EXPECT_EQ(c.stat_sn, 4u);
    // A Login Response: ISID, TSIH, stages copied, StatSN shown for class 0 only but always counted.
    for (uint8_t statusClass : {uint8_t(0), uint8_t(2)}) {
        SCOPED_TRACE(int(statusClass));
        iscsi_buffer_reset(c.rspBuffer);
        iscsi_login_req login{};
        login.ISID = 0x400001370000ull;
        login.InitiatorTaskTag = 8;
        login.CmdSN = 1;
        iscsi_msg lmsg;
        lmsg.request = &login;
        lmsg.hdr.opcode = 0x03;
        lmsg.hdr.opcodeSpecificHeader[0] = 0x87; // T, CSG 1, NSG 3
        lmsg.hdr.opcodeSpecificHeader[1] = 0x00;
        iscsi_status_record st;
        st.word1 = statusClass;
        const uint32_t before = c.stat_sn;
        ASSERT_NO_FATAL_FAILURE(run_chain(new CSPLoginBody(&c, &lmsg, &st)));
        EXPECT_EQ(h[0], 0x23);
        EXPECT_EQ(h[1], 0x87);
        EXPECT_EQ(h[8], 0x40);
        EXPECT_EQ(h[10], 0x01);
        EXPECT_EQ(h[11], 0x37);
        // The final response of a new session carries the TSIH the target gave it; a refusal
        // repeats the request's (0).
        EXPECT_EQ(iscsi_get16(h + 14), statusClass == 0 ? 1 : 0);
        if (statusClass == 0) {
            EXPECT_EQ(c.sessions.count(1), 1u);
        }
        EXPECT_EQ(iscsi_get32(h + 24), statusClass == 0 ? before : 0u);
        // The login's CmdSN is the first command's: ExpCmdSN stays at it.
        EXPECT_EQ(iscsi_get32(h + 28), 1u);
        EXPECT_EQ(iscsi_get32(h + 32), 65u);
        EXPECT_EQ(h[36], statusClass);
        EXPECT_EQ(c.stat_sn, before + 1);
    }
    iscsi_buffer_free(c.rspBuffer);
}

// A stage that fails.
struct Failing : CScsiProcessObj {
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override { return false; }
};

struct FailingHandler : CScsiMsgHandler {
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override { chain = new Failing(connection, msg, nullptr); }
    void PostProcess() override {}
};

TEST(IscsiHandlers, ANopOutIsOneSendAndAFailedStageSendsNothing)
{
    Wire w;
    iscsi_msg msg;
    iscsi_nop_out nop{};
    nop.CmdSN = 3;
    msg.request = &nop;
    uint8_t ping[3] = {1, 2, 3};
    msg.data = ping;
    msg.pblength = 3;
    iscsi_buffer_reset(w.c.rspBuffer);
    CNopMsgHandler nh(&w.c, &msg);
    EXPECT_EQ(failure_of([&] { ProcessMsg(&nh); }), "");
    FailingHandler fh(&w.c, &msg);
    EXPECT_EQ(failure_of([&] { ProcessMsg(&fh); }), "Failed to create iscsi Response\n");
    EXPECT_EQ(failure_of([] { ProcessMsg(nullptr); }), "");
    std::vector<uint8_t> got = w.drain();
    ASSERT_EQ(got.size(), 48u + 4u);
    EXPECT_EQ(got[0], 0x20);
    EXPECT_EQ(iscsi_get32(&got[28]), 4u);
    EXPECT_EQ(got[48], 1);
    EXPECT_EQ(got[50], 3);
    EXPECT_EQ(got[51], 0);
}

} // namespace
