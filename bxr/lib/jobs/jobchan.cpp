/*
** The job channel to the jobs daemon: made from BXR_STD_MSG_FD or by the
** session-channel start of program 390433, and the daemon's replies
** (message 170) received and matched to their requests.
*/
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobchan_records.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/debug.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clntauth.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

/*
** rpcgen writes the daemon's job messages and the reply's record body
** (jobchan_records.x); each routine kept here says why it has no rpcgen form.
*/

namespace
{

/* Kept: next is the node's first member and the list is walked, not recursed, on decode. */
bool_t xdr_uint_list(XDR *xdrs, job_uint_list **lp)
{
    // At least one element; each is followed by a bool telling whether another follows.
    if (xdrs->x_op == XDR_FREE) {
        // The successor is read before its node is freed. A null list passes straight through,
        // which is what a wait relies on after it has handed the list to its caller.
        for (job_uint_list *n = *lp; n != nullptr;) {
            job_uint_list *next = n->next;
            free(n);
            n = next;
        }
        *lp = nullptr;
        return 1;
    }
    // place addresses the link to fill: first *lp, then the next of each node. A decoded node is
    // linked before its value is read, so a failure midway leaves all nodes so far reachable from
    // *lp for the free direction. The values 7 and 9 travel as 7, 1, 9, 0.
    job_uint_list **place = lp;
    for (;;) {
        if (xdrs->x_op == XDR_DECODE) {
            *place = (job_uint_list *)calloc(1, sizeof(job_uint_list));
            if (*place == nullptr) return 0;
        }
        // A null here comes from encoding an empty list, which this form cannot express because a
        // value precedes the first continuation word; the coder fails instead.
        if (*place == nullptr || !__krzm_xdr_u_int(xdrs, &(*place)->value)) return 0;
        // When encoding, this is the word to send. When decoding, the zeroed node makes it 0 until
        // the wire's word replaces it.
        bool_t more = (*place)->next != nullptr;
        if (!__krzm_xdr_bool(xdrs, &more)) return 0;
        if (!more) return 1;
        place = &(*place)->next;
    }
}

// Seconds and microseconds are subtracted apart, and the second difference may be negative: from
// 10.9 to 12.1 it is 2 + (100000 - 900000) / 1e6 = 1.2.
double seconds_since(const struct timeval &start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)(now.tv_sec - start.tv_sec) + (now.tv_usec - start.tv_usec) / 1e6;
}

} // namespace

/* Kept: the presence word leads to the resource list's own walker, not to one node. */
bool_t xdr_reslist_p(XDR *xdrs, reslist **lp)
{
    // Tells the encoder whether a list follows; a decode overwrites it with the word from the
    // wire.
    bool_t present = *lp != nullptr;
    if (!__krzm_xdr_bool(xdrs, &present)) return 0;
    // Freeing goes by *lp, not by the word: first what the head holds, then the head block.
    // Setting *lp null lets a second free pass without effect.
    if (xdrs->x_op == XDR_FREE) {
        if (*lp != nullptr) {
            xdr_reslist(xdrs, *lp);
            free(*lp);
        }
        *lp = nullptr;
        return 1;
    }
    if (!present) {
        if (xdrs->x_op == XDR_DECODE) *lp = nullptr;
        return 1;
    }
    // The head is stored in *lp before its fields are decoded, so a failure in xdr_reslist leaves
    // it where the free direction finds it. Any earlier pointer in *lp is overwritten, so a decode
    // must start with none.
    if (xdrs->x_op == XDR_DECODE) {
        *lp = (reslist *)calloc(1, sizeof(reslist));
        if (*lp == nullptr) return 0;
    }
    return xdr_reslist(xdrs, *lp);
}

/* Kept: the bytes come before their count in the record, where rpcgen nests both. */
bool_t xdr_job_stdio_msg(XDR *xdrs, job_stdio_msg *m)
{
    // A byte count above JOB_STDIO_MAX fails the coder. On decode a null data makes it allocate
    // the buffer, which the free direction releases.
    return __krzm_xdr_u_int(xdrs, &m->jobid) && __krzm_xdr_bytes(xdrs, &m->data, &m->length, JOB_STDIO_MAX);
}

