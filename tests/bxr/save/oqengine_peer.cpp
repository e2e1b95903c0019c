// A dedup engine for the control protocol's tests, written against libtirpc
// alone: its record stream checks our record marking. It connects back to
// the control and data ports it is given, announces itself, answers OPEN,
// INIT, CHECKFILE, GET_STATE and CLOSE, reads the data connection up to its
// closing false and reports the bytes it got and the names INIT carried.
//
//     oqengine_peer CTLPORT DATAPORT [VERSION]
//     oqengine_peer --ctlcallport=CTLPORT --stream=::IP:DATAPORT ...   (the session's command line)
//
// With OQENGINE_STRANGER set, a child of the engine connects to the control
// port first and waits to be refused; with OQENGINE_REPORT set to a path, the
// engine writes its arguments and the names INIT carried there.
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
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
std::mutex send_lock; // the data reader's halt and the main loop's replies share the output stream

// One message: header words, then the body words and strings of put.
template <typename F> void send(XDR *x, u_int proc, u_int type, u_int reply_to, F put)
{
    std::lock_guard<std::mutex> hold(send_lock);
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
    int ctlport = 0, dataport = 0;
    u_int version = 1;
    if (strncmp(argv[1], "--", 2) == 0) {
        for (int i = 1; i < argc; i++) {
            if (strncmp(argv[i], "--ctlcallport=", 14) == 0) ctlport = atoi(argv[i] + 14);
            const char *colon = strncmp(argv[i], "--stream=::", 11) == 0 ? strrchr(argv[i], ':') : nullptr;
            if (colon != nullptr) dataport = atoi(colon + 1);
        }
    } else {
        ctlport = atoi(argv[1]);
        dataport = atoi(argv[2]);
        if (argc > 3) version = (u_int)atoi(argv[3]);
    }
    FILE *report = getenv("OQENGINE_REPORT") != nullptr ? fopen(getenv("OQENGINE_REPORT"), "w") : nullptr;
    for (int i = 0; report != nullptr && i < argc; i++)
        fprintf(report, "arg %s\n", argv[i]);
    if (getenv("OQENGINE_STRANGER") != nullptr) {
        // someone else on the host connects first and sees its connection closed unanswered
        int ready[2];
        if (pipe(ready) != 0) return 25;
        pid_t pid = fork();
        if (pid == 0) {
            int s = dial(ctlport);
            if (write(ready[1], "x", 1) != 1) _exit(26);
            char b;
            _exit(read(s, &b, 1) == 0 ? 0 : 27);
        }
        char b;
        if (read(ready[0], &b, 1) != 1) return 28;
        close(ready[0]);
        close(ready[1]);
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 29;
        if (report != nullptr) fprintf(report, "stranger refused\n");
    }
    int ctl = dial(ctlport);
    int data = dial(dataport);
    XDR x, out; // one stream reads the requests, the other writes replies and notifications
    xdrrec_create(&x, 0, 0, (char *)&ctl, rd, wr);
    xdrrec_create(&out, 0, 0, (char *)&ctl, rd, wr);
    out.x_op = XDR_ENCODE;
    x.x_op = XDR_DECODE;
    std::thread reader;
    std::atomic<bool> halted{false};
    send(&out, 0x10a, 0, 0, [&](XDR *o) {
        word(o, 0);
        word(o, version);
        str(o, "");
    });
    std::string names;
    for (;;) {
        x.x_op = XDR_DECODE;
        u_int h[8];
        bool ok = xdrrec_skiprecord(&x);
        for (u_int &v : h)
            ok = ok && xdr_u_int(&x, &v);
        if (!ok) { // the save side went away
            if (reader.joinable()) reader.join();
            if (report != nullptr) fclose(report);
            xdr_destroy(&x);
            xdr_destroy(&out);
            return 0;
        }
        u_int proc = h[1], rq = h[3];
        if (h[5] != 0) continue; // replies are not expected
        switch (proc) {
        case 0x10b: // OPEN
            send(&out, proc, 1, rq, [](XDR *o) { word(o, 0); });
            break;
        case 0x102: { // INIT: the pairs; the data is read up to its false meanwhile
            u_int n = 0;
            if (!xdr_u_int(&x, &n)) return 30;
            for (u_int i = 0; i < n; i++) {
                char *name = nullptr, *value = nullptr;
                if (!xdr_string(&x, &name, ~0u) || !xdr_string(&x, &value, ~0u)) return 31;
                names += std::string(names.empty() ? "" : ",") + name;
                if (report != nullptr) fprintf(report, "init %s\n", name);
                if (report != nullptr && strcmp(name, "ap") == 0) fprintf(report, "ap %s\n", value);
                free(name);
                free(value);
            }
            send(&out, proc, 1, rq, [](XDR *o) { word(o, 0); });
            send(&out, 0x104, 0, 0, [](XDR *o) {
                word(o, 0);
                word(o, 0);
                str(o, "engine ready");
            });
            reader = std::thread([&, data] {
                unsigned long got = 0;
                for (;;) {
                    unsigned char w[4];
                    size_t have = 0;
                    while (have < 4) {
                        ssize_t r = read(data, w + have, 4 - have);
                        if (r <= 0) return;
                        have += (size_t)r;
                    }
                    got += 4;
                    if (memcmp(w, "\0\0\0\0", 4) == 0) break;
                }
                if (report != nullptr) fprintf(report, "data %lu\n", got);
                halted = true;
                send(&out, 0x109, 0, 0, [&](XDR *o) {
                    word(o, 3);
                    word(o, 1);
                    word(o, 2);
                    str(o, "size");
                    str(o, std::to_string(got));
                    str(o, "names");
                    str(o, names);
                });
            });
            break;
        }
        case 0x105: // CHECKFILE
            send(&out, proc, 1, rq, [](XDR *o) {
                word(o, 0);
                word(o, 1);
                str(o, "hash-1");
            });
            break;
        case 0x103: // GET_STATE
            send(&out, proc, 1, rq, [&](XDR *o) {
                word(o, 0);
                word(o, 0);
                word(o, halted ? 3 : 2);
                word(o, halted ? 1 : 0);
            });
            break;
        case 0x10c: // CLOSE
            if (reader.joinable()) reader.join();
            if (report != nullptr) fclose(report);
            xdr_destroy(&x);
            xdr_destroy(&out);
            close(ctl);
            close(data);
            return 0;
        default: // unknown here: answered with error 1 and no body
            send(&out, proc, 1, rq, [](XDR *) {});
        }
    }
}
