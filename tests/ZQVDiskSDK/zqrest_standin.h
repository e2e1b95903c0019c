// The appliance's REST interface for the virtual-disk library's tests: a
// certificate authority and server certificates made with openssl, and the
// HTTPS stand-in (zqrest_standin.py) started on 127.0.0.1 with one of them.
// SSL_CERT_FILE points the TLS library's default store at the test's CA for
// the stand-in's lifetime. The stand-in records every request it receives.
#pragma once

#include "tests/support/envscope.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <jansson.h>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zqvtest
{

inline int run(const std::string &command)
{
    int rc = system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One request as the stand-in received it.
struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of header name (exact case), or "" when absent.
    std::string header(const std::string &name) const
    {
        for (const auto &h : headers)
            if (h.first == name) return h.second;
        return "";
    }
    bool has(const std::string &name) const
    {
        for (const auto &h : headers)
            if (h.first == name) return true;
        return false;
    }
};

class Standin
{
  public:
    // The server certificate names "127.0.0.1", or only another name when wrongName is set.
    explicit Standin(bool wrongName = false) : certEnv("SSL_CERT_FILE"), dirEnv("SSL_CERT_DIR")
    {
        const std::string d = dir.path();
        std::string quiet = " >/dev/null 2>&1";
        EXPECT_EQ(run("cd '" + d +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=zqvdisk-test-ca"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign" +
                      quiet),
                  0);
        std::string san = wrongName ? "DNS:appliance.invalid" : "IP:127.0.0.1";
        EXPECT_EQ(run("cd '" + d +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout srv.key -out srv.pem -days 2 -subj /CN=appliance -CA ca.pem -CAkey ca.key"
                      " -addext subjectAltName=" +
                      san + quiet),
                  0);
        setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir.file("nocerts").c_str(), 1);
        configure("{\"users\": {\"vdisk\": \"s3cret\"}}");
        pid = fork();
        if (pid == 0) {
            // The stand-in's output goes to its own file, never into the test's streams.
            int log = open(dir.file("standin.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
                close(log);
            }
            execlp("python3", "python3", KP_ZQREST_STANDIN, dir.file("srv.pem").c_str(),
                   dir.file("srv.key").c_str(), dir.file("config.json").c_str(), dir.file("record").c_str(),
                   dir.file("port").c_str(), (char *)nullptr);
            _exit(127);
        }
        kptest::waituntil([&] { return kptest::pathexists(dir.file("port")) || exited(); });
        port = kptest::pathexists(dir.file("port")) ? atoi(kptest::filetext(dir.file("port")).c_str()) : 0;
        EXPECT_GT(port, 0) << "the stand-in did not start";
    }
    ~Standin()
    {
        if (pid > 0 && !gone) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    Standin(const Standin &) = delete;
    Standin &operator=(const Standin &) = delete;

    // Replaces the stand-in's configuration (users and fixed answers), read again for each request.
    void configure(const std::string &json)
    {
        std::ofstream(dir.file("config.json.tmp")) << json;
        rename(dir.file("config.json.tmp").c_str(), dir.file("config.json").c_str());
    }
    // The requests received so far, oldest first.
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        if (!kptest::pathexists(dir.file("record"))) return out;
        std::string text = kptest::filetext(dir.file("record"));
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            json_error_t err;
            json_t *j = json_loadb(text.data() + at, end - at, 0, &err);
            if (j != nullptr) {
                Request r;
                r.method = json_string_value(json_object_get(j, "method"));
                r.path = json_string_value(json_object_get(j, "path"));
                r.body = json_string_value(json_object_get(j, "body"));
                size_t i;
                json_t *h;
                json_array_foreach(json_object_get(j, "headers"), i, h) r.headers.emplace_back(
                    json_string_value(json_array_get(h, 0)), json_string_value(json_array_get(h, 1)));
                out.push_back(r);
                json_decref(j);
            }
            at = end + 1;
        }
        return out;
    }
    // Forgets the requests received so far.
    void clearRecord() const { unlink(dir.file("record").c_str()); }
    std::string caFile() const { return dir.file("ca.pem"); }

    kptest::tempdir dir;
    int port = 0;

  private:
    bool exited()
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid) gone = true;
        return gone;
    }
    kptest::envscope certEnv;
    kptest::envscope dirEnv;
    pid_t pid = -1;
    bool gone = false;
};

// A TCP port on 127.0.0.1 that takes connections into its queue and never answers.
class SilentPort
{
  public:
    SilentPort()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~SilentPort() { close(fd); }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;
    int port = 0;

  private:
    int fd = -1;
};

} // namespace zqvtest
