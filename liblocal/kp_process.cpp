/*
** Child processes: the environment, descriptors, user and folder of a
** spawned program, the report of a failure between fork and exec, forked
** functions, reaping and signal names.
*/
#include "liblocal/kp_process.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"
#include "liblocal/liblocal_vars.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int In_fork = 0;

#define SPAWN_PATH_SIZE 12288
#define SPAWN_REPORT_SIZE 1024
#define SPAWN_PROGNAME_SIZE 256
#define SPAWN_HOME_MAX 1535
#define SPAWN_INHERIT_AREA 2304 /* all inherited locale and tool variables together */
#define EXEC_PLACEHOLDER "EXEC ERR"

static const char *const inherited_names[] = {"LANG",           "LC_CTYPE",   "LC_NUMERIC",
                                              "LC_TIME",        "LC_COLLATE", "LC_MONETARY",
                                              "LC_MESSAGES",    "LC_ALL",     "BXR_CATCH_CHILD_STDOUT",
                                              "DMAP_ROOT_PATH", "JAVA_HOME",  "OPENSSL_ia32cap"};

/* The name part of NAME=value. */
static std::string env_name(const char *text)
{
    const char *eq = strchr(text, '=');
    return eq ? std::string(text, (size_t)(eq - text)) : std::string(text);
}

/* The child's environment: given texts, the process's own, and the additions in front. */
static std::vector<std::string> child_environment(int flags, char *const envp[],
                                                  const spawn_user_context *user)
{
    std::vector<std::string> env;
    for (char *const *e = envp; e != nullptr && *e != nullptr; e++)
        env.push_back(*e);
    if (!(flags & SPAWN_OWNENV)) {
        liblocal_p *p = get_liblocal_p_varp();
        kp_mutex_lock(p->env_lock);
        size_t given = env.size();
        for (char **e = p->envp; e != nullptr && *e != nullptr; e++) {
            std::string name = env_name(*e);
            bool hidden = false;
            for (size_t i = 0; i < given && !hidden; i++)
                hidden = env_name(env[i].c_str()) == name;
            if (!hidden) env.push_back(*e);
        }
        kp_mutex_unlock(p->env_lock);
    }
    std::vector<std::string> front; /* in the order added; the last added comes first */
    char prog[SPAWN_PROGNAME_SIZE];
    front.push_back(std::string("BXR_MAST=") + kp_get_progname(prog, sizeof prog));
    liblocal_p *p = get_liblocal_p_varp();
    if (p->rendered_log != nullptr && p->rendered_log_path != nullptr)
        front.push_back(std::string("BXR_RENDERED_PATH=") + p->rendered_log_path);
    if (user != nullptr && user->pw != nullptr) {
        std::string home = user->pw->pw_dir ? user->pw->pw_dir : "";
        if (home.size() > SPAWN_HOME_MAX) home.resize(SPAWN_HOME_MAX);
        front.push_back("HOME=" + home);
        front.push_back(std::string("USER=") + user->pw->pw_name);
    }
    size_t room = SPAWN_INHERIT_AREA;
    for (const char *name : inherited_names) {
        const char *v = kp_getenv(name);
        if (v == nullptr || room <= 1) continue;
        std::string text = std::string(name) + "=" + v;
        if (text.size() > room - 1) text.resize(room - 1);
        room -= text.size() + 1;
        front.push_back(text);
    }
    /* The additions come first; a later entry of the same name would be read by some programs instead. */
    std::vector<std::string> out;
    for (auto it = front.rbegin(); it != front.rend(); ++it)
        out.push_back(*it);
    size_t nfront = out.size();
    for (const std::string &e : env) {
        std::string name = env_name(e.c_str());
        bool shadowed = false;
        for (size_t i = 0; i < nfront && !shadowed; i++)
            shadowed = env_name(out[i].c_str()) == name;
        if (!shadowed) out.push_back(e);
    }
    return out;
}

