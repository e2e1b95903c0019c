// The program runner: the child's pipes and reader threads, the SIGCHLD
// set-up that keeps the child reapable, the start through the portability
// library's spawner and the reaping.
#include "agent/backup/main/RunProgram.h"

#include "liblocal/kp_process.h"
#include "liblocal/kp_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace libcpp
{
namespace
{

constexpr size_t LINE_BUFFER_SIZE = 1025; // one line piece of at most 1023 characters
constexpr int LINE_LIMIT = 1024;

void closeFd(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Both ends of a pipe; the ends the child gets are closed in the parent once
// it runs. Close-on-exec keeps them out of programs other threads start.
struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        closeFd(fd[0]);
        closeFd(fd[1]);
    }
};

// One captured stream: its pipe, the thread that reads it into the holder
// and the reader's buffers. The read end is no stdio stream: the spawner
// flushes every stdio stream before it forks, which would wait for the lock
// a reader holds while it waits for a line.
struct Capture {
    Pipe pipe;
    ProgramOutput holder;
    char line[LINE_BUFFER_SIZE] = {};
    char chunk[65536];
    kp_thread *thread = nullptr;
    bool started = false;

    // Waits for the reader, which ends when every writer has closed the pipe.
    void join()
    {
        closeFd(pipe.fd[1]);
        if (thread != nullptr) {
            if (started) kp_thread_join(thread, nullptr);
            kp_thread_destroy(thread);
            thread = nullptr;
        }
        closeFd(pipe.fd[0]);
    }
    ~Capture() { join(); }

    // Cuts the line ends and keeps the rest, possibly empty.
    void keep(size_t n)
    {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            n--;
        holder->emplace_back(line, n);
    }
};

// Reads lines as fgets with a 1024-byte limit gives them: a line ends at
// its line feed or after 1023 characters, and a last line without an end
// is kept when it is not empty.
uint64_t readLines(void *arg)
{
    Capture *c = static_cast<Capture *>(arg);
    size_t n = 0;
    for (;;) {
        ssize_t got = read(c->pipe.fd[0], c->chunk, sizeof c->chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; i++) {
            c->line[n++] = c->chunk[i];
            if (c->chunk[i] == '\n' || n == (size_t)LINE_LIMIT - 1) {
                c->keep(n);
                n = 0;
            }
        }
    }
    if (n > 0) c->keep(n);
    return 0;
}

void startCapture(Capture &c, const ProgramOutput &holder)
{
    c.holder = holder;
    if (!c.pipe.open()) throw RunProgramException("Unable to open pipe to capture child stream");
    c.thread = kp_thread_new(readLines, &c);
    if (c.thread == nullptr) throw RunProgramException("Unable to create thread to capture child stream");
    if (kp_thread_start(c.thread) != 0)
        throw RunProgramException("Unable to start thread to capture child stream");
    c.started = true;
}

// The SIGCHLD action is process-wide: the first call that runs sets the
// default action and the last one gives back what it found, so calls in
// several threads never restore each other's saved action out of turn.
std::mutex sigchldLock;
int sigchldUsers = 0;
struct sigaction sigchldSaved;

// Unblocks SIGCHLD in the calling thread and holds the default action for
// the life of the object, so the child stays reapable even when the process
// ignores or blocks SIGCHLD.
class SigchldDefault
{
  public:
    SigchldDefault()
    {
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, SIGCHLD);
        if (pthread_sigmask(SIG_UNBLOCK, &unblock, &savedMask_) != 0)
            throw RunProgramException("pthread_sigmask failed");
        std::lock_guard<std::mutex> hold(sigchldLock);
        if (sigchldUsers == 0) {
            struct sigaction dfl;
            memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            sigaddset(&dfl.sa_mask, SIGCHLD);
            if (sigaction(SIGCHLD, &dfl, &sigchldSaved) != 0) {
                pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
                throw RunProgramException("sigaction failed");
            }
        }
        sigchldUsers++;
    }
    ~SigchldDefault()
    {
        {
            std::lock_guard<std::mutex> hold(sigchldLock);
            if (--sigchldUsers == 0) sigaction(SIGCHLD, &sigchldSaved, nullptr);
        }
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    }
    SigchldDefault(const SigchldDefault &) = delete;
    SigchldDefault &operator=(const SigchldDefault &) = delete;

  private:
    sigset_t savedMask_;
};

