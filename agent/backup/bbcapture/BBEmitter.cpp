// Emitter contexts, the emitter thread's start and signals, and the start
// message of a multi-stream image backup.
#include "agent/backup/bbcapture/BBEmitter.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/xdr_fr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

char *copy(const char *text)
{
    return text != nullptr ? xstrdup(text) : nullptr;
}

// The stream is handed out only once xdrfd_create has accepted the descriptor, so a caller holds
// either a working stream or null. The descriptor stays the caller's in both cases.
XDR *new_stream(int fd, enum xdr_op op)
{
    XDR *x = (XDR *)calloc(1, sizeof(XDR));
    if (x == nullptr) return nullptr;
    if (!xdrfd_create(x, fd, op)) {
        free(x);
        return nullptr;
    }
    return x;
}

// Takes the pointer by reference and clears it, so the context never keeps a pointer to a
// destroyed stream.
void free_stream(XDR *&x)
{
    if (x == nullptr) return;
    xdr_destroy(x);
    free(x);
    x = nullptr;
}

void close_pair(int *fds)
{
    // 0 is a valid descriptor, so only negative values count as not open. Setting -1 after the
    // close makes a second call skip the entry.
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
}

} // namespace

emitter_context *create_emitter_context()
{
    emitter_context *c = (emitter_context *)calloc(1, sizeof(emitter_context));
    if (c == nullptr) return nullptr;
    // calloc leaves 0 in every entry, which is a real descriptor. Without this loop, freeing a
    // context that was never initialised would close descriptor 0.
    for (int &fd : c->pipes)
        fd = -1;
    c->managerRead = -1;
    c->managerWrite = -1;
    return c;
}

// Nothing here joins the thread, and its body was given this same context, so the emitter must be
// finished with the context before this call.
void free_emitter_context(emitter_context *c)
{
    if (c == nullptr) return;
    if (c->emitterSignal != nullptr) kp_event_destroy(c->emitterSignal);
    if (c->managerSignal != nullptr) kp_event_destroy(c->managerSignal);
    if (c->thread != nullptr) kp_thread_destroy(c->thread);
    // The streams hold buffers of their own; they go before their descriptors.
    free_stream(c->managerIn);
    free_stream(c->managerOut);
    free_stream(c->emitterIn);
    free_stream(c->emitterOut);
    // managerRead and managerWrite only repeat numbers held in pipes, so closing the two pairs
    // covers them as well.
    close_pair(c->pipes);
    close_pair(c->pipes + 2);
    for (char *&t : c->texts)
        free(t);
    free(c->label);
    attrlist_free(c->attrs);
    free(c);
}

int init_emitter_context(emitter_context *c, const char *text1, const char *text2, const char *text3,
                         const char *name, int32_t option, bool numbered, attrlist attrs)
{
    if (c == nullptr) return 0;
    // The old numbers are overwritten, not closed, so init expects a context whose pipes are not
    // open.
    for (int &fd : c->pipes)
        fd = -1;
    attrlist_free(c->attrs);
    c->attrs = attrlist_dup(attrs);
    if (pipe_for_select(c->pipes) != 0) {
        c->pipes[0] = c->pipes[1] = -1;
        return 0;
    }
    if (pipe_for_select(c->pipes + 2) != 0) {
        c->pipes[2] = c->pipes[3] = -1;
        // The first pipe is given back when the second cannot be made, so the context holds both
        // pipes or neither.
        close_pair(c->pipes);
        return 0;
    }
    // The pipes are used crosswise: the manager keeps entries 2 and 1, which leaves entries 0 and
    // 3 for open_emitter_streams.
    c->managerRead = c->pipes[2];
    c->managerWrite = c->pipes[1];
    c->managerIn = new_stream(c->managerRead, XDR_DECODE);
    c->managerOut = new_stream(c->managerWrite, XDR_ENCODE);
    // From here on a return of 0 leaves pipes, streams and events in the context;
    // free_emitter_context releases them.
    if (c->managerIn == nullptr || c->managerOut == nullptr) return 0;
    c->emitterSignal = kp_event_new();
    c->managerSignal = kp_event_new();
    if (c->emitterSignal == nullptr || c->managerSignal == nullptr) return 0;
    const char *texts[3] = {text1, text2, text3};
    for (int i = 0; i < 3; i++) {
        free(c->texts[i]);
        c->texts[i] = copy(texts[i]);
    }
    // Set before the label is allocated, so the return value, not this field, tells whether init
    // succeeded.
    c->started = 1;
    free(c->label);
    c->label = (char *)calloc(1, EMITTER_LABEL_SIZE);
    if (c->label == nullptr) return 0;
    const char *n = name != nullptr ? name : "";
    // For the name "data": number 0 with numbered set gives "<1>data", number 2 without it gives
    // "<2>data", and number 0 without it gives plain "data". Longer results are cut to fit the
    // label buffer.
    if (numbered)
        snprintf(c->label, EMITTER_LABEL_SIZE, "<%u>%s", c->number + 1, n);
    else if (c->number != 0)
        snprintf(c->label, EMITTER_LABEL_SIZE, "<%u>%s", c->number, n);
    else
        snprintf(c->label, EMITTER_LABEL_SIZE, "%s", n);
    c->option = option;
    return 1;
}

