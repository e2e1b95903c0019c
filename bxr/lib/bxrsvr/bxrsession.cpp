/*
** The backup server session of a thread, through the server daemon or
** server-independent.
*/
#include "bxr/lib/bxrsvr/bxrsession.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/bxrindex.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/sessattr.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

int Use_direct;
int Use_immediate;
int Do_not_use_immediate;
char *RecoverServer;

namespace
{

time_t (*clock_fn)(void);
void (*sleep1_fn)(void);

time_t now()
{
    return clock_fn ? clock_fn() : time(nullptr);
}

void sleep1()
{
    if (sleep1_fn)
        sleep1_fn();
    else
        snooze(1);
}

errinfo *no_connection()
{
    return err_setstr(ERR_TYPE_RPC, 22012, "No current connection");
}

void forget_refused_start(bxr_t *t)
{
    if (!t->start_refused) return;
    msg_free(&t->start_err);
    memset(&t->start_err, 0, sizeof t->start_err);
    t->start_refused = 0;
}

int progress_trampoline(struct timeval *, void *userdata)
{
    bxr_callout *c = static_cast<bxr_callout *>(userdata);
    if (c->fn) c->fn(c->arg);
    return 0;
}

void install_callout(CLIENT *clnt, bxr_callout *c)
{
    if (clnt == nullptr || c->fn == nullptr) return;
    struct clnttcp_progress p = {(long)c->interval_sec, (long)c->interval_usec, progress_trampoline, c};
    CLNT_CONTROL(clnt, CLSET_PROGRESS, (char *)&p);
}

void copy63(char *dst, const char *src)
{
    snprintf(dst, BXR_NAME_SIZE < 64 ? BXR_NAME_SIZE : 64, "%s", src ? src : "");
}

// The first value of name in list, or null.
const char *first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

bool has_client_savetime(attrlist list)
{
    attr *a = attrlist_find(list, "saveset features");
    for (val *v = a ? a->values : nullptr; v != nullptr; v = v->next)
        if (strcmp(v->text, "CLIENT_SAVETIME") == 0) return true;
    return false;
}

bool file_exists(const char *dir, const char *name)
{
    if (dir == nullptr) return false;
    std::string p = std::string(dir) + "/" + name;
    return access(p.c_str(), F_OK) == 0;
}

/*
** Waits until the approved save time: d seconds, one at a time, counted in
** 64 bits; the run's quit flag ends the wait early.
*/
void wait_for_approved(int64_t suggested, int64_t approved)
{
    int64_t t = (int64_t)now();
    if (approved <= t) {
        if (Debug >= 3)
            debugprintf("bxr_start: approved save time %lld is not beyond now\n", (long long)approved);
        return;
    }
    uint64_t d = (uint64_t)(approved - t);
    if (d >= BXR_MAX_SNOOZE + 1) {
        // Message arguments are texts.
        std::string ds = std::to_string(d), ts = std::to_string(t), ss = std::to_string(suggested),
                    as = std::to_string(approved);
        msg_print(
            100938, 52000, MSG_DEST_STDERR,
            "outrageous time difference of %lu seconds between now %lu, suggested time %lu, and approved "
            "time %lu\n",
            STX_KIND_LONG, ds.c_str(), STX_KIND_LONG, ts.c_str(), STX_KIND_LONG, ss.c_str(), STX_KIND_LONG,
            as.c_str());
        if (file_exists(find_bxrdebugdir(), "bxrstartnoexcesssnooze")) {
            msg_print(100940, 52000, MSG_DEST_STDERR,
                      "%s file detected, not doing excessive %lu seconds snoozing.\n", STX_KIND_PATH,
                      "bxrstartnoexcesssnooze", STX_KIND_LONG, ds.c_str());
            return;
        }
        msg_print(100939, 52000, MSG_DEST_STDERR,
                  "snoozing excessive %lu seconds to sync up with approved save time ...\n", STX_KIND_LONG,
                  ds.c_str());
    }
    for (uint64_t i = 0; i < d && !Quit; i++)
        sleep1();
}

// Frees the direct-access information left on the save stream and destroys the stream.
void release_stream(bxr_sc *sc)
{
    XDR *x = &sc->sc_xdrs;
    void *dfi = x->x_public;
    x->x_public = nullptr;
    if (x->x_ops != nullptr && x->x_ops->x_destroy != nullptr) xdr_destroy(x);
    memset(x, 0, sizeof *x);
    free(dfi);
}

bool strongly_authenticated(const bxr_t *t)
{
    if (t->si_mode) return true;
    return t->bxr_clnt != nullptr && t->bxr_clnt->cl_auth != nullptr &&
           t->bxr_clnt->cl_auth->ah_cred.oa_flavor > 2;
}

} // namespace