/* Kept: the body's discriminant follows three fields of the record, outside its union. */
bool_t xdr_job_reply(XDR *xdrs, job_reply *r)
{
    // The four leading words are coded in this order, and the type, the last of them, selects the
    // body. In a record zeroed beforehand, a message cut off before its type still reads as type
    // 0, which has no body to free.
    if (!__krzm_xdr_u_int(xdrs, &r->reqid) || !__krzm_xdr_u_int(xdrs, &r->value) ||
        !__krzm_xdr_bool(xdrs, &r->success) || !__krzm_xdr_enum(xdrs, &r->type))
        return 0;
    // These numbers are the ones the typed waits below expect. A new type needs a case here, a
    // wait that takes its body, and a higher bound in job_reply_free.
    switch (r->type) {
    case 0:
        return 1;
    case 1:
        return __krzm_xdr_enum(xdrs, &r->body.e);
    case 2:
        return xdr_reply_rec(xdrs, &r->body.rec);
    case 3:
        return xdr_attrlist_p(xdrs, &r->body.attrs);
    case 4:
        return xdr_uint_list(xdrs, &r->body.list);
    case 5:
        return __krzm_xdr_int64_t(xdrs, &r->body.hyper);
    // Both types use the same member and only the type tells them apart: job_wait_uint asks for 6,
    // job_wait_version for 9.
    case 6:
    case 9:
        return __krzm_xdr_u_int(xdrs, &r->body.u);
    case 7:
        return xdr_reslist_p(xdrs, &r->body.res);
    // The error lies in the union itself, not behind a pointer, so a wait has to copy it with
    // err_dup before it frees the reply.
    case 8:
        return xdr_errinfo(xdrs, &r->body.err);
    case 10:
        return xdr_reslist_p(xdrs, &r->body.ext.res) && __krzm_xdr_uint64_t(xdrs, &r->body.ext.uh) &&
               __krzm_xdr_u_int(xdrs, &r->body.ext.u);
    // An unknown type fails the decode but stays in r->type: after a reply of type 12,
    // job_reply_free still sees 12 and skips the coder.
    default:
        return 0;
    }
}

// Releases what the body holds by running xdr_job_reply in the free direction; r itself stays with
// the caller. The record ends zeroed, as type 0, so a second call frees nothing. Whoever takes a
// pointer out of the body must null it there first, or it is released here as well.
void job_reply_free(job_reply *r)
{
    if (r == nullptr) return;
    if (r->type <= 10) __krzm_xdr_free(xdr_untyped<job_reply, xdr_job_reply>, r);
    memset(r, 0, sizeof *r);
}

