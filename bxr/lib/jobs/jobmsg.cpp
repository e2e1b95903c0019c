/*
** The job requests: one session-channel message each, its XDR body a
** sequence of fields; the argument checks and defaults before sending; the
** attribute lists built for requests.
*/
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "liblocal/debug.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// One field of a request body.
enum fkind {
    // Each kind selects the coder in xdr_body and with it the C type that p must point to. A kind
    // without a case there leaves ok at 0 and fails the whole message, so the two lists must grow
    // together.
    F_U32,
    F_I32,
    F_ENUM,
    F_BOOL,
    F_STR,
    F_ATTRS,
    F_HYPER,
    F_UHYPER,
    F_OPAQUE,
    F_SSID,
    F_STX,
    F_TERMS
};

// p is borrowed, never freed. For texts, opaque data, structext and terms it is the address of the
// pointer variable; for F_SSID it is the address of the id itself.
struct field {
    fkind kind;
    const void *p;
    uint32_t len; // F_OPAQUE
};

// Collects the fields in the order they are sent. It stores addresses, not values, so every
// argument must outlive the send; a literal would bind to a temporary that is gone by then. It has
// room for 16 fields; the longest request here, command_common with attributes, uses 14.
struct body {
    int n = 0;
    field f[16];
    body &u32(const uint32_t &v) { return add(F_U32, &v); }
    body &i32(const int &v) { return add(F_I32, &v); }
    body &en(const int &v) { return add(F_ENUM, &v); }
    body &b(const bool_t &v) { return add(F_BOOL, &v); }
    body &str(const char *const &v) { return add(F_STR, &v); }
    body &attrs(const attrlist &v) { return add(F_ATTRS, &v); }
    body &hyper(const int64_t &v) { return add(F_HYPER, &v); }
    body &uhyper(const uint64_t &v) { return add(F_UHYPER, &v); }
    body &ssid(const ssid_t *v) { return add(F_SSID, v); }
    body &stx(const structext *const &v) { return add(F_STX, &v); }
    body &terms(job_query_term *const &v) { return add(F_TERMS, &v); }
    body &opaque(const char *const &v, uint32_t len)
    {
        // add stores a length of 0, so the real one is put into the entry just added.
        add(F_OPAQUE, &v);
        f[n - 1].len = len;
        return *this;
    }
    body &add(fkind k, const void *p)
    {
        f[n++] = field{k, p, 0};
        return *this;
    }
};

const char *const EMPTY = "";

// A word precedes each term and a 0 closes the list: two terms travel as 1, kind, attrs, 1, kind,
// attrs, 0, and a null list as a single 0, before t is touched. It allocates no terms, so it
// serves encoding only.
bool_t xdr_terms(XDR *xdrs, job_query_term **tp)
{
    bool_t more = *tp != nullptr;
    for (job_query_term *t = *tp;; t = t->next) {
        if (!__krzm_xdr_bool(xdrs, &more)) return 0;
        if (!more) return 1;
        if (!__krzm_xdr_enum(xdrs, &t->kind) || !xdr_attrlist_p(xdrs, &t->attrs)) return 0;
        more = t->next != nullptr;
    }
}