void bxr_session_set_clock(time_t (*n)(void), void (*s)(void))
{
    clock_fn = n;
    sleep1_fn = s;
}

errinfo *bxr_init(const char *server)
{
    bxr_t *t = get_bxr_t_varp();
    if (server == nullptr) return err_set(ERR_TYPE_SYSTEM, 22);
    if (t->bxr_server != nullptr && similarnames(t->bxr_server, server) && t->bxr_clnt != nullptr &&
        t->session_open)
        return nullptr;
    // The callout is kept before the first release too, so that it survives a rebinding.
    bxr_callout keep = t->callout;
    if (t->bxr_server != nullptr || t->bxr_clnt != nullptr || t->session_open) bxr_exit();
    bxr_exit();
    t->callout = keep;

    t->bxr_server = strdup(server);
    if (t->bxr_server == nullptr) return err_set(ERR_TYPE_SYSTEM, 12);
    krzm_authinit(nullptr, "bxrd", -1, nullptr);
    if (!t->si_mode) {
        CLIENT *c = clnt_buf_create(server, BXRPROG, BXRVERS, "tcp", BXR_SEND_SIZE, BXR_RECV_SIZE);
        if (c == nullptr) return rpc_createerrinfo();
        // No time limit of the handle's own: calls wait for the reply, calling the callout meanwhile.
        CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);
        CLNT_CONTROL(c, CLSET_WATCH_INPUT, (char *)1);
        install_callout(c, &t->callout);
        kp_authgen_cred *creds = nullptr;
        krzmsvc_parms *svc = nullptr;
        errinfo *e = acquire_kp_authgen_cred(server, nullptr, nullptr, nullptr, -1, nullptr, nullptr, 31,
                                             &creds, &svc);
        if (e != nullptr) {
            clnt_destroy_with_auth(&c);
            return e;
        }
        AUTH *a = auth_create_default(c, server, creds, server, 0);
        free_kp_authgen_cred_list(creds);
        free_krzmsvc_parms(svc);
        if (a == nullptr) {
            e = rpc_createerrinfo();
            clnt_destroy_with_auth(&c);
            return e;
        }
        if (!clntbxr_null_2(c)) {
            e = clnt_geterrinfo(c, nullptr);
            clnt_destroy_with_auth(&c);
            return e;
        }
        t->bxr_clnt = c;
    }
    mmdb_server(server);
    mmdb_control(1);
    return nullptr;
}

void bxr_exit(void)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    if (t->bxr_clnt != nullptr) clnt_destroy_with_auth(&t->bxr_clnt);
    t->bxr_clnt = nullptr;
    free(t->bxr_server);
    t->bxr_server = nullptr;
    if (t->session_open) {
        bool ended = false;
        if (t->session_type == CTX_SAVE && !kpui_is_notid(&sc->bxr_ssid) && sc->bxr_mm_handle != nullptr) {
            dfsave_done(sc, 0);
            release_stream(sc);
            ended = true;
        }
        if (sc->bxr_mm_handle != nullptr && (ended || sc->bxr_mm_handle->clone_mode))
            mm_exit(&sc->bxr_mm_handle);
        index_destroy();
    }
    // A session without a save-set id still holds its media-daemon connection: the save-context
    // reset below would drop the handle without closing it.
    if (sc->bxr_mm_handle != nullptr) mm_exit(&sc->bxr_mm_handle);
    free(sc->start_cb_data);
    sc->start_cb_data = nullptr;
    free(sc->ss_fullname);
    sc->ss_fullname = nullptr;
    if (sc->isave != nullptr) isave_cleanup(t);
    sfhead_free(&sc->sfhead);
    bxr_sc_init(sc);
    t->dfa = 0;
    t->session_open = 0;
    t->volumes_version = 0;
    t->magic1 = 0;
    t->bxr_cid = BXR_CID_NONE;
    memset(&t->callout, 0, sizeof t->callout);
    forget_refused_start(t);
}

