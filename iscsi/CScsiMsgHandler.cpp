// The handlers' fixed order: make the first response object, run the chain
// into the response buffer, then send it.
#include "iscsi/CScsiMsgHandler.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/errfailure.h"

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

CScsiMsgHandler::~CScsiMsgHandler()
{
    // Only the stage that failed is left: its successors were never made.
    delete chain;
}

void CScsiMsgHandler::Process()
{
    while (chain != nullptr) {
        if (!chain->Fill()) errfailure::raise(msg_create(139239, 55000, "Failed to create iscsi Response\n"));
        CScsiProcessObj *next = chain->NextStage();
        delete chain;
        chain = next;
    }
}

void CScsiMsgHandler::SendResponse()
{
    if (send_response == 1 && !msg->no_answer) iscsi_msg_send(connection);
}

void ProcessMsg(CScsiMsgHandler *handler)
{
    if (handler == nullptr) return;
    // Each step's failure is traced with the step's name on its way up.
    auto step = [](const char *name, auto &&run) {
        try {
            run();
        } catch (const errfailure &x) {
            TRACE(9, "%s:msgHandler->%s() error: %s.\n", "ProcessMsg", name, x.what());
            throw;
        }
    };
    step("PreProcess", [handler] { handler->PreProcess(); });
    step("Process", [handler] { handler->Process(); });
    step("PostProcess", [handler] { handler->PostProcess(); });
    step("SendResponse", [handler] { handler->SendResponse(); });
}

void CNopMsgHandler::PreProcess()
{
    chain = new CSPNopInPayload(connection, msg, nullptr);
}

void CLogoutMsgHandler::PreProcess()
{
    chain = new CSPLogoutPayload(connection, msg, nullptr);
}

void CLoginMsgHandler::PreProcess()
{
    chain = new CSPLoginPayload(connection, msg);
}

void CTextMsgHandler::PreProcess()
{
    chain = new CSPTextPayload(connection, msg, nullptr);
}

void CDataOutMsgHandler::PreProcess()
{
    chain = new CSPDataOutPayload(connection, msg, nullptr);
}

void CTaskMgmtMsgHandler::PreProcess()
{
    chain = new CSPTaskMgmtPayload(connection, msg, nullptr);
}

void CScsiCmdHandler::PreProcess()
{
    const uint8_t *cdb = static_cast<const iscsi_scsi_cmd_req *>(msg->request)->CDB;
    check_condition.word1 = SCSI_STATUS_CHECK_CONDITION;
    uint16_t refusal = ASC_INVALID_FIELD_IN_CDB;
    // A reset another initiator made is told before anything else but INQUIRY and REPORT LUNS
    // runs; REQUEST SENSE reports it as its data.
    if (cdb[0] != 0x12 && cdb[0] != 0xa0) {
        uint16_t attention = iscsi_take_unit_attention(connection);
        if (attention != ASC_NONE) {
            chain = new CSPRequestSensePayload(connection, msg, cdb[0] == 0x03 ? nullptr : &check_condition,
                                               SENSE_UNIT_ATTENTION, attention);
            return;
        }
    }
    bool known = false;
    const iscsi_served_command *served = iscsi_served_command_of(cdb[0], cdb[1] & 0x1f, known);
    if (served != nullptr) {
        chain = served->start(connection, msg, cdb, refusal);
        if (chain != nullptr && served->own_pdus) send_response = 0;
    } else if (known) {
        msg_print(149916, 50000, MSG_DEST_STDOUT, "Unknown Service action received %d\n", STX_KIND_INT,
                  inttostr(cdb[1] & 0x1f));
    } else {
        if (Debug > 0)
            msg_print(149918, 50000, MSG_DEST_STDOUT, "Unknown SCSI command request received %d\n",
                      STX_KIND_INT, inttostr(cdb[0]));
        refusal = ASC_INVALID_COMMAND_OPERATION_CODE;
    }
    if (chain == nullptr)
        chain = new CSPRequestSensePayload(connection, msg, &check_condition, SENSE_ILLEGAL_REQUEST, refusal);
}
