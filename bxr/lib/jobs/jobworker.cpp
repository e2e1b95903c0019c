/*
** Worker jobs: the job of a backup program or of one of its workers is
** created, reports its level, attributes and statistics, and is ended with
** its completion status over the thread's job channel; the process-wide
** request ids, job ids as text, and the keyword abbreviation match.
*/
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"

#include <atomic>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace
{

// Request ids come from one atomic counter: no two threads ever send the same id.
std::atomic<uint32_t> gJob_req{0};

const size_t HOST_MAX = 63;

struct timeval reply_limit(const bxr_t *t)
{
    struct timeval tv = {(time_t)t->jobd_timeout[0], (suseconds_t)t->jobd_timeout[1]};
    return tv;
}

std::string host_or_local(const char *host)
{
    char buf[HOST_MAX + 1];
    if (host != nullptr) {
        snprintf(buf, sizeof buf, "%s", host);
    } else {
        kp_getlocalhost(buf, sizeof buf);
    }
    return buf;
}

} // namespace

uint32_t job_make_requestid(void)
{
    // The sequence 1, 2, 3 ... skips 0, also after the counter wraps.
    uint32_t id = gJob_req.fetch_add(1) + 1;
    while (id == 0)
        id = gJob_req.fetch_add(1) + 1;
    return id;
}

void destroy_job_request_id(void)
{
    // Nothing to release: the counter needs no lock, and later ids keep their sequence.
}

int jobid_to_str(uint32_t jobid, char *buf, size_t size)
{
    if (size == 0 || buf == nullptr) return 0;
    snprintf(buf, size, "%d", (int)jobid);
    return 1;
}

int str_to_jobid(const char *text, uint32_t *jobid)
{
    if (text == nullptr || jobid == nullptr) return 0;
    *jobid = (uint32_t)strtol(text, nullptr, 10);
    return 1;
}

errinfo *job_worker_init(const char *server, const char *host, int type, uint32_t parent, const char *name)
{
    return job_worker_init_with_attrs(server, host, type, parent, name, nullptr);
}

errinfo *job_worker_init_with_attrs(const char *server, const char *host, int type, uint32_t parent,
                                    const char *name, attrlist attrs)
{
    std::string h = host_or_local(host);
    char *srv = server != nullptr ? strdup(server) : bxr_findserver(h.c_str(), nullptr, 0);
    errinfo *err = job_channel_open(srv);
    if (err == nullptr) err = job_worker_start_with_attrs(type, parent, h.c_str(), name, attrs);
    if (err == nullptr && get_bxr_t_varp()->jobid == 0)
        err = msg_create(86857, 95004, "Cannot establish job ID with server.");
    free(srv);
    return err;
}

errinfo *job_channel_open_and_start(const char *server, const char *host, int type, uint32_t parent,
                                    const char *name)
{
    // the same road as a worker job's own start: the channel, then the job for the host
    return job_worker_init_with_attrs(server, host, type, parent, name, nullptr);
}

errinfo *job_worker_start(int type, uint32_t parent, const char *host, const char *name)
{
    return job_worker_start_with_attrs(type, parent, host, name, nullptr);
}

errinfo *job_worker_start_with_attrs(int type, uint32_t parent, const char *host, const char *name,
                                     attrlist attrs)
{
    bxr_t *t = get_bxr_t_varp();
    if (host == nullptr || name == nullptr || t->ssnchn == nullptr)
        return msg_create(86862, 95004,
                          "Unable to retrieve job ID from the job daemon server: the host name is missing.");
    bool with = attrs != nullptr && t->jobd_version >= JOBD_VERSION_ATTRS;
    uint32_t reqid = ++t->jobd_seq;
    errinfo *err = with ? job_create_with_attrs(t->ssnchn, 0, type, host, name, parent, 0, 0, attrs, reqid)
                        : job_create(t->ssnchn, 0, type, host, name, parent, 0, 0, reqid);
    if (err != nullptr) return err;
    struct timeval limit = reply_limit(t);
    uint32_t jobid = 0;
    err = job_wait_jobid(t->ssnchn, &limit, reqid, &jobid);
    if (err != nullptr) return err;
    t->jobid = jobid;
    if (attrs != nullptr && !with) {
        err = job_add_attrs(t->ssnchn, t->jobid, attrs, 0);
        if (err != nullptr) return err;
    }
    char id[16];
    snprintf(id, sizeof id, "%u", t->jobid);
    attrlist q = attrlist_build("job id", id, nullptr, nullptr);
    attrlist names = attrlist_build("parent job id", nullptr, nullptr, nullptr);
    reqid = ++t->jobd_seq;
    err = job_query(t->ssnchn, q, names, 1, reqid);
    reslist *list = nullptr;
    if (err == nullptr) err = job_wait_reslist(t->ssnchn, &limit, reqid, &list);
    if (err == nullptr && list != nullptr) {
        const char *p = attrlist_getvalue(list->rl_attrs, "parent job id");
        if (p != nullptr) t->parent_jobid = (uint32_t)strtoul(p, nullptr, 10);
    }
    reslist_free(list);
    attrlist_free(q);
    attrlist_free(names);
    return err;
}

