// The agent bus configuration, handles, socket cache, publishing, receiving
// and acknowledged sending, against ZeroMQ peers of the test.
#include "agentbase/agentbus/agentbus.h"
#include "agentbase/agentbus/agentbus_proxy.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/support/errcaught.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>

using namespace bustest;

TEST(agentbus_config, members_keys_and_switches)
{
    keypair k; // its round trip through the stored form is the proxy tests'
    AgentBusConfig c;
    std::string json = config({{"publicKey", k.storedpub},
                               {"privateKey", k.storedsec},
                               {"serverKey", k.storedpub},
                               {"serverPrivateKey", k.storedsec},
                               {"ipAddress", "10.1.2.3"},
                               {"msgFrequency", "12"},
                               {"writePort", "5001"},
                               {"readPort", "5002"},
                               {"writePortV2", "5003"},
                               {"readPortV2", "5004"}});
    ASSERT_NO_THROW(agentbus_read_config(json.c_str(), &c));
    EXPECT_EQ(std::string(c.serverKey), k.pub);
    EXPECT_EQ(std::string(c.serverPrivateKey), k.sec);
    EXPECT_STREQ(c.ipAddress, "10.1.2.3");
    EXPECT_STREQ(c.writePort, "5001");
    EXPECT_STREQ(c.readPort, "5002");
    EXPECT_STREQ(c.writePortV2, "5003");
    EXPECT_STREQ(c.readPortV2, "5004");
    EXPECT_EQ(c.msgFrequency, 12);
    EXPECT_EQ(c.threadSafeSocket, 1);

    struct {
        const char *member, *value;
        int16_t frequency;
        int threadsafe;
    } cases[] = {
        {"threadSafeSocket", "FALSE", 0, 0}, {"threadSafeSocket", "false", 0, 0},
        {"threadSafeSocket", "no", 0, 1},    {"threadSafeSocket", "0", 0, 1},
        {"msgFrequency", "", 0, 1},          {"msgFrequency", "70000", (int16_t)4464, 1},
        {"msgFrequency", "-3", -3, 1},       {"other", "x", 0, 1},
    };
    for (const auto &t : cases) {
        ASSERT_NO_THROW(agentbus_parse_config(config({{t.member, t.value}}).c_str(), &c));
        EXPECT_EQ(c.msgFrequency, t.frequency) << t.member << "=" << t.value;
        EXPECT_EQ(c.threadSafeSocket, t.threadsafe) << t.member << "=" << t.value;
        EXPECT_STREQ(c.publicKey, "");
    }
    // A member that is not a string counts as empty text.
    ASSERT_NO_THROW(agentbus_parse_config(R"({"agentBus":{"writePort":5001,"threadSafeSocket":false}})", &c));
    EXPECT_STREQ(c.writePort, "");
    EXPECT_EQ(c.threadSafeSocket, 1);
}

TEST(agentbus_config, refusals)
{
    AgentBusConfig c;
    errinfo *e = kptest::caught([&] { agentbus_parse_config("{}", nullptr); });
    EXPECT_EQ(msgid(e), 202123);
    EXPECT_EQ(text(e), "Invalid input parameter");
    EXPECT_EQ(e->code, 353000);
    agentbus_free_error(e);
    for (const char *empty : {(const char *)nullptr, ""}) {
        e = kptest::caught([&] { agentbus_parse_config(empty, &c); });
        EXPECT_EQ(msgid(e), 6211);
        EXPECT_EQ(text(e), "Invalid configuration for Agent Bus");
        agentbus_free_error(e);
    }
    e = kptest::caught([&] { agentbus_parse_config(R"({"other":{}})", &c); });
    EXPECT_EQ(msgid(e), 6211);
    EXPECT_EQ(text(e), "");
    agentbus_free_error(e);
    e = kptest::caught([&] { agentbus_parse_config(R"({"agentBus":)", &c); });
    EXPECT_EQ(msgid(e), 6211);
    EXPECT_NE(text(e), "");
    agentbus_free_error(e);
    agentbus_free_error(nullptr);
}

