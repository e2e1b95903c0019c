// A peer program of the RPC tests run as a child process: started with its
// arguments, its first line of standard output (a server's port, printed
// once it serves) read back, its standard error kept in a file of the test's
// temporary folder, and stopped (SIGTERM, then reaped) at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kptest
{

struct peer_proc {
    pid_t pid = -1;
    std::string first_line; // what the peer printed first, without the newline
    std::string errpath;    // its standard error, or "" for the test's own

    // Starts argv[0] with argv; errpath (may be "") receives its standard error.
    // With wait_line, waits for its first line: false when it could not be
    // started or ended before printing one.
    bool start(const std::vector<std::string> &argv, const std::string &err = "", bool wait_line = true)
    {
        errpath = err;
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            if (!err.empty()) {
                int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (e >= 0) dup2(e, 2);
            }
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        if (!wait_line) {
            close(fds[0]);
            return true;
        }
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            first_line += c;
        close(fds[0]);
        return !first_line.empty();
    }

    int port() const { return atoi(first_line.c_str()); }

    // What the peer wrote to its standard error so far.
    std::string errtext() const
    {
        std::ifstream in(errpath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }

    ~peer_proc() { stop(); }
};

// Runs a shell command; its exit status (or -1), its standard output in *out when out is not null.
inline int run_command(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace kptest