errinfo *job_worker_create(const char *host, const char *name, int type, uint32_t parent)
{
    return job_worker_create_with_attrs(host, name, type, parent, nullptr);
}

errinfo *job_worker_create_with_attrs(const char *host, const char *name, int type, uint32_t parent,
                                      attrlist attrs)
{
    bxr_t *t = get_bxr_t_varp();
    std::string h = host_or_local(host);
    bool with = attrs != nullptr && t->jobd_version >= JOBD_VERSION_ATTRS;
    uint32_t reqid = ++t->jobd_seq;
    errinfo *err =
        with ? job_create_worker_with_attrs(t->ssnchn, type, h.c_str(), name, parent, 0, 0, attrs, reqid)
             : job_create_worker(t->ssnchn, type, h.c_str(), name, parent, 0, 0, reqid);
    if (err != nullptr) return err;
    uint32_t jobid = 0;
    err = job_wait_jobid(t->ssnchn, nullptr, reqid, &jobid);
    if (err != nullptr) return err;
    t->jobid = jobid;
    if (attrs == nullptr || with) return nullptr;
    err = job_add_attrs(t->ssnchn, t->jobid, attrs, 0);
    if (err != nullptr) return err;
    attrlist note = nullptr;
    err = job_add_notification_attrs(attrs, name, type, t->jobid, &note);
    if (err == nullptr) err = job_send_notification(t->ssnchn, t->jobid, 0, note, 0);
    attrlist_free(note);
    return err;
}

errinfo *job_worker_setup(const char *server, uint32_t jobid, const char *host, int type, uint32_t parent,
                          const char *name)
{
    if (host == nullptr)
        return msg_create(86858, 95004, "Unable to initialize worker job: the host name is missing.");
    if (name == nullptr)
        return msg_create(86859, 95004, "Unable to initialize worker job: the job name is missing.");
    bxr_t *t = get_bxr_t_varp();
    errinfo *err = job_channel_open(server);
    if (t->ssnchn == nullptr) return err;
    if (err != nullptr) err_free(err);
    uint32_t reqid = ++t->jobd_seq;
    err = job_create(t->ssnchn, jobid, type, host, name, parent, 0, 0, reqid);
    if (err != nullptr) return err;
    struct timeval limit = reply_limit(t);
    uint32_t got = 0;
    err = job_wait_jobid(t->ssnchn, &limit, reqid, &got);
    if (err == nullptr) t->jobid = got;
    return err;
}

errinfo *job_worker_add_and_init(const char *server, const char *host, const char *name, int type,
                                 uint32_t parent, attrlist attrs)
{
    errinfo *err = job_channel_open(server);
    if (err != nullptr) return err;
    err = job_worker_create_with_attrs(host, name, type, parent, attrs);
    if (err != nullptr) return err;
    bxr_t *t = get_bxr_t_varp();
    return job_worker_setup(server, t->jobid, host != nullptr ? host : host_or_local(nullptr).c_str(), type,
                            parent, name);
}

// Ends the thread's job: its attributes first, then the end request and its reply.
// *requested tells whether the end request went out (the channel is then done with).
static errinfo *send_job_end(uint32_t status, attrlist attrs, bool *requested)
{
    *requested = false;
    bxr_t *t = get_bxr_t_varp();
    if (t->ssnchn == nullptr || t->jobid == 0) return nullptr;
    if (attrs != nullptr && t->send_end_attrs) {
        errinfo *err = job_end_attrs(t->ssnchn, t->jobid, attrs, 0);
        if (err != nullptr) return err;
    }
    if (t->end_job_on_close == 0) return nullptr;
    *requested = true;
    uint32_t reqid = ++t->jobd_seq;
    errinfo *err = job_end(t->ssnchn, t->jobid, status, reqid);
    if (err != nullptr) return err;
    time_t start = time(nullptr);
    while (time(nullptr) <= start + JOB_END_WAIT_SEC) {
        job_reply r;
        err = job_recv_reply(t->ssnchn, nullptr, &r);
        if (err != nullptr) {
            job_reply_free(&r);
            return err;
        }
        bool done = r.reqid == t->jobd_seq;
        job_reply_free(&r);
        if (done) break;
    }
    return nullptr;
}

