// What a test needs to wait without trusting the time a step takes: a wait
// for a state that the code under test only lets a test look at (a count of
// waiters, a thread that has gone, the call a thread is blocked in), with no
// time limit, and the wall clock the engine's timed waits set their limits by. A case whose state never comes
// is ended by the test runner's own time-out, so a busy machine can make a case slower but never make it
// fail.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace kptest
{

// Returns once pred() holds, giving up the processor between two looks.
template <class P> void waituntil(P pred)
{
    while (!pred())
        sched_yield();
}

// Wall-clock milliseconds (CLOCK_REALTIME, the clock of sem_timedwait and of
// the condition waits): a timed wait ends no earlier than its limit on it.
inline long long wallclockms()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The system call (its number, SYS_...) a thread of this process is blocked
// in now; -1 while the thread runs or once it has gone.
inline long blockedcall(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return -1;
    return nr;
}

// Whether every thread of process pid is stopped ('T' in its stat line), so
// that a stopped process answers nothing more; kill(SIGSTOP) returns before
// the stop has reached a thread running on another processor.
inline bool allthreadsstopped(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr) return false;
    bool stopped = true, any = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        any = true;
        if (line[close + 2] != 'T' && line[close + 2] != 't') stopped = false;
    }
    closedir(d);
    return any && stopped;
}

// The mark "<path>.held" that a stub "hold:" rule makes when a process gets
// there, laid out beforehand as a FIFO: the stub's opening and closing of the
// mark is the event, seen by poll together with the child's end (a pidfd).
class holdmark
{
  public:
    // Makes the FIFO; before the child starts.
    explicit holdmark(const std::string &path)
    {
        std::string mark = path + ".held";
        if (mkfifo(mark.c_str(), 0600) == 0) fd = open(mark.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~holdmark()
    {
        if (fd >= 0) close(fd);
    }
    holdmark(const holdmark &) = delete;
    holdmark &operator=(const holdmark &) = delete;

    // True once child has reached the hold; false when it ended first (its
    // status is left for waitpid) or the mark could not be made.
    bool reached(pid_t child)
    {
        int pidfd = fd < 0 ? -1 : (int)syscall(SYS_pidfd_open, child, 0);
        if (pidfd < 0) return false;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        bool held = false;
        for (;;) {
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // A FIFO whose writer has come and gone reports a hang-up.
            held = (p[0].revents & (POLLHUP | POLLIN)) != 0;
            if (held || p[1].revents != 0) break;
        }
        close(pidfd);
        return held;
    }

  private:
    int fd = -1; // the mark's reading end
};

} // namespace kptest
