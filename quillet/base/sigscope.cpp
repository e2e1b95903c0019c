// Signal scopes: the thread's innermost scope and the jump back into it.
#include "quillet/base/sigscope.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"

namespace
{
// The thread's innermost signal scope; read from inside the signal handler,
// so a plain thread-local pointer.
thread_local sigscope *currentsigscope = nullptr;
} // namespace

void sigscope::enter(sigscope &scope)
{
    scope.previous = currentsigscope;
    currentsigscope = &scope;
}

void sigscope::leave(sigscope &scope)
{
    currentsigscope = scope.previous;
}

sigscope *sigscope::current()
{
    return currentsigscope;
}

void sigscope::handle(sigscope &scope)
{
    debug::print("%s", KP_FUNC);
    // The region never reaches its own leave once the jump is taken.
    leave(scope);
    siglongjmp(scope.jump, 1);
}
