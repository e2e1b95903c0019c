/*
** Client stubs of the backup server program 390103, version 2. A stub clears
** the caller's result record, calls with a 25-second time-out and returns
** the record; on a failed call it releases what the reply decoded and
** returns null, the cause being the handle's (clnt_geterrinfo).
*/
#pragma once

#include "bxr/lib/media/bxrprog.h"
#include "rpc/lib/clnt.h"

#define BXRPROG 390103
#define BXRVERS 2
#define BXR_CALL_TIMEOUT 25 /* seconds of every call but push_client_cap */

#define BXRPROC_NULL 0
#define BXRPROC_START 1
#define BXRPROC_END 2
#define BXRPROC_SAVE 3
#define BXRPROC_RETRIEVE 12
#define BXRPROC_VERSIONS 13
#define BXRPROC_LOOKUP 14
#define BXRPROC_START_POOLS 15
#define BXRPROC_RSTART32 16
#define BXRPROC_DATAZONE_KEY 17
#define BXRPROC_GET_USER_PRIVS 18
#define BXRPROC_STORE_SECRET 20
#define BXRPROC_RETRIEVE_SECRET 21
#define BXRPROC_DELETE_SECRET 22
#define BXRPROC_PUSH_CLIENT_CAP 23
#define BXRPROC_SECRET_QOP 24
#define BXRPROC_RES_REQ_START 25
#define BXRPROC_RES_REQ_GET_RESERVED 26
#define BXRPROC_RES_REQ_STATUS 27
#define BXRPROC_RES_REQ_CONTROL 28
#define BXRPROC_RES_STATUS_INFO 29
#define BXRPROC_VOLUMES32 31
#define BXRPROC_PURGE_CLIENT 32
#define BXRPROC_MERGE_CLIENTS 33
#define BXRPROC_RSTART64 65
#define BXRPROC_VOLUMES 66
#define BXRPROC_END_2 67
#define BXRPROC_START_POOLS_2 68
#define BXRPROC_DEVICELESS_UPDATE_PROGRESS 69
#define BXRPROC_DEVICELESS_UPDATE_SAVESET 70
#define BXRPROC_DEVICELESS_SESSION_ABORT 71
#define BXRPROC_GENERATE_SSN_TICKET 72
#define BXRPROC_AUTH_TRUST_OP 73
#define BXRPROC_AUTHENTICATE_CLIENT 74
#define BXRPROC_GET_RDZ_INFO 75
#define BXRPROC_VALID_RDZ_SELECTION 76
#define BXRPROC_GET_SNODE_CAPABILITIES 78
#define BXRPROC_VMBACKUP_RESERVE 79
#define BXRPROC_VMBACKUP_CHECK 80
#define BXRPROC_VMBACKUP_CANCEL 81
#define BXRPROC_VMBACKUP_ERRORS 82
#define BXRPROC_VMBACKUP_UPDATE 83

ctxinfo *clntbxr_start_2(char *client, ctxstart *cs, CLIENT *clnt, ctxinfo *res);
/* Procedure 3: the session id, then body(body_arg) (null body: nothing more). */
save_reply *clntbxr_save_2(long sessid, xdrproc_t body, void *body_arg, CLIENT *clnt, save_reply *res);
/* key may be null (no key). */
versions_reply *clntbxr_versions_2(long sessid, bxr_key *key, bxr_qtime qtime, unsigned int count,
                                   CLIENT *clnt, versions_reply *res);
lookup_reply *clntbxr_lookup_2(long sessid, bxr_key *key, bxr_qtime qtime, CLIENT *clnt, lookup_reply *res);
ctxinfo *clntbxr_start_pools_2(char *client, ctxstart_pools *cs, CLIENT *clnt, ctxinfo *res);
/* Procedures 16 and 65: rl null sends an absent list. */
rstart_reply *clntbxr_rstart32_2(long sessid, rlist32_t *rl, unsigned int word, CLIENT *clnt,
                                 rstart_reply *res);
/* One-way with a zero time-out; 1 when the call succeeded or timed out. */
bool_t clntbxr_push_client_cap_2(char *client, attrlist caps, CLIENT *clnt);
volumes_reply *clntbxr_volumes32_2(long sessid, ssreqa32 *reqs, CLIENT *clnt, volumes_reply *res);
rstart_reply *clntbxr_rstart64_2(long sessid, rlist_t *rl, unsigned int word, CLIENT *clnt,
                                 rstart_reply *res);
volumes_reply *clntbxr_volumes_2(long sessid, ssreqa *reqs, CLIENT *clnt, volumes_reply *res);
ctxinfo_v2 *clntbxr_start_pools_2_2(char *client, ctxstart_pools_v2 *cs, CLIENT *clnt, ctxinfo_v2 *res);
deviceless_ret *clntbxr_deviceless_update_progress_2(long sessid, deviceless_update_progress_params *p,
                                                     CLIENT *clnt, deviceless_ret *res);
deviceless_ret *clntbxr_deviceless_update_saveset_2(long sessid, deviceless_update_saveset_params *p,
                                                    CLIENT *clnt, deviceless_ret *res);
deviceless_ret *clntbxr_deviceless_session_abort_2(long sessid, deviceless_session_abort_params *p,
                                                   CLIENT *clnt, deviceless_ret *res);
/* On success res->xdrs is the reply's stream: the caller reads the retrieved save stream from it. */
retrieve_results *clntbxr_retrieve_2(long sessid, rlist32_t *rl, CLIENT *clnt, retrieve_results *res);
vmbackup_reply *clntbxr_vmbackup_reserve_2(uint32_t word, vmbackup_batch *batch, CLIENT *clnt,
                                           vmbackup_reply *res);
errinfo *clntbxr_vmbackup_update_2(uint32_t a, uint32_t b, uint32_t c, vmbackup_info *info, CLIENT *clnt,
                                   errinfo *res);

/*
** The stubs of the procedures without an argument or with one record,
** generated from bxr_stubs.x: RES *stub(ARG *arg, CLIENT *clnt, RES *res),
** no arg for none; procedure 0 returns 1 when the call succeeded.
*/
#include "bxr/lib/media/bxr_stubs.h"
/*
** The stubs of texts, lists, words, a session id or an optional record,
** generated from bxr_field_stubs.x: RES *stub(fields..., CLIENT *clnt, RES
** *res); clntbxr_get_user_privs_2's parameters may be null, *res receives the
** privileges (free with xdr_attrlist_p), as the request of the resource
** request stubs may be.
*/
#include "bxr/lib/media/bxr_field_stubs.h"