// Goes through stages that each run only while err is null: client, authentication, channel start,
// descriptor, channel. A failure comes back as status 3, success as status 0, and null only when
// the reply itself cannot be allocated. With ch null the channel is made and destroyed again,
// leaving just the status. The caller frees the reply's contents and then its block, as
// job_get_channel does.
ssnchnl_start_reply *jobd_connect(const char *server, int direct, int secure, ssnchnl **ch)
{
    auto *rep = (ssnchnl_start_reply *)calloc(1, sizeof(ssnchnl_start_reply));
    if (rep == nullptr) return nullptr;
    if (ch != nullptr) *ch = nullptr;
    errinfo *err = nullptr;
    CLIENT *c = nullptr;
    if (server == nullptr) {
        err = msg_create(17967, 90001, "Server is NULL; Provide valid input");
    } else if (!direct) {
        err = msg_create(17972, 10022, "Proxy through bxrexecd unsupported.");
    } else if ((c = __krzm_clnt_create(server, JOBD_PROG, JOBD_VERS, "tcp")) == nullptr) {
        err = rpc_createerrinfo();
    }
    if (err == nullptr) {
        krzm_authinit(nullptr, "bxrjobd", -1, nullptr);
        AUTH *auth = nullptr;
        // Holds the latest reason worth another attempt. When the loop ends with neither auth nor
        // err, the attempts are used up and this reason goes into the message.
        errinfo *last = nullptr;
        for (int attempt = 0; attempt < JOB_CONNECT_ATTEMPTS && auth == nullptr && err == nullptr;
             attempt++) {
            kp_authgen_cred *list = nullptr;
            krzmsvc_parms *svc = nullptr;
            errinfo *e = acquire_kp_authgen_cred(server, nullptr, nullptr, nullptr, -1, nullptr, nullptr,
                                                 KRZM_FLAVOURS_ALL, &list, &svc);
            if (e != nullptr) {
                // The thousands digit of the code decides: 13042 / 1000 is 13, its last digit 3,
                // so another attempt follows, while 90001 gives 0 and ends the loop. -13 / 1000 is
                // 0, so that code needs its own test.
                if ((e->code / 1000) % 10 == 3 || e->code == -13) {
                    last = e;
                    continue;
                }
                err = e;
                break;
            }
            auth = auth_create_default(c, server, list, server, secure);
            // Released after each attempt whether or not it gave an auth, since the next attempt
            // acquires its own.
            free_kp_authgen_cred_list(list);
            free_krzmsvc_parms(svc);
            if (auth != nullptr) break;
            // The cause is fetched right after the failure, before a further RPC call can replace
            // it.
            struct rpc_createerr *ce = __get_rpc_createerr();
            errinfo *why = rpc_createerrinfo();
            // A timeout, or an authentication error with reason 13, leads to another attempt;
            // anything else becomes err and ends the loop.
            if (ce->cf_stat == RPC_TIMEDOUT ||
                (ce->cf_stat == RPC_AUTHERROR && (int)ce->cf_error.re_why == 13)) {
                if (Debug >= 0)
                    debugprintf("Unable to authenticate with bxrjobd on %s: %s. Retrying...\n", server,
                                why != nullptr && why->text != nullptr ? why->text : "");
                last = why;
                continue;
            }
            err = msg_create(77528, 20007, "Unable to authenticate with server %s: %s", STX_KIND_HOST, server,
                             STX_KIND_ERRINFO, why);
        }
        if (err == nullptr && auth == nullptr)
            err = msg_create(122681, 20007, "Unable to authenticate with server %s: %s", STX_KIND_HOST,
                             server, STX_KIND_ERRINFO, last);
        // The client has room for one auth. The old one is destroyed before the new one replaces
        // it, and the comparison keeps an auth that is already installed from being destroyed.
        if (auth != nullptr && c->cl_auth != auth) {
            if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
            c->cl_auth = auth;
        }
    }
    if (err == nullptr) {
        krzm_authinit(nullptr, "bxrd", -1, nullptr);
        ssnchnl_start_req req = {1, 433, 1, nullptr};
        ssnchnl_start_req_p reqp = &req;
        ssnchnl_start_reply got;
        memset(&got, 0, sizeof got);
        if (clntauth_ssnchnl_1(&reqp, c, &got) == nullptr) {
            errinfo *why = clnt_geterrinfo(c, nullptr);
            err = msg_create(77537, 20016, "Failed to register with server %s: %s", STX_KIND_HOST, server,
                             STX_KIND_ERRINFO, why);
        } else {
            // got is on the stack, so this releases what the decode attached to it and not the
            // record.
            __krzm_xdr_free(xdr_untyped<ssnchnl_start_reply, xdr_ssnchnl_start_reply>, &got);
        }
    }
    int fd = -1;
    if (err == nullptr && !CLNT_CONTROL(c, CLGET_FD, &fd))
        err = msg_create(17970, 20016, "Failed retrieving file descriptor of client connection.");
    bool fd_kept = false; // the client leaves fd open: the channel, or this function, closes it
    if (err == nullptr) {
        // Must come before clnt_destroy_with_auth below: a client destroyed without it would close
        // the socket that the channel goes on using.
        if (!CLNT_CONTROL(c, CLSET_FD_NCLOSE, nullptr))
            err = msg_create(17971, 20016, "Failed setting file descriptor of client connection.");
        else
            fd_kept = true;
    }
    ssnchnl *made = nullptr;
    if (err == nullptr) {
        made = ssnchnl_create_fd(fd, -1, -1);
        // No channel with err still null is a case of its own: the reply gets status 3 and no
        // error object, and job_get_channel supplies a general error for it.
        if (made == nullptr) {
            close(fd);
            rep->status = 3;
        }
        // The descriptor is no longer this function's concern: it was closed just above or now
        // belongs to the channel.
        fd_kept = false;
    }
    if (err == nullptr && made != nullptr) {
        // A channel over a connection protected by a GSS context is protected with it too.
        int has_ctx = 0;
        if (CLNT_CONTROL(c, 33, &has_ctx) && has_ctx == 1 && c->cl_auth != nullptr) {
            void *ctx = nullptr;
            // The context is fetched and taken over while the client still has its auth; the
            // client is destroyed further down, and the channel needs the context after that.
            if (!AUTH_CONTROL(c->cl_auth, 3, &ctx)) {
                err = msg_create(104887, 10022, "Unable to retrieve authentication context.");
            } else if (!AUTH_CONTROL(c->cl_auth, 4, (void *)(intptr_t)1)) {
                err = msg_create(104888, 10022, "Unable to take control of authentication context.");
            } else {
                // The channel receives the context together with the routines that wrap, unwrap
                // and release it.
                ssnchnl_secctx sc = {ctx, ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
                err = made->ops->control(made, SSNCHNL_CTL_SECCTX, &sc);
            }
        }
        // Sent only after the context is in place. If either step fails, the channel is destroyed
        // and made becomes null, so the end of the function cannot hand it out.
        if (err == nullptr) err = made->ops->send_msg(made, JOB_MSG_START, SSNCHNL_MESSAGE, nullptr, nullptr);
        if (err != nullptr) {
            made->ops->destroy(made);
            made = nullptr;
        }
    }
    if (c != nullptr) clnt_destroy_with_auth(&c);
    if (err != nullptr) {
        if (fd_kept) close(fd);
        rep->status = 3;
        // The error gets a block of its own inside the reply, so it goes when the reply's contents
        // are freed. If that block cannot be allocated, status 3 stands alone.
        rep->u.error = (errinfo *)calloc(1, sizeof(errinfo));
        if (rep->u.error != nullptr) err_dup2(err, rep->u.error);
        err_free(err);
    } else if (made != nullptr) {
        rep->status = 0;
        if (ch != nullptr)
            *ch = made;
        else
            made->ops->destroy(made);
    }
    return rep;
}

// A channel named by BXR_STD_MSG_FD comes first, and server is then not looked at; an empty
// variable counts as unset. *owned becomes 0 for that channel and 1 on the way through
// jobd_connect, even when connecting fails.
errinfo *job_get_channel(const char *server, ssnchnl **ch, uint32_t *owned)
{
    if (ch == nullptr) return msg_create(84276, 10022, "Invalid ssn parameter to job_get_channel");
    *ch = nullptr;
    if (owned != nullptr) *owned = 1;
    const char *env = getenv("BXR_STD_MSG_FD");
    if (env != nullptr && *env != '\0') {
        *ch = create_msgssn_envstring(env);
        if (*ch == nullptr) {
            // errno is read at once, before msg_create can change it.
            int e = errno;
            return msg_create(76599, 2, "Failed to create BXR session channel: %s", STX_KIND_ERRTEXT,
                              strerror(e));
        }
        if (owned != nullptr) *owned = 0;
        return nullptr;
    }
    ssnchnl_start_reply *rep = jobd_connect(server, 1, 0, ch);
    if (rep == nullptr) return msg_create(4125, 10012, "Cannot create jobs message channel.");
    errinfo *err = nullptr;
    // The reply is freed next, so its error is copied; a status without an error object is given a
    // general one.
    if (rep->status != 0)
        err = rep->u.error != nullptr ? err_dup(rep->u.error) : err_set(ERR_TYPE_SSNCHNL, 1);
    __krzm_xdr_free(xdr_untyped<ssnchnl_start_reply, xdr_ssnchnl_start_reply>, rep);
    free(rep);
    return err;
}

errinfo *job_channel_open(const char *server)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->ssnchn != nullptr)
        return msg_create(86861, 95004,
                          "Unable to set up a channel to the job daemon: the job session channel is already "
                          "opened.");
    errinfo *err = job_get_channel(server, &t->ssnchn, &t->ssnchn_owned);
    if (err != nullptr) return err;
    // The default stands until the daemon answers. If the version exchange fails, the error is
    // returned with t->ssnchn still set, so job_channel_close has to run before another open is
    // accepted.
    t->jobd_version = JOBD_VERSION_DEFAULT;
    // The counter is raised before use: 4 makes this request 5, and job_wait_version accepts a
    // reply with that number only.
    uint32_t reqid = ++t->jobd_seq;
    err = job_version_request(t->ssnchn, reqid);
    if (err != nullptr) return err;
    struct timeval limit = {60, 0};
    uint32_t version = 0;
    err = job_wait_version(t->ssnchn, &limit, reqid, &version);
    if (err == nullptr) t->jobd_version = version;
    return err;
}