// Codes the fields in the order they were added and stops at the first failure. The wire carries
// no tags, so the order of calls on the body is the message layout. The const is cast away because
// XDR coders take plain pointers; the fields are meant to be encoded, not decoded into.
bool_t xdr_body(XDR *xdrs, body *bd)
{
    for (int i = 0; i < bd->n; i++) {
        field &f = bd->f[i];
        void *p = const_cast<void *>(f.p);
        bool_t ok = 0;
        switch (f.kind) {
        case F_U32:
            ok = __krzm_xdr_u_int(xdrs, (unsigned int *)p);
            break;
        case F_I32:
            ok = __krzm_xdr_int(xdrs, (int *)p);
            break;
        case F_ENUM:
            ok = __krzm_xdr_enum(xdrs, (enum_t *)p);
            break;
        case F_BOOL:
            ok = __krzm_xdr_bool(xdrs, (bool_t *)p);
            break;
        case F_STR: {
            // A null text is sent as EMPTY, so requests may pass optional texts through unchecked.
            char *s = *(char **)p != nullptr ? *(char **)p : const_cast<char *>(EMPTY);
            ok = __krzm_xdr_wrapstring(xdrs, &s);
            break;
        }
        case F_ATTRS:
            ok = xdr_attrlist_p(xdrs, (attrlist *)p);
            break;
        case F_HYPER:
            ok = __krzm_xdr_int64_t(xdrs, (int64_t *)p);
            break;
        case F_UHYPER:
            ok = __krzm_xdr_uint64_t(xdrs, (uint64_t *)p);
            break;
        case F_OPAQUE: {
            // The coder wants the addresses of a pointer and a count; local copies keep the
            // caller's own out of its reach. ~0u sets no upper bound on the length.
            char *s = *(char **)p;
            unsigned int len = f.len;
            ok = __krzm_xdr_bytes(xdrs, &s, &len, ~0u);
            break;
        }
        case F_SSID:
            ok = xdr_ssid_t(xdrs, (ssid_t *)p);
            break;
        case F_STX: {
            structext *s = *(structext **)p;
            // An absent structext costs one word of 0; a present one is a 1 and then its contents.
            bool_t present = s != nullptr;
            ok = __krzm_xdr_bool(xdrs, &present) && (!present || xdr_structext(xdrs, s));
            break;
        }
        case F_TERMS:
            ok = xdr_terms(xdrs, (job_query_term **)p);
            break;
        }
        if (!ok) return 0;
    }
    return 1;
}

// Either the debug level or a trace bit is enough: debug_on(2, 2) holds at Debug 2 and above, or
// when KpTrace has bit 2 set.
bool debug_on(int level, int bit)
{
    return Debug >= level || (KpTrace & bit) != 0;
}

// Every request in this file leaves through here. A body without fields is sent as null with no
// coder. quiet suppresses only the debug line; the error is returned to the caller either way.
errinfo *send(ssnchnl *ch, uint32_t type, body &bd, bool quiet = false)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    errinfo *e = ch->ops->send_msg(ch, type, SSNCHNL_MESSAGE, bd.n > 0 ? &bd : nullptr,
                                   bd.n > 0 ? xdr_untyped<body, xdr_body> : nullptr);
    if (e != nullptr && !quiet && debug_on(2, 2)) debugprintf("%s", e->text != nullptr ? e->text : "");
    return e;
}

// Code 90001 marks most rejected arguments here; the message id tells the cases apart.
errinfo *bad(int msgid, const char *text)
{
    return msg_create(msgid, 90001, text);
}

errinfo *no_jobid()
{
    return bad(17977, "Please pass a valid jobid");
}

errinfo *check_host_name(const char *host, const char *name)
{
    if (host == nullptr) return bad(97705, "A hostname was not specified. Enter a valid hostname.\n");
    if (name == nullptr) return bad(97706, "A job name was not specified. Enter a valid job name.\n");
    return nullptr;
}

// A parent given by the caller wins and 0 falls back to the environment: "4711" gives 4711, while
// an unset variable or a text without leading digits gives 0.
uint32_t env_parent(uint32_t parent)
{
    if (parent != 0) return parent;
    const char *v = getenv("BXR_JOB_PARENT_JOBID");
    return v != nullptr ? (uint32_t)strtoul(v, nullptr, 10) : 0;
}

// Shared by the four create requests. attrs is a pointer to a list so that two cases stay apart:
// null leaves the field out of the message, while the address of a null list still adds it.
errinfo *create_common(ssnchnl *ch, uint32_t type, uint32_t jobid, int jtype, const char *host,
                       const char *name, uint32_t parent, uint32_t v1, uint32_t v2, const attrlist *attrs,
                       uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    errinfo *e = check_host_name(host, name);
    if (e != nullptr) return e;
    parent = env_parent(parent);
    // Only JOB_MSG_CREATE looks up a type of -1 in the environment; the other three requests send
    // -1 as it is.
    if (jtype == -1 && type == JOB_MSG_CREATE) {
        const char *v = getenv("BXR_JOB_TYPE_VALUE");
        if (v != nullptr) jtype = job_type_from_name(v);
    }
    body bd;
    // The worker requests have no job id field; the 0 their callers pass for it is never sent.
    if (type == JOB_MSG_CREATE || type == JOB_MSG_CREATE_WITH_ATTRS) bd.u32(jobid);
    bd.en(jtype).str(host).str(name).u32(parent).u32(v1).u32(v2);
    if (attrs != nullptr) bd.attrs(*attrs);
    bd.u32(reqid);
    return send(ch, type, bd);
}

