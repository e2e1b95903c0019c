// oqspawn: one child program of the engine: its path, argument list, working
// folder, optional log, option bits and the user to run it as. It starts the
// child with or without pipes on its standard streams, at a priority and with
// environment changes, waits for it with a time-out that also ends when the
// run leaves its running stage, and signals it. oqspawnpipe is a thread that
// reads one pipe of a child line by line into a list file. run_and_wait and
// run_and_wait_nopipes run a program to its end in one call.
//
// Everything the child needs between fork and exec (argument vector, the
// environment, the group list of the user) is built before the fork, so the
// child takes no lock another thread may hold. A failure in the child after
// the fork (groups, user, exec) is sent back over a close-on-exec pipe and
// reported by the parent; the child then ends with the error number.
//
// Wait results: the exit status (0-255); the signal number + 0x10000 for a
// child killed by a signal; bits 8-15 of the status for a stopped child; -1
// with error -2 for a time-out, with error 0 when there is no child or the run
// stopped running; the error number (164 when none) when waiting failed.
//
// Thread safety: an oqspawn belongs to one thread. An oqspawnpipe's collected
// text is read by its owner after join.
#pragma once

#include "quillet/base/semaphore.h"
#include "quillet/base/strassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"
#include "quillet/base/arglist.h"
#include "quillet/base/threadbase.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

class output;

// Descriptors of standard input, output and error; -1 none.
struct spawnfds {
    int fd[3];
};

class oqspawn
{
  public:
    enum : uint64_t {
        pipe_stdin = 0x1,
        pipe_stdout = 0x2,
        pipe_stderr = 0x4,
        fd_stdin = 0x10,
        fd_stdout = 0x20,
        fd_stderr = 0x40,
        close_callerfds = 0x80,
        pipes_cloexec = 0x1000,
        clear_sigmask = 0x8000,
    };
    // Room of the argument vector: the program and 1023 arguments.
    static const int maxargs = 1024;

    oqspawn(const upath &exepath, const arglist &args, const upath &workdir, output *log, uint64_t options);
    // Attaches to a running process, for wait and kill.
    explicit oqspawn(pid_t pid);
    // Neither waits for nor signals the child.
    ~oqspawn();
    oqspawn(const oqspawn &) = delete;
    oqspawn &operator=(const oqspawn &) = delete;

    void insertargs(const arglist &other) { args.insert(other, false); }
    void appendargs(const arglist &other) { args.append(other); }
    // Records the user the child runs as (mode 1 uid, 2 gid and groups, other
    // all); an unknown user makes the object unstartable. The user's group
    // and groups always come with its uid.
    bool user_as(const ustring &name, int mode);
    // Starts the child: 0 (also when one runs already), the error number, or
    // -1 when not startable. envmode: 0 inherit, 1 set the map's variables,
    // 2 set those not yet set, 3 only the map's. More than 1023 arguments are
    // refused (E2BIG) rather than cut.
    int spawn(const strassoc *env, int envmode, spawnfds *fds, int priority, bool pathsearch);
    int spawn(spawnfds *fds, int priority, bool pathsearch)
    {
        return spawn(nullptr, 0, fds, priority, pathsearch);
    }
    // Waits for the child (timeoutms 0: without limit); see the results above.
    unsigned wait(int *error, unsigned long timeoutms);
    // SIGKILL when forced, else SIGTERM; 0, the error number, or -1 without a child.
    int kill(bool force);
    // Sets the running child's niceness (priority 0 +10, 1 0, 2 -10).
    int change_priority(int priority);
    static void closeonexec(int fd);
    // The pipe step of spawn for one stream; false when the pipe failed.
    bool create_stdio_pipe(int p[2], uint64_t &opts, const char *name, uint64_t pipebit, uint64_t fdbit);

    // Runs the program with inherited streams at background priority; kills
    // it after timeoutsecs (0: no limit). 1 when it could not start.
    static unsigned run_and_wait_nopipes(const upath &exe, const arglist &args, int timeoutsecs,
                                         const strassoc *env, int envmode);
    // Runs the program with its output and error collected into out and err
    // (left as they are when the child wrote nothing); -2 after a time-out
    // (the child is then killed and reaped), 1 when it could not start.
    static int run_and_wait(const upath &exe, const arglist &args, fileref &out, fileref &err,
                            const strassoc *env, int envmode, const uint64_t *timeoutms);
    static int run_and_wait(const upath &exe, const arglist &args, fileref &out, fileref &err,
                            const uint64_t *timeoutms)
    {
        return run_and_wait(exe, args, out, err, nullptr, 0, timeoutms);
    }
    static int run_and_wait(const upath &exe, const arglist &args, fileref &out, fileref &err)
    {
        return run_and_wait(exe, args, out, err, nullptr, 0, nullptr);
    }

    static void *operator new(size_t size);
    static void operator delete(void *p);

    upath exepath;    // the program; its text is executed and is argv[0]
    arglist args;     // element 0 the program name, then the arguments
    upath workdir;    // child's working folder; empty: the parent's
    output *log;      // receives the "Plugin process" messages; null none
    uint64_t options; // option bits above
    pid_t pid;        // the child, -1 while none
    int32_t uid;      // user id the child takes, -1 keep
    int32_t gid;      // group id the child takes, -1 keep
    ustring username; // whose supplementary groups go with gid
    bool startable;   // false after a failed user_as

  private:
    void logprint(int channel, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
};

// A thread reading one pipe of a child into collected, line by line.
class oqspawnpipe : public threadbase
{
  public:
    // Reads fd (a duplicate when dup is set, else fd is taken over); starts at
    // once. A negative descriptor throws.
    oqspawnpipe(int fd, const ustring &name, bool appendnewline, bool dup);
    // Joins the thread and closes the descriptor.
    ~oqspawnpipe() override;
    void body() override;
    // Makes the reader stop at once (used when the writer may never close).
    void stop();

    static void *operator new(size_t size);
    static void operator delete(void *p);

    fileref collected;     // what was read; a list file made when the body starts
    int fd;                // the descriptor read, -1 none
    ustring name;          // "stdin", "stdout", "stderr"
    bool appendnewline;    // a line feed after every stored line
    semaphore bodystarted; // posted when the body begins

  private:
    int wake[2]; // stop pipe: a byte written ends the reading
};
