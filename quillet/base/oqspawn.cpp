// Child processes: spawn with pipes, priority, user and environment; waits
// with time-outs; the pipe reader threads; the run-to-end helpers.
#include "quillet/base/oqspawn.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/outputroute.h"
#include "quillet/base/platerror.h"
#include "quillet/base/runstage.h"
#include "quillet/base/uevent.h"
#include "quillet/base/xslots.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

bool spawntrace()
{
    return (debugslot(1) & 0x20000) != 0;
}
bool readertrace()
{
    return (debugslot(30) & 0x20000) != 0;
}

const char *priorityname(int priority)
{
    if (priority == 1) return "normal";
    if (priority == 2) return "high";
    return "background";
}

int niceness(int priority)
{
    if (priority == 0) return 10;
    if (priority == 2) return -10;
    return 0;
}

ustring errtext(int err)
{
    return platerror(0, err).describe();
}

void closefd(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writes the whole buffer; the child's report pipe must not be cut short.
void writeall(int fd, const void *buf, size_t n)
{
    const char *p = (const char *)buf;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

// What a child reports back when it cannot run the program: the step and errno.
struct childfailure {
    int step; // 1 setgroups, 2 setgid, 3 setuid, 4 exec
    int err;
};

// The environment the child gets, built in the parent.
std::vector<std::string> buildenv(const strassoc *env, int mode)
{
    std::vector<std::string> out;
    if (mode != 3)
        for (char **e = environ; e && *e; e++)
            out.push_back(*e);
    if (mode == 0 || env == nullptr) return out;
    for (const ustring &key : env->keys()) {
        ustring value = env->get(key);
        if (key.empty() && value.empty()) continue;
        std::string name(key.c_str());
        bool found = false;
        for (std::string &entry : out) {
            if (entry.compare(0, name.size() + 1, name + "=") == 0) {
                found = true;
                if (mode != 2) entry = name + "=" + value.c_str();
                break;
            }
        }
        if (!found) out.push_back(name + "=" + value.c_str());
    }
    return out;
}

double monotonicms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

} // namespace

void *oqspawn::operator new(size_t size)
{
    return memman::alloc(size, "oqspawn", false);
}

void oqspawn::operator delete(void *p)
{
    memman::free(p, false);
}

oqspawn::oqspawn(const upath &exepath, const arglist &args, const upath &workdir, output *log,
                 uint64_t options)
    : exepath(exepath), args(args), workdir(workdir), log(log), options(options), pid(-1), uid(-1), gid(-1),
      startable(true)
{
    if (spawntrace())
        debug::print("%s 2 executable_path:%s execution_directory:%s", KP_FUNC, exepath.image('/').c_str(),
                     workdir.image('/').c_str());
}

oqspawn::oqspawn(pid_t pid) : log(nullptr), options(0), pid(pid), uid(-1), gid(-1), startable(true) {}

oqspawn::~oqspawn()
{
    pid = -1;
}

void oqspawn::logprint(int channel, const char *fmt, ...)
{
    if (log == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log->vmessage(channel, 1, true, false, fmt, ap);
    va_end(ap);
}

bool oqspawn::user_as(const ustring &name, int mode)
{
    if (name.empty()) {
        startable = false;
        return false;
    }
    errno = 0;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 0 && errno == 0) {
        debug::print("%s: _SC_GETPW_R_SIZE_MAX undefined, setting to %d", KP_FUNC, 4096);
        size = 4096;
    } else if (size <= 0) {
        debug::print("%s() sysconf() failed with '%s'", KP_FUNC, strerror(errno));
        startable = false;
        return false;
    }
    fileref buf;
    buf.create_filemem((uint32_t)size);
    struct passwd pw, *found = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, (char *)buf.data(), (size_t)size, &found);
    if (rc != 0) {
        debug::print("%s() getpwnam*() failed with '%s'", KP_FUNC, strerror(rc));
        startable = false;
        return false;
    }
    if (found == nullptr) {
        startable = false;
        return false;
    }
    // A child that takes a user's id takes that user's group and groups with
    // it, so it never keeps the parent's (root's) groups.
    if (mode != 2) uid = (int32_t)pw.pw_uid;
    gid = (int32_t)pw.pw_gid;
    username = pw.pw_name;
    return true;
}

