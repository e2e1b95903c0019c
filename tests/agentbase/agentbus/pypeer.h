// A peer written with pyzmq (zmqpeer.py, KP_ZMQPEER) started by the test on
// 127.0.0.1, whose standard output the test reads line by line, and the wait
// until a proxy of it passes the client's messages on.
#pragma once

#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/support/errcaught.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bustest
{

// A pyzmq peer process whose standard output the test reads line by line;
// ended and reaped with its object.
class pypeer
{
  public:
    explicit pypeer(std::vector<std::string> args)
    {
        int fds[2], in[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(pipe(in), 0);
        args.insert(args.begin(), {"/usr/bin/python3", KP_ZMQPEER});
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(in[0], 0);
            close(fds[0]);
            close(fds[1]);
            close(in[0]);
            close(in[1]);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        close(in[0]);
        from = fds[0];
        to = in[1];
    }
    ~pypeer()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(from);
        if (to >= 0) close(to);
    }
    // Writes one line to the peer's standard input.
    void send(const std::string &line)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(to, l.data(), l.size()), (ssize_t)l.size());
    }
    // Ends the peer's standard input.
    void end_input()
    {
        close(to);
        to = -1;
    }
    // The next line without its end; empty when none came within tries
    // polls of 100 ms (only a broken peer runs out of them).
    std::string line(int tries = GUARD_MS / 100)
    {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            struct pollfd p = {from, POLLIN, 0};
            if (tries-- <= 0 || poll(&p, 1, 100) < 0) return "";
            if (p.revents == 0) continue;
            char buf[512];
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, (size_t)n);
        }
    }
    // The next line other than a late "probe".
    std::string message_line()
    {
        for (;;) {
            std::string l = line();
            if (l != "probe") return l;
        }
    }
    std::vector<std::string> words(int tries = GUARD_MS / 100)
    {
        std::istringstream in(line(tries));
        std::vector<std::string> w;
        for (std::string s; in >> s;)
            w.push_back(s);
        return w;
    }

  private:
    pid_t pid;
    int from;
    int to = -1;
    std::string pending;
};

// Publishes probes until the proxy's subscriber has seen one, so that the
// connection and the subscription are through before the messages that count.
inline void await_proxy(AgentBusHandle *h, pypeer &proxy)
{
    for (int i = 0; i < GUARD_MS / 100; i++) {
        errinfo *e = kptest::caught([&] { agentbus_publish_topic(h, "p", 1, "probe"); });
        EXPECT_EQ(e, nullptr) << text(e);
        agentbus_free_error(e);
        if (proxy.line(1) == "probe") return;
    }
    ADD_FAILURE() << "the proxy never passed a probe on";
}

} // namespace bustest
