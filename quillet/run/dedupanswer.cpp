/*
 * Builds the reply to a cycle's request on the spot and queues it for that same cycle, so the
 * answer arrives as a later step and not inside the send.
 */
#include "quillet/run/dedupanswer.h"

#include "quillet/base/output.h"
#include "quillet/protocol/message.h"
#include "quillet/run/cycle.h"

void dedupanswer_send(cycle *sender, const message &request, dedupsender from)
{
    message reply = message::newbody(request.number());
    reply.setserial(request.serial());
    reply.setkind(request.kind());
    // Stands for the random-chunk test's data and for any message number not listed below.
    uint8_t error = MSG_ERR_NONE;
    switch (request.number()) {
    case MSGNO_HASH_IS_PRESENT:
        error = 0;
        break;
    case MSGNO_GET_HASH_DATA:
    case MSGNO_LOOKUP_PATH:
        error = MSG_ERR_NOT_PRESENT; // no data stored here to give back
        break;
    case MSGNO_ADD_HASH_DATA:
    case MSGNO_ADD_COMP_DATA:
        if (from == dedupsender::random_test) break;
        // Nothing would keep these bytes: a success here is a silent loss.
        error = MSG_ERR_NOTCONNECTED;
        if (output *o = output::global())
            o->print(1, "No dedup server to store data outside a container: the data of this element is not "
                        "backed up.");
        break;
    default:
        break;
    }
    reply.seterror(error);
    // The outcome travels in the reply's error byte; the queued element's own result is 0 even for
    // a refused request.
    sender->post_response(sender, reply, 0);
}
