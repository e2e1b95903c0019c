// The response stages: payloads fill the data segment, bodies the header
// from byte 8 on with the sequence numbers, headers bytes 0 to 7.
#include "iscsi/ScsiProcessObj.h"

#include <algorithm>
#include <stdint.h>
#include <string.h>

namespace
{

// CmdSN of the request being answered (0 for one that carries none).
uint32_t request_cmd_sn(const iscsi_msg *msg)
{
    switch (msg->hdr.opcode) {
    case 0x00:
        return static_cast<const iscsi_nop_out *>(msg->request)->CmdSN;
    case 0x01:
        return static_cast<const iscsi_scsi_cmd_req *>(msg->request)->CmdSN;
    case 0x03:
        return static_cast<const iscsi_login_req *>(msg->request)->CmdSN;
    case 0x04:
        return static_cast<const iscsi_text_req *>(msg->request)->CmdSN;
    case 0x06:
        return static_cast<const iscsi_logout_req *>(msg->request)->CmdSN;
    default:
        return 0;
    }
}

// Initiator Task Tag of the request.
uint32_t request_itt(const iscsi_msg *msg)
{
    switch (msg->hdr.opcode) {
    case 0x00:
        return static_cast<const iscsi_nop_out *>(msg->request)->InitiatorTaskTag;
    case 0x01:
        return static_cast<const iscsi_scsi_cmd_req *>(msg->request)->InitiatorTaskTag;
    case 0x03:
        return static_cast<const iscsi_login_req *>(msg->request)->InitiatorTaskTag;
    case 0x04:
        return static_cast<const iscsi_text_req *>(msg->request)->InitiatorTaskTag;
    case 0x05:
        return static_cast<const iscsi_scsi_dataout_req *>(msg->request)->InitiatorTaskTag;
    case 0x06:
        return static_cast<const iscsi_logout_req *>(msg->request)->InitiatorTaskTag;
    default:
        return 0;
    }
}

// The common window for a SCSI Response or an R2T: a Data-Out uses the saved ExpCmdSN.
void command_window(iscsi_connection *c, const iscsi_msg *msg, uint8_t *hdr)
{
    if (msg->hdr.opcode == 0x05) {
        iscsi_put_cmd_window(hdr, c->exp_cmd_sn, c->exp_cmd_sn + 64);
    } else {
        uint32_t cmd = request_cmd_sn(msg);
        iscsi_put_cmd_window(hdr, cmd + 1, cmd + 65);
        c->exp_cmd_sn = cmd + 1;
    }
}

} // namespace

CScsiProcessObj::CScsiProcessObj(iscsi_connection *connection, iscsi_msg *msg,
                                 const iscsi_status_record *status)
    : connection(connection), msg(msg)
{
    if (status != nullptr) this->status = *status;
}

void iscsi_put_cmd_window(uint8_t *hdr, uint32_t expCmdSN, uint32_t maxCmdSN)
{
    iscsi_put32(hdr + 28, expCmdSN);
    iscsi_put32(hdr + 32, maxCmdSN);
}

bool CSPNopInPayload::Fill()
{
    iscsi_buffer *r = connection->rspBuffer;
    int32_t n = msg->pblength;
    if (n < 0 || n > r->len) return false;
    if (n > 0) memcpy(r->buffer, msg->data, size_t(n));
    r->used_bytes_length = n;
    return true;
}

CScsiProcessObj *CSPNopInPayload::NextStage()
{
    return new CSPNopInBody(connection, msg, &status);
}

bool CSPNopInBody::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    const iscsi_nop_out *req = static_cast<const iscsi_nop_out *>(msg->request);
    iscsi_put32(h + 16, req->InitiatorTaskTag);
    iscsi_put32(h + 20, 0xffffffffu);
    iscsi_put32(h + 24, connection->stat_sn++);
    iscsi_put_cmd_window(h, req->CmdSN + 1, req->CmdSN + 65);
    return true;
}

CScsiProcessObj *CSPNopInBody::NextStage()
{
    return new CSPNopInHdr(connection, msg, &status);
}

bool CSPNopInHdr::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    h[0] = 0x20;
    h[1] = 0x80;
    iscsi_put24(h + 5, uint32_t(msg->pblength));
    return true;
}

