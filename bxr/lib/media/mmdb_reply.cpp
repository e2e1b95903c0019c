/*
** Converters, releases and the mode answer shared by the media-database
** operations.
*/
#include "bxr/lib/media/mmdb_reply.h"

#include "bxr/lib/media/mmdb_ixname.h"
#include "bxr/lib/media/zqconn.h"
#include "liblocal/debug.h"

#include <stdlib.h>

// Releases media-database records and lists, turns the replies of record calls into plain lists,
// and keeps the thread's error in step with them. Each converter takes a missing reply as a
// connection error, copies a failed reply's error into m->err, or detaches the list before the
// rest of the reply is released. That detaching passes ownership to the caller, who later uses the
// matching free function. The first-record helpers work the same way on a list: detach the record,
// then free the remainder.
void ss_free(ss_t *ss)
{
    if (ss != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<ss_t, xdr_ss_t>, ss);
}

void vol_free(vol_t *v)
{
    if (v != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<vol_t, xdr_vol_t>, v);
}

void ss_lst_free(ss_lst *l)
{
    if (l != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<ss_lst, xdr_ss_lst>, l);
}

void vol_lst_free(vol_lst *l)
{
    if (l != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<vol_lst, xdr_vol_lst>, l);
}

void ss_err_lst_free(ss_err_lst *l)
{
    if (l != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<ss_err_lst, xdr_ss_err_lst>, l);
}

void volid_list_free(volid_list *l)
{
    if (l != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<volid_list, xdr_volid_list>, l);
}

// Walks the link pointers rather than the nodes, so an empty list needs no case of its own. The
// nodes of tail belong to *head afterwards and must not be freed separately.
void ss_lst_append(ss_lst **head, ss_lst *tail)
{
    while (*head != nullptr)
        head = &(*head)->next;
    *head = tail;
}

void vol_lst_append(vol_lst **head, vol_lst *tail)
{
    while (*head != nullptr)
        head = &(*head)->next;
    *head = tail;
}

int ss_lst_count(const ss_lst *l)
{
    int n = 0;
    for (; l != nullptr; l = l->next)
        if (l->ss != nullptr) n++;
    return n;
}

errinfo *mmdb_not_in_mode(const char *op, int server_independent)
{
    return msg_create(MMDB_NOT_IN_MODE_MSG, MMDB_NOT_IN_MODE_CODE,
                      server_independent ? "%s is not available in server-independent mode."
                                         : "%s is not available in this mode.",
                      STX_KIND_TEXT, op);
}

// Both the code and the message number must match, so another error that shares only the code is
// not taken for a refusal.
int mmdb_is_not_in_mode(const errinfo *e)
{
    return e != nullptr && e->code == MMDB_NOT_IN_MODE_CODE && e->stx.msgnum == MMDB_NOT_IN_MODE_MSG;
}

int mmdb_on_appliance(const mif_t *m)
{
    return m != nullptr && m->clnt != nullptr && is_zq_connection(m->clnt);
}

// The pointer leads into m itself: it is not the caller's to free, and the next mmdb_set_err
// changes what it shows.
const errinfo *mmdb_err_of(const mif_t *m)
{
    return m->err.code != 0 ? &m->err : nullptr;
}

void mmdb_set_err(mif_t *m, const errinfo *e)
{
    // The old error is released and zeroed before e is copied, so e must not point to m->err
    // itself.
    msg_free(&m->err);
    memset(&m->err, 0, sizeof m->err);
    if (e != nullptr) err_dup2(e, &m->err);
}

/* The error of a call without reply becomes the thread's error. */
static void no_reply(mif_t *m)
{
    errinfo *e = mmdb_check_rpc_error(m->clnt);
    mmdb_set_err(m, e);
    err_free(e);
}

