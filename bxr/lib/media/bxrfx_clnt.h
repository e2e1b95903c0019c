/*
** Client stubs of the client-file index protocol (program 390105), version 6
** and version 5. A stub clears the caller's result buffer, calls with a
** 25-second time-out and returns the buffer; on a failed call it releases what
** the reply decoded (free direction) and returns null, the cause being the
** handle's (xdr_rpcgen_call, rpc/lib/clnt_rpcgen.h).
*/
#pragma once

#include "bxr/lib/media/bxrfx_rec.h"
#include "rpc/lib/clnt.h"

#define BXRFX_PROG 390105
#define BXRFX_VERS_6 6
#define BXRFX_VERS_5 5
#define BXRFX_CALL_TIMEOUT 25 /* seconds of every call */

/* Procedures of version 6. */
#define BXRFX_NULL_6 0
#define BXRFX_START_6 1
#define BXRFX_END_6 2
#define BXRFX_STORE_6 3
#define BXRFX_DELETE_SS_6 4
#define BXRFX_LOOKUP_6 5
#define BXRFX_DELETE_CLIENT_6 6
#define BXRFX_MANAGE_6 7
#define BXRFX_INFO_6 8
#define BXRFX_SET_6 9
#define BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6 10
#define BXRFX_MULTI_STORE_6 11
#define BXRFX_SEARCH_6 12

/* Procedures of version 5. */
#define BXRFX_NULL 0
#define BXRFX_START 1
#define BXRFX_END 2
#define BXRFX_STORE 3
#define BXRFX_DELETE 4
#define BXRFX_DELETE_SS 5
#define BXRFX_UPDATE 6
#define BXRFX_LOOKUP 7
#define BXRFX_DELETE_CLIENT 8
#define BXRFX_MANAGE 9
#define BXRFX_INFO 10
#define BXRFX_SESSIONS 11
#define BXRFX_FLUSH 12

/*
** The stubs, generated from bxrfx_stubs.x: clntbxrfx_start_6_6 and the like
** (version 6), clntbxrfx_start_5 and the like (version 5), each taking the fields of its
** procedure's argument record in wire order, then the handle and the result
** buffer: RES *stub(fields..., CLIENT *clnt, RES *res). Procedure 0 of each
** version, and flush, whose reply carries nothing, return 1 when the call
** succeeded: bool_t stub(fields..., CLIENT *clnt).
*/
#include "bxr/lib/media/bxrfx_stubs.h"
