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
//
// With OQENGINE_STORE set to a folder the engine keeps files there: the data
// connection carries one file after the other (save-file header, sections,
// end section, checksum word) up to the closing false. A file sent with its
// data is stored under a new hash id, answered with a header and one hash
// section; a file sent with a hash section is answered with a header and its
// data. CHECK_BACKUP finds the paths backed up into the store before;
// CHECKFILE finds the stored names.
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

// ---- the file store of OQENGINE_STORE ----

std::string Store;

std::string store_read(const std::string &name)
{
    std::string out;
    FILE *f = fopen((Store + "/" + name).c_str(), "r");
    if (f == nullptr) return out;
    char b[4096];
    for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;)
        out.append(b, n);
    fclose(f);
    return out;
}

void store_write(const std::string &name, const std::string &bytes, const char *mode = "w")
{
    FILE *f = fopen((Store + "/" + name).c_str(), mode);
    if (f == nullptr) exit(50);
    if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) exit(51);
    fclose(f);
}

// The hash id stored for name, or "".
std::string stored_hash(const std::string &name)
{
    std::string index = store_read("names");
    for (size_t at = 0; at < index.size();) {
        size_t nl = index.find('\n', at);
        std::string line = index.substr(at, nl - at);
        size_t tab = line.find('\t');
        if (tab != std::string::npos && line.substr(0, tab) == name) return line.substr(tab + 1);
        at = nl == std::string::npos ? index.size() : nl + 1;
    }
    return "";
}

// The record of a save-file header after its numbers: name, file id, module list, type, attributes.
bool record_tail(XDR *x, std::string *name)
{
    char *n = nullptr, *fid = nullptr, *ca = nullptr;
    u_int fl = 0, cl = 0, catype = 0;
    bool_t present = 0;
    bool ok = xdr_string(x, &n, ~0u) && xdr_bytes(x, &fid, &fl, ~0u) && xdr_bool(x, &present);
    // the module list: per module its identifier strings and its name, each present or not
    for (bool_t more = present; ok && more;) {
        bool_t info = 0, named = 0;
        ok = xdr_bool(x, &info);
        for (bool_t id = info; ok && id;) {
            char *text = nullptr;
            ok = xdr_string(x, &text, ~0u) && xdr_bool(x, &id);
            free(text);
        }
        char *text = nullptr;
        ok = ok && xdr_bool(x, &named) && (!named || xdr_string(x, &text, ~0u)) && xdr_bool(x, &more);
        free(text);
    }
    ok = ok && xdr_u_int(x, &catype) && xdr_bytes(x, &ca, &cl, ~0u);
    if (ok && name != nullptr) *name = n;
    free(n);
    free(fid);
    free(ca);
    return ok;
}

// A save-file header: false when the stream ended (the closing false) or broke.
bool read_sfhead(XDR *x, std::string *name)
{
    int more = 0;
    u_int magic = 0, sum = 0;
    if (!xdr_int(x, &more) || !more || !xdr_u_int(x, &magic) || !xdr_u_int(x, &sum)) return false;
    u_int w = 0;
    uint64_t h = 0;
    if (magic == 0x09265900u) { // numbers, then the opaque record
        char *v = nullptr;
        u_int n = 0;
        bool ok = xdr_u_int(x, &w) && xdr_u_int(x, &w) && xdr_u_int(x, &w) && xdr_bytes(x, &v, &n, ~0u);
        free(v);
        return ok;
    }
    bool ok = magic == 0x03175803u ? xdr_u_int64_t(x, &h) && xdr_u_int64_t(x, &h) && xdr_u_int64_t(x, &h)
                                   : xdr_u_int(x, &w) && xdr_u_int(x, &w) && xdr_u_int(x, &w);
    return ok && xdr_u_int(x, &w) && record_tail(x, name);
}

void put_sfhead(XDR *x, const std::string &name)
{
    int more = 1;
    u_int magic = 0x03175800u, zero = 0;
    char *n = (char *)name.c_str(), *empty = (char *)"";
    u_int none = 0;
    bool_t absent = 0;
    if (!xdr_int(x, &more) || !xdr_u_int(x, &magic) || !xdr_u_int(x, &zero) || !xdr_u_int(x, &zero) ||
        !xdr_u_int(x, &zero) || !xdr_u_int(x, &zero) || !xdr_u_int(x, &zero) || !xdr_string(x, &n, ~0u) ||
        !xdr_bytes(x, &empty, &none, ~0u) || !xdr_bool(x, &absent) || !xdr_u_int(x, &zero) ||
        !xdr_bytes(x, &empty, &none, ~0u))
        exit(52);
}

