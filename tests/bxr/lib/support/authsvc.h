// A stand-in of the authentication service (program 390113) on this
// runtime's server side: a thread serving 127.0.0.1 on a free port, whose
// answers to each procedure come from a script of steps; it records what it
// was sent. The client thread finds it through its port-mapper cache.
#pragma once

#include "bxr/lib/rap/bxr_auth.h"
#include "rpc/lib/svc.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kptest
{

// Kinds of credential the stand-in issues.
enum cred_form { CRED_GOOD, CRED_WRONG_SUM, CRED_ZERO_SUM };

// One scripted answer.
struct auth_step {
    int status = 0; // 0 data, 1 warning and data, 2 error, 3 redirection; -1 no reply (drops the call)
    int code = 0;   // error code of statuses 1 and 2
    std::string moved_host;     // status 3
    uint32_t moved_prog = 0;    // status 3
    uint32_t moved_vers = 0;    // status 3
    cred_form form = CRED_GOOD; // statuses 0 and 1
};

// What one call carried.
struct auth_seen {
    uint32_t proc;
    std::string service;
    std::string user, imp_user, auth_server, hostname;
    std::string cred; // procedure 125: the credential sent
    std::map<std::string, std::string>
        attrs; // procedures 124 and 126: the identity's attributes, first values
};

class auth_standin
{
  public:
    // Serves vers of prog on a free port from a thread of its own.
    explicit auth_standin(uint32_t prog = KRZM_AUTH_PROG, uint32_t vers = KRZM_AUTH_VERS);
    ~auth_standin();
    uint16_t port() const { return port_; }
    // Makes the calling thread reach this stand-in for its program on this host.
    void route() const;
    // Steps for a procedure (123-127 or 101-106), answered in order; when they run out, status 0.
    void script(uint32_t proc, std::vector<auth_step> steps);
    std::vector<auth_seen> seen();
    std::string issuer = "authhost"; // the server name inside issued credentials
    bool no_append = false;          // answer procedure 106 as unavailable
    bool no_auth = false;            // answer procedure 124 as unavailable
    // The one stored resource of the RAP procedures (owned; replaced by create and update).
    resource stored{nullptr, {}};
    std::vector<uint32_t> rap_calls; // RAP procedure numbers in order
    // When set, answers the RAP procedures in place of the one stored resource:
    // (procedure, decoded arguments, transport) -> true when it replied.
    std::function<bool(uint32_t proc, void *args, SVCXPRT *xprt)> rap_hook;
    // When set, offered every procedure other than 0 first: (procedure, transport) -> true when it replied.
    std::function<bool(uint32_t proc, SVCXPRT *xprt)> proc_hook;
    char nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    static std::string make_cred(const std::string &issuer, cred_form form); // decoded form

  private:
    void serve();
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt);
    uint32_t prog_, vers_;
    uint16_t port_ = 0;
    volatile int stop_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    std::deque<auth_step> steps_[8];
    std::deque<auth_step> rap_steps_[6];
    void serve_rap(uint32_t proc, SVCXPRT *xprt);
    std::vector<auth_seen> seen_;
};

} // namespace kptest