// Shared by the two command requests, which differ in type and in the attrs field, present only
// when attrs is not null. Host, name and command are required, the numbered texts may be null.
// parent goes out as given, without the environment fallback of create_common.
errinfo *command_common(ssnchnl *ch, uint32_t type, int jtype, const char *host, const char *name,
                        const char *text1, const char *command, bool_t flag1, const char *text2,
                        const char *text3, bool_t flag2, uint32_t parent, uint32_t v1, uint32_t v2,
                        const attrlist *attrs, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    errinfo *e = check_host_name(host, name);
    if (e != nullptr) return e;
    if (command == nullptr) return bad(97707, "A command was not specified. Enter a valid command.\n");
    body bd;
    bd.en(jtype).str(host).str(name).str(text1).str(command).b(flag1).str(text2).str(text3).b(flag2).u32(
        parent);
    bd.u32(v1).u32(v2);
    if (attrs != nullptr) bd.attrs(*attrs);
    bd.u32(reqid);
    return send(ch, type, bd);
}

// Shared by requests 120, 130 and 200, whose bodies are a job id that must not be 0 and one value.
errinfo *jobid_value(ssnchnl *ch, uint32_t type, uint32_t jobid, uint32_t value)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid).u32(value);
    return send(ch, type, bd);
}

// Shared by the two plain query requests. query must not be null; names is passed on unchecked.
// The answer is collected separately by reqid, as job_query_resources does with
// job_wait_resources.
errinfo *query_common(ssnchnl *ch, uint32_t type, attrlist query, attrlist names, int count, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (query == nullptr) return bad(17986, "NULL query; Provide valid list");
    body bd;
    bd.attrs(query).attrs(names).i32(count).u32(reqid);
    return send(ch, type, bd);
}

} // namespace

// Carries no request id, so there is no reply to match. A failed send is returned without a debug
// line.
errinfo *job_send_data(ssnchnl *ch, uint32_t jobid, const char *data, uint32_t len)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid).opaque(data, len);
    return send(ch, JOB_MSG_DATA, bd, true);
}

errinfo *job_send_data_end(ssnchnl *ch, uint32_t jobid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid);
    return send(ch, JOB_MSG_DATA_END, bd, true);
}

errinfo *job_version_request(ssnchnl *ch, uint32_t reqid)
{
    // A named constant because the body keeps its address until the message is encoded.
    const uint32_t zero = 0;
    body bd;
    bd.u32(zero).u32(reqid);
    return send(ch, JOB_MSG_VERSION, bd);
}

errinfo *job_create_command(ssnchnl *ch, int type, const char *host, const char *name, const char *text1,
                            const char *command, bool_t flag1, const char *text2, const char *text3,
                            bool_t flag2, uint32_t parent, uint32_t value1, uint32_t value2, uint32_t reqid)
{
    return command_common(ch, JOB_MSG_CREATE_COMMAND, type, host, name, text1, command, flag1, text2, text3,
                          flag2, parent, value1, value2, nullptr, reqid);
}

errinfo *job_create_command_ext(ssnchnl *ch, int type, const char *host, const char *name, const char *text1,
                                const char *command, bool_t flag1, const char *text2, const char *text3,
                                bool_t flag2, uint32_t parent, uint32_t value1, uint32_t value2,
                                attrlist attrs, uint32_t reqid)
{
    return command_common(ch, JOB_MSG_CREATE_COMMAND_EXT, type, host, name, text1, command, flag1, text2,
                          text3, flag2, parent, value1, value2, &attrs, reqid);
}