void oqspawn::closeonexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        debug::error("oqspawn::closeonexec failed to get bits for file %d, %s", fd, strerror(errno));
        return;
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        debug::error("oqspawn::closeonexec failed to set close-on-exec bit for file %d, %s", fd,
                     strerror(errno));
}

bool oqspawn::create_stdio_pipe(int p[2], uint64_t &opts, const char *name, uint64_t pipebit, uint64_t fdbit)
{
    if ((opts & pipebit) == 0) return true;
    bool ok = true;
    if (pipe(p) != 0) {
        debug::error("oqspawn::create_stdio_pipe() %s pipe creation failed with %s", name, strerror(errno));
        opts &= ~pipebit;
        p[0] = p[1] = -1;
        ok = false;
    } else if (opts & pipes_cloexec) {
        closeonexec(p[0]);
        closeonexec(p[1]);
    }
    if (ok && (opts & fdbit)) {
        debug::error("oqspawn::create_stdio_pipe() %s pipe creation & descriptor usage both requested", name);
        opts &= ~fdbit;
    }
    if (!ok) outputroute::print(2, "<9923>Failed to create %s pipe", name);
    return ok;
}

int oqspawn::spawn(const strassoc *env, int envmode, spawnfds *fds, int priority, bool pathsearch)
{
    debug::print("%s command_line_args:%s priority %s", KP_FUNC, args.image(' ', true).c_str(),
                 priorityname(priority));
    if (pid != -1) {
        debug::print("%s proc_id %d already running", KP_FUNC, (int)pid);
        return 0;
    }

    // The argument vector: the program's path, then arguments 1 and up.
    std::string path(exepath.image('/').c_str());
    std::vector<std::string> argstore;
    argstore.push_back(path);
    if (spawntrace()) {
        debug::print("%s executable_path '%s'", KP_FUNC, path.c_str());
        debug::print("%s execargs[%d] '%s' (arg%d)", KP_FUNC, 0, path.c_str(), 0);
    }
    ustring line = path.find(' ') != std::string::npos ? ustring("arg0") : args.argimage(0, true);
    bool toomany = false;
    for (unsigned i = 1; i < args.size(); i++) {
        ustring shown = args.argimage((int)i, true);
        if (i >= (unsigned)maxargs) {
            outputroute::print(1, "<6629>Too many arguments in commandline, unable to add \"%s\"",
                               shown.c_str());
            toomany = true;
            continue;
        }
        argstore.push_back(args[i].c_str());
        if (spawntrace()) debug::print("%s execargs[%u] '%s' (arg%u)", KP_FUNC, i, shown.c_str(), i);
        line.appendchar(' ');
        line += shown;
    }
    debug::print("%s new command line '%s'", KP_FUNC, line.c_str());
    // A command line cut short would run the program with other meaning.
    if (toomany) return E2BIG;

    std::vector<char *> argv;
    for (std::string &a : argstore)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envstore = buildenv(env, envmode);
    std::vector<char *> envp;
    for (std::string &e : envstore)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // The user's groups are looked up here: the child may not use the user database.
    std::vector<gid_t> groups;
    if (gid != -1 && !username.empty()) {
        int n = 64;
        for (;;) {
            groups.resize((size_t)n);
            int got = n;
            if (getgrouplist(username.c_str(), (gid_t)gid, groups.data(), &got) >= 0) {
                groups.resize((size_t)got);
                break;
            }
            if (got <= n) got = n * 2;
            n = got;
        }
    } else if (gid != -1) {
        groups.push_back((gid_t)gid);
    }

    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    if (fds != nullptr) {
        create_stdio_pipe(pin, options, "stdin", pipe_stdin, fd_stdin);
        create_stdio_pipe(pout, options, "stdout", pipe_stdout, fd_stdout);
        create_stdio_pipe(perr, options, "stderr", pipe_stderr, fd_stderr);
        if (spawntrace()) {
            debug::print("Pipes allocated %d/%d %d/%d %d/%d", pin[0], pin[1], pout[0], pout[1], perr[0],
                         perr[1]);
            debug::print("File descriptors %d %d %d", fds->fd[0], fds->fd[1], fds->fd[2]);
        }
    }
    if (!startable) {
        logprint(1, "Plugin process coud not be started as given user");
        closefd(pin[0]), closefd(pin[1]), closefd(pout[0]), closefd(pout[1]), closefd(perr[0]),
            closefd(perr[1]);
        return -1;
    }
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;

    std::string wd(workdir.isempty() ? "" : workdir.image('/').c_str());
    if (spawntrace()) debug::print("%s() about to fork()", KP_FUNC);
    pid_t child = fork();
    if (child == 0) {
        // The child: only calls that take no lock from here on.
        int *ends[3][2] = {{&pin[0], &pin[1]}, {&pout[1], &pout[0]}, {&perr[1], &perr[0]}};
        uint64_t pbits[3] = {pipe_stdin, pipe_stdout, pipe_stderr};
        uint64_t fbits[3] = {fd_stdin, fd_stdout, fd_stderr};
        for (int s = 0; s < 3 && fds != nullptr; s++) {
            if (options & pbits[s]) {
                close(*ends[s][1]);
                dup2(*ends[s][0], s);
                if (*ends[s][0] != s) close(*ends[s][0]);
            } else if ((options & fbits[s]) && fds->fd[s] >= 0) {
                dup2(fds->fd[s], s);
                if (fds->fd[s] != s) close(fds->fd[s]);
            }
        }
        int nv = niceness(priority);
        if (nv != 0 && (priority == 0 || priority == 2)) {
            errno = 0;
            // Best effort: a priority the system refuses leaves the child at its parent's.
            [[maybe_unused]] int now = nice(nv);
        }
        childfailure fail = {0, 0};
        if (gid != -1) {
            if (setgroups(groups.size(), groups.data()) != 0)
                fail = {1, errno};
            else if (setgid((gid_t)gid) != 0)
                fail = {2, errno};
        }
        if (fail.step == 0 && uid != -1 && setuid((uid_t)uid) != 0) fail = {3, errno};
        if (fail.step != 0) {
            writeall(report[1], &fail, sizeof fail);
            _exit(fail.err);
        }
        if (!wd.empty() && chdir(wd.c_str()) != 0) {
            // Goes on in the inherited folder.
        }
        if (options & clear_sigmask) {
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
        }
        if (pathsearch)
            execvpe(path.c_str(), argv.data(), envp.data());
        else
            execve(path.c_str(), argv.data(), envp.data());
        int err = errno;
        char msg[256];
        int n =
            snprintf(msg, sizeof msg, "oqspawn::spawn after execve errno:%d %s\n", err, strerrordesc_np(err));
        if (n > 0) writeall(2, msg, (size_t)(n < (int)sizeof msg ? n : (int)sizeof msg - 1));
        fail = {4, err};
        writeall(report[1], &fail, sizeof fail);
        _exit(err);
    }

    int forkerr = child < 0 ? errno : 0;
    closefd(report[1]);
    if (child < 0) {
        logprint(1, "Plugin process fork() failed with %s", errtext(forkerr).c_str());
        closefd(pin[0]), closefd(pin[1]), closefd(pout[0]), closefd(pout[1]), closefd(perr[0]),
            closefd(perr[1]);
        closefd(report[0]);
        debug::print("%s() fork() %d  %d", KP_FUNC, -1, forkerr);
        return forkerr;
    }
    pid = child;

    if (fds != nullptr) {
        if (options & close_callerfds) {
            uint64_t fbits[3] = {fd_stdin, fd_stdout, fd_stderr};
            for (int s = 0; s < 3; s++)
                if ((options & fbits[s]) && fds->fd[s] >= 0) closefd(fds->fd[s]);
        }
        if (options & pipe_stdin) {
            closefd(pin[0]);
            fds->fd[0] = pin[1];
        }
        if (options & pipe_stdout) {
            closefd(pout[1]);
            fds->fd[1] = pout[0];
        }
        if (options & pipe_stderr) {
            closefd(perr[1]);
            fds->fd[2] = perr[0];
        }
    }

    // The report pipe closes at the exec; a record before that is a failure of the child.
    if (report[0] >= 0) {
        childfailure fail = {0, 0};
        ssize_t got;
        do
            got = read(report[0], &fail, sizeof fail);
        while (got < 0 && errno == EINTR);
        closefd(report[0]);
        if (got == (ssize_t)sizeof fail) {
            static const char *const steps[] = {"", "initgroups", "setgid", "setuid"};
            if (fail.step >= 1 && fail.step <= 3)
                debug::print("%s() %s() failed with '%s'", KP_FUNC, steps[fail.step], strerror(fail.err));
            else
                logprint(1, "Plugin process exec() failed with %s", errtext(fail.err).c_str());
        }
    }
    if (spawntrace()) {
        if (fds != nullptr)
            debug::print("%s() fork() %d  %d, %d %d %d", KP_FUNC, (int)pid, 0, fds->fd[0], fds->fd[1],
                         fds->fd[2]);
        else
            debug::print("%s() fork() %d  %d", KP_FUNC, (int)pid, 0);
    }
    return 0;
}