void put_section(XDR *x, u_int typevers, const std::string &body)
{
    u_int len = (u_int)body.size();
    if (!xdr_u_int(x, &typevers) || !xdr_u_int(x, &len) ||
        (len > 0 && !xdr_opaque(x, (char *)body.data(), len)))
        exit(53);
}

void put_end(XDR *x)
{
    u_int zero = 0;
    if (!xdr_u_int(x, &zero) || !xdr_u_int(x, &zero) || !xdr_u_int(x, &zero)) exit(54);
}

// Serves the files of the data connection until its closing false; the data bytes received.
unsigned long serve_files(int data)
{
    FILE *rf = fdopen(dup(data), "r"), *wf = fdopen(dup(data), "w");
    if (rf == nullptr || wf == nullptr) exit(55);
    XDR in, out;
    xdrstdio_create(&in, rf, XDR_DECODE);
    xdrstdio_create(&out, wf, XDR_ENCODE);
    unsigned long got = 0;
    std::string name;
    while (read_sfhead(&in, &name)) {
        std::string bytes, hash;
        for (;;) {
            u_int tv = 0, len = 0;
            if (!xdr_u_int(&in, &tv) || !xdr_u_int(&in, &len)) exit(56);
            if (tv < 256) break;
            std::string body(len, '\0');
            if (len > 0 && !xdr_opaque(&in, &body[0], len)) exit(57);
            if (tv == 0x7200) bytes += body;
            if (tv == 0x7300) hash = body;
        }
        u_int sum = 0;
        if (!xdr_u_int(&in, &sum)) exit(58);
        got += bytes.size();
        put_sfhead(&out, name);
        if (!hash.empty()) { // a recover: the stored data in pieces
            std::string stored = store_read(hash);
            for (size_t at = 0; at < stored.size(); at += 5001)
                put_section(&out, 0x7400, stored.substr(at, 5001));
        } else if (name.find("inline") != std::string::npos) { // kept in the save stream, as file data
            put_section(&out, 0x7400, std::string(4, '\0') + bytes);
        } else {
            std::string id = "hash-" + std::to_string(store_read("names").size());
            store_write(id, bytes);
            store_write("names", name + "\t" + id + "\n", "a");
            put_section(&out, 0x7300, id);
        }
        put_end(&out);
        fflush(wf);
    }
    xdr_destroy(&in);
    xdr_destroy(&out);
    fclose(rf);
    fclose(wf);
    return got;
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
    if (getenv("OQENGINE_STORE") != nullptr) Store = getenv("OQENGINE_STORE");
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
                if (!Store.empty()) got = serve_files(data);
                while (Store.empty()) {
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
        case 0x105: { // CHECKFILE: found with its hash id; with a store, only a stored name
            std::string hash = "hash-1", name;
            uint64_t h = 0;
            u_int w = 0;
            if (!Store.empty()) {
                if (!xdr_u_int64_t(&x, &h) || !xdr_u_int64_t(&x, &h) || !xdr_u_int64_t(&x, &h) ||
                    !xdr_u_int(&x, &w) || !record_tail(&x, &name))
                    return 59;
                hash = stored_hash(name);
            }
            send(&out, proc, 1, rq, [&](XDR *o) {
                word(o, 0);
                word(o, hash.empty() ? 0 : 1);
                str(o, hash);
            });
            break;
        }
        case 0x101: { // CHECK_BACKUP: done when the path was backed up into the store before
            char *path = nullptr;
            if (Store.empty() || !xdr_string(&x, &path, ~0u)) return 60;
            std::string seen = store_read("backups"), line = std::string(path) + "\n";
            free(path);
            bool done = seen.find(line) != std::string::npos;
            if (!done) store_write("backups", line, "a");
            send(&out, proc, 1, rq, [&](XDR *o) {
                word(o, 0);
                word(o, done ? 1 : 0);
            });
            break;
        }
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
