// What a call threw, as the errinfo the errfailure carries; null when it
// returned. Lets a test of a function that throws its failure look at the
// same message fields a test of its errinfo result did.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "quillet/base/errfailure.h"

namespace kptest
{

// A ring errinfo (release with err_free) or null.
template <class Call> errinfo *caught(Call call)
{
    try {
        call();
    } catch (const errfailure &x) {
        return errfailure::to_errinfo(x, 0);
    }
    return nullptr;
}

} // namespace kptest
