/*
** The shapes every media-database operation shares: the plain-status and
** record-reply call patterns over the thread's connection, the converters of
** the record replies, the releases of records and lists, and the answer of
** operations the connection's mode cannot carry out.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string.h>

/* Message and code of an operation the connection's mode cannot carry out. */
#define MMDB_NOT_IN_MODE_MSG 199401
#define MMDB_NOT_IN_MODE_CODE 85011

/* Releases a record with what it holds (null ignored). */
void ss_free(ss_t *ss);
void vol_free(vol_t *v);
/* Releases a whole list, every node and record (null ignored). */
void ss_lst_free(ss_lst *l);
void vol_lst_free(vol_lst *l);
void ss_err_lst_free(ss_err_lst *l);
void volid_list_free(volid_list *l);
/* Appends tail after the last node of *head. */
void ss_lst_append(ss_lst **head, ss_lst *tail);
void vol_lst_append(vol_lst **head, vol_lst *tail);
/* The number of nodes that hold a record. */
int ss_lst_count(const ss_lst *l);

/*
** "%s is not available in server-independent mode." or "... in this mode"
** (MMDB_NOT_IN_MODE_CODE): the answer of an operation that would change
** nothing on this connection, so that no caller takes it for success.
*/
errinfo *mmdb_not_in_mode(const char *op, int server_independent);
/* 1 when e is the answer of mmdb_not_in_mode. */
int mmdb_is_not_in_mode(const errinfo *e);
/* 1 when m's connection is the appliance pseudo-client. */
int mmdb_on_appliance(const mif_t *m);
/* The error of m as a pointer for the retry rules: null when its code is 0. */
const errinfo *mmdb_err_of(const mif_t *m);
/* Replaces m->err by a copy of e (null: cleared). */
void mmdb_set_err(mif_t *m, const errinfo *e);

/*
** Converters of the record replies (reply null: the call had no reply, the
** handle's error becomes the thread's error). A status other than success
** puts the reply's error into the thread's error; success takes the list out
** of the reply, less its nodes that hold no record. The reply is released.
** The list (caller frees) or null.
*/
ss_lst *ss_rslt_to_sl(mif_t *m, ss_rslt *reply);
/* ss_rslt_to_sl of a range reply; *more its indicator (1 and 2 kept, else 0). */
ss_lst *ssr_to_sl(mif_t *m, ssr_rslt *reply, int *more);
/* The first record of the reply's list (the rest freed). */
ss_t *ss_rslt_to_ss(mif_t *m, ss_rslt *reply);
vol_lst *vol_rslt_to_vl(mif_t *m, vol_rslt *reply);
/* Takes the first record out of list and frees the rest; null for none. */
ss_t *ss_lst_take_first(ss_lst *list);
vol_t *vol_lst_take_first(vol_lst *list);

/*
** The plain-status pattern: stub(clnt, reply) on the thread's connection
** returning the reply or null; one repetition after a forced reconnect.
*/
template <typename F> errinfo *mmdb_plain_status(F stub)
{
    mif_t *m = get_mif_t_varp();
    for (;;) {
        errinfo *result = nullptr;
        errinfo reply;
        memset(&reply, 0, sizeof reply);
        if (!krzm_mmdb_auth(m)) {
            // Still asked below, so a failed reconnect clears the repetition flag.
            result = mmdb_get_error();
        } else if (stub(m->clnt, &reply) != nullptr) {
            if (reply.code != 0) result = err_dup(&reply);
            __krzm_xdr_free(mmdbxdr::thunk<errinfo, xdr_errinfo>, &reply);
        } else {
            result = mmdb_check_rpc_error(m->clnt);
        }
        if (!mmdb_retry_once(m->retry_since, &m->reconnected, nullptr, result)) return result;
        err_free(result);
    }
}

/*
** The record-reply pattern: call(m) on a connected thread returns the
** converted result (null: nothing, the reason in m->err); one repetition
** after a forced reconnect.
*/
template <typename R, typename F> R *mmdb_record_reply(F call)
{
    mif_t *m = get_mif_t_varp();
    for (;;) {
        R *result = nullptr;
        if (krzm_mmdb_auth(m)) result = call(m);
        if (!mmdb_retry_once(m->retry_since, &m->reconnected, result, mmdb_err_of(m))) return result;
    }
}

/*
** The time-limited get pattern: query() answers whether a record or list came
** back; nothing without an error is notfound() (never retried); a final
** error is returned as it is when it is an MDB error of number keep, else as
** wrap(cause). The retry rule runs with label and limit.
*/
template <typename Q, typename N, typename W>
errinfo *mmdb_timed_get(const char *label, int limit, int keep, Q query, N notfound, W wrap)
{
    for (;;) {
        if (query()) {
            mmdb_retry_timed(label, nullptr, limit);
            return nullptr;
        }
        errinfo *e = mmdb_get_error();
        if (e == nullptr) {
            mmdb_retry_timed(nullptr, nullptr, limit);
            return notfound();
        }
        if (!mmdb_retry_timed(label, e, limit)) {
            if (e->code >= 80000 && e->code <= 89999 && e->code % 1000 == keep) return e;
            errinfo *w = wrap(e);
            err_free(e);
            return w;
        }
        err_free(e);
    }
}
