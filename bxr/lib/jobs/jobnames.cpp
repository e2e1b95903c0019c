/*
** Job types, states and indication severities with their names, and the
** indications a job shows in the server's job view (at most three a second).
*/
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace
{

// Indexed by job type, so the order of the entries is the numbering: "save job" is 2 and
// "tolvinflr recover job" is 41. The null at 39 keeps the two names after it at 40 and 41;
// dropping it would renumber both.
const char *const TYPE_NAMES[JOB_TYPE_COUNT] = {"generic remote command",
                                                "fsprobe job",
                                                "save job",
                                                "recover job",
                                                "savegroup job",
                                                "index save job",
                                                "bootstrap save job",
                                                "clone job",
                                                "synthetic full job",
                                                "notification job",
                                                "utility job",
                                                "VSS job",
                                                "snapshot job",
                                                "archive job",
                                                "device job",
                                                "Client push master job",
                                                "Client push client job",
                                                "Client push worker job",
                                                "BMR job",
                                                "probe job",
                                                "task job",
                                                "recover pipe to save job",
                                                "rehydrate job",
                                                "pre job",
                                                "post job",
                                                "wytsave job",
                                                "policy job",
                                                "action job",
                                                "backup action job",
                                                "probe action job",
                                                "discover action job",
                                                "generate index action job",
                                                "workflow job",
                                                "check connectivity action job",
                                                "tolvinsave job",
                                                "tolvinflr mount job",
                                                "tolvin recover job",
                                                "wytupgrade job",
                                                "tolvin management job",
                                                nullptr,
                                                "tolvinflr browse job",
                                                "tolvinflr recover job"};

struct named {
    int value;
    const char *name;
};

// Lookups need an exact value, so 25 doesn't count as QUEUED. No state has the value 0, which
// leaves it free to mean "no such name" in job_state_from_name.
const named STATES[] = {{10, "CREATED"},        {20, "QUEUED"},    {30, "STARTED"},  {40, "ACTIVE"},
                        {50, "SESSION ACTIVE"}, {60, "CANCELLED"}, {70, "COMPLETED"}};

// DEBUG is 0, so a failed name lookup here has to answer -1 rather than 0.
const named SEVERITIES[] = {{0, "DEBUG"},         {10, "INFORMATION"}, {20, "NOTICE"}, {30, "WARNING"},
                            {40, "INTERVENTION"}, {50, "ERROR"},       {60, "SEVERE"}, {70, "CRITICAL"},
                            {80, "ALERT"},        {90, "EMERGENCY"}};

} // namespace

// Always gives a printable string. The range is tested before the table is read, so -1, 42 and the
// gap at 39 all end as "unknown job".
const char *job_type_names(int type)
{
    if (type < 0 || type >= JOB_TYPE_COUNT || TYPE_NAMES[type] == nullptr) return "unknown job";
    return TYPE_NAMES[type];
}

// Exact, case-sensitive match. The gap must be skipped because strcmp can't take null. "unknown
// job" isn't in the table and gives -1, so that fallback name doesn't convert back to a type.
int job_type_from_name(const char *name)
{
    if (name == nullptr) return -1;
    for (int i = 0; i < JOB_TYPE_COUNT; i++)
        if (TYPE_NAMES[i] != nullptr && strcmp(TYPE_NAMES[i], name) == 0) return i;
    return -1;
}

const char *job_state_names(int state)
{
    for (const auto &s : STATES)
        if (s.value == state) return s.name;
    return "UNKNOWN";
}

// Case matters here, unlike in job_severity_from_name: "active" gives 0, "ACTIVE" gives 40.
int job_state_from_name(const char *name)
{
    if (name == nullptr) return 0;
    for (const auto &s : STATES)
        if (strcmp(s.name, name) == 0) return s.value;
    return 0;
}

const char *job_severity_names(int severity)
{
    for (const auto &s : SEVERITIES)
        if (s.value == severity) return s.name;
    return "undefined";
}

// Ignores case, so "warning" and "WARNING" both give 30.
int job_severity_from_name(const char *name)
{
    if (name == nullptr) return -1;
    for (const auto &s : SEVERITIES)
        if (strcasecmp(s.name, name) == 0) return s.value;
    return -1;
}

