// Running one of the built programs as a child: its arguments, the
// environment a case gives it, its standard output and error together in a
// file, and its exit status.
#pragma once

#include "tests/support/textfiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kptest
{

struct ran {
    int status = -1; // the exit status; -1 when the program did not exit
    std::string out; // standard output and error together
};

// Starts program with args; the names in cleared are unset first, so that
// nothing an earlier case left behind reaches it, then env's NAME=VALUE
// entries are set. Its output goes to outPath; stdinFd, when not -1, becomes
// its input.
inline pid_t start_program(const std::string &program, const std::vector<std::string> &args,
                           const std::vector<std::string> &cleared, const std::vector<std::string> &env,
                           const std::string &outPath, int stdinFd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        if (stdinFd >= 0) dup2(stdinFd, 0);
        for (const std::string &name : cleared)
            unsetenv(name.c_str());
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> argv{strdup(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the program start_program started; its status and output.
inline ran finish_program(pid_t pid, const std::string &outPath)
{
    ran r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(outPath);
    return r;
}

} // namespace kptest
