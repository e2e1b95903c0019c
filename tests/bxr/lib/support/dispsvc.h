// A stand-in dispatcher (program 390114 version 1) on this runtime's server
// side: a thread serving 127.0.0.1 on a free port, reached through the
// port-mapper cache of the calling thread. Each connection is bound to the
// service it selects; a request's status is "running" for `polls` polls
// and then `final_status`, and what the stand-in was sent is recorded.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

namespace kptest
{

// What one opcode call carried.
struct disp_seen {
    int service;        // the connection's service
    uint32_t proc;      // procedure
    int64_t id;         // identifier value sent
    std::string label;  // the first parameter record's label
    std::string policy; // opcode 25: the policy asked for
};

class disp_standin
{
  public:
    disp_standin();
    ~disp_standin();
    uint16_t port() const { return port_; }
    // Makes the calling thread reach this stand-in for program 390114 on this host.
    void route() const;

    // Behaviour, set before the calls.
    int polls = 0;                 // replies with status 0 before the final one
    int final_status = 1;          // 1 done, 2 failed
    bool record_errors = false;    // reply records carry errors (codes 31001, 35002, 33003)
    bool status_error = false;     // full_status carries an error "job broke"
    bool ping_fails = false;       // procedure 0 is answered as unavailable
    int grant_offset = 0;          // the service granted is the one asked plus this
    bool drop_full_status = false; // replies lack full_status

    // Recorded.
    std::vector<int> selected;    // services selected, in order
    std::vector<disp_seen> calls; // opcode calls
    std::vector<int64_t> ended;   // identifiers ended
    int pings = 0;
    std::mutex mutex;

  private:
    void serve();
    uint16_t port_ = 0;
    volatile int stop_ = 0;
    std::thread thread_;
    std::condition_variable ready_;
    bool started_ = false;
};

} // namespace kptest
