// The NAS connection manager: validation, connection with retries, the map
// of connections by id, the pool's queue, sharing and release.
#include "bxr/nasfs/nasfsmngr.h"

#include "bxr/nasfs/nasfswipe.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace nasfslib
{

namespace
{
// Keeps NAS backends in a map by connection id, with a queue of free ids that serves as the pool.
// openPool fills both through connectWithRetry and connectOnce; takeFree and giveBack then move
// ids out of and into the queue, while getShared hands out a backend without touching it.
// closeConnection parks a backend that is still in use in a retired list until its last user lets
// go. One non-recursive mutex guards the map, queue, retired list and outage state, so the methods
// release it before network calls and before calling one another.
const int NASFS_MSG = 3;
const int NASFS_DEST = 27;
const int32_t MAX_POOL = 32;
const int32_t DEFAULT_BUFSIZE = 512;
} // namespace

NasfsConnArgs::~NasfsConnArgs()
{
    // Runs before the string member's own destructor, which would free the buffer without clearing
    // it.
    nasfsWipe(password);
}

std::shared_ptr<NasfsMngr> NasfsMngr::getInstance()
{
    static std::atomic<NasfsMngr *> made{nullptr};
    static std::shared_ptr<NasfsMngr> instance;
    static boost::mutex lock;
    // The acquire load pairs with the release store below: a thread that sees a non-null pointer
    // also sees the finished instance and can copy it without the lock. The second check, under
    // the lock, stops two first callers from both creating a manager.
    if (made.load(std::memory_order_acquire) == nullptr) {
        boost::mutex::scoped_lock g(lock);
        if (made.load(std::memory_order_relaxed) == nullptr) {
            instance.reset(new NasfsMngr());
            made.store(instance.get(), std::memory_order_release);
        }
    }
    return instance;
}

int32_t NasfsMngr::maxConnections() const
{
    // Codes 0 to 2 (CIFS, NFSV3, NFSV4) allow 32 connections; SYSTEMMOUNT and UNKNOWN allow 1. The
    // unsigned cast sends a negative code to 1 as well.
    return (unsigned)protocol_ <= (unsigned)NFSV4 ? MAX_POOL : 1;
}

size_t NasfsMngr::size()
{
    boost::mutex::scoped_lock g(mutex_);
    return conns_.size();
}

bool NasfsMngr::validateArgs(const NasfsConnArgs &args, std::string &err)
{
    if (args.server.empty())
        err = "Failed to create nasfs connection, server name is empty";
    else if (args.exportpath.empty())
        err = "Failed to create nasfs connection, export path name is empty";
    else if (args.mountpoint.empty())
        err = "Failed to create nasfs connection, mount point name is empty";
    else if (args.protocol.empty())
        err = "Failed to create nasfs connection, protocol name is empty";
    else {
        // Besides checking, this stores the code in protocol_, which connectOnce, maxConnections
        // and getShared read later.
        protocol_ = protocolByName(args.protocol);
        if (protocol_ != UNKNOWN) return true;
        err = "Input protocol '" + args.protocol + "' is invalid";
    }
    msg_print(NASFS_MSG, 5, NASFS_DEST, "%s.\n", STX_KIND_ERRTEXT, err.c_str());
    return false;
}

bool NasfsMngr::connect(const NasfsConnArgs &args, std::string &err, int32_t id)
{
    bool unanswered = false;
    return connectOnce(args, err, id, unanswered);
}

bool NasfsMngr::connectOnce(const NasfsConnArgs &args, std::string &err, int32_t id, bool &unanswered)
{
    unanswered = false;
    if (!validateArgs(args, err)) return false;
    int protocol = protocol_;
    std::shared_ptr<Nasfsbase> b = createBackend(protocol);
    // The factory has no backend for a system mount (or for a protocol not built yet).
    if (!b) {
        // A SYSTEMMOUNT name passes validateArgs and ends here. As unanswered stays false,
        // connectWithRetry treats it like any other failed attempt.
        err = "Failed to create nasfs connection, protocol '" + args.protocol + "' has no NAS backend";
        return false;
    }
    std::string why;
    if (!b->initializeContext(args.server, args.mountpoint, args.exportpath, args.user, args.password, why)) {
        err = "Failed to create nasfs context: " + why + "Protocol :" + args.protocol;
        return false;
    }
    // Still zero when connect is used without openPool, so the default is set before the backend
    // asks the manager for the size.
    if (bufsize_ == 0) bufsize_ = DEFAULT_BUFSIZE;
    b->setReadDirBufferSize(*this);
    if (!b->createConnection(why)) {
        err = "Failed to create nasfs connection with server '" + args.server + "' using protocol '" +
              args.protocol + "' error :" + why;
        unanswered = b->serverUnanswered();
        // Letting go of b would not disconnect it, so whatever the failed attempt left open is
        // dropped explicitly. The unanswered flag is read first.
        errinfo *e = b->nasfs_disconnect();
        if (e != nullptr) err_free(e);
        return false;
    }
    std::shared_ptr<Nasfsbase> old;
    {
        boost::mutex::scoped_lock g(mutex_);
        std::shared_ptr<Nasfsbase> &slot = conns_[id];
        // The swap takes out any backend already under this id, and leaves old empty for a new id.
        // The id is set under the lock, before another thread can find the backend in the map.
        old.swap(slot);
        slot = b;
        b->setId(id);
        queue_.push_back(id);
    }
    // A backend replaced under the same id is disconnected, so that its server session does not leak.
    if (old) {
        errinfo *e = old->nasfs_disconnect();
        if (e != nullptr) err_free(e);
    }
    return true;
}

bool NasfsMngr::connectWithRetry(const NasfsConnArgs &args, std::string &err, int32_t id)
{
    bool unanswered = false;
    bool ok = connectOnce(args, err, id, unanswered);
    // Up to five retries follow the first attempt, without a pause. An unanswered attempt ends the
    // loop at once, since waitForServer below handles that case with growing pauses.
    for (int retry = 1; !ok && !unanswered && retry <= 5; retry++) {
        msg_print(NASFS_MSG, 5, NASFS_DEST, "Connection attempt failed for share %s retrying %d times.\n",
                  STX_KIND_PATH, args.mountpoint.c_str(), STX_KIND_INT, std::to_string(retry).c_str());
        ok = connectOnce(args, err, id, unanswered);
    }
    if (!ok && unanswered) ok = waitForServer(args, err, id);
    if (ok) {
        boost::mutex::scoped_lock g(mutex_);
        // Ends the outage for all threads, so that the next unanswered attempt starts a fresh time
        // bound.
        down_ = false;
    }
    return ok;
}

bool NasfsMngr::waitForServer(const NasfsConnArgs &args, std::string &err, int32_t id)
{
    using clock = std::chrono::steady_clock;
    const clock::duration bound = std::chrono::seconds(UNANSWERED_BOUND_S);
    clock::time_point since;
    bool first = false;
    {
        boost::mutex::scoped_lock g(mutex_);
        // All threads share one outage start, so a thread arriving 10 seconds late has 10 seconds
        // less to wait. After a wait that ran out, down_ stays set: later callers find the bound
        // used up and fail without another attempt here, until some connection succeeds.
        if (!down_) {
            down_ = true;
            downSince_ = clock::now();
            first = true;
        }
        since = downSince_;
    }
    // Said once for the outage, by the thread that met it first.
    if (first)
        msg_print(NASFS_MSG, 0, 1,
                  "The NAS server %s does not answer for the share %s: connecting again for up to %d seconds.\n",
                  STX_KIND_HOST, args.server.c_str(), STX_KIND_PATH, args.mountpoint.c_str(), STX_KIND_INT,
                  std::to_string(UNANSWERED_BOUND_S).c_str());
    // Short pauses first, so that a server back at once is found at once;
    // longer ones then, so that a server that stays away is not flooded.
    std::chrono::milliseconds pause(100);
    const std::chrono::milliseconds longest(4000);
    bool unanswered = true;
    bool ok = false;
    // Also ends when the server answers but refuses, because waiting would not change that.
    while (!ok && unanswered) {
        clock::duration left = since + bound - clock::now();
        if (left <= clock::duration::zero()) break;
        // The sleep is cut to the time left: with a pause of 4 s and 1.5 s remaining it lasts 1.5
        // s, and one last attempt follows. The template argument is needed because the two
        // durations differ in type.
        std::this_thread::sleep_for(std::min<clock::duration>(pause, left));
        // Pauses run 100, 200, 400 and so on up to 3200 ms, then stay at 4000 ms.
        pause = std::min(pause * 2, longest);
        ok = connectOnce(args, err, id, unanswered);
    }
    if (!ok && unanswered && first)
        msg_print(NASFS_MSG, 0, 1, "The NAS server %s did not answer for %d seconds: the share %s is given up.\n",
                  STX_KIND_HOST, args.server.c_str(), STX_KIND_INT, std::to_string(UNANSWERED_BOUND_S).c_str(),
                  STX_KIND_PATH, args.mountpoint.c_str());
    return ok;
}

bool NasfsMngr::openPool(const NasfsConnArgs &args, std::string &err)
{
    if (args.bufsize >= 1 && args.bufsize <= 1024)
        bufsize_ = args.bufsize;
    else {
        bufsize_ = DEFAULT_BUFSIZE;
        msg_print(NASFS_MSG, 5, NASFS_DEST, "Setting read dir buffer size to default value %d.\n",
                  STX_KIND_INT, std::to_string(DEFAULT_BUFSIZE).c_str());
    }
    protocol_ = protocolByName(args.protocol);
    // The cast makes a negative count huge, so it is treated like one above 32: for NFSV3, both -1
    // and 40 become 32. This relies on protocol_ having been set just above.
    int32_t count = (uint32_t)args.count > (uint32_t)MAX_POOL ? maxConnections() : args.count;
    if (count == 0) {
        err = "Failed to set connection number for connection pool";
        return false;
    }
    bool ok = false;
    for (int32_t id = 0; id < count; id++) {
        ok = connectWithRetry(args, err, id);
        // The first failure stops the filling; connections made before it stay in the map and the
        // queue.
        if (!ok) break;
    }
    return ok;
}

std::shared_ptr<Nasfsbase> NasfsMngr::lookup(int32_t id, std::string &err)
{
    boost::mutex::scoped_lock g(mutex_);
    auto it = conns_.find(id);
    if (it != conns_.end()) return it->second;
    err = "No connection found for input id." + std::to_string(id);
    return nullptr;
}

std::shared_ptr<Nasfsbase> NasfsMngr::takeFree(std::string &err)
{
    int32_t id;
    {
        boost::mutex::scoped_lock g(mutex_);
        // An empty queue returns null and leaves err untouched, whereas an id missing from the map
        // returns null with err set by lookup. The inner scope ends before lookup because lookup
        // takes the same mutex.
        if (queue_.empty()) return nullptr;
        id = queue_.front();
        queue_.pop_front();
    }
    return lookup(id, err);
}

void NasfsMngr::giveBack(int32_t id)
{
    boost::mutex::scoped_lock g(mutex_);
    queue_.push_back(id);
}

void NasfsMngr::closeConnection(int32_t id)
{
    // Disconnected here: the closed one when no one else holds it, and the
    // earlier ones their sharers have let go of since.
    std::vector<std::shared_ptr<Nasfsbase>> done;
    {
        boost::mutex::scoped_lock g(mutex_);
        auto it = conns_.find(id);
        if (it != conns_.end()) {
            if (it->second) retired_.push_back(std::move(it->second));
            conns_.erase(it);
        }
        for (auto r = retired_.begin(); r != retired_.end();)
            if (r->use_count() == 1) {
                done.push_back(std::move(*r));
                r = retired_.erase(r);
            } else {
                ++r;
            }
    }
    // Disconnecting waits until the lock is released, so a slow server does not block the other
    // users of the manager.
    for (auto &b : done) {
        errinfo *e = b->nasfs_disconnect();
        if (e != nullptr) err_free(e);
    }
}

std::shared_ptr<Nasfsbase> NasfsMngr::getShared(const NasfsConnArgs &args, std::string &err, int32_t id)
{
    // NFSV4 makes a new connection under the given id instead of sharing one. This comes before
    // the lock because connectWithRetry and lookup take it themselves.
    if (protocol_ == NFSV4) return connectWithRetry(args, err, id) ? lookup(id, err) : nullptr;
    if (protocol_ != NFSV3) return nullptr;
    boost::mutex::scoped_lock g(mutex_);
    if (conns_.empty()) return nullptr;
    // Spreads ids over the existing connections: id 5 with 3 connections gives position 2. The
    // unsigned conversion keeps the result in range for a negative id, and the empty check above
    // prevents a division by zero.
    uint64_t n = (uint64_t)(int64_t)id % conns_.size();
    auto it = conns_.begin();
    std::advance(it, (long)n);
    return it->second;
}

void NasfsMngr::releaseAll()
{
    // Retired backends go first, whether or not they are still shared, so their sessions end
    // before the library is shut down below.
    for (auto &r : retired_) {
        errinfo *e = r->nasfs_disconnect();
        if (e != nullptr) err_free(e);
    }
    retired_.clear();
    size_t total = conns_.size(), at = 0;
    for (auto &c : conns_) {
        at++;
        if (!c.second) continue;
        errinfo *e = c.second->nasfs_disconnect();
        if (e != nullptr) err_free(e);
        // Called on the last map entry after its own disconnect, when the sessions before it have
        // already been closed.
        if (at == total) c.second->shutdownLibrary();
    }
    conns_.clear();
    queue_.clear();
}

} // namespace nasfslib
