// persistentlock: a named lock kept on the dedup server, so that two clients
// merging the same backup do not merge at the same time. The lock's key is the
// content digest of "<prefix><backup id>"; lockit asks the server for it with
// REQUESTLOCK and waits, 30 seconds at a time, while another client holds it;
// unlock gives it back. Requests go through a persistentlockconnection to the
// synchronisation object of server "vqd0".
//
// States: unlocked, locked, error. The error state is terminal: a lock that
// could not get a connection, or whose request failed, refuses everything.
//
// Waits go through a replaceable wait function (uapp::waitcancel unless a
// test replaces it), so a cancelled run ends a wait early and tests need no
// clock. An empty reply is retried after a short wait instead of at once.
//
// Thread safety: a lock belongs to one thread.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"
#include "quillet/protocol/message.h"

#include <stddef.h>
#include <stdint.h>

class hfs_owner;
class hfs_sync;

namespace persistentobj
{
// A request channel to the server's persistent objects.
class connection : public countptr
{
  public:
    // The reply to request; an empty message when none came.
    virtual message call(message &request, const hashcode &key) = 0;
};
} // namespace persistentobj

// Hands requests to a server synchronisation object (not owned).
class persistentlockconnection : public persistentobj::connection
{
  public:
    explicit persistentlockconnection(hfs_sync *s) : sync(s) {}
    // The request already carries the key: the object is given 0 in its place.
    message call(message &request, const hashcode &key) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    hfs_sync *sync; // where requests go
};

class persistentlock
{
  public:
    enum : unsigned {
        HELDWAIT_MS = 30000, // wait after a "held" reply
        EMPTYWAIT_MS = 1000  // wait after an empty reply
    };

    // The lock "<prefix><backupid>" on the server that main reaches; error
    // set when main is null, has no server access or no "vqd0" sync object.
    persistentlock(const hfs_owner *main, const ustring &prefix, uint64_t backupid);
    ~persistentlock();
    persistentlock(const persistentlock &) = delete;
    persistentlock &operator=(const persistentlock &) = delete;

    // Takes the lock, waiting while another client holds it. False on a
    // failure, at the end of the running stage, or in the error state.
    bool lockit();
    // Releases a held lock. False when not held, on a failure or in the error state.
    bool unlock();

    // Waits up to ms milliseconds, true when the run was cancelled.
    typedef bool (*waitfunction)(unsigned ms);
    // Replaces the wait function (null restores uapp::waitcancel); returns the old one.
    static waitfunction setwaiter(waitfunction w);

    bool error;                           // terminal error state
    persistentlockconnection *connection; // the request channel; null after a failed construction
    hashcode key;                         // the lock's identity on the server
    bool locked;                          // held by this object
    uint64_t lockattempts;                // lockit calls
    uint64_t unlockattempts;              // unlock calls

  private:
    message request(bool lock);
};
