// Throughput of record marking over a socketpair: records of one 256 KiB
// counted byte string (the direct-write path) and records of 256 KiB cut
// into runs of 7996 bytes (just below the direct threshold, so every byte is
// copied through the send buffer), timed on the encoding and on the
// decoding side (wall-clock time) while a thread does the other half.
#include "rpc/lib/xdr_rec.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const unsigned int RECORD = 262144;
const unsigned int PIECE = 7996;

int v_read(void *h, char *b1, int l1, char *b2, int l2)
{
    struct iovec iov[2] = {{b1, (size_t)l1}, {b2, (size_t)l2}};
    ssize_t n = readv(*static_cast<int *>(h), iov, b2 != nullptr && l2 > 0 ? 2 : 1);
    return n <= 0 ? -1 : (int)n;
}

int v_write(void *h, const char *b1, int l1, const char *b2, int l2)
{
    struct iovec iov[2] = {{const_cast<char *>(b1), (size_t)l1}, {const_cast<char *>(b2), (size_t)l2}};
    int cnt = b2 != nullptr && l2 > 0 ? 2 : 1;
    size_t want = (size_t)l1 + (cnt == 2 ? (size_t)l2 : 0), total = 0;
    struct iovec *v = iov;
    while (total < want) {
        ssize_t n = writev(*static_cast<int *>(h), v, cnt);
        if (n <= 0) return -1;
        total += (size_t)n;
        size_t done = (size_t)n;
        while (cnt > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            v++;
            cnt--;
        }
        if (cnt > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return (int)total;
}

bool put_record(XDR *x, std::vector<char> &data, bool direct)
{
    x->x_op = XDR_ENCODE;
    if (direct) {
        char *p = data.data();
        unsigned int len = RECORD;
        if (!__krzm_xdr_bytes(x, &p, &len, RECORD)) return false;
    } else {
        for (unsigned int at = 0; at < RECORD; at += PIECE) {
            unsigned int n = RECORD - at < PIECE ? RECORD - at : PIECE;
            if (!__krzm_xdr_opaque(x, data.data() + at, n)) return false;
        }
    }
    return __krzm_xdrrec_endofrecord(x, 1);
}

bool get_record(XDR *x, std::vector<char> &data, bool direct)
{
    x->x_op = XDR_DECODE;
    if (!__krzm_xdrrec_skiprecord(x, 0)) return false;
    if (direct) {
        char *p = data.data();
        unsigned int len = 0;
        return __krzm_xdr_bytes(x, &p, &len, RECORD) && len == RECORD;
    }
    for (unsigned int at = 0; at < RECORD; at += PIECE) {
        unsigned int n = RECORD - at < PIECE ? RECORD - at : PIECE;
        if (!__krzm_xdr_opaque(x, data.data() + at, n)) return false;
    }
    return true;
}

// range(0): 1 direct writes, 0 runs below the threshold; encode: which side is timed.
void records(benchmark::State &state, bool encode)
{
    bool direct = state.range(0) != 0;
    signal(SIGPIPE, SIG_IGN); // the other half ends on a closed socket
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    int mine = sv[0], theirs = sv[1];
    XDR me, peer;
    xdrrecw2_create(&me, 0, 65536, &mine, v_read, v_write);
    xdrrecw2_create(&peer, 0, 65536, &theirs, v_read, v_write);
    std::vector<char> out(RECORD, 'x'), in(RECORD), pin(RECORD);
    // The other half runs in a thread of its own until the socket closes.
    std::thread other([&] {
        while (encode ? get_record(&peer, pin, direct) : put_record(&peer, out, direct)) {
        }
    });
    int64_t n = 0;
    for (auto _ : state) {
        if (!(encode ? put_record(&me, out, direct) : get_record(&me, in, direct))) {
            state.SkipWithError("record failed");
            break;
        }
        n++;
    }
    shutdown(mine, SHUT_RDWR);
    other.join();
    state.SetBytesProcessed(n * (int64_t)RECORD);
    xdr_destroy(&me);
    xdr_destroy(&peer);
    close(mine);
    close(theirs);
}

void BM_RecordEncode(benchmark::State &state)
{
    records(state, true);
}
void BM_RecordDecode(benchmark::State &state)
{
    records(state, false);
}

BENCHMARK(BM_RecordEncode)->Arg(1)->Arg(0)->ArgName("direct")->UseRealTime();
BENCHMARK(BM_RecordDecode)->Arg(1)->Arg(0)->ArgName("direct")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
