// The libtirpc echo server (tests/rpc/tirpc/echo_server.cpp) started as a
// child process for the transport tests, with the XDR routines of its
// procedures written with our runtime.
#pragma once

#include "rpc/lib/xdr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kptest
{

// Program, version and procedures of kpecho.x.
constexpr uint32_t KPECHO_PROG = 0x2004e901;
constexpr uint32_t KPECHO_VERS = 1;
constexpr uint32_t KPECHO_NULL = 0;
constexpr uint32_t KPECHO_ECHO = 1;
constexpr uint32_t KPECHO_SLEEP = 2;
constexpr uint32_t KPECHO_REJECT_NEXT = 3;

// kpecho_bytes: counted opaque bytes; decoding allocates val (free with xdr free).
struct echo_bytes {
    unsigned int len = 0;
    char *val = nullptr;
};

inline bool_t xdr_echo_bytes(XDR *xdrs, void *p)
{
    echo_bytes *b = static_cast<echo_bytes *>(p);
    return __krzm_xdr_bytes(xdrs, &b->val, &b->len, ~0u);
}

inline bool_t xdr_echo_uint(XDR *xdrs, void *p)
{
    return __krzm_xdr_u_int(xdrs, static_cast<unsigned int *>(p));
}

// A running echo server; killed and reaped when the object goes.
class echo_server
{
  public:
    // args: the server's options ("-d", "1", ...). Throws when it does not start.
    explicit echo_server(std::vector<std::string> args = {})
    {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(KP_ECHO_SERVER));
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(KP_ECHO_SERVER, argv.data());
            _exit(127);
        }
        close(fds[1]);
        // The server prints its port once it serves: reading it is the wait.
        FILE *in = fdopen(fds[0], "r");
        if (in == nullptr || fscanf(in, "%d", &port_) != 1) {
            if (in != nullptr) fclose(in);
            stop();
            throw std::runtime_error("echo server did not start");
        }
        fclose(in);
    }
    ~echo_server() { stop(); }
    echo_server(const echo_server &) = delete;
    echo_server &operator=(const echo_server &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // 127.0.0.1 at the server's port (or another port).
    struct sockaddr_in address(int port = -1) const
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)(port < 0 ? port_ : port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sin;
    }

  private:
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace kptest
