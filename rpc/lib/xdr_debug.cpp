/*
** RPC statistics files and debug markers: the process-wide directories, the
** marker tests, and the per-connection counters with their two-line file.
*/
#include "rpc/lib/xdr_debug.h"

#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_rec.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps byte counts and checksums for a connection and mirrors them in a small file, with marker
// files in a debug directory switching the behaviour. x_debug_init_vars fixes both directories
// once per process, and the marker tests depend on it. A record goes through x_debug_init, then
// x_debug_setup, which names and opens the file; x_debug_stats then updates a direction's counters
// and rewrites the file, and x_debug_close ends the cycle. Most markers count by mere existence,
// while "fragmax" is read for a number.
int X_nodelayeor = 0;

namespace
{

// Both directories are written only inside the call_once of x_debug_init_vars and read without a
// lock afterwards, so an entry point that tests markers must run that first.
char checksums_dir[PATH_MAX];
char debug_dir[PATH_MAX];
std::once_flag vars_once;

/* debug_dir/name, or false when that does not fit. */
bool marker_path(char *out, size_t size, const char *dir, const char *name)
{
    int n = snprintf(out, size, "%s/%s", dir, name);
    // snprintf returns the length it wanted, so n equal to size already means a cut path: with
    // size 8, seven characters fit and eight do not.
    return n > 0 && (size_t)n < size;
}

bool marker_exists(const char *name)
{
    char path[PATH_MAX];
    if (debug_dir[0] == '\0' || !marker_path(path, sizeof path, debug_dir, name)) return false;
    return access(path, F_OK) == 0;
}

unsigned long read_fragmax(void)
{
    char path[PATH_MAX];
    if (debug_dir[0] == '\0' || !marker_path(path, sizeof path, debug_dir, "fragmax"))
        return X_DEBUG_FRAGMAX_DEFAULT;
    // O_NONBLOCK keeps the open from hanging if the marker is a FIFO with no writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return X_DEBUG_FRAGMAX_DEFAULT;
    char text[512];
    ssize_t n = read(fd, text, 511);
    close(fd);
    if (n <= 0) return X_DEBUG_FRAGMAX_DEFAULT;
    text[n] = '\0';
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    // strtoul would accept a minus sign and wrap the value, so the first character must be a
    // digit. Text after the digits is ignored: "64k" gives 64.
    if (*p < '0' || *p > '9') return X_DEBUG_FRAGMAX_DEFAULT;
    errno = 0;
    unsigned long v = strtoul(p, nullptr, 10);
    // Zero falls back to the default because x_debug_close uses a limit of 0 to clear the setting.
    if (errno != 0 || v == 0) return X_DEBUG_FRAGMAX_DEFAULT;
    return v;
}

/* True when a "no" marker names the connection or its prefix. */
bool no_marker(const char *name)
{
    // Room for "no", the longest name and the terminator: 2 + 255 + 1 = 258.
    char m[X_DEBUG_NAME_MAX + 3];
    snprintf(m, sizeof m, "no%s", name);
    if (marker_exists(m)) return true;
    size_t len = strlen(name);
    if (len < 4) return false;
    const char *end = name + len - 4;
    if (strcmp(end, "clnt") != 0 && strcmp(end, "serv") != 0) return false;
    size_t plen = len - 4;
    // For "db_clnt" the markers tried are "nodb_clnt" and then "nodb", so one marker can cover
    // both the clnt and serv ends.
    if (plen > 0 && name[plen - 1] == '_') plen--;
    snprintf(m, sizeof m, "no%.*s", (int)plen, name);
    return marker_exists(m);
}

void numeric_address(const struct sockaddr_storage *sa, socklen_t len, char *out, size_t size)
{
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    out[0] = '\0';
    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(sa), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        snprintf(out, size, "%s:%s", host, serv);
}

void stats_file_name(x_debug_rec *rec, int sock)
{
    char conn[X_DEBUG_NAME_MAX + 1];
    snprintf(conn, sizeof conn, "%s", rec->name);
    struct sockaddr_storage peer, local;
    socklen_t plen = sizeof peer, llen = sizeof local;
    char full[X_DEBUG_NAME_MAX + 2 * (NI_MAXHOST + NI_MAXSERV) + 64];
    if (sock >= 0 && getpeername(sock, reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0) {
        char l[NI_MAXHOST + NI_MAXSERV + 2], p[NI_MAXHOST + NI_MAXSERV + 2];
        if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&local), &llen) == 0)
            numeric_address(&local, llen, l, sizeof l);
        else
            snprintf(l, sizeof l, "?");
        numeric_address(&peer, plen, p, sizeof p);
        snprintf(full, sizeof full, "%s,pid_%u,%s-%s", conn, (unsigned int)getpid(), l, p);
    } else {
        // Without a connected peer the descriptor stands in for the addresses: name "a", process
        // 42 and socket 7 give "a,pid_42,fd7".
        snprintf(full, sizeof full, "%s,pid_%u,fd%u", conn, (unsigned int)getpid(), (unsigned int)sock);
    }
    // A longer name is kept cut at the record's limit, as the connection name is.
    size_t k = strnlen(full, X_DEBUG_NAME_MAX);
    memcpy(rec->name, full, k);
    rec->name[k] = '\0';
}