int start_emitter_thread(emitter_context *c, kp_thread_routine body)
{
    if (c == nullptr || body == nullptr) return 0;
    c->thread = kp_thread_new(body, c);
    if (c->thread == nullptr) {
        // errno is saved first because printing the message may change it.
        int e = errno;
        msg_print(155186, e + 5000, 2, "Could not create emitter thread\n");
        return 0;
    }
    // The handle is already stored in the context when the thread starts, so the emitter's own
    // call of wait_manager_signal finds it set. If the start fails, the handle stays there for
    // free_emitter_context.
    if (kp_thread_start(c->thread) != 0) {
        int e = errno;
        msg_print(155187, e + 5000, 2, "Could not start emitter thread\n");
        return 0;
    }
    return 1;
}

int wait_emitter_signal(emitter_context *c)
{
    // The checks run before the wait, so a manager whose thread was never created gets 0 at once
    // instead of waiting for a signal nobody sends.
    return c != nullptr && c->thread != nullptr && c->emitterSignal != nullptr &&
           kp_event_wait(c->emitterSignal) == 0;
}

int wait_manager_signal(emitter_context *c)
{
    return c != nullptr && c->thread != nullptr && c->managerSignal != nullptr &&
           kp_event_wait(c->managerSignal) == 0;
}

int open_emitter_streams(emitter_context *c)
{
    if (c == nullptr || c->pipes[0] < 0 || c->pipes[3] < 0) return 0;
    // A stream that already exists is kept, so a call repeated after a partial failure makes only
    // what is missing.
    if (c->emitterIn == nullptr) c->emitterIn = new_stream(c->pipes[0], XDR_DECODE);
    if (c->emitterOut == nullptr) c->emitterOut = new_stream(c->pipes[3], XDR_ENCODE);
    return c->emitterIn != nullptr && c->emitterOut != nullptr;
}

// One routine serves both directions, so the order of the fields here is the message format; a
// change to it affects sender and receiver alike.
bool_t xdr_emitter_start(XDR *xdrs, emitter_start *m)
{
    for (int32_t &v : m->values)
        if (!__krzm_xdr_int(xdrs, &v)) return 0;
    for (char *&t : m->texts)
        if (!__krzm_xdr_wrapstring(xdrs, &t)) return 0;
    return 1;
}

emitter_start *new_emitter_start(int32_t value1, int32_t value2, int32_t value3, const char *text1,
                                 const char *text2, const char *text3, const char *text4, const char *text5)
{
    emitter_start *m = (emitter_start *)calloc(1, sizeof(emitter_start));
    if (m == nullptr) return nullptr;
    m->values[0] = value1;
    m->values[1] = value2;
    m->values[2] = value3;
    const char *texts[5] = {text1, text2, text3, text4, text5};
    // Five of the six entries are filled; the last keeps the null from calloc.
    for (int i = 0; i < 5; i++)
        m->texts[i] = copy(texts[i]);
    return m;
}

void free_emitter_start(emitter_start *m)
{
    if (m == nullptr) return;
    for (char *t : m->texts)
        free(t);
    free(m);
}
