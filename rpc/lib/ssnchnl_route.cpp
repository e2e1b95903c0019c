/*
** Channels from existing connections (a server call's transport, a client
** handle), a caller's authenticated data in a channel, relaying messages and
** exit statuses between channels, the do-nothing handler and RPC statuses
** as error objects.
*/
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/svc.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Bytes of one relayed piece of a body. */
#define ROUTE_PIECE 4096

static void dbg(int level, const char *form, ...) __attribute__((format(printf, 2, 3)));
static void dbg(int level, const char *form, ...)
{
    if (!KP_DEBUG_ON(level)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, form);
    vsnprintf(buf, sizeof buf, form, ap);
    va_end(ap);
    debugprintf("%s", buf);
}

static errinfo *einval(void)
{
    errinfo *e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    /* Last: making the error object may touch errno. */
    kp_error_set_last(EINVAL, 1);
    errno = EINVAL;
    return e;
}

/* ---- authenticated data ---- */

errinfo *ssnchnl_set_authdata(ssnchnl *ch, int flavour, const void *data)
{
    if (ch == nullptr) return einval();
    ssnchnl_free_authdata(ch);
    ch->auth_flavor = AUTH_NONE;
    void *copy = nullptr;
    errinfo *e = dup_authdata(&copy, flavour, data);
    if (e != nullptr)
        return msg_create(84278, 23007, "Could not copy authentication data to session channel %x: %s",
                          STX_KIND_UINT, uinttostr(ch->session), STX_KIND_ERRINFO, e);
    ch->authdata = copy;
    ch->auth_flavor = flavour;
    return nullptr;
}

/* ---- channels from connections ---- */

/* Destroys ch without closing its descriptor, which stays its previous owner's. */
static void destroy_keeping_fd(ssnchnl *ch)
{
    int owned = 0;
    ioabstraction *io = nullptr;
    if (ch->ops->control(ch, SSNCHNL_CTL_TAKE_IO, &io) == nullptr && io != nullptr) {
        ioabs_control(io, IOABS_CTL_SET_OWNED, &owned);
        ioabs_destroy(io);
    }
    ch->ops->destroy(ch);
}

/*
** Installs a copy of the connection's GSS context on ch. 0 when there is
** no context to be had or it cannot be copied; -1 when the channel refused
** the copy (it is then released here).
*/
static int install_gss_copy(ssnchnl *ch, SVCXPRT *xprt, errinfo **why)
{
    void *parts[7] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!xprt->xp_ops->xp_control(xprt, SVCGET_GSS_CONTEXT, parts) || parts[0] == nullptr) {
        *why = msg_create(0, 23007, "%s", STX_KIND_ERRTEXT, "no GSS context on the connection");
        return 0;
    }
    gsskrzmv1_ctx *ctx = (gsskrzmv1_ctx *)parts[0];
    gsskrzmv1_buffer out = {0, nullptr};
    errinfo *e = gsskrzmv1_export_sec_context(&ctx, &out);
    gsskrzmv1_ctx *copy = nullptr;
    if (e == nullptr) e = gsskrzmv1_import_sec_context(&out, &copy);
    if (out.value != nullptr) explicit_bzero(out.value, out.length);
    gsskrzmv1_release_buffer(&out);
    if (e != nullptr) {
        *why = e;
        return 0;
    }
    ssnchnl_secctx sec = {copy, ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
    e = ch->ops->control(ch, SSNCHNL_CTL_SECCTX, &sec);
    if (e != nullptr) {
        gsskrzmv1_delete_sec_context(&copy);
        *why = e;
        return -1;
    }
    return 1;
}

ssnchnl *ssnchnl_create_from_svc_req(struct svc_req *rqstp)
{
    if (rqstp == nullptr || rqstp->rq_xprt == nullptr || rqstp->rq_xprt->xp_channel == nullptr) {
        einval();
        return nullptr;
    }
    SVCXPRT *xprt = rqstp->rq_xprt;
    ssnchnl *reg = xprt->xp_channel;
    ssnchnl_remove(reg);
    ssnchnl *ch = ssnchnl_create_fd(xprt->xp_sock, -1, -1);
    errinfo *why = nullptr;
    if (ch != nullptr) {
        why = ssnchnl_set_authdata(ch, rqstp->rq_cred.oa_flavor, rqstp->rq_clntcred);
        if (why != nullptr) {
            destroy_keeping_fd(ch);
            ch = nullptr;
        }
    }
    if (ch != nullptr) {
        int encrypt = 0;
        if (!xprt->xp_ops->xp_control(xprt, SVCGET_ENCRYPT_FLAG, &encrypt)) encrypt = 0;
        if (encrypt) {
            /* The caller asked for an encrypted channel: a clear one would be a silent downgrade. */
            int done = xprt->xp_auth_flavor == RPCSEC_GSS ? install_gss_copy(ch, xprt, &why) : 0;
            if (done != 1) {
                if (why == nullptr)
                    why = msg_create(0, 23007, "%s", STX_KIND_ERRTEXT,
                                     "encryption was requested on a connection without RPCSEC_GSS");
                destroy_keeping_fd(ch);
                ch = nullptr;
            }
        }
    }
    if (ch != nullptr) xprt->xp_sock = -1;
    xprt->xp_channel = nullptr;
    reg->ops->destroy(reg);
    if (ch == nullptr) {
        if (why != nullptr) {
            if (KP_DEBUG_ON(1) && why->text != nullptr) debugprintf("%s\n", why->text);
            err_free(why);
        }
        kp_error_set_last(EINVAL, 1);
        errno = EINVAL;
    }
    return ch;
}