// value is sent as a signed integer, and a null reason goes out as EMPTY.
errinfo *job_terminate(ssnchnl *ch, uint32_t jobid, int value, const char *reason, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid).i32(value).str(reason).u32(reqid);
    return send(ch, JOB_MSG_TERMINATE, bd);
}

errinfo *job_update_state(ssnchnl *ch, uint32_t jobid, int state, int second, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid).en(state).en(second).u32(reqid);
    return send(ch, JOB_MSG_UPDATE_STATE, bd);
}

errinfo *job_create(ssnchnl *ch, uint32_t jobid, int type, const char *host, const char *name,
                    uint32_t parent, uint32_t value1, uint32_t value2, uint32_t reqid)
{
    return create_common(ch, JOB_MSG_CREATE, jobid, type, host, name, parent, value1, value2, nullptr, reqid);
}

errinfo *job_create_with_attrs(ssnchnl *ch, uint32_t jobid, int type, const char *host, const char *name,
                               uint32_t parent, uint32_t value1, uint32_t value2, attrlist attrs,
                               uint32_t reqid)
{
    return create_common(ch, JOB_MSG_CREATE_WITH_ATTRS, jobid, type, host, name, parent, value1, value2,
                         &attrs, reqid);
}

errinfo *job_create_worker(ssnchnl *ch, int type, const char *host, const char *name, uint32_t parent,
                           uint32_t value1, uint32_t value2, uint32_t reqid)
{
    return create_common(ch, JOB_MSG_CREATE_WORKER, 0, type, host, name, parent, value1, value2, nullptr,
                         reqid);
}

errinfo *job_create_worker_with_attrs(ssnchnl *ch, int type, const char *host, const char *name,
                                      uint32_t parent, uint32_t value1, uint32_t value2, attrlist attrs,
                                      uint32_t reqid)
{
    return create_common(ch, JOB_MSG_CREATE_WORKER_WITH_ATTRS, 0, type, host, name, parent, value1, value2,
                         &attrs, reqid);
}

errinfo *job_end(ssnchnl *ch, uint32_t jobid, uint32_t status, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid).u32(status).u32(reqid);
    return send(ch, JOB_MSG_END, bd);
}

// The job id is checked before the list, in job_add_attrs the other way round; the order decides
// which error a caller with both wrong receives.
errinfo *job_end_attrs(ssnchnl *ch, uint32_t jobid, attrlist attrs, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    if (attrs == nullptr) return bad(17980, "Empty attribute list; Provide data");
    body bd;
    bd.u32(jobid).attrs(attrs).u32(reqid);
    return send(ch, JOB_MSG_END_ATTRS, bd);
}

errinfo *job_add_attrs(ssnchnl *ch, uint32_t jobid, attrlist attrs, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (attrs == nullptr) return bad(17980, "Empty attribute list; Provide data");
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid).attrs(attrs).u32(reqid);
    return send(ch, JOB_MSG_ADD_ATTRS, bd);
}

errinfo *job_request_120(ssnchnl *ch, uint32_t jobid, uint32_t value)
{
    return jobid_value(ch, JOB_MSG_120, jobid, value);
}

errinfo *job_request_130(ssnchnl *ch, uint32_t jobid, uint32_t value)
{
    return jobid_value(ch, JOB_MSG_130, jobid, value);
}

errinfo *job_request_200(ssnchnl *ch, uint32_t jobid, uint32_t value)
{
    return jobid_value(ch, JOB_MSG_200, jobid, value);
}

// Addresses its subject by name, so the name is the required argument and there is no job id to
// check.
errinfo *job_request_150(ssnchnl *ch, const char *name, uint32_t value)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (name == nullptr) return bad(17981, "Invalid argument: Name is NULL");
    body bd;
    bd.str(name).u32(value);
    return send(ch, JOB_MSG_150, bd);
}

errinfo *job_send_message(ssnchnl *ch, uint32_t jobid, const char *text, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    if (text == nullptr) return bad(17982, "Invalid argument: message is NULL");
    body bd;
    bd.u32(jobid).str(text).u32(reqid);
    return send(ch, JOB_MSG_MESSAGE, bd);
}

