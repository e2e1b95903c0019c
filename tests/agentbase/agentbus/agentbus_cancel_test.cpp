// The cancel subscriber: parsing of cancel messages and their dispatch to the
// program's handler from the bus, in order and off the receiving thread.
#include "agentbase/agentbus/agentbus_cancel.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/support/errcaught.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace bustest;

namespace
{

// The task ids of a list, front first; "-" for a null list.
std::string tasks_of(kp_list *list)
{
    // A null list gives "-" while an empty one would give "", so the expected strings can tell a
    // session without a task list from one with an empty list.
    if (list == nullptr) return "-";
    std::string r;
    // kp_list_nth counts from 1, so the loop runs up to and including the size.
    for (uint32_t i = 1; i <= kp_list_size(list); i++) {
        void *v = nullptr;
        kp_list_nth(list, i, &v);
        if (!r.empty()) r += ",";
        r += static_cast<const char *>(v);
    }
    return r;
}

// Flattens the parsed map to one line, such as "A:x;B:-;", in the map's own order, so a whole
// result compares as a single string. The text is built before the map's lists are freed.
std::string parsed(const char *text)
{
    agentbus_cancel_map map;
    agentbus_parse_cancel(text, map);
    std::string r;
    for (const auto &e : map)
        r += e.first + ":" + tasks_of(e.second) + ";";
    agentbus_free_cancel_map(map);
    return r;
}

// Puts ready-made JSON elements, separated by commas, into the envelope that the parser looks for.
// An element may be deliberately malformed.
std::string message(const std::string &elements)
{
    return "{\"cancelMsgContainer\":{\"cancelMsg\":[" + elements + "]}}";
}

} // namespace

TEST(agentbus_cancel, messages_become_sessions_with_their_tasks)
{
    // The expectations fix the parser's rules. Tasks come out last first, so T1,T2 reads "T2,T1".
    // An empty, absent or non-array taskIds gives a null list. Sessions are ordered by id,
    // whatever their order in the message. When a session id repeats, the first element wins,
    // hence "S:1;". Text without the expected array gives an empty map and no exception.
    struct {
        std::string text;
        const char *want;
    } cases[] = {
        {message(R"({"sessionId":"S","taskIds":["T1","T2"]})"), "S:T2,T1;"},
        {message(R"({"sessionId":"S","taskIds":[]})"), "S:-;"},
        {message(R"({"sessionId":"S"})"), "S:-;"},
        {message(R"({"sessionId":"S","taskIds":"T1"})"), "S:-;"},
        {message(R"({"sessionId":"B"},{"sessionId":"A","taskIds":["x"]})"), "A:x;B:-;"},
        {message(R"({"sessionId":"S","taskIds":["1"]},{"sessionId":"S","taskIds":["2"]})"), "S:1;"},
        {"{\"cancelMsgContainer\":{\"cancelMsg\":{}}}", ""},
        {"{\"other\":{}}", ""},
        {"not json", ""},
        {"", ""},
    };
    for (const auto &t : cases)
        EXPECT_EQ(parsed(t.text.c_str()), t.want) << t.text;
    EXPECT_EQ(parsed(nullptr), "");

    // Each bad element follows a good session "A". The parser must throw and also leave the map
    // empty, so a caller can't act on the half of a message that was read before the error.
    for (const char *bad : {R"({"sessionId":7})", R"({"sessionId":"S","taskIds":["a",3]})", "5"}) {
        agentbus_cancel_map map;
        EXPECT_THROW(agentbus_parse_cancel(message(std::string(R"({"sessionId":"A"},)") + bad).c_str(), map),
                     std::exception)
            << bad;
        EXPECT_TRUE(map.empty());
    }
}

namespace
{

// Records the handler's calls; a call can be held until the test lets it go.
struct calls {
    // Guards seen, released and handler_thread, which the handler's thread and the test's thread
    // share. hold_first is set before the handler is connected.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    bool hold_first = false, released = false;
    std::thread::id handler_thread;

    // Called from inside the handler. With hold_first set, the first call records the placeholder
    // "(held)" so that wait_for(1) can return while the call is still blocked, and swaps in the
    // real text once released.
    void add(const std::string &s)
    {
        std::unique_lock<std::mutex> l(m);
        handler_thread = std::this_thread::get_id();
        if (hold_first && seen.empty()) {
            seen.push_back("(held)");
            cv.notify_all();
            // Waiting gives up the mutex, so the test can look at seen and set released while this
            // call is held.
            cv.wait(l, [this] { return released; });
            seen[0] = s;
        } else {
            seen.push_back(s);
        }
        cv.notify_all();
    }
    // Returns false when fewer than n calls have arrived within GUARD_MS, so a lost message fails
    // the test instead of hanging it.
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(GUARD_MS), [&] { return seen.size() >= n; });
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }
};

} // namespace

