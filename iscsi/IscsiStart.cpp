// The target's main flow: the command line, the log, validation, the order
// of the set-up steps, the -1 report of a failed start, and the accepting
// loop that serves each initiator connection on a thread of its own.
#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/IscsiClient.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agent/recover/RecoveryRequest.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/resdb/runtime_ladb.h"
#include "iscsi/IscsiTarget.h"
#include "iscsi/ScsiPacket.h"
#include "iscsi/ScsiProcessObj.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_fr.h"

#include <algorithm>
#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

const char *const ISCSI_USAGE =
    "bxriscsi -h <iscsihost> -u <username> -p <password> -s <storageunit> -c "
    "<zqcert> -A<AssetTraceID> -M / -U / "
    "-F -D <level> -t <type zq = 0, aftd = 1, nfs = 2 > -m <mode readwrite = 0, "
    "read = 1, read with compress = 2> "
    "-P <port> -d <storage path host> -f <filepath>/ -L<fileName> [-K <CHAP secret descriptor>] [-R] "
    "[-T <login timeout seconds>] [-I <idle seconds>] [-C <connections at once>]\n";

namespace
{

iscsi_connection *g_connection = nullptr;

// A decimal of the whole text, or false.
bool decimal(const char *text, long &out)
{
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// Standard output is the user's or the parent's: a stop writes nothing there.
void on_signal(int)
{
    if (g_connection != nullptr) iscsi_close_connection(g_connection);
}

void install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    regevent(SIGINT, &sa);
    regevent(SIGTERM, &sa);
    // A peer that drops its connection fails the write on that connection alone.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    regevent(SIGPIPE, &ignore);
}

void open_log(iscsi_connection *c)
{
    const iscsi_options &o = c->opts;
    std::string path;
    if (o.type == ISCSI_SRC_RAW && !o.logName.empty()) {
        path = o.logName;
    } else {
        const char *logs = find_bxrlogsdir();
        std::string dir = logs != nullptr ? logs : ".";
        path = dir + "/" + (o.logName.empty() ? std::string("bxriscsi.log") : o.logName);
    }
    msg_log_open_custom(path.c_str(), "bxriscsi", 722, 100, 100, 1);
    msg_set_traceid(c->trace_id.c_str());
}

// Steps 7 to 13 of the start; returns when the target listens, throws errfailure when it cannot.
void start_target(iscsi_connection *c)
{
    const iscsi_options &o = c->opts;
    // A missing or undefined type has no data target to serve from.
    if (!o.typeValid)
        errfailure::raise(
            msg_create(153177, 55000, "bxriscsi: Invalid or missing image source type (-t).\n"));
    if (o.type != ISCSI_SRC_CLOUD_TIER) {
        if (o.haveFile && o.haveList) {
            TRACE(
                1,
                "bxriscsi: Either vhd/vhdx with -f OR file path which contains list of vhd/vhdx files should "
                "be provided\n");
            errfailure::raise(msg_create(
                153178, 55000,
                "bxriscsi: Either vhd/vhdx with -f OR file path which contains list of vhd/vhdx files "
                "should be provided\n"));
        }
        if ((o.type == ISCSI_SRC_QMSF || o.type == ISCSI_SRC_RAW) && o.haveDiskMap) {
            // The map's own refusal goes to the log; the start fails with the missing local file.
            bool loaded = false;
            try {
                load_disk_map(c, o.diskMap.c_str());
                loaded = true;
            } catch (const errfailure &x) {
                iscsi_post_failure(MSG_DEST_LOG, x);
            }
            if (!loaded || c->local_store.empty()) {
                TRACE(1, "bxriscsi: With -t = zqqmsf(5) or zqraw(6), local vhdx file should be provided\n");
                errfailure::raise(msg_create(
                    153179, 55000,
                    "bxriscsi: With -t = zqqmsf(5) or zqraw(6), local vhdx file should be provided\n"));
            }
        }
    }
    c->password = get_image_password(o.type, o.haveDiskMap ? o.diskMap.c_str() : nullptr, c);
    if (c->password == nullptr)
        errfailure::raise(msg_create(153180, 55000, "ZQ / NFS password not available\n"));

    iscsi_cloud_profile profile;
    const iscsi_cloud_profile *use = nullptr;
    if (o.type == ISCSI_SRC_CLOUD_TIER && o.haveFile) {
        // Throws the reader's exception when the request cannot be read.
        RecoveryRequest request(o.imageFile);
        request.parseJobRequest();
        if (request.cloud != nullptr) {
            const RequestCloud &r = *request.cloud;
            profile.region = r.region;
            profile.bucket = r.cloudUnitBucketName;
            profile.buffer = r.cert;
            profile.connectionPath = r.connectionPath;
            profile.provider = r.provider;
            profile.storageClass = r.storageClass;
            profile.endpoint = r.endPoint;
            profile.proxyHost = r.proxyHost;
            profile.proxyPort = long(r.proxyPort);
            profile.proxyUser = r.proxyUsername;
            profile.proxyPassword = r.proxyPassword;
            profile.proxyScheme = r.proxyScheme;
            profile.proxyCertificate = r.proxyCert;
            profile.credential = r.credential;
            use = &profile;
        }
    }
    // Sessions log in with CHAP when the parent hands a secret over.
    if (c->opts.secretFd >= 0 && !iscsi_read_chap_secret(c, c->opts.secretFd))
        errfailure::raise(
            msg_create(153186, 55000, "The CHAP secret could not be read from its descriptor.\n"));
    bxriscsi_connection_update(c, use);
    c->reqBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
    c->rspBuffer = iscsi_buffer_create(ISCSI_DATA_AREA);
    if (c->reqBuffer == nullptr || c->rspBuffer == nullptr)
        errfailure::raise(msg_create(153181, 55000, "Unable to allocate the iSCSI PDU buffers.\n"));
    create_image_steam(c);
    // The accepting thread waits on the listener and on this pipe, which connections and the
    // stop signals write to.
    if (pipe2(c->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        errfailure::raise(msg_create(153200, 55000 + errno, "Unable to make the target's wake pipe: %s\n",
                                     STX_KIND_ERRTEXT, strerror(errno)));
    int sd = start_server(c);
    if (sd < 0) {
        TRACE(3, "bxriscsi: Unable to start iscsi server.\n");
        errfailure::raise(msg_create(139246, 55000, "Couldn't start server..\n"));
        return; // raise returns only for null
    }
    c->listen_sock = sd;
    TRACE(1, "iscsi server is started listening on sd : %d and port :%d.\n", sd, (int)c->port);
}

// Puts a NOP-In ping on the wire; a NOP-Out with its tag answers it. Throws errfailure when the
// send fails.
void send_ping(iscsi_connection *c)
{
    iscsi_buffer *r = c->rspBuffer;
    iscsi_buffer_reset(r);
    c->conn.ping_tag = c->conn.ping_tag == 0xfffffffeu ? 1 : c->conn.ping_tag + 1;
    r->hdr[0] = 0x20;
    r->hdr[1] = 0x80;
    iscsi_put32(r->hdr + 16, 0xffffffffu);
    iscsi_put32(r->hdr + 20, c->conn.ping_tag);
    iscsi_put32(r->hdr + 24, c->stat_sn);
    iscsi_put_cmd_window(r->hdr, c->conn.cmd_sn_next, c->conn.cmd_sn_next + ISCSI_CMD_WINDOW);
    try {
        iscsi_msg_send(c);
    } catch (const errfailure &) {
        // The answer to the next request starts from a zeroed buffer.
        iscsi_buffer_reset(r);
        throw;
    }
    iscsi_buffer_reset(r);
    c->conn.ping_out = true;
}

// Waits for the next PDU: a login has its time to complete, and a session that stays silent
// is pinged and ends when the ping stays unanswered. Returns when bytes came; throws errfailure
// for what ends the connection.
void await_pdu(iscsi_connection *c, time_t loginDeadline)
{
    auto now = [] {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec;
    };
    for (;;) {
        if (xdrfr_buffered(&c->xdr_in) > 0) return;
        const bool loggingIn = c->conn.phase == ISCSI_PHASE_FREE || c->conn.phase == ISCSI_PHASE_LOGIN;
        long wait = c->opts.idleTimeout * 1000L;
        if (loggingIn) {
            const time_t at = now();
            wait = loginDeadline > at ? long(loginDeadline - at) * 1000L : 0;
        }
        pollfd p = {c->sock, POLLIN, 0};
        int n = c->closed ? -1 : poll(&p, 1, int(wait));
        if (n > 0) return;
        if (n < 0 && errno == EINTR && !c->closed) continue;
        if (n < 0) errfailure::raise(msg_create(153195, 55000, "The iSCSI connection was closed.\n"));
        if (loggingIn)
            errfailure::raise(msg_create(
                153196, 55000, "The iSCSI login did not complete within %d seconds; the connection ends.\n",
                STX_KIND_INT, inttostr(c->opts.loginTimeout)));
        if (c->conn.ping_out)
            errfailure::raise(msg_create(
                153197, 55000, "The initiator answered no NOP-In within %d seconds; the connection ends.\n",
                STX_KIND_INT, inttostr(c->opts.idleTimeout)));
        send_ping(c);
    }
}

// One connection's PDU loop: it ends only by the errfailure that ended the connection.
[[noreturn]] void iscsi_start(iscsi_connection *c)
{
    TRACE(1, "Entering: iscsi_start \n");
    // Each step's failure is traced with the step's name on its way up.
    auto step = [](const char *name, auto &&run) {
        try {
            run();
        } catch (const errfailure &x) {
            TRACE(9, "%s error: %s.\n", name, x.what());
            TRACE(1, "Exiting: iscsi_start \n");
            throw;
        }
    };
    step("iscsi_create_xdr()", [c] { iscsi_create_xdr(c); });
    scsiPacket packet(c);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const time_t loginDeadline = started.tv_sec + c->opts.loginTimeout;
    c->login_deadline = loginDeadline;
    bool loggedIn = false;
    for (;;) {
        if (!loggedIn && c->logged_in) {
            // Logged in, a PDU sent in parts has the idle time to come whole.
            loggedIn = true;
            const struct timeval partial = {time_t(c->opts.idleTimeout), 0};
            if (setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &partial, sizeof partial) != 0)
                TRACE(3, "Socket time-out not set: %s.\n", strerror(errno));
        }
        packet.Reset();
        step("await_pdu()", [c, loginDeadline] { await_pdu(c, loginDeadline); });
        step("scsiPacket.GetHdr()", [&packet] { packet.GetHdr(); });
        c->heard = true;
        step("scsiPacket.ProcessHdr()", [&packet] { packet.ProcessHdr(); });
        step("scsiPacket.GetPayload()", [&packet] { packet.GetPayload(); });
        step("scsiPacket.DispatchMessageHandler()", [&packet] { packet.DispatchMessageHandler(); });
    }
}

// Wakes the accepting thread (signal safe).
void wake(iscsi_connection *target)
{
    const char b = 1;
    if (target->wake_pipe[1] >= 0) {
        ssize_t ignored = write(target->wake_pipe[1], &b, 1);
        (void)ignored;
    }
}

// Seconds of one period of the connection log, and the lines of single connections (accepted,
// ended, refused a login) written in one: a churn of connections adds one summary line a period.
constexpr long CONNECTION_LOG_PERIOD = 10;
constexpr uint32_t CONNECTION_LOG_LINES = 60;

time_t monotonic_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

// The accepting thread's summary of a period in which connections were closed to make room,
// refused, or not logged one by one. The seconds until the period ends (-1: none pending).
int connection_log(iscsi_connection *c, time_t &periodStart, bool end)
{
    const time_t now = monotonic_seconds();
    const bool pending = c->log_evicted != 0 || c->log_refused != 0 || c->log_unlogged != 0;
    if (!end && now - periodStart < CONNECTION_LOG_PERIOD)
        return pending ? int(periodStart + CONNECTION_LOG_PERIOD - now) : -1;
    if (pending)
        msg_print(153232, 55000, MSG_DEST_LOG,
                  "iSCSI connections in the last %d seconds: %d accepted, %d closed before their login "
                  "to make room, %d refused with %d served; %d lines of single connections not logged.\n",
                  STX_KIND_INT, inttostr(int(now - periodStart)), STX_KIND_INT,
                  inttostr(int(c->log_accepted.exchange(0))), STX_KIND_INT,
                  inttostr(int(c->log_evicted.exchange(0))), STX_KIND_INT,
                  inttostr(int(c->log_refused.exchange(0))), STX_KIND_INT, inttostr(c->opts.maxConnections),
                  STX_KIND_INT, inttostr(int(c->log_unlogged.exchange(0))));
    c->log_accepted = 0;
    c->log_lines = 0;
    periodStart = now;
    return -1;
}

// A connection whose thread failed: its session ended, and the run with it, as by a fault.
void end_run_by_connection_fault(iscsi_connection *c)
{
    iscsi_destroy_xdr(c);
    iscsi_session_end(c);
    iscsi_chap_release(c);
    c->target->fault = true;
    iscsi_close_connection(c->target);
}

// The thread of one connection: its PDU loop, then its end told to the accepting thread,
// which closes the socket and frees the context.
void serve_connection(iscsi_connection *c)
{
    // The log's trace identifier is kept per thread.
    msg_set_traceid(c->trace_id.c_str());
    try {
        // A peer that stops reading ends its connection instead of holding a thread.
        // So does one that stops in the middle of a PDU it sends.
        const struct timeval stall = {time_t(2 * c->opts.idleTimeout), 0};
        const struct timeval partial = {time_t(c->opts.loginTimeout), 0};
        if (setsockopt(c->sock, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall) != 0 ||
            setsockopt(c->sock, SOL_SOCKET, SO_RCVTIMEO, &partial, sizeof partial) != 0)
            TRACE(3, "Socket time-outs not set: %s.\n", strerror(errno));
        // The loop ends by the failure that ended the connection; any other exception is a fault.
        std::optional<errfailure> ended;
        try {
            iscsi_start(c);
        } catch (const errfailure &x) {
            ended = x;
        }
        iscsi_destroy_xdr(c);
        // Transfers whose data never came end with their connection; their tags are of no other.
        iscsi_clear_tasks(c, false, ASC_NONE);
        iscsi_session_end(c);
        iscsi_chap_release(c);
        TRACE(9, "iscsi_start() error: %s.", ended->what());
        // One closed to make room is counted in the period's summary.
        if (!c->evicted && iscsi_connection_line(c->target)) iscsi_post_failure(MSG_DEST_LOG, *ended);
    } catch (const std::exception &x) {
        msg_print(139342, 55000 + errno, MSG_DEST_LOG, "bxriscsi server failed due to an exception - %s\n",
                  STX_KIND_TEXT, x.what());
        end_run_by_connection_fault(c);
    } catch (...) { // not one of ours: the run still ends as by a fault, not by std::terminate
        msg_print(0, 55000, MSG_DEST_LOG | MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT,
                  "bxriscsi: ended by an unknown failure.");
        end_run_by_connection_fault(c);
    }
    // An initiator that lists the LUNs logs in to them while its discovery session waits:
    // without -R the end of that discovery session ends the run, as a normal session's logout does.
    if (!c->opts.serveOn && c->conn.phase == ISCSI_PHASE_DISCOVERY &&
        c->target->normal_logins != c->logins_at_discovery)
        c->target->session_ended = true;
    // Counted out before the peer sees the end: a connection it makes next finds the slot free.
    c->done = true;
    wake(c->target);
    shutdown(c->sock, SHUT_RDWR);
}

void free_connection(iscsi_connection *c)
{
    iscsi_buffer_free(c->reqBuffer);
    iscsi_buffer_free(c->rspBuffer);
    delete c;
}

struct served {
    iscsi_connection *c;
    std::thread thread;
};

// Joins the finished connections (all of them with all) and frees their contexts.
void reap(std::vector<served> &live, bool all)
{
    for (size_t i = 0; i < live.size();) {
        if (!all && !live[i].c->done) {
            i++;
            continue;
        }
        live[i].thread.join();
        iscsi_connection *c = live[i].c;
        if (c->sock >= 0) close(c->sock);
        free_connection(c);
        live.erase(live.begin() + long(i));
    }
}

// Milliseconds a connection may stay silent after its accept before it ranks as one that sends
// nothing: a real initiator's first PDU comes within a round trip of its connect.
constexpr int64_t SILENT_GRACE_MS = 100;

int64_t monotonic_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether one more connection may be served: with the table full, a connection that has not
// completed its login is closed to make room, so that connections that never log in cannot keep a
// login out. Room is made among the connections of the address that holds the most not logged
// in: guessers and silent sockets of one address close their own, never a login from another.
// There the one silent longest goes first once it has been silent past the grace; while a younger
// silent one may still be a login about to send, nothing is closed and *waitMs says when to look
// again (the next connection waits in the listener's queue, where its first PDU still arrives);
// only with no silent one at all goes the oldest part-way through its login. A login whose CHAP
// answer is awaited is never closed, nor one waiting out a refusal (which is outside the table):
// a close after the answer would tell the guess was wrong before its delay; nor one that CHAP
// authenticated. Those closed end on their own threads and no longer count.
bool make_room(iscsi_connection *target, std::vector<served> &live, size_t bound, int64_t *waitMs)
{
    *waitMs = 0;
    size_t serving = 0;
    for (const served &s : live)
        if (!s.c->evicted && !s.c->done && !s.c->refused) serving++;
    if (serving < bound) return true;
    const int64_t now = monotonic_ms();
    struct address {
        size_t pending = 0; // connections not logged in
        served *pick = nullptr;
        int rank = 3;
        int64_t youngest = -1; // the age of the oldest silent connection within its grace
    };
    std::map<std::string, address> by;
    for (served &s : live) {
        iscsi_connection *c = s.c;
        if (c->evicted || c->done || c->logged_in) continue;
        address &a = by[c->peer];
        a.pending++;
        if (c->refused || c->challenged || c->authenticated) continue;
        // Bytes waiting unread are sent too: a login whose first PDU has come but is not yet read.
        int queued = 0;
        const bool silent = !c->heard && ioctl(c->sock, FIONREAD, &queued) == 0 && queued == 0;
        const int64_t age = now - c->accepted_ms;
        if (silent && age < SILENT_GRACE_MS) {
            a.youngest = std::max(a.youngest, age);
            continue;
        }
        const int rank = silent ? 0 : 2;
        // In accept order: the first of a rank is the oldest, the silent one silent longest.
        if (rank < a.rank) {
            a.pick = &s;
            a.rank = rank;
        }
    }
    address *most = nullptr;
    for (auto &kv : by) {
        address &a = kv.second;
        if ((a.pick != nullptr || a.youngest >= 0) && (most == nullptr || a.pending > most->pending)) most = &a;
    }
    if (most == nullptr) return false;
    if (most->youngest >= 0 && (most->pick == nullptr || most->rank == 2)) {
        *waitMs = SILENT_GRACE_MS - most->youngest;
        return false;
    }
    served *pick = most->pick;
    pick->c->evicted = true;
    pick->c->closed = 1;
    shutdown(pick->c->sock, SHUT_RDWR);
    target->log_evicted++;
    return true;
}

// A failed accept ends no run: a connection given up before it was taken, or descriptors
// running out for a while, leave the listener as it was.
bool accept_failure_passes(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

void serve(iscsi_connection *c)
{
    // The stop signals come to this thread alone and only while it waits: the handler marks
    // the run closed, and this thread ends every connection. Connection threads inherit the mask.
    sigset_t stop, open_mask;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &open_mask);
    std::vector<served> live;
    time_t periodStart = monotonic_seconds();
    int64_t deferredUntil = 0; // no accept before this millisecond: the table waits for room
    while (!c->closed) {
        reap(live, false);
        // The last connection after a normal session's logout ends the run.
        if (c->session_ended && live.empty()) break;
        const int64_t deferMs = deferredUntil - monotonic_ms();
        // While deferred the listener is left alone (its queue holds the connections); the end of
        // a connection, on the pipe, is looked at at once.
        struct pollfd p[2] = {{deferMs > 0 ? -1 : c->listen_sock, POLLIN, 0}, {c->wake_pipe[0], POLLIN, 0}};
        // Woken at the end of a period that has a summary to write.
        const int summaryIn = connection_log(c, periodStart, false);
        struct timespec until = {time_t(summaryIn), 0};
        if (deferMs > 0 && (summaryIn < 0 || deferMs < int64_t(summaryIn) * 1000))
            until = {time_t(deferMs / 1000), long(deferMs % 1000) * 1000000L};
        const int n = ppoll(p, 2, summaryIn >= 0 || deferMs > 0 ? &until : nullptr, &open_mask);
        if (c->closed) break;
        if (deferMs > 0 && n >= 0) {
            // Room is looked for again: the grace passed or a connection ended.
            deferredUntil = 0;
            if ((p[1].revents & POLLIN) != 0) {
                char drain[64];
                while (read(c->wake_pipe[0], drain, sizeof drain) == ssize_t(sizeof drain)) {
                }
            }
            continue;
        }
        if (n <= 0) continue;
        if ((p[1].revents & POLLIN) != 0) {
            char drain[64];
            while (read(c->wake_pipe[0], drain, sizeof drain) == ssize_t(sizeof drain)) {
            }
        }
        if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        reap(live, false);
        int64_t waitMs = 0;
        const bool room = make_room(c, live, size_t(c->opts.maxConnections), &waitMs);
        if (!room && waitMs > 0) {
            deferredUntil = monotonic_ms() + waitMs;
            continue;
        }
        const int sd = bxriscsi_accept(c);
        if (sd < 0) {
            const int error = errno;
            if (c->closed) break;
            if (accept_failure_passes(error)) {
                // Out of descriptors, the pending connection stays readable: wait a moment instead of
                // spinning.
                static const struct timespec pause = {0, 100 * 1000000L};
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                    ppoll(nullptr, 0, &pause, &open_mask);
                continue;
            }
            kp_printf("Unable to start iscsi server.\n");
            c->fault = true;
            break;
        }
        c->log_accepted++;
        if (!room) {
            c->log_refused++;
            iscsi_refuse_out_of_resources(sd, c->opts.loginTimeout);
            continue;
        }
        if (iscsi_connection_line(c))
            msg_print(0, 50000, MSG_DEST_LOG, "New client socket ID '%d'.\n", STX_KIND_INT, inttostr(sd));
        iscsi_connection *conn = nullptr;
        try {
            conn = iscsi_connection_open(c, sd);
            live.push_back(served{conn, std::thread(serve_connection, conn)});
        } catch (const std::exception &x) {
            msg_print(153199, 55000, MSG_DEST_LOG, "An iSCSI connection was refused: %s\n", STX_KIND_TEXT,
                      x.what());
            close(sd);
            if (conn != nullptr) free_connection(conn);
        }
    }
    // What is in flight is answered or dropped: every connection is shut down, then joined.
    c->closed = 1;
    for (served &s : live) {
        s.c->closed = 1;
        shutdown(s.c->sock, SHUT_RDWR);
    }
    reap(live, true);
    connection_log(c, periodStart, true);
    pthread_sigmask(SIG_SETMASK, &open_mask, nullptr);
}

void release(iscsi_connection *c)
{
    iscsi_buffer_free(c->reqBuffer);
    iscsi_buffer_free(c->rspBuffer);
    c->reqBuffer = c->rspBuffer = nullptr;
    release_images(c);
    std::fill(c->chap_secret.begin(), c->chap_secret.end(), '\0');
    if (c->password != nullptr) {
        memset(c->password, 0, strlen(c->password));
        free(c->password);
        c->password = nullptr;
    }
    if (c->listen_sock >= 0) close(c->listen_sock);
    c->listen_sock = -1;
    for (int &fd : c->wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// why: the failure of the start (null: told already).
void fail_start(iscsi_connection *c, const errfailure *why)
{
    // Whoever started the target, by hand or as a child, is told why it did not start.
    if (why != nullptr) iscsi_post_failure(MSG_DEST_LOG | MSG_DEST_STDERR, *why);
    TRACE(3, "Send the port number -1 for failure cases, Otherwise client will wait infinitely.\n");
    iscsi_report_port(c, -1);
}

// A run that an exception ended: before the port report the parent still waits for one (port
// -1), after it the end is a fault. Whether the start failed.
bool end_run_by_exception(iscsi_connection *c)
{
    if (c->port_reported) {
        c->fault = true;
        return false;
    }
    fail_start(c, nullptr);
    return true;
}

} // namespace

bool iscsi_connection_line(iscsi_connection *target)
{
    if (target->log_lines.fetch_add(1) < CONNECTION_LOG_LINES) return true;
    target->log_unlogged++;
    return false;
}

iscsi_connection *iscsi_current_connection()
{
    return g_connection;
}

void print_usage()
{
    fputs(ISCSI_USAGE, stdout);
    fflush(stdout);
}

namespace
{

// The answer to --help, for a person: a line a terminal does not wrap, and the password never on
// the command line.
void print_help()
{
    fputs("usage: bxriscsi -h host -d appliance -u user -s unit -t type -m mode\n"
          "                (-f image | -L list | -b disk-map) -P fd [-c certificate] [-K fd] [-R]\n"
          "                [-T seconds] [-I seconds] [-C count] [-A trace-id] [-D level] [-l log] [-F]\n"
          "The appliance password comes from the environment (g_pwdenctd), never from the command line;\n"
          "-p, -M and -U are taken and ignored.\n"
          "  -h host         the address the initiator reaches the target at (127.0.0.1)\n"
          "  -d appliance    the appliance (or share host) the images lie on\n"
          "  -u user         the appliance user\n"
          "  -s unit         the storage unit\n"
          "  -t type         where the image is read: 0 the appliance, 1 a local file, 2 an NFS share\n"
          "  -m mode         0 read-write, 1 read-only, 2 read-only with compressed transfer\n"
          "  -f image        the image file, an appliance-relative path\n"
          "  -L list         a file whose first line is the image's path, from the storage unit on\n"
          "  -b disk-map     a JSON disk map naming the images\n"
          "  -P fd           the descriptor the listening port is written on (-1 when the start failed)\n"
          "  -c certificate  the appliance's certificate\n"
          "  -K fd           read the CHAP user and secret (two lines) from the descriptor\n"
          "  -R              serve on after the first session ends\n"
          "  -T seconds      the time a login has to complete (1 to 86400, default 5)\n"
          "  -I seconds      a silent session is pinged after this long (1 to 86400, default 15)\n"
          "  -C count        the connections served at once (1 to 1024, default 64)\n"
          "  -A trace-id     the trace identifier of the log\n"
          "  -D level        the debug level of the log (default 0)\n"
          "  -l log          the log file's name\n"
          "  -F              the images lie on a secondary system of the appliance\n",
          stdout);
    fflush(stdout);
}

} // namespace

void iscsi_close_connection(iscsi_connection *c)
{
    iscsi_connection *t = c->target;
    t->closed = 1;
    const int l = t->listen_sock;
    // The listener goes at once: no initiator connects to a target that is ending.
    if (l >= 0) shutdown(l, SHUT_RDWR);
    wake(t);
}

void iscsi_session_logged_out(iscsi_connection *c)
{
    c->target->session_ended = true;
    wake(c->target);
}

iscsi_connection *iscsi_connection_open(iscsi_connection *target, int sd)
{
    iscsi_connection *c = new iscsi_connection;
    c->target = target;
    c->resets_told = target->resets;
    c->host = target->host;
    c->port = target->port;
    c->sock = sd;
    c->peer = iscsi_peer_address(sd);
    c->accepted_ms = monotonic_ms();
    c->target_name = target->target_name;
    c->target_guid = target->target_guid;
    c->image_streams = target->image_streams;
    c->image_names = target->image_names;
    c->image = target->image;
    c->overlay = target->overlay;
    c->leaf_image = target->leaf_image;
    c->block_size = target->block_size;
    c->open_mode = target->open_mode;
    c->trace_id = target->trace_id;
    c->opts = target->opts;
    c->report_fd = -1;
    c->port_reported = true;
    // The PDU buffers come with the first PDU (small until the login completes): a connection
    // that sends nothing costs its thread alone.
    return c;
}

IscsiSessionCheck iscsi_session_check(iscsi_connection *c, uint16_t tsih, uint64_t isid)
{
    if (tsih == 0) return ISCSI_SESSION_NEW;
    iscsi_connection *t = c->target;
    std::lock_guard<std::mutex> hold(t->sessions_lock);
    auto it = t->sessions.find(tsih);
    if (it == t->sessions.end() || it->second->session_isid != isid ||
        it->second->initiator_name != c->initiator_name)
        return ISCSI_SESSION_UNKNOWN;
    // One connection per session (MaxConnections=1).
    return ISCSI_SESSION_FULL;
}

uint16_t iscsi_session_begin(iscsi_connection *c)
{
    iscsi_connection *t = c->target;
    std::lock_guard<std::mutex> hold(t->sessions_lock);
    if (c->tsih != 0) return c->tsih;
    // A new login of the same initiator name and ISID ends the old session: its connection is
    // closed, and its tasks end with it.
    for (auto it = t->sessions.begin(); it != t->sessions.end();) {
        iscsi_connection *old = it->second;
        if (old != c && old->session_isid == c->session_isid && old->initiator_name == c->initiator_name) {
            old->closed = 1;
            shutdown(old->sock, SHUT_RDWR);
            msg_print(153233, 55000, MSG_DEST_LOG,
                      "A new login of initiator '%s' ends its session %d with the same ISID.\n",
                      STX_KIND_TEXT, c->initiator_name.c_str(), STX_KIND_INT, inttostr(int(it->first)));
            it = t->sessions.erase(it);
        } else {
            ++it;
        }
    }
    // TSIH 0 is reserved; one in use is skipped.
    do {
        t->last_tsih = uint16_t(t->last_tsih + 1);
    } while (t->last_tsih == 0 || t->sessions.count(t->last_tsih) != 0);
    c->tsih = t->last_tsih;
    t->sessions[c->tsih] = c;
    return c->tsih;
}

void iscsi_session_end(iscsi_connection *c)
{
    iscsi_connection *t = c->target;
    std::lock_guard<std::mutex> hold(t->sessions_lock);
    auto it = t->sessions.find(c->tsih);
    if (c->tsih != 0 && it != t->sessions.end() && it->second == c) t->sessions.erase(it);
}

bool iscsi_read_chap_secret(iscsi_connection *c, int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while (text.size() < 4096 && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    memset(buffer, 0, sizeof buffer);
    close(fd);
    size_t nl = text.find('\n');
    bool ok = nl != std::string::npos && nl > 0;
    if (ok) {
        c->chap_user = text.substr(0, nl);
        size_t end = text.find('\n', nl + 1);
        c->chap_secret = text.substr(nl + 1, end == std::string::npos ? std::string::npos : end - nl - 1);
        ok = !c->chap_secret.empty();
    }
    std::fill(text.begin(), text.end(), '\0');
    return ok;
}

void iscsi_report_port(iscsi_connection *c, int port)
{
    if (c->port_reported) return;
    c->port_reported = true;
    // No descriptor named (an empty or missing -P): the port is in the log line alone.
    if (c->report_fd >= 0) send_iscsi_port(port, c->report_fd);
}

int parse_target_options(iscsi_connection *c, int argc, char **argv)
{
    iscsi_options &o = c->opts;
    optind = 1;
    opterr = 0;
    int ch;
    while ((ch = getopt(argc, argv, "A:b:C:c:d:D:Ff:h:I:K:L:l:Mm:p:P:Rs:t:T:Uu:")) != -1) {
        long v = 0;
        switch (ch) {
        case 'h':
            c->host = optarg;
            break;
        case 'u':
            o.user = optarg;
            break;
        case 'p':
            break;
        case 's':
            o.storageUnit = optarg;
            break;
        case 'c':
            o.certificate = optarg;
            break;
        case 'A':
            c->trace_id = optarg;
            break;
        case 'M':
        case 'U':
            break;
        case 'F':
            bxr_backup_server_type_set(6);
            break;
        case 'D':
            if (decimal(optarg, v)) Debug = int(v);
            break;
        case 't':
            o.haveType = true;
            if (decimal(optarg, v) && v >= 0 && v <= 7) {
                o.type = int(v);
                o.typeValid = true;
            }
            break;
        case 'm':
            if (decimal(optarg, v)) o.mode = int(v);
            break;
        case 'P':
            if (*optarg == '\0') {
                c->port = 0;
                c->report_fd = -1;
            } else if (decimal(optarg, v)) {
                c->port = uint16_t(v);
                c->report_fd = int(v);
            }
            break;
        case 'R':
            o.serveOn = true;
            break;
        case 'T':
        case 'I':
            if (!decimal(optarg, v) || v < 1 || v > 86400) return 2;
            (ch == 'T' ? o.loginTimeout : o.idleTimeout) = int(v);
            break;
        case 'C':
            if (!decimal(optarg, v) || v < 1 || v > 1024) return 2;
            o.maxConnections = int(v);
            break;
        case 'K':
            if (!decimal(optarg, v) || v < 0 || v > INT_MAX) return 2;
            o.secretFd = int(v);
            break;
        case 'd':
            o.storageHost = optarg;
            break;
        case 'f':
            o.imageFile = optarg;
            o.haveFile = true;
            break;
        case 'L':
            o.imageList = optarg;
            o.haveList = true;
            break;
        case 'l':
            o.logName = optarg;
            break;
        case 'b':
            o.diskMap = optarg;
            o.haveDiskMap = true;
            break;
        default:
            return 2;
        }
    }
    return 0;
}

void bxriscsi_connection_update(iscsi_connection *c, const iscsi_cloud_profile *profile)
{
    TRACE(1, "Entering bxriscsi_connection_update.\n");
    // Every way out is traced, a failure's too.
    struct exiting {
        ~exiting() { TRACE(1, "Exiting bxriscsi_connection_update.\n"); }
    } traced;
    const iscsi_options &o = c->opts;
    c->target_name = iscsi_target_name(getpid());
    Guid g;
    CreateGuid(&g);
    char text[64] = {0};
    GuidToString(&g, text);
    c->target_guid = text;
    TRACE(1, "bxriscsi: iscsi target name: %s.\n", c->target_name.c_str());

    // Each step's failure is traced with what it stopped.
    auto step = [](const char *what, auto &&run) {
        try {
            run();
        } catch (const errfailure &) {
            TRACE(1, "%s\n", what);
            throw;
        }
    };
    step("Unable to initialize image list.", [c, &o] {
        if (o.haveFile && o.type != ISCSI_SRC_CLOUD_TIER)
            add_image_file(c, o.imageFile.c_str());
        else
            add_image_list(c, o.haveList ? o.imageList.c_str() : nullptr);
        if (c->image_names.empty())
            errfailure::raise(msg_create(140290, 55000, "Unable to populate vhd/vhdx image file list.\n"));
    });
    step("Unable to initialize iscsi dfa.", [c, &o, profile] {
        bxriscsi_dfa_init(c, c->host.c_str(), o.user.c_str(), c->password, o.type, o.mode,
                          o.storageHost.c_str(), o.storageUnit.c_str(), o.certificate.c_str(), profile);
    });
    step("Unable to populate dfa.", [c] {
        char *first = kp_alloc_wcs_to_utf8s(c->image_names[0].c_str());
        if (first == nullptr)
            errfailure::raise(msg_create(140291, 55000, "Error in opening dfa hanlde for the file [%s].\n",
                                         STX_KIND_TEXT, ""));
        std::unique_ptr<char, decltype(&free)> owned(first, &free);
        open_image_handle(c, first);
    });
}

int bxriscsi_main(int argc, char **argv)
{
#if defined(__GLIBC__)
    // A thread serves each connection: without a bound the allocator may give each of them a
    // pool of its own, and a churn of connections leaves memory in every pool.
    mallopt(M_ARENA_MAX, 2);
#endif
    _kpinit("bxr", argc, argv);
    kp_set_progname(argv[0]);
    char progname[4096] = {0};
    kp_get_progname(progname, sizeof progname);
    // Asked for, the usage is the answer and a success; kelsave and kelrecover never ask.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-help") == 0)) {
        print_help();
        return 0;
    }
    if (argc < 13) {
        kp_printf("%s: Provide mandatory options for bxriscsi.\n", progname);
        print_usage();
        return 1;
    }
    install_signals();
    iscsi_connection *c = new iscsi_connection;
    g_connection = c;
    if (parse_target_options(c, argc, argv) != 0) {
        print_usage();
        g_connection = nullptr;
        delete c;
        return 2;
    }
    // An ordinary user beside root's agent, whose logs folder (0700) is root's alone: one line.
    char refused[PATH_MAX + 256];
    if (geteuid() != 0 && bxr_folder_refusal("bxriscsi", find_bxrlogsdir(), W_OK | X_OK, refused, sizeof refused) != 0) {
        fprintf(stderr, "%s\n", refused);
        g_connection = nullptr;
        delete c;
        return 1;
    }
    open_log(c);
    // The configured service port range; without one the system picks the port.
    err_free(bxrports_init_from_env(nullptr, 0));
    bool startFailed = false;
    try {
        bool started = false;
        try {
            start_target(c);
            started = true;
        } catch (const errfailure &x) {
            startFailed = true;
            fail_start(c, &x);
        }
        if (started) serve(c);
    } catch (const std::exception &x) {
        msg_print(139342, 55000 + errno, MSG_DEST_LOG, "bxriscsi server failed due to an exception - %s\n",
                  STX_KIND_TEXT, x.what());
        startFailed = end_run_by_exception(c);
    } catch (...) { // not one of ours: the parent is still answered; the exit status says how it ended
        msg_print(0, 55000, MSG_DEST_LOG | MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT,
                  "bxriscsi: ended by an unknown failure.");
        startFailed = end_run_by_exception(c);
    }
    release(c);
    // A stop by a signal or a logout exits 0; a start that failed or a fault while serving does not.
    const int status = startFailed ? ISCSI_EXIT_START : c->fault ? ISCSI_EXIT_FAULT : 0;
    g_connection = nullptr;
    delete c;
    return status;
}