// The job id is not checked, so 0 is sent as given; the attribute list is what may not be missing.
errinfo *job_send_notification(ssnchnl *ch, uint32_t jobid, uint32_t value, attrlist attrs, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (attrs == nullptr) return bad(17983, "NULL attribute list; Provide valid list");
    body bd;
    bd.u32(jobid).u32(value).attrs(attrs).u32(reqid);
    return send(ch, JOB_MSG_NOTIFICATION, bd);
}

namespace
{
// The checks and the per-second limit shared by 210 and 215 (ext: the texts of 215).
errinfo *indication_checks(ssnchnl *ch, uint32_t jobid, int severity, bool has_text, bool ext)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (!has_text)
        return ext ? msg_create(151822, 90022, "No message with indication")
                   : msg_create(17984, 90022, "No message with indication.");
    // -1 is refused here, before it can be compared with or stored as the highest severity.
    if (severity == -1)
        return ext ? msg_create(151823, 90022, "Invalid indication severity")
                   : msg_create(17985, 90022, "Invalid indication severity.");
    if (jobid == 0) return no_jobid();
    bxr_t *t = get_bxr_t_varp();
    // Raised before the limit is applied, so an indication refused below for coming too fast still
    // counts toward the highest severity.
    if (severity > t->max_severity) t->max_severity = severity;
    // A second of 0 means no limit: nothing is counted and the field stays 0.
    if (t->indication_second != 0) {
        int64_t now = (int64_t)time(nullptr);
        if (now == t->indication_second) {
            // Three indications pass in one second: the first sets the count to 1, the next two
            // raise it to 2 and 3, and the fourth finds 3 > 2 and is refused. The wording follows
            // the daemon's version here, not ext as in the checks above.
            if (t->indication_count > 2)
                return t->jobd_version >= JOBD_VERSION_EXT
                           ? msg_create(151824, 90004, "Too many indications attempted")
                           : msg_create(101105, 90004, "Too many indications attempted - discarding one");
            t->indication_count++;
        } else {
            t->indication_second = now;
            t->indication_count = 1;
        }
    }
    return nullptr;
}
} // namespace

errinfo *job_send_indication(ssnchnl *ch, uint32_t jobid, const char *source, int severity, const char *text,
                             uint32_t value)
{
    errinfo *e = indication_checks(ch, jobid, severity, text != nullptr, false);
    if (e != nullptr) return e;
    // The body keeps this constant's address, so it has to live until send returns.
    const int64_t zero = 0;
    body bd;
    bd.u32(jobid).en(severity).hyper(zero).str(source).str(text).u32(value);
    return send(ch, JOB_MSG_INDICATION, bd);
}

errinfo *job_send_indication_ext(ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                                 const char *text, uint32_t value, const structext *stx, uint32_t msgnum)
{
    // Either a text or a structext will do as the message; a missing text is then sent as EMPTY, a
    // missing structext as presence word 0.
    errinfo *e = indication_checks(ch, jobid, severity, text != nullptr || stx != nullptr, true);
    if (e != nullptr) return e;
    const int64_t zero = 0;
    body bd;
    bd.u32(jobid).en(severity).hyper(zero).str(source).str(text).u32(value).stx(stx).u32(msgnum);
    return send(ch, JOB_MSG_INDICATION_EXT, bd);
}

errinfo *job_query(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid)
{
    return query_common(ch, JOB_MSG_QUERY, query, names, count, reqid);
}

errinfo *job_query_232(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid)
{
    return query_common(ch, JOB_MSG_QUERY_232, query, names, count, reqid);
}

// terms may be null and is then sent as an empty list; query is required as in the other queries.
// It has its own body because the term list comes first and a 64-bit value follows the count.
errinfo *job_query_231(ssnchnl *ch, job_query_term *terms, attrlist query, int count, uint64_t uh, uint32_t u)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (query == nullptr) return bad(17986, "NULL query; Provide valid list");
    body bd;
    bd.terms(terms).attrs(query).i32(count).uhyper(uh).u32(u);
    return send(ch, JOB_MSG_QUERY_231, bd);
}

errinfo *job_request_260(ssnchnl *ch, uint32_t jobid, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    body bd;
    bd.u32(jobid).u32(reqid);
    return send(ch, JOB_MSG_260, bd, true);
}