// The 10-column padding fits any 32-bit value, so crc and sum keep their width as they rise or
// wrap. That matters because x_debug_write_stats overwrites the file from offset 0 without
// truncating it.
void format_line(char *out, size_t size, const char *tag, const x_debug_blk *b, int cntonly)
{
    int n;
    if (cntonly)
        n = snprintf(out, size, "%s:\tcnt %10lu", tag, (unsigned long)b->cnt);
    else
        n = snprintf(out, size, "%s:\tcrc %10lu\tsum %10lu\tcnt %10lu", tag, (unsigned long)b->crc,
                     (unsigned long)b->sum, (unsigned long)b->cnt);
    if (n < 0 || (size_t)n >= size) return;
    if (b->nblock != 0)
        snprintf(out + n, size - (size_t)n, "\tnblock %3u\n", b->nblock);
    else
        snprintf(out + n, size - (size_t)n, "\n");
}

/* Opens (or makes) the statistics file; refuses anything but a regular file. */
void open_stats_file(x_debug_rec *rec)
{
    char path[PATH_MAX];
    if (!marker_path(path, sizeof path, checksums_dir, rec->name)) return;
    struct stat sb;
    int fd = -1;
    // No O_TRUNC before the check: a link or device planted under the name stays untouched;
    // the opened descriptor is checked again, as the name may change in between.
    if (lstat(path, &sb) == 0 && !S_ISREG(sb.st_mode))
        errno = ELOOP;
    else
        fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // ELOOP stands for both refusals, the lstat result above and O_NOFOLLOW meeting a link. Those
    // skip this message and get only the debug line below.
    if (fd < 0 && errno != ELOOP) {
        int err = errno;
        msg_print(61332, 12000 + err, MSG_DEST_STDERR, "Failed to open RPC statistics file %s: %s\n",
                  STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(err));
        return;
    }
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        if (fd >= 0) close(fd);
        if (KP_DEBUG_ON(1)) debugprintf("cannot use non regular stats file %s\n", path);
        return;
    }
    // Old contents are dropped only now, once the open descriptor is known to be a regular file.
    if (ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        msg_print(61332, 12000 + err, MSG_DEST_STDERR, "Failed to open RPC statistics file %s: %s\n",
                  STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(err));
        return;
    }
    rec->fd = fd;
    rec->made = 1;
    x_debug_write_stats(rec);
}

} // namespace

void x_debug_init_vars(void)
{
    std::call_once(vars_once, [] {
        const char *c = getenv("BXR_CHECKSUMS_DIR");
        const char *d = getenv("BXR_DEBUG_DIR");
        snprintf(checksums_dir, sizeof checksums_dir, "%s", c != nullptr ? c : "/bxr/checksums");
        snprintf(debug_dir, sizeof debug_dir, "%s", d != nullptr ? d : "/bxr/debug");
        // Must follow the filling of debug_dir, which marker_exists reads.
        X_nodelayeor = marker_exists("nodelayeor") ? 1 : 0;
    });
}

