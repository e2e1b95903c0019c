/*
** Deviceless backup sessions: per-thread state and the server requests.
*/
#include "bxr/lib/media/deviceless_backup.h"

#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rm/rmclnt.h"
#include "bxr/lib/rm/rmconn.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using mmdbxdr::thunk;

namespace
{

#define DEVICELESS_ASSERT(expr)                                                                              \
    do {                                                                                                     \
        char buf_[1024];                                                                                     \
        snprintf(buf_, sizeof buf_, "ASSERT(%s) failed in %s: %d\n", expr, "deviceless_backup", __LINE__);   \
        deviceless_assert_handler(buf_);                                                                     \
    } while (0)

bool trace_on()
{
    return Debug > 2 || (KpTrace & 4) != 0;
}

deviceless_backup_st *state()
{
    return get_bxr_t_varp()->p_deviceless_backup_st;
}

bool deviceless()
{
    deviceless_backup_st *s = state();
    return s != nullptr && s->deviceless;
}

errinfo *not_initiated()
{
    return msg_create(110336, 55000, "Deviceless operation is not properly initiated");
}

// The server session the requests go to; a missing one is traced and refused.
CLIENT *server_session(unsigned long *cid)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->bxr_cid == 0 || t->bxr_clnt == nullptr) {
        DEVICELESS_ASSERT("(bxr_t_varp->bxr_cid != 0) && (bxr_t_varp->bxr_clnt != NULL)");
        return nullptr;
    }
    *cid = (unsigned long)t->bxr_cid;
    return t->bxr_clnt;
}

errinfo *no_server_session()
{
    return msg_create(110306, 55000, "Deviceless session has not been created");
}

template <class R> errinfo *answer(CLIENT *c, R *got, R *r, xdrproc_t xr, const char *done)
{
    if (got == nullptr) return clnt_geterrinfo(c, "bxrd");
    errinfo *e = r->stat.status == 1 ? err_dup(&r->stat.err) : nullptr;
    if (e == nullptr && trace_on()) debugprintf("%s", done);
    __krzm_xdr_free(xr, r);
    return e;
}

} // namespace

/* ---- requests as the daemon reads them ---- */

bool_t xdr_BXR_DEVICELESS_UPDATE_PROGRESS_args(XDR *xdrs, BXR_DEVICELESS_UPDATE_PROGRESS_args *a)
{
    return xdr_shorten(xdrs, &a->cid) && xdr_deviceless_update_progress_params(xdrs, &a->p);
}

bool_t xdr_BXR_DEVICELESS_UPDATE_SAVESET_args(XDR *xdrs, BXR_DEVICELESS_UPDATE_SAVESET_args *a)
{
    return xdr_shorten(xdrs, &a->cid) && xdr_deviceless_update_saveset_params(xdrs, &a->p);
}

bool_t xdr_BXR_DEVICELESS_SESSION_ABORT_args(XDR *xdrs, BXR_DEVICELESS_SESSION_ABORT_args *a)
{
    return xdr_shorten(xdrs, &a->cid) && xdr_deviceless_session_abort_params(xdrs, &a->p);
}

/* ---- state ---- */

void deviceless_assert_handler(const char *text)
{
    if (trace_on()) debugprintf("%s", text != nullptr && *text != '\0' ? text : "?");
}

int is_deviceless_backup(void)
{
    return deviceless() ? 1 : 0;
}

void set_deviceless_backup(int value)
{
    bxr_t *t = get_bxr_t_varp();
    if (value != 1 || t->p_deviceless_backup_st != nullptr) return;
    init_deviceless_backup_st(&t->p_deviceless_backup_st);
    if (t->p_deviceless_backup_st != nullptr) t->p_deviceless_backup_st->deviceless = 1;
}

errinfo *set_deviceless_operation_type(int type)
{
    if (!deviceless()) {
        DEVICELESS_ASSERT("bxr_t_varp->p_deviceless_backup_st");
        return not_initiated();
    }
    if (type < 0 || type > 1) {
        DEVICELESS_ASSERT("FALSE");
        return msg_create(110302, 55000, "Deviceless operation supports backup or recover mode only");
    }
    state()->op_type = (uint32_t)type;
    return nullptr;
}

