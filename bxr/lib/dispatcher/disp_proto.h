/*
** The dispatcher's RPC program 390114 version 1: its procedures, the request
** envelope (the argument of every opcode procedure and the reply envelope),
** the request identifier and status, and the client stubs.
*/
#pragma once

#include "bxr/lib/dispatcher/disp_records.h"
#include "rpc/lib/clnt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DISPPROG 390114
#define DISPVERS 1
#define DISP_NULLPROC 0
#define DISP_SERVICE_TYPE 1 /* binds a connection to a service type */
#define DISP_END_REQUEST 2  /* the client is done with an identifier */
#define DISP_CALL_TIMEOUT 25
/* Service types. */
#define DISP_SERVICE_MIN 1
#define DISP_SERVICE_MAX 6
/* Request statuses; any other value means the request still runs. */
#define DISP_STATUS_SUCCESSFUL 1
#define DISP_STATUS_FAILED 2

/* The reply envelope of every opcode procedure. */
typedef struct disp_ret_rpc {
    uint64_t header;               /* header word, structure type 3 */
    errinfo *err;                  /* error of the whole call, or null */
    disp_full_status *full_status; /* the request's state, or null */
    void *ret;                     /* the opcode's reply list (opcode 28: one disp_op28_ret), or null */
} disp_ret_rpc;

/* The argument of every opcode procedure. */
typedef struct disp_op_args {
    int opcode;   /* not sent: chooses the parameter record type */
    disp_id *id;  /* the request's identifier (always sent) */
    void *params; /* the parameter list (at least one record) */
} disp_op_args;

/* 1 when id (may be null: 0) has a non-zero 64-bit value. */
int disp_is_valid_id(const disp_id *id);

/*
** The reply envelope. The opcode of its reply list is the one stamped in
** the envelope's header before the call (never the one the peer sends); an
** envelope stamped with an invalid opcode or another structure type than 3
** is refused in every direction but free. After decoding, the header is
** stamped again with that opcode. Free releases what the envelope holds.
*/
bool_t xdr_disp_ret_rpc(XDR *xdrs, disp_ret_rpc *env);
/* The argument of an opcode procedure: the identifier as an optional record, the list by reference. */
bool_t xdr_disp_op_args(XDR *xdrs, disp_op_args *args);
/* Procedure 2's argument: the identifier as an optional record. */
bool_t xdr_disp_id_p(XDR *xdrs, disp_id **id);
/* Releases what env holds and zeroes it; the header word stays. Null does nothing. */
void disp_ret_rpc_empty(disp_ret_rpc *env);

/* ---- client stubs: each clears its result area, returns it, or null (what was decoded released) ---- */

/* Procedure 0 with a time-out of 25 seconds; 1 when the call succeeded. */
int clnt_nullproc_ping(CLIENT *clnt);
/* Procedure 1. */
disp_service_ret *clntdisp_service_type_1(disp_service_req *req, CLIENT *clnt, disp_service_ret *res);
/* Procedure 2 for id. */
disp_err_ret *clntdisp_end_request_1(disp_id *id, CLIENT *clnt, disp_err_ret *res);
/*
** The procedure of opcode (from the opcode table) with id and the params
** list, decoded into env, which is cleared and stamped as the opcode's
** reply envelope first. Null for an invalid opcode or a failed call.
*/
disp_ret_rpc *clntdisp_op_1(int opcode, disp_id *id, void *params, CLIENT *clnt, disp_ret_rpc *env);

#ifdef __cplusplus
}
#endif
