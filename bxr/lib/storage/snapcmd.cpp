/*
** The snapshot command runner: one way to start the snapshot module's
** programs here or through bxrexec, and to read their logs back.
*/
#include "bxr/lib/storage/snapcmd.h"

#include "bxr/lib/media/snooze.h"
#include "bxr/lib/storage/cmdutil.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

unsigned int Snapcmd_poll_seconds = 5;

namespace
{

#define RUSER_MAX 63    /* characters of the RUSER entry */
#define RPASSWD_MAX 127 /* characters of the RPASSWD entry */

const char *Default_user = nullptr;

const char *default_user()
{
    if (Default_user == nullptr) Default_user = "root";
    return Default_user;
}

// An environment entry for a trace: the value of a password entry is never shown.
std::string shown_entry(const char *e)
{
    for (const char *name : {"RPASSWD=", "ZQVDISK_PASSWORD="})
        if (strncmp(e, name, strlen(name)) == 0) return std::string(name) + "******";
    std::string s = e;
    if (strncmp(e, "RCMD=", 5) == 0) {
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back('\0');
        if (!mask_cmdline_passwords(buf.data())) return "RCMD=<not shown>";
        s = buf.data();
    }
    return s;
}

void wipe_free(char *s)
{
    if (s == nullptr) return;
    memset(s, 0, strlen(s));
    free(s);
}

} // namespace

void free_str_vector(char ***argv)
{
    if (argv == nullptr || *argv == nullptr) return;
    for (char **a = *argv; *a != nullptr; a++)
        free(*a);
    free(*argv);
    *argv = nullptr;
}

std::string snap_masked_arg(const char *arg)
{
    if (arg == nullptr) return "";
    const char *eq = strchr(arg, '=');
    if (eq == nullptr) return arg;
    std::string name(arg, static_cast<size_t>(eq - arg)), lowered = name;
    for (char &c : lowered)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lowered.find("password") != std::string::npos || name == "RPASSWD") return name + "=******";
    if (name == "AMBRISOLRWL_APPLIANCE_NAME") {
        std::string v = eq + 1;
        size_t at = v.find('@');
        at = at == std::string::npos ? std::string::npos : v.find('@', at + 1);
        return name + "=" +
               (at == std::string::npos ? std::string("******") : v.substr(0, at + 1) + "******");
    }
    return arg;
}

std::string snap_masked_command(char *const argv[])
{
    std::string line;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; i++) {
        if (i > 0) line += ' ';
        line += snap_masked_arg(argv[i]);
    }
    return line;
}

void print_snapcmd(const char *prefix, char *const argv[])
{
    // Each argument as it may be shown first: a vector may carry "name=value" passwords.
    std::string line;
    for (char *const *a = argv; a != nullptr && *a != nullptr; a++) {
        line += snap_masked_arg(*a);
        line += ' ';
    }
    if (line.size() >= SNAPCMD_PRINT_MAX) line.resize(SNAPCMD_PRINT_MAX - 1);
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    // A line whose password value cannot be delimited is not printed whole.
    const char *shown = mask_cmdline_passwords(buf.data()) ? buf.data() : (argv && argv[0] ? argv[0] : "");
    msg_print(0, 0, MSG_DEST_STDERR, "%s%s\n", STX_KIND_TEXT, prefix != nullptr ? prefix : "", STX_KIND_TEXT,
              shown);
}

char *gen_logname(const char *host)
{
    return gen_filename(host, "snap");
}