CScsiProcessObj *CSPLogoutPayload::NextStage()
{
    return new CSPLogoutBody(connection, msg, &status);
}

bool CSPLogoutBody::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    const iscsi_logout_req *req = static_cast<const iscsi_logout_req *>(msg->request);
    iscsi_put32(h + 16, req->InitiatorTaskTag);
    iscsi_put32(h + 24, connection->stat_sn++);
    iscsi_put_cmd_window(h, req->CmdSN, req->CmdSN + 64);
    return true;
}

CScsiProcessObj *CSPLogoutBody::NextStage()
{
    return new CSPLogoutHdr(connection, msg, &status);
}

bool CSPLogoutHdr::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    h[0] = 0x26;
    h[1] = 0x80;
    h[2] = 0x00;
    iscsi_put24(h + 5, 0);
    return true;
}

bool CSPTaskMgmtPayload::Fill()
{
    const iscsi_task_mgmt_req *req = static_cast<const iscsi_task_mgmt_req *>(msg->request);
    uint8_t response = FUNCTION_COMPLETE;
    switch (req->Function) {
    case 1: { // ABORT TASK
        std::lock_guard<std::mutex> hold(connection->tasks_lock);
        auto &pending = connection->pending_writes;
        bool found = false;
        for (auto it = pending.begin(); it != pending.end();)
            if (it->second.itt == req->ReferencedTaskTag) {
                it = pending.erase(it);
                found = true;
            } else {
                ++it;
            }
        // A task that is not here has ended, or never came: it does not exist. (An initiator
        // told "complete" takes a command already answered, a WRITE, as not carried out.)
        if (!found) response = TASK_DOES_NOT_EXIST;
        if (!req->LunZero) response = LUN_DOES_NOT_EXIST;
        break;
    }
    case 2: // ABORT TASK SET: this session's tasks alone
        if (!req->LunZero) {
            response = LUN_DOES_NOT_EXIST;
            break;
        }
        iscsi_clear_tasks(connection, false, ASC_NONE);
        break;
    case 4: // CLEAR TASK SET
    case 5: // LOGICAL UNIT RESET
        if (!req->LunZero) {
            response = LUN_DOES_NOT_EXIST;
            break;
        }
        // One task set for every session: the other sessions' tasks end too.
        iscsi_clear_tasks(connection, true,
                          req->Function == 4 ? ASC_COMMANDS_CLEARED_BY_ANOTHER_INITIATOR : ASC_NONE);
        if (req->Function == 5) iscsi_note_reset(connection, ASC_BUS_DEVICE_RESET_OCCURRED);
        break;
    case 6: // TARGET WARM RESET
        iscsi_clear_tasks(connection, true, ASC_NONE);
        iscsi_note_reset(connection, ASC_RESET_OCCURRED);
        break;
    default: // CLEAR ACA (no ACA is ever established), TARGET COLD RESET, TASK REASSIGN and the rest
        response = FUNCTION_NOT_SUPPORTED;
        break;
    }
    iscsi_buffer *r = connection->rspBuffer;
    uint8_t *h = r->hdr;
    r->used_bytes_length = 0;
    h[0] = 0x22;
    h[1] = 0x80;
    h[2] = response;
    iscsi_put32(h + 16, req->InitiatorTaskTag);
    iscsi_put32(h + 24, connection->stat_sn++);
    // The session's window: an immediate request used up no CmdSN.
    iscsi_put_cmd_window(h, connection->conn.cmd_sn_next, connection->conn.cmd_sn_next + ISCSI_CMD_WINDOW);
    return true;
}

bool CSPScsiRespBody::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    iscsi_put32(h + 16, request_itt(msg));
    iscsi_put32(h + 24, connection->stat_sn++);
    command_window(connection, msg, h);
    return true;
}

CScsiProcessObj *CSPScsiRespBody::NextStage()
{
    return new CSPScsiRespHdr(connection, msg, &status);
}

bool CSPScsiRespHdr::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    h[0] = 0x21;
    h[1] = uint8_t(0x80 | status.residual_flags);
    h[2] = 0x00;
    h[3] = uint8_t(status.word1);
    iscsi_put24(h + 5, uint32_t(connection->rspBuffer->used_bytes_length));
    iscsi_put32(h + 44, status.residual);
    return true;
}