// The job id is cleared even when no channel is open. The exit status is passed on before the
// channel is destroyed, and an error from that step is dropped so that it cannot keep the channel
// open. The result is null in every case.
errinfo *job_channel_close(int status)
{
    bxr_t *t = get_bxr_t_varp();
    t->jobid = 0;
    if (t->ssnchn != nullptr) {
        errinfo *e = t->ssnchn->ops->control(t->ssnchn, SSNCHNL_CTL_EXIT, (void *)(intptr_t)status);
        if (e != nullptr) err_free(e);
        ssnchnl_destroy(t->ssnchn);
        t->ssnchn = nullptr;
    }
    return nullptr;
}

void ssnchnl_destroy(ssnchnl *ch)
{
    if (ch != nullptr) ch->ops->destroy(ch);
}

// A null limit leaves the channel's own timeout in force. Otherwise limit replaces it for this one
// receive and the former value is put back, after a failed receive too.
errinfo *job_recv_reply(ssnchnl *ch, const struct timeval *limit, job_reply *r)
{
    if (ch == nullptr) return msg_create(96107, 10022, "The session channel is NULL.");
    memset(r, 0, sizeof *r);
    if (limit == nullptr) return ch->ops->recv_msg(ch, JOB_REPLY_MSG, nullptr, r, xdr_untyped<job_reply, xdr_job_reply>);
    // The value to put back when the channel cannot tell its current timeout.
    struct timeval old = {60, 0};
    errinfo *e = ch->ops->control(ch, SSNCHNL_CTL_GET_TIMEOUT, &old);
    if (e != nullptr) {
        err_free(e);
        old.tv_sec = 60, old.tv_usec = 0;
    }
    struct timeval lim = *limit;
    e = ch->ops->control(ch, SSNCHNL_CTL_SET_TIMEOUT, &lim);
    if (e != nullptr) err_free(e);
    errinfo *err = ch->ops->recv_msg(ch, JOB_REPLY_MSG, nullptr, r, xdr_untyped<job_reply, xdr_job_reply>);
    e = ch->ops->control(ch, SSNCHNL_CTL_SET_TIMEOUT, &old);
    if (e != nullptr) err_free(e);
    return err;
}

