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
    // Makes the first response object; throws errfailure on failure.
    virtual void PreProcess() = 0;
    // After the chain; throws errfailure on failure.
    virtual void PostProcess() = 0;
    // Runs the chain; throws errfailure 139239 when a stage fails.
    void Process();
    // Sends the response buffer when send_response is 1; throws errfailure when the send fails.
    void SendResponse();

  protected:
    CScsiProcessObj *chain = nullptr; // first object still to run
    iscsi_connection *connection;     // the context (borrowed)
    iscsi_msg *msg;                   // the request (borrowed)
    int send_response = 1;            // the handler sends at the end
};

// Runs handler (null: nothing) in the fixed order; the first failure is thrown as errfailure.
void ProcessMsg(CScsiMsgHandler *handler);

class CNopMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override;
    void PostProcess() override {}
};

class CLogoutMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override;
    void PostProcess() override {}
};

class CLoginMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override;
    void PostProcess() override {}
};

class CTextMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override;
    void PostProcess() override {}
};

// A SCSI Command: the object of its operation code, or the rejection with sense data.
class CScsiCmdHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override;
    void PostProcess() override {}

  private:
    iscsi_status_record check_condition; // the status of a rejection
};

class CDataOutMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override;
    void PostProcess() override {}
};

class CTaskMgmtMsgHandler : public CScsiMsgHandler
{
  public:
    using CScsiMsgHandler::CScsiMsgHandler;
    void PreProcess() override;
    void PostProcess() override {}
};
