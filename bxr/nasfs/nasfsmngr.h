// The NAS connection manager: one per process, it validates the arguments
// of a share, makes backends through the factory, connects them with
// retries and keeps them by a 32-bit connection id.
#pragma once

#include "bxr/nasfs/nasfsbase.h"

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nasfslib
{

// The arguments of one share.
struct NasfsConnArgs {
    std::string user;       // user name
    std::string protocol;   // protocol name
    std::string server;     // host name or address
    std::string mountpoint; // the path under which callers name the share's contents
    std::string spare;      // not read by the manager
    std::string exportpath; // NFS export or SMB share
    std::string password;   // password (wiped on destruction)
    int32_t bufsize = 0;    // read-directory buffer size in KiB (pool mode)
    int32_t count = 0;      // number of connections of the pool
    ~NasfsConnArgs();
};

// The process-wide keeper of connected backends. Any thread may call it: the
// mutex guards the map and the id queue and is never held while a backend
// connects, disconnects or shuts down. releaseAll relies on its caller for
// exclusion. Backends are shared with their users by reference counts; one
// removed from the map lives until its last user lets it go.
class NasfsMngr
{
  public:
    // The one manager of the process.
    static std::shared_ptr<NasfsMngr> getInstance();
    // The code of a protocol name.
    static nasfsProtocol protocolByName(const std::string &name) { return nasfsProtocolByName(name); }
    // 32 for CIFS, NFSV3 and NFSV4; 1 otherwise.
    int32_t maxConnections() const;
    // Checks the arguments and sets the manager's protocol; false with the reason in err (also printed).
    bool validateArgs(const NasfsConnArgs &args, std::string &err);
    // One attempt to connect a backend under id; false with the reason in err.
    bool connect(const NasfsConnArgs &args, std::string &err, int32_t id);
    // connect, retried up to 5 times; while the server does not answer,
    // tried again with growing pauses until UNANSWERED_BOUND_S seconds have
    // passed since it stopped answering (one bound for all callers, so that a
    // server that stays away costs the run that time once).
    bool connectWithRetry(const NasfsConnArgs &args, std::string &err, int32_t id);
    // Opens ids 0 to count-1 for the pool.
    bool openPool(const NasfsConnArgs &args, std::string &err);
    // The backend under id, or empty with "No connection found for input id.<id>" in err.
    std::shared_ptr<Nasfsbase> lookup(int32_t id, std::string &err);
    // The backend of the id at the front of the queue, or empty.
    std::shared_ptr<Nasfsbase> takeFree(std::string &err);
    // Puts id at the back of the queue.
    void giveBack(int32_t id);
    // Removes the backend under id from the map. It is disconnected once no
    // one else holds it: other threads that share it may be in the middle of
    // a call, and their next request for a connection finds the one that
    // replaces it.
    void closeConnection(int32_t id);
    // A connection for id once 8 are open: NFSV4 a new one, NFSV3 the (id mod n)-th kept one.
    std::shared_ptr<Nasfsbase> getShared(const NasfsConnArgs &args, std::string &err, int32_t id);
    // Disconnects every backend, those still held by sharers too, shuts the
    // library down through the last, empties map and queue.
    void releaseAll();
    // The read-directory buffer size in KiB (0 until the first connect).
    int32_t readDirBufferSize() const { return bufsize_; }
    // The number of connections kept.
    size_t size();

    // How long a server that does not answer is waited for, in seconds.
    static const int UNANSWERED_BOUND_S = 60;

  private:
    NasfsMngr() = default;
    // connect; unanswered tells whether it failed as the server did not answer.
    bool connectOnce(const NasfsConnArgs &args, std::string &err, int32_t id, bool &unanswered);
    // The attempts after a first one the server did not answer; the result of the last.
    bool waitForServer(const NasfsConnArgs &args, std::string &err, int32_t id);

    int32_t bufsize_ = 0;                                 // read-directory buffer size, KiB
    std::map<int32_t, std::shared_ptr<Nasfsbase>> conns_; // connections by id, ascending
    std::deque<int32_t> queue_;                           // ids in insertion order (pool mode)
    std::vector<std::shared_ptr<Nasfsbase>> retired_;     // closed, but still held by a sharer
    boost::mutex mutex_;                                  // guards conns_, queue_ and retired_
    std::atomic<int> protocol_{CIFS};                     // of the arguments last validated or pooled
    bool down_ = false;                                   // the server has not answered since downSince_
    std::chrono::steady_clock::time_point downSince_;     // guarded by mutex_, with down_
};

} // namespace nasfslib
