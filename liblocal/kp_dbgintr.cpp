/*
** The SIGUSR2 debug command file, signal registration, the wait-for-debugger
** check, and the two roll-over forms of the message logs: at open (rename to
** a dated name) and the hourly copy-and-truncate of a long-running program.
*/
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_process.h"

#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <algorithm>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

char Dbgcmdpath[KP_PATH_BUFSIZE] = "";
int Vflag = 0;
int PrintDevInfo = 0;
int PrintCacheInfo = 0;
int PrintBxrAuthInfo = 0;
int FlushDnsCache = 0;
int PrintDnsCache = 0;
int PrintDeviceSelection = 0;
int JukeboxThrottle = 0;
int DriveStealExclusion = 30;
int PatchDebug = 0;
int Debug_me = 0;
int Force_debug = 0;

static int regevent_done = 0;
static int regevent_skip = 0;

/* ---- signal registration ---- */

int regevent(int sig, const struct sigaction *action)
{
    struct sigaction sa = *action;
    sigemptyset(&sa.sa_mask);
    for (int s :
         {sig, SIGHUP, SIGINT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGXFSZ, SIGXCPU})
        sigaddset(&sa.sa_mask, s);
    return sigaction(sig, &sa, nullptr);
}

int regevent_setup(void)
{
    if (regevent_done || regevent_skip) return 0;
    regevent_done = 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ondbgintr;
    regevent(SIGUSR2, &sa);
    return 0;
}

void set_skip_regevent_setup(int skip)
{
    regevent_skip = skip;
}

/* ---- the debug command file (signal context: fixed buffers, write only) ---- */

/* Appends text to a fixed buffer, cut at its end. */
static void sig_append(char *buf, size_t size, size_t *len, const char *text)
{
    while (*text != '\0' && *len + 1 < size)
        buf[(*len)++] = *text++;
    buf[*len] = '\0';
}

