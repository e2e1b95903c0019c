/*
 * Answers a request locally by posting the sender a reply with the request's own number, serial
 * and kind, so that only the error code depends on what was asked.
 */
#include "quillet/cycles/dedupanswer.h"

#include "quillet/protocol/message.h"
#include "quillet/run/cycle.h"

void dedupanswer_send(cycle *sender, const message &request)
{
    message reply = message::newbody(request.number());
    reply.setserial(request.serial());
    reply.setkind(request.kind());
    uint8_t error = MSG_ERR_NONE;
    switch (request.number()) {
    case MSGNO_HASH_IS_PRESENT:
        error = 0;
        break;
    case MSGNO_GET_HASH_DATA:
    case MSGNO_LOOKUP_PATH:
        error = MSG_ERR_NOT_PRESENT; // no data stored here to give back
        break;
    default:
        // Any other request number is answered with MSG_ERR_NONE.
        break;
    }
    reply.seterror(error);
    sender->post_response(sender, reply, 0);
}
