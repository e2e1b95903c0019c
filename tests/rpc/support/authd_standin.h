// A stand-in of the host's authentication daemon made of the runtime's
// server side: program 390436 version 1 on a TCP transport of its own
// thread, RPCSEC_GSS through the acceptor with the authentication-server
// hooks that this stand-in installs (nothing in the system installs them),
// and a get_userinfo service routine. What it saw is kept for the tests.
#pragma once

#include "rpc/lib/gsskrzmv1_accept.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

namespace kptest
{

// The session key id the stand-in gives out.
const uint64_t AUTHD_KEYID = 0x00000a0b0c0d0e0full;

// How the stand-in answers a type-2 credential (the table of behaviours).
enum authd_script {
    AUTHD_GOOD,           // a session file, then the client's proof is checked
    AUTHD_PIPE_TOKEN,     // a pipe token, which clients of this system do not take
    AUTHD_ERROR_TOKEN,    // an error token
    AUTHD_SYMLINK_FILE,   // the session file is reached through a symbolic link
    AUTHD_GROUP_WRITABLE, // the session file is writable by its group
    AUTHD_PROOF_FAILS,    // the stand-in holds another key, so the proof does not verify
    AUTHD_MAJOR_2,        // the first answer carries major status 2
    AUTHD_INSECURE,       // insecure mode is accepted
};

// The session key of seed (128 bytes).
std::vector<unsigned char> authd_key(unsigned seed);

class authd_standin
{
  public:
    // Serves on 127.0.0.1:port (0: any free port). With pmap set the program
    // is registered with the local port mapper (and its GSS credential fetched).
    explicit authd_standin(authd_script s, const std::string &dir, uint16_t port = 0, bool pmap = false);
    ~authd_standin();

    authd_script script;
    std::string dir;   // where session files are written
    uint16_t port = 0; // the listening port
    bool ready_ok = false;

    // What it saw.
    std::atomic<int> proofs_checked{0}, insecure_asked{0}, userinfo_asked{0}, data_calls{0},
        encrypted_calls{0};
    std::mutex seen_lock;
    std::string seen_user, seen_host, seen_mech;
    std::vector<unsigned char> seen_apptoken;

  private:
    void serve(uint16_t want, bool pmap);
    std::thread th_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    volatile int stop_ = 0;
};

} // namespace kptest
