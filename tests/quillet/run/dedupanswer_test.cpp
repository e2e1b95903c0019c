// The local answerer in place of a dedup server: which status each request
// gets, so a waiting call ends, a look-up of stored data is no success, and
// data sent by a real backup is refused (only the random-chunk test, which
// keeps nothing by design, has it taken).
#include "quillet/run/dedupanswer.h"
#include "quillet/protocol/message.h"
#include "quillet/run/synccall.h"
#include "tests/quillet/run/runfixture.h"

#include <gtest/gtest.h>

namespace
{

using dedupanswer = kptest::runfixture;

TEST_F(dedupanswer, each_request_is_answered_at_once_with_its_status)
{
    const dedupsender B = dedupsender::backup, R = dedupsender::random_test;
    struct {
        uint16_t number;
        dedupsender from;
        uint8_t error;
    } cases[] = {
        {MSGNO_HASH_IS_PRESENT, B, 0},
        {MSGNO_HASH_IS_PRESENT, R, 0},
        {MSGNO_GET_HASH_DATA, B, MSG_ERR_NOT_PRESENT},
        {MSGNO_LOOKUP_PATH, B, MSG_ERR_NOT_PRESENT},
        {MSGNO_ADD_HASH_DATA, B, MSG_ERR_NOTCONNECTED},
        {MSGNO_ADD_COMP_DATA, B, MSG_ERR_NOTCONNECTED},
        {MSGNO_ADD_HASH_DATA, R, MSG_ERR_NONE},
        {MSGNO_ADD_COMP_DATA, R, MSG_ERR_NONE},
    };
    for (const auto &c : cases) {
        synccall call(ctx);
        message request = message::newbody(c.number);
        request.setserial(31);
        dedupanswer_send(&call, request, c.from);
        message got = call.call(request); // returns once the answer went through the loop
        EXPECT_EQ(got.number(), c.number);
        EXPECT_EQ(got.serial(), 31u);
        EXPECT_EQ(got.error(), c.error) << c.number << " from " << (int)c.from;
        EXPECT_EQ(got.flags() & message::FLAG_E, 0);
    }
    // Each refused data message says so where the user sees errors.
    EXPECT_EQ(out.count("No dedup server to store data outside a container"), 2);
}

} // namespace
