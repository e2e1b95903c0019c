// Helpers of the agent bus tests: configuration texts, ZeroMQ peers made by
// the test on 127.0.0.1, and waits that only guard against hanging.
//
// A publisher's first message waits for its first subscriber; the cases
// that expect it stretch that wait to the guard (patient_publishers), so
// that no case depends on how fast a connection comes up.
#pragma once

#include "agentbase/agentbus/agentbus.h"
#include "agentbase/agentbus/agentbus_proxy.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <jansson.h>
#include <map>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

namespace bustest
{

// Long enough that only a hang reaches it.
const int GUARD_MS = 60000;

// While it lives, a publisher's first message waits up to the guard for its
// first subscriber.
class patient_publishers
{
  public:
    patient_publishers()
    {
        const char *was = getenv(AGENTBUS_SUBSCRIBER_WAIT_ENV);
        hadvalue = was != nullptr;
        if (hadvalue) saved = was;
        setenv(AGENTBUS_SUBSCRIBER_WAIT_ENV, std::to_string(GUARD_MS).c_str(), 1);
    }
    ~patient_publishers()
    {
        if (hadvalue)
            setenv(AGENTBUS_SUBSCRIBER_WAIT_ENV, saved.c_str(), 1);
        else
            unsetenv(AGENTBUS_SUBSCRIBER_WAIT_ENV);
    }
    patient_publishers(const patient_publishers &) = delete;
    patient_publishers &operator=(const patient_publishers &) = delete;

  private:
    bool hadvalue;
    std::string saved;
};

// The message id of an error object.
inline int msgid(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : -1;
}

inline std::string text(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// A configuration text with the given "agentBus" members.
inline std::string config(const std::map<std::string, std::string> &members)
{
    json_t *bus = json_object();
    for (const auto &m : members)
        json_object_set_new(bus, m.first.c_str(), json_string(m.second.c_str()));
    json_t *root = json_object();
    json_object_set_new(root, "agentBus", bus);
    char *t = json_dumps(root, JSON_COMPACT);
    std::string r = t;
    free(t);
    json_decref(root);
    return r;
}

// The port a socket bound to "tcp://127.0.0.1:*" got.
inline std::string bound_port(void *s)
{
    char endpoint[256];
    size_t len = sizeof endpoint;
    zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, endpoint, &len);
    std::string e = endpoint;
    return e.substr(e.rfind(':') + 1);
}

// A ZeroMQ socket of the test, bound on an ephemeral port of 127.0.0.1.
// A subscriber is served by a thread of its own, as a peer process would
// be: a socket takes in a connection and sends its subscription only while
// someone uses it, and the test's thread may be waiting in a publish.
class peer
{
  public:
    peer(int kind) : ctx(zmq_ctx_new()), sock(zmq_socket(ctx, kind))
    {
        int linger = 0;
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
        int guard = GUARD_MS;
        zmq_setsockopt(sock, ZMQ_RCVTIMEO, &guard, sizeof guard);
        if (kind == ZMQ_SUB) zmq_setsockopt(sock, ZMQ_SUBSCRIBE, "", 0);
        EXPECT_EQ(zmq_bind(sock, "tcp://127.0.0.1:*"), 0);
        port = bound_port(sock);
        if (kind == ZMQ_SUB) collector = std::thread([this] { collect(); });
    }
    ~peer()
    {
        if (collector.joinable()) {
            zmq_ctx_shutdown(ctx);
            collector.join();
        }
        zmq_close(sock);
        zmq_ctx_destroy(ctx);
    }
    // Every frame of the next message; empty when none came before the guard.
    std::vector<std::string> receive(int timeoutms = GUARD_MS)
    {
        if (!collector.joinable()) return next(timeoutms);
        std::unique_lock<std::mutex> hold(m);
        if (!arrived.wait_for(hold, std::chrono::milliseconds(timeoutms), [this] { return !got.empty(); }))
            return {};
        std::vector<std::string> frames = got.front();
        got.pop_front();
        return frames;
    }
    void send(const std::vector<std::string> &frames)
    {
        for (size_t i = 0; i < frames.size(); i++)
            zmq_send(sock, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    }

    void *ctx;
    void *sock;
    std::string port;

  private:
    std::vector<std::string> next(int timeoutms)
    {
        std::vector<std::string> frames;
        zmq_pollitem_t item = {sock, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutms) < 1) return frames;
        int more = 1;
        while (more) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, sock, 0) < 0) {
                zmq_msg_close(&msg);
                break;
            }
            frames.emplace_back(static_cast<char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            more = zmq_msg_more(&msg);
            zmq_msg_close(&msg);
        }
        return frames;
    }
    // Until the context is shut down.
    void collect()
    {
        for (;;) {
            std::vector<std::string> frames = next(-1);
            if (frames.empty() && zmq_errno() == ETERM) return;
            if (frames.empty()) continue;
            std::lock_guard<std::mutex> hold(m);
            got.push_back(std::move(frames));
            arrived.notify_all();
        }
    }

    std::thread collector;
    std::mutex m;
    std::condition_variable arrived;
    std::deque<std::vector<std::string>> got;
};

// A configuration whose every port is port, on 127.0.0.1, plus extra members.
inline std::string local_config(const std::string &port, std::map<std::string, std::string> extra = {})
{
    std::map<std::string, std::string> m = {{"ipAddress", "127.0.0.1"},
                                            {"msgFrequency", "2"},
                                            {"writePort", port},
                                            {"readPort", port},
                                            {"writePortV2", port}};
    for (const auto &e : extra)
        m[e.first] = e.second;
    return config(m);
}

// A fresh key pair: the stored forms the generator wrote and the clear Z85 texts read back.
struct keypair {
    std::string storedpub, storedsec, pub, sec;
    keypair()
    {
        char p[256], s[256];
        EXPECT_NO_THROW(agentbus_generate_keypair(p, s));
        storedpub = p;
        storedsec = s;
        AgentBusConfig c;
        EXPECT_NO_THROW(agentbus_parse_config(config({{"publicKey", p}, {"privateKey", s}}).c_str(), &c));
        pub = c.publicKey;
        sec = c.privateKey;
    }
};

// Waits on an XPUB peer for the subscription to topic.
inline void await_subscription(peer &xpub, const std::string &topic)
{
    std::vector<std::string> got = xpub.receive();
    ASSERT_FALSE(got.empty()) << "no subscription came";
    EXPECT_EQ(got[0], std::string("\x01") + topic);
}

} // namespace bustest
