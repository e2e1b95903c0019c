/*
** The module library's error records: making, copying, rendering and freeing
** them, and the details and classification of a message object.
*/
#include "agentbase/qvb/qvb_err.h"

#include "agentbase/qvb/qvb_logger.h"
#include "bxr/lib/jobs/jobs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

static char No_mem_name[QVB_NOMEM_NAME_SIZE];
qvb_err_t No_mem_err;

static qvb_err_t *fill_static(const char *function, uint64_t component, uint64_t code, int saved)
{
    No_mem_name[0] = 0;
    if (function != nullptr) kp_strlcpy(No_mem_name, function, sizeof No_mem_name);
    No_mem_err.is_static = 1;
    No_mem_err.component = component;
    No_mem_err.code = code;
    No_mem_err.function = No_mem_name;
    No_mem_err.sys_errno = saved;
    No_mem_err.message = nullptr;
    return &No_mem_err;
}

qvb_err_t *qvb_err_create(const char *function, uint64_t component, uint64_t code)
{
    int saved = errno;
    if (code == QVB_ERR_NOMEM) return fill_static(function, component, code, saved);
    // Plain calloc: when even the record cannot be had, the static one stands in.
    qvb_err_t *err = (qvb_err_t *)calloc(1, sizeof *err);
    char *name = function != nullptr ? strdup(function) : nullptr;
    if (err == nullptr || (function != nullptr && name == nullptr)) {
        free(err);
        free(name);
        return fill_static(function, component, QVB_ERR_NOMEM, saved);
    }
    err->component = component;
    err->code = code;
    err->function = name;
    err->sys_errno = saved;
    return err;
}

static void drop_message(qvb_err_t *err)
{
    if (err->message == nullptr) return;
    err_free(err->message);
    free(err->message);
    err->message = nullptr;
}

void qvb_err_set_info(qvb_err_t *err, const errinfo *info)
{
    if (err == nullptr || info == nullptr) return;
    // The static record stands for a lack of memory and carries no message.
    if (err == &No_mem_err) return;
    errinfo *copy = (errinfo *)xcalloc(1, sizeof *copy);
    err_dup2(info, copy);
    drop_message(err);
    err->message = copy;
}

qvb_err_t *qvb_err_create_with_info(const char *function, uint64_t component, uint64_t code,
                                    const errinfo *info)
{
    qvb_err_t *err = qvb_err_create(function, component, code);
    qvb_err_set_info(err, info);
    return err;
}

errinfo *qvb_err_dup(const qvb_err_t *err)
{
    if (err == nullptr || err->message == nullptr) return nullptr;
    return err_dup(err->message);
}

static char *rendered(const qvb_err_t *err, const char *locale)
{
    if (err == nullptr || err->message == nullptr) return nullptr;
    msg_rendered *r = msg_render(err->message, locale);
    char *text = r != nullptr && r->text != nullptr ? xstrdup(r->text) : nullptr;
    free_rendered_msgs(r);
    return text;
}

char *qvb_err_text(const qvb_err_t *err)
{
    return rendered(err, "C");
}

char *qvb_err_text_local(const qvb_err_t *err)
{
    return rendered(err, nullptr);
}

void qvb_err_free(qvb_err_t *err)
{
    if (err == nullptr) return;
    // Cleared, the static record no longer carries its mark, so it is known by address.
    if (err == &No_mem_err) {
        memset(No_mem_name, 0, sizeof No_mem_name);
        memset(&No_mem_err, 0, sizeof No_mem_err);
        return;
    }
    drop_message(err);
    free(err->function);
    free(err);
}

void qvb_err_dump(qvb_logger_t *logger, const errinfo *info)
{
    if (info == nullptr) return;
    int code = info->code;
    const char *text = info->text != nullptr ? info->text : "";
    const char *form = "The error TYPE is %d, SEVERITY is %d, NUMBER is %d, errnum is %d, errstr is '%s'.";
    if (logger != nullptr) {
        qvb_logger_error_line_level(logger, 5, info);
        qvb_logger_printf(logger, 5, form, code / 10000, code / 1000 % 10, code % 1000, code, text);
    } else if (KP_DEBUG_ON(3)) {
        debugprintf(form, code / 10000, code / 1000 % 10, code % 1000, code, text);
    }
}

int qvb_err_classify(const errinfo *info)
{
    if (info == nullptr) return 0;
    qvb_err_dump(nullptr, info);
    int code = info->code;
    int number = code % 1000;
    if (code / 1000 % 10 == 3 || code == -13) return 1;
    return code >= 20000 && code <= 29999 && number != 0 && number != 10;
}

void qvb_report_job_error(const errinfo *info, int dest, const char *name)
{
    if (info == nullptr || name == nullptr) return;
    errinfo *answer = job_report_structext(stderr, name, 30, info);
    if (answer == nullptr) return;
    msg_post(dest, answer);
    err_free(answer);
}