// Receives until a reply carries reqid, then tests in this order: error reply, type, success flag.
// On success the reply is moved into *body and the caller must free it; on an error *body is not
// written, so a caller that frees it regardless must have zeroed it first.
errinfo *job_wait_reply(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, enum_t type,
                        job_reply_handler handler, uint32_t *value, job_reply *body)
{
    if (body == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    struct timeval start = {0, 0};
    if (limit != nullptr && gettimeofday(&start, nullptr) != 0)
        return msg_create(152392, 2000, "Failed to get start time of request.\n");
    for (;;) {
        struct timeval left = {2147483, 0};
        if (limit != nullptr) {
            // limit covers the whole wait, not one receive: of 60 seconds, 12.25 spent on other
            // replies leave 47.75, passed on as 47 s and 750000 us.
            double rest = (double)limit->tv_sec + limit->tv_usec / 1e6 - seconds_since(start);
            if (rest < 0) return msg_create(152393, 12000, "Request timed out.\n");
            left.tv_sec = (time_t)rest;
            left.tv_usec = (suseconds_t)((rest - (double)left.tv_sec) * 1e6);
        }
        job_reply r;
        errinfo *err = job_recv_reply(ch, &left, &r);
        if (err != nullptr) {
            job_reply_free(&r);
            return err;
        }
        struct timeval end;
        if (limit != nullptr && gettimeofday(&end, nullptr) != 0) {
            job_reply_free(&r);
            return msg_create(152394, 2000, "Failed to get end time of request.\n");
        }
        if (r.reqid != reqid) {
            // A handler sees replies to other requests. Each is freed once it returns, so a
            // handler that keeps a pointer from the body must null it there. An error from it ends
            // the wait.
            if (handler != nullptr) {
                err = handler(ch, &r);
                job_reply_free(&r);
                if (err != nullptr) return err;
            } else {
                if (Debug > 4 || (KpTrace & 0x10) != 0)
                    debugprintf("Expected request id %d, received %d\n", (int)reqid, (int)r.reqid);
                job_reply_free(&r);
            }
            continue;
        }
        // Tested before the type, so the caller gets the daemon's own error and not a type
        // mismatch.
        if (r.type == 8) {
            errinfo *e = err_dup(&r.body.err);
            job_reply_free(&r);
            return e;
        }
        if (r.type != type) {
            enum_t got = r.type;
            job_reply_free(&r);
            // The texts made by std::to_string live until the end of this return expression, long
            // enough for the call.
            return msg_create(152395, 52000, "Response type mismatch, expected type: %u and received %u.\n",
                              STX_KIND_UINT, std::to_string((unsigned)type).c_str(), STX_KIND_UINT,
                              std::to_string((unsigned)got).c_str());
        }
        if (!r.success) {
            job_reply_free(&r);
            return msg_create(152396, 52000, "Response did not succeed.\n");
        }
        // Reached only when the caller asked for type 0, because the mismatch test has stopped
        // every other case.
        if (r.type == 0) {
            job_reply_free(&r);
            return msg_create(152397, 52000, "Invalid job response type %u\n", STX_KIND_UINT, "0");
        }
        if (value != nullptr) *value = r.value;
        *body = r; // moved: the caller owns the body now
        return nullptr;
    }
}

// Here limit applies anew to each receive, while job_wait_reply counts one total down. *out is
// null unless a successful reply of type 7 with this reqid arrives.
errinfo *job_wait_resources(ssnchnl *ch, uint32_t reqid, const struct timeval *limit, reslist **out)
{
    *out = nullptr;
    for (;;) {
        job_reply r;
        errinfo *err = job_recv_reply(ch, limit, &r);
        if (err != nullptr) {
            job_reply_free(&r);
            return err;
        }
        if (r.reqid != reqid) {
            if (Debug >= 0)
                debugprintf("Unexpected reply on session channel %x: reqid expected:%u, received:%u\n",
                            ch->session, reqid, r.reqid);
            job_reply_free(&r);
            continue;
        }
        if (r.success && r.type == 7) {
            *out = r.body.res;
            // Taken out of the reply first, so that job_reply_free leaves the list to the caller.
            r.body.res = nullptr;
            job_reply_free(&r);
            return nullptr;
        }
        errinfo *e = r.type == 8
                         ? err_dup(&r.body.err)
                         : msg_create(96106, 90002,
                                      "Failed to retrieve resource from BXR jobs RAP database: unexpected "
                                      "reply received.\n");
        job_reply_free(&r);
        return e;
    }
}

namespace
{
// The typed waits: the body of the expected type, then what the caller wants of it.
errinfo *wait_typed(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, enum_t type, uint32_t *value,
                    job_reply *body)
{
    // Lets each typed wait call job_reply_free on every path: after a failure the record is still
    // type 0, which holds nothing.
    memset(body, 0, sizeof *body);
    return job_wait_reply(ch, limit, reqid, type, nullptr, value, body);
}
} // namespace

// Yields two results: value from the reply's leading words, out from its body. Either may be null.
errinfo *job_wait_int(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *value, enum_t *out)
{
    job_reply b;
    errinfo *e = wait_typed(ch, limit, reqid, 1, value, &b);
    if (e == nullptr && out != nullptr) *out = b.body.e;
    job_reply_free(&b);
    return e;
}

// The job id travels in the value word, not in the body, so the body is left aside.
errinfo *job_wait_jobid(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *jobid)
{
    return job_wait_int(ch, limit, reqid, jobid, nullptr);
}

errinfo *job_wait_record(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, job_reply_rec *out)
{
    job_reply b;
    errinfo *e = wait_typed(ch, limit, reqid, 2, nullptr, &b);
    if (e == nullptr) {
        *out = b.body.rec;
        // The record lies in the union by value and the assignment copied its pointers; without
        // this the free below would release what *out now refers to.
        memset(&b.body.rec, 0, sizeof b.body.rec);
    }
    job_reply_free(&b);
    return e;
}

// *out is written on success only, as in job_wait_list; the resource list waits set theirs to null
// first.
errinfo *job_wait_attrlist(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, attrlist *out)
{
    job_reply b;
    errinfo *e = wait_typed(ch, limit, reqid, 3, nullptr, &b);
    if (e == nullptr) {
        *out = b.body.attrs;
        b.body.attrs = nullptr;
    }
    job_reply_free(&b);
    return e;
}

errinfo *job_wait_list(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, job_uint_list **out)
{
    job_reply b;
    errinfo *e = wait_typed(ch, limit, reqid, 4, nullptr, &b);
    if (e == nullptr) {
        *out = b.body.list;
        b.body.list = nullptr;
    }
    job_reply_free(&b);
    return e;
}

errinfo *job_wait_hyper(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, int64_t *out)
{
    job_reply b;
    errinfo *e = wait_typed(ch, limit, reqid, 5, nullptr, &b);
    if (e == nullptr) *out = b.body.hyper;
    job_reply_free(&b);
    return e;
}

errinfo *job_wait_uint(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *out)
{
    job_reply b;
    errinfo *e = wait_typed(ch, limit, reqid, 6, nullptr, &b);
    if (e == nullptr) *out = b.body.u;
    job_reply_free(&b);
    return e;
}

errinfo *job_wait_reslist(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, reslist **out)
{
    job_reply b;
    *out = nullptr;
    errinfo *e = wait_typed(ch, limit, reqid, 7, nullptr, &b);
    if (e == nullptr) {
        *out = b.body.res;
        b.body.res = nullptr;
    }
    job_reply_free(&b);
    return e;
}

errinfo *job_wait_version(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, uint32_t *out)
{
    job_reply b;
    errinfo *e = wait_typed(ch, limit, reqid, 9, nullptr, &b);
    if (e == nullptr) *out = b.body.u;
    job_reply_free(&b);
    return e;
}

// uh and u may be null and are set on success only; the list in *out then belongs to the caller.
errinfo *job_wait_reslist_ext(ssnchnl *ch, const struct timeval *limit, uint32_t reqid, reslist **out,
                              uint64_t *uh, uint32_t *u)
{
    job_reply b;
    *out = nullptr;
    errinfo *e = wait_typed(ch, limit, reqid, 10, nullptr, &b);
    if (e == nullptr) {
        *out = b.body.ext.res;
        b.body.ext.res = nullptr;
        if (uh != nullptr) *uh = b.body.ext.uh;
        if (u != nullptr) *u = b.body.ext.u;
    }
    job_reply_free(&b);
    return e;
}
