// The receive side of a connection: the basic header segment, its fields
// by opcode, the data segment, and the handler of the opcode.
#include "iscsi/ScsiPacket.h"

#include "iscsi/CScsiMsgHandler.h"
#include "iscsi/ScsiProcessObj.h"
#include "iscsi/TextKeys.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <memory>
#include <stdlib.h>
#include <string.h>

// The arguments are evaluated only when the level is on, so a call must not carry a side effect
// the code depends on. The do/while form makes the macro one statement, usable in an if without
// braces.
#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

scsiPacket::scsiPacket(iscsi_connection *connection) : connection(connection) {}

// Clears both buffers and msg between PDUs. The per-opcode structs keep their old contents; each
// parser clears its own before filling it, so they are to be read only through the opcode of the
// current PDU.
void scsiPacket::Reset()
{
    iscsi_buffer_reset(connection->reqBuffer);
    iscsi_buffer_reset(connection->rspBuffer);
    msg = iscsi_msg();
}

// Reads the fixed-length header into the request buffer and copies the common fields into msg. The
// raw bytes must stay in the buffer, because the parsers, GetPayload, SendRefusal and InWindow
// read them there again.
void scsiPacket::GetHdr()
{
    TRACE(9, "Entering: GetHdr.\n");
    // A connection's buffers are made when its first PDU comes, of a login's size.
    if (!iscsi_connection_buffers(connection, ISCSI_LOGIN_AREA))
        errfailure::raise(msg_create(153181, 55000, "Unable to allocate the iSCSI PDU buffers.\n"));
    uint8_t *h = connection->reqBuffer->hdr;
    // A failed read, such as the peer closing, leaves by exception, so no half-filled header is
    // ever parsed.
    if (!xdr_getbytes(&connection->xdr_in, (char *)h, ISCSI_HDR_LEN)) {
        TRACE(2, "Finished receiving iSCSI header.");
        errfailure::raise(msg_create(187004, 52000, "Finished receiving iSCSI header."));
    }
    // The low six bits are the opcode. Bit 0x40, the immediate flag, is dropped here: a first byte
    // of 0x43 gives opcode 0x03. Code that needs the flag takes it from the raw header.
    msg.hdr.opcode = h[0] & 0x3f;
    memcpy(msg.hdr.opcodeSpecificHeader, h + 1, 3);
    msg.hdr.totalAHSLength = h[4];
    // Kept as three raw bytes; GetPayload computes the number from the buffer itself.
    memcpy(msg.hdr.dataLength, h + 5, 3);
    TRACE(9, "%s():_msg->hdr.opcode: %c.\n", __func__, msg.hdr.opcode);
    TRACE(9, "%s():_msg->hdr.totalAHSLength: %c.\n", __func__, msg.hdr.totalAHSLength);
    TRACE(9, "Exiting: GetHdr.\n");
}

// Like the other parsers, this clears its member, fills it from fixed header offsets and points
// msg.request at it. The pointer leads into this object, so its target is overwritten by the next
// PDU of the same kind.
void scsiPacket::ProcessNopOutRequest()
{
    const uint8_t *h = connection->reqBuffer->hdr;
    nop_out = iscsi_nop_out();
    nop_out.InitiatorTaskTag = iscsi_get32(h + 16);
    nop_out.TargetTransferTag = iscsi_get32(h + 20);
    nop_out.CmdSN = iscsi_get32(h + 24);
    nop_out.ExpStatSN = iscsi_get32(h + 28);
    msg.request = &nop_out;
    TRACE(9, "%s():nop_out.CmdSN: %u.\n", __func__, nop_out.CmdSN);
}

void scsiPacket::ProcessScsiCmdRequest()
{
    const uint8_t *h = connection->reqBuffer->hdr;
    scsi_cmd_req = iscsi_scsi_cmd_req();
    // The LUN field is eight bytes from offset 8; only its second byte is taken, which is where
    // the simple addressing form keeps a LUN below 256.
    scsi_cmd_req.LUN = h[9];
    scsi_cmd_req.InitiatorTaskTag = iscsi_get32(h + 16);
    scsi_cmd_req.ExpectedDataTransferLength = iscsi_get32(h + 20);
    scsi_cmd_req.CmdSN = iscsi_get32(h + 24);
    scsi_cmd_req.ExpStatSN = iscsi_get32(h + 28);
    // All 16 bytes are copied whatever the length of the SCSI command; a shorter one leaves the
    // rest as padding.
    memcpy(scsi_cmd_req.CDB, h + 32, 16);
    msg.request = &scsi_cmd_req;
    TRACE(9, "%s():scsi_cmd_req.ExpectedDataTransferLength: %d.\n", __func__,
          (int)scsi_cmd_req.ExpectedDataTransferLength);
}

