// The emitter side of a multi-stream image backup: one context per emitter
// thread with the two pipes between the manager and the emitter, an XDR
// stream over each end, the two events that order start and release between
// them, and the start message the manager sends first.
//
// The manager writes to the first pipe and reads from the second; the
// emitter reads from the first and writes to the second. The emitter signals
// the first event (the manager waits on it), the manager the second.
//
// Thread safety: the manager owns its side of a context and the emitter
// thread the other; only the events are shared.
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_thread.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

constexpr size_t EMITTER_LABEL_SIZE = 1536;

struct emitter_context {
    int pipes[4];            // first pipe read, write; second pipe read, write; -1 when not open
    int managerRead;         // the second pipe's read end
    int managerWrite;        // the first pipe's write end
    XDR *managerIn;          // decodes what the emitter sends, or null
    XDR *managerOut;         // encodes to the emitter, or null
    XDR *emitterIn;          // decodes what the manager sends, or null
    XDR *emitterOut;         // encodes to the manager, or null
    kp_event *emitterSignal; // the emitter signals, the manager waits
    kp_event *managerSignal; // the manager signals, the emitter waits
    kp_thread *thread;       // the emitter thread, or null
    char *texts[3];          // given by the manager (owned copies), or null
    char *label;             // EMITTER_LABEL_SIZE bytes (owned), or null
    uint32_t number;         // the emitter's number, set by the manager before init
    int32_t option;          // the emitter option
    attrlist attrs;          // copy of the manager's attributes (owned)
    int32_t started;         // set by init
};

// The start message: three integers, then six texts (null travels as "").
struct emitter_start {
    int32_t values[3];
    char *texts[6]; // owned; the sixth is null in a new message
};

// A new zeroed context with every descriptor -1 and no streams.
emitter_context *create_emitter_context();
// Destroys the events, the thread handle and the streams, closes the open
// pipe descriptors and frees the copies and the context. Null is ignored.
void free_emitter_context(emitter_context *context);
// Makes the pipes, the manager's streams and the events and keeps copies of
// the texts and attributes; the label is "<n>name" with the number + 1 when
// numbered, "<n>name" with the number when it is not 0, else the name. 1
// when both pipes were made; 0 on any failure.
int init_emitter_context(emitter_context *context, const char *text1, const char *text2, const char *text3,
                         const char *name, int32_t option, bool numbered, attrlist attrs);
// Starts a thread running body(context). 1, or 0 after message 155186 (not
// created) or 155187 (not started).
int start_emitter_thread(emitter_context *context, kp_thread_routine body);
// The manager waits for the emitter's signal: 1 when the context and its thread exist and the wait succeeds.
int wait_emitter_signal(emitter_context *context);
// The emitter waits for the manager's signal, likewise.
int wait_manager_signal(emitter_context *context);
// The emitter's streams: decoding the first pipe, encoding to the second. 1 on success.
int open_emitter_streams(emitter_context *context);

// Encodes or decodes (or frees, with XDR_FREE) a start message; 0 at the first failing field.
bool_t xdr_emitter_start(XDR *xdrs, emitter_start *message);
// A new message with the three values and copies of the five texts (each may be null).
emitter_start *new_emitter_start(int32_t value1, int32_t value2, int32_t value3, const char *text1,
                                 const char *text2, const char *text3, const char *text4, const char *text5);
// Frees a message and its texts; null is ignored.
void free_emitter_start(emitter_start *message);