ssnchnl *ssnchnl_create_from_clnt(CLIENT *clnt, int reqlock_fd, int wrlock_fd)
{
    if (clnt == nullptr) {
        einval();
        return nullptr;
    }
    int fd = -1;
    if (!CLNT_CONTROL(clnt, CLGET_FD, &fd) || fd < 0) {
        errno = EINVAL;
        return nullptr;
    }
    ssnchnl *ch = ssnchnl_create_fd(fd, reqlock_fd, wrlock_fd);
    if (ch == nullptr) return nullptr;
    if (!CLNT_CONTROL(clnt, CLSET_FD_NCLOSE, nullptr)) {
        /* The client still closes the descriptor: the channel must not. */
        destroy_keeping_fd(ch);
        errno = EINVAL;
        return nullptr;
    }
    if (clnt->cl_auth != nullptr) {
        AUTH_DESTROY(clnt->cl_auth);
        clnt->cl_auth = nullptr;
    }
    CLNT_DESTROY(clnt);
    return ch;
}

/* ---- routing ---- */

errinfo *ssnchnl_route_msg(ssnchnl *src, ssnchnl *target, ssnchnl_message_header *hdr, int check)
{
    if (src == nullptr || target == nullptr || hdr == nullptr) return einval();
    if (check && ssnchnl_find(target) == nullptr)
        return msg_create(76912, 163000, "Unable to route message to unregistered session channel");
    dbg(5, "Routing message type %u from session id: %x to session id: %x\n", hdr->msgtype, src->session,
        target->session);
    int64_t len = src->ops->body_length(src);
    /* The header carries the length as a signed word: a longer body cannot be relayed whole. */
    if (len < 0 || len > INT32_MAX) return err_set(ERR_TYPE_SYSTEM, EFBIG);
    errinfo *e = target->ops->send_header(target, hdr, (int32_t)len, 1);
    if (e != nullptr) return e;
    char piece[ROUTE_PIECE];
    for (;;) {
        char *buf = piece;
        unsigned int n = sizeof piece;
        e = src->ops->recv_data(src, &buf, &n);
        if (e != nullptr) return e;
        if (n == 0) return target->ops->send_end(target);
        /* The source may hand out more than a piece from its buffer. */
        for (unsigned int off = 0; off < n; off += ROUTE_PIECE) {
            unsigned int k = n - off < ROUTE_PIECE ? n - off : ROUTE_PIECE;
            e = target->ops->send_data(target, buf + off, k);
            if (e != nullptr) return e;
        }
    }
}

errinfo *ssnchnl_route(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
{
    return ssnchnl_route_msg(ch, (ssnchnl *)data, hdr, 1);
}

errinfo *ssnchnl_route_unchecked(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
{
    return ssnchnl_route_msg(ch, (ssnchnl *)data, hdr, 0);
}

errinfo *ssnchnl_route_flushed(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
{
    ssnchnl_flush_all();
    return ssnchnl_route_msg(ch, (ssnchnl *)data, hdr, 1);
}

errinfo *ssnchnl_route_replies(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t msgtype)
{
    if (hdr != nullptr && hdr->reqtype == SSNCHNL_REPLY)
        return ssnchnl_route_msg(ch, (ssnchnl *)data, hdr, 1);
    return ssnchnl_default_handler(ch, data, hdr, msgtype);
}

errinfo *ssnchnl_route_exit_status(ssnchnl *ch, const ssnchnl_exit_info *info, void *data)
{
    (void)ch;
    ssnchnl *target = (ssnchnl *)data;
    if (target == nullptr || ssnchnl_find(target) == nullptr)
        return msg_create(76990, 163000, "Unable to route exit status to unregistered session channel");
    int32_t status = info != nullptr && info->known ? info->status : 0;
    dbg(5, "Routing exit status %d to session channel: %x\n", (int)status, target->session);
    /* A failed relay is returned, EINVAL included: the status did not reach the target. */
    return target->ops->control(target, SSNCHNL_CTL_EXIT, (void *)(intptr_t)status);
}

/* ---- other ---- */

errinfo *ssnchnl_ignore_handler(ssnchnl *ch, void *, ssnchnl_message_header *hdr, int32_t msgtype)
{
    (void)msgtype;
    dbg(10,
        "session id: %x, User defined message received, by the do nothing handler.\nMessage type: %d, "
        "request "
        "type: %d\n",
        ch->session, (int)hdr->msgtype, (int)hdr->reqtype);
    if (hdr->reqtype == SSNCHNL_REQUEST) return ch->ops->control(ch, SSNCHNL_CTL_NOT_UNDERSTOOD, nullptr);
    return nullptr;
}

errinfo *ssnchnl_rpc_error(int status, int detail)
{
    struct rpc_err re;
    memset(&re, 0, sizeof re);
    re.re_status = (enum clnt_stat)status;
    switch (status) {
    case 3:
    case 4:
    case 12:
    case 29:
        re.re_errno = detail;
        break;
    case 7:
        re.re_why = (enum auth_stat)detail;
        break;
    case 6:
        re.re_vers.low = 1;
        re.re_vers.high = 1;
        break;
    default:
        break;
    }
    int severity = ERR_CODE_SEVERITY(err_setsevrpc(&re));
    char *text = clnt_sperror_rpc_err(&re, nullptr);
    errinfo *e = msg_create(76677, 160000 + severity * 1000 + status, "%s", STX_KIND_ERRTEXT,
                            text != nullptr ? text : "");
    return e;
}