TEST(agentbus_handle, endpoints_and_their_refusals)
{
    AgentBusHandle *h = nullptr;
    std::string nov2 = config({{"ipAddress", "127.0.0.1"}, {"writePort", "5001"}, {"readPort", "5002"}});
    errinfo *e = kptest::caught([&] { agentbus_init_dealer_endpoint(&h, nov2.c_str()); });
    EXPECT_EQ(msgid(e), 3);
    EXPECT_EQ(text(e), "Unable to initialize message bus dealer port.");
    EXPECT_EQ(h, nullptr);
    agentbus_free_error(e);

    ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, nov2.c_str()));
    EXPECT_EQ(h->kind, AGENTBUS_PUBLISHER);
    EXPECT_STREQ(h->config.ipAddress, "tcp://127.0.0.1:5001");
    EXPECT_NO_THROW(agentbus_disconnect(h));
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&h, nov2.c_str()));
    EXPECT_EQ(h->kind, AGENTBUS_SUBSCRIBER);
    EXPECT_STREQ(h->config.ipAddress, "tcp://127.0.0.1:5002");
    EXPECT_EQ(kp_list_size(h->sockets), 0u); // opened on first use
    EXPECT_NO_THROW(agentbus_disconnect(h));

    struct {
        void (*init)(AgentBusHandle **, const char *);
        std::map<std::string, std::string> members;
        int id;
        const char *message;
    } cases[] = {
        {agentbus_init_write_endpoint, {{"writePort", "1"}}, 6211, "IP Address could not be initialised."},
        {agentbus_init_write_endpoint, {{"ipAddress", "h"}}, 6211, "WritePort could not be initialised."},
        {agentbus_init_read_endpoint, {{"readPort", "1"}}, 6211, "IP Address could not be initialised."},
        {agentbus_init_read_endpoint, {{"ipAddress", "h"}}, 6211, "ReadPort could not be initialised."},
        {agentbus_init_dealer_endpoint,
         {{"writePortV2", "1"}},
         3,
         "Unable to initialize message bus dealer IP address."},
    };
    for (const auto &t : cases) {
        h = nullptr;
        e = kptest::caught([&] { t.init(&h, config(t.members).c_str()); });
        EXPECT_EQ(msgid(e), t.id) << t.message;
        EXPECT_EQ(text(e), t.message);
        EXPECT_EQ(h, nullptr);
        agentbus_free_error(e);
    }
    e = kptest::caught([&] { agentbus_disconnect(nullptr); });
    EXPECT_EQ(text(e), "Invalid handle");
    agentbus_free_error(e);
}

TEST(agentbus_handle, without_keys_only_a_loopback_address_is_taken_with_a_warning)
{
    keypair k;
    std::map<std::string, std::string> keys = {
        {"publicKey", k.storedpub}, {"privateKey", k.storedsec}, {"serverKey", k.storedpub}};
    struct {
        const char *address;
        bool withkeys, onlypublic, taken;
    } cases[] = {
        {"127.0.0.1", false, false, true},    {"127.8.9.10", false, false, true},
        {"localhost", false, false, true},    {"::1", false, false, true},
        {"[::1]", false, false, true},        {"10.1.2.3", false, false, false},
        {"128.0.0.1", false, false, false},   {"::2", false, false, false},
        {"bus.example", false, false, false}, {"10.1.2.3", false, true, false},
        {"10.1.2.3", true, false, true},      {"127.0.0.1", true, false, true},
    };
    for (const auto &t : cases) {
        std::map<std::string, std::string> m = {
            {"ipAddress", t.address}, {"writePort", "5001"}, {"readPort", "5002"}, {"writePortV2", "5003"}};
        if (t.withkeys) m.insert(keys.begin(), keys.end());
        if (t.onlypublic) m["publicKey"] = k.storedpub;
        for (auto init :
             {agentbus_init_write_endpoint, agentbus_init_read_endpoint, agentbus_init_dealer_endpoint}) {
            kptest::tempdir dir;
            kptest::fdcapture out(2, dir.path() + "/err");
            AgentBusHandle *h = nullptr;
            errinfo *e = kptest::caught([&] { init(&h, config(m).c_str()); });
            std::string printed = out.finish();
            if (t.taken) {
                EXPECT_EQ(e, nullptr) << t.address << ": " << text(e);
                ASSERT_NE(h, nullptr);
                EXPECT_NO_THROW(agentbus_disconnect(h));
                EXPECT_EQ(printed.find("not authenticated") != std::string::npos, !t.withkeys)
                    << t.address << ": " << printed;
            } else {
                EXPECT_EQ(msgid(e), 6211) << t.address;
                EXPECT_EQ(text(e), "Agent Bus keys are missing: only a loopback address may be used.");
                EXPECT_EQ(h, nullptr);
            }
            agentbus_free_error(e);
        }
    }
}

