// The dedup server's side of the atom and tree cycles. This system has no
// dedup server and the context's send step transmits nothing, so a cycle
// that waits for an answer would never finish. Every message those cycles
// send comes here and is answered at once, as the cycle's kind-0 response:
// a presence query as "not present" (error byte 0), a request for stored
// data or a directory record (GET_HASH_DATA, LOOKUP_PATH) as
// MSG_ERR_NOT_PRESENT. A data message (ADD_HASH_DATA, ADD_COMP_DATA) is
// stored nowhere: only the random-chunk test, which stores nothing by
// design, gets it answered as a success (error byte MSG_ERR_NONE, flag E
// clear); any other sender gets MSG_ERR_NOTCONNECTED and an Error line, so
// an element whose data cannot be delivered fails instead of counting as
// backed up. The context's synchronous look-ups come here too.
#pragma once

class cycle;
class message;

// Who sends: the random-chunk test's atoms, or a cycle of a real backup.
enum class dedupsender { backup, random_test };

void dedupanswer_send(cycle *sender, const message &request, dedupsender from = dedupsender::backup);
