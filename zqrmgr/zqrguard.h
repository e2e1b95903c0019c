// The guard that the session instance's operations share: a ZQRMgrException
// passes unchanged, any other standard exception becomes 5009 with the
// operation's own prefix, so that the session threads never see a foreign
// exception (they would take it for an unhandled failure).
#pragma once
#include "zqrmgr/zqrapicalls.h"

#include <exception>
#include <string>

// Runs fn; any standard exception other than ZQRMgrException becomes 5009
// with prefix + ": unexpected exception raised: " + its text.
template <class Fn> auto zqr_guarded(const char *prefix, Fn fn) -> decltype(fn())
{
    try {
        return fn();
    } catch (const ZQRMgrException &) {
        throw;
    } catch (const std::exception &e) {
        throw ZQRMgrException(ZQR_RC_FAILED,
                              std::string(prefix) + ": unexpected exception raised: " + e.what(),
                              "zqrmgr/zqrinstance", __LINE__);
    }
}
