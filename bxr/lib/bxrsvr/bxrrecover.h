/*
** Recover-side calls of the backup server session: file and version
** look-ups, volume queries, the recover start and the binding of a recover
** stream to its media daemon. Through the server (bxr_clnt and bxr_cid of
** the thread) or, with the direct flag set, through the open index session;
** server-independent answers come from the appliance index and the
** session's dfa_si_attrs. Every call returns null on success, else the error
** (err_free).
*/
#pragma once

#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/objrec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

#define BXR_VERSIONS_ASK_MAX 99      /* versions returned from one server call */
#define BXR_VERSIONS_RANGE_MAX 10240 /* records of one time-range look-up */
#define BXR_SI_VOLUME_TEXT_MAX 1536  /* characters of a server-independent volume text */
#define BXR_SI_VOLUME_CODE 4         /* disposition code of server-independent versions */

/* One record for key at qtime into res (cleared first; res->rec heap, free with xdr_mlookup_reply). */
errinfo *bxr_lookup(bxr_key *key, bxr_qtime qtime, mlookup_reply *res);

/* Up to count versions of name at or before when into res (free with xdr_mversions_reply). */
errinfo *bxr_versions(char *name, int64_t when, uint32_t count, mversions_reply *res);
/* Up to count versions of name after when; only through the index session. */
errinfo *bxr_versions_after(char *name, int64_t when, uint32_t count, mversions_reply *res);
/* Versions of name saved from low to high; only through the index session. */
errinfo *bxr_versions_time_range(char *name, int64_t low, int64_t high, mversions_reply *res);

/*
** Fills res with one entry per record of recs and their volume texts. recs
** (its array and, on every path, its records) is consumed; res is freed on
** every error.
*/
errinfo *build_mversions_reply(sreca *recs, mversions_reply *res);

/* Volume queries: procedure 66 and 31. On success res holds the reply (free with xdr_volumes_reply). */
errinfo *bxr_volumes(ssreqa *req, volumes_reply *res);
errinfo *bxr_volumes32(ssreqa32 *req, volumes_reply *res);
/* 1 when volume texts can be obtained; probes the server once per thread until bxr_exit. */
int bxr_volumes_supported(void);

/*
** Starts the recover of rl (count records). Through the server the reply's
** error part is the caller's to examine (free res with xdr_rstart_reply).
*/
errinfo *bxr_rstart(rlist_t *rl, uint32_t count, rstart_reply *res);

/* Binds the recover stream rsi to its media daemon. */
errinfo *bxr_bind_recov_mm(recstream_info *rsi, int direct, const char *host, const char *index, int ns);
errinfo *bxr_bind_recov_mm_with_al(recstream_info *rsi, int direct, const char *host, const char *index,
                                   attrlist al, int ns);

/*
** Looks path up in the client file index at time when through the backup
** server, once more with the folder separator appended when that fails (not
** for a path that already ends in it). 1 when a record was found: reply then
** holds it (free with xdr_mlookup_reply); 0 otherwise, reply left empty. A
** path longer than the buffer is not looked up.
*/
int getlr(const char *path, int64_t when, struct mlookup_reply *reply);