/* The PATH entry of an environment (first entry beginning "PATH=" in any case), or null. */
static const char *path_of(const std::vector<std::string> &env)
{
    for (const std::string &e : env)
        if (strncasecmp(e.c_str(), "PATH=", 5) == 0) return e.c_str() + 5;
    return nullptr;
}

static std::string resolve_program(const char *name, const std::vector<std::string> &env)
{
    char buf[SPAWN_PATH_SIZE];
    std::string path = execpath(name, buf, sizeof buf);
    if (path.empty() || path[0] == '/') return path;
    const char *search = path_of(env);
    if (search == nullptr) return path;
    for (const char *p = search;;) {
        const char *colon = strchr(p, ':');
        std::string dir = colon ? std::string(p, (size_t)(colon - p)) : std::string(p);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + path;
            if (kp_access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == nullptr) break;
        p = colon + 1;
    }
    return path;
}

static std::string to_locale(const char *s)
{
    char *m = kp_alloc_utf8s_to_mbs(s);
    std::string r = m != nullptr ? m : s;
    free(m);
    return r;
}

/* Writes all of text to fd (between fork and exec: no allocation). */
static void write_all(int fd, const char *text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

/* Decimal text of v into buf (no allocation). */
static size_t utoa(unsigned v, char *buf)
{
    char tmp[12];
    size_t n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    return n;
}

/* In the child: reports letter through the status pipe, or the prepared report on descriptor 2; then ends. */
static void child_fail(char letter, int status_fd, const char *report, const char *prefix, int err)
{
    if (status_fd >= 0 && write(status_fd, &letter, 1) == 1) _exit(SPAWN_EXEC_FAILED);
    if (letter == 'D' || letter == 'F') _exit(SPAWN_EXEC_FAILED);
    const char *text = strerror(err);
    char line[SPAWN_REPORT_SIZE + 512];
    size_t n = 0, plen = prefix ? strlen(prefix) : 0, tlen = strlen(text);
    size_t rlen = strlen(report);
    memcpy(line, report, rlen);
    n = rlen;
    n += utoa((unsigned)(plen + tlen), line + n);
    line[n++] = ' ';
    if (plen > 0 && n + plen < sizeof line) {
        memcpy(line + n, prefix, plen);
        n += plen;
    }
    if (n + tlen + 1 < sizeof line) {
        memcpy(line + n, text, tlen);
        n += tlen;
    }
    line[n++] = '\n';
    write_all(2, line, n);
    _exit(SPAWN_EXEC_FAILED);
}

/* The raw failure line of the program, cut where the placeholder's length and text begin. */
static std::string failure_report(const char *path)
{
    errinfo *e = msg_create(139545, 15023, "Unable to spawn process '%s': %s\n", STX_KIND_PATH, path,
                            STX_KIND_ERRTEXT, EXEC_PLACEHOLDER);
    char buf[SPAWN_REPORT_SIZE] = "";
    if (e != nullptr) msg_printbuf(e, buf, sizeof buf, nullptr, 0);
    err_free(e);
    std::string r = buf;
    size_t at = r.find("8 " EXEC_PLACEHOLDER);
    if (at != std::string::npos) r.erase(at);
    return r;
}

pid_t spawn_as_user(int flags, char *const argv[], const int64_t *keep, int nkeep, const int *stdfds,
                    char *const envp[], const spawn_user_context *user, const char *workdir, int noconv)
{
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    svc_time_reset();
    std::vector<std::string> env = child_environment(flags, envp, user);
    std::vector<int64_t> keeps(keep ? keep : nullptr, keep ? keep + (nkeep > 0 ? nkeep : 0) : nullptr);
    if (stdfds != nullptr)
        for (int64_t &k : keeps)
            for (int i = 0; i < 3; i++)
                if (stdfds[i] != -1 && (int)(k & 0xffffffff) == stdfds[i]) k = -1;
    std::vector<std::string> args;
    for (char *const *a = argv; *a != nullptr; a++)
        args.push_back(noconv ? std::string(*a) : to_locale(*a));
    std::string dir = workdir != nullptr ? to_locale(workdir) : std::string();
    std::string path = to_locale(resolve_program(argv[0], env).c_str());
    args[0] = path;
    if (flags & SPAWN_SHELL) {
        if (kp_access(path.c_str(), X_OK) != 0) {
            int err = errno;
            msg_print(152654, 15000 + err, MSG_DEST_STDERR,
                      "Unable to spawn process '%s' using a shell: %s\n", STX_KIND_PATH, path.c_str(),
                      STX_KIND_ERRTEXT, kp_strerror(err));
            errno = err;
            return -1;
        }
        char *line = command_string(argv, 1, nullptr, 0);
        if (line == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("Failed to fork process: %s\n", strerror(ENOMEM));
            errno = ENOMEM;
            return -1;
        }
        args = {"/bin/sh", "-c", noconv ? std::string(line) : to_locale(line)};
        free(line);
        path = "/bin/sh";
    }
    std::string cores;
    if ((flags & SPAWN_CORESDIR) && kp_get_coresdir() != nullptr) {
        char base[1024];
        kp_path_basename(argv[0], base, sizeof base);
        prepare_coresdir(kp_get_coresdir(), base);
        cores = std::string(kp_get_coresdir()) + "/" + base + "/";
    }
    std::string report = failure_report(path.c_str());
    int status_pipe[2] = {-1, -1};
    if ((flags & SPAWN_STATUSPIPE) && pipe2(status_pipe, O_CLOEXEC) == 0) keeps.push_back(status_pipe[1]);

    std::vector<char *> cargv, cenv;
    for (std::string &a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const char *user_prefix = "Failed to set the process user: ";

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        if (KP_DEBUG_ON(1)) debugprintf("Failed to fork process: %s\n", strerror(err));
        if (status_pipe[0] >= 0) {
            close(status_pipe[0]);
            close(status_pipe[1]);
        }
        errno = err;
        return -1;
    }
    if (pid == 0) {
        int sfd = status_pipe[1];
        if (sfd >= 0) close(status_pipe[0]);
        In_fork = 1;
        if (user != nullptr && !set_process_user(user))
            child_fail('C', sfd, report.c_str(), user_prefix, errno);
        if (flags & SPAWN_NULLSTDFDS) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                for (int i = 0; i < 3; i++)
                    if (null != i) dup2(null, i);
                if (null > 2) close(null);
            }
        }
        if (stdfds != nullptr)
            for (int i = 0; i < 3; i++)
                if (stdfds[i] >= 0 && stdfds[i] != i && dup2(stdfds[i], i) < 0) {
                    if (Debug > 1) write_all(2, "dup2 failed in child\n", 21);
                    child_fail('F', sfd, report.c_str(), nullptr, errno);
                }
        if (flags & SPAWN_CORESDIR) {
            if (!cores.empty() && chdir(cores.c_str()) != 0) {
                /* the cores folder is a preference only */
            }
        } else if (!dir.empty() && chdir(dir.c_str()) != 0) {
            child_fail('D', sfd, report.c_str(), nullptr, errno);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (flags & SPAWN_NEWSESSION) {
            setsid();
            if (stdfds == nullptr || stdfds[0] == -1) {
                close(0);
                kp_openstdfiles();
            }
        }
        kp_closenstdfiles(keeps.data(), (int)keeps.size());
        In_fork = 0;
        execve(path.c_str(), cargv.data(), cenv.data());
        child_fail('E', sfd, report.c_str(), nullptr, errno);
    }
    if (KP_DEBUG_ON(1)) debugprintf("%s started, pid %d\n", argv[0], (int)pid);
    if (status_pipe[0] >= 0) {
        close(status_pipe[1]);
        char letter;
        ssize_t n;
        while ((n = read(status_pipe[0], &letter, 1)) < 0 && errno == EINTR) {
        }
        close(status_pipe[0]);
        if (n == 1) {
            /* The child ends at once; reaping it here keeps no zombie behind. */
            int st;
            waitchild(pid, &st, 0);
            errno = letter == 'D' ? ENOENT : letter == 'C' ? EPERM : letter == 'F' ? EBADF : ENOEXEC;
            return -1;
        }
    }
    if (!(flags & SPAWN_WAIT)) return pid;
    if (KP_DEBUG_ON(1)) debugprintf("%s waiting, pid %d\n", argv[0], (int)pid);
    int status = 0;
    if (waitchild(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return pid;
    if (WIFSIGNALED(status)) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s (pid %1d) terminated due to signal %d\n", argv[0], (int)pid, WTERMSIG(status));
    } else if (KP_DEBUG_ON(1)) {
        debugprintf("%s terminated abnormally, pid %d, exit status %d\n", argv[0], (int)pid,
                    WEXITSTATUS(status));
    }
    return -1;
}

pid_t spawn(int flags, char *const argv[], const int64_t *keep, int nkeep, const int *stdfds,
            char *const envp[])
{
    return spawn_as_user(flags, argv, keep, nkeep, stdfds, envp, nullptr, nullptr, 1);
}

/* Closes every descriptor of set, from the table's top down to 1. */
static void close_set(const kp_fd_set *set)
{
    if (set == nullptr) return;
    struct rlimit rl;
    int top =
        getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < KP_FD_SETSIZE ? (int)rl.rlim_cur : KP_FD_SETSIZE;
    for (int fd = top - 1; fd >= 1; fd--)
        if (KP_FD_ISSET(fd, set)) close(fd);
}

pid_t spawnthread(void (*fn)(void *), void *arg, const kp_fd_set *parent_close, const kp_fd_set *child_close)
{
    svc_time_reset();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        if (KP_DEBUG_ON(1)) debugprintf("%s\n", strerror(err));
        errno = err;
        return -1;
    }
    if (pid == 0) {
        close_set(child_close);
        re_init_locales();
        if (fn != nullptr) fn(arg);
        /* The parent's at-exit handlers (tee, temporary files) are not the child's to run. */
        fflush(nullptr);
        _exit(0);
    }
    close_set(parent_close);
    if (KP_DEBUG_ON(1)) debugprintf("process started, pid %d\n", (int)pid);
    return pid;
}

