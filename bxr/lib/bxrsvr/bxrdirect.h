/*
** The direct save of a backup server session: the media-daemon binding, the
** set-up of a save set or clone session on the media daemon with its data
** path (direct file access, immediate or traditional), and the flushes the
** save stream asks for while data flows.
*/
#pragma once

#include "bxr/lib/media/index.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

/* Bytes of one chunk of the traditional stream. */
#define BXR_CHUNK_SIZE 10240

/* Client-direct choices of "DIRECT_ACCESS". */
#define BXR_DFA_NO 0
#define BXR_DFA_REQUIRED 1
#define BXR_DFA_FALLBACK 2

/*
** The binding of service (for example "bxrmmd") for server: *creds (free
** with free_kp_authgen_cred_list) and *svc (free with free_krzmsvc_parms).
** Through the server's authentication service; server independent: no
** credentials, and svc names server as host with a copy of attrs.
*/
errinfo *acquire_mm_binding(const char *server, CLIENT *clnt, const char *service, attrlist attrs,
                            kp_authgen_cred **creds, krzmsvc_parms **svc);

/* The client-direct choice of a "DIRECT_ACCESS" value (may be null). */
int bxr_dfa_choice(const char *value);

/*
** The direct set-up of a save session for the calling thread, a step of
** bxr_start with its arguments: *list is the session's attribute list,
** owned by the caller, to which a "job id" may be added. On success the
** thread holds a media handle, a save-set id (or a clone session), maybe an
** index session, and no server handle. Null on success.
*/
errinfo *bxr_direct_save_setup(const char *client, const char *ssname, uint32_t ns, uint32_t mode,
                               int64_t expiry, uint32_t level, attrlist *list, uint32_t index_mode,
                               int64_t browse_time);

/* The clone session id of the thread's media handle (valid while its clone mode is on). */
uint32_t bxr_clone_id(void);

/*
** The sink of the traditional stream: sends the *len bytes of buf and the
** len2 bytes of buf2 as one chunk of the save set, unless the save already
** failed; returns the stream buffer with *len set to BXR_CHUNK_SIZE.
*/
char *traditional_chunk_refill(XDR *xdrs, char *buf, unsigned int *len, const char *buf2, unsigned int len2);

/* bxr_mm_xdr_flush (isave.h) flushes the thread's save stream; immediate save flushes with it too. */

/* A checkpoint: flushes the stream and tells the media daemon what is safe. */
errinfo *bxr_mm_chunk_flush(void);

/* Sends the index records buffered for the thread's index session. */
errinfo *bxr_index_xdr_flush(void);

/* 1 when storing rec (may be null: 0) would flush the index buffer first. */
int bxr_index_will_flush(const idxrec6 *rec);

/* The last record of save time t of the thread's index session into *rec (which must hold null). */
errinfo *bxr_get_last_file_by_time(int64_t t, idxrec6 **rec);
