/*
** Client stubs of the local authentication daemon's program (AUTHDPROG,
** version AUTHDVERS): the caller makes the TCP client handle for it and
** attaches its authentication; each stub is one call with a 25 s time-out.
*/
#pragma once

#include "rpc/lib/clnt.h"
#include "rpc/lib/xdr_auth.h"

/* Time-out of every call of these stubs, in seconds. */
#define CLNTAUTH_TIMEOUT 25

/* Procedure 0 through clnt (not null): 1 when the call succeeds, else 0. */
int clntauth_ping_1(CLIENT *clnt);

/*
** The other stubs: the call of their procedure with *argp (not null) over
** clnt (not null) into res (not null), which is cleared first. On success
** res is returned and the caller releases it with the result's routine in
** the free direction; on failure what was decoded is released, null is
** returned and clnt holds the call's error.
*/
ssnchnl_start_reply *clntauth_ssnchnl_1(AUTH_SSNCHNL_args *argp, CLIENT *clnt, ssnchnl_start_reply *res);
authgsskrzm_get_userinfo_res *clntauth_get_userinfo_1(AUTH_GET_USERINFO_args *argp, CLIENT *clnt,
                                                      authgsskrzm_get_userinfo_res *res);
ssnchnl_start_reply *clntauth_ssnchnl_longkey_1(AUTH_SSNCHNL_LONGKEY_args *argp, CLIENT *clnt,
                                                ssnchnl_start_reply *res);
ssnchnl_start_reply *clntauth_ssnchnl_keyv3_1(AUTH_SSNCHNL_KEYV3_args *argp, CLIENT *clnt,
                                              ssnchnl_start_reply *res);