static void sig_append_int(char *buf, size_t size, size_t *len, long long v)
{
    char digits[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) digits[n++] = '-';
    char out[24];
    for (int i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    out[n] = '\0';
    sig_append(buf, size, len, out);
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

/* One number at *p: decimal (optionally negative), 0x, 0b or 0o. 0 when it has no digit. */
static int sig_number(const char **p, long long *out)
{
    const char *s = *p;
    int neg = 0, base = 10;
    if (*s == '-') {
        neg = 1;
        s++;
    } else if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s += 2;
    } else if (s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s += 2;
    }
    long long v = 0;
    int digits = 0;
    for (;; s++, digits++) {
        int d;
        char c = *s;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (d >= base) break;
        v = v * base + d;
    }
    if (digits == 0) return 0;
    *out = neg ? -v : v;
    *p = s;
    return 1;
}

static int name_is(const char *name, const char *want)
{
    for (; *name != '\0' && *want != '\0'; name++, want++)
        if (tolower((unsigned char)*name) != tolower((unsigned char)*want)) return 0;
    return *name == '\0' && *want == '\0';
}

/* Writes the one raw log line reporting a change. */
static void report_change(const char *what, long long from, long long to)
{
    char change[256];
    size_t clen = 0;
    sig_append(change, sizeof change, &clen, " Changing ");
    sig_append(change, sizeof change, &clen, what);
    sig_append(change, sizeof change, &clen, " from ");
    sig_append_int(change, sizeof change, &clen, from);
    sig_append(change, sizeof change, &clen, " to ");
    sig_append_int(change, sizeof change, &clen, to);

    char line[1024 + 300];
    size_t len = 0;
    char pre[1024];
    msg_get_static_preamble(pre, sizeof pre);
    sig_append(line, sizeof line, &len, pre);
    sig_append(line, sizeof line, &len, " ");
    sig_append_int(line, sizeof line, &len, (long long)clen);
    sig_append(line, sizeof line, &len, change);
    sig_append(line, sizeof line, &len, " 0\n");
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;
}

/* One row of the settings table. */
typedef struct dbg_setting {
    const char *name;  /* name in the command file */
    const char *shown; /* name in the report */
    int *target;       /* the setting */
    int kind;          /* 0 value, 1 switch (set to 1), 2 Debug, 3 MsgID, 4 Jukebox, 5 DriveSteal, 6 Trace */
} dbg_setting;

static const dbg_setting settings[] = {
    {"Debug", "Debug level", &Debug, 2},
    {"Trace", "Trace level", &KpTrace, 6},
    {"Vflag", "Vflag level", &Vflag, 0},
    {"MsgID", "msgID print state", &MsgForceId, 3},
    {"PrintDevInfo", "PrintDevInfo", &PrintDevInfo, 1},
    {"PrintCacheInfo", "PrintCacheInfo", &PrintCacheInfo, 1},
    {"PrintBxrAuthInfo", "PrintBxrAuthInfo", &PrintBxrAuthInfo, 1},
    {"FlushDnsCache", "FlushDnsCache", &FlushDnsCache, 1},
    {"PrintDnsCache", "PrintDnsCache", &PrintDnsCache, 1},
    {"JukeboxThrottle", "Jukebox Throttle", &JukeboxThrottle, 4},
    {"DriveStealExclusion", "Drive Steal Exclusion", &DriveStealExclusion, 5},
    {"PatchDebug", "Patch Debug", &PatchDebug, 0},
    {"PrintDeviceSelection", "Print Device Selection", &PrintDeviceSelection, 1},
};

/* Interprets one assignment of the command file. */
static void apply_command(const char *text)
{
    const char *p = text;
    while (is_blank(*p))
        p++;
    char name[64];
    size_t nlen = 0;
    while (isalpha((unsigned char)*p) && (*p & 0x80) == 0) {
        if (nlen + 1 < sizeof name) name[nlen++] = *p;
        p++;
    }
    name[nlen] = '\0';
    while (*p != '\0' && *p != '=')
        p++;

    long long value = 0;
    if (*p == '=') {
        p++;
        while (is_blank(*p))
            p++;
        const char *vtext = p;
        int ok = *p != '\0';
        if (ok && name_is(name, "Trace")) {
            long long mask = 0;
            for (;;) {
                long long n;
                if (!sig_number(&p, &n)) {
                    ok = 0;
                    break;
                }
                if (n >= 1) mask |= (long long)(1u << ((n - 1) % 32));
                if (*p != ',') break;
                p++;
            }
            value = (int)(unsigned int)mask;
        } else if (ok) {
            ok = sig_number(&p, &value);
        }
        if (!ok) {
            char msg[512];
            size_t len = 0;
            sig_append(msg, sizeof msg, &len, vtext);
            sig_append(msg, sizeof msg, &len, " is an invalid value for ");
            sig_append(msg, sizeof msg, &len, name);
            sig_append(msg, sizeof msg, &len, "\n");
            ssize_t w = write(STDERR_FILENO, msg, len);
            (void)w;
            return;
        }
    }

    for (const dbg_setting &s : settings) {
        if (!name_is(name, s.name)) continue;
        long long shown = s.kind == 1 ? 1 : value;
        report_change(s.shown, *s.target, shown);
        int v = (int)value;
        switch (s.kind) {
        case 1:
            v = 1;
            break;
        case 2:
            v = value > 15 ? 15 : v;
            break;
        case 3:
            v = value != 0;
            break;
        case 4:
            v = value < 0 ? 0 : v;
            break;
        case 5:
            v = value < 0 ? 30 : v;
            break;
        default:
            break;
        }
        *s.target = v;
        return;
    }
}

void ondbgintr(int sig)
{
    if (sig != SIGUSR2) return;
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int saved_errno = errno;
    int fd = open(Dbgcmdpath, O_RDONLY);
    if (fd >= 0) {
        char buf[KP_DBGCMD_MAX + 1];
        ssize_t n = read(fd, buf, KP_DBGCMD_MAX);
        if (n >= 1) {
            buf[n - 1] = '\0';
            apply_command(buf);
        }
        close(fd);
        unlink(Dbgcmdpath);
    }
    errno = saved_errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* ---- wait for a debugger ---- */

int debug_check(const char *path)
{
    if (path == nullptr) return 0;
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    char prog[256];
    kp_strlcpy(prog, base, sizeof prog);
    char *dot = strrchr(prog, '.');
    if (dot != nullptr) *dot = '\0';
    kp_strlower(prog);

    int wait = 0;
    if (Force_debug) {
        Force_debug = 0;
        Debug_me = 1;
        wait = 1;
    } else if (Debug_me) {
        const char *procs = kp_getenv("BXR_DEBUGPROCS");
        size_t plen = strlen(prog);
        for (const char *e = procs; e != nullptr && *e != '\0' && !wait;) {
            if (strncasecmp(e, prog, plen) == 0) wait = 1;
            e = strchr(e, ',');
            if (e != nullptr) e++;
        }
    }
    while (wait && Debug_me) {
        if (Debug >= 0) debugprintf("%s (%d) waiting to be debugged\n", prog, (int)getpid());
        kp_thread_sleep(10000);
    }
    return 0;
}

/* ---- dated names and old versions ---- */

static time64_t (*rollover_clock)(void) = nullptr;

void kp_rollover_set_clock(time64_t (*now)(void))
{
    rollover_clock = now;
}

static time64_t rollover_now(void)
{
    return rollover_clock != nullptr ? rollover_clock() : kp_time(nullptr);
}

/* Splits base at its last '.'; 0 when it has none. */
static int split_base(const char *base, std::string &stem, std::string &ext)
{
    const char *dot = strrchr(base, '.');
    if (dot == nullptr) return 0;
    stem.assign(base, (size_t)(dot - base));
    ext.assign(dot + 1);
    return 1;
}

int kp_log_dated_name(const char *folder, const char *base, time64_t t, char *out, size_t size)
{
    std::string stem, ext;
    if (folder == nullptr || base == nullptr || !split_base(base, stem, ext)) return -1;
    struct tm tm;
    time_t tt = (time_t)t;
    localtime_r(&tt, &tm);
    long date = (long)(tm.tm_year % 100) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    long hms = (long)tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
    for (int tries = 0; tries < 1000000; tries++) {
        char name[64];
        snprintf(name, sizeof name, "%06ld_%06ld", date, hms);
        int n = snprintf(out, size, "%s/%s_%s.%s", folder, stem.c_str(), name, ext.c_str());
        if (n < 0 || (size_t)n >= size) return -1;
        if (access(out, F_OK) != 0) return 0;
        hms++;
        if (hms % 100 == 60) hms += 40;         /* next minute */
        if (hms / 100 % 100 == 60) hms += 4000; /* next hour */
    }
    return -1;
}

/* One dated version found in the folder. */
typedef struct dated_version {
    long long date;   /* YYMMDD */
    long long time;   /* HHMMSS */
    std::string name; /* base name */
} dated_version;

/* 1 when name is a dated version of stem.ext; fills date and time. */
static int parse_dated(const char *name, const std::string &stem, const std::string &ext, dated_version &v)
{
    std::string nstem, next;
    if (!split_base(name, nstem, next) || next != ext) return 0;
    if (nstem.size() <= stem.size() || nstem.compare(0, stem.size(), stem) != 0) return 0;
    size_t i = nstem.size();
    size_t tend = i;
    while (i > 0 && isdigit((unsigned char)nstem[i - 1]))
        i--;
    if (i == tend || i == 0 || nstem[i - 1] != '_') return 0;
    size_t tbeg = i;
    i--;
    size_t dend = i;
    while (i > 0 && isdigit((unsigned char)nstem[i - 1]))
        i--;
    if (i == dend || i == 0 || nstem[i - 1] != '_') return 0;
    v.date = atoll(nstem.substr(i, dend - i).c_str());
    v.time = atoll(nstem.substr(tbeg, tend - tbeg).c_str());
    v.name = name;
    return 1;
}

int kp_log_remove_old(const char *folder, const char *base, int versions)
{
    std::string stem, ext;
    if (folder == nullptr || base == nullptr || !split_base(base, stem, ext)) return 0;
    if (versions > KP_LOG_VERSIONS_MAX) versions = KP_LOG_VERSIONS_MAX;
    if (versions < 0) versions = 0;
    DIR *dir = kp_opendir(folder);
    if (dir == nullptr) return 0;
    std::vector<dated_version> found;
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, ".bxr") == 0)
            continue;
        dated_version v;
        if (parse_dated(e->d_name, stem, ext, v)) found.push_back(v);
    }
    closedir(dir);
    if ((int)found.size() - versions < 1) return 0;
    std::sort(found.begin(), found.end(), [](const dated_version &a, const dated_version &b) {
        return a.date != b.date ? a.date < b.date : a.time < b.time;
    });
    int removed = 0;
    for (size_t i = 0; i < found.size() - (size_t)versions; i++) {
        std::string path = std::string(folder) + "/" + found[i].name;
        if (kp_unlink(path.c_str()) == 0) removed++;
    }
    return removed;
}