// The CmdSN stored here is used again after the handler has run: LoginAnswered starts the command
// numbering of the session from it.
void scsiPacket::GeProcessLoginRequesttHdr()
{
    const uint8_t *h = connection->reqBuffer->hdr;
    login_req = iscsi_login_req();
    // Joins six bytes, most significant first, into one 48-bit number: 00 02 3d 00 00 01 becomes
    // 0x00023d000001.
    for (int i = 8; i < 14; i++)
        login_req.ISID = login_req.ISID << 8 | h[i];
    login_req.TSIH = iscsi_get16(h + 14);
    login_req.InitiatorTaskTag = iscsi_get32(h + 16);
    login_req.CID = iscsi_get16(h + 20);
    login_req.CmdSN = iscsi_get32(h + 24);
    login_req.ExpStatSN = iscsi_get32(h + 28);
    msg.request = &login_req;
    TRACE(9, "ProcessLoginRequest():login_req.CmdSN: %u.\n", login_req.CmdSN);
}

void scsiPacket::ProcessTextRequest()
{
    const uint8_t *h = connection->reqBuffer->hdr;
    text_req = iscsi_text_req();
    text_req.InitiatorTaskTag = iscsi_get32(h + 16);
    text_req.TargetTransferTag = iscsi_get32(h + 20);
    text_req.CmdSN = iscsi_get32(h + 24);
    text_req.ExpStatSN = iscsi_get32(h + 28);
    msg.request = &text_req;
    TRACE(9, "%s():text_req.CmdSN: %u.\n", __func__, text_req.CmdSN);
}

// A Data-Out has no CmdSN, so none is read, and InWindow lets it pass without a window check.
void scsiPacket::ProcessScsiDataOutRequest()
{
    const uint8_t *h = connection->reqBuffer->hdr;
    scsi_dataout_req = iscsi_scsi_dataout_req();
    scsi_dataout_req.InitiatorTaskTag = iscsi_get32(h + 16);
    scsi_dataout_req.TargetTransferTag = iscsi_get32(h + 20);
    scsi_dataout_req.ExpStatSN = iscsi_get32(h + 28);
    scsi_dataout_req.DataSN = iscsi_get32(h + 36);
    scsi_dataout_req.BufOffset = iscsi_get32(h + 40);
    msg.request = &scsi_dataout_req;
    TRACE(9, "%s():scsi_dataout_req.BufOffset: %u.\n", __func__, scsi_dataout_req.BufOffset);
}

void scsiPacket::ProcessLogoutRequest()
{
    const uint8_t *h = connection->reqBuffer->hdr;
    logout_req = iscsi_logout_req();
    logout_req.InitiatorTaskTag = iscsi_get32(h + 16);
    logout_req.CID = iscsi_get16(h + 20);
    logout_req.CmdSN = iscsi_get32(h + 24);
    logout_req.ExpStatSN = iscsi_get32(h + 28);
    msg.request = &logout_req;
    TRACE(9, "%s():logout_req.CmdSN: %u.\n", __func__, logout_req.CmdSN);
}

void scsiPacket::ProcessTaskMgmtRequest()
{
    const uint8_t *h = connection->reqBuffer->hdr;
    task_mgmt_req = iscsi_task_mgmt_req();
    // The top bit of this byte is a flag and not part of the function code, hence the mask: 0x81
    // gives function 1.
    task_mgmt_req.Function = h[1] & 0x7f;
    task_mgmt_req.LunZero = true;
    // LunZero starts true and survives only if all eight bytes of the LUN field are zero; one
    // nonzero byte makes it false for good.
    for (int i = 8; i < 16; i++)
        task_mgmt_req.LunZero = task_mgmt_req.LunZero && h[i] == 0;
    task_mgmt_req.InitiatorTaskTag = iscsi_get32(h + 16);
    task_mgmt_req.ReferencedTaskTag = iscsi_get32(h + 20);
    task_mgmt_req.CmdSN = iscsi_get32(h + 24);
    task_mgmt_req.ExpStatSN = iscsi_get32(h + 28);
    task_mgmt_req.RefCmdSN = iscsi_get32(h + 32);
    // Read from the raw byte, since msg.hdr.opcode has already lost this bit.
    task_mgmt_req.Immediate = (h[0] & 0x40) != 0;
    msg.request = &task_mgmt_req;
    TRACE(9, "%s():task_mgmt_req.Function: %d.\n", __func__, int(task_mgmt_req.Function));
}

