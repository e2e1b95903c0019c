/*
** The recover-session list of client-direct recover, the server-independent
** attributes, the cloud gateway's mount options and the descriptions of open
** client-direct files with their close and exit calls.
*/
#include "bxr/lib/storage/dfinfo.h"

#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/dfsave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdlib.h>
#include <string.h>

namespace
{

struct rs_entry {
    rs_entry *next; /* older entry, or null */
    uint64_t id;    /* recover-session id */
    attrlist attrs; /* owned copy */
    rlist_t *rlist; /* owned copy, or null */
};

kp_mutex *Rs_lock; /* made by the recover initialisation; null: the list is unusable */
rs_entry *Rs_list; /* newest first */

bool trace_on(int level, int bit)
{
    return Debug > level || (KpTrace & bit) != 0;
}

rlist_t *rlist_copy(const rlist_t *r)
{
    if (r == nullptr) return nullptr;
    return (rlist_t *)__krzm_xdr_dup(xdr_untyped<rlist_t, xdr_rlist_t>, const_cast<rlist_t *>(r),
                                     sizeof(rlist_t));
}

void rs_entry_free(rs_entry *e)
{
    attrlist_free(e->attrs);
    if (e->rlist != nullptr) __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, e->rlist);
    free(e);
}

/* The newest entry of id; the caller holds the lock. */
rs_entry *rs_find(uint64_t id)
{
    for (rs_entry *e = Rs_list; e != nullptr; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

char *ssid_text(const ssid_t *id, char *buf)
{
    return kpui_to_string(id, buf, 0);
}

} // namespace

int dfa_rs_list_init(void)
{
    if (Rs_lock == nullptr) Rs_lock = kp_mutex_new();
    return Rs_lock != nullptr;
}

void dfa_rs_list_fini(void)
{
    if (Rs_lock != nullptr) kp_mutex_lock(Rs_lock);
    while (Rs_list != nullptr) {
        rs_entry *e = Rs_list;
        Rs_list = e->next;
        rs_entry_free(e);
    }
    if (Rs_lock != nullptr) {
        kp_mutex_unlock(Rs_lock);
        kp_mutex_destroy(Rs_lock);
        Rs_lock = nullptr;
    }
}

void dfa_set_rs_info(uint64_t id, const rlist_t *rlist, attrlist attrs)
{
    dfr_init();
    if (dfr_disabled_by_application()) return;
    if (Rs_lock == nullptr) {
        if (trace_on(0, 1)) debugprintf("Initialization of DFA recover session attributes list failed.\n");
        return;
    }
    rs_entry *e = (rs_entry *)xcalloc(1, sizeof *e);
    e->id = id;
    e->attrs = attrlist_dup(attrs);
    e->rlist = rlist_copy(rlist);
    kp_mutex_lock(Rs_lock);
    e->next = Rs_list;
    Rs_list = e;
    kp_mutex_unlock(Rs_lock);
}

attrlist dfa_get_rs_attrs(uint64_t id)
{
    if (Rs_lock == nullptr) return nullptr;
    kp_mutex_lock(Rs_lock);
    rs_entry *e = rs_find(id);
    attrlist a = e != nullptr ? e->attrs : nullptr;
    kp_mutex_unlock(Rs_lock);
    return a;
}

rlist_t *dfa_get_rs_rlist(uint64_t id)
{
    if (Rs_lock == nullptr) return nullptr;
    kp_mutex_lock(Rs_lock);
    rs_entry *e = rs_find(id);
    rlist_t *r = e != nullptr ? e->rlist : nullptr;
    kp_mutex_unlock(Rs_lock);
    return r;
}

void dfa_remove_rs_info(uint64_t id)
{
    if (Rs_lock == nullptr) return;
    kp_mutex_lock(Rs_lock);
    for (rs_entry **p = &Rs_list; *p != nullptr; p = &(*p)->next) {
        if ((*p)->id == id) {
            rs_entry *e = *p;
            *p = e->next;
            rs_entry_free(e);
            break;
        }
    }
    kp_mutex_unlock(Rs_lock);
}

errinfo *dfa_set_rs_attr(uint64_t id, const char *name, const char *value)
{
    errinfo *err = nullptr;
    if (Rs_lock != nullptr) kp_mutex_lock(Rs_lock);
    rs_entry *e = Rs_lock != nullptr ? rs_find(id) : nullptr;
    if (e == nullptr || name == nullptr)
        err = msg_create(102126, 55000,
                         "The recover stream attributes cannot be updated because the recover "
                         "stream has not been allocated.");
    else
        attrlist_set(&e->attrs, name, value);
    if (Rs_lock != nullptr) kp_mutex_unlock(Rs_lock);
    return err;
}

void dfa_get_si_attrs(attrlist source, attrlist *target)
{
    static const char *const names[] = {"Server independent device path",
                                        "hosts",
                                        "username",
                                        "password",
                                        "zq cert",
                                        "auth index",
                                        "Disable DFA-ZQ",
                                        "index subspace",
                                        "quoralink max idle conns"};
    static const char *const cloud[] = {"DFA_SI_USE_CLOUD",           "DFA_SI_CLOUD_REGION",
                                        "DFA_SI_CLOUD_BUCKET",        "DFA_SI_CLOUD_CONNECTION_PATH",
                                        "DFA_SI_CLOUD_PROVIDER",      "DFA_SI_CLOUD_STORAGE_CLASS",
                                        "DFA_SI_CLOUD_ENDPOINT",      "DFA_SI_CLOUD_BUFFER",
                                        "DFA_SI_CLOUD_READ_AHEAD",    "DFA_SI_CLOUD_PROXYPORT",
                                        "DFA_SI_CLOUD_PROXYHOST",     "DFA_SI_CLOUD_PROXYUSERT",
                                        "DFA_SI_CLOUD_PROXYPASSWORD", "DFA_SI_CLOUD_PROXYSCHEME",
                                        "DFA_SI_CLOUD_PROXYCERT"};
    if (target == nullptr || get_bxr_t_varp()->si_mode == 0) return;
    auto copy = [&](const char *name) {
        const char *v = attrlist_getvalue(source, name);
        if (v == nullptr || *v == '\0') return false;
        attrlist_set(target, name, v);
        return true;
    };
    for (const char *n : names)
        copy(n);
    if (copy("*FileBasedBackup")) copy("*SAVESET_ZQ_PATH");
    for (const char *n : cloud)
        copy(n);
}

errinfo *retrieve_setoptions_from_resdb(vallist *out, const char *host)
{
    if (out != nullptr) *out = nullptr;
    if (trace_on(1, 2))
        debugprintf("Calling retrieve_setoptions_from_resdb with device hostname '%s'.\n",
                    host != nullptr ? host : "");
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_net(get_bxr_server(), &db);
    if (err != nullptr) {
        if (trace_on(1, 2)) debugprintf("Unable to get RAP DB from server.\n");
        return err;
    }
    attrlist query = attrlist_build("type", "BXR Nimbrel", nullptr, nullptr);
    attrlist_set(&query, "hosts", host != nullptr ? host : "");
    attrlist wanted = attrlist_build("Nimbrel tallow set options", nullptr, nullptr);
    reslist *found = nullptr;
    err = resdb_query(db, query, wanted, 1, &found);
    if (err != nullptr) {
        if (trace_on(1, 2)) debugprintf("Unable to execute RAP query.\n");
    } else if (found != nullptr) {
        attr *a = attrlist_find(found->rl_attrs, "Nimbrel tallow set options");
        if (a != nullptr && out != nullptr)
            *out = vallist_dup(a->values);
        else if (a == nullptr && trace_on(1, 2))
            debugprintf("No tallowfs setoptions present in attr list. \n");
    }
    reslist_free(found);
    attrlist_free(query);
    attrlist_free(wanted);
    resdb_close(&db);
    return err;
}

int is_dfa_save(const bxr_t *t)
{
    return t != nullptr && t->dfa != 0;
}

int is_dfa_recover(const bxr_t *t)
{
    return t != nullptr && t->dfa_retrieve != 0;
}

/* ---- descriptions ---- */

namespace
{

dfile_info_t *save_record(bxr_t *t)
{
    return t != nullptr ? (dfile_info_t *)t->bxr_sc.sc_xdrs.x_public : nullptr;
}

fsys_handle save_target(dfile_info_t *r)
{
    fsys_handle h;
    if (r->use_zq) {
        h.kind = DEV_TYPE_ZQ;
        h.info = r->zq;
    } else if (r->use_nm) {
        h.kind = DEV_TYPE_NM;
        h.info = r->nm;
    } else {
        h.kind = DEV_TYPE_AFTD;
        h.info = r->aftd;
    }
    return h;
}

/*
** The description's common part. A cloud-gateway target has no file-device
** record: it is described as kind 2 with '/' and closed through the record's
** own handle, which serves every kind.
*/
dfa_file_desc *desc_new(uint32_t direction, const ssid_t *ssid, int64_t fd, const char *path, int proxy,
                        const zqinfo *zq, const aftdinfo *aftd, const nminfo *nm)
{
    dfa_file_desc *d = (dfa_file_desc *)xcalloc(1, sizeof *d);
    d->direction = direction;
    d->kind = zq != nullptr ? 1 : 2;
    if (zq != nullptr) xdup_zqinfo(&d->zq, zq);
    d->ssid = *ssid;
    d->fd = fd;
    d->path = xstrdup(path);
    d->dirsep = zq != nullptr || aftd == nullptr ? '/' : (uint32_t)(unsigned char)aftd->dirsep;
    d->proxy = proxy != 0;
    if (d->proxy) {
        const char *user = zq != nullptr     ? zq->user
                           : aftd != nullptr ? aftd->user
                           : nm != nullptr   ? nm->user
                                             : nullptr;
        const char *pw = zq != nullptr     ? zq->password
                         : aftd != nullptr ? aftd->secret
                         : nm != nullptr   ? nm->password
                                           : nullptr;
        d->user = xstrdup(user);
        d->password = xstrdup(pw);
    }
    return d;
}

} // namespace

int dfa_get_save_info(bxr_t *t, dfa_file_desc **out)
{
    if (t == nullptr || out == nullptr || *out != nullptr) {
        msg_print(96049, 55022, MSG_DEST_STDERR, "Incorrect parms to DFA's get save info function\n");
        return 0;
    }
    dfile_info_t *r = save_record(t);
    if (!is_dfa_save(t) || r == nullptr) {
        if (trace_on(0, 1)) debugprintf("Backup has not been setup in DFA mode\n");
        return 0;
    }
    dfa_file_desc *d = desc_new(0, &r->ssid, r->fd, r->pathname, r->proxy, r->use_zq ? r->zq : nullptr,
                                r->use_zq || r->use_nm ? nullptr : r->aftd, r->use_nm ? r->nm : nullptr);
    d->mmd = t->bxr_sc.bxr_mm_handle;
    *out = d;
    return 1;
}

int dfa_get_recover_info(bxr_t *t, XDR *rs, dfa_file_desc **out)
{
    drfile_info_t *r = dfr_record(rs);
    if (t == nullptr || rs == nullptr || out == nullptr || *out != nullptr) {
        msg_print(96050, 55022, MSG_DEST_STDERR, "Incorrect parms to DFA's get recover info function\n");
        return 0;
    }
    if (!is_dfa_recover(t) || r == nullptr) {
        if (trace_on(0, 1)) debugprintf("Recover has not been setup in DFA mode\n");
        return 0;
    }
    *out = desc_new(1, &r->ssid, r->fd, r->pathname, r->proxy, r->use_zq ? r->zq : nullptr,
                    r->use_zq || r->use_nm ? nullptr : r->aftd, r->use_nm ? r->nm : nullptr);
    return 1;
}

errinfo *dfa_save_close_file(bxr_t *t, dfa_file_desc *d)
{
    dfile_info_t *r = save_record(t);
    if (d == nullptr || !is_dfa_save(t) || r == nullptr)
        return msg_create(96053, 55022, "Incorrect parms to DFA save close file function");
    char sbuf[KPUI_STRING_SIZE];
    if (d->fd != r->fd) {
        char a[32], b[32];
        snprintf(a, sizeof a, "%lld", (long long)r->fd);
        snprintf(b, sizeof b, "%lld", (long long)d->fd);
        return msg_create(
            96054, 55022,
            "Failed to close DFA save file for save-set ID %s: handle '%s' differ from client file "
            "handle '%s'",
            STX_KIND_TEXT, ssid_text(&r->ssid, sbuf), STX_KIND_TEXT, a, STX_KIND_TEXT, b);
    }
    if (r->use_zq && d->kind == 1 && r->zq != nullptr && d->zq.cd != r->zq->cd) d->zq.cd = r->zq->cd;
    if (r->fd == -1) {
        d->fd = -1;
        return nullptr;
    }
    fsys_handle h = save_target(r);
    errinfo *err = fsys_close(&h, (int)r->fd);
    if (err != nullptr) {
        if (trace_on(1, 2))
            debugprintf("Unable to close DFA save file for save-set ID %s: %s\n", ssid_text(&r->ssid, sbuf),
                        err->text != nullptr ? err->text : "");
        if (r->fd == -1) d->fd = -1;
        return err;
    }
    r->fd = -1;
    d->fd = -1;
    return nullptr;
}

errinfo *dfa_recover_close_file(bxr_t *t, XDR *rs, dfa_file_desc *d)
{
    drfile_info_t *r = dfr_record(rs);
    if (d == nullptr || !is_dfa_recover(t) || r == nullptr)
        return msg_create(96055, 55022, "Incorrect parms to DFA recover close file function");
    errinfo *err = nullptr;
    if (d->fd != r->fd) {
        char a[32], b[32];
        snprintf(a, sizeof a, "%lld", (long long)r->fd);
        snprintf(b, sizeof b, "%lld", (long long)d->fd);
        err = msg_create(100717, 55022,
                         "Failed to close DFA recover file, handle '%s' differ from client file handle '%s'",
                         STX_KIND_TEXT, a, STX_KIND_TEXT, b);
    }
    if (r->use_zq && d->kind == 1 && r->zq != nullptr && d->zq.cd != r->zq->cd) d->zq.cd = r->zq->cd;
    if (r->fd == -1) {
        d->fd = -1;
        return err;
    }
    fsys_handle h = dfr_target(r);
    errinfo *cerr = fsys_close(&h, (int)r->fd);
    if (cerr != nullptr) {
        char sbuf[KPUI_STRING_SIZE];
        if (trace_on(1, 2))
            debugprintf("Unable to close DFA recover file for save-set ID %s: %s\n",
                        ssid_text(&r->ssid, sbuf), cerr->text != nullptr ? cerr->text : "");
        if (r->fd == -1) d->fd = -1;
        return cerr;
    }
    r->fd = -1;
    d->fd = -1;
    return err;
}

int dfa_save_exit(bxr_t *t)
{
    dfile_info_t *r = save_record(t);
    if (!is_dfa_save(t) || r == nullptr) {
        msg_print(96057, 55022, MSG_DEST_STDERR, "Incorrect parms to DFA save exit function\n");
        return 0;
    }
    if (r->fd != -1) {
        msg_print(97542, 55022, MSG_DEST_STDERR, "Error: DFA save file has not been closed\n");
        return 0;
    }
    free_dfile_info_t(&t->bxr_sc, r);
    t->bxr_sc.sc_xdrs.x_public = nullptr;
    return 1;
}

int dfa_recover_exit(XDR *rs, bxr_t *t)
{
    drfile_info_t *r = dfr_record(rs);
    if (!is_dfa_recover(t) || r == nullptr) {
        msg_print(96058, 55022, MSG_DEST_STDERR, "Incorrect parms to DFA recover exit function\n");
        return 0;
    }
    if (r->fd != -1) {
        msg_print(97543, 55022, MSG_DEST_STDERR, "Error: DFA recover file has not been closed\n");
        return 0;
    }
    free_drfile_info_t(rs, nullptr, r);
    return 1;
}

void dfa_free_save_info(bxr_t *t, dfa_file_desc **d)
{
    if ((!is_dfa_save(t) && !is_dfa_recover(t)) || d == nullptr || *d == nullptr) {
        msg_print(96051, 55022, MSG_DEST_STDERR, "Incorrect parms to DFA's free save info function\n");
        return;
    }
    dfa_destroy_save_info(d);
}
