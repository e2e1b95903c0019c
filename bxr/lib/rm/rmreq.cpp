/*
** Storage-node, media-database, dispatcher and protection requests through
** the resource-manager connection.
*/
#include "bxr/lib/rm/rmreq.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/rm/rmclnt.h"
#include "bxr/lib/rm/rmconn.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// The switch lives in the calling thread's block, so one thread's reports can be off while
// another's are on.
bool off(void)
{
    return get_bxr_t_varp()->rm_enabled == 0;
}

/* A one-way stub's outcome as a status. */
enum clnt_stat outcome(CLIENT *c, int ok)
{
    return ok ? RPC_SUCCESS : rm_last_status(c);
}

// f is passed through the callback's void pointer: the lambda captures nothing, so it converts to
// a plain function pointer, and casts the address back to F. f lives in this frame, so the address
// holds only until rm_run returns.
template <class F> enum clnt_stat run(enum rm_retry cls, int keep, F f, int unavail_stops = 0)
{
    return rm_run(
        cls, keep, 1, unavail_stops, [](CLIENT *c, void *a) { return (*static_cast<F *>(a))(c); }, &f);
}

/* A bounded one-way report with the send limit; nothing when have is false (a missing record). */
template <class F> void report(bool have, F f)
{
    // Both tests come before run, so a switched-off thread or a missing record makes no call. The
    // status of run is dropped, and callers learn nothing of a failed report.
    if (off() || !have) return;
    run(RM_BOUNDED, 0, [&](CLIENT *c) { return outcome(c, f(c)); });
}

} // namespace

void rm_snmd_status(snmd_info_t *info)
{
    if (info == nullptr) return;
    report(info != nullptr, [&](CLIENT *c) { return clntrm_snmd_status_2(info, c); });
}

void rm_snmd_mmd_status(uint32_t shortid, resid *node, uint32_t state, mmd_info_t *daemon)
{
    if (off()) return;
    // A null daemon still sends one daemon record, all zero. The assignment copies the structure
    // alone, so the free at the end releases this block and none of the texts.
    mmd_info_t *copy = (mmd_info_t *)xcalloc(1, sizeof *copy);
    if (daemon != nullptr) *copy = *daemon; /* the texts stay the caller's: only encoded */
    snode_info_t n;
    memset(&n, 0, sizeof n);
    if (node != nullptr) n.sn_id = *node;
    n.sn_mmd_info.sn_mmd_info_len = 1;
    n.sn_mmd_info.sn_mmd_info_val = copy;
    // The records nest by pointer: s points to n on this stack and n to the heap copy, each as a
    // list of one. That holds because report finishes its sending before it returns, so copy may
    // be freed only after it.
    snmd_info_t s;
    memset(&s, 0, sizeof s);
    s.snmd_shortid = shortid;
    s.snmd_state = state;
    s.snmd_nodes.snmd_nodes_len = 1;
    s.snmd_nodes.snmd_nodes_val = &n;
    report(true, [&](CLIENT *c) { return clntrm_snmd_mmd_status_2(&s, &n, c); });
    free(copy);
}

void rm_snmd_dev_op_status(uint32_t value, dev_op_update_t *update)
{
    report(update != nullptr, [&](CLIENT *c) { return clntrm_sn_dev_op_status_2(value, update, c); });
}

void rm_snmd_zqop_update(rm_zqop_info_t *info)
{
    report(true, [&](CLIENT *c) { return clntrm_snmd_zqop_update_2(info, c); });
}

void rm_snmd_report_connectivity_check(rm_report_conn_check *check)
{
    report(true, [&](CLIENT *c) { return clntrm_snmd_report_conn_check_2(check, c); });
}