unsigned oqspawn::wait(int *error, unsigned long timeoutms)
{
    int dummy = 0;
    int &err = error ? *error : dummy;
    err = 0;
    if (spawntrace()) debug::print("%s(%lu) for procid %d\n", KP_FUNC, timeoutms, (int)pid);
    if (pid == -1) return (unsigned)-1;

    int status = 0;
    pid_t got;
    if (timeoutms == 0) {
        do
            got = waitpid(pid, &status, 0);
        while (got < 0 && errno == EINTR);
    } else {
        double deadline = monotonicms() + (double)timeoutms;
        // Short first steps so a quick child is seen at once; then once a second.
        unsigned step = 10;
        for (;;) {
            do
                got = waitpid(pid, &status, WNOHANG);
            while (got < 0 && errno == EINTR);
            if (got != 0) break;
            double left = deadline - monotonicms();
            if (left <= 0) {
                err = -2;
                return (unsigned)-1;
            }
            if (!RunStage::notbeyond(0)) return (unsigned)-1;
            cancelevent().wait_for_set(left < step ? (unsigned)left + 1 : step);
            if (step < 1000) step = step * 2 > 1000 ? 1000 : step * 2;
        }
    }
    int e = got < 0 ? errno : 0;
    err = e;
    if (spawntrace() || e != 0)
        debug::print("%s(%d) = %d, ret = %d, wife = %d, westat = %d, wsig = %d, termsig %d, error_num %d\n",
                     KP_FUNC, (int)pid, (int)got, status, WIFEXITED(status), WEXITSTATUS(status),
                     WIFSIGNALED(status), WTERMSIG(status), e);
    if (got == pid) {
        if (WIFEXITED(status))
            logprint(6, "Plugin process %d exited with '%s' %d (0x%x); wait %d, %s", (int)pid,
                     platerror(0, WEXITSTATUS(status)).describe().c_str(), WEXITSTATUS(status), status,
                     (int)got, strerror(e));
        else if (WIFSTOPPED(status))
            logprint(3, "Plugin process %d wait finished (0x%x); wait %d, %s", (int)pid, status, (int)got,
                     strerror(e));
        else if (WIFSIGNALED(status))
            logprint(3, "Plugin process %d exited with signal %d (0x%x); wait %d, %s", (int)pid,
                     WTERMSIG(status), status, (int)got, strerror(e));
    }
    if (spawntrace()) debug::print("%s wait_ret:%d proc_id:%d", KP_FUNC, (int)got, (int)pid);
    if (got == pid) {
        if (spawntrace()) debug::print("%s setting error_num from %d to 0", KP_FUNC, err);
        err = 0;
        if (WIFSIGNALED(status)) return (unsigned)WTERMSIG(status) + 0x10000;
        if (WIFSTOPPED(status)) return (unsigned)((status >> 8) & 0xff);
        return (unsigned)WEXITSTATUS(status);
    }
    outputroute::print(1, "<5720>Unable to wait for plugin process %d %s", (int)pid, errtext(e).c_str());
    if (e == 0) e = 164;
    err = e;
    return (unsigned)e;
}

