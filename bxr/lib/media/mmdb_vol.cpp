/*
** Volume queries and updates of the media-database client over the
** thread's connection.
*/
#include "bxr/lib/media/mmdb_vol.h"

#include "bxr/lib/media/dedup_labels.h"
#include "bxr/lib/media/dedupss.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/mmdb_ssupd.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/rm/rmconn.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

// The request structures hold plain char pointers while the query functions take const text.
char *mut(const char *s)
{
    return const_cast<char *>(s);
}

// The last three digits of a code from 20000 to 29999 are compared: 21010 is number 10, 30010 is
// not. A null error matches nothing, so a successful call never leads into a fall-back.
int is_rpc_number(const errinfo *e, int number)
{
    return e != nullptr && e->code >= 20000 && e->code <= 29999 && e->code % 1000 == number;
}

// buf needs KPUI_STRING_SIZE bytes and is filled as well as returned; get_volume ignores the
// result and goes on with its buffer.
char *idtext(const volid_t *id, char *buf)
{
    return kpui_to_string(id, buf, 1);
}

// Stands in for a null or empty name, as these texts go straight into %s formats.
const char *shown(const char *s)
{
    return s != nullptr && *s != '\0' ? s : "?";
}

/* A "Media" event of the volume updates, reported to the resource manager with class 6. */
void report_media_event(errinfo *e)
{
    // Takes e over and frees it, so a message can be created right in the call. Null is ignored.
    if (e == nullptr) return;
    bxrrm_report_event(&e->stx, 6, "Media");
    err_free(e);
}

errinfo *refuse_on_appliance(const char *op)
{
    // Authenticates only when the connection is server-independent or already on the appliance,
    // and asks again afterwards because the answer may have changed. A failed authentication gives
    // null here and shows up in the caller's own call.
    mif_t *m = get_mif_t_varp();
    if ((m->server_independent || mmdb_on_appliance(m)) && krzm_mmdb_auth(m) && mmdb_on_appliance(m))
        return mmdb_not_in_mode(op, 1);
    return nullptr;
}

vol_lst *volr_to_vl(mif_t *m, volr_rslt *reply, int32_t *more)
{
    // A null reply means the call itself failed. As the function can only return a list, every
    // error goes into the connection's stored error, where mmdb_get_error finds it.
    if (reply == nullptr) {
        errinfo *e = mmdb_check_rpc_error(m->clnt);
        mmdb_set_err(m, e);
        err_free(e);
        return nullptr;
    }
    vol_lst *l = nullptr;
    if (reply->status != MMDB_STATUS_OK) {
        // A refusal without an error code stores null, so the caller sees an empty result with no
        // error.
        mmdb_set_err(m, reply->err.code != 0 ? &reply->err : nullptr);
    } else {
        l = reply->vol_list;
        // Detaches the list from the reply so that the XDR free below does not take it along.
        reply->vol_list = nullptr;
        if (more != nullptr) *more = reply->more;
        // A list whose first node has no volume counts as empty; callers can then take a non-null
        // list to start with a volume.
        if (l != nullptr && l->vol == nullptr) {
            vol_lst_free(l);
            l = nullptr;
        }
    }
    __krzm_xdr_free(mmdbxdr::thunk<volr_rslt, xdr_volr_rslt>, reply);
    return l;
}

// Gives vol_free the void pointer signature that the free_rec member of a cache entry needs.
void cache_free_vol(void *p)
{
    vol_free((vol_t *)p);
}

void set_text(char **dst, const char *src)
{
    // The old text goes before the new one is copied, so src must not be the text *dst already
    // holds. For do_update_vol_op this means that source and destination have to be separate
    // records. A null src clears the text.
    free(*dst);
    *dst = src != nullptr ? xstrdup(src) : nullptr;
}

} // namespace

vol_t *new_volume(const volid_t *id)
{
    volid_t vid = id != nullptr ? *id : Zero_kpui;
    return vol_lst_take_first(mmdb_record_reply<vol_lst>([&](mif_t *m) {
        vol_rslt res;
        return vol_rslt_to_vl(m, clntmmdb_new_volume6_6({&vid}, m->clnt, &res));
    }));
}