/* ---- roll-over at open ---- */

int check_log_file(const char *folder, const char *base, int64_t limit, int versions)
{
    if (folder == nullptr || base == nullptr) return 0;
    std::string path = std::string(folder) + "/" + base;
    kpstat st;
    if (kp_stat(path.c_str(), &st) != 0 || strchr(path.c_str(), '.') == nullptr ||
        (int64_t)st.kp_st_size64 < limit)
        return 1;

    std::string lck = path.substr(0, path.rfind('.')) + ".lck";
    int fd = kp_open(lck.c_str(), O_RDWR | O_CREAT, 0600, 0);
    if (fd < 0) return 0;
    /* The lock file stays: deleting it would let a second process lock a new
       file of the same name while a third still holds the old one. */
    if (kp_trylockfile(fd, KP_LOCK_EXCLUSIVE) != 0) {
        close(fd);
        return 0;
    }
    /* Another process may have rolled the log over while we waited. */
    if (kp_stat(path.c_str(), &st) == 0 && (int64_t)st.kp_st_size64 >= limit) {
        char dated[KP_PATH_BUFSIZE];
        if (kp_log_dated_name(folder, base, kp_time(nullptr), dated, sizeof dated) == 0 &&
            kp_rename(path.c_str(), dated) == 0)
            kp_log_remove_old(folder, base, versions);
    }
    kp_unlockfile(fd);
    close(fd);
    return 1;
}

