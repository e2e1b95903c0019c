/*
** Deviceless backup sessions: per-thread state and the server requests.
*/
#include "bxr/lib/media/deviceless_backup.h"

#include "bxr/lib/media/mmdb_xdrutil.h"
#include "liblocal/debug.h"
#include "rpc/lib/xdr_liblocal.h"

#include <stdio.h>
#include <string.h>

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
