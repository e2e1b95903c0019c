/*
** The recover streams the server opened for one request, read at once,
** one thread per stream beyond the first, with the wait for streams that
** did not open and the request of what is still missing on one session.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/libasm/oqasm.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sessions asked for by default, and the bounds of BXR_RECOVER_MAXRS. */
#define RECOVER_SESSIONS_DEFAULT 100
/* Seconds between the requests while the server opens no stream, and the requests in all. */
#define RECOVER_STREAM_WAIT_SEC 30
#define RECOVER_STREAM_ATTEMPTS 20

/* One stream and the thread that reads it; cleared at creation. */
typedef struct recover_stream_rec {
    struct recover_stream_rec *next; /* next record */
    int done;                        /* the worker has finished: stored last, atomically */
    kp_thread *thread;               /* null for the stream the calling thread serves */
    int started;                     /* the thread was started */
    uint64_t result;                 /* the worker's result: 0 success, 2 failure */
    unsigned join_error;             /* code of starting or joining the thread */
    const void *parent_module_state; /* the calling thread's save-module state */
    recstream_info *stream;          /* private copy of the stream (heap) */
    bxr_callout callout;             /* the calling thread's callout */
    int stop_on_error;               /* stop on the first failed file */
    int prompt_fd;                   /* descriptor of the calling thread's prompt input, or -1 */
    oqasm_holder dedup;              /* the reader's dedup context (server, attributes owned here) */
    int has_dedup;                   /* a save set of the stream is de-duplicated: dedup is in use */
} recover_stream_rec;

/*
** The recover's application-information attributes; the attributes of the
** de-duplicated save sets the streams read are merged into it.
*/
extern attrlist recover_app_attrs;

/*
** 1 with *attrs (the caller frees it) a copy of the attribute list of the
** first save set of stream s whose "*De-duplication" is "Yes", else 0 with
** *attrs null.
*/
int dedup_stream_attrs(const recstream_info *s, attrlist *attrs);
/*
** Unless the session is server-independent: when r's stream holds a
** de-duplicated save set, its attributes are merged into recover_app_attrs
** and r's dedup context is made for the reader. 1 when it was made.
*/
int recover_stream_dedup_open(recover_stream_rec *r);
/* Ends r's dedup context, aborting its session when abort or Quit is set. Without one nothing happens. */
void recover_stream_dedup_end(recover_stream_rec *r, int abort);

/* The current maximum of sessions (default 100; BXR_RECOVER_MAXRS 1 to 99 replaces it, read once). */
int *max_recover_sessions(void);
/* Reads every stream of reply (consumed) at once. Null, or the error. */
errinfo *recover_multiple_streams(rstart_reply *reply, int stop_on_error, int max_sessions);
/* The body of a stream thread, also run directly for the first stream: 0 or 2. */
uint64_t recover_stream_thread(void *rec);
/* Waits for and frees every record of list. Null, or the first problem. */
errinfo *join_recover_threads(recover_stream_rec *list);
/*
** The streams of reply (consumed), then the missing files asked again on one
** session while that brings files; the unrecovered files are named and the
** summary is the result. Null, or the error.
*/
errinfo *recover_streams_with_retry(rstart_reply *reply, int stop_on_error);

#ifdef __cplusplus
}
#endif