pid_t waitchild(pid_t pid, int *status, int options)
{
    pid_t r;
    while ((r = waitpid(pid, status, options)) < 0 && errno == EINTR) {
    }
    if (r > 0) {
        if (KP_DEBUG_ON(1)) debugprintf("waitchild reaped, pid %d\n", (int)r);
    } else if (r < 0 && pid > 0) {
        int err = errno;
        if (KP_DEBUG_ON(1))
            debugprintf("waitchild error on reap, pid %d: %s(%d)\n", (int)pid, strerror(err), err);
        errno = err;
    }
    return r;
}

int kp_kill(pid_t pid, int sig)
{
    return kill(pid, sig);
}

int spawn_openfd(int fd)
{
    return fd;
}

int spawn_closefd(int fd)
{
    return close(fd);
}

const char *signal_to_str(int sig)
{
    switch (sig) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGKILL:
        return "SIGKILL";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGPIPE:
        return "SIGPIPE";
    case SIGTERM:
        return "SIGTERM";
    case SIGCHLD:
        return "SIGCHLD";
    default:
        return render_string(81474, nullptr, "Signal %d", STX_KIND_INT, inttostr(sig));
    }
}

const char *exception_to_str(void)
{
    return "EXCEPTION_UNKNOWN";
}

int exception_to_signal(void)
{
    return SIGABRT;
}
