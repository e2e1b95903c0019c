// A failure of the module library: written to the caller's module logger and
// thrown as the errfailure of its errinfo (quillet/base/errfailure.h).
#pragma once

#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/errfailure.h"

#include <new>

namespace modulefailure
{

// Writes e (not null) to logger and throws it.
[[noreturn]] inline void fail(qvb_logger_t *logger, errinfo *e)
{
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