TEST(agentbus_cancel, typed_handler_runs_per_session_on_its_own_thread)
{
    // A publishing socket drops messages that have no subscriber, so each test waits for the
    // "Cancel" subscription before it sends.
    peer pub(ZMQ_XPUB);
    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&h, local_config(pub.port).c_str()));
    calls c;
    ASSERT_NO_THROW(
        agentbus_connect(h, [&](const std::string &s, kp_list *t) { c.add(s + ":" + tasks_of(t)); }));
    ASSERT_NO_FATAL_FAILURE(await_subscription(pub, "Cancel"));

    kptest::tempdir dir;
    // The capture starts before the first send, because the complaint about the malformed message
    // goes to standard output from another thread.
    kptest::fdcapture out(1, dir.path() + "/out");
    // One message with two sessions makes two handler calls, A before B, although B comes first in
    // the text.
    pub.send({"Cancel", message(R"({"sessionId":"B","taskIds":["t1","t2"]},{"sessionId":"A"})")});
    ASSERT_TRUE(c.wait_for(2));
    // Session C is well formed, but the number 5 as an id makes the parser throw, so C is never
    // reported and the third call is D's.
    pub.send({"Cancel", message(R"({"sessionId":"C"},{"sessionId":5})")}); // dropped whole
    pub.send({"Cancel", "not json"});                                      // dropped quietly
    pub.send({"Cancel", message(R"({"sessionId":"D","taskIds":["t3"]})")});
    ASSERT_TRUE(c.wait_for(3));
    EXPECT_EQ(c.all(), (std::vector<std::string>{"A:-", "B:t2,t1", "D:t3"}));
    EXPECT_NE(c.handler_thread, std::this_thread::get_id());

    EXPECT_NO_THROW(agentbus_disconnect(h));
    // The output is read after the disconnect. Exactly one line is expected: the bad element is
    // reported, while "not json" parses to an empty map and prints nothing.
    std::string printed = out.finish();
    EXPECT_EQ(printed, "Exception occurred in libagentbus while parsing cancel json.\n");
}

TEST(agentbus_cancel, a_slow_handler_keeps_later_messages_queued_in_order)
{
    peer pub(ZMQ_XPUB);
    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&h, local_config(pub.port).c_str()));
    calls c;
    // Set before connecting, so that no call can slip past the hold.
    c.hold_first = true;
    ASSERT_NO_THROW(agentbus_connect_raw(h, [&](const std::string &text) { c.add(text); }));
    ASSERT_NO_FATAL_FAILURE(await_subscription(pub, "Cancel"));
    pub.send({"Cancel", "first"});
    ASSERT_TRUE(c.wait_for(1)); // the handler holds the first one
    pub.send({"Cancel", "second"});
    pub.send({"Cancel", "third"});
    {
        // The flag changes under the mutex that the held call waits with, so the wake-up can't be
        // missed.
        std::lock_guard<std::mutex> l(c.m);
        c.released = true;
        c.cv.notify_all();
    }
    ASSERT_TRUE(c.wait_for(3));
    EXPECT_EQ(c.all(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

TEST(agentbus_cancel, refusals_and_a_subscriber_without_socket)
{
    // kptest::caught hands over the thrown errinfo, which the test frees after each check.
    errinfo *e = kptest::caught([&] { agentbus_connect(nullptr, [](const std::string &, kp_list *) {}); });
    EXPECT_EQ(msgid(e), 6211);
    EXPECT_EQ(text(e), "Invalid agentbus connection descriptor");
    agentbus_free_error(e);
    AgentBusHandle *h;
    // A port that is no number passes this step; it matters first when the subscriber tries to
    // connect.
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&h, local_config("nope").c_str()));
    // Both ways of connecting refuse a null handler, and the handle stays usable for the real
    // connect below.
    e = kptest::caught([&] { agentbus_connect_raw(h, nullptr); });
    EXPECT_EQ(text(e), "Invalid agentbus cancel handler callback");
    agentbus_free_error(e);
    e = kptest::caught([&] { agentbus_connect(h, nullptr); });
    EXPECT_EQ(text(e), "Invalid agentbus cancel handler callback");
    agentbus_free_error(e);

    // The port is no port: the socket cannot connect, the threads end at once,
    // and connecting still succeeds.
    EXPECT_NO_THROW(agentbus_connect(h, [](const std::string &, kp_list *) { FAIL(); }));
    // The failed socket must not stay listed in the handle, and the disconnect must still work
    // without one.
    EXPECT_EQ(kp_list_size(h->sockets), 0u);
    EXPECT_NO_THROW(agentbus_disconnect(h));
}