errinfo *job_worker_end(uint32_t status, attrlist attrs)
{
    bool requested;
    errinfo *err = send_job_end(status, attrs, &requested);
    if (requested) job_channel_close((int)status);
    return err;
}

errinfo *job_worker_end_keep_channel(uint32_t status, attrlist attrs)
{
    bool requested;
    return send_job_end(status, attrs, &requested);
}

errinfo *job_send_message_current(const char *text)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->ssnchn == nullptr || t->jobid == 0) return nullptr;
    return job_send_message(t->ssnchn, t->jobid, text, 0);
}

void job_set_level(int level)
{
    bxr_t *t = get_bxr_t_varp();
    t->bxr_sc.level = (uint32_t)level;
    attrlist l = attrlist_build("level", leveltoname(level), nullptr, nullptr);
    errinfo *err = job_add_attrs(t->ssnchn, t->jobid, l, 0);
    attrlist_free(l);
    if (err != nullptr) {
        msg_print(86866, err->code, MSG_DEST_STDERR, "Cannot send attributes to the job daemon: %s\n",
                  STX_KIND_ERRINFO, err);
        err_free(err);
    }
}

errinfo *job_worker_send_backup_stats(uint32_t jobid, attrlist attrs, const ssid_t *ssid)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->ssnchn == nullptr) return nullptr;
    return job_send_backup_stats(t->ssnchn, ssid, (int64_t)jobid, attrs, 0);
}

errinfo *job_check(const struct timeval *limit)
{
    bxr_t *t = get_bxr_t_varp();
    if (limit == nullptr) return job_request_260(t->ssnchn, t->jobid, 0);
    errinfo *err = job_request_260(t->ssnchn, t->jobid, ++t->jobd_seq);
    if (err != nullptr) return err;
    job_reply r;
    err = job_recv_reply(t->ssnchn, limit, &r);
    job_reply_free(&r);
    return err;
}

errinfo *job_recv_reply_current(const struct timeval *limit, job_reply *r)
{
    return job_recv_reply(get_bxr_t_varp()->ssnchn, limit, r);
}

errinfo *job_query_state(const char *jobid, int type, int *state)
{
    bxr_t *t = get_bxr_t_varp();
    if (t->ssnchn == nullptr || jobid == nullptr || state == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    attrlist q = nullptr;
    if (type != -1) attrlist_set(&q, "type", job_type_names(type));
    attrlist_set(&q, "job id", jobid);
    attrlist names = attrlist_build("job state", nullptr, nullptr, nullptr);
    struct timeval limit = {60, 0};
    reslist *list = nullptr;
    errinfo *err = job_query_resources(t->ssnchn, q, names, 1, ++t->jobd_seq, &limit, &list);
    attrlist_free(q);
    attrlist_free(names);
    if (err != nullptr)
        return msg_create(97276, 93000, "The jobs database query produced an error: %s\n", STX_KIND_ERRINFO,
                          err);
    *state = list != nullptr ? job_state_from_name(attrlist_getvalue(list->rl_attrs, "job state")) : 0;
    reslist_free(list);
    return nullptr;
}

struct timeval job_get_reply_limit(void)
{
    return reply_limit(get_bxr_t_varp());
}

void job_set_reply_limit(long seconds, long microseconds)
{
    bxr_t *t = get_bxr_t_varp();
    t->jobd_timeout[0] = seconds;
    t->jobd_timeout[1] = microseconds;
}

int match_keyword_prefix(const char *text, size_t n, const char *keyword, size_t m)
{
    if (text == nullptr || keyword == nullptr || *text == '\0' || *keyword == '\0') return 0;
    size_t klen = strlen(keyword);
    size_t cmp = n > m ? n : m;
    if (cmp > klen) cmp = klen;
    if (strncasecmp(keyword, text, cmp) != 0) return 0;
    if (n <= klen) return 1;
    return text[klen] == ' ' || text[klen] == '\n';
}