errinfo *new_volume_with_retry(const volid_t *id, vol_t **out, int limit)
{
    if (id == nullptr)
        return msg_create(86894, 85002,
                          "Unable to create a new volume in the media database: the volume ID is missing.");
    if (out == nullptr)
        return msg_create(86895, 85002,
                          "Unable to create a new volume in the media database: the new volume pointer is "
                          "missing.");
    for (;;) {
        *out = new_volume(id);
        // The stored error is asked for only when no volume came back, so an error left from
        // earlier cannot spoil a success.
        errinfo *e = *out == nullptr ? mmdb_get_error() : nullptr;
        if (!mmdb_retry_timed(nullptr, *out != nullptr ? nullptr : e, limit)) {
            if (*out != nullptr) return nullptr;
            // When neither a volume nor an error came back, the message below is built, so a null
            // result from this function goes with a volume in *out.
            if (e != nullptr) return e;
            char t[KPUI_STRING_SIZE];
            return msg_create(65383, 85005, "Unable to create new volume %s in media db", STX_KIND_TEXT,
                              idtext(id, t));
        }
        err_free(e);
    }
}

errinfo *update_volume(vol_t *v)
{
    errinfo *e = refuse_on_appliance("update_volume");
    if (e != nullptr) return e;
    return mmdb_plain_status([&](CLIENT *c, errinfo *r) { return clntmmdb_update_volume6_6({v}, c, r); });
}

int is_valid_update_vol_opcode(uint32_t code)
{
    return code <= 9;
}