TEST(agentbus_handle, one_socket_per_thread_or_per_process)
{
    peer sub(ZMQ_SUB);
    for (const char *threadsafe : {"true", "FALSE"}) {
        AgentBusHandle *h;
        ASSERT_NO_THROW(agentbus_init_write_endpoint(
            &h, local_config(sub.port, {{"threadSafeSocket", threadsafe}}).c_str()));
        void *mine = nullptr, *again = nullptr, *other = nullptr;
        ASSERT_NO_THROW(agentbus_get_socket(h, nullptr, &mine));
        ASSERT_NO_THROW(agentbus_get_socket(h, nullptr, &again));
        std::thread([&] { EXPECT_NO_THROW(agentbus_get_socket(h, nullptr, &other)); }).join();
        EXPECT_EQ(mine, again);
        if (std::string(threadsafe) == "FALSE") {
            EXPECT_EQ(other, mine);
        } else {
            EXPECT_NE(other, mine);
        }
        EXPECT_EQ(kp_list_size(h->sockets), std::string(threadsafe) == "FALSE" ? 1u : 2u);
        // A dropped socket is made afresh.
        ASSERT_NO_THROW(agentbus_drop_socket(h, mine));
        ASSERT_NO_THROW(agentbus_get_socket(h, nullptr, &again));
        EXPECT_NE(again, nullptr);
        EXPECT_NO_THROW(agentbus_disconnect(h));
    }
}

TEST(agentbus_handle, a_full_cache_is_emptied_before_the_next_socket)
{
    peer sub(ZMQ_SUB);
    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, local_config(sub.port).c_str()));
    // 101 live threads, each with its own socket (they connect side by side).
    const int n = AGENTBUS_SOCKET_CACHE_MAX + 1;
    std::mutex m;
    std::condition_variable cv;
    int opened = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&] {
            void *s;
            EXPECT_NO_THROW(agentbus_get_socket(h, nullptr, &s));
            std::unique_lock<std::mutex> hold(m);
            opened++;
            cv.notify_all();
            cv.wait(hold, [&] { return release; });
        });
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return opened == n; });
        EXPECT_EQ(kp_list_size(h->sockets), (uint32_t)n);
        void *s;
        EXPECT_NO_THROW(agentbus_get_socket(h, nullptr, &s));
        EXPECT_EQ(kp_list_size(h->sockets), 1u);
        release = true;
        cv.notify_all();
    }
    for (auto &t : threads)
        t.join();
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

TEST(agentbus_handle, keys_make_curve_sockets_and_no_keys_plain_ones)
{
    keypair client, server;
    peer sub(ZMQ_SUB);
    for (bool withkeys : {false, true}) {
        std::map<std::string, std::string> extra;
        if (withkeys)
            extra = {{"publicKey", client.storedpub},
                     {"privateKey", client.storedsec},
                     {"serverKey", server.storedpub}};
        AgentBusHandle *h;
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, local_config(sub.port, extra).c_str()));
        void *s;
        ASSERT_NO_THROW(agentbus_get_socket(h, nullptr, &s));
        int mechanism = -1;
        size_t len = sizeof mechanism;
        ASSERT_EQ(zmq_getsockopt(s, ZMQ_MECHANISM, &mechanism, &len), 0);
        EXPECT_EQ(mechanism, withkeys ? ZMQ_CURVE : ZMQ_NULL);
        int linger = 0;
        len = sizeof linger;
        zmq_getsockopt(s, ZMQ_LINGER, &linger, &len);
        EXPECT_EQ(linger, 30000);
        EXPECT_NO_THROW(agentbus_disconnect(h));
    }
}

