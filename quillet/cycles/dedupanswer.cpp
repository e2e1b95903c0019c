#include "quillet/cycles/dedupanswer.h"

#include "quillet/protocol/message.h"
#include "quillet/run/cycle.h"

void dedupanswer_send(cycle *sender, const message &request)
{
    message reply = message::newbody(request.number());
    reply.setserial(request.serial());
    reply.setkind(request.kind());
    reply.seterror(request.number() == MSGNO_HASH_IS_PRESENT ? 0 : MSG_ERR_NONE);
    sender->post_response(sender, reply, 0);
}