namespace
{

errinfo *start_session(const char *client, const char *ssname, uint32_t ns, uint32_t mode, uint32_t priority,
                       int64_t expiry, int64_t *savetime, uint64_t *esize, uint32_t level, attrlist attrs,
                       uint32_t index_mode, int64_t browse_time, uint32_t *isdirect)
{
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    if (!t->si_mode && t->bxr_clnt == nullptr) return no_connection();

    copy63(sc->bxr_idxname, client);
    copy63(sc->ss_name, ssname);
    free(sc->ss_fullname);
    sc->ss_fullname = strndup(ssname ? ssname : "", BXR_NAME_MAX);
    t->session_type = mode;
    sc->index_namespace = (int32_t)ns;
    sc->ss_expiry = expiry;
    sc->level = level;
    sc->sc_stream_flag = index_mode != 1;
    t->session_open = 0;
    int64_t suggested = savetime ? *savetime : 0;
    sc->savetime = suggested;
    sc->ss_esize = esize ? *esize : 0;

    attrlist owned = nullptr; // the copy this call sends and frees
    attrlist use = attrs;
    bool synthetic = false;
    if (mode == CTX_SAVE) {
        if (!has_client_savetime(attrs)) {
            owned = attrlist_dup(attrs);
            attrlist_add(&owned, "saveset features", "CLIENT_SAVETIME");
            use = owned;
        }
        const char *op = first_value(attrs, "rec2save operation type");
        synthetic = op != nullptr && strcasecmp(op, "synthetic full") == 0;
    }
    uint64_t kb = 0;
    const char *cut = first_value(use, "SS cutoff size");
    if (cut != nullptr && bxr_parse_amount(cut, &kb)) sc->ss_cutoff = kb << 10;
    for (const char *name : {"ENCRYPT_USING_DEFAULT_VALUES", "ENCRYPTION_STRENGTH", "ENCRYPTION_AUTH_MODE"}) {
        const char *v = first_value(use, name);
        if (v == nullptr || *v == '\0') continue;
        char buf[4096];
        snprintf(buf, sizeof buf, "%s=%s", name, v);
        kp_putenv2(buf);
    }
    sc->cr_mode = t->si_mode ? 0 : (uint32_t)str_to_cr_mode(first_value(use, "Checkpoint granularity"));
    bool deviceless = attrlist_hasattr(attrs, "Deviceless backup", "Yes");

    bool direct = false;
    if (Use_direct && mode == CTX_SAVE && strongly_authenticated(t) && !deviceless) {
        if (owned == nullptr) {
            owned = attrlist_dup(attrs);
            use = owned;
        }
        errinfo *e =
            bxr_direct_save_setup(client, ssname, ns, mode, expiry, level, &owned, index_mode, browse_time);
        use = owned;
        if (e == nullptr) {
            direct = true;
        } else {
            msg_print(98519, 52000, MSG_DEST_STDERR, "Unable to setup direct save with server %s: %s.\n",
                      STX_KIND_HOST, t->bxr_server != nullptr ? t->bxr_server : "", STX_KIND_ERRTEXT,
                      e->text != nullptr ? e->text : "");
            if (bxr_direct_falls_back(e, synthetic) && t->bxr_clnt != nullptr) {
                err_free(e);
                msg_print(98520, 50000, MSG_DEST_STDERR, "Falling back to agent-assisted indirect save \n");
            } else {
                if (synthetic && bxr_direct_falls_back(e, 0) && Debug >= 1)
                    debugprintf("Cannot fall back to agent-assisted indirect save since it is a "
                                "recover-piped-to-save operation\n");
                attrlist_free(owned);
                return e;
            }
        }
    }

    if (!direct && mode == CTX_BROWSE && Use_direct && strongly_authenticated(t)) {
        attrlist_free(t->dfa_si_attrs);
        t->dfa_si_attrs = nullptr;
        attrlist ra = attrlist_dup(attrs);
        errinfo *e =
            bxr_info2attrs((int)mode, (int)ns, client, sc->ss_fullname, sc->savetime, (int)level, expiry,
                           sc->ss_esize, (int)index_mode, t->bxr_server, nullptr, browse_time, &ra);
        if (e == nullptr && sc->sc_stream_flag) e = krzm_index_auth(t, ra, BXR_INDEX_RECOVER);
        attrlist_free(ra);
        if (e != nullptr) {
            attrlist_free(owned);
            return e;
        }
        t->session_open = 1;
        Recv_immediate = 1;
        if (attrlist_hasattr(attrs, "DIRECT_ACCESS", "No") && !is_dfa_recover_disabled())
            disable_dfa_recover();
        t->dfa_si_attrs = attrlist_dup(attrs);
        if (t->si_mode) attrlist_set(&t->dfa_si_attrs, "auth index", client);
    } else if (!direct && mode == 3 && !t->si_mode) {
        if (owned == nullptr) {
            owned = attrlist_dup(attrs);
            use = owned;
        }
        errinfo *e =
            bxr_info2attrs((int)mode, (int)ns, client, sc->ss_fullname, sc->savetime, (int)level, expiry,
                           sc->ss_esize, (int)index_mode, t->bxr_server, nullptr, browse_time, &owned);
        use = owned;
        if (e != nullptr) {
            attrlist_free(owned);
            return e;
        }
    }

    if (!direct && mode == CTX_CLONE && expiry != 0 && expiry != 2147483647 && !t->si_mode) {
        if (owned == nullptr) {
            owned = attrlist_dup(attrs);
            use = owned;
        }
        char buf[65];
        snprintf(buf, sizeof buf, "%lld", (long long)expiry);
        attrlist_set(&owned, "auth recycle 64-bit", buf);
    }

    if (!direct && !t->si_mode) {
        ctxstart_pools_v2 cs = {(enum_t)mode,    (enum_t)priority,         sc->ss_esize, expiry, suggested,
                                sc->ss_fullname, (unsigned long)level + 3, use};
        CLNT_CONTROL(t->bxr_clnt, CLSET_CLEAR_REPLY, (char *)1);
        ctxinfo_v2 ci;
        if (clntbxr_start_pools_2_2((char *)(client ? client : ""), &cs, t->bxr_clnt, &ci) == nullptr) {
            attrlist_free(owned);
            return clnt_geterrinfo(t->bxr_clnt, nullptr);
        }
        if (ci.stat.status == BXRSTATUS_FAIL) {
            errinfo *e = err_dup(&ci.stat.err);
            __krzm_xdr_free(xdr_untyped<ctxinfo_v2, xdr_ctxinfo_v2>, &ci);
            attrlist_free(owned);
            return e;
        }
        if (!clntbxr_null_2(t->bxr_clnt)) {
            __krzm_xdr_free(xdr_untyped<ctxinfo_v2, xdr_ctxinfo_v2>, &ci);
            attrlist_free(owned);
            return clnt_geterrinfo(t->bxr_clnt, nullptr);
        }
        sc->savetime = ci.savetime;
        t->bxr_cid = (uint64_t)(int64_t)ci.sessid;
        __krzm_xdr_free(xdr_untyped<ctxinfo_v2, xdr_ctxinfo_v2>, &ci);
    }

    if (deviceless) {
        errinfo *e = init_clnt_deviceless_backup(client, (int)mode);
        if (e != nullptr) {
            err_print(e);
            err_free(e);
        }
    }

    attrlist_free(owned);
    if (savetime) *savetime = sc->savetime;
    if (isdirect) *isdirect = t->session_open;
    t->magic1 = 0;
    if (!t->si_mode && mode == CTX_SAVE && savetime != nullptr && sc->savetime > suggested && !synthetic)
        wait_for_approved(suggested, sc->savetime);
    if (t->bxr_clnt != nullptr) CLNT_CONTROL(t->bxr_clnt, CLSET_XDR_STATS, (char *)"bxrclnt");
    return nullptr;
}

} // namespace