std::vector<std::string> argumentVector(const std::string &program, const std::list<std::string> &args)
{
    std::vector<std::string> v{program};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (std::string &s : v)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Writes every input string to fd. A child that closed its input early
// ends the writing (its exit code tells the rest) without a SIGPIPE that
// would stop this process or set its quit flag.
void writeInput(int fd, const std::list<std::string> &input)
{
    sigset_t pipeSet, saved;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
    bool failed = false, closedByChild = false;
    for (const std::string &s : input) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t w = write(fd, s.data() + done, s.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EPIPE) closedByChild = true;
            if (w <= 0) break;
            done += (size_t)w;
        }
        if (closedByChild) break;
        if (done < s.size()) {
            failed = true;
            break;
        }
    }
    if (closedByChild && !wasPending) {
        struct timespec now = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &now); // takes back this write's SIGPIPE
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (failed) throw RunProgramException("Unable to write data to stdin");
}

int run(const std::string &program, const std::list<std::string> &args, const std::list<std::string> &input,
        int *pidOut, bool wait, const ProgramOutput &out, const ProgramOutput &err, char *const *envp,
        const spawn_user_context *user, const char *workdir)
{
    Pipe in;
    if (!input.empty() && !in.open()) throw RunProgramException("Unable to open pipe to input data");
    Capture outCapture, errCapture;
    if (out) startCapture(outCapture, out);
    if (err) startCapture(errCapture, err);

    std::vector<std::string> argvText = argumentVector(program, args);
    std::vector<char *> argv = pointers(argvText);
    SigchldDefault sigchld;
    int stdfds[3] = {in.fd[0], outCapture.pipe.fd[1], errCapture.pipe.fd[1]};
    pid_t pid = spawn_as_user(SPAWN_STATUSPIPE | SPAWN_NULLSTDFDS, argv.data(), nullptr, 0, stdfds, envp,
                              user, workdir, 1);
    if (pid < 0) throw SpawnException("Unable to spawn program");
    if (pidOut != nullptr) *pidOut = (int)pid;

    // The parent's copy of the child's ends would keep the pipes open: the
    // readers would never see the end, and a child that stopped reading
    // would block the input writer for good.
    closeFd(in.fd[0]);
    closeFd(outCapture.pipe.fd[1]);
    closeFd(errCapture.pipe.fd[1]);
    try {
        writeInput(in.fd[1], input);
    } catch (...) { // the child is reaped and the readers joined whatever was thrown, then it goes on
        closeFd(in.fd[1]);
        outCapture.join();
        errCapture.join();
        int status;
        waitchild(pid, &status, 0); // leaves no zombie behind
        throw;
    }
    closeFd(in.fd[1]);
    outCapture.join();
    errCapture.join();
    if (!wait) return 0;
    int status = 0;
    if (waitchild(pid, &status, 0) != pid) throw RunProgramException("waitchild returned an error");
    return (status & 0x7f) != 0 ? -1 : (status >> 8) & 0xff;
}

} // namespace

int RunProgram(const std::string &program, const std::list<std::string> &args,
               const std::list<std::string> &input, ProgramOutput out, ProgramOutput err, char *const *envp,
               const spawn_user_context *user, const char *workdir, bool noCapture)
{
    if (noCapture) out = err = nullptr;
    return run(program, args, input, nullptr, true, out, err, envp, user, workdir);
}

int RunProgramWithPid(const std::string &program, const std::list<std::string> &args,
                      const std::list<std::string> &input, int *pid, bool dontWait, ProgramOutput out,
                      ProgramOutput err, char *const *envp, const spawn_user_context *user,
                      const char *workdir)
{
    return run(program, args, input, pid, !dontWait, out, err, envp, user, workdir);
}

pid_t SpawnProgram(const std::string &program, const std::list<std::string> &args, char *const *envp,
                   const spawn_user_context *user, const char *workdir)
{
    std::vector<std::string> argvText = argumentVector(program, args);
    std::vector<char *> argv = pointers(argvText);
    SigchldDefault sigchld;
    pid_t pid = spawn_as_user(SPAWN_STATUSPIPE | SPAWN_OWNENV | SPAWN_NULLSTDFDS | SPAWN_NEWSESSION,
                              argv.data(), nullptr, 0, nullptr, envp, user, workdir, 1);
    if (pid < 0) throw SpawnException("Unable to spawn program");
    return pid;
}

} // namespace libcpp
