// The chain of response objects that builds every answer in the response
// buffer: a first stage (the payload) fills the data segment, its body the
// header from byte 8 on, its header bytes 0 to 7 last; then the handler sends.
//
// Thread safety: objects live for one request on the serving thread.
#pragma once

#include "iscsi/ScsiPacket.h"

// Three words handed from a first stage to its body and on to its header.
struct iscsi_status_record {
    uint64_t word1 = 0; // first byte: SCSI status or login status class
    uint64_t word2 = 0; // R2T buffer offset (low 32), desired length (high 32)
    uint64_t word3 = 0; // R2TSN (low 32), target transfer tag (high 32)
};

class CScsiProcessObj
{
  public:
    CScsiProcessObj(iscsi_connection *connection, iscsi_msg *msg, const iscsi_status_record *status);
    virtual ~CScsiProcessObj() = default;
    // Writes this stage's part into the response buffer; false on failure.
    virtual bool Fill() = 0;
    // The following stage (new), or null at the end.
    virtual CScsiProcessObj *NextStage() { return nullptr; }

  protected:
    iscsi_connection *connection; // the context (borrowed)
    iscsi_msg *msg;               // the request (borrowed)
    iscsi_status_record status;   // own copy, zero when given none
};

// ExpCmdSN and MaxCmdSN for a request carrying cmdSN, with the common window of 64.
void iscsi_put_cmd_window(uint8_t *hdr, uint32_t expCmdSN, uint32_t maxCmdSN);

class CSPNopInPayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    // Echoes the NOP-Out's data segment.
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPNopInBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPNopInHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPLogoutPayload : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    // Writes nothing.
    bool Fill() override { return true; }
    CScsiProcessObj *NextStage() override;
};

class CSPLogoutBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPLogoutHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPScsiRespBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPScsiRespHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPScsiR2TBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPScsiR2THdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

// The allocation length of a command answered with parameter data (INQUIRY,
// MODE SENSE(6), READ CAPACITY(10), SERVICE ACTION IN(16), REPORT LUNS), or
// the Expected Data Transfer Length for any other.
uint32_t iscsi_allocation_length(const iscsi_scsi_cmd_req *cmd);

class CSPScsiDataInBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

// The one status-bearing Data-In of a command's parameter data: the length
// cut to the allocation length, the residual of a shorter one with U set.
class CSPScsiDataInHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPTextBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPTextHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};

class CSPLoginBody : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
    CScsiProcessObj *NextStage() override;
};

class CSPLoginHdr : public CScsiProcessObj
{
  public:
    using CScsiProcessObj::CScsiProcessObj;
    bool Fill() override;
};