void iscsi_set_residual(iscsi_status_record &status, uint64_t cdbBytes, uint32_t expected)
{
    status.residual = 0;
    status.residual_flags = 0;
    if (expected > cdbBytes) {
        status.residual = uint32_t(expected - cdbBytes);
        status.residual_flags = 0x02;
    } else if (expected < cdbBytes) {
        status.residual = uint32_t(std::min<uint64_t>(cdbBytes - expected, UINT32_MAX));
        status.residual_flags = 0x04;
    }
}

bool CSPScsiR2TBody::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    iscsi_put32(h + 16, request_itt(msg));
    iscsi_put32(h + 20, uint32_t(status.word3 >> 32));
    // An R2T shows StatSN without using it up: the SCSI Response that follows carries the same.
    iscsi_put32(h + 24, connection->stat_sn);
    command_window(connection, msg, h);
    iscsi_put32(h + 36, uint32_t(status.word3));
    iscsi_put32(h + 40, uint32_t(status.word2));
    iscsi_put32(h + 44, uint32_t(status.word2 >> 32));
    return true;
}

CScsiProcessObj *CSPScsiR2TBody::NextStage()
{
    return new CSPScsiR2THdr(connection, msg, &status);
}

bool CSPScsiR2THdr::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    h[0] = 0x31;
    h[1] = 0x80;
    iscsi_put24(h + 5, 0);
    return true;
}

uint32_t iscsi_allocation_length(const iscsi_scsi_cmd_req *cmd)
{
    const uint8_t *cdb = cmd->CDB;
    switch (cdb[0]) {
    case 0x12:
        return uint32_t(cdb[3]) << 8 | cdb[4];
    case 0x1a:
        return cdb[4];
    case 0x5a:
        return uint32_t(cdb[7]) << 8 | cdb[8];
    case 0xa0:
    case 0xa3:
        return iscsi_get32(cdb + 6);
    default:
        return cmd->ExpectedDataTransferLength;
    }
}

bool CSPScsiDataInBody::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    const iscsi_scsi_cmd_req *cmd = static_cast<const iscsi_scsi_cmd_req *>(msg->request);
    iscsi_put32(h + 16, cmd->InitiatorTaskTag);
    iscsi_put32(h + 20, 0xffffffffu);
    if (!read.active || read.status_bearing)
        iscsi_put32(h + 24, connection->stat_sn++);
    else
        iscsi_put32(h + 24, 0);
    iscsi_put_cmd_window(h, cmd->CmdSN + 1, cmd->CmdSN + 65);
    connection->exp_cmd_sn = cmd->CmdSN + 1;
    if (read.active) {
        iscsi_put32(h + 36, read.data_sn);
        iscsi_put32(h + 40, read.buffer_offset);
    }
    return true;
}

CScsiProcessObj *CSPScsiDataInBody::NextStage()
{
    return new CSPScsiDataInHdr(connection, msg, &status);
}

bool CSPScsiDataInHdr::Fill()
{
    iscsi_buffer *r = connection->rspBuffer;
    uint8_t *h = r->hdr;
    const iscsi_scsi_cmd_req *cmd = static_cast<const iscsi_scsi_cmd_req *>(msg->request);
    if (read.active) {
        h[0] = 0x25;
        h[1] = read.status_bearing ? uint8_t(0x81 | read.residual_flags) : 0x00;
        h[3] = read.status_bearing ? uint8_t(status.word1) : 0;
        iscsi_put24(h + 5, uint32_t(r->used_bytes_length));
        iscsi_put32(h + 44, read.status_bearing ? read.residual : 0);
        return true;
    }
    const uint32_t allocation = iscsi_allocation_length(cmd);
    uint32_t length = uint32_t(r->used_bytes_length);
    uint8_t flags = 0x80 | 0x01;
    uint32_t residual = 0;
    // The residual comes from the length before the cut.
    if (length < allocation) {
        residual = allocation - length;
        flags |= 0x02;
    }
    if (length > allocation) {
        length = allocation;
        r->used_bytes_length = int32_t(length);
    }
    // Never more than the initiator expects (an allocation length beyond its Expected Data
    // Transfer Length): the rest is an overflow.
    if (length > cmd->ExpectedDataTransferLength) {
        residual = length - cmd->ExpectedDataTransferLength;
        flags = uint8_t((flags & ~0x02) | 0x04);
        length = cmd->ExpectedDataTransferLength;
        r->used_bytes_length = int32_t(length);
    }
    // Nothing to send (an allocation length of 0): a SCSI Response, as initiators drop a
    // Data-In without data and would wait for the command for ever.
    if (length == 0) {
        h[0] = 0x21;
        h[1] = uint8_t(0x80 | (flags & 0x06));
        h[3] = uint8_t(status.word1);
        iscsi_put24(h + 5, 0);
        iscsi_put32(h + 20, 0);
        iscsi_put32(h + 36, 0);
        iscsi_put32(h + 40, 0);
        iscsi_put32(h + 44, residual);
        return true;
    }
    h[0] = 0x25;
    h[1] = flags;
    h[3] = uint8_t(status.word1);
    iscsi_put24(h + 5, length);
    iscsi_put32(h + 44, residual);
    return true;
}

