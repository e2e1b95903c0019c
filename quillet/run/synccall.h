// synccall: a cycle that lets code outside the cycles wait for one answer
// message. call does not transmit the request: whatever handles it queues an
// answer (kind 0) for the synccall, whose response then queues the done_sync
// element that ends the wait. In synchronous mode call runs the context's
// loop nested on the calling thread; when the context's loop runs in
// asynchronous mode the caller blocks on a callback instead, which whoever
// delivers the answer signals.
//
// sendcallbase is the interface for sending a message and getting its
// answer; its log sends a log line to the server as a SYSLOG message.
//
// Thread safety: call runs on the thread that owns the context's loop; in
// asynchronous mode another thread signals the callback. log is for one
// thread at a time.
#pragma once

#include "quillet/base/uevent.h"
#include "quillet/protocol/message.h"
#include "quillet/run/cycle.h"

#include <stdint.h>

class sendcallbase
{
  public:
    explicit sendcallbase(bool enabled) : inlog(0), enabled(enabled ? 1 : 0) {}
    virtual ~sendcallbase() {}
    // Sends request and gives its answer.
    virtual message call(message &request) = 0;
    virtual bool ready() = 0;
    // Sends text as a server log record (waiting for its answer when wait is
    // set) when ready, enabled and not already inside log; failures only go
    // to the debug log ("uplinkcallbase::log failed %s %s").
    virtual void log(const ustring &text, bool wait);

    uint8_t inlog;   // a log call is under way
    uint8_t enabled; // the run's syslog option
};

class async_callback
{
  public:
    virtual ~async_callback() {}
    // Hands over the answer; true when it was taken.
    virtual bool signal(void *pointer, int32_t value) = 0;
    // Waits for signal and returns its value.
    virtual int32_t wait() = 0;
};

class synccall_callback : public async_callback
{
  public:
    synccall_callback();
    // Stores pointer where `where` points (when set) and value, then wakes wait.
    bool signal(void *pointer, int32_t value) override;
    // Waits without limit; the value signal stored.
    int32_t wait() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    void **where;   // where signal stores its pointer; null: nowhere
    int32_t result; // the value signal stored
    uevent event;   // manual reset, set by signal
    uint8_t done;   // signal has run
};

class synccall : public cycle, public sendcallbase
{
  public:
    // A root cycle on c; enabled from the context's copy of the syslog option.
    explicit synccall(context *c);
    ~synccall() override;

    // Keeps the answer and queues a done_sync element for this call.
    void response(const message &m) override;
    // Waits for the answer to request (see above); a request that wants no
    // reply is answered at once with itself, marked answered (flag 0x40, error 1).
    message call(message &request) override;
    bool ready() override { return true; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    message reply; // the answer; no body until one came
};
