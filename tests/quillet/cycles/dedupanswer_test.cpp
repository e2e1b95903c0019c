// The local answerer in place of a dedup server: which status each request
// gets, so a waiting call ends and a look-up of stored data is no success.
#include "quillet/cycles/dedupanswer.h"
#include "quillet/protocol/message.h"
#include "quillet/run/synccall.h"
#include "tests/quillet/run/runfixture.h"

#include <gtest/gtest.h>

namespace
{

using dedupanswer = kptest::runfixture;

TEST_F(dedupanswer, each_request_is_answered_at_once_with_its_status)
{
    struct {
        uint16_t number;
        uint8_t error;
    } cases[] = {
        {MSGNO_HASH_IS_PRESENT, 0},
        {MSGNO_GET_HASH_DATA, MSG_ERR_NOT_PRESENT},
        {MSGNO_LOOKUP_PATH, MSG_ERR_NOT_PRESENT},
        {MSGNO_ADD_HASH_DATA, MSG_ERR_NONE},
    };
    for (const auto &c : cases) {
        synccall call(ctx);
        message request = message::newbody(c.number);
        request.setserial(31);
        dedupanswer_send(&call, request);
        message got = call.call(request); // returns once the answer went through the loop
        EXPECT_EQ(got.number(), c.number);
        EXPECT_EQ(got.serial(), 31u);
        EXPECT_EQ(got.error(), c.error) << c.number;
    }
}

} // namespace
