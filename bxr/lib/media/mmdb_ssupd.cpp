/*
** Save-set updates and deletions of the media-database client, alone or in
** batches, and the checkpoint-restart sequence checks.
*/
#include "bxr/lib/media/mmdb_ssupd.h"

#include "bxr/lib/bxr_i18n.h"
#include "bxr/lib/media/dedup_labels.h"
#include "bxr/lib/media/dedupss.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_si.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Matches on the last three digits of a code from 20000 to 29999, so with number 10 both 20010 and
// 23010 match, while 30010 and a null error do not. A null error being no match is what lets the
// batch callers test their result without a null check.
int is_rpc_number(const errinfo *e, int number)
{
    return e != nullptr && e->code >= 20000 && e->code <= 29999 && e->code % 1000 == number;
}

/* The refusal of a change the appliance connection would only pretend to make; null on other connections. */
errinfo *refuse_on_appliance(const char *op)
{
    // The appliance test comes again after krzm_mmdb_auth because the first look may precede
    // authentication. A connection that is neither server-independent nor on the appliance skips
    // the authentication here. When authentication fails the answer is null, and the caller's own
    // call then meets the failure.
    mif_t *m = get_mif_t_varp();
    if ((m->server_independent || mmdb_on_appliance(m)) && krzm_mmdb_auth(m) && mmdb_on_appliance(m))
        return mmdb_not_in_mode(op, 1);
    return nullptr;
}

// Prepends, so the list ends up in reverse order of the failures: records 2 and 3 failing leaves 3
// before 2. The error is copied into the node, and e still has to be freed by the caller.
void push_failure(ss_err_lst **out, const ssid_t *id, const errinfo *e)
{
    ss_err_lst *n = (ss_err_lst *)xcalloc(1, sizeof *n);
    n->sel_ssid = *id;
    err_dup2(e, &n->sel_err);
    n->next = *out;
    *out = n;
}

/*
** One batch call of the status-with-list shape; the retry-once rule sees
** only the thread's stored error, so a failed authentication is repeated
** and a failed call is not.
*/
template <typename F> errinfo *batch_call(ss_err_lst **out, F stub)
{
    // The stub's answer takes one of three ways: null is a transport failure, read from the client
    // handle; a status other than MMDB_STATUS_OK is the server's error for the whole batch; an OK
    // status may still carry refused records, which go to *out while null is returned.
    mif_t *m = get_mif_t_varp();
    for (;;) {
        errinfo *result = nullptr;
        if (krzm_mmdb_auth(m)) {
            ssid_rslt res;
            if (stub(m->clnt, &res) != nullptr) {
                if (res.status == MMDB_STATUS_OK) {
                    *out = res.failed;
                    // The list now belongs to the caller. Without this null the XDR free of the
                    // reply, a few lines down, would release the nodes *out points to.
                    res.failed = nullptr;
                } else {
                    // Copied because the error inside the reply is freed together with it.
                    result = err_dup(&res.err);
                }
                __krzm_xdr_free(mmdbxdr::thunk<ssid_rslt, xdr_ssid_rslt>, &res);
            } else {
                result = mmdb_check_rpc_error(m->clnt);
            }
        } else {
            result = mmdb_get_error();
        }
        // Decides on the connection's stored error and not on result, so result has to be freed
        // separately before another round.
        if (!mmdb_retry_once(m->retry_since, &m->reconnected, nullptr, mmdb_err_of(m))) return result;
        err_free(result);
    }
}

char *idtext(const ssid_t *id, char *buf)
{
    return kpui_to_string(id, buf, 1);
}

} // namespace

errinfo *update_ss(ss_t *ss)
{
    errinfo *e = refuse_on_appliance("update_ss");
    if (e != nullptr) return e;
    return mmdb_plain_status([&](CLIENT *c, errinfo *r) { return clntmmdb_update_ss6_6({ss}, c, r); });
}

