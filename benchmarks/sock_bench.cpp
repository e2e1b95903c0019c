// Costs of the engine's socket framing over loopback: full-size frames
// (65 412 data bytes) sent and received as messages, scrambled and with
// CRC-32, and the scrambler alone over one frame.
#include "quillet/base/memman.h"
#include "quillet/io/munge.h"
#include "quillet/io/sock.h"

#include <benchmark/benchmark.h>
#include <mutex>
#include <string.h>
#include <thread>

namespace
{

// Each benchmark calls this, and the library may enter a benchmark function several times, so the
// flag keeps the initialisation to one per process.
void setup()
{
    static std::once_flag once;
    std::call_once(once, [] { memman::init(0, "sock_bench"); });
}

// Listener, client and accepted socket all live in this process. Exactly one of scrambling and CRC
// is on in a run.
void frames(benchmark::State &state, bool scramble)
{
    setup();
    tcpsockp l(tcpsock::createraw(tsocktype::tcp, 0, 0));
    l->open("127.0.0.1");
    l->listen(4);
    ipaddress to;
    // The client takes the port from the listener's own address, so the listener must be open
    // first.
    to.set("127.0.0.1", l->address.port);
    tcpsockp c(tcpsock::createdarirarid(tsocktype::tcp, to, 1 << 20));
    c->open();
    ipaddress peer;
    tcpsockp a = l->acceptp(peer, nullptr, true);
    c->setmunge(scramble);
    // The CRC is switched on at both ends, while scrambling is set on the sending side only.
    c->setcrc(!scramble);
    a->setcrc(!scramble);
    message m = message::newbody(7);
    fileref d;
    d.create_filemem(65412);
    memset(d.data(), 0x5A, 65412);
    m.setdata(d);
    int64_t count = 0;
    for (auto _ : state) {
        // Sending from the receiving thread could block once the socket buffers were full, with
        // nobody reading. Starting and joining the thread is part of the measured time.
        std::thread sender([&] { c->send(m, 0); });
        message r = a->recv(30);
        sender.join();
        benchmark::DoNotOptimize(r.data().size());
        count++;
    }
    state.SetItemsProcessed(count);
    state.SetBytesProcessed(count * 65412);
}

void BM_FrameScrambled(benchmark::State &state)
{
    frames(state, true);
}
void BM_FrameCrc(benchmark::State &state)
{
    frames(state, false);
}

void BM_Munge(benchmark::State &state)
{
    setup();
    // 16353 words of frame data and 20 more, 65492 bytes in all; the byte rate counts them all.
    std::vector<uint32_t> buf(65412 / 4 + 20, 0x01020304);
    for (auto _ : state)
        benchmark::DoNotOptimize(munge::encode(5, buf.data(), buf.size() * 4));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size() * 4);
}

} // namespace

BENCHMARK(BM_FrameScrambled);
BENCHMARK(BM_FrameCrc);
BENCHMARK(BM_Munge);
BENCHMARK_MAIN();
