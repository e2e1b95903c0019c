// The connect timer: one short-lived thread per connect with a time-out.
#include "quillet/io/socktimer.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <signal.h>
#include <sys/socket.h>

socktimer::socktimer(int fd, double timeout)
    : threadbase(ustring("socktimer")), descriptor(fd), timeoutms((int32_t)(timeout * 1000)), stopsem(0),
      owner(pthread_self()), expired(0)
{
}

socktimer::~socktimer()
{
    // The thread must be gone before the semaphore it waits on.
    join();
}

void socktimer::body()
{
    if (stopsem.wait(timeoutms) == 1) {
        expired = 1;
        debug::print("%s closing socket", KP_FUNC);
        // Shutting down ends the connect; closing stays with the owner.
        shutdown(descriptor, SHUT_RDWR);
        pthread_kill(owner, SIGALRM);
    }
}

bool socktimer::stop()
{
    stopsem.post();
    join();
    return expired != 0;
}

void *socktimer::operator new(size_t size)
{
    return memman::getspace(size, "socktimer");
}

void socktimer::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "socktimer");
}