// Picks the parser by opcode, so GetHdr must have filled the request buffer. It has to run before
// DispatchMessageHandler, whose checks read the parsed structs.
void scsiPacket::ProcessHdr()
{
    TRACE(9, "Entering: ProcessHdr.\n");
    switch (connection->reqBuffer->hdr[0] & 0x3f) {
    case 0x00:
        ProcessNopOutRequest();
        TRACE(9, "Exiting: ProcessHdr: ProcessNopOutRequest.\n");
        return;
    case 0x01:
        ProcessScsiCmdRequest();
        TRACE(9, "Exiting: ProcessHdr: ProcessScsiCmdRequest.\n");
        return;
    case 0x02:
        ProcessTaskMgmtRequest();
        TRACE(9, "Exiting: ProcessHdr: ProcessTaskMgmtRequest.\n");
        return;
    case 0x03:
        GeProcessLoginRequesttHdr();
        TRACE(9, "Exiting: ProcessHdr: ProcessLoginRequest.\n");
        return;
    case 0x04:
        ProcessTextRequest();
        TRACE(9, "Exiting: ProcessHdr: ProcessTextRequest.\n");
        return;
    case 0x05:
        ProcessScsiDataOutRequest();
        TRACE(9, "Exiting: ProcessHdr: ProcessScsiDataOutRequest.\n");
        return;
    case 0x06:
        ProcessLogoutRequest();
        TRACE(9, "Exiting: ProcessHdr: ProcessLogoutRequest.\n");
        return;
    default: {
        // The refusal goes out before the raise, because the exception leaves this function and
        // nothing after it would be sent.
        SendRefusal(ISCSI_REJECT_COMMAND_NOT_SUPPORTED);
        errinfo *e = msg_create(139241, 55000, "Unknown iscsi request obtained\n");
        TRACE(9, "Exiting Hotfix ProcessHdr():error: %s.\n", e->text);
        errfailure::raise(e);
    }
    }
}

void scsiPacket::GetPayload()
{
    TRACE(9, "Entering: GetPayload.\n");
    iscsi_buffer *r = connection->reqBuffer;
    // No additional header segment is ever parsed: its bytes would be taken for the data segment.
    if (r->hdr[4] != 0)
        errfailure::raise(msg_create(153182, 55000,
                                     "Additional header segments of %d words are not supported.\n",
                                     STX_KIND_INT, inttostr(r->hdr[4])));
    // A 24-bit length, most significant byte first: 00 01 05 is 261 bytes, padded to 264 on the
    // wire. The largest value, 0xffffff, can be rounded up in 32 bits without overflow.
    uint32_t length = uint32_t(r->hdr[5]) << 16 | uint32_t(r->hdr[6]) << 8 | r->hdr[7];
    uint32_t padded = (length + 3) & ~3u;
    // The data area is the limit of what an initiator may send in one PDU.
    if (padded > uint32_t(r->len)) {
        // Refused before a byte of the data is read, so the read below cannot run past the buffer.
        SendRefusal(ISCSI_REJECT_PROTOCOL_ERROR);
        errfailure::raise(msg_create(
            153183, 55000, "The data segment of %d bytes exceeds the %d bytes of the request buffer.\n",
            STX_KIND_INT, inttostr(int(length)), STX_KIND_INT, inttostr(r->len)));
    }
    // No more than the target declared it takes (8192 bytes until it has declared a value).
    const uint32_t limit =
        connection->conn.declared_segment && (connection->conn.phase == ISCSI_PHASE_NORMAL ||
                                              connection->conn.phase == ISCSI_PHASE_DISCOVERY)
            ? uint32_t(CSPLoginPayload::MAX_RECV_DATA_SEGMENT_LENGTH)
            : ISCSI_LOGIN_SEGMENT_LENGTH;
    // Compares the length without padding, and a segment of exactly the limit passes. Before and
    // during a login the login limit holds, even if a value has been declared.
    if (length > limit) {
        SendRefusal(ISCSI_REJECT_PROTOCOL_ERROR);
        errfailure::raise(
            msg_create(153194, 55000, "The data segment of %d bytes exceeds the %d bytes the target takes.\n",
                       STX_KIND_INT, inttostr(int(length)), STX_KIND_INT, inttostr(int(limit))));
    }
    // The pad bytes are read too, or the next header would start up to three bytes early. With a
    // length of zero there is nothing on the wire, so the read is skipped.
    if (length != 0 && !xdr_getbytes(&connection->xdr_in, (char *)r->buffer, padded)) {
        errinfo *e = msg_create(139242, 55000, "Error in reading message payload: %s.\n", STX_KIND_ERRTEXT,
                                strerror(errno));
        TRACE(9, "%s:xdr_getbytes Exit with error %s. \n", __func__, e->text);
        errfailure::raise(e);
    }
    // The recorded length leaves out the padding, so handlers and the text parser never see pad
    // bytes as data.
    r->used_bytes_length = int32_t(length);
    // Points into the request buffer without a copy, so the data is good only until that buffer is
    // reset or refilled.
    msg.data = r->buffer;
    msg.pblength = int32_t(length);
    TRACE(9, "Exiting: GetPayload.\n");
}