bool CSPTextBody::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    const iscsi_text_req *req = static_cast<const iscsi_text_req *>(msg->request);
    iscsi_put32(h + 16, req->InitiatorTaskTag);
    iscsi_put32(h + 20, req->TargetTransferTag);
    return true;
}

CScsiProcessObj *CSPTextBody::NextStage()
{
    return new CSPTextHdr(connection, msg, &status);
}

bool CSPTextHdr::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    h[0] = 0x24;
    h[1] = 0x80;
    iscsi_put24(h + 5, uint32_t(connection->rspBuffer->used_bytes_length));
    return true;
}

bool CSPLoginBody::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    const iscsi_login_req *req = static_cast<const iscsi_login_req *>(msg->request);
    for (int i = 0; i < 6; i++)
        h[8 + i] = uint8_t(req->ISID >> (40 - 8 * i));
    const uint8_t statusClass = uint8_t(status.word1);
    // A new session's TSIH goes out in its final Login Response alone; the others repeat the request's.
    const uint8_t flags = msg->hdr.opcodeSpecificHeader[0];
    // (The response transits only when the initiator asks it to, T set, and the stage does not
    // stay: its NSG is the request's.)
    const bool final = statusClass == 0 && (status.word1 & ISCSI_LOGIN_STAY) == 0 && (flags & 0x83) == 0x83;
    const uint16_t tsih = final && req->TSIH == 0 ? iscsi_session_begin(connection) : req->TSIH;
    // Logged in before the initiator learns it: a connection it opens next never takes this
    // one's place in a full table.
    if (final) connection->logged_in = true;
    h[14] = uint8_t(tsih >> 8);
    h[15] = uint8_t(tsih);
    iscsi_put32(h + 16, req->InitiatorTaskTag);
    iscsi_put32(h + 24, statusClass == 0 ? connection->stat_sn : 0);
    connection->stat_sn++;
    // A login does not use up its CmdSN: the first command of the session carries the same
    // one, which an initiator holds back while ExpCmdSN is past it.
    iscsi_put_cmd_window(h, req->CmdSN, req->CmdSN + 64);
    h[36] = statusClass;
    h[37] = uint8_t(status.word1 >> 8); // status detail (authentication failure 01h)
    return true;
}

CScsiProcessObj *CSPLoginBody::NextStage()
{
    return new CSPLoginHdr(connection, msg, &status);
}

bool CSPLoginHdr::Fill()
{
    uint8_t *h = connection->rspBuffer->hdr;
    h[0] = 0x23;
    // Transit, with the request's current and next stages, when the initiator asks for it; Continue
    // clear. A request without T, or one while CHAP is exchanged, stays in its stage (T and NSG
    // clear): a response never transits where its request did not.
    if ((status.word1 & ISCSI_LOGIN_STAY) != 0 || (msg->hdr.opcodeSpecificHeader[0] & 0x80) == 0)
        h[1] = uint8_t(msg->hdr.opcodeSpecificHeader[0] & 0x0c);
    else
        h[1] = uint8_t(0x80 | (msg->hdr.opcodeSpecificHeader[0] & 0x0f));
    h[2] = 0x00;
    h[3] = msg->hdr.opcodeSpecificHeader[1];
    iscsi_put24(h + 5, uint32_t(connection->rspBuffer->used_bytes_length));
    return true;
}