errinfo *bxr_start(const char *client, const char *ssname, uint32_t ns, uint32_t mode, uint32_t priority,
                   int64_t expiry, int64_t *savetime, uint64_t *esize, uint32_t level, attrlist attrs,
                   uint32_t index_mode, int64_t browse_time, uint32_t *isdirect)
{
    bxr_t *t = get_bxr_t_varp();
    forget_refused_start(t);
    errinfo *e = start_session(client, ssname, ns, mode, priority, expiry, savetime, esize, level, attrs,
                               index_mode, browse_time, isdirect);
    if (e != nullptr) {
        // The caller ends what it asked to start; that end must not pass for a finished session.
        err_dup2(e, &t->start_err);
        t->start_refused = 1;
    }
    return e;
}

namespace
{

errinfo *direct_end(bxr_t *t, ctxstatus_v2 *status)
{
    bxr_sc *sc = &t->bxr_sc;
    errinfo *e = nullptr;
    bool clone = sc->bxr_mm_handle != nullptr && sc->bxr_mm_handle->clone_mode;
    if (clone) {
        e = mm_cloneend(sc->bxr_mm_handle, bxr_clone_id());
        // The end clears the handle's clone mode, by which bxr_exit would know to close it.
        mm_exit(&sc->bxr_mm_handle);
    } else {
        if (!(t->dfa && sc->sc_xdrs.x_public == nullptr)) gen_ctxstatus(sc, status, 1);
        if (sc->index_error || sc->sc_error) {
            char id[KPUI_STRING_SIZE];
            kpui_to_string(&sc->bxr_ssid, id, 0);
            e = msg_create(100737, 55000, "Backup of ssid '%s' failed due to unrecoverable errors.\n.",
                           STX_KIND_TEXT, id);
        } else {
            e = mm_send(sc->bxr_mm_handle, sc->bxr_ssid, 0, sc->ss_files);
        }
    }
    if (sc->index_handle != nullptr) {
        errinfo *ie = index_end(sc->index_handle, e == nullptr ? 1 : 0);
        sc->index_handle = nullptr;
        if (t->si_mode) sc->index_clnt = nullptr;
        if (e == nullptr)
            e = ie;
        else if (ie != nullptr)
            err_free(ie);
    }
    if (e == nullptr && clone && (sc->sc_error || sc->index_error))
        e = msg_create(4191, 55000, "mm save failure");
    if (e != nullptr) {
        memset(status, 0, sizeof *status);
    } else if (Debug >= 1) {
        debugprintf("bxr_end: %lld files, %llu bytes\n", (long long)status->cs_nfiles,
                    (unsigned long long)status->cs_size);
    }
    return e;
}

} // namespace