errinfo *run_snapcmd(char *const argv[], const char *host, const char *user, const char *password,
                     int verbose, int debug_level, int flags, int log_fd, char *const extra_env[],
                     int *estat_or_pid)
{
    if (estat_or_pid == nullptr || argv == nullptr || argv[0] == nullptr) return err_set(1, 22);
    *estat_or_pid = 0;
    int fds[3] = {-1, log_fd, log_fd};
    bool defaulted = false;
    if (user == nullptr) {
        user = default_user();
        defaulted = true;
    }
    if (host == nullptr) host = "localhost";
    char *cmdline = command_string(argv, 1, nullptr, 0);
    if (cmdline == nullptr) return err_set(1, 12);
    int sflags = (flags & ~0x3) | SPAWN_STATUSPIPE;

    std::vector<std::string> env;
    std::vector<char *> envp;
    std::vector<std::string> bargs;
    const char *started = argv[0];
    pid_t pid;
    if (defaulted && is_myname(host)) {
        pid = spawn(sflags, argv, nullptr, 0, fds, nullptr);
    } else {
        if (verbose && KP_DEBUG_ON(1)) {
            std::vector<char> shown(cmdline, cmdline + strlen(cmdline) + 1);
            if (mask_cmdline_passwords(shown.data()))
                debugprintf("rcmd %s, user %s: `%s'\n", host, user, shown.data());
        }
        env.push_back(std::string("RCMD=") + cmdline);
        std::string u = user;
        if (u.size() > RUSER_MAX - 6) u.resize(RUSER_MAX - 6);
        env.push_back("RUSER=" + u);
        if (password != nullptr) {
            // The form bxrexec expects; the key is the setting, never a constant here.
            char *p = xstrdup(password);
            rap_crypt_keyed(p, rap_default_key());
            std::string e = std::string("RPASSWD=") + p;
            wipe_free(p);
            if (e.size() > RPASSWD_MAX) {
                std::fill(e.begin(), e.end(), '\0');
                free(cmdline);
                return msg_create(86990, 15000 + EINVAL, "Cannot start [%s] on server \"%s\": %s",
                                  STX_KIND_PROGRAM, "bxrexec", STX_KIND_HOST, host, STX_KIND_ERRTEXT,
                                  "the password is too long");
            }
            env.push_back(e);
        }
        for (char *const *x = extra_env; x != nullptr && *x != nullptr; x++)
            env.push_back(*x);
        if (Debug >= 2)
            for (size_t i = 0; i < env.size(); i++)
                msg_print(0, 0, MSG_DEST_STDOUT | MSG_DEST_STDERR | MSG_DEST_LOG,
                          "[snap_subr:run_snapcmd] Passing to spawn() envvar[%d]: %s\n", STX_KIND_INT,
                          inttostr((int)i), STX_KIND_TEXT, shown_entry(env[i].c_str()).c_str());
        bargs.push_back("bxrexec");
        if (verbose) {
            bargs.push_back("-v");
            std::vector<std::string> shown;
            for (const std::string &e : env)
                shown.push_back(shown_entry(e.c_str()));
            std::vector<char *> sp;
            for (std::string &s : shown)
                sp.push_back(&s[0]);
            sp.push_back(nullptr);
            print_snapcmd(nullptr, sp.data());
        }
        if (debug_level >= 1) bargs.push_back("-D" + std::to_string(debug_level));
        bargs.push_back("-c");
        bargs.push_back(host);
        std::vector<char *> bv;
        for (std::string &s : bargs)
            bv.push_back(&s[0]);
        bv.push_back(nullptr);
        for (std::string &s : env)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        started = "bxrexec";
        pid = spawn(sflags, bv.data(), nullptr, 0, fds, envp.data());
    }
    // The environment held a password: wipe it before anything else can fail.
    for (std::string &s : env)
        std::fill(s.begin(), s.end(), '\0');
    free(cmdline);

    if (pid < 0) {
        int e = errno;
        errinfo *err =
            msg_create(86990, 15000 + e, "Cannot start [%s] on server \"%s\": %s", STX_KIND_PROGRAM, started,
                       STX_KIND_HOST, host, STX_KIND_ERRTEXT, strerror(e));
        print_snapcmd("Command failed to start: ", argv);
        return err;
    }
    if (flags & SNAPCMD_NOWAIT) {
        *estat_or_pid = (int)pid;
        return nullptr;
    }
    for (long polls = 0;; polls++) {
        int status = 0;
        pid_t r = waitchild(pid, &status, WNOHANG | WUNTRACED);
        if (r < 0) {
            int e = errno;
            return msg_create(86991, 15000 + e, "waitchild failed for pid [%d]: %s", STX_KIND_INT,
                              inttostr((int)pid), STX_KIND_ERRTEXT, strerror(e));
        }
        if (r == pid) {
            if (WIFSTOPPED(status)) {
                if (Debug >= 0) debugprintf("command pid [%d] stopped...\n", (int)pid);
                continue;
            }
            if (WIFSIGNALED(status)) {
                errinfo *err =
                    msg_create(4237, 15000, "Process [%d] is terminated by a signal [%d].\n", STX_KIND_INT,
                               inttostr((int)pid), STX_KIND_INT, inttostr(WTERMSIG(status)));
                print_snapcmd("Command core dumped: ", argv);
                return err;
            }
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
            *estat_or_pid = code;
            if (code != 0) {
                errinfo *err = msg_create(4238, 14000, "Process [%d] exited with return code [%d].\n",
                                          STX_KIND_INT, inttostr((int)pid), STX_KIND_INT, inttostr(code));
                print_snapcmd("Command failed: ", argv);
                return err;
            }
            if (KP_DEBUG_ON(1)) debugprintf("Process [%d] exited with return code [%d].\n", (int)pid, 0);
            return nullptr;
        }
        if (polls % 100 == 0 && KP_DEBUG_ON(1)) debugprintf("Process [%d] is still running..\n", (int)pid);
        // Most snapshot programs end within a second: look often then, before the long pauses.
        if (polls < 50)
            usleep(20000);
        else
            snooze(Snapcmd_poll_seconds);
    }
}

namespace
{

struct words {
    const char *word;
    int result;
};

// Failure words first: a log that reports a failure is never read as a success.
const words Snapck_msgs[] = {
    {"BXRSNAPCK::failed", 2}, {"BXRSNAPCK::Transient Error", 2}, {"BXRSNAPCK::success", 0}, {nullptr, 0}};
const words Snapsave_msgs[] = {{"completed savetime", 0}, {nullptr, 0}};
const words Snaprecover_msgs[] = {{"Completed the restore", 0}, {"Completed the rollback", 0}, {nullptr, 0}};

int search_log(int fd, off_t size, const words *table)
{
    std::string text;
    text.reserve((size_t)size + 1);
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    if (text.empty()) return 1;
    for (const words *w = table; w->word != nullptr; w++)
        if (text.find(w->word) != std::string::npos) return w->result;
    return 1;
}

} // namespace