uint32_t *rm_mdb_op(mdb_op_t *op, int fresh, uint32_t *op_id)
{
    if (op == nullptr || op_id == nullptr || off()) return nullptr;
    bxr_t *t = get_bxr_t_varp();
    // A kept connection would be reused by run, so it has to go before the request and again after
    // it.
    if (fresh) rm_drop();
    *op_id = 0;
    // The id is received in a local, so *op_id stays 0 on every failure after this point, and
    // rm_mdb_op_status answers null for 0 without a call.
    uint32_t id = 0;
    enum clnt_stat st = run(
        RM_BOUNDED, fresh,
        [&](CLIENT *c) { return clntrm_mdbop_2(op, c, &id) != nullptr ? RPC_SUCCESS : rm_last_status(c); },
        1);
    uint32_t *result = nullptr;
    // Only these two outcomes say whether the server knows the procedure. Another failure, such as
    // a timeout, leaves rm_has_mdbop as it was.
    if (st == RPC_SUCCESS) {
        t->rm_has_mdbop = 1;
        *op_id = id;
        result = op_id;
    } else if (st == RPC_PROCUNAVAIL) {
        t->rm_has_mdbop = -1;
    }
    if (fresh) rm_drop();
    return result;
}

mdb_op_result_t *rm_mdb_op_status(uint32_t op_id, mdb_op_result_t *result)
{
    if (result == nullptr) return nullptr;
    // Zeroing comes before the id and switch tests, so a refused request also leaves a zeroed
    // record behind its null answer.
    memset(result, 0, sizeof *result);
    if (op_id == 0 || off()) return nullptr;
    enum clnt_stat st = run(RM_BOUNDED, 0, [&](CLIENT *c) {
        return clntrm_mdbop_status_2(op_id, c, result) != nullptr ? RPC_SUCCESS : rm_last_status(c);
    });
    return st == RPC_SUCCESS ? result : nullptr;
}

// This and the five dispatcher reports below differ only in record type and stub. A null r sends
// nothing.
void rm_disp_backupjob_status(disp_wyt_async_bkpjob_op_ret *r)
{
    report(r != nullptr, [&](CLIENT *c) { return clntrm_wyt_disp_async_bkupjob_status_update_2(r, c); });
}

void rm_disp_wyt_status(disp_wyt_async_wyt_info_ret *r)
{
    report(r != nullptr, [&](CLIENT *c) { return clntrm_wyt_disp_async_wyt_stat_update_2(r, c); });
}

void rm_disp_decommission_status(disp_wyt_async_decommission_ret *r)
{
    report(r != nullptr, [&](CLIENT *c) { return clntrm_wyt_disp_async_decommission_update_2(r, c); });
}

void rm_disp_hypervisor_info_status(disp_hypervisor_async_info_ret *r)
{
    report(r != nullptr, [&](CLIENT *c) { return clntrm_hyp_disp_async_hypervisor_info_update_2(r, c); });
}

void rm_disp_wytrecover_status(disp_wyt_async_wytrecover_ret *r)
{
    report(r != nullptr, [&](CLIENT *c) { return clntrm_wyt_disp_async_wytrecover_update_2(r, c); });
}

void rm_disp_wytupdate_status(disp_wyt_async_wytupdate_ret *r)
{
    report(r != nullptr, [&](CLIENT *c) { return clntrm_wyt_disp_async_wytupdate_update_2(r, c); });
}

errinfo *rm_get_protection_info(const char *s1, const char *s2, protection_info **out)
{
    // Cleared first, so each error return below leaves the caller with a null list.
    if (out != nullptr) *out = nullptr;
    CLIENT *c = get_bxr_t_varp()->rm_clnt;
    /* Called without a connection: an error, not a crash. */
    if (c == nullptr)
        return msg_create(0, 53001, "No remote monitoring connection for the protection information query.");
    protection_info_reply r;
    if (clntrm_get_protection_info_2((char *)s1, (char *)s2, c, &r) == nullptr)
        return clnt_geterrinfo(c, nullptr);
    // With status 0 the reply's list passes to the caller and r must not be freed. Without an out
    // address nobody would own the list, so it is released here.
    if (r.status == 0) {
        if (out != nullptr)
            *out = r.pi_list;
        else
            __krzm_xdr_free(xdr_untyped<protection_info_reply, xdr_protection_info_reply>, &r);
        return nullptr;
    }
    // The error belongs to the reply, so it is copied before the reply is freed.
    errinfo *e = err_dup(&r.pi_err);
    __krzm_xdr_free(xdr_untyped<protection_info_reply, xdr_protection_info_reply>, &r);
    return e;
}
