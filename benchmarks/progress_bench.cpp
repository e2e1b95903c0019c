// Publishing progress messages on the agent bus: messages per second and the
// 99th-percentile time of one publish_progress call, with no subscriber, with
// a subscriber that reads everything, and with one that has stopped reading
// (its queue full). Publishing must never wait for any of them: the three
// should show the same order of latency.
#include <benchmark/benchmark.h>

#include "agentbase/agentbus/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <jansson.h>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

namespace
{

enum peer_kind { NONE, READING, STALLED };

std::string bus_config(const std::string &port)
{
    return "{\"agentBus\":{\"ipAddress\":\"127.0.0.1\",\"writePort\":\"" + port + "\",\"readPort\":\"" + port +
           "\",\"msgFrequency\":\"2\"}}";
}

std::string port_of(void *s)
{
    char endpoint[256];
    size_t len = sizeof endpoint;
    zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, endpoint, &len);
    std::string e = endpoint;
    return e.substr(e.rfind(':') + 1);
}

void BM_PublishProgress(benchmark::State &state)
{
    peer_kind kind = (peer_kind)state.range(0);
    void *ctx = zmq_ctx_new();
    void *sub = zmq_socket(ctx, ZMQ_SUB);
    int linger = 0;
    zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    zmq_bind(sub, "tcp://127.0.0.1:*");
    std::string port = port_of(sub);
    if (kind == NONE) {
        // Nobody listens on the port once the socket is gone.
        zmq_close(sub);
        sub = nullptr;
    }
    std::atomic<bool> stop{false};
    std::thread reader;
    if (kind == READING)
        reader = std::thread([&] {
            int timeout = 100;
            zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
            char buf[4096];
            while (!stop)
                zmq_recv(sub, buf, sizeof buf, 0);
        });

    AgentBusHandle *h = nullptr;
    try {
        agentbus_init_write_endpoint(&h, bus_config(port).c_str());
    } catch (const errfailure &) {
        state.SkipWithError("no publisher handle");
        return;
    }
    // The thread's first message opens its socket and waits for the connection.
    publish_progress(false, 0, h, "/data", "BACKUP", "start", "s1", "t1", "p1", 1, 0, "RUNNING", "", nullptr);

    std::vector<double> micros;
    micros.reserve(1 << 20);
    uint64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = publish_progress(false, 0, h, "/data", "BACKUP", "Creating the backup copy", "s1", "t1", "p1",
                                   1ull << 30, n++ * 4096, "RUNNING", "", nullptr);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ok);
        if (micros.size() < micros.capacity())
            micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p99_us"] = micros[(size_t)((double)(micros.size() - 1) * 0.99)];
        state.counters["max_us"] = micros.back();
    }

    stop = true;
    if (reader.joinable()) reader.join();
    if (sub != nullptr) zmq_close(sub);
    agentbus_disconnect(h);
    zmq_ctx_destroy(ctx);
}
BENCHMARK(BM_PublishProgress)->ArgName("peer_none0_reading1_stalled2")->Arg(NONE)->Arg(READING)->Arg(STALLED);

} // namespace

BENCHMARK_MAIN();
