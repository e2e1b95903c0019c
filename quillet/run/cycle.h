// cycle: the unit of work of a backup run. A cycle is made by its parent,
// run in steps by a work loop (the per-run context's, or a parallel-path
// thread's) and never called directly by another cycle: every step is a
// queued todoelem naming a kind and the cycle, which the loop dispatches to
// init (kinds 2-6) or response (kind 0). A finished cycle hands its error
// and result hash to its parent, calls the parent's childdone, queues its
// follow-up element and, with autodelete, deletes itself.
//
// BackCycle is the base of every backup cycle: it adds the workelem that
// says what the cycle backs up and the opening and closing of a directory in
// the current container.
//
// Thread safety: a cycle's steps run on the thread that serves its track.
// The one cross-thread call is notifyparent: a child on another track writes
// the parent's error and hash and calls its childdone, so a parent whose
// children may move guards childdone itself. The serial counter is atomic.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>

class context;
class message;
class multivolumeroot;
class todoelem;
class utar_flags_info;
class workelem;
class async_callback;
class DIRELEM;

class cycle
{
  public:
    // A null ctx means the parent's; a root must be given its context.
    cycle(cycle *parent, context *ctx);
    cycle(const cycle &) = delete;
    cycle &operator=(const cycle &) = delete;

    // One step of the cycle (a work element of kind 2 to 6); empty here.
    virtual void init() {}
    // An answer queued for this cycle with kind 0; empty here.
    virtual void response(const message &m);
    // Finishes: reports to the parent, queues the follow-up, deletes itself
    // when autodelete is set. Nothing of the cycle may be touched after it.
    virtual void notifyparent();
    // A child reports; here the cycle finishes with its first child.
    virtual void childdone(cycle *child);
    // Called once by the creator right after the cycle was made and queued.
    virtual void onqueued() {}
    // The element queued for target when this cycle finishes (ordinal 0: an append).
    virtual void setnext(uint8_t kind, cycle *target, int64_t ordinal);
    // "cycle kind=%X offset=%s hash=%s parent=%p error=%X cb=%p".
    virtual ustring describe();
    virtual void setautodelete(bool on) { autodelete = on; }
    // Deletes the cycle unless it is already marked deleted ("Cycle Already deleted %p").
    virtual void deleteonce();
    // Marks the cycle deleted.
    virtual ~cycle();

    // ---- queueing; every element carries this cycle's error as result ----
    // Appends an element for target: through rootinfo on this cycle's track,
    // else on the context's queue.
    void add(uint8_t kind, cycle *target);
    // The same in ordinal order.
    void add_insert(uint8_t kind, cycle *target, int64_t ordinal);
    // Queues an answer (kind 0) for target.
    void post_response(cycle *target, const message &m, uint8_t result);
    // Sets c's error to value; a non-zero value with a text writes
    // "<5445>INTERNAL CYCLE ERROR: %s" on the error channel.
    static void seterror(cycle *c, uint8_t value, const char *text);

    // Whether path may be handed to a parallel-path thread of its own: from
    // the main queue when the root has a pool (by target always, by volume
    // when path lies on a volume of the run's roots); from a thread only by
    // volume, with debug option x29 bit 0x400 or 0x100, onto another mount point.
    bool isNewStreamThreadOK(int32_t track, const ustring &path);
    // Debug dump of the chain of cycles from this one up to the root.
    void bt_msg(const char *text);
    // Cycle tracing: debug option x02 bit 0x8 or x11 bit 0x800000.
    static bool tracing();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

    cycle *parent;             // told when this one finishes; null for a root
    context *ctx;              // the run's context
    hashcode hash;             // the result hash, copied into the parent
    int64_t offset;            // position value; directories keep the parent's index here
    int64_t spare;             // the file and directory cycles keep their item's size here
    utar_flags_info *flags;    // the run's options, from the context
    async_callback *cb;        // a waiting call's callback; null unless asynchronous
    int32_t nforked;           // children started
    int32_t ncollected;        // children that reported back
    int32_t included;          // entries taken in by include rules
    uint8_t isatomic;          // hash names one atomic chunk
    uint8_t forksdone : 1;     // no more children will be started
    uint8_t dirmark : 1;       // kept by the directory cycles
    uint8_t deleted : 1;       // the destructor has run
    uint8_t isdir : 1;         // hash is that of a directory
    uint8_t excluded : 1;      // the cycle lies inside an excluded directory
    uint8_t autodelete : 1;    // delete after notifying the parent
    uint8_t flagbit6 : 1;      // not used by the base
    uint8_t flagbit7 : 1;      // not used by the base
    cycle *next;               // follow-up target; null when none
    int64_t nextordinal;       // ordinal of the follow-up; 0: an append
    uint8_t nextkind;          // kind of the follow-up
    uint8_t error;             // 0 or the cycle's error; the result of what it queues
    int32_t serial;            // process-wide number, the first cycle is 1
    int32_t depth;             // parent's plus 1; 0 for a root
    multivolumeroot *rootinfo; // routes elements to thread queues; null for the main queue
    int32_t track;             // parallel-path thread serving this cycle; -1 the main queue
};

// The backup cycle: a cycle with the workelem of what it backs up. The
// subclass owns info (unless its keep flag is set); BackCycle never deletes it.
class BackCycle : public cycle
{
  public:
    BackCycle(cycle *parent, context *ctx, workelem *info);

    // As cycle's, but the hash goes to the parent only without a workelem or
    // with its hashtoparent flag, and an error reaches it through seterror.
    void notifyparent() override;
    // "'%s' at %p; info.path:%s, de.path:%s. cycle data: %s ".
    ustring describe() override;
    // The traverse depth of a directory cycle; 0 here.
    virtual int get_traverse_depth() { return 0; }
    // Opens element in c: begindir, then begindircontent; 0 or the container's code.
    virtual int begin_dir(ucontainer::basep &c, DIRELEM &element, const char *label);
    // Closes element in c with enddir; 0 or the container's code.
    int end_dir(ucontainer::basep &c, DIRELEM &element, const char *label, const ustring &path);

    workelem *info; // what the cycle backs up; may be null
};

// The marker cycle (address value 4): an element for it names no cycle; a
// response addressed to it only wakes a loop and is dropped. Never dereferenced.
extern cycle *const nocycle;

// The demangled name of c's dynamic class ("nbackfile"); c not null.
ustring cycle_classname(const cycle *c);

// "todoelem (kind:%d (%s) todo_error:%d cy:%p (%s) )", or " cy:(nil) )"
// for an element without cycle.
ustring todoelem_text(const todoelem &e);