void x_debug_init(x_debug_rec *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->fd = -1;
}

int x_debug_setup(x_debug_rec *rec, XDR *xdrs, int sock, const char *name,
                  void (*cb)(void *arg, unsigned long len), void *arg)
{
    x_debug_init_vars();
    // The fragment limit applies whether or not a statistics file can be made.
    xdrrec_set_fragmax(xdrs, read_fragmax(), cb, arg);
    struct stat sb;
    if (rec->fd <= 2 && checksums_dir[0] != '\0' && stat(checksums_dir, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        rec->enabled = 1;
        snprintf(rec->name, sizeof rec->name, "%s", name != nullptr ? name : "");
        if (rec->name[0] != '\0' && no_marker(rec->name)) {
            // A matching "no" marker still leaves byte counting on, but no file is opened and the
            // name stays as given.
            rec->cntonly = 1;
        } else {
            rec->cntonly = marker_exists("cntonly") ? 1 : 0;
            stats_file_name(rec, sock);
            open_stats_file(rec);
        }
        rec->blockingonly = marker_exists("blockingonly") ? 1 : 0;
    } else {
        rec->enabled = 1;
        rec->cntonly = 1;
    }
    return 1;
}

void x_debug_stats(x_debug_rec *rec, x_debug_blk *blk, const void *bytes, size_t len)
{
    blk->cnt += len;
    if (!rec->cntonly && bytes != nullptr) {
        const unsigned char *p = static_cast<const unsigned char *>(bytes);
        uint32_t crc = blk->crc, sum = blk->sum;
        for (size_t i = 0; i < len; i++) {
            // Rotation makes the result depend on byte order, which sum does not: from 0, bytes 1,
            // 2 give 0x80000002 and bytes 2, 1 give 2, while both sum to 3. Both values carry over
            // between calls, so how the data is split into calls does not change them.
            crc = (crc >> 1 | crc << 31) + p[i];
            sum += p[i];
        }
        blk->crc = crc;
        blk->sum = sum;
    }
    x_debug_write_stats(rec);
}

void x_debug_write_stats(x_debug_rec *rec)
{
    // Descriptors 0 to 2 count as no file, so statistics never land on a standard stream.
    if (rec->fd <= 2) return;
    char text[256];
    format_line(text, 128, "WROTE", &rec->sent, rec->cntonly);
    size_t n = strlen(text);
    format_line(text + n, sizeof text - n, " READ", &rec->rcvd, rec->cntonly);
    n = strlen(text);
    // After a failed write the counters go on in memory, and made stays set so that x_debug_close
    // can still delete the file.
    if (pwrite(rec->fd, text, n, 0) != (ssize_t)n) {
        close(rec->fd);
        rec->fd = -1;
    }
}

void x_debug_close(x_debug_rec *rec, XDR *xdrs, int remove)
{
    // Clearing enabled at the end makes a second close return here, as does closing a record that
    // was never set up.
    if (!rec->enabled) return;
    if (rec->fd > 2) close(rec->fd);
    rec->fd = -1;
    if (remove && rec->made && (debug_dir[0] == '\0' || !marker_exists("noremove"))) {
        char path[PATH_MAX];
        if (marker_path(path, sizeof path, checksums_dir, rec->name)) (void)unlink(path);
        rec->made = 0;
    }
    if (xdrs != nullptr) xdrrec_set_fragmax(xdrs, 0, nullptr, nullptr);
    rec->enabled = 0;
}

int x_noabortconn(void)
{
    x_debug_init_vars();
    // The marker is looked up on every call, so creating or removing it takes effect in a running
    // process, unlike X_nodelayeor.
    return debug_dir[0] != '\0' && marker_exists("noabortconn") ? 1 : 0;
}