/*
** The wire lets any node go without a record: such nodes are dropped, so a
** list without records counts as empty and every caller's walk finds a
** record in each node.
*/
static ss_lst *take_ss_list(mif_t *m, ss_lst **place)
{
    // Clearing the place in the reply keeps the later __krzm_xdr_free from releasing the list that
    // is handed out.
    ss_lst *l = *place;
    *place = nullptr;
    for (ss_lst **link = &l; *link != nullptr;) {
        if ((*link)->ss != nullptr) {
            link = &(*link)->next;
            continue;
        }
        ss_lst *gone = *link;
        *link = gone->next;
        // ss_lst_free releases everything reachable through next, so the node is cut off first;
        // otherwise the rest of the list would go with it.
        gone->next = nullptr;
        ss_lst_free(gone);
    }
    if (m->convert_ix_names) {
        for (ss_lst *n = l; n != nullptr; n = n->next) {
            char *name = ix_ssid_to_name2(n->ss->ss_name);
            // A name without a conversion stays as it arrived.
            if (name == nullptr) continue;
            free(n->ss->ss_name);
            n->ss->ss_name = name;
        }
    }
    return l;
}

ss_lst *ss_rslt_to_sl(mif_t *m, ss_rslt *reply)
{
    if (reply == nullptr) {
        no_reply(m);
        return nullptr;
    }
    ss_lst *l = nullptr;
    // A failed reply whose error code is 0 clears the thread's error, so the caller sees null
    // without a reason.
    if (reply->status != MMDB_STATUS_OK)
        mmdb_set_err(m, reply->err.code != 0 ? &reply->err : nullptr);
    else
        l = take_ss_list(m, &reply->ss_list);
    __krzm_xdr_free(mmdbxdr::thunk<ss_rslt, xdr_ss_rslt>, reply);
    return l;
}

ss_lst *ssr_to_sl(mif_t *m, ssr_rslt *reply, int *more)
{
    if (more != nullptr) *more = 0;
    if (reply == nullptr) {
        no_reply(m);
        return nullptr;
    }
    ss_lst *l = nullptr;
    if (reply->status != MMDB_STATUS_OK) {
        if (Debug > 1 || (KpTrace & 0x2) != 0) debugprintf("In ssr_to_sl func: ssr->status != MMDB_OK\n");
        mmdb_set_err(m, reply->err.code != 0 ? &reply->err : nullptr);
    } else {
        l = take_ss_list(m, &reply->ss_list);
        // Values other than 1 and 2 become 0, so a paging caller does not go on because of an
        // unknown indicator.
        if (more != nullptr) *more = reply->more == 1 || reply->more == 2 ? reply->more : 0;
    }
    __krzm_xdr_free(mmdbxdr::thunk<ssr_rslt, xdr_ssr_rslt>, reply);
    return l;
}

ss_t *ss_lst_take_first(ss_lst *list)
{
    if (list == nullptr) return nullptr;
    ss_t *ss = list->ss;
    // The node lets go of the record before the list is freed, or the returned pointer would
    // dangle.
    list->ss = nullptr;
    ss_lst_free(list);
    return ss;
}

vol_t *vol_lst_take_first(vol_lst *list)
{
    if (list == nullptr) return nullptr;
    vol_t *v = list->vol;
    list->vol = nullptr;
    vol_lst_free(list);
    return v;
}

ss_t *ss_rslt_to_ss(mif_t *m, ss_rslt *reply)
{
    return ss_lst_take_first(ss_rslt_to_sl(m, reply));
}

vol_lst *vol_rslt_to_vl(mif_t *m, vol_rslt *reply)
{
    if (reply == nullptr) {
        no_reply(m);
        return nullptr;
    }
    vol_lst *l = nullptr;
    if (reply->status != MMDB_STATUS_OK) {
        mmdb_set_err(m, reply->err.code != 0 ? &reply->err : nullptr);
    } else {
        l = reply->vol_list;
        reply->vol_list = nullptr;
        // A list whose first node holds no volume counts as no result and is freed whole.
        if (l != nullptr && l->vol == nullptr) {
            vol_lst_free(l);
            l = nullptr;
        }
    }
    __krzm_xdr_free(mmdbxdr::thunk<vol_rslt, xdr_vol_rslt>, reply);
    return l;
}
