// A dedup engine for the control protocol's tests, written against libtirpc
// alone: its record stream checks our record marking. It connects back to
// the control and data ports it is given, announces itself, answers OPEN,
// INIT, CHECKFILE, GET_STATE and CLOSE, reads the data connection up to its
// closing false and reports the bytes it got and the names INIT carried.
//
//     oqengine_peer CTLPORT DATAPORT [VERSION]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

int dial(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a) != 0) exit(20);
    return s;
}

int rd(void *h, void *buf, int len)
{
    ssize_t n = read(*(int *)h, buf, (size_t)len);
    return n > 0 ? (int)n : -1;
}

int wr(void *h, void *buf, int len)
{
    return write(*(int *)h, buf, (size_t)len) == len ? len : -1;
}

u_int seq = 0;

// One message: header words, then the body words and strings of put.
template <typename F> void send(XDR *x, u_int proc, u_int type, u_int reply_to, F put)
{
    u_int w[8] = {0, proc, 0, ++seq, (u_int)time(nullptr), type, reply_to, 0};
    for (u_int &v : w)
        if (!xdr_u_int(x, &v)) exit(21);
    put(x);
    if (!xdrrec_endofrecord(x, 1)) exit(22);
}

void word(XDR *x, u_int v)
{
    if (!xdr_u_int(x, &v)) exit(23);
}

void str(XDR *x, const std::string &s)
{
    char *p = (char *)s.c_str();
    if (!xdr_string(x, &p, ~0u)) exit(24);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) return 2;
    u_int version = argc > 3 ? (u_int)atoi(argv[3]) : 1;
    int ctl = dial(atoi(argv[1]));
    int data = dial(atoi(argv[2]));
    XDR x;
    xdrrec_create(&x, 0, 0, (char *)&ctl, rd, wr);
    x.x_op = XDR_ENCODE;
    send(&x, 0x10a, 0, 0, [&](XDR *o) {
        word(o, 0);
        word(o, version);
        str(o, "");
    });
    bool halted = false;
    std::string names;
    for (;;) {
        x.x_op = XDR_DECODE;
        u_int h[8];
        bool ok = xdrrec_skiprecord(&x);
        for (u_int &v : h)
            ok = ok && xdr_u_int(&x, &v);
        if (!ok) { // the save side went away
            xdr_destroy(&x);
            return 0;
        }
        u_int proc = h[1], rq = h[3];
        if (h[5] != 0) continue; // replies are not expected
        x.x_op = XDR_ENCODE;
        switch (proc) {
        case 0x10b: // OPEN
            send(&x, proc, 1, rq, [](XDR *o) { word(o, 0); });
            break;
        case 0x102: { // INIT: the pairs, then the data up to its false
            x.x_op = XDR_DECODE;
            u_int n = 0;
            if (!xdr_u_int(&x, &n)) return 30;
            for (u_int i = 0; i < n; i++) {
                char *name = nullptr, *value = nullptr;
                if (!xdr_string(&x, &name, ~0u) || !xdr_string(&x, &value, ~0u)) return 31;
                names += std::string(names.empty() ? "" : ",") + name;
                free(name);
                free(value);
            }
            x.x_op = XDR_ENCODE;
            send(&x, proc, 1, rq, [](XDR *o) { word(o, 0); });
            send(&x, 0x104, 0, 0, [](XDR *o) {
                word(o, 0);
                word(o, 0);
                str(o, "engine ready");
            });
            unsigned long got = 0;
            for (;;) {
                unsigned char w[4];
                size_t have = 0;
                while (have < 4) {
                    ssize_t r = read(data, w + have, 4 - have);
                    if (r <= 0) return 32;
                    have += (size_t)r;
                }
                got += 4;
                if (memcmp(w, "\0\0\0\0", 4) == 0) break;
            }
            halted = true;
            send(&x, 0x109, 0, 0, [&](XDR *o) {
                word(o, 3);
                word(o, 1);
                word(o, 2);
                str(o, "size");
                str(o, std::to_string(got));
                str(o, "names");
                str(o, names);
            });
            break;
        }
        case 0x105: // CHECKFILE
            send(&x, proc, 1, rq, [](XDR *o) {
                word(o, 0);
                word(o, 1);
                str(o, "hash-1");
            });
            break;
        case 0x103: // GET_STATE
            send(&x, proc, 1, rq, [&](XDR *o) {
                word(o, 0);
                word(o, 0);
                word(o, halted ? 3 : 2);
                word(o, halted ? 1 : 0);
            });
            break;
        case 0x10c: // CLOSE
            xdr_destroy(&x);
            close(ctl);
            close(data);
            return 0;
        default: // unknown here: answered with error 1 and no body
            send(&x, proc, 1, rq, [](XDR *) {});
        }
    }
}
