// Bus-error scopes: the per-thread chain of scopes, the mutexes recorded in
// them, and the jump back to a scope's start from the SIGBUS handler.

#include "quillet/base/buserrorscope.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/platerror.h"

#include <errno.h>
#include <string.h>

namespace
{
// The innermost scope of the thread; read from inside the signal handler,
// which is why it is a plain thread-local pointer and not a looked-up record.
thread_local buserrorscope *currentscope = nullptr;
} // namespace

buserrorscope::buserrorscope() : previous(currentscope), unlockcount(0)
{
    memset(locked, 0, sizeof locked);
    currentscope = this;
}

buserrorscope::~buserrorscope()
{
    currentscope = previous;
}

bool buserrorscope::push(pthread_mutex_t *mutex)
{
    if (unlockcount >= maxlocked) {
        debug::error("buserrorscope::push more than %d mutexes, %p not recorded", (int)maxlocked,
                     (void *)mutex);
        return false;
    }
    locked[unlockcount++] = mutex;
    return true;
}

void buserrorscope::pop()
{
    if (unlockcount > 0) locked[--unlockcount] = nullptr;
}

buserrorscope *buserrorscope::pushcurrent(pthread_mutex_t *mutex)
{
    buserrorscope *scope = currentscope;
    if (scope != nullptr) scope->push(mutex);
    return scope;
}

buserrorscope *buserrorscope::current()
{
    return currentscope;
}

void buserrorscope::handle()
{
    debug::print("%s unlockcount=%d", KP_FUNC, (int)unlockcount);
    while (unlockcount > 0) {
        --unlockcount;
        pthread_mutex_unlock(locked[unlockcount]);
        locked[unlockcount] = nullptr;
    }
    siglongjmp(jump, 1);
}

void buserrorscope::raiseio()
{
    throw unix_exception(EIO);
}
