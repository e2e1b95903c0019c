// cycle: the work unit that the per-run context dispatches. A cycle never
// calls another one directly: it queues a work record with the context, and
// the context's loop calls the cycle's init (start work) or response (a
// server reply) on the loop's thread. The backup's cycle classes derive from
// it and carry their own state.
#pragma once

class context;
class message;

class cycle
{
  public:
    cycle(cycle *parent, context *ctx);
    virtual ~cycle();
    cycle(const cycle &) = delete;
    cycle &operator=(const cycle &) = delete;

    // Starts (or continues) the cycle's work.
    virtual void init() = 0;
    // A server reply addressed to the cycle.
    virtual void response(const message &m) = 0;
    // Reports the cycle's end to its parent.
    virtual void notifyparent() = 0;
    // A child cycle has finished.
    virtual void childdone(cycle *child) = 0;
    // Kept empty by every cycle class.
    virtual void hook() {}

    cycle *parent;   // null for a root
    context *ctx;    // the parent's context when none is given
    bool errorflag;  // sent as the result of the cycle's completion
};

// A cycle reference that is never the address of a cycle: a kind-0 record
// addressed to it only wakes the reader of the queue.
extern cycle *const nocycle;