namespace
{

// Returns string literals that complete the sentence in RefuseOutOfPhase; any phase without a case
// of its own reads as full feature.
const char *phase_name(int phase)
{
    switch (phase) {
    case ISCSI_PHASE_FREE:
        return "before any login";
    case ISCSI_PHASE_LOGIN:
        return "during the login";
    case ISCSI_PHASE_DISCOVERY:
        return "in a discovery session";
    default:
        return "in the full feature phase";
    }
}

// Whether a Text Request asks for the targets (the one text request of a discovery session).
bool asks_send_targets(const iscsi_msg &msg)
{
    // Needs the payload, so GetPayload must have run. The key must carry a value: an empty one
    // counts as not asking.
    TextKeyTable keys;
    ParseTextKeys(keys, msg.data, uint32_t(msg.pblength));
    return !GetTextValue(keys, "SendTargets").empty();
}

} // namespace

// Builds the answer in the response buffer from the refused header and the current phase,
// overwriting what was there. It does not raise, so each caller must do that itself. During a
// login the reason is not used, as a Login Response has a status instead.
void scsiPacket::SendRefusal(uint8_t reason)
{
    iscsi_buffer *r = connection->rspBuffer;
    const uint8_t *req = connection->reqBuffer->hdr;
    memset(r->hdr, 0, sizeof r->hdr);
    r->offset = 0;
    if (connection->conn.phase == ISCSI_PHASE_LOGIN) {
        // A login in progress is answered by a Login Response: "invalid during login".
        r->hdr[0] = 0x23;
        // Echoes the ISID and TSIH, then the initiator task tag, so the initiator can match the
        // answer to its login.
        memcpy(r->hdr + 8, req + 8, 8);
        memcpy(r->hdr + 16, req + 16, 4);
        r->hdr[36] = 0x02;
        r->hdr[37] = 0x0b;
        r->used_bytes_length = 0;
    } else {
        // A Reject carries the refused PDU's header as its data.
        r->hdr[0] = 0x3f;
        r->hdr[1] = 0x80;
        r->hdr[2] = reason;
        iscsi_put24(r->hdr + 5, ISCSI_HDR_LEN);
        // The all-ones tag is the reserved value: a Reject belongs to no task.
        iscsi_put32(r->hdr + 16, 0xffffffffu);
        iscsi_put32(r->hdr + 24, connection->stat_sn);
        // The window announced here, from next to next + ISCSI_CMD_WINDOW with both ends included,
        // is the same range InWindow accepts. Change one and the other must follow.
        iscsi_put_cmd_window(r->hdr, connection->conn.cmd_sn_next,
                             connection->conn.cmd_sn_next + ISCSI_CMD_WINDOW);
        memcpy(r->buffer, req, ISCSI_HDR_LEN);
        r->used_bytes_length = ISCSI_HDR_LEN;
    }
    try {
        iscsi_msg_send(connection);
    } catch (const errfailure &) {
        // The refusal is best effort: the error the caller throws ends the connection anyway.
    }
}

void scsiPacket::RefuseOutOfPhase()
{
    // Taken before the send, so the message names the phase in which the PDU came.
    const int phase = connection->conn.phase;
    SendRefusal(ISCSI_REJECT_PROTOCOL_ERROR);
    errfailure::raise(msg_create(153191, 55000, "An iSCSI PDU with opcode %d came %s; the connection ends.\n",
                                 STX_KIND_INT, inttostr(msg.hdr.opcode), STX_KIND_TEXT, phase_name(phase)));
    // DispatchMessageHandler goes straight on after this call, so returning from here would let
    // the refused PDU be served.
    abort(); // raise returns only for null
}