errinfo *job_control(ssnchnl *ch, uint32_t jobid, int control, uint32_t value)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    // Both faults give the same general error, unlike the job id message of the other requests.
    if (jobid == 0 || control <= 0) return err_set(ERR_TYPE_JOBS, 1);
    body bd;
    bd.u32(jobid).i32(control).u32(value);
    // Sent quietly because the failure is reported below with a text of its own, and at a lower
    // level: Debug 1 where send needs 2.
    errinfo *e = send(ch, JOB_MSG_CONTROL, bd, true);
    if (e != nullptr && debug_on(1, 1))
        debugprintf("Unable to send job control message: %s\n", e->text != nullptr ? e->text : "");
    return e;
}

// Only name is required; text may be null and is sent as EMPTY. Finding the job is left to the
// daemon, this sends the request.
errinfo *get_latest_job_by_name(ssnchnl *ch, const char *text, const char *name, attrlist attrs, bool_t flag,
                                uint32_t value)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (name == nullptr) return bad(85556, "Invalid argument to get_latest_job_by_name: name is NULL");
    body bd;
    bd.str(text).str(name).attrs(attrs).b(flag).u32(value);
    return send(ch, JOB_MSG_LATEST_BY_NAME, bd);
}

errinfo *job_request_300(ssnchnl *ch, const char *text, uint32_t value1, attrlist attrs, bool_t flag,
                         uint32_t value2)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    body bd;
    bd.str(text).u32(value1).attrs(attrs).b(flag).u32(value2);
    return send(ch, JOB_MSG_300, bd);
}

errinfo *job_request_310(ssnchnl *ch, const char *text, attrlist attrs, bool_t flag, uint32_t value)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    body bd;
    bd.str(text).attrs(attrs).b(flag).u32(value);
    return send(ch, JOB_MSG_310, bd);
}

// The job id is 64 bits wide here and is not checked for 0.
errinfo *job_send_backup_stats(ssnchnl *ch, const ssid_t *ssid, int64_t jobid, attrlist attrs, uint32_t reqid)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (attrs == nullptr) return bad(17983, "NULL attribute list; Provide valid list");
    // Stands in for a null ssid, because the F_SSID coder is given the id's address directly and
    // has no presence word to send. It must stay in scope until send returns.
    ssid_t zero;
    memset(&zero, 0, sizeof zero);
    body bd;
    bd.ssid(ssid != nullptr ? ssid : &zero).hyper(jobid).attrs(attrs).u32(reqid);
    return send(ch, JOB_MSG_BACKUP_STATS, bd);
}

errinfo *job_request_340(ssnchnl *ch, attrlist query, int kind, int count, const char *text, uint32_t value)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (query == nullptr) return msg_create(96105, 90001, "Please pass a valid query");
    body bd;
    bd.attrs(query).en(kind).i32(count).str(text).u32(value);
    return send(ch, JOB_MSG_340, bd);
}

errinfo *job_request_420(ssnchnl *ch, int operation, uint32_t typebits, uint32_t jobid, attrlist attrs,
                         uint32_t value)
{
    if (ch == nullptr) return err_set(ERR_TYPE_JOBS, 3);
    if (jobid == 0) return no_jobid();
    if (operation != 1 && operation != 2)
        return msg_create(121191, 90001, "Unsupported operation '%d' specified.\n", STX_KIND_INT,
                          std::to_string(operation).c_str());
    // Bit 0 has to be set and further bits are let through: 5 passes, 6 is refused and shown as
    // 0x6.
    if ((typebits & 1) == 0) {
        // The longest text, 0xffffffff, takes 11 bytes with its terminator.
        char bits[16];
        snprintf(bits, sizeof bits, "%#x", typebits);
        return msg_create(121192, 90001, "Unsupported type '%#x' specified.\n", STX_KIND_TEXT, bits);
    }
    body bd;
    bd.en(operation).u32(typebits).u32(jobid).attrs(attrs).u32(value);
    return send(ch, JOB_MSG_420, bd);
}

