// The handlers' fixed order: make the first response object, run the chain
// into the response buffer, then send it.
#include "iscsi/CScsiMsgHandler.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

CScsiMsgHandler::~CScsiMsgHandler()
{
    // Only the stage that failed is left: its successors were never made.
    delete chain;
}

errinfo *CScsiMsgHandler::Process()
{
    while (chain != nullptr) {
        if (!chain->Fill()) return msg_create(139239, 55000, "Failed to create iscsi Response\n");
        CScsiProcessObj *next = chain->NextStage();
        delete chain;
        chain = next;
    }
    return nullptr;
}

errinfo *CScsiMsgHandler::SendResponse()
{
    return send_response == 1 && !msg->no_answer ? iscsi_msg_send(connection) : nullptr;
}

errinfo *ProcessMsg(CScsiMsgHandler *handler)
{
    if (handler == nullptr) return nullptr;
    errinfo *e = handler->PreProcess();
    if (e != nullptr) {
        TRACE(9, "%s: msgHandler->PreProcess() error: %s.\n", __func__, e->text);
        return e;
    }
    if ((e = handler->Process()) != nullptr) {
        TRACE(9, "%s:msgHandler->Process() error: %s.\n", __func__, e->text);
        return e;
    }
    if ((e = handler->PostProcess()) != nullptr) {
        TRACE(9, "%s:msgHandler->PostProcess() error: %s.\n", __func__, e->text);
        return e;
    }
    if ((e = handler->SendResponse()) != nullptr) {
        TRACE(9, "%s:msgHandler->SendResponse() error: %s.\n", __func__, e->text);
        return e;
    }
    return nullptr;
}

errinfo *CNopMsgHandler::PreProcess()
{
    chain = new CSPNopInPayload(connection, msg, nullptr);
    return nullptr;
}

errinfo *CLogoutMsgHandler::PreProcess()
{
    chain = new CSPLogoutPayload(connection, msg, nullptr);
    return nullptr;
}

errinfo *CLoginMsgHandler::PreProcess()
{
    chain = new CSPLoginPayload(connection, msg);
    return nullptr;
}

errinfo *CTextMsgHandler::PreProcess()
{
    chain = new CSPTextPayload(connection, msg, nullptr);
    return nullptr;
}

errinfo *CDataOutMsgHandler::PreProcess()
{
    chain = new CSPDataOutPayload(connection, msg, nullptr);
    return nullptr;
}

errinfo *CTaskMgmtMsgHandler::PreProcess()
{
    chain = new CSPTaskMgmtPayload(connection, msg, nullptr);
    return nullptr;
}

errinfo *CScsiCmdHandler::PreProcess()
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
            return nullptr;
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
    return nullptr;
}
