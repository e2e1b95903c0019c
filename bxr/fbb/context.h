// context: the state of one run of the backup engine and its work loop.
// Cycles never call each other: they queue a todoelem with the context and
// the loop, on the thread that runs it, takes the lowest kind present and
// dispatches it (a reply to the cycle's response, start work to its init,
// a completion ends the loop). A synchronous call runs a nested loop on the
// same thread; each loop ends at the first completion it takes.
//
// Thread safety: add, add_message and add_insert may be called from any
// thread; loop and everything it dispatches run on the loop's thread.
#pragma once

#include "quillet/run/cycle.h"
#include "quillet/run/mulqueue.h"
#include "quillet/base/countptr.h"
#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"
#include "quillet/protocol/message.h"

#include <atomic>
#include <stdexcept>
#include <stdint.h>
#include <string>

class utar_flags_info;
class uflags;
class zqr_target_mgr;
class hashserver;

// The exception of a failed metadata commit; the loop reports it and ends.
class FbbException : public std::runtime_error
{
  public:
    explicit FbbException(const std::string &text) : std::runtime_error(text) {}
};

// One queued unit of work of the context.
class todoelem : public component
{
  public:
    todoelem(int8_t k, class cycle *c, uint8_t r, uint64_t o) : kind(k), result(r), cycle(c), ordinal(o) {}
    int64_t key() const override { return (int64_t)ordinal; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int8_t kind;          // 0-7, selects the queue
    uint8_t result;       // kinds 1 and 7: the completing cycle's error flag
    class cycle *cycle;   // addressee (null allowed)
    message msg;          // kind 0: the reply carried; empty otherwise
    uint64_t ordinal;     // ordered-insert key; 0 for add and add_message
};

class context
{
  public:
    // Work kinds.
    enum : int8_t {
        K_RESPONSE = 0, K_DONE_SYNC = 1, K_CHUNK = 2, K_FILE_CACHE = 3,
        K_FILE = 4, K_HARD_LINK = 5, K_DIR = 6, K_DONE = 7
    };

    explicit context(utar_flags_info *flags);
    virtual ~context();
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    virtual void hook() {}
    // Queues {kind, result, c, no message, ordinal 0} at the back of its kind.
    virtual void add(int8_t kind, cycle *c, uint8_t result);
    // The same with the reply attached (the element holds its own reference).
    virtual void add_message(int8_t kind, cycle *c, const message &m, uint8_t result);
    // Runs the dispatcher until a completion ends it; the completion's result.
    virtual uint8_t loop();

    // Queues in ascending ordinal order within the kind.
    void add_insert(int8_t kind, cycle *c, uint64_t ordinal, uint8_t result);
    // With kind 8 or more, back to the highest kind (label for the trace).
    void setactivelimit(int kind, const char *label);
    // Makes the run ready; only the first call does anything. Always true.
    bool open(const ustring &clientid, const ustring &targetclientid, const ustring &account2,
              const ustring &account3);

    // ---- run controls ----
    // Decides zdechunker for the run and prints the connection start-up lines.
    bool engageZDE(uflags *secondary);
    // zdechunker on, then engageZDE with the saved secondary set.
    bool enableZDEChunker();
    bool zde_enabled() const { return false; }
    void set_destination_flags(uflags *set);
    // Both copies of the configuration hash become the null digest.
    void set_backup_config_hash();
    // Closes and shuts down the data-target connection; false when either failed.
    bool close_zq_connection();
    static ustring step_status_to_string(uint32_t code, bool wording);

    // ---- whole-file copies over the run's appliance session ----
    // Stores local file l as the new appliance file r (in zqr-storageunit).
    bool copy_file_local_to_zq(const ustring &l, const ustring &r);
    // Fetches appliance file r into local file l; throws ZQRMgrException when
    // r cannot be opened. l is replaced only by a complete copy.
    bool copy_file_zq_to_local(const ustring &r, const ustring &l);
    static ustring cancel_status_to_string(uint32_t code);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    utar_flags_info *flags;       // the run's options; borrowed
    uflags *destflags;            // a replication destination's options; null
    uflags *secondaryflags;       // the set given to engageZDE; null
    bool opened;
    ustring identity[4];          // client id, target client id, two account parts
    mulqueue *todo_queue;         // made by open
    hashserver *hashsrv;          // started by open when hashing threads are asked
    bool syslogcopy;
    bool asyncmode = false;       // the loop is asynchronous: a waiting call blocks on its callback
    std::atomic<int32_t> activecontainers{0};  // parallel paths still writing; each lowers it when it ends
    class backstate *runstate = nullptr;       // the run's backup state, made by the run's start; not owned
    double starttime;
    uint32_t filesinprocess, openfiles, opendirs;
    void *clientrec1, *clientrec2;
    zqr_target_mgr *zqconn;       // the run's data-target connection; not owned
    uint8_t confighash[2][20];    // the backup configuration hash, twice
    mtex mutexes[4];              // status, statistics, container rows, spare
    mtex pathmutex;
    mtex containermutex;
};
