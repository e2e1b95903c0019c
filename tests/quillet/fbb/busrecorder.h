// A subscriber on 127.0.0.1 that keeps what a run publishes on the agent bus
// through its publisher handle, with each progress text parsed back into its
// record, and a clock the tests move by hand, so that the publication
// intervals are checked without waiting.
//
// The handle uses one socket for the whole process, so the publications of
// every thread reach the recorder in the order they were made; count(),
// topic(), text() and record() first publish a marker and wait for it, so
// they see everything published before the call.
#pragma once

#include "agentbase/agentbus/agentbus.h"
#include "quillet/fbb/savesetinfo.h"
#include "tests/support/errcaught.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <jansson.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

namespace fbbtest
{

class busrecorder
{
  public:
    busrecorder() : ctx(zmq_ctx_new()), sub(zmq_socket(ctx, ZMQ_SUB))
    {
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        EXPECT_EQ(zmq_bind(sub, "tcp://127.0.0.1:*"), 0);
        char endpoint[256];
        size_t len = sizeof endpoint;
        zmq_getsockopt(sub, ZMQ_LAST_ENDPOINT, endpoint, &len);
        std::string port = std::string(endpoint).substr(std::string(endpoint).rfind(':') + 1);
        std::string config = "{\"agentBus\":{\"ipAddress\":\"127.0.0.1\",\"writePort\":\"" + port +
                             "\",\"readPort\":\"" + port +
                             "\",\"msgFrequency\":\"2\",\"threadSafeSocket\":\"false\"}}";
        errinfo *e = kptest::caught([&] { agentbus_init_write_endpoint(&handle, config.c_str()); });
        EXPECT_EQ(e, nullptr) << (e != nullptr && e->text != nullptr ? e->text : "");
        collector = std::thread([this] { collect(); });
        // The first marker to arrive proves the connection; earlier ones were dropped.
        std::unique_lock<std::mutex> hold(guard);
        for (int i = 0; i < 600 && seen == 0; i++) {
            hold.unlock();
            mark();
            hold.lock();
            arrived.wait_for(hold, std::chrono::milliseconds(100), [this] { return seen > 0; });
        }
        EXPECT_GT(seen, 0u) << "the recorder never heard its own handle";
    }
    ~busrecorder()
    {
        if (handle != nullptr) agentbus_disconnect(handle);
        zmq_ctx_shutdown(ctx);
        collector.join();
        zmq_close(sub);
        zmq_ctx_destroy(ctx);
    }
    busrecorder(const busrecorder &) = delete;
    busrecorder &operator=(const busrecorder &) = delete;

    // Makes every later publication through the handle fail: its socket is
    // closed and its context shut down, so no new socket can be made.
    void refuse()
    {
        refused = true;
        void *s = nullptr;
        EXPECT_NO_THROW(agentbus_get_socket(handle, nullptr, &s));
        EXPECT_NO_THROW(agentbus_drop_socket(handle, s));
        zmq_ctx_shutdown(handle->context);
    }
    size_t count() const
    {
        sync();
        std::lock_guard<std::mutex> hold(guard);
        return texts.size();
    }
    std::string topic(size_t i) const
    {
        sync();
        std::lock_guard<std::mutex> hold(guard);
        return topics.at(i);
    }
    std::string text(size_t i) const
    {
        sync();
        std::lock_guard<std::mutex> hold(guard);
        return texts.at(i);
    }
    // The progress record of publication i, as key -> text (arrays as JSON).
    std::map<std::string, std::string> record(size_t i) const
    {
        std::string t = text(i);
        std::map<std::string, std::string> r;
        json_error_t err;
        json_t *top = json_loads(t.c_str(), 0, &err);
        json_t *rec =
            json_array_get(json_object_get(json_object_get(top, "activityMsgContainer"), "activityMsg"), 0);
        const char *key;
        json_t *v;
        json_object_foreach(rec, key, v)
        {
            if (json_is_string(v)) {
                r[key] = json_string_value(v);
            } else {
                char *s = json_dumps(v, JSON_COMPACT | JSON_PRESERVE_ORDER);
                r[key] = s;
                free(s);
            }
        }
        json_t *c = json_object_get(top, "activityMsgContainer");
        r["@ver"] = json_string_value(json_object_get(c, "ver"));
        r["@activityMsgVer"] = json_string_value(json_object_get(c, "activityMsgVer"));
        json_decref(top);
        return r;
    }

    AgentBusHandle *handle = nullptr; // the publisher handle a job record carries

  private:
    static constexpr const char *MARK = "busrecorder-mark";

    // Publishes the next marker; returns its number.
    size_t mark() const
    {
        size_t n = ++sent;
        std::string body = std::to_string(n);
        errinfo *e = kptest::caught([&] { agentbus_publish_topic(handle, body.data(), body.size(), MARK); });
        EXPECT_EQ(e, nullptr);
        agentbus_free_error(e);
        return n;
    }
    // Waits until a marker published now has come back.
    void sync() const
    {
        if (refused) return;
        size_t want = mark();
        std::unique_lock<std::mutex> hold(guard);
        EXPECT_TRUE(arrived.wait_for(hold, std::chrono::seconds(60), [&] { return seen >= want; }));
    }
    void collect()
    {
        for (;;) {
            std::vector<std::string> frames;
            int more = 1;
            while (more) {
                zmq_msg_t m;
                zmq_msg_init(&m);
                if (zmq_msg_recv(&m, sub, 0) < 0) {
                    zmq_msg_close(&m);
                    return;
                }
                frames.emplace_back(static_cast<char *>(zmq_msg_data(&m)), zmq_msg_size(&m));
                more = zmq_msg_more(&m);
                zmq_msg_close(&m);
            }
            std::lock_guard<std::mutex> hold(guard);
            if (frames[0] == MARK) {
                seen = std::stoul(frames.at(1));
                arrived.notify_all();
            } else {
                topics.push_back(frames[0]);
                texts.push_back(frames.size() > 1 ? frames[1] : std::string());
            }
        }
    }

    void *ctx;
    void *sub;
    std::thread collector;
    mutable std::mutex guard;
    mutable std::condition_variable arrived;
    mutable std::atomic<size_t> sent{0}; // markers published
    size_t seen = 0;                     // number of the last marker that came back
    bool refused = false;
    std::vector<std::string> topics;
    std::vector<std::string> texts;
};

// The seconds savesetinfo::clock answers while a testclock lives.
class testclock
{
  public:
    testclock() : saved(savesetinfo::clock)
    {
        savesetinfo::clock = [] { return now; };
        now = 1000000;
    }
    ~testclock() { savesetinfo::clock = saved; }
    static inline double now = 0;

  private:
    double (*saved)();
};

} // namespace fbbtest