uint32_t get_deviceless_operation_type(void)
{
    if (!deviceless()) {
        DEVICELESS_ASSERT("bxr_t_varp->p_deviceless_backup_st");
        return BXR_DEVICELESS_OP_UNSET;
    }
    return state()->op_type;
}

void set_deviceless_session_created(int value)
{
    if (!deviceless()) {
        DEVICELESS_ASSERT("bxr_t_varp->p_deviceless_backup_st");
        return;
    }
    state()->session_created = (uint32_t)value;
}

int is_deviceless_session_created(void)
{
    return deviceless() ? (int)state()->session_created : 0;
}

errinfo *set_deviceless_saveset(int flag, const ssid_t *ssid)
{
    if (!deviceless()) {
        DEVICELESS_ASSERT("bxr_t_varp->p_deviceless_backup_st");
        return not_initiated();
    }
    state()->ssid = *ssid;
    state()->ss_created = (uint32_t)flag;
    return nullptr;
}

int is_deviceless_saveset_created(void)
{
    return deviceless() ? (int)state()->ss_created : 0;
}

int get_deviceless_saveset(ssid_t *out)
{
    if (!deviceless() || !state()->ss_created) {
        DEVICELESS_ASSERT("bxr_t_varp->p_deviceless_backup_st");
        memset(out, 0, sizeof *out);
        return 0;
    }
    *out = state()->ssid;
    return 1;
}

int is_deviceless_backup_ss(const ss_t *ss)
{
    if (ss == nullptr) return 0;
    const char *v = attrlist_getvalue(ss->ss_al, "Deviceless backup");
    return v != nullptr && strcmp(v, "Yes") == 0;
}

/* ---- requests ---- */

errinfo *update_deviceless_backup_progress(int64_t done, int64_t total, int64_t c3, int64_t c4,
                                           attrlist attrs, int flag)
{
    if (!is_deviceless_session_created()) return no_server_session();
    unsigned long cid = 0;
    CLIENT *c = server_session(&cid);
    if (c == nullptr) return no_server_session();
    deviceless_update_progress_params p = {};
    p.v[0] = done;
    p.v[1] = total;
    p.v[2] = c3;
    p.v[3] = c4;
    p.attrs1 = attrs;
    p.flag = flag ? 1 : 0;
    deviceless_ret r;
    return answer(c, clntbxr_deviceless_update_progress_2((long)cid, &p, c, &r), &r,
                  thunk<deviceless_ret, xdr_deviceless_ret>,
                  "Successfully updated the session progress to server\n");
}

errinfo *update_deviceless_backup_saveset_attr(attrlist attrs)
{
    if (attrs == nullptr)
        return msg_create(110307, 55000, "No attribute has been specified to update the saveset");
    if (get_deviceless_operation_type() != 0)
        return msg_create(110308, 55000, "Saveset attributes can be updated only during backup process");
    unsigned long cid = 0;
    CLIENT *c = server_session(&cid);
    if (c == nullptr) return no_server_session();
    deviceless_update_saveset_params p = {};
    p.attrs1 = attrs;
    deviceless_ret r;
    return answer(c, clntbxr_deviceless_update_saveset_2((long)cid, &p, c, &r), &r,
                  thunk<deviceless_ret, xdr_deviceless_ret>, "Successfully updated the saveset attributes\n");
}

errinfo *abort_deviceless_backup_session(void)
{
    if (!is_deviceless_session_created()) return no_server_session();
    unsigned long cid = 0;
    CLIENT *c = server_session(&cid);
    if (c == nullptr) return no_server_session();
    deviceless_session_abort_params p = {};
    p.flag = 1;
    deviceless_ret r;
    return answer(c, clntbxr_deviceless_session_abort_2((long)cid, &p, c, &r), &r,
                  thunk<deviceless_ret, xdr_deviceless_ret>, "Successfully aborted the session on server\n");
}