errinfo *update_ss_lst_mmdb(ss_lst *list, ss_err_lst **failed)
{
    // Refused records are reported through this list alone, also when the call itself succeeds, so
    // a caller that passes no place for it is turned away before anything is sent.
    if (failed == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *failed = nullptr;
    errinfo *e = refuse_on_appliance("update_ss_lst_mmdb");
    if (e != nullptr) return e;
    e = batch_call(failed, [&](CLIENT *c, ssid_rslt *r) { return clntmmdb_update_ss_lst6_6({list}, c, r); });
    // Success leaves here too, as a null error matches no number. Past this line the server took
    // nothing over as a batch, and *failed is still the empty list set at the top.
    if (!is_rpc_number(e, 10)) return e;
    err_free(e);
    if (Debug > 0 || (KpTrace & 0x1) != 0) debugprintf("Falling back to non-batch RPC for ss list update\n");
    for (ss_lst *n = list; n != nullptr; n = n->next) {
        if (n->ss == nullptr) continue;
        // Each record goes through the full single update with its own error, so one refusal does
        // not keep the later records from being stored.
        errinfo *one = update_ss(n->ss);
        if (one == nullptr) continue;
        push_failure(failed, &n->ss->ss_ssid, one);
        err_free(one);
    }
    // Null even if every single update failed; a caller has to look at *failed to learn whether
    // all records were stored.
    return nullptr;
}

namespace
{

/* delete_ss6 of id with the record's word on the thread's connection; no retry. */
errinfo *delete_ss_rpc(const ssid_t *id, const ss_t *ss)
{
    // Expects ss to be the record fetched for id, since the request pairs the id with that
    // record's ss_word. The reply is itself an errinfo: code 0 means deleted, anything else is
    // copied out before the reply is freed.
    mif_t *m = get_mif_t_varp();
    if (!krzm_mmdb_auth(m)) return mmdb_get_error();
    errinfo *e = nullptr, reply;
    ssid_t sid = *id;
    if (clntmmdb_delete_ss6_6({&sid, ss->ss_word}, m->clnt, &reply) != nullptr) {
        if (reply.code != 0) e = err_dup(&reply);
        __krzm_xdr_free(mmdbxdr::thunk<errinfo, xdr_errinfo>, &reply);
    } else {
        e = mmdb_check_rpc_error(m->clnt);
    }
    return e;
}

// Only prints. The cause stays with the caller, which still returns it after this message.
void abort_dedup_deletion(const ss_t *ss, const errinfo *cause)
{
    char t[KPUI_STRING_SIZE];
    msg_print(0, 1000, MSG_DEST_STDERR, "Abort deletion of de-duplication save-set with save-set ID '%s'.\n",
              STX_KIND_TEXT, idtext(&ss->ss_ssid, t));
    if (cause != nullptr) err_print(cause);
    fflush(stderr);
}

} // namespace

errinfo *dedup_queue_labels(resdb *rdb, attrlist labels, const volid_t *volid)
{
    // On a failure the loop variable stays on the host that failed and becomes the end mark for
    // the withdrawal. With three hosts and the second failing, the first gets its labels taken
    // back out, and the second and third are left alone. When all succeed it has run to null and
    // nothing is withdrawn.
    errinfo *e = nullptr;
    attr *a = labels;
    for (; a != nullptr; a = a->next) {
        if (*a->name == '\0' || a->values == nullptr) continue;
        e = insert_new_labels(rdb, a->name, a->values);
        if (e != nullptr) break;
    }
    if (e != nullptr) dedup_withdraw_labels(rdb, labels, a, volid);
    return e;
}

void dedup_withdraw_labels(resdb *rdb, attrlist labels, const attr *until, const volid_t *volid)
{
    for (attr *a = labels; a != nullptr && a != until; a = a->next) {
        // Has to skip the same hosts as dedup_queue_labels does, or labels that were not queued
        // would be removed. A host that fails here is reported and the loop goes on, so the
        // remaining hosts still get theirs back out.
        if (*a->name == '\0' || a->values == nullptr) continue;
        errinfo *e = remove_new_labels(rdb, a->name, a->values);
        if (e == nullptr) continue;
        // Still queued for a backup the media database keeps: the node clean-up must not act on them.
        report_dedup_update_failure(volid, a->name, a->values);
        err_free(e);
    }
}

errinfo *delete_ss_common(const ssid_t *id, int dedup)
{
    errinfo *e = refuse_on_appliance(dedup ? "delete_ss_ex" : "delete_ss");
    if (e != nullptr) return e;
    // The record is needed on both paths: its ss_word goes into the deletion request, and
    // is_dedupss decides from it whether labels have to be handled at all.
    ss_t *ss = fetchss_id(id, 1);
    if (ss == nullptr) return mmdb_get_error();
    if (!dedup || !is_dedupss(ss)) {
        e = delete_ss_rpc(id, ss);
        ss_free(ss);
        return e;
    }
    resdb *rdb = nullptr;
    attrlist labels = nullptr;
    vallist hosts = nullptr;
    // From here each step runs only while e is null, so the first failure falls through to the
    // common handling below. The pointers it did not get to fill stay null, and the clean-up at
    // the end relies on that.
    e = get_tls_rdb(&rdb, get_mif_t_varp()->server);
    if (e == nullptr) e = get_dedup_cleanup_labels(rdb, ss, &labels);
    for (attr *a = labels; a != nullptr; a = a->next)
        if (*a->name != '\0') vallist_add(&hosts, a->name);
    if (e == nullptr) e = check_dedup_node(rdb, hosts);
    // Nothing has been queued or deleted at this point. If the labels are already known, each is
    // reported as needing manual work and the abort is printed; if the failure came before there
    // were labels, the error is only returned.
    if (e != nullptr) {
        if (labels != nullptr) {
            for (attr *a = labels; a != nullptr; a = a->next)
                report_dedup_update_failure(nullptr, a->name, a->values);
            abort_dedup_deletion(ss, e);
        }
    } else if (labels != nullptr) {
        char t[KPUI_STRING_SIZE];
        msg_print(86883, 1000, MSG_DEST_STDERR,
                  "Intend to delete de-duplication save-set with save-set ID '%s'.\n", STX_KIND_TEXT,
                  idtext(&ss->ss_ssid, t));
        report_dedup_deletion_intent(nullptr, labels);
        // Queued before the record goes: a deletion whose labels cannot be queued is not made.
        e = dedup_queue_labels(rdb, labels, nullptr);
        if (e == nullptr) {
            e = delete_ss_rpc(id, ss);
            // The record is still there, so its labels must not stay scheduled for deletion; null
            // as the end mark takes back those of every host.
            if (e != nullptr) dedup_withdraw_labels(rdb, labels, nullptr, nullptr);
        }
        if (e != nullptr) abort_dedup_deletion(ss, e);
    } else {
        // A de-duplication save set for which no labels were found has nothing to queue and is
        // deleted like a plain one.
        e = delete_ss_rpc(id, ss);
    }
    vallist_free(hosts);
    attrlist_free(labels);
    ss_free(ss);
    return e;
}

errinfo *delete_ss(const ssid_t *id)
{
    return delete_ss_common(id, 0);
}

errinfo *delete_ss_ex(const ssid_t *id)
{
    return delete_ss_common(id, 1);
}

errinfo *delete_ss_lst_mmdb(ssid_lst *list, ss_err_lst **failed)
{
    if (failed == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *failed = nullptr;
    errinfo *e = refuse_on_appliance("delete_ss_lst_mmdb");
    if (e != nullptr) return e;
    e = batch_call(failed, [&](CLIENT *c, ssid_rslt *r) { return clntmmdb_delete_ss_lst6_6({list}, c, r); });
    // Success and ordinary errors return here; only RPC numbers 9 and 10 go on to the one-by-one
    // deletion.
    if (!is_rpc_number(e, 9) && !is_rpc_number(e, 10)) return e;
    err_free(e);
    if (Debug > 0 || (KpTrace & 0x1) != 0)
        debugprintf("Falling back to non-batch RPC for ss list deletion\n");
    for (ssid_lst *n = list; n != nullptr; n = n->next) {
        // Going through delete_ss_ex fetches every save set again and queues its labels before its
        // record goes. An id that fails is noted in *failed and the others are still tried, so the
        // null returned at the end does not say that all were deleted.
        errinfo *one = delete_ss_ex(&n->sl_ssid);
        if (one == nullptr) continue;
        push_failure(failed, &n->sl_ssid, one);
        err_free(one);
    }
    return nullptr;
}

void report_dedup_deletion_intent(const volid_t *volid, attrlist labels)
{
    // Walks hosts and their labels, one message for each pair: two hosts with three labels each
    // print six. A host without labels prints nothing.
    char t[KPUI_STRING_SIZE];
    for (attr *a = labels; a != nullptr; a = a->next) {
        for (val *v = a->values; v != nullptr; v = v->next) {
            if (volid != nullptr)
                msg_print(
                    86869, 1000, MSG_DEST_STDERR,
                    "Intend to delete de-duplication backup %s at de-duplication server '%s' from volume ID "
                    "'%s'.\n",
                    STX_KIND_TEXT, v->text, STX_KIND_TEXT, a->name, STX_KIND_TEXT,
                    kpui_to_string(volid, t, 1));
            else
                msg_print(86870, 1000, MSG_DEST_STDERR,
                          "Intend to delete de-duplication backup %s at de-duplication server '%s'.\n",
                          STX_KIND_TEXT, v->text, STX_KIND_TEXT, a->name);
        }
    }
    fflush(stderr);
}

void report_dedup_update_failure(const volid_t *volid, const char *host, vallist labels)
{
    // One message for each label, since each has to be dealt with by hand. An empty list prints
    // nothing, and a null host is shown as empty text.
    char t[KPUI_STRING_SIZE];
    for (val *v = labels; v != nullptr; v = v->next) {
        if (volid != nullptr)
            msg_print(
                86871, 55000, MSG_DEST_STDERR,
                "Unable to update de-duplication backup %s at de-duplication server '%s' from volume ID "
                "'%s' (need manual intervention).\n",
                STX_KIND_TEXT, v->text, STX_KIND_TEXT, host != nullptr ? host : "", STX_KIND_TEXT,
                kpui_to_string(volid, t, 1));
        else
            msg_print(86872, 55000, MSG_DEST_STDERR,
                      "Unable to update de-duplication backup %s at de-duplication server '%s' (need manual "
                      "intervention).\n",
                      STX_KIND_TEXT, v->text, STX_KIND_TEXT, host != nullptr ? host : "");
    }
    fflush(stderr);
}

errinfo *move_sst(ss_t *ss)
{
    mif_t *m = get_mif_t_varp();
    // All three conditions have to hold, tested in this order so that the appliance is looked for
    // only after authentication. A connection that fails to authenticate gets the same not-in-mode
    // answer as an ordinary one.
    if (m->server_independent && krzm_mmdb_auth(m) && mmdb_on_appliance(m)) return si_move_sst(m, ss);
    return mmdb_not_in_mode("move_sst", 0);
}

errinfo *recall_sst(ss_t *ss)
{
    mif_t *m = get_mif_t_varp();
    if (m->server_independent && krzm_mmdb_auth(m) && mmdb_on_appliance(m)) return si_recall_sst(m, ss);
    return mmdb_not_in_mode("recall_sst", 0);
}

/* ---- checkpoint-restart sequences ---- */

namespace
{

// The code is the caller's choice, as the same missing attribute counts as 85002 while a list is
// validated and as 85004 while the first fragment is looked up.
errinfo *undefined_attr(const char *name, const ss_t *ss, int code)
{
    char t[KPUI_STRING_SIZE];
    return msg_create(86878, code, "Attribute '%s' in save-set '%s' is undefined.", STX_KIND_TEXT,
                      do_lookup_i18n_rname(name), STX_KIND_TEXT, idtext(&ss->ss_ssid, t));
}

/* Removes a corrupt fragment: its index entries first, then the save set. */
errinfo *delete_fragment(const ss_t *ss)
{
    mif_t *m = get_mif_t_varp();
    CLIENT *ic = nullptr;
    errinfo *e = index_connect(m->server, &ic, 3);
    // A failure at the index leaves the save set in place, so validate_cr_sequence can report it
    // as not deleted.
    if (e == nullptr) {
        e = index_delete_savetime(ic, ss->ss_host, 1, 3, ss->ss_time);
        // Carries the deletion's error across the closing of the index connection, which has to
        // happen on success and failure alike.
        errinfo *saved = e != nullptr ? err_save(e) : nullptr;
        clnt_destroy_with_auth(&ic);
        e = saved != nullptr ? err_restore(saved) : nullptr;
    }
    if (e == nullptr) e = delete_ss(&ss->ss_ssid);
    return e;
}

} // namespace

errinfo *validate_cr_sequence(ss_lst *list)
{
    if (list == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    const char *seqid = nullptr;
    // n counts the fragments that still hold their place, so the next one must have checkpoint_seq
    // n + 1. In a sequence 1, 2, 3 where 2 is corrupt and gets deleted, n stays 1 and fragment 3
    // ends the check as "missing fragment 2". If 3 is the corrupt one it is deleted, the loop ends
    // and the sequence counts as restartable.
    int n = 0;
    time64_t prev = 0;
    // Holds the latest failure to delete a corrupt fragment while the check goes on. A later error
    // that stops the check replaces it, and otherwise it is the result.
    errinfo *pending = nullptr;
    for (ss_lst *node = list; node != nullptr; node = node->next) {
        const ss_t *ss = node->ss;
        errinfo *stop = nullptr;
        if (ss == nullptr) {
            stop =
                msg_create(86880, 85002,
                           "Unable to do sanity checks on the checkpoint restart sequence: the save-set list "
                           "is malformed.");
        } else if (ss->ss_time <= prev) {
            stop = msg_create(74256, 85002, "Saveset list not sorted by savetime.");
        } else {
            const char *cid = attrlist_getvalue(ss->ss_al, "*checkpoint_id");
            const char *seq = attrlist_getvalue(ss->ss_al, "*checkpoint_seq");
            if (cid == nullptr)
                stop = undefined_attr("*checkpoint_id", ss, 85002);
            else if (seqid != nullptr && strcmp(cid, seqid) != 0)
                stop = msg_create(101966, 85002, "Saveset list contains multiple checkpoint ids: %s, %s.",
                                  STX_KIND_TEXT, seqid, STX_KIND_TEXT, cid);
            else if (seq == nullptr)
                stop = undefined_attr("*checkpoint_seq", ss, 85002);
            else if (strtol(seq, nullptr, 10) != n + 1)
                stop = msg_create(101967, 85002, "Checkpoint restart sequence '%s' is missing fragment '%d'.",
                                  STX_KIND_TEXT, cid, STX_KIND_INT, std::to_string(n + 1).c_str());
            // Borrowed from the list's attributes, so it is good only while the list is. It is set
            // before any later message needs it, because a fragment without the id stops the
            // check.
            if (seqid == nullptr) seqid = cid;
        }
        if (stop != nullptr) {
            err_free(pending);
            return stop;
        }
        prev = ss->ss_time;
        // A sound fragment has both flags set and bit 0x1000 clear; anything else is treated as
        // corrupt and deleted from the database. The node stays in the caller's list even then.
        if ((ss->ss_flags & (SSF_CHECKPOINT | SSF_ENDED)) == (SSF_CHECKPOINT | SSF_ENDED) &&
            (ss->ss_flags & 0x1000u) == 0) {
            n++;
            continue;
        }
        errinfo *e = delete_fragment(ss);
        if (e == nullptr) {
            // With the first fragment gone there is nothing left to restart from, whatever follows
            // in the list.
            if (n == 0) {
                err_free(pending);
                return msg_create(82437, 85002,
                                  "Checkpoint restart sequence '%s' is corrupt and no longer restartable.",
                                  STX_KIND_TEXT, seqid);
            }
            continue;
        }
        char t[KPUI_STRING_SIZE], when[64];
        errinfo *w =
            msg_create(82436, 85002,
                       "Unable to delete saveset '%s' (savetime=%s) from corrupt checkpoint restart "
                       "sequence '%s': %s",
                       STX_KIND_TEXT, idtext(&ss->ss_ssid, t), STX_KIND_TEXT,
                       prntime(when, sizeof when, ss->ss_time), STX_KIND_TEXT, seqid, STX_KIND_ERRINFO, e);
        err_free(e);
        err_free(pending);
        pending = w;
        // The fragment could not be removed and so keeps its number; without this step the next
        // one would be reported as missing.
        n++;
    }
    return pending;
}

errinfo *get_cr_sequence(const char *client, const char *id, ss_lst **out, ss_t **newest)
{
    if (client == nullptr || id == nullptr || out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    if (newest != nullptr) *newest = nullptr;
    char *end = nullptr;
    // strtoll reports an overflow only through errno, so an old value has to be cleared first. The
    // id must be a whole decimal number, as it is passed to the fetch as a time besides being the
    // attribute to match: "12x" and empty text give EINVAL.
    errno = 0;
    long long t = strtoll(id, &end, 10);
    if (errno != 0) return err_set(ERR_TYPE_SYSTEM, errno);
    if (end == id || *end != '\0') return err_set(ERR_TYPE_SYSTEM, EINVAL);
    attrlist a = nullptr;
    attrlist_set(&a, "*checkpoint_id", id);
    ss_lst *l = fetchss_name_attr(1, client, nullptr, (time64_t)t, 0, a, 1);
    attrlist_free(a);
    // When nothing was found and no error is stored, both the result and *out are null;
    // get_first_cr_ss tests for exactly that pair.
    if (l == nullptr) return mmdb_get_error();
    std::vector<ss_lst *> nodes;
    for (ss_lst *p = l; p != nullptr; p = p->next)
        nodes.push_back(p);
    // Sorts pointers to the nodes and then relinks them, so no record is copied. The last link has
    // to be cut afterwards, as the node now at the end may still point into the old order.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](ss_lst *x, ss_lst *y) { return mdb_cmp_sl_time_asc(x, y) < 0; });
    ss_lst **link = &l;
    for (ss_lst *p : nodes) {
        *link = p;
        link = &p->next;
    }
    *link = nullptr;
    *out = l;
    // Points into the list in *out, so it must not be freed on its own and ends with the list.
    // There is at least one node here, since an empty fetch returned earlier.
    if (newest != nullptr) *newest = nodes.back()->ss;
    return nullptr;
}

errinfo *get_first_cr_ss(const ss_t *ss, ss_t **first)
{
    if (ss == nullptr)
        return msg_create(86876, 85004,
                          "Unable to determine the first partial save-set: the save-set is missing.");
    char t[KPUI_STRING_SIZE];
    // *first has to come in as null, because leaving it untouched is how the function says that ss
    // is itself the first fragment.
    if (first == nullptr || *first != nullptr)
        return msg_create(
            86877, 85004,
            "Unable to determine the first partial save-set for '%s': the first partial save-set "
            "pointer is missing.",
            STX_KIND_TEXT, idtext(&ss->ss_ssid, t));
    const char *seq = attrlist_getvalue(ss->ss_al, "*checkpoint_seq");
    if (seq == nullptr) return undefined_attr("*checkpoint_seq", ss, 85004);
    if (strcmp(seq, "1") == 0) return nullptr;
    const char *cid = attrlist_getvalue(ss->ss_al, "*checkpoint_id");
    if (cid == nullptr || *cid == '\0')
        return msg_create(86879, 85000,
                          "Checkpoint restart enabled save-set '%s' does not have checkpoint ID.",
                          STX_KIND_TEXT, idtext(&ss->ss_ssid, t));
    ss_lst *l = nullptr;
    errinfo *e = get_cr_sequence(ss->ss_host, cid, &l, nullptr);
    if (e == nullptr && l == nullptr) {
        // An empty out place would tell the caller this later fragment is the first.
        return msg_create(0, 85004,
                          "Checkpoint restart sequence '%s' of save-set '%s' is not in media database.",
                          STX_KIND_TEXT, cid, STX_KIND_TEXT, idtext(&ss->ss_ssid, t));
    }
    if (l != nullptr) {
        // get_cr_sequence returns the oldest fragment first, so the head of the list is the one
        // wanted.
        if (e == nullptr)
            *first = ss_lst_take_first(l);
        else
            ss_lst_free(l);
    }
    return e;
}

errinfo *ss_checkpoint_restartable(const ss_t *ss, ss_lst *list)
{
    if (ss == nullptr || list == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    char t[KPUI_STRING_SIZE];
    if ((ss->ss_flags & SSF_CHECKPOINT) == 0)
        return msg_create(86890, 85002, "Save-set ID '%s' is not checkpoint enabled.", STX_KIND_TEXT,
                          idtext(&ss->ss_ssid, t));
    if ((ss->ss_flags & SSF_INCOMPLETE) == 0)
        return msg_create(101971, 85000,
                          "Save-set ID '%s' is not incomplete. It may be finished or corrupted and cannot be "
                          "restarted.",
                          STX_KIND_TEXT, idtext(&ss->ss_ssid, t));
    // Not a mere check: corrupt fragments are deleted from the database on the way. It comes after
    // the flag tests so that a save set which cannot be restarted anyway leaves the sequence
    // untouched.
    errinfo *e = validate_cr_sequence(list);
    if (e != nullptr) return e;
    // The validation has shown that all entries share one id, so the first entry speaks for the
    // whole list.
    const char *cid = list->ss != nullptr ? attrlist_getvalue(list->ss->ss_al, "*checkpoint_id") : nullptr;
    if (cid == nullptr) return msg_create(77694, 85002, "Non checkpoint restart saveset list.");
    const char *own = attrlist_getvalue(ss->ss_al, "*checkpoint_id");
    if (own == nullptr || strcmp(own, cid) != 0)
        return msg_create(101970, 85004, "Save-set ID '%s' is not part of checkpoint restart sequence '%s'.",
                          STX_KIND_TEXT, idtext(&ss->ss_ssid, t), STX_KIND_TEXT, cid);
    return nullptr;
}