// Changes dst in memory only; update_vol_op_local stores it afterwards. An unknown code leaves dst
// as it was and returns 85001.
errinfo *do_update_vol_op(uint32_t code, const vol_t *src, vol_t *dst)
{
    if (src == nullptr || dst == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    switch (code) {
    case VOL_OP_NONE:
        break;
    case VOL_OP_USECOUNT:
        // Counts up from the value in dst and takes nothing from src, so dst has to be the current
        // record.
        dst->v_usecount++;
        break;
    case VOL_OP_FLAGS_AMOUNT:
        dst->v_flags = src->v_flags;
        dst->v_amount2 = src->v_amount2;
        dst->v_count1 = src->v_count1;
        dst->v_count2 = src->v_count2;
        dst->v_lasttime = src->v_lasttime;
        break;
    case VOL_OP_MARK_FULL:
        // Flags of both records are kept, except that 0x2 is dropped from either side and VF_FULL
        // is set. The amount only grows: 500 in dst and 300 in src leaves 500, while 700 in src
        // replaces it. The time is taken from the local clock and not from src.
        dst->v_flags = ((src->v_flags | dst->v_flags) & ~0x2u) | VF_FULL;
        if (src->v_amount2 > dst->v_amount2) dst->v_amount2 = src->v_amount2;
        dst->v_count1 = src->v_count1;
        dst->v_count2 = src->v_count2;
        dst->v_lasttime = kp_time(nullptr);
        break;
    case VOL_OP_TOUCH:
        dst->v_lasttime = kp_time(nullptr);
        break;
    case VOL_OP_LOCATION_FLAGS:
        set_text(&dst->v_location, src->v_location);
        dst->v_locflags = src->v_locflags;
        break;
    case VOL_OP_TEXT6:
        set_text(&dst->v_text6, src->v_text6);
        break;
    case VOL_OP_LOCATION:
        set_text(&dst->v_location, src->v_location);
        break;
    case VOL_OP_LOCFLAGS:
        dst->v_locflags = src->v_locflags;
        break;
    case VOL_OP_LOCATION_ALL:
        set_text(&dst->v_location, src->v_location);
        dst->v_locflags = src->v_locflags;
        dst->v_flags = src->v_flags;
        dst->v_amount2 = src->v_amount2;
        dst->v_count1 = src->v_count1;
        dst->v_count2 = src->v_count2;
        dst->v_lasttime = src->v_lasttime;
        break;
    case VOL_OP_ADD_AMOUNT:
        dst->v_flags = src->v_flags;
        // The one case that adds the amount: 500 in dst and 300 in src gives 800. The counts next
        // to it are replaced, not added.
        dst->v_amount2 += src->v_amount2;
        dst->v_count1 = src->v_count1;
        dst->v_count2 = src->v_count2;
        dst->v_lasttime = src->v_lasttime;
        break;
    default:
        return msg_create(4152, 85001, "Invalid volume update opcode:%d", STX_KIND_INT,
                          std::to_string(code).c_str());
    }
    return nullptr;
}

errinfo *update_vol_op(vol_t *v, uint32_t code, bool_t flag, int limit)
{
    // Checked first because the label below already reads the volume's name and id.
    if (v == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    errinfo *e = refuse_on_appliance("update_vol_op");
    if (e != nullptr) return e;
    char t[KPUI_STRING_SIZE], label[MMDB_LABEL_MAX + 1];
    snprintf(label, sizeof label, "update_vol_op %s %s", shown(v->v_name), idtext(&v->v_volid, t));
    for (int attempt = 1;; attempt++) {
        // Only the second attempt sends the event, so an update that is retried many times is
        // announced once.
        if (attempt == 2)
            report_media_event(
                msg_create(4150, 0, "Retrying update for volume %s", STX_KIND_TEXT, shown(v->v_name)));
        e = mmdb_plain_status([&](CLIENT *c, errinfo *r) {
            return clntmmdb_update_vol_op_6({v, code, flag}, c, r);
        });
        if (!mmdb_retry_timed(label, e, limit)) break;
        err_free(e);
    }
    // Any outcome but RPC number 10 is final, success included. Otherwise the operation is carried
    // out on this side by fetching, changing and storing the record; flag belongs to the server
    // call and is not used there.
    if (!is_rpc_number(e, 10)) return e;
    err_free(e);
    return update_vol_op_local(code, v, limit);
}

errinfo *update_vol_op_local(uint32_t code, const vol_t *v, int limit)
{
    if (v == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    char t[KPUI_STRING_SIZE], label[MMDB_LABEL_MAX + 1];
    // Also fills t, which the not-found message in the loop prints.
    snprintf(label, sizeof label, "volume update for volid:%s", idtext(&v->v_volid, t));
    for (;;) {
        errinfo *e;
        // Fetched anew in each round, so the operation is applied to the record as it stands now
        // and not on top of the copy changed in a failed round. That matters for the operations
        // that add to a value.
        vol_t *cur = fetchvol_id(&v->v_volid, 1);
        if (cur != nullptr) {
            e = do_update_vol_op(code, v, cur);
            if (e == nullptr) e = update_volume(cur);
            vol_free(cur);
        } else {
            e = mmdb_get_error();
            // The fetch ended without record and without error, so the volume does not exist. An
            // error is made for it, as a null result would tell the caller that the update was
            // stored.
            if (e == nullptr)
                e = msg_create(86898, 85005, "Volume ID '%s' is not in media database.", STX_KIND_TEXT, t);
        }
        if (!mmdb_retry_timed(label, e, limit)) return e;
        err_free(e);
    }
}

errinfo *update_volumes_op(vol_lst *vols, uint32_t code, bool_t flag, int limit, volid_list **failed)
{
    errinfo *e = refuse_on_appliance("update_volumes_op");
    if (e != nullptr) return e;
    mif_t *m = get_mif_t_varp();
    for (int attempt = 1;; attempt++) {
        if (attempt == 2) report_media_event(msg_create(4151, 0, "Retrying update for volumes"));
        e = nullptr;
        if (!krzm_mmdb_auth(m)) {
            e = mmdb_get_error();
        } else {
            volf_rslt res;
            if (clntmmdb_update_volumes_op_6({vols, code, flag}, m->clnt, &res) != nullptr) {
                if (res.status != MMDB_STATUS_OK) {
                    e = err_dup(&res.err);
                    if (failed != nullptr) {
                        // The previous list is released before it is replaced, by an earlier round
                        // or by the caller, so *failed has to be null or a valid list on entry.
                        // Without a place for it the server's list is freed with the reply.
                        volid_list_free(*failed);
                        *failed = res.failed;
                        res.failed = nullptr;
                    }
                }
                __krzm_xdr_free(mmdbxdr::thunk<volf_rslt, xdr_volf_rslt>, &res);
            } else {
                e = mmdb_check_rpc_error(m->clnt);
            }
        }
        // The reconnect rule is asked first, and the time limit only if that one declines. Either
        // way e belongs to the finished round and is freed before the next.
        if (mmdb_retry_once(m->retry_since, &m->reconnected, nullptr, e) ||
            mmdb_retry_timed("update_volumes_op", e, limit)) {
            err_free(e);
            continue;
        }
        break;
    }
    if (!is_rpc_number(e, 10)) return e;
    err_free(e);
    // The single updates need a list to walk, a place for the failed ids and an opcode from 0 to
    // 9.
    if (vols == nullptr || failed == nullptr || !is_valid_update_vol_opcode(code))
        return msg_create(4153, 85001, "Update volumes code error, invalid parameter\n");
    // Starts the list over, so that it holds just the volumes that fail one by one below.
    volid_list_free(*failed);
    *failed = nullptr;
    errinfo *first = nullptr;
    for (vol_lst *n = vols; n != nullptr; n = n->next) {
        if (n->vol == nullptr) continue;
        errinfo *one = update_vol_op_local(code, n->vol, limit);
        if (one == nullptr) continue;
        volid_list *f = (volid_list *)xcalloc(1, sizeof *f);
        f->vl_volid = n->vol->v_volid;
        f->next = *failed;
        *failed = f;
        // The first error is kept for the result and later ones are dropped, while every failed id
        // is recorded. With the second and third of three volumes failing, *failed lists the third
        // before the second and the second's error is returned. Unlike update_ss_lst_mmdb, null
        // here means that no volume failed.
        if (first == nullptr)
            first = err_save(one);
        else
            err_free(one);
    }
    return first != nullptr ? err_restore(first) : nullptr;
}

/* ---- queries ---- */

vol_lst *select_vol(select_vol_info *info, bool_t flag, int32_t *more)
{
    mif_t *m = get_mif_t_varp();
    if (more == nullptr) {
        // The function has no error result, so a bad argument is stored on the connection like a
        // failed query. mmdb_set_err does not take e over, hence the free.
        errinfo *e = err_set(ERR_TYPE_SYSTEM, EINVAL);
        mmdb_set_err(m, e);
        err_free(e);
        return nullptr;
    }
    *more = 0;
    return mmdb_record_reply<vol_lst>([&](mif_t *mm) {
        volr_rslt res;
        return volr_to_vl(mm, clntmmdb_select_vol6_6({info, flag}, mm->clnt, &res), more);
    });
}

vol_lst *fetchvol_ids(const volid_t *id, bool_t flag)
{
    // A null id is sent as Zero_kpui. The local copy also gives the request a pointer that is not
    // const.
    volid_t vid = id != nullptr ? *id : Zero_kpui;
    return mmdb_record_reply<vol_lst>([&](mif_t *m) {
        vol_rslt res;
        return vol_rslt_to_vl(m, clntmmdb_fetchvol_id6_6({&vid, flag}, m->clnt, &res));
    });
}

vol_t *fetchvol_id(const volid_t *id, bool_t flag)
{
    return vol_lst_take_first(fetchvol_ids(id, flag));
}

vol_lst *fetchvol_family(const char *text1, const char *text2, uint32_t word1, uint32_t word2, bool_t flag)
{
    return mmdb_record_reply<vol_lst>([&](mif_t *m) {
        vol_rslt res;
        return vol_rslt_to_vl(
            m, clntmmdb_fetchvol_family6_6({mut(text1), mut(text2), word1, word2, flag}, m->clnt, &res));
    });
}

vol_lst *fetchvol_pool(const char *pool, uint32_t word1, uint32_t word2, bool_t flag)
{
    return mmdb_record_reply<vol_lst>([&](mif_t *m) {
        vol_rslt res;
        return vol_rslt_to_vl(m, clntmmdb_fetchvol_pool6_6({mut(pool), word1, word2, flag}, m->clnt, &res));
    });
}

vol_lst *fetchvol_name(const char *name, bool_t flag)
{
    return mmdb_record_reply<vol_lst>([&](mif_t *m) {
        vol_rslt res;
        return vol_rslt_to_vl(m, clntmmdb_fetchvol_name6_6({mut(name), flag}, m->clnt, &res));
    });
}

vol_lst *fetchvol_barcode(const char *barcode, bool_t flag)
{
    return mmdb_record_reply<vol_lst>([&](mif_t *m) {
        vol_rslt res;
        return vol_rslt_to_vl(m, clntmmdb_fetchvol_barcode6_6({mut(barcode), flag}, m->clnt, &res));
    });
}

vol_lst *fetchvol_location(const char *location, bool_t flag)
{
    return mmdb_record_reply<vol_lst>([&](mif_t *m) {
        vol_rslt res;
        // The request carries a range, sent as zeros here because the function takes none from its
        // callers.
        mmdb_range zero = {0, 0, 0};
        return vol_rslt_to_vl(m, clntmmdb_fetchvol_location6_6({mut(location), zero, flag}, m->clnt, &res));
    });
}

errinfo *get_volume(const volid_t *id, vol_t **out, bool_t flag, int limit)
{
    if (id == nullptr)
        return msg_create(86896, 85002, "Unable to get volume by volume ID: the volume ID is missing.");
    if (out == nullptr)
        return msg_create(86897, 85002, "Unable to get volume by volume ID: the volume pointer is missing.");
    char t[KPUI_STRING_SIZE], label[MMDB_LABEL_MAX + 1];
    // Written once before the call, as the label and both message lambdas use this text. They hold
    // it by reference, which works because mmdb_timed_get runs them before returning.
    idtext(id, t);
    snprintf(label, sizeof label, "get_volume %s", t);
    *out = nullptr;
    // The first lambda does the fetch and tells whether it gave a volume, the second makes the
    // error for a volume that does not exist, and the third wraps a query error in a text with the
    // id while keeping its code.
    return mmdb_timed_get(
        label, limit, 5, [&] { return (*out = fetchvol_id(id, flag)) != nullptr; },
        [&] {
            return msg_create(86898, 85005, "Volume ID '%s' is not in media database.", STX_KIND_TEXT, t);
        },
        [&](errinfo *e) {
            return msg_create(145348, e->code, "Unable to query volume %s: %s", STX_KIND_TEXT, t,
                              STX_KIND_ERRINFO, e);
        });
}

errinfo *get_volumes_byname(const char *name, vol_lst **out, bool_t flag, int limit)
{
    if (name == nullptr)
        return msg_create(86899, 85002, "Unable to get volumes by volume name: the volume name is missing.");
    if (out == nullptr)
        return msg_create(86900, 85002,
                          "Unable to get volumes by volume name: the volume list pointer is missing.");
    char label[MMDB_LABEL_MAX + 1];
    // A long name is cut in the label only; the query and the messages use it whole.
    snprintf(label, sizeof label, "get_volumes_byname %s", name);
    *out = nullptr;
    return mmdb_timed_get(
        label, limit, 5, [&] { return (*out = fetchvol_name(name, flag)) != nullptr; },
        [&] {
            return msg_create(86901, 85005, "Volume '%s' is not in media database.", STX_KIND_TEXT, name);
        },
        [&](errinfo *e) {
            return msg_create(145349, e->code, "Unable to query volume '%s': %s", STX_KIND_TEXT, name,
                              STX_KIND_ERRINFO, e);
        });
}

errinfo *get_volume_byname(const char *name, vol_t **out, bool_t flag, int limit)
{
    if (name == nullptr)
        return msg_create(86902, 85002, "Unable to get volume by volume name: the volume name is missing.");
    if (out == nullptr)
        return msg_create(86903, 85002,
                          "Unable to get volume by volume name: the volume pointer is missing.");
    *out = nullptr;
    vol_lst *l = nullptr;
    errinfo *e = get_volumes_byname(name, &l, flag, limit);
    if (e != nullptr) return e;
    // Guards the head of the list before it is handed out, so success comes with a volume in *out.
    if (l == nullptr || l->vol == nullptr) {
        vol_lst_free(l);
        return msg_create(4149, 81001, "volume %s query returned list without volumes\n", STX_KIND_TEXT,
                          shown(name));
    }
    // Several volumes of that name are not an error: a message advises using the id, and the first
    // one is returned all the same.
    if (l->next != nullptr && l->next->vol != nullptr)
        msg_print(4148, 81002, MSG_DEST_STDERR,
                  "Duplicate entries found for volume %s, specify volume by volume id\n", STX_KIND_TEXT,
                  shown(name));
    *out = vol_lst_take_first(l);
    return nullptr;
}

/* ---- deletion ---- */

namespace
{
/* 1 when a save set on v holds de-duplication backups; a failing fetch is the error. */
errinfo *holds_dedup(const vol_t *v, int *found)
{
    *found = 0;
    // Volumes without save sets need no query and are deleted the plain way.
    if (v->v_ssids.ssids_t_len == 0) return nullptr;
    ss_lst *l = fetchss_ids(v->v_ssids.ssids_t_len, v->v_ssids.ssids_t_val, 1);
    // Without the save sets it is unknown whether labels have to be queued, so
    // delete_volume_common gives up the deletion on this error.
    if (l == nullptr) return mmdb_get_error();
    for (ss_lst *n = l; n != nullptr; n = n->next)
        if (is_dedupss(n->ss)) *found = 1;
    ss_lst_free(l);
    return nullptr;
}

/* Media types whose mirror volumes hold no labels of their own. */
int is_mirror_mtype(const char *mtype)
{
    // Compared without regard to case. The type alone does not decide: delete_dedup_volume also
    // asks is_mirror_volume about the name before it skips the queueing.
    static const char *const types[] = {"adv_file",      "Dovrel", "Nimbrel",
                                        "ZQ Cloud Tier", "objstr", "ambrisol"};
    if (mtype == nullptr) return 0;
    for (const char *t : types)
        if (strcasecmp(mtype, t) == 0) return 1;
    return 0;
}

errinfo *delete_volume_rpc(const volid_t *id, const vol_t *v)
{
    // Needs the record fetched for id, as its v_word goes along with the request. A reply with
    // code 0 is success; another one is copied before the reply is freed.
    mif_t *m = get_mif_t_varp();
    if (!krzm_mmdb_auth(m)) return mmdb_get_error();
    errinfo *e = nullptr, reply;
    volid_t vid = *id;
    if (clntmmdb_delete_volume6_6({&vid, v->v_word}, m->clnt, &reply) != nullptr) {
        if (reply.code != 0) e = err_dup(&reply);
        __krzm_xdr_free(mmdbxdr::thunk<errinfo, xdr_errinfo>, &reply);
    } else {
        e = mmdb_check_rpc_error(m->clnt);
    }
    return e;
}

/* The deletion of v with its save sets' clean-up labels queued first. */
errinfo *delete_dedup_volume(const volid_t *id, const vol_t *v)
{
    resdb *rdb = nullptr;
    attrlist labels = nullptr;
    vallist hosts = nullptr;
    errinfo *e = get_tls_rdb(&rdb, get_mif_t_varp()->server);
    if (e == nullptr) e = get_dedupvol_label_all(rdb, v, &labels, 1);
    // Looks at the first label of the first host only; if that is missing or empty, the volume is
    // deleted without any label handling.
    bool any =
        e == nullptr && labels != nullptr && labels->values != nullptr && *labels->values->text != '\0';
    if (any) {
        for (attr *a = labels; a != nullptr; a = a->next)
            if (*a->name != '\0') vallist_add(&hosts, a->name);
        e = check_dedup_node(rdb, hosts);
        if (e == nullptr) report_dedup_deletion_intent(id, labels);
    }
    // Remembers that this call put labels in the queue. A mirror volume gets this far with labels
    // but with nothing queued, and a failed deletion must not withdraw labels then.
    bool queued = false;
    if (e == nullptr && any) {
        if (is_mirror_mtype(v->v_mtype) && is_mirror_volume(v->v_name)) {
            if (Debug > 2 || (KpTrace & 0x4) != 0)
                debugprintf("skip actual adv_file mirror volume %s for de-duplication backup deletion "
                            "processing.\n",
                            shown(v->v_name));
        } else {
            // Queued before the record goes: a deletion whose labels cannot be queued is not made.
            e = dedup_queue_labels(rdb, labels, id);
            queued = e == nullptr;
        }
    }
    // Reached by volumes with and without labels; an error from any earlier step keeps the record
    // in the database.
    if (e == nullptr) {
        e = delete_volume_rpc(id, v);
        if (e != nullptr && queued) dedup_withdraw_labels(rdb, labels, nullptr, id);
    }
    // Also covers nodes that failed check_dedup_node, since any was settled before that call. A
    // failure in finding the labels returns its error without this message.
    if (e != nullptr && any) {
        char t[KPUI_STRING_SIZE];
        msg_print(86905, 82000, MSG_DEST_STDERR,
                  "Abort deletion of volume ID '%s' with de-duplication save-sets.\n", STX_KIND_TEXT,
                  idtext(id, t));
        fflush(stderr);
    }
    vallist_free(hosts);
    attrlist_free(labels);
    return e;
}
} // namespace

errinfo *delete_volume_common(const volid_t *id, int dedup)
{
    errinfo *e = refuse_on_appliance(dedup ? "delete_volume_ex" : "delete_volume");
    if (e != nullptr) return e;
    vol_t *v = nullptr;
    // The record supplies the v_word for the deletion and the save-set ids for holds_dedup, so an
    // id that cannot be fetched ends here with the error from get_volume.
    e = get_volume(id, &v, 1, 120);
    if (e != nullptr) return e;
    if (v == nullptr) return nullptr;
    int found = 0;
    // Without dedup found stays 0 and the plain deletion is taken; with it, an error from the
    // save-set query stops both ways.
    if (dedup) e = holds_dedup(v, &found);
    if (e == nullptr) e = found ? delete_dedup_volume(id, v) : delete_volume_rpc(id, v);
    vol_free(v);
    return e;
}

errinfo *delete_volume(const volid_t *id)
{
    return delete_volume_common(id, 0);
}

errinfo *delete_volume_ex(const volid_t *id)
{
    return delete_volume_common(id, 1);
}

/* ---- locations, attributes, cache ---- */

void filter_special_vols(vol_lst **place)
{
    // Works on the link and not on the node, so removing the head needs no case of its own. After
    // a removal the link already leads to the next node and must not be advanced. Nodes without a
    // volume stay in the list.
    while (*place != nullptr) {
        vol_lst *n = *place;
        if (n->vol != nullptr && (kpui_is_zeroid(&n->vol->v_volid) || kpui_is_notid(&n->vol->v_volid))) {
            *place = n->next;
            // vol_lst_free releases a whole chain, so the node is cut off first to keep the rest
            // of the list.
            n->next = nullptr;
            vol_lst_free(n);
            continue;
        }
        place = &n->next;
    }
}

char **enum_all_locations(void)
{
    mif_t *m = get_mif_t_varp();
    vol_lst *l = mmdb_record_reply<vol_lst>([&](mif_t *mm) {
        vol_rslt res;
        return vol_rslt_to_vl(mm, clntmmdb_enum_all_locations6_6(mm->clnt, &res));
    });
    if (l == nullptr) return nullptr;
    filter_special_vols(&l);
    size_t n = 0;
    for (vol_lst *p = l; p != nullptr; p = p->next)
        if (p->vol != nullptr && p->vol->v_location != nullptr) n++;
    // One slot more than there are locations, and calloc leaves it null as the end mark: three
    // volumes, one of them without a location, give two texts in three slots. If no volume has a
    // location the result is an array holding just the end mark, while null stands for a query
    // that gave no list or for lack of memory.
    char **out = (char **)calloc(n + 1, sizeof *out);
    if (out == nullptr) {
        vol_lst_free(l);
        errinfo *e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
        mmdb_set_err(m, e);
        err_free(e);
        return nullptr;
    }
    size_t i = 0;
    for (vol_lst *p = l; p != nullptr; p = p->next) {
        // The same test as in the count above; a looser one would write past the array.
        if (p->vol == nullptr || p->vol->v_location == nullptr) continue;
        // The text moves from the record to the array, and clearing the record's pointer keeps
        // vol_lst_free from releasing it. The caller ends up owning the texts as well as the
        // array.
        out[i++] = p->vol->v_location;
        p->vol->v_location = nullptr;
    }
    vol_lst_free(l);
    return out;
}

errinfo *mmdb_get_volumes_by_attrs(attrlist attrs, bool_t flag, vol_lst **out)
{
    if (out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = nullptr;
    errinfo *e = refuse_on_appliance("mmdb_get_volumes_by_attrs");
    if (e != nullptr) return e;
    mif_t *m = get_mif_t_varp();
    for (;;) {
        e = nullptr;
        if (!krzm_mmdb_auth(m)) {
            e = mmdb_get_error();
        } else {
            volr_rslt res;
            if (clntmmdb_get_volumes_by_attrs_6({attrs, flag}, m->clnt, &res) != nullptr) {
                // An OK status can come with an empty list, so a null result does not promise that
                // *out is set.
                if (res.status == MMDB_STATUS_OK) {
                    *out = res.vol_list;
                    res.vol_list = nullptr;
                } else {
                    e = err_dup(&res.err);
                }
                __krzm_xdr_free(mmdbxdr::thunk<volr_rslt, xdr_volr_rslt>, &res);
            } else {
                e = mmdb_check_rpc_error(m->clnt);
            }
        }
        // Judges the error of this round, whichever of the three ways it came, and returns it once
        // no further try is due.
        if (!mmdb_retry_once(m->retry_since, &m->reconnected, nullptr, e)) return e;
        err_free(e);
    }
}

// The record belongs to the cache: a caller must not free it, and a later find_vol that has to
// make room may do so.
vol_t *find_vol(const volid_t *id)
{
    if (id == nullptr) return nullptr;
    mif_t *m = get_mif_t_varp();
    if (m->cache_size == 0) mif_cache_reset(m, MIF_CACHE_MIN);
    mif_cache_entry *prev = nullptr;
    for (mif_cache_entry *e = m->vol_cache; e != nullptr; prev = e, e = e->next) {
        vol_t *v = (vol_t *)e->rec;
        if (kpui_cmp(&v->v_volid, id) != 0) continue;
        // A hit moves one place towards the front by swapping records with the entry before it, so
        // volumes asked for often drift away from the end, where entries are dropped. A hit in
        // third place is found second the next time.
        if (prev != nullptr) {
            e->rec = prev->rec;
            prev->rec = v;
        }
        return v;
    }
    vol_t *v = fetchvol_id(id, 0);
    if (v == nullptr) return nullptr;
    // Counted before the new entry goes in, as the size test below expects.
    uint32_t n = 0;
    for (mif_cache_entry *e = m->vol_cache; e != nullptr; e = e->next)
        n++;
    mif_cache_entry *node = (mif_cache_entry *)calloc(1, sizeof *node);
    if (node == nullptr) {
        // Without an entry to own it the volume would have no one to free it, so it is given up
        // and null returned.
        vol_free(v);
        return nullptr;
    }
    node->rec = v;
    node->free_rec = cache_free_vol;
    node->next = m->vol_cache;
    m->vol_cache = node;
    // With a size of 4 and four entries already there, the new one makes five and the last is
    // dropped. The new entry sits at the front with at least one behind it, so it is not the one
    // removed.
    if (n >= m->cache_size) {
        mif_cache_entry **last = &m->vol_cache;
        while ((*last)->next != nullptr)
            last = &(*last)->next;
        cache_free_vol((*last)->rec);
        free(*last);
        *last = nullptr;
    }
    return v;
}
