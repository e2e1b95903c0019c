// Peers a test starts on 127.0.0.1, most inside its own network namespace:
// the loopback address of a port, a bounded wait for a listener, a port
// that refuses connections, and a server process (rpcbind in the
// foreground, the test port mapper) that lives as long as its object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kptest
{

inline struct sockaddr_in loopback(int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    return sin;
}

// Waits, by a bounded count of attempts 25 ms apart, until something accepts
// TCP connections on port.
inline bool wait_listening(int port, int attempts = 400)
{
    for (int i = 0; i < attempts; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = loopback(port);
        bool ok = connect(s, (struct sockaddr *)&sin, sizeof sin) == 0;
        close(s);
        if (ok) return true;
        poll(nullptr, 0, 25);
    }
    return false;
}

// A loopback port that refuses connections for as long as this lives: the
// socket is bound but never listens, so a connect is answered with a reset
// and no other process can bind the port in the meantime.
struct refusingport {
    int fd = -1;
    int port = 0;
    refusingport()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = loopback(0);
        socklen_t len = sizeof sin;
        if (fd >= 0 && bind(fd, (struct sockaddr *)&sin, sizeof sin) == 0 &&
            getsockname(fd, (struct sockaddr *)&sin, &len) == 0)
            port = ntohs(sin.sin_port);
    }
    ~refusingport()
    {
        if (fd >= 0) close(fd);
    }
    refusingport(const refusingport &) = delete;
    refusingport &operator=(const refusingport &) = delete;
};

// A server process started from argv (standard output to /dev/null),
// terminated and reaped with its object.
struct peer_process {
    pid_t pid = -1;
    explicit peer_process(std::vector<const char *> argv)
    {
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            execvp(argv[0], (char *const *)argv.data());
            _exit(127);
        }
    }
    ~peer_process()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    peer_process(const peer_process &) = delete;
    peer_process &operator=(const peer_process &) = delete;
};

} // namespace kptest