TEST(agentbus_publish, two_frames_topic_and_exact_body)
{
    patient_publishers patience;
    peer sub(ZMQ_SUB);
    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, local_config(sub.port).c_str()));

    const char body[] = "{\"a\":1}\0tail";
    ASSERT_NO_THROW(agentbus_topic_progress(h, body, sizeof body - 1));
    ASSERT_NO_THROW(agentbus_topic_progress(h, nullptr, 0));
    ASSERT_NO_THROW(agentbus_topic_logdetails(h, "L", 1));
    ASSERT_NO_THROW(agentbus_topic_cancel(h, "C", 1));
    ASSERT_NO_THROW(agentbus_topic_execute(h, "E", 1));
    std::string topic = "Mine";
    ASSERT_NO_THROW(agentbus_publish_topic(h, "M", 1, topic.c_str()));
    topic.assign("XXXX"); // the frame was taken before the caller's text changed

    std::vector<std::vector<std::string>> want = {{"Progress", std::string(body, sizeof body - 1)},
                                                  {"Progress", ""},
                                                  {"Logdetails", "L"},
                                                  {"Cancel", "C"},
                                                  {"Execute", "E"},
                                                  {"Mine", "M"}};
    for (const auto &w : want)
        EXPECT_EQ(sub.receive(), w);

    for (const char *bad : {(const char *)nullptr, ""}) {
        errinfo *e = kptest::caught([&] { agentbus_publish_topic(h, "x", 1, bad); });
        EXPECT_EQ(msgid(e), 3);
        EXPECT_EQ(text(e), "Invalid input parameter, message topic can not be empty.");
        agentbus_free_error(e);
    }
    errinfo *e = kptest::caught([&] { agentbus_topic_progress(nullptr, "x", 1); });
    EXPECT_EQ(msgid(e), 6211);
    EXPECT_EQ(text(e), "Invalid handle");
    agentbus_free_error(e);
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

TEST(agentbus_publish, a_shared_socket_serves_several_threads)
{
    patient_publishers patience;
    peer sub(ZMQ_SUB);
    AgentBusHandle *h;
    ASSERT_NO_THROW(
        agentbus_init_write_endpoint(&h, local_config(sub.port, {{"threadSafeSocket", "false"}}).c_str()));
    const int threads = 4, each = 50;
    std::vector<std::thread> t;
    for (int i = 0; i < threads; i++)
        t.emplace_back([&, i] {
            for (int k = 0; k < each; k++) {
                std::string body = std::to_string(i) + ":" + std::to_string(k);
                errinfo *e = kptest::caught([&] { agentbus_topic_progress(h, body.data(), body.size()); });
                EXPECT_EQ(e, nullptr);
                agentbus_free_error(e);
            }
        });
    for (auto &x : t)
        x.join();
    std::set<std::string> bodies;
    for (int i = 0; i < threads * each; i++) {
        std::vector<std::string> got = sub.receive();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "Progress");
        bodies.insert(got[1]);
    }
    EXPECT_EQ(bodies.size(), (size_t)(threads * each));
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

TEST(agentbus_receive, body_frames_of_the_topic_are_joined)
{
    peer pub(ZMQ_XPUB);
    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&h, local_config(pub.port).c_str()));
    char *got = nullptr;
    std::string failure = "none";
    std::thread reader([&] {
        errinfo *e = kptest::caught([&] { agentbus_receive_progress_timed(h, &got, GUARD_MS); });
        if (e != nullptr) failure = text(e);
        agentbus_free_error(e);
    });
    ASSERT_NO_FATAL_FAILURE(await_subscription(pub, "Progress"));
    pub.send({"Progress", "{\"x\":", "1}"});
    reader.join();
    EXPECT_EQ(failure, "none");
    errinfo *e;
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "{\"x\":1}");
    agentbus_free_message(&got);
    EXPECT_EQ(got, nullptr);
    agentbus_free_message(&got);

    // Nothing comes: the time-out is EAGAIN's code.
    e = kptest::caught([&] { agentbus_receive_progress_timed(h, &got, 200); });
    EXPECT_EQ(msgid(e), 6211);
    EXPECT_EQ(e->code, 353000 + EAGAIN);
    EXPECT_EQ(got, nullptr);
    agentbus_free_error(e);
    e = kptest::caught([&] { agentbus_receive_progress(nullptr, &got); });
    EXPECT_EQ(text(e), "Invalid handle");
    agentbus_free_error(e);
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

TEST(agentbus_receive, a_waiting_receive_ends_when_the_stop_endpoint_is_written)
{
    peer pub(ZMQ_XPUB);
    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&h, local_config(pub.port).c_str()));
    std::atomic<bool> done{false};
    int id = 0; // error objects live in their thread's ring: only what they say is kept
    std::thread reader([&] {
        std::string out;
        errinfo *e = kptest::caught([&] { agentbus_receive(h, "Logdetails", out, -1); });
        id = msgid(e);
        agentbus_free_error(e);
        done = true;
    });
    ASSERT_NO_FATAL_FAILURE(await_subscription(pub, "Logdetails"));
    // What a disconnect writes; a write before the receive binds waits for it.
    while (!done) {
        void *p = zmq_socket(h->context, ZMQ_PAIR);
        zmq_connect(p, "inproc://stop_address");
        zmq_send(p, "exit", 5, ZMQ_DONTWAIT);
        zmq_close(p);
        usleep(20000);
    }
    reader.join();
    EXPECT_EQ(id, 6211);
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