// Returns null when the indication was sent or when there was nowhere to send it. Otherwise the
// result is the error, which has already been printed here, so a caller that prints it again shows
// it twice.
errinfo *job_indication(FILE *stream, ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                        int print, const structext *stx)
{
    bxr_t *t = get_bxr_t_varp();
    // Zero and null stand for the thread's own job and channel. Either may still be unset
    // afterwards; then nothing is sent and only the local output remains.
    if (jobid == 0) jobid = t->jobid;
    if (ch == nullptr) ch = t->ssnchn;
    // A null stx takes the same path as a failed rendering, so below this check stx can be
    // dereferenced.
    char *text = stx != nullptr ? render_structext(nullptr, stx) : nullptr;
    if (text == nullptr) {
        errinfo *e = msg_create(33711, 10022, "Cannot render text to current locale.");
        err_print(e);
        return e;
    }
    errinfo *result = nullptr;
    bool local = print != 0;
    if (ch != nullptr && jobid != 0) {
        // Level 7400 and up gets the structured message along with the rendered text; 7300, the
        // level assumed before the daemon answers, gets the text alone.
        result = t->jobd_version > 7399 ? job_send_indication_ext(ch, jobid, source, severity, text, 0, stx,
                                                                  (uint32_t)stx->msgnum)
                                        : job_send_indication(ch, jobid, source, severity, text, 0);
        if (result != nullptr) {
            msg_print(151821, 2000, MSG_DEST_STDERR, "Unable to send indication '%s' to jobd: %s\n",
                      STX_KIND_TEXT, text, STX_KIND_ERRINFO, result);
        } else {
            // Once the daemon has the indication, the local copy is dropped unless the thread's
            // channel is marked as owned or Debug is above 1. After a failed send, local keeps the
            // caller's print value, so the message still appears somewhere.
            local = print != 0 && (t->ssnchn_owned != 0 || Debug > 1);
        }
    }
    if (local && stream != nullptr) {
        errinfo *e = msg_create_from_structext(0, stx);
        // The two standard streams go through msg_post as a message; another stream gets just the
        // rendered text, with no newline added.
        if (stream == stdout)
            msg_post(129, e);
        else if (stream == stderr)
            msg_post(2, e);
        else
            fputs(text, stream);
        err_free(e);
    }
    /* text is a render buffer of the thread, not the caller's to free */
    return result;
}

// Builds the structured message from form and ap, passes it on with local printing requested, and
// frees it whether or not the send worked. The va_end stays with the caller that started ap.
errinfo *job_indication_msg(FILE *stream, ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                            int msgnum, const char *form, va_list ap)
{
    structext *stx = msg_vstructext_create(msgnum, form, ap);
    if (stx == nullptr) {
        errinfo *e = msg_create(4130, 10022, "Cannot create message for indication.");
        err_print(e);
        return e;
    }
    errinfo *e = job_indication(stream, ch, jobid, source, severity, 1, stx);
    msg_structext_free(stx);
    return e;
}

// The parentheses around the name keep the macro of the same name in jobs.h from expanding here.
errinfo *(job_indication_printf)(FILE *stream, ssnchnl *ch, uint32_t jobid, const char *source, int severity,
                               int msgnum, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    errinfo *e = job_indication_msg(stream, ch, jobid, source, severity, msgnum, form, ap);
    va_end(ap);
    return e;
}

// The null channel and job id 0 make job_indication use the thread's own.
errinfo *(job_report_indication)(FILE *stream, const char *source, int severity, int msgnum, const char *form,
                               ...)
{
    va_list ap;
    va_start(ap, form);
    errinfo *e = job_indication_msg(stream, nullptr, 0, source, severity, msgnum, form, ap);
    va_end(ap);
    return e;
}

// Print is 0, so stream is never written to. The error stays the caller's, and a null e comes back
// as the rendering error.
errinfo *job_report_structext(FILE *stream, const char *source, int severity, const errinfo *e)
{
    return job_indication(stream, nullptr, 0, source, severity, 0, e != nullptr ? &e->stx : nullptr);
}

// An indication_second of 0 means no limit. Switching on while a second is already stored leaves
// it alone, so repeated calls don't restart the current count.
void job_indication_throttle(int on)
{
    bxr_t *t = get_bxr_t_varp();
    if (!on)
        t->indication_second = 0;
    else if (t->indication_second == 0)
        t->indication_second = (int64_t)time(nullptr);
}