int parse_output_for_error(int fd, int mode)
{
    if (mode < 1 || mode > 4) {
        if (Debug >= 0) debugprintf("Invalid mode [%d] for parse_output_for_error function.\n", mode);
        lseek(fd, 0, SEEK_SET);
        return 1;
    }
    off_t size = -1;
    if (lseek(fd, 0, SEEK_SET) == 0) size = lseek(fd, 0, SEEK_END);
    int result;
    if (size < 0) {
        result = mode == 2 ? 0 : 1;
    } else if (mode == 2) {
        result = size > 0 ? 1 : 0;
    } else if (size == 0 || lseek(fd, 0, SEEK_SET) != 0) {
        result = 1;
    } else {
        result = search_log(fd, size, mode == 1 ? Snapck_msgs : mode == 3 ? Snapsave_msgs : Snaprecover_msgs);
    }
    lseek(fd, 0, SEEK_SET);
    return result;
}

void dump_logs(int dest_fd, int src_fd)
{
    if (lseek(src_fd, 0, SEEK_SET) != 0) return;
    char buf[1024];
    for (;;) {
        ssize_t n = read(src_fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(dest_fd, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (KP_DEBUG_ON(2)) debugprintf("%s: Error writing to %d.\n", __func__, dest_fd);
                return;
            }
            off += w;
        }
    }
}

errinfo *snap_log_open(snap_log *log, int temp, const char *name_host, int caller_fd)
{
    log->name = nullptr;
    log->fd = caller_fd;
    log->temp = 0;
    if (!temp) return nullptr;
    log->name = gen_logname(name_host);
    int fd = kp_mkstemp(log->name);
    if (fd < 0) {
        int e = errno;
        errinfo *err = msg_create(86994, 15000 + e, "Cannot create log file \"%s\": %s", STX_KIND_PATH,
                                  log->name, STX_KIND_ERRTEXT, strerror(e));
        free(log->name);
        log->name = nullptr;
        return err;
    }
    log->fd = fd;
    log->temp = 1;
    return nullptr;
}

void snap_log_close(snap_log *log, int caller_fd, int copy)
{
    if (!log->temp) return;
    if (copy && caller_fd > 0) dump_logs(caller_fd, log->fd);
    if (log->fd > 0) close(log->fd);
    if (log->name != nullptr) unlink(log->name);
    free(log->name);
    log->name = nullptr;
    log->fd = -1;
    log->temp = 0;
}

char **snap_argv_new(void)
{
    return (char **)xcalloc(SNAPCMD_ARGV_MAX, sizeof(char *));
}

void snap_argv_add(char **argv, const char *text)
{
    for (int i = 0; i < SNAPCMD_ARGV_MAX - 1; i++)
        if (argv[i] == nullptr) {
            argv[i] = xstrdup(text != nullptr ? text : "");
            return;
        }
}

const char *snap_host_or_local(const char *name, char *buf)
{
    if (name != nullptr && *name != '\0') return name;
    kp_getlocalhost(buf, 64);
    return buf;
}

errinfo *snap_pit_run(char **argv, const char *run_host, int temp, const char *log_host, int verbose,
                      int debug_level, int flags, int caller_fd, char *const extra_env[], int *estat_or_pid,
                      int check_mode, int copy_log, const char *fail_trace, int *check_failed)
{
    *check_failed = 0;
    snap_log log;
    errinfo *err = snap_log_open(&log, temp, log_host, caller_fd);
    if (err != nullptr) return err;
    err = run_snapcmd(argv, run_host, nullptr, nullptr, verbose, debug_level, flags, log.fd, extra_env,
                      estat_or_pid);
    if (err != nullptr) {
        if (KP_DEBUG_ON(2) && fail_trace != nullptr) {
            std::string t = fail_trace;
            size_t at = t.find("%s");
            if (at != std::string::npos) t.replace(at, 2, argv[0]);
            debugprintf("%s", t.c_str());
        }
    } else if ((flags & SNAPCMD_CHECK_LOG) && log.temp && check_mode != 0) {
        int r = parse_output_for_error(log.fd, check_mode);
        if (r != 0) {
            *check_failed = 1;
            *estat_or_pid = r;
        }
    }
    snap_log_close(&log, caller_fd, copy_log);
    return err;
}

errinfo *snap_null_status(const char *trace_name, int msgid, const char *op_name)
{
    if (KP_DEBUG_ON(1)) debugprintf("%s: estat_or_pid passed as NULL.\n", trace_name);
    std::string form = std::string("Invalid parameter passed to ") + op_name + "() API.\n";
    return msg_create(msgid, 15022, form.c_str());
}