namespace
{

// An acknowledging peer: answers each request with what answer() gives
// (the request's frames: identity, id, topic, body).
class ackpeer
{
  public:
    using answerfn = std::function<std::vector<std::string>(const std::vector<std::string> &, int)>;
    explicit ackpeer(answerfn f) : router(ZMQ_ROUTER), answer(std::move(f))
    {
        worker = std::thread([this] {
            for (int n = 0;; n++) {
                std::vector<std::string> req = router.receive(GUARD_MS);
                if (req.empty() || req[1] == "end") return;
                std::lock_guard<std::mutex> hold(m);
                requests.push_back(req);
                std::vector<std::string> reply = answer(req, n);
                if (reply.empty()) continue;
                reply.insert(reply.begin(), req[0]);
                router.send(reply);
            }
        });
    }
    ~ackpeer()
    {
        // Ends the worker through a socket of its own.
        void *ctx = zmq_ctx_new();
        void *d = zmq_socket(ctx, ZMQ_DEALER);
        zmq_connect(d, ("tcp://127.0.0.1:" + router.port).c_str());
        zmq_send(d, "end", 3, 0);
        worker.join();
        int linger = 0;
        zmq_setsockopt(d, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(d);
        zmq_ctx_destroy(ctx);
    }
    std::vector<std::vector<std::string>> seen()
    {
        std::lock_guard<std::mutex> hold(m);
        return requests;
    }
    peer router;

  private:
    answerfn answer;
    std::mutex m;
    std::vector<std::vector<std::string>> requests;
    std::thread worker;
};

struct sendresult {
    errinfo *e;
    std::string printed;
};

sendresult send_to(ackpeer &p, const char *body, size_t size, const char *topic = "backupStatus")
{
    AgentBusHandle *h;
    EXPECT_NO_THROW(agentbus_init_dealer_endpoint(&h, local_config(p.router.port).c_str()));
    kptest::tempdir dir;
    kptest::fdcapture out(1, dir.path() + "/out");
    errinfo *e = kptest::caught([&] { agentbus_send(h, body, size, topic); });
    std::string printed = out.finish();
    EXPECT_NO_THROW(agentbus_disconnect(h));
    return {e, printed};
}

// A message id "<pid>_<time digits>_<sequence digits>" with at least
// timedigits digits of time.
bool idshape(const std::string &id, size_t timedigits)
{
    std::string pid = std::to_string(getpid()) + "_";
    if (id.compare(0, pid.size(), pid) != 0) return false;
    size_t under = id.find('_', pid.size());
    if (under == std::string::npos) return false;
    std::string time = id.substr(pid.size(), under - pid.size()), seq = id.substr(under + 1);
    auto digits = [](const std::string &t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(time) && time.size() >= timedigits && digits(seq);
}

int count(const std::string &text, const std::string &line)
{
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        n++;
    return n;
}

} // namespace

TEST(agentbus_send, acknowledged_and_retried_replies)
{
    struct {
        const char *name;
        ackpeer::answerfn answer;
        const char *error; // null: acknowledged
        const char *retryline;
        int retries;
    } cases[] = {
        {"ack",
         [](auto &r, int) {
             return std::vector<std::string>{r[1], "ACK"};
         },
         nullptr, "retrying", 0},
        {"nack then ack",
         [](auto &r, int n) {
             return std::vector<std::string>{r[1], n == 0 ? "NACK" : "ACK"};
         },
         nullptr, "NACK received from peer, retrying...\n", 1},
        {"always nack",
         [](auto &r, int) {
             return std::vector<std::string>{r[1], "NACK"};
         },
         "NACK received from peer", "NACK received from peer, retrying...\n", 4},
        {"id mismatch",
         [](auto &, int) {
             return std::vector<std::string>{"1_2_3", "ACK"};
         },
         "Msg id mismatch seen in reply from peer", "Msg id mismatch seen in reply from peer, retrying...\n",
         4},
        {"other status",
         [](auto &r, int) {
             return std::vector<std::string>{r[1], "ack"};
         },
         "Unexpected response from peer", "Unexpected response from peer, retrying...\n", 4},
        {"one frame", [](auto &r, int) { return std::vector<std::string>{r[1]}; },
         "Unexpected response from peer", "Unexpected response from peer, retrying...\n", 4},
        {"extra frames",
         [](auto &r, int) {
             return std::vector<std::string>{r[1], "ACK", "x", "y"};
         },
         nullptr, "retrying", 0},
    };
    for (const auto &t : cases) {
        ackpeer p(t.answer);
        sendresult r = send_to(p, "{\"s\":1}", 7);
        if (t.error == nullptr) {
            EXPECT_EQ(r.e, nullptr) << t.name << ": " << text(r.e);
        } else {
            EXPECT_EQ(msgid(r.e), 3) << t.name;
            EXPECT_EQ(text(r.e), t.error) << t.name;
            EXPECT_EQ(r.e->code, 353000) << t.name;
        }
        agentbus_free_error(r.e);
        EXPECT_EQ(count(r.printed, t.retryline), t.retries) << t.name << ": " << r.printed;
        if (std::string(t.name) == "extra frames") {
            EXPECT_EQ(count(r.printed, "Received extra frames in peer's acknowledgment, discarding them.\n"),
                      1);
        }
        std::vector<std::vector<std::string>> seen = p.seen();
        ASSERT_EQ(seen.size(), (size_t)t.retries + 1) << t.name;
        std::set<std::string> ids;
        for (const auto &req : seen) {
            ASSERT_EQ(req.size(), 4u);
            EXPECT_TRUE(idshape(req[1], 1)) << req[1];
            EXPECT_EQ(req[2], "backupStatus");
            EXPECT_EQ(req[3], "{\"s\":1}");
            ids.insert(req[0] + "/" + req[1]);
        }
        EXPECT_EQ(ids.size(), seen.size()) << "every attempt is a new socket with a new id";
    }
}

TEST(agentbus_send, a_silent_peer_costs_five_attempts)
{
    ackpeer p([](auto &, int) { return std::vector<std::string>{}; });
    sendresult r = send_to(p, "x", 1);
    EXPECT_EQ(msgid(r.e), 3);
    EXPECT_EQ(text(r.e), "No acknowledgment received from peer");
    agentbus_free_error(r.e);
    EXPECT_EQ(count(r.printed, "No acknowledgment received from peer, retrying...\n"), 4);
    EXPECT_EQ(p.seen().size(), 5u);
}

TEST(agentbus_send, arguments)
{
    ackpeer p([](auto &r, int) { return std::vector<std::string>{r[1], "ACK"}; });
    sendresult r = send_to(p, nullptr, 0);
    EXPECT_EQ(r.e, nullptr) << text(r.e);
    ASSERT_EQ(p.seen().size(), 1u);
    EXPECT_EQ(p.seen()[0][3], "");

    AgentBusHandle *h;
    ASSERT_NO_THROW(agentbus_init_dealer_endpoint(&h, local_config(p.router.port).c_str()));
    struct {
        AgentBusHandle *h;
        const void *body;
        size_t size;
        const char *topic;
        int id;
        const char *message;
    } cases[] = {
        {nullptr, "x", 1, "t", 6211, "Invalid handle"},
        {h, nullptr, 1, "t", 3, "Invalid payload buffer"},
        {h, "x", 1, nullptr, 3, "Invalid or empty message topic"},
        {h, "x", 1, "", 3, "Invalid or empty message topic"},
    };
    for (const auto &t : cases) {
        errinfo *e = kptest::caught([&] { agentbus_send(t.h, t.body, t.size, t.topic); });
        EXPECT_EQ(msgid(e), t.id);
        EXPECT_EQ(text(e), t.message);
        agentbus_free_error(e);
    }
    EXPECT_EQ(p.seen().size(), 1u);
    EXPECT_NO_THROW(agentbus_disconnect(h));
}

TEST(agentbus_send, message_ids_differ_within_one_millisecond)
{
    char a[64], b[64];
    agentbus_make_msg_id(a, sizeof a);
    agentbus_make_msg_id(b, sizeof b);
    EXPECT_STRNE(a, b);
    EXPECT_TRUE(idshape(a, 13)) << a;
    EXPECT_TRUE(idshape(b, 13)) << b;
}
