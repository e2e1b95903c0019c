// A jobs-daemon stand-in: serves program 390433 version 1 on 127.0.0.1 (the
// session-channel start, after which the connection carries the job
// channel), or one end of a socketpair as an inherited channel. It decodes
// every job request, records it, and answers with message 170: the version,
// job ids (also of command jobs), the parent query, the end; scripted older
// replies and type-8 errors, refused creations and command jobs; a hook may
// send indications after each request (send_job_output, send_job_state,
// send_job_exit, send_job_attrs, send_job_indication).
#pragma once

#include "bxr/lib/jobs/jobs.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kptest
{

// One request as the stand-in decoded it: its type and its fields as texts.
struct job_seen {
    uint32_t type;
    std::vector<std::string> f;
};

// The daemon's messages about a job, in the jobs client's one wire form: output
// (21 standard output, 22 standard error), a state change (50), the exit (80).
inline void send_job_output(ssnchnl *ch, uint32_t type, uint32_t jobid, const std::string &text)
{
    std::string copy = text;
    job_stdio_msg m = {jobid, copy.empty() ? nullptr : &copy[0], (uint32_t)copy.size()};
    errinfo *e =
        ch->ops->send_msg(ch, type, SSNCHNL_MESSAGE, &m, xdr_untyped<job_stdio_msg, xdr_job_stdio_msg>);
    if (e != nullptr) err_free(e);
}

inline void send_job_state(ssnchnl *ch, uint32_t jobid, int state, int previous, uint32_t value = 0)
{
    job_state_msg m = {jobid, state, previous, value};
    errinfo *e =
        ch->ops->send_msg(ch, 50, SSNCHNL_MESSAGE, &m, xdr_untyped<job_state_msg, xdr_job_state_msg>);
    if (e != nullptr) err_free(e);
}

inline void send_job_exit(ssnchnl *ch, uint32_t jobid, int status, bool_t valid = 1)
{
    job_exit_msg m = {jobid, status, valid};
    errinfo *e = ch->ops->send_msg(ch, 80, SSNCHNL_MESSAGE, &m, xdr_untyped<job_exit_msg, xdr_job_exit_msg>);
    if (e != nullptr) err_free(e);
}

// Message 90: the attributes the job reported (list of name, value pairs).
inline void send_job_attrs(ssnchnl *ch, uint32_t jobid, attrlist attrs)
{
    job_attrs_msg m = {jobid, attrs, 0};
    errinfo *e =
        ch->ops->send_msg(ch, 90, SSNCHNL_MESSAGE, &m, xdr_untyped<job_attrs_msg, xdr_job_attrs_msg>);
    if (e != nullptr) err_free(e);
}

// Message 210: an indication of the job.
inline void send_job_indication(ssnchnl *ch, uint32_t jobid, int severity, const std::string &text,
                                const std::string &text2)
{
    std::string a = text, b = text2;
    job_indication_rec m = {jobid, severity, 0, &a[0], &b[0], 0};
    errinfo *e = ch->ops->send_msg(ch, 210, SSNCHNL_MESSAGE, &m,
                                   xdr_untyped<job_indication_rec, xdr_job_indication_rec>);
    if (e != nullptr) err_free(e);
}

class jobd_standin
{
  public:
    uint32_t version = 8100;        // answered to the version request
    bool older_reply_first = false; // a reply for an older request id comes before each job id
    int error_code = 0;             // non-zero: job creation is answered with this type-8 error
    bool answer_version = true;     // false: the version request is never answered
    uint32_t next_jobid = 5001;
    uint32_t command_jobid = 6001; // answered to a command job (30)
    bool count_jobids = false;     // each job made takes the next id (of its kind)
    bool refuse_create = false;    // job creation (60) is answered with the success flag clear
    bool refuse_command = false;   // a command job (30) is refused: success clear, a type-8 error
    // Called on the channel's thread after each request was recorded and answered; it may send on ch.
    // For a command job (30) the id it was given follows the request's fields.
    std::function<void(ssnchnl *ch, const job_seen &s)> on_request;

    jobd_standin() = default;
    ~jobd_standin()
    {
        stop_ = 1;
        if (rpc_thread_.joinable()) rpc_thread_.join();
        {
            std::lock_guard<std::mutex> g(m_);
            for (int fd : fds_)
                shutdown(fd, SHUT_RDWR); // a channel a failed test left open ends too
        }
        for (auto &t : channels_)
            t.join();
    }
    // Serves program 390433 on a free port; route() makes this thread reach it.
    void serve_rpc()
    {
        rpc_thread_ = std::thread([this] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, JOBD_PROG, JOBD_VERS, dispatch, 0, 0);
            {
                std::lock_guard<std::mutex> g(m_);
                port_ = ok ? l->xp_port : 0;
                started_ = true;
                self_for_dispatch() = this;
            }
            cv_.notify_all();
            if (ok) svctcp_run(&stop_, 50);
            __krzm_svc_unregister(JOBD_PROG, JOBD_VERS);
            svc_release_state(get_rpc_t_varp());
        });
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return started_; });
    }
    void route() const { populate_pmaps(JOBD_PROG, JOBD_VERS, 6, port_, 0); }
    // Serves fd (one end of a socketpair) as a job channel.
    void serve_channel(int fd)
    {
        std::lock_guard<std::mutex> g(m_);
        fds_.push_back(fd);
        channels_.emplace_back([this, fd] { channel(fd); });
    }
    // Joins the channel threads (waiting for those not ended yet), so that a test forking next forks
    // no thread in the middle of its ending: a lock such a thread held would stay held in the child.
    void join_channels()
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> g(m_);
            done.swap(channels_);
        }
        for (auto &t : done)
            t.join();
    }
    // Waits until every channel has ended (its peer closed it); true when they did.
    bool wait_closed(int channels)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(120), [&] { return closed_ >= channels; });
    }
    std::vector<job_seen> seen()
    {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    // The requests of one type.
    std::vector<job_seen> of(uint32_t type)
    {
        std::vector<job_seen> out;
        for (auto &s : seen())
            if (s.type == type) out.push_back(s);
        return out;
    }
    int exit_status()
    {
        std::lock_guard<std::mutex> g(m_);
        return exit_status_;
    }

  private:
    static jobd_standin *&self_for_dispatch()
    {
        static jobd_standin *self = nullptr;
        return self;
    }
    static bool_t xdr_start_args(XDR *x, void *p) { return xdr_AUTH_SSNCHNL_args(x, (AUTH_SSNCHNL_args *)p); }
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        jobd_standin *self = self_for_dispatch();
        if (rq->rq_proc == 0) {
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        }
        if (rq->rq_proc != 1) {
            __krzm_svcerr_noproc(xprt);
            return;
        }
        AUTH_SSNCHNL_args args = nullptr;
        if (!xprt->xp_ops->xp_getargs(xprt, xdr_start_args, &args)) {
            __krzm_svcerr_decode(xprt);
            return;
        }
        {
            std::lock_guard<std::mutex> g(self->m_);
            self->seen_.push_back(job_seen{1,
                                           {args ? std::to_string(args->v1) + "," + std::to_string(args->v2) +
                                                       "," + std::to_string(args->v3)
                                                 : ""}});
        }
        xprt->xp_ops->xp_freeargs(xprt, xdr_start_args, &args);
        ssnchnl_start_reply rep;
        memset(&rep, 0, sizeof rep);
        __krzm_svc_sendreply(xprt, xdr_untyped<ssnchnl_start_reply, xdr_ssnchnl_start_reply>, &rep);
        // The connection now carries the channel: keep it on a descriptor of our own and give
        // the transport a dead one, which it reads as a closed connection and drops.
        int keep = dup(xprt->xp_sock);
        int dead[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, dead) == 0) {
            dup2(dead[0], xprt->xp_sock);
            close(dead[0]);
            close(dead[1]);
        }
        self->serve_channel(keep);
    }

    static bool_t decode_fields(XDR *x, void *p)
    {
        auto *d = (std::pair<const char *, std::vector<std::string> *> *)p;
        for (const char *c = d->first; *c; c++) {
            std::string v;
            switch (*c) {
            case 'u': {
                unsigned int n = 0;
                if (!__krzm_xdr_u_int(x, &n)) return 0;
                v = std::to_string(n);
                break;
            }
            case 'i':
            case 'e': {
                int n = 0;
                if (!__krzm_xdr_int(x, &n)) return 0;
                v = std::to_string(n);
                break;
            }
            case 'b': {
                bool_t n = 0;
                if (!__krzm_xdr_bool(x, &n)) return 0;
                v = n ? "true" : "false";
                break;
            }
            case 'h': {
                int64_t n = 0;
                if (!__krzm_xdr_int64_t(x, &n)) return 0;
                v = std::to_string(n);
                break;
            }
            case 's': {
                char *s = nullptr;
                if (!__krzm_xdr_wrapstring(x, &s)) return 0;
                v = s ? s : "";
                free(s);
                break;
            }
            case 'a': {
                attrlist l = nullptr;
                if (!xdr_attrlist_p(x, &l)) return 0;
                for (attr *a = l; a; a = a->next) {
                    v += std::string(v.empty() ? "" : ";") + a->name + "=";
                    for (val *w = a->values; w; w = w->next)
                        v += std::string(w == a->values ? "" : ",") + w->text;
                }
                attrlist_free(l);
                break;
            }
            case 'd': {
                ssid_t id;
                if (!xdr_ssid_t(x, &id)) return 0;
                for (int i = 0; i < 20; i++)
                    v += std::to_string(id.bytes[i]) + (i < 19 ? "." : "");
                break;
            }
            case 'o': {
                char *b = nullptr;
                unsigned int len = 0;
                if (!__krzm_xdr_bytes(x, &b, &len, ~0u)) return 0;
                v.assign(b != nullptr ? b : "", len);
                free(b);
                break;
            }
            case 'x': {
                bool_t present = 0;
                if (!__krzm_xdr_bool(x, &present)) return 0;
                if (present) {
                    structext s;
                    memset(&s, 0, sizeof s);
                    if (!xdr_structext(x, &s)) return 0;
                    v = std::to_string(s.msgnum);
                    msg_structext_free(&s);
                }
                break;
            }
            }
            d->second->push_back(v);
        }
        return 1;
    }

    static const char *spec(uint32_t type)
    {
        static const std::map<uint32_t, const char *> specs = {{7, ""},
                                                               {25, "uu"},
                                                               {60, "uessuuuu"},
                                                               {400, "uessuuuau"},
                                                               {180, "essuuuu"},
                                                               {410, "essuuuau"},
                                                               {100, "uau"},
                                                               {90, "uau"},
                                                               {70, "uuu"},
                                                               {230, "aaiu"},
                                                               {330, "dhau"},
                                                               {160, "usu"},
                                                               {190, "uuau"},
                                                               {210, "uehssu"},
                                                               {215, "uehssuxu"},
                                                               {260, "uu"},
                                                               {50, "ueeu"},
                                                               {40, "uisu"},
                                                               {270, "essssbssbuuuau"},
                                                               {23, "uo"},
                                                               {24, "u"},
                                                               {110, "uu"},
                                                               {30, "essssbssbuuuu"}};
        auto it = specs.find(type);
        return it != specs.end() ? it->second : nullptr;
    }

    void reply(ssnchnl *ch, job_reply &r)
    {
        errinfo *e =
            ch->ops->send_msg(ch, JOB_REPLY_MSG, SSNCHNL_MESSAGE, &r, xdr_untyped<job_reply, xdr_job_reply>);
        if (e != nullptr) err_free(e);
    }

    static errinfo *on_message(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
    {
        auto *self = (jobd_standin *)data;
        const char *sp = spec(hdr->msgtype);
        job_seen s{hdr->msgtype, {}};
        if (sp != nullptr && *sp) {
            std::pair<const char *, std::vector<std::string> *> d{sp, &s.f};
            errinfo *e = ch->ops->recv_body(ch, &d, decode_fields);
            if (e != nullptr) return e;
        }
        {
            std::lock_guard<std::mutex> g(self->m_);
            self->seen_.push_back(s);
        }
        job_reply r;
        memset(&r, 0, sizeof r);
        r.success = 1;
        switch (hdr->msgtype) {
        case 25:
            if (!self->answer_version) break;
            r.reqid = (uint32_t)std::stoul(s.f[1]), r.type = 9, r.body.u = self->version;
            self->reply(ch, r);
            break;
        case 30: {
            r.reqid = (uint32_t)std::stoul(s.f.back());
            if (self->refuse_command) {
                r.success = 0, r.type = 8;
                errinfo *e =
                    msg_create(0, 10010, "%s", STX_KIND_TEXT, "stand-in job daemon cannot run the command");
                err_dup2(e, &r.body.err);
                err_free(e);
                self->reply(ch, r);
                __krzm_xdr_free(xdr_untyped<errinfo, xdr_errinfo>, &r.body.err);
                break;
            }
            {
                std::lock_guard<std::mutex> g(self->m_);
                r.value = self->count_jobids ? self->command_jobid++ : self->command_jobid;
            }
            r.type = 1;
            self->reply(ch, r);
            s.f.push_back(std::to_string(r.value)); // the hook learns the new job's id (not recorded)
            break;
        }
        case 60:
        case 400:
        case 180:
        case 410:
        case 270: {
            uint32_t reqid = (uint32_t)std::stoul(s.f.back());
            if (self->older_reply_first) {
                job_reply old;
                memset(&old, 0, sizeof old);
                old.reqid = reqid - 1, old.success = 1, old.type = 1, old.value = 999;
                self->reply(ch, old);
            }
            r.reqid = reqid;
            if (self->error_code != 0) {
                r.type = 8;
                std::string text = "stand-in job daemon refuses the job";
                errinfo *e = msg_create(0, self->error_code, "%s", STX_KIND_TEXT, text.c_str());
                err_dup2(e, &r.body.err);
                err_free(e);
                self->reply(ch, r);
                __krzm_xdr_free(xdr_untyped<errinfo, xdr_errinfo>, &r.body.err);
                break;
            }
            if (self->refuse_create && hdr->msgtype == 60) r.success = 0;
            {
                std::lock_guard<std::mutex> g(self->m_);
                r.value = self->count_jobids ? self->next_jobid++ : self->next_jobid;
                self->parent_ = hdr->msgtype == 270                          ? s.f[9]
                                : hdr->msgtype >= 180 && hdr->msgtype != 400 ? s.f[3]
                                                                             : s.f[4];
            }
            r.type = 1;
            self->reply(ch, r);
            break;
        }
        case 230: {
            r.reqid = (uint32_t)std::stoul(s.f[3]), r.type = 7;
            std::string parent;
            {
                std::lock_guard<std::mutex> g(self->m_);
                parent = self->parent_;
            }
            resource res;
            memset(&res, 0, sizeof res);
            res.res_attrs = attrlist_build("parent job id", parent.c_str(), nullptr, nullptr);
            reslist *l = nullptr;
            reslist_add(&l, &res);
            r.body.res = l;
            self->reply(ch, r);
            reslist_free(l);
            break;
        }
        case 70:
            r.reqid = (uint32_t)std::stoul(s.f[2]), r.type = 1;
            self->reply(ch, r);
            break;
        default:
            break;
        }
        if (self->on_request) self->on_request(ch, s);
        return nullptr;
    }

    void channel(int fd)
    {
        ssnchnl *ch = ssnchnl_create_fd(fd, -1, -1);
        if (ch != nullptr) {
            ssnchnl_set_msg_handler(ch, 0, on_message, this);
            while (!stop_ && ch->ops->status(ch) != SSNCHNL_CLOSED) {
                errinfo *e = ch->ops->process(ch);
                if (e != nullptr) {
                    err_free(e);
                    if (ch->ops->status(ch) != SSNCHNL_CLOSED) break;
                }
            }
            ssnchnl_exit_info info;
            memset(&info, 0, sizeof info);
            ch->ops->exit_info(ch, &info);
            {
                std::lock_guard<std::mutex> g(m_);
                exit_status_ = info.known ? info.status : -1;
            }
            ch->ops->destroy(ch);
        }
        {
            std::lock_guard<std::mutex> g(m_);
            closed_++;
        }
        cv_.notify_all();
    }

    volatile int stop_ = 0;
    uint16_t port_ = 0;
    bool started_ = false;
    std::thread rpc_thread_;
    std::vector<std::thread> channels_;
    std::vector<int> fds_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<job_seen> seen_;
    std::string parent_;
    int closed_ = 0;
    int exit_status_ = -2;
};

} // namespace kptest