int oqspawn::kill(bool force)
{
    int sig = force ? SIGKILL : SIGTERM;
    debug::print("%s(%d, %d)\n", KP_FUNC, (int)pid, sig);
    if (pid < 2) return -1;
    outputroute::print(3, "<5721>Issuing system call ::kill(%d, %d)", (int)pid, sig);
    if (::kill(pid, sig) != 0) {
        int e = errno;
        debug::print("%s failed with %s", KP_FUNC, strerror(e));
        return e;
    }
    return 0;
}

int oqspawn::change_priority(int priority)
{
    int rc = setpriority(PRIO_PROCESS, (id_t)pid, niceness(priority));
    if (rc != 0)
        outputroute::print(1, "<5592>oqspawn::change_priority(%d) process %d received %s", priority, (int)pid,
                           strerror(errno));
    return rc;
}

unsigned oqspawn::run_and_wait_nopipes(const upath &exe, const arglist &args, int timeoutsecs,
                                       const strassoc *env, int envmode)
{
    if (spawntrace())
        debug::print("%s exepathname:%s args:%s", KP_FUNC, exe.image('/').c_str(),
                     args.image(' ', true).c_str());
    oqspawn *p = new oqspawn(exe, args, upath(), nullptr, 0);
    int rc = p->spawn(env, envmode, nullptr, 0, false);
    if (rc != 0) {
        outputroute::print(2, "<6028>Failed to run '%s' %s", exe.image('/').c_str(), errtext(rc).c_str());
        delete p;
        return 1;
    }
    if (spawntrace()) debug::print("oqspawn::run_and_wait calling wait");
    int werr = 0;
    unsigned result = p->wait(&werr, (unsigned long)(timeoutsecs > 0 ? timeoutsecs : 0) * 1000UL);
    if (spawntrace() || result != 0 || werr != 0)
        debug::print("%s back from wait error_num:%d wait_error:%d", KP_FUNC, (int)result, werr);
    if (result == (unsigned)-1 && p->pid > 1) {
        // Timed out or the run stopped: the child is killed and reaped, not left behind.
        p->kill(true);
        int e2 = 0;
        p->wait(&e2, 0);
    }
    delete p;
    return result;
}