/* ---- binding, start and validation ---- */

errinfo *fetch_and_set_deviceless_ssid(const char *host, time64_t savetime)
{
    if (host == nullptr || *host == '\0' || *host == ' ' || *host == '\t') {
        DEVICELESS_ASSERT("!err");
        return msg_create(110304, 52004, "Invalid hostname has been specified");
    }
    errinfo *err = nullptr;
    ss_t *ss = fetchss_time(host, savetime, 1);
    if (ss != nullptr) {
        if (is_deviceless_backup_ss(ss)) {
            err = set_deviceless_saveset(1, &ss->ss_ssid);
            if (err == nullptr)
                get_bxr_t_varp()->bxr_sc.bxr_ssid = ss->ss_ssid;
            else
                DEVICELESS_ASSERT("!err");
        } else {
            err = msg_create(110305, 52004,
                             "Unable to validate whether the saveset is deviceless backup's saveset or not");
            DEVICELESS_ASSERT("!err");
        }
        ss_free(ss);
        return err;
    }
    char when[64];
    prntime(when, sizeof when, savetime);
    errinfo *why = mmdb_get_error();
    if (why != nullptr) {
        errinfo *text = msg_create(31992, 0, "failed query for savetime %s, (%s)", STX_KIND_TEXT, when,
                                   STX_KIND_TEXT, why->text != nullptr && *why->text ? why->text : "?");
        err = err_setstr(8, err_setsev(8, 2, 0), text->text);
        err_free(text);
        err_free(why);
    } else {
        err = msg_create(31991, 82004, "savetime %s not in media db", STX_KIND_TEXT, when);
    }
    DEVICELESS_ASSERT("!err");
    return err;
}

errinfo *init_clnt_deviceless_backup(const char *host, int type)
{
    set_deviceless_backup(1);
    err_free(set_deviceless_operation_type(type)); // a bad type leaves the session without one
    set_deviceless_session_created(1);
    if (type == 0) {
        errinfo *e = fetch_and_set_deviceless_ssid(host, get_bxr_t_varp()->bxr_sc.savetime);
        if (e != nullptr) {
            err_print(e);
            err_free(e);
        }
    }
    return nullptr;
}

int is_valid_deviceless_backup_session(uint64_t session, int type, const ssid_t *ssid)
{
    bxr_t *t = get_bxr_t_varp();
    if (!is_deviceless_backup() || !t->rm_enabled) return 0;
    if (type != 0 && type != 1) {
        msg_print(110302, 55000, 2, "Deviceless operation supports backup or recover mode only");
        return 0;
    }
    ssid_t id = {};
    if (ssid != nullptr) id = *ssid;
    for (int attempt = 0; attempt < 4; attempt++) {
        if (t->rm_clnt == nullptr && (!bxrrm_host(t->rm_host) || t->rm_clnt == nullptr)) {
            bxrrm_wait((unsigned)(attempt < 5 ? attempt : 5));
            continue;
        }
        bool_t ok = 0;
        if (clntrm_validate_deviceless_session_2(&id, (unsigned long)session, type == 1 ? 1 : 0, t->rm_clnt,
                                                 &ok) != nullptr)
            return ok ? 1 : 0;
        bxrrm_close();
    }
    return 0;
}

/* ---- client-direct file descriptions ---- */

namespace
{
void wipe_free(char **text)
{
    if (*text != nullptr) explicit_bzero(*text, strlen(*text));
    free(*text);
    *text = nullptr;
}
} // namespace

void dfa_destroy_save_info(dfa_file_desc **place)
{
    if (place == nullptr || *place == nullptr) return;
    dfa_file_desc *d = *place;
    free(d->path);
    free(d->user);
    wipe_free(&d->password);
    if (d->kind == 1) xfree_zqinfo(&d->zq);
    attrlist_free(d->attrs);
    memset(d, 0, sizeof *d);
    free(d);
    *place = nullptr;
}