errinfo *bxr_end(ctxstatus_v2 *status)
{
    bxr_t *t = get_bxr_t_varp();
    memset(status, 0, sizeof *status);
    if (t->start_refused) {
        errinfo *e = err_dup(&t->start_err);
        bxr_exit();
        return e;
    }
    if (t->session_open && t->session_type == CTX_SAVE) {
        mm_handle *h = t->bxr_sc.bxr_mm_handle;
        // No save set: nothing to end, and the state is left as it is.
        if (!(h != nullptr && h->clone_mode) && kpui_is_notid(&t->bxr_sc.bxr_ssid)) return no_connection();
        errinfo *e = direct_end(t, status);
        bxr_exit();
        return e;
    }
    if (t->bxr_cid == BXR_CID_NONE) {
        bxr_exit();
        return nullptr;
    }
    errinfo *ie = nullptr;
    if (t->bxr_sc.index_handle != nullptr) {
        ie = index_end(t->bxr_sc.index_handle, 1);
        t->bxr_sc.index_handle = nullptr;
        if (t->si_mode) t->bxr_sc.index_clnt = nullptr;
    }
    if (t->bxr_clnt == nullptr) {
        if (ie != nullptr) err_free(ie);
        return no_connection();
    }
    errinfo *e = nullptr;
    if (clntbxr_end_2_2((long)(int64_t)t->bxr_cid, t->bxr_clnt, status) == nullptr) {
        e = clnt_geterrinfo(t->bxr_clnt, nullptr);
    } else if (status->stat.status == BXRSTATUS_FAIL) {
        e = err_dup(&status->stat.err);
        __krzm_xdr_free(xdr_untyped<ctxstatus_v2, xdr_ctxstatus_v2>, status);
        memset(status, 0, sizeof *status);
    }
    if (e == nullptr) {
        CLNT_CONTROL(t->bxr_clnt, CLSET_XDR_STATS, nullptr);
        if (Debug >= 1)
            debugprintf("%s: %lld files, %llu bytes\n", __func__, (long long)status->cs_nfiles,
                        (unsigned long long)status->cs_size);
    } else {
        err_print(e);
    }
    if (e == nullptr) {
        e = ie;
    } else if (ie != nullptr) {
        err_free(ie);
    }
    set_deviceless_backup(0);
    bxr_exit();
    return e;
}

