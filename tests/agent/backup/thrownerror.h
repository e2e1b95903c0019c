// The errinfo a call of the block save threw, for the tests that look at its
// number and text: a ring copy (released with err_free), null when the call
// returned.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "quillet/base/errfailure.h"

template <class Call> errinfo *thrown_errinfo(Call &&call)
{
    try {
        call();
    } catch (const errfailure &x) {
        return err_dup(x.info());
    }
    return nullptr;
}
