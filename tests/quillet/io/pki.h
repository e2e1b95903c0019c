// Certificates and keys for the TLS tests, made with the openssl command in a
// test's folder: a CA, and leaves signed by it with a chosen CN, subject
// alternative names and validity.
#pragma once

#include "tests/quillet/io/shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kptest
{

// Makes <dir>/<name>.crt and <dir>/<name>.key, a self-signed CA (EC P-256).
inline bool makeca(const std::string &dir, const std::string &name)
{
    int rc = 0;
    shell("cd '" + dir +
              "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
              name + ".key -out " + name + ".crt -subj '/CN=" + name +
              " test CA' -days 2 -addext basicConstraints=critical,CA:TRUE -addext "
              "keyUsage=keyCertSign,cRLSign",
          &rc);
    return rc == 0;
}

// Makes <dir>/<name>.crt and <dir>/<name>.key signed by the CA <ca>; san is an
// extension value ("IP:127.0.0.1") or empty; days -1 makes an expired one.
inline bool makeleaf(const std::string &dir, const std::string &name, const std::string &cn,
                     const std::string &san, const std::string &ca, int days = 2)
{
    int rc = 0;
    std::string ext = "basicConstraints=CA:FALSE\n";
    if (!san.empty()) ext += "subjectAltName=" + san + "\n";
    shell("cd '" + dir + "' && printf '" + ext + "' > " + name + ".ext && openssl req -newkey ec -pkeyopt " +
              "ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
              ".csr -subj '/CN=" + cn + "' && openssl x509 -req -in " + name + ".csr -CA " + ca +
              ".crt -CAkey " + ca + ".key -set_serial " + std::to_string(1000 + (int)name.size()) + " -out " +
              name + ".crt -days " + std::to_string(days) + " -extfile " + name + ".ext",
          &rc);
    return rc == 0;
}

// Copies a leaf and its CA into a pem directory as cert.pem, key.pem, chain.pem.
inline bool makepemdir(const std::string &src, const std::string &leaf, const std::string &ca,
                       const std::string &pemdir)
{
    int rc = 0;
    shell("mkdir -p '" + pemdir + "' && cp '" + src + "/" + leaf + ".crt' '" + pemdir + "/cert.pem' && cp '" +
              src + "/" + leaf + ".key' '" + pemdir + "/key.pem' && cp '" + src + "/" + ca + ".crt' '" +
              pemdir + "/chain.pem'",
          &rc);
    return rc == 0;
}

// The port a socket is bound to.
inline uint16_t localport(int fd)
{
    struct sockaddr_storage ss;
    socklen_t l = sizeof ss;
    getsockname(fd, (struct sockaddr *)&ss, &l);
    if (ss.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&ss)->sin6_port);
    return ntohs(((struct sockaddr_in *)&ss)->sin_port);
}

// An openssl s_server or s_client started with args, its output collected
// in a file; ready() waits until the output holds a marker line.
class opensslpeer
{
  public:
    opensslpeer(const std::vector<std::string> &args, const std::string &outfile) : out(outfile)
    {
        // Emptied before the start, so ready() never sees an earlier run's lines.
        if (FILE *f = fopen(outfile.c_str(), "w")) fclose(f);
        int in[2];
        if (pipe(in) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            close(in[1]);
            FILE *f = fopen(outfile.c_str(), "a");
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            std::vector<char *> argv;
            argv.push_back((char *)"openssl");
            for (const std::string &a : args)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(in[0]);
        stdinfd = in[1];
    }
    ~opensslpeer()
    {
        if (stdinfd >= 0) close(stdinfd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits until the output contains marker (or the peer has ended).
    bool ready(const std::string &marker)
    {
        for (;;) {
            if (output().find(marker) != std::string::npos) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return output().find(marker) != std::string::npos;
            }
            usleep(20000);
        }
    }
    // Waits for the peer to end by itself; its exit status.
    int wait()
    {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) pid = -1;
        return status;
    }
    void send(const std::string &text)
    {
        if (write(stdinfd, text.data(), text.size()) < 0) return;
    }
    void closeinput()
    {
        close(stdinfd);
        stdinfd = -1;
    }
    // The port of an s_server started with "-accept 127.0.0.1:0", from its whole
    // "ACCEPT 127.0.0.1:<port>" line: the kernel chose it, so no other test can
    // hold it. Waits for that line; 0 if the peer ends without it.
    int acceptedport()
    {
        for (;;) {
            std::string t = output();
            size_t at = t.find("ACCEPT ");
            size_t end = at == std::string::npos ? at : t.find('\n', at);
            if (end != std::string::npos) {
                size_t colon = t.rfind(':', end);
                return colon == std::string::npos || colon < at
                           ? 0
                           : atoi(t.substr(colon + 1, end - colon - 1).c_str());
            }
            int status;
            if (pid <= 0 || waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return 0;
            }
            usleep(20000);
        }
    }
    std::string output() const
    {
        std::string s;
        FILE *f = fopen(out.c_str(), "r");
        if (!f) return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

  private:
    std::string out;
    pid_t pid = -1;
    int stdinfd = -1;
};

} // namespace kptest