errinfo *bxr_end_proxy(uint64_t *proxied, ctxstatus_v2 *status)
{
    bxr_t *t = get_bxr_t_varp();
    t->end_by_proxy = 1;
    t->end_proxy_arg = proxied;
    return bxr_end(status);
}

errinfo *bxr_save(xdrproc_t body, void *body_arg)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->session_open && t->session_type == CTX_SAVE) {
        if (kpui_is_notid(&t->bxr_sc.bxr_ssid)) return no_connection();
        if (!body(&t->bxr_sc.sc_xdrs, body_arg)) return err_set(2, 1);
        return nullptr;
    }
    if (t->si_mode) return msg_create(102179, 55000, "Server independent backups must use direct saves.");
    if (t->bxr_clnt == nullptr) return no_connection();
    save_reply r;
    if (clntbxr_save_2((long)(int64_t)t->bxr_cid, body, body_arg, t->bxr_clnt, &r) == nullptr)
        return clnt_geterrinfo(t->bxr_clnt, nullptr);
    errinfo *e = r.stat.status == BXRSTATUS_FAIL ? err_dup(&r.stat.err) : nullptr;
    __krzm_xdr_free(xdr_untyped<save_reply, xdr_save_reply>, &r);
    return e;
}

int bxr_direct_falls_back(const errinfo *e, int synthetic)
{
    int sev = (e->code / 1000) % 10;
    return e->code >= 20000 && e->code <= 29999 && sev != 3 && sev != 4 && !synthetic ? 1 : 0;
}

void bxr_set_callout(void (*fn)(void *arg), void *arg, int64_t sec, int64_t usec)
{
    bxr_t *t = get_bxr_t_varp();
    t->callout = {sec, usec, fn, arg};
    install_callout(t->bxr_clnt, &t->callout);
    if (!t->si_mode) install_callout(t->bxr_sc.index_clnt, &t->callout);
}

void bxr_get_callout(bxr_callout *out)
{
    *out = get_bxr_t_varp()->callout;
}

const char *bxr_get_server(void)
{
    return get_bxr_t_varp()->bxr_server;
}

const char *bxr_get_clientname(void)
{
    return get_bxr_t_varp()->bxr_sc.bxr_idxname;
}

int64_t bxr_get_sstime(void)
{
    return get_bxr_t_varp()->bxr_sc.savetime;
}

kpui_t *bxr_get_ssid(kpui_t *out)
{
    *out = get_bxr_t_varp()->bxr_sc.bxr_ssid;
    return out;
}

struct resdb *bxr_get_service(void)
{
    return get_bxr_t_varp()->svcdb;
}

void set_do_not_use_immediate(int on)
{
    Do_not_use_immediate = on;
}

void mm_free_handle(void)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->bxr_sc.bxr_mm_handle != nullptr) mm_exit(&t->bxr_sc.bxr_mm_handle);
}