// Decides by phase and opcode alone, apart from the discovery cases, which also need the parsed
// NOP-Out and the payload. It must be called before ping_out is cleared, or the answer to a ping
// would be refused in a discovery session.
bool scsiPacket::Admitted() const
{
    switch (connection->conn.phase) {
    case ISCSI_PHASE_FREE:
    case ISCSI_PHASE_LOGIN:
        return msg.hdr.opcode == 0x03;
    case ISCSI_PHASE_DISCOVERY:
        // Besides, the answer to the target's own ping.
        return msg.hdr.opcode == 0x06 || (msg.hdr.opcode == 0x04 && asks_send_targets(msg)) ||
               (msg.hdr.opcode == 0x00 && connection->conn.ping_out &&
                nop_out.TargetTransferTag == connection->conn.ping_tag);
    // Everything but a login is admitted, so a second login on a logged-in connection is refused.
    // Unknown opcodes were already stopped in ProcessHdr.
    default:
        return msg.hdr.opcode != 0x03;
    }
}

// Moves the phase on by reading the Login Response the handler left in the response buffer, so it
// must run before that buffer is used again.
void scsiPacket::LoginAnswered()
{
    const uint8_t *h = connection->rspBuffer->hdr;
    iscsi_conn_state &conn = connection->conn;
    // A nonzero status class is a refusal: the phase stays as it was and the caller ends the
    // connection.
    if (h[36] != 0) return;
    // Transit to the full feature phase with a success: the login has completed.
    if ((h[1] & 0x80) != 0 && (h[1] & 0x03) == 0x03) {
        // For example, a flags byte of 0x87 has the transit bit and next stage 3, so the login is
        // complete; 0x81 only moves to stage 1 and takes the other branch.
        conn.phase = conn.discovery ? ISCSI_PHASE_DISCOVERY : ISCSI_PHASE_NORMAL;
        if (conn.discovery)
            connection->logins_at_discovery = connection->target->normal_logins;
        else
            connection->target->normal_logins++;
        // The login does not use up its CmdSN: the first command carries the same.
        conn.cmd_sn_next = login_req.CmdSN;
    } else {
        // More login steps are to come. This also takes a fresh connection out of the free phase,
        // after which SendRefusal answers with a Login Response instead of a Reject.
        conn.phase = ISCSI_PHASE_LOGIN;
    }
}

// Not a pure test: accepting a command that is not immediate also advances cmd_sn_next. Call it
// once for each PDU, as a second call would find the same CmdSN behind the window and reject it.
bool scsiPacket::InWindow()
{
    uint32_t cmdSN = 0;
    switch (msg.hdr.opcode) {
    case 0x00:
        cmdSN = nop_out.CmdSN;
        break;
    case 0x01:
        cmdSN = scsi_cmd_req.CmdSN;
        break;
    case 0x02:
        cmdSN = task_mgmt_req.CmdSN;
        break;
    case 0x04:
        cmdSN = text_req.CmdSN;
        break;
    case 0x06:
        cmdSN = logout_req.CmdSN;
        break;
    default:
        return true; // no command: a Data-Out, or a login
    }
    // An immediate command is delivered at once and uses up no CmdSN.
    if ((connection->reqBuffer->hdr[0] & 0x40) != 0) return true;
    uint32_t &next = connection->conn.cmd_sn_next;
    // With next at 0xfffffffe, a CmdSN of 1 is 3 ahead despite the wrap, while 0xfffffffd gives
    // 0xffffffff and is dropped as old.
    const uint32_t ahead = cmdSN - next; // serial arithmetic: a CmdSN below next wraps far ahead
    if (ahead > ISCSI_CMD_WINDOW) return false;
    // A command accepted from further ahead moves the window past the numbers it skipped, so those
    // are dropped if they come later.
    next = cmdSN + 1;
    return true;
}

