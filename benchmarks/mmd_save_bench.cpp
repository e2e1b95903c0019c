// Throughput of the save stream through the media daemon: 64 MiB handed to
// mm_chunk2 in buffers of the size given, batched in the connection's send
// buffer, to a loopback peer that reads the connection to its end (a daemon
// that never answers: batched chunks wait for no reply). The empty keep-alive
// chunk that ends each round flushes what is still buffered.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_save.h"
#include "rpc/lib/clnt_tcp.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const uint64_t kStream = 64 << 20; // bytes per iteration

struct sink {
    int listener = -1;
    int port = 0;
    sink()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(listener, (struct sockaddr *)&sin, sizeof sin) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, (struct sockaddr *)&sin, &len) != 0)
            abort();
        port = ntohs(sin.sin_port);
    }
    ~sink() { close(listener); }
    // Reads one connection to its end; the bytes it carried.
    uint64_t drain()
    {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return 0;
        std::vector<char> buf(1 << 20);
        uint64_t total = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            total += (uint64_t)n;
        close(fd);
        return total;
    }
};

void BM_MediaSaveChunks(benchmark::State &state)
{
    sink s;
    uint32_t size = (uint32_t)state.range(0);
    std::vector<char> data(size, 'd');
    kpui_t ssid;
    memset(ssid.bytes, 0x31, sizeof ssid.bytes);
    uint64_t wire = 0;
    for (auto _ : state) {
        uint64_t got = 0;
        std::thread reader([&] { got = s.drain(); });
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)s.port);
        int sock = -1;
        mm_handle h = {};
        h.clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, 390104, 5, &sock, MMD_SENDSZ, MMD_RECVSZ);
        if (h.clnt == nullptr) abort();
        // The save stream's buffer goes as the first part, nothing copied into a record of its own.
        mm_chunk2_t c = {ssid, data.data(), size, nullptr, 0};
        for (uint64_t done = 0; done < kStream; done += size)
            if (mm_chunk2(&h, &c) != nullptr) abort();
        mm_chunk2_t alive = {ssid, nullptr, 0, nullptr, 0};
        if (mm_chunk2(&h, &alive) != nullptr) abort();
        shutdown(sock, SHUT_WR);
        reader.join();
        CLNT_DESTROY(h.clnt);
        close(sock);
        wire = got;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kStream);
    state.counters["wire_bytes"] = (double)wire;
}

} // namespace

BENCHMARK(BM_MediaSaveChunks)
    ->Arg(8192)
    ->Arg(65536)
    ->Arg(524288)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