// Sends the query, then waits for the reply with the same reqid. *out is null unless the wait
// succeeds, a failed send included; limit is handed to job_wait_resources, where it applies to
// each receive.
errinfo *job_query_resources(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid,
                             const struct timeval *limit, reslist **out)
{
    *out = nullptr;
    errinfo *e = job_query(ch, query, names, count, reqid);
    return e != nullptr ? e : job_wait_resources(ch, reqid, limit, out);
}

errinfo *job_query_resources_232(ssnchnl *ch, attrlist query, attrlist names, int count, uint32_t reqid,
                                 const struct timeval *limit, reslist **out)
{
    *out = nullptr;
    errinfo *e = job_query_232(ch, query, names, count, reqid);
    return e != nullptr ? e : job_wait_resources(ch, reqid, limit, out);
}

// Builds the attributes of a job monitor notification and sends them as an ordinary one with value
// 0. The channel is checked only in job_send_notification, so missing names are reported first.
errinfo *job_monitor(ssnchnl *ch, uint32_t jobid, const char *ssname, const char *client, const char *level,
                     uint32_t reqid)
{
    if (ssname == nullptr || *ssname == '\0')
        return msg_create(116545, 90001, "The save set name is missing. Provide valid input.");
    if (client == nullptr || *client == '\0')
        return msg_create(116546, 90001, "The client name is missing. Provide valid input.");
    char id[16];
    snprintf(id, sizeof id, "%u", jobid);
    attrlist l = nullptr;
    attrlist_add(&l, "job id", id);
    attrlist_add(&l, "saveset name", ssname);
    attrlist_add(&l, "job notification type", "job monitor");
    attrlist_add(&l, "client name", client);
    attrlist_add(&l, "level", level);
    errinfo *e = job_send_notification(ch, jobid, 0, l, reqid);
    // The list was built for this message alone and is freed whether or not the send worked.
    attrlist_free(l);
    return e;
}

// Works on a duplicate, so the caller's list keeps its values. The new list goes to *out, which is
// left alone when an argument is null, and the caller frees it.
errinfo *job_add_notification_attrs(attrlist attrs, const char *name, int type, uint32_t jobid, attrlist *out)
{
    if (attrs == nullptr || name == nullptr || out == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    attrlist l = attrlist_dup(attrs);
    char id[16];
    snprintf(id, sizeof id, "%u", jobid);
    attrlist_set(&l, "name", name);
    attrlist_set(&l, "type", job_type_names(type));
    attrlist_set(&l, "job id", id);
    attrlist_set(&l, "job notification type", "job add");
    *out = l;
    return nullptr;
}

// A value of 0 changes nothing: it neither adds the attribute nor removes an earlier one.
void job_ctrl_set(attrlist *attrs, uint32_t value)
{
    if (attrs == nullptr || value == 0) return;
    char v[16];
    snprintf(v, sizeof v, "%u", value);
    attrlist_set(attrs, "BXR_JOB_CTRL", v);
}

uint32_t job_ctrl_get(attrlist attrs)
{
    const char *v = attrlist_getvalue(attrs, "BXR_JOB_CTRL");
    if (v == nullptr || *v == '\0') return 0;
    char *end = nullptr;
    // Base 0 goes by the prefix: "16" and "0x10" both give 16, "010" gives 8. job_ctrl_set writes
    // plain decimal without leading zeros, so its values read back unchanged.
    unsigned long n = strtoul(v, &end, 0);
    // The whole text must be a number: "12a" stops at the a and gives 0, the same result as a
    // missing attribute.
    if (end == nullptr || *end != '\0') return 0;
    return (uint32_t)n;
}

// Builds a second list in which each name has a leading star, so "level" becomes "*level". The
// names in attrs stay as they are, and a null list gives null.
attrlist job_hidden_attrs(attrlist attrs)
{
    attrlist out = nullptr;
    for (attr *a = attrs; a != nullptr; a = a->next) {
        char name[256];
        // The star, at most 254 characters of the name and the terminator fill the 256 bytes
        // exactly; longer names are cut.
        snprintf(name, sizeof name, "*%.254s", a->name);
        attrlist_addlist(&out, name, a->values);
    }
    return out;
}
