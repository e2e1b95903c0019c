// The received PDU: its header fields by opcode, its data segment, and the
// steps of the per-connection loop (header, parse, data, dispatch).
//
// Thread safety: one packet per connection, used by the serving thread only.
#pragma once

#include "iscsi/IscsiTarget.h"

#include <stdint.h>

struct iscsi_hdr_fields {
    uint8_t opcode = 0;                   // byte 0, low 6 bits
    uint8_t opcodeSpecificHeader[3] = {}; // bytes 1 to 3
    uint8_t totalAHSLength = 0;           // byte 4
    uint8_t dataLength[3] = {};           // bytes 5 to 7
};

struct iscsi_login_req {
    uint64_t ISID;
    uint16_t TSIH;
    uint32_t InitiatorTaskTag;
    uint16_t CID;
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};
struct iscsi_logout_req {
    uint32_t InitiatorTaskTag;
    uint16_t CID;
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};
struct iscsi_text_req {
    uint32_t InitiatorTaskTag;
    uint32_t TargetTransferTag;
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};
struct iscsi_nop_out {
    uint32_t InitiatorTaskTag;
    uint32_t TargetTransferTag;
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};
struct iscsi_scsi_cmd_req {
    uint64_t LUN;
    uint32_t InitiatorTaskTag;
    uint32_t ExpectedDataTransferLength;
    uint32_t CmdSN;
    uint32_t ExpStatSN;
    uint8_t CDB[16];
};
struct iscsi_task_mgmt_req {
    uint8_t Function; // byte 1 without the F bit
    bool LunZero;     // bytes 8 to 15 name LUN 0, the one logical unit
    uint32_t InitiatorTaskTag;
    uint32_t ReferencedTaskTag;
    uint32_t CmdSN;
    uint32_t ExpStatSN;
    uint32_t RefCmdSN;
    bool Immediate;
};
struct iscsi_scsi_dataout_req {
    uint32_t InitiatorTaskTag;
    uint32_t TargetTransferTag;
    uint32_t ExpStatSN;
    uint32_t DataSN;
    uint32_t BufOffset;
};

// The PDU being handled.
struct iscsi_msg {
    iscsi_hdr_fields hdr;    // bytes 0 to 7
    void *request = nullptr; // the record of this opcode
    uint8_t *data = nullptr; // the data segment (the request data area)
    int32_t pblength = 0;    // data segment bytes without padding
    bool no_answer = false;  // a Data-Out within its burst: the initiator waits for nothing
};

// Big-endian field access of PDU bytes.
inline uint32_t iscsi_get32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t iscsi_get16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline void iscsi_put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline void iscsi_put24(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v);
}

// The data segment length in force before the target declared its own.
constexpr uint32_t ISCSI_LOGIN_SEGMENT_LENGTH = 8192;

// Reject reasons.
constexpr uint8_t ISCSI_REJECT_COMMAND_NOT_SUPPORTED = 0x05;
constexpr uint8_t ISCSI_REJECT_PROTOCOL_ERROR = 0x04;

class scsiPacket
{
  public:
    // Prepares the packet for connection (whose buffers must exist).
    explicit scsiPacket(iscsi_connection *connection);

    // Resets both buffers and the message.
    void Reset();
    // Each step throws errfailure for what ends the connection: its code and text say why.
    // Reads the 48-byte header (the end of the stream, 187004, ends the loop).
    void GetHdr();
    // Parses the header by opcode (an opcode not served is refused).
    void ProcessHdr();
    // Reads the padded data segment (one that would not fit, or additional headers, are refused).
    void GetPayload();
    // Runs the handler of the opcode (a logout, 153193, and a refused login end the connection too).
    void DispatchMessageHandler();

    iscsi_msg *Msg() { return &msg; }
    int LogoutCount() const { return logout_count; }
    int TextSeen() const { return text_seen; }

    iscsi_login_req login_req{};
    iscsi_logout_req logout_req{};
    iscsi_text_req text_req{};
    iscsi_nop_out nop_out{};
    iscsi_scsi_cmd_req scsi_cmd_req{};
    iscsi_scsi_dataout_req scsi_dataout_req{};
    iscsi_task_mgmt_req task_mgmt_req{};

  private:
    // Whether the connection's phase admits this PDU.
    bool Admitted() const;
    // Answers a PDU the phase does not admit (a Reject, or during a login a Login Response
    // "invalid during login"); throws the errfailure that ends the connection.
    [[noreturn]] void RefuseOutOfPhase();
    // Puts a Reject with reason (or the login's refusal) on the wire; a failed send is let go.
    void SendRefusal(uint8_t reason);
    // The connection's phase after the Login Response in the response buffer.
    void LoginAnswered();
    // Whether a command's CmdSN lies in the window [ExpCmdSN, ExpCmdSN + 64]; one that does
    // moves ExpCmdSN past it.
    bool InWindow();

    void ProcessNopOutRequest();
    void ProcessScsiCmdRequest();
    void GeProcessLoginRequesttHdr();
    void ProcessTextRequest();
    void ProcessScsiDataOutRequest();
    void ProcessLogoutRequest();
    void ProcessTaskMgmtRequest();

    iscsi_connection *connection; // the context (borrowed)
    iscsi_msg msg;                // the PDU being handled
    int logout_count = 0;         // logout requests on this connection
    int text_seen = 0;            // 1 once a text request came
};
