// A failure of the module library: written to the caller's module logger and
// thrown as an errfailure (quillet/base/errfailure.h).
#pragma once

#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/errfailure.h"

#include <new>

namespace modulefailure
{

// Makes message number (code, form and its (kind, value) pairs, as msg_create
// takes them), writes it to logger and throws it.
template <class... Pairs>
[[noreturn]] void fail(qvb_logger_t *logger, int number, int code, const char *form, Pairs... pairs)
{
    errinfo *e = msg_create(number, code, form, pairs...);
    qvb_logger_error_line_level(logger, 5, e);
    errfailure::raise(e);
    // raise returns only for a null e; msg_create gives null only for a null form.
    throw std::bad_alloc();
}

// Runs step; a failure it throws is written to logger once more on its way up.
template <class Step> void logging(qvb_logger_t *logger, Step step)
{
    try {
        step();
    } catch (const errfailure &x) {
        qvb_logger_error_line_level(logger, 5, x.info());
        throw;
    }
}

} // namespace modulefailure