/* ---- copy-and-truncate ---- */

/* Prints a copy-and-truncate failure (code 12000 + errno) with a path and the error text. */
static void ct_fail(const char *form, const char *path, int err)
{
    msg_print(0, 12000 + err, MSG_DEST_STDERR, form, STX_KIND_PATH, path, STX_KIND_ERRTEXT, strerror(err));
}

static int write_all(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        buf += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Locks the log, copies it whole into its dated copy, and empties it. */
static void copy_and_truncate_one(const char *log, int versions)
{
    if (KP_DEBUG_ON(4)) debugprintf("Copy and truncate operation for %s invoked!\n", log);
    int fd = kp_open(log, O_RDWR | O_APPEND | O_CREAT, 0644, 0);
    if (fd < 0) {
        ct_fail("Cannot open %s: %s. Copy and truncate operation skipped.\n", log, errno);
        return;
    }
    char folder[KP_PATH_BUFSIZE], base[KP_PATH_BUFSIZE], dated[KP_PATH_BUFSIZE];
    kp_path_dirname(log, folder, sizeof folder);
    kp_path_basename(log, base, sizeof base);
    int out = -1;
    if (kp_log_dated_name(folder, base, kp_time(nullptr), dated, sizeof dated) != 0) {
        ct_fail("Unable to generate new log file name: %s. Copy and truncate operation skipped.\n", log,
                errno != 0 ? errno : EINVAL);
    } else if ((out = kp_open(dated, O_WRONLY | O_CREAT | O_TRUNC, 0644, 0)) < 0) {
        ct_fail("Cannot create file '%s': %s. Copy and truncate operation skipped.\n", dated, errno);
    } else {
        /* Locked before the copy starts, so no line written meanwhile is lost. */
        int locked = -1;
        for (int attempt = 0; attempt < 3 && locked != 0; attempt++) {
            if (attempt > 0) kp_thread_sleep(1000);
            locked = kp_lockfile(fd, KP_LOCK_EXCLUSIVE);
        }
        if (locked != 0) {
            ct_fail("Cannot lock file '%s' for truncation: %s. Truncation skipped.\n", log, errno);
        } else {
            char block[KP_ROLLOVER_BLOCK];
            off_t at = 0;
            ssize_t n;
            int ok = 1;
            while ((n = pread(fd, block, sizeof block, at)) == (ssize_t)sizeof block) {
                if (write_all(out, block, (size_t)n) != 0) {
                    msg_print(
                        0, 12000 + errno, MSG_DEST_STDERR,
                        "Cannot copy %s to %s, %s will be corrupted. Copy and truncate operation skipped.\n",
                        STX_KIND_PATH, log, STX_KIND_PATH, dated, STX_KIND_PATH, dated);
                    ok = 0;
                    break;
                }
                at += n;
            }
            if (ok && n < 0) {
                ct_fail("Cannot read from %s: %s. Copy and truncate operation skipped.\n", log, errno);
                ok = 0;
            }
            if (ok && ftruncate(fd, 0) != 0) {
                ct_fail("Cannot truncate file '%s': %s\n", log, errno);
                ok = 0;
            }
            if (ok && n > 0) {
                ssize_t last = n - 1;
                while (last >= 1 && block[last] != '\n')
                    last--;
                size_t keep = last >= 1 ? (size_t)last + 1 : (size_t)n;
                if (write_all(out, block, keep) != 0)
                    msg_print(0, 12000 + errno, MSG_DEST_STDERR,
                              "Cannot copy %s to %s: %s, last lines will be missing in %s.\n", STX_KIND_PATH,
                              log, STX_KIND_PATH, dated, STX_KIND_ERRTEXT, strerror(errno), STX_KIND_PATH,
                              dated);
                const char *nl = (const char *)memchr(block, '\n', (size_t)n);
                const char *from = nl != nullptr ? nl + 1 : block;
                if (write_all(fd, from, (size_t)(block + n - from)) != 0)
                    ct_fail(
                        "Cannot duplicate last lines from into %s failed: %s. No overlapping information is "
                        "present.\n",
                        log, errno);
            }
            kp_unlockfile(fd);
            if (ok)
                msg_print(0, 50000, MSG_DEST_STDERR,
                          "Copy of %s to %s was successful, %s has been truncated.\n", STX_KIND_PATH, log,
                          STX_KIND_PATH, dated, STX_KIND_PATH, log);
        }
    }
    kp_log_remove_old(folder, base, versions);
    if (out >= 0) close(out);
    close(fd);
    if (KP_DEBUG_ON(4)) debugprintf("Copy and truncate operation for %s finished!\n", log);
}

/* Copy-and-truncate of the raw log and then of its rendered log, when named. */
static void copy_and_truncate(const char *log, const char *rendered, int versions)
{
    kp_atexit_disable();
    copy_and_truncate_one(log, versions);
    if (rendered != nullptr && rendered[0] != '\0') {
        if (KP_DEBUG_ON(4)) debugprintf("lets do the rendered file now\n");
        kp_atexit_disable();
        copy_and_truncate_one(rendered, versions);
    }
}

/* ---- the hourly check ---- */

static time64_t next_rollover = 0;

/* 1 when text is "H:M" with digits on both sides; fills hours and minutes. */
static int parse_hhmm(const char *text, int *h, int *m)
{
    if (text == nullptr) return 0;
    const char *colon = strchr(text, ':');
    if (colon == nullptr || colon == text || !isdigit((unsigned char)colon[1])) return 0;
    for (const char *p = text; p < colon; p++)
        if (!isdigit((unsigned char)*p)) return 0;
    *h = atoi(text);
    *m = atoi(colon + 1);
    return 1;
}

/* What the roll-over child copies and truncates. */
typedef struct rollover_job {
    const char *path;     /* the raw log */
    const char *rendered; /* the rendered log, or null */
    int versions;         /* versions kept */
} rollover_job;

static void run_copy_and_truncate(void *arg)
{
    const rollover_job *job = (const rollover_job *)arg;
    copy_and_truncate(job->path, job->rendered, job->versions);
}

pid_t monitor_daemon_raw(const char *path, const char *arg, int spawn)
{
    if (KP_DEBUG_ON(2)) debugprintf("hourly check of daemon.raw rollover invoked\n");
    int size_mb = 2, versions = 4, by_size = 0;
    char *rendered = nullptr, *when = nullptr;
    liblocal_p *p = get_liblocal_p_varp();
    if (p->log_dtls_query != nullptr) {
        errinfo *e = p->log_dtls_query(path, arg, &size_mb, &versions, &rendered, &by_size, &when);
        if (e != nullptr) {
            err_free(e);
            free(rendered);
            free(when);
            if (KP_DEBUG_ON(2))
                debugprintf("check of daemon.raw rollover failed. Cannot retrieve bxr log resource\n");
            return -1;
        }
    }
    pid_t result = -1;
    int roll = 0, h, m;
    time64_t now = rollover_now();
    if (parse_hhmm(when, &h, &m) && next_rollover <= now) {
        int first = next_rollover == 0;
        time_t tt = (time_t)now;
        struct tm tm;
        localtime_r(&tt, &tm);
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = 0;
        tm.tm_isdst = -1;
        time64_t at = (time64_t)mktime(&tm);
        if (at <= now) {
            tm.tm_mday += 1;
            tm.tm_isdst = -1;
            at = (time64_t)mktime(&tm);
        }
        next_rollover = at;
        if (!first) {
            if (KP_DEBUG_ON(2))
                debugprintf("Log file rollover invoked based on time of day. Next time: %s\n", kp_ctime(at));
            roll = 1;
        } else if (KP_DEBUG_ON(2)) {
            debugprintf("Next rollover time: %s\n", kp_ctime(at));
        }
    }
    if (!roll && by_size) {
        kpstat st;
        int64_t limit = (int64_t)size_mb << 20;
        if (path == nullptr || kp_stat(path, &st) != 0 || (int64_t)st.kp_st_size64 <= limit) {
            if (KP_DEBUG_ON(2))
                debugprintf("daemon.raw size (%s) within limits (%d), nothing to do\n",
                            kp_uint64str(path != nullptr && kp_stat(path, &st) == 0 ? st.kp_st_size64 : 0),
                            size_mb);
        } else {
            if (KP_DEBUG_ON(2))
                debugprintf("daemon.raw size (%s) exceeds limits (%d), invoking rollover\n",
                            kp_uint64str(st.kp_st_size64), size_mb);
            roll = 1;
        }
    }
    if (roll && path != nullptr) {
        if (rendered != nullptr && KP_DEBUG_ON(4)) debugprintf("rendered path is set: %s\n", rendered);
        if (spawn) {
            rollover_job job = {path, rendered, versions};
            pid_t pid = spawnthread(run_copy_and_truncate, &job, nullptr, nullptr);
            if (pid < 0)
                msg_print(0, 12000 + errno, MSG_DEST_STDERR,
                          "Unable to spawn a thread to copy and truncate log files. Operation skipped.\n");
            result = pid < 0 ? -1 : pid;
        } else {
            copy_and_truncate(path, rendered, versions);
            kp_atexit_enable();
            result = 0;
        }
    }
    free(rendered);
    free(when);
    return result;
}