// Runs after the header and payload are in. A normal return means the connection goes on; its end,
// including a regular logout, is signalled by an exception.
void scsiPacket::DispatchMessageHandler()
{
    TRACE(9, "Entering: DispatchMessageHandler.\n");
    // Nothing but a login is served before the login of a session has completed.
    if (!Admitted()) RefuseOutOfPhase();
    // A command outside [ExpCmdSN, MaxCmdSN] is dropped without an answer.
    if (connection->conn.phase == ISCSI_PHASE_NORMAL && !InWindow()) {
        // Only the full feature phase gets here; the CmdSN of login and discovery PDUs is not
        // checked.
        TRACE(3, "A command outside the command window was dropped.\n");
        return;
    }
    std::unique_ptr<CScsiMsgHandler> handler;
    bool logout = false;
    // Any PDU shows the initiator is there.
    const bool pinged = connection->conn.ping_out;
    // Cleared only after the old value is saved, because the NOP-Out case still has to know
    // whether a ping was outstanding.
    connection->conn.ping_out = false;
    switch (msg.hdr.opcode) {
    case 0x00:
        // The answer to the target's ping is not answered.
        if (nop_out.TargetTransferTag != 0xffffffffu) {
            // A tag that fits no ping is only traced; either way the NOP-Out ends here, without a
            // handler or an answer.
            if (!pinged || nop_out.TargetTransferTag != connection->conn.ping_tag)
                TRACE(3, "A NOP-Out answered no ping of this connection.\n");
            return;
        }
        TRACE(9, "Creating object : DispatchMessageHandler: CNopMsgHandler.\n");
        handler = std::make_unique<CNopMsgHandler>(connection, &msg);
        break;
    case 0x06:
        TRACE(9, "Creating object : DispatchMessageHandler: CLogoutMsgHandler.\n");
        logout_count++;
        // Only the logout of a normal session ends the target; a discovery session's leaves it listening.
        if (connection->conn.phase == ISCSI_PHASE_NORMAL && !connection->opts.serveOn)
            connection->keep_serving = 0;
        handler = std::make_unique<CLogoutMsgHandler>(connection, &msg);
        // Only noted for now: the handler must first run and answer the logout before the
        // connection is ended below.
        logout = true;
        break;
    case 0x01:
        handler = std::make_unique<CScsiCmdHandler>(connection, &msg);
        break;
    case 0x03:
        handler = std::make_unique<CLoginMsgHandler>(connection, &msg);
        break;
    case 0x04:
        text_seen = 1;
        handler = std::make_unique<CTextMsgHandler>(connection, &msg);
        break;
    case 0x05:
        handler = std::make_unique<CDataOutMsgHandler>(connection, &msg);
        break;
    case 0x02:
        handler = std::make_unique<CTaskMgmtMsgHandler>(connection, &msg);
        break;
    default:
        // ProcessHdr has already raised for such an opcode; this branch keeps a null handler from
        // reaching ProcessMsg.
        errfailure::raise(msg_create(139243, 55000, "Unknown ISCSI message obtained \n"));
        return; // raise returns only for null
    }
    try {
        // The handler is only lent; the unique_ptr frees it on return and also when an exception
        // passes through.
        ProcessMsg(handler.get());
    } catch (const errfailure &x) {
        TRACE(1, "%s():ProcessMsg(msgHandler):error: %s.\n", __func__, x.what());
        throw;
    }
    if (msg.hdr.opcode == 0x03) {
        // Comes before the status check and the new buffers, since both the phase change and that
        // check rely on the response header still being in place. The two status bytes are
        // reported as one number: class 0x02 with detail 0x0b gives 523.
        LoginAnswered();
        // A refused login ends its connection: a new try needs a new connection.
        if (connection->rspBuffer->hdr[36] != 0)
            errfailure::raise(msg_create(
                153192, 55000, "An iSCSI login was refused (status %d); the connection ends.\n", STX_KIND_INT,
                inttostr(connection->rspBuffer->hdr[36] << 8 | connection->rspBuffer->hdr[37])));
        // Logged in, the connection takes PDUs of the size it negotiated.
        if (connection->logged_in && !iscsi_connection_buffers(connection, ISCSI_DATA_AREA))
            errfailure::raise(msg_create(153181, 55000, "Unable to allocate the iSCSI PDU buffers.\n"));
    }
    if (logout) {
        // A discovery logout, or one with serveOn set, does not clear keep_serving itself, so this
        // step then depends on the value it already had.
        if (connection->keep_serving == 0) iscsi_session_logged_out(connection);
        msg_print(187005, 51000, MSG_DEST_LOG, "Session logged out.\n");
        // The session is over: nothing more is served on this connection.
        errfailure::raise(msg_create(153193, 51000, "The session logged out.\n"));
    }
}