int oqspawn::run_and_wait(const upath &exe, const arglist &args, fileref &out, fileref &err,
                          const strassoc *env, int envmode, const uint64_t *timeoutms)
{
    if (spawntrace())
        debug::print("%s exepathname:%s args:%s", KP_FUNC, exe.image('/').c_str(),
                     args.image(' ', true).c_str());
    oqspawn *p = new oqspawn(exe, args, upath(), nullptr, pipe_stdout | pipe_stderr);
    spawnfds fds = {{-1, -1, -1}};
    int rc = p->spawn(env, envmode, &fds, 0, false);
    if (rc != 0) {
        outputroute::print(2, "<6028>Failed to run '%s' %s", exe.image('/').c_str(), errtext(rc).c_str());
        delete p;
        return 1;
    }
    static const char *const names[3] = {"stdin", "stdout", "stderr"};
    oqspawnpipe *readers[3] = {nullptr, nullptr, nullptr};
    for (int s = 0; s < 3; s++) {
        if (fds.fd[s] < 0) continue;
        try {
            readers[s] = new oqspawnpipe(fds.fd[s], names[s], s != 0, false);
        } catch (...) { // whatever failed, the descriptor is closed and not read
            close(fds.fd[s]);
        }
    }
    if (spawntrace()) debug::print("%s calling wait", KP_FUNC);
    int werr = 0;
    unsigned result = p->wait(&werr, (unsigned long)(timeoutms ? *timeoutms : 0));
    if (spawntrace() || result != 0 || werr != 0)
        debug::print("%s back from wait error_num:%d wait_error:%d", KP_FUNC, (int)result, werr);
    bool stopped = result == (unsigned)-1 && p->pid > 1;
    if (stopped) {
        // The child would keep its pipes open: kill and reap it, and stop the
        // readers in case something it started still holds the pipes.
        p->kill(true);
        int e2 = 0;
        p->wait(&e2, 0);
        for (oqspawnpipe *r : readers)
            if (r) r->stop();
    }
    for (oqspawnpipe *r : readers)
        if (r) r->join();
    if (readers[2] && readers[2]->collected.size() > 0) err = readers[2]->collected;
    if (readers[1] && readers[1]->collected.size() > 0) out = readers[1]->collected;
    for (oqspawnpipe *r : readers)
        delete r;
    delete p;
    return werr == -2 ? -2 : (int)result;
}

