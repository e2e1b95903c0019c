// The per-opcode handlers: each makes the first response object of its
// chain, runs the chain into the response buffer and sends the answer.
//
// Thread safety: a handler lives for one PDU on the serving thread.
#pragma once

#include "iscsi/ScsiProcessObj.h"

class CScsiMsgHandler
{
  public:
    CScsiMsgHandler(iscsi_connection *connection, iscsi_msg *msg) : connection(connection), msg(msg) {}
    virtual ~CScsiMsgHandler();
    // Makes the first response object; null or the error.
    virtual errinfo *PreProcess() = 0;
    // After the chain; null or the error.
    virtual errinfo *PostProcess() = 0;
    // Runs the chain; error 139239 when a stage fails.
    errinfo *Process();
    // Sends the response buffer when send_response is 1.
    errinfo *SendResponse();

  protected:
    CScsiProcessObj *chain = nullptr; // first object still to run
    iscsi_connection *connection;     // the context (borrowed)
    iscsi_msg *msg;                   // the request (borrowed)
    int send_response = 1;            // the handler sends at the end
};

// Runs handler (null: nothing) in the fixed order; null or the first error.
errinfo *ProcessMsg(CScsiMsgHandler *handler);

class CNopMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    errinfo *PreProcess() override;
    errinfo *PostProcess() override { return nullptr; }
};

class CLogoutMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    errinfo *PreProcess() override;
    errinfo *PostProcess() override { return nullptr; }
};

class CLoginMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    errinfo *PreProcess() override;
    errinfo *PostProcess() override { return nullptr; }
};

class CTextMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    errinfo *PreProcess() override;
    errinfo *PostProcess() override { return nullptr; }
};

// A SCSI Command: the object of its operation code, or the rejection with sense data.
class CScsiCmdHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    errinfo *PreProcess() override;
    errinfo *PostProcess() override { return nullptr; }

  private:
    iscsi_status_record check_condition; // the status of a rejection
};

class CDataOutMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    errinfo *PreProcess() override;
    errinfo *PostProcess() override { return nullptr; }
};

class CTaskMgmtMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    errinfo *PreProcess() override;
    errinfo *PostProcess() override { return nullptr; }
};
