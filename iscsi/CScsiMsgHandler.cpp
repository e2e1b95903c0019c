// The handlers' fixed order: make the first response object, run the chain
// into the response buffer, then send it.
#include "iscsi/CScsiMsgHandler.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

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
    return send_response == 1 ? iscsi_msg_send(connection) : nullptr;
}

errinfo *ProcessMsg(CScsiMsgHandler *handler)
{
    if (handler == nullptr) return nullptr;
    errinfo *e = handler->PreProcess();
    if (e != nullptr) {
        TRACE(9, "ProcessMsg: msgHandler->PreProcess() error: %s.\n", e->text);
        return e;
    }
    if ((e = handler->Process()) != nullptr) {
        TRACE(9, "ProcessMsg:msgHandler->Process() error: %s.\n", e->text);
        return e;
    }
    if ((e = handler->PostProcess()) != nullptr) {
        TRACE(9, "ProcessMsg:msgHandler->PostProcess() error: %s.\n", e->text);
        return e;
    }
    if ((e = handler->SendResponse()) != nullptr) {
        TRACE(9, "ProcessMsg:msgHandler->SendResponse() error: %s.\n", e->text);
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