// ---- oqspawnpipe ----

void *oqspawnpipe::operator new(size_t size)
{
    return memman::alloc(size, "oqspawnpipe", false);
}

void oqspawnpipe::operator delete(void *p)
{
    memman::free(p, false);
}

oqspawnpipe::oqspawnpipe(int fdin, const ustring &name_, bool newline, bool dupfirst)
    : fd(-1), name(name_), appendnewline(newline), bodystarted(0), wake{-1, -1}
{
    if (fdin >= 0) fd = dupfirst ? fcntl(fdin, F_DUPFD_CLOEXEC, 0) : fdin;
    setname(name.empty() ? ustring("oqspawnpipe") : name);
    debug::print("oqspawn::oqspawn(%d, %s) fd:%d", fdin, name.c_str(), fd);
    if (fd < 0 || pipe2(wake, O_CLOEXEC) != 0) {
        outputroute::print(1, "Exception occurred in oqspawnpipe constructor.");
        if (dupfirst && fd >= 0) close(fd);
        throw platerror(0, EBADF);
    }
    start();
}

oqspawnpipe::~oqspawnpipe()
{
    debug::print("called oqspawnpipe::~oqspawnpipe");
    if (bodystarted.wait(1000) == 0) join();
    debug::print("%s done with oqspawnpipe::wait %s", KP_FUNC, name.c_str());
    join();
    closefd(fd);
    closefd(wake[0]);
    closefd(wake[1]);
}

void oqspawnpipe::stop()
{
    char c = 1;
    if (wake[1] >= 0) writeall(wake[1], &c, 1);
}

void oqspawnpipe::body()
{
    debug::print("%s %s", KP_FUNC, name.c_str());
    collected.create_filelist(4096);
    bodystarted.post(1000);
    // Lines of at most 4095 bytes, as a 4096-byte fgets buffer would cut them.
    char line[4096];
    size_t used = 0;
    char buf[4096];
    bool eof = false;
    auto flush = [&](bool force) {
        if (used == 0 && !force) return;
        size_t n = used;
        if (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
        if (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
        ustring text(line, (int)n);
        if (readertrace()) debug::print("oqspawnpipe::body appending %d '%s'\n", (int)n, text.c_str());
        if (appendnewline) text.appendchar('\n');
        collected.append_ustring(text);
        used = 0;
    };
    while (!eof && fd >= 0) {
        if (readertrace()) debug::print("%s %s waiting for I/O", KP_FUNC, name.c_str());
        struct pollfd pf[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int rc = poll(pf, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pf[1].revents) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = true;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            line[used++] = buf[i];
            if (buf[i] == '\n' || used == sizeof line - 1) flush(true);
        }
    }
    if (used > 0) flush(true);
    debug::print("%s EOF  %s\n", KP_FUNC, name.c_str());
    debug::print("%s %s exiting", KP_FUNC, name.c_str());
}
