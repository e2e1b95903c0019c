// The client side of tests that call the runtime's stand-in servers: Unix
// authentication only, and no key daemon to hand out a session key.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"

namespace kptest
{

inline errinfo *no_session_key(gsskrzmv1_credential *, const gsskrzmv1_cred *)
{
    return err_setstr(ERR_TYPE_GSS, 12003, "no key daemon in the test");
}

inline errinfo *unix_only(auth_methods *, const struct sockaddr *, int *mask)
{
    *mask = AUTH_METHOD_UNIX;
    return nullptr;
}

inline void no_destroy(auth_methods *) {}

inline const struct auth_methods_ops unix_ops = {unix_only, no_destroy};

// The table for set_global_auth_methods.
inline auth_methods unix_table = {&unix_ops};

} // namespace kptest
