/*
** Helpers shared by the wrapper's source files: the refusal of bad arguments,
** errno errors, wrapping of an error into a numbered message, and the check
** that the library has been initialised.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/comssl.h"

#include <errno.h>

/* err_set(1, 22) with the last error set to 22. */
static inline errinfo *comssl_x_einval(void)
{
    errinfo *e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
    return e;
}

/* An errno error (ENOMEM when errno is 0). */
static inline errinfo *comssl_x_errno(void)
{
    return err_set(ERR_TYPE_SYSTEM, errno != 0 ? errno : ENOMEM);
}

/* Message msgid with e's code and text in form's "%s"; e is released. Null e gives null. */
static inline errinfo *comssl_x_wrap(errinfo *e, int msgid, const char *form)
{
    if (e == nullptr) return nullptr;
    errinfo *w = msg_create(msgid, e->code, form, STX_KIND_ERRINFO, e);
    err_free(e);
    return w;
}

/* err_set(1, 38) with the last error 22: the library is not initialised. */
static inline errinfo *comssl_x_not_init(void)
{
    errinfo *e = err_set(ERR_TYPE_SYSTEM, 38);
    kp_error_set_last(EINVAL, KP_ERROR_KIND_ERRNO);
    return e;
}

/* comssl_x_not_init when comssl_init has not succeeded, else null. */
static inline errinfo *comssl_x_need_init(void)
{
    return comssl_is_initialised() ? nullptr : comssl_x_not_init();
}
