// The cross-process mutex: record locks on a lock file.
#include "quillet/base/umutexproc.h"

#include "quillet/base/debug.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Opens a lock file and carries out locking, release and the status test as lockf calls on its
// descriptor. create must succeed first; while fd is -1 those calls are logged and refused.
umutexproc::umutexproc() : fd(-1) {}

umutexproc::~umutexproc()
{
    if (fd >= 0) ::close(fd);
}

bool umutexproc::create(const ustring &path, bool &existed)
{
    if (path.empty()) {
        debug::print("umutexproc invalid mutex name");
        return false;
    }
    // Closing a descriptor also drops the record locks this process holds on that file.
    if (fd >= 0) ::close(fd);
    name = path;
    // O_EXCL makes this open succeed only for a newly created file. The second open does without
    // it and keeps O_CREAT in case the file vanished in between. lockf needs a descriptor open for
    // writing.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        existed = true;
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            debug::print("umutexproc create mutex failed error = %d", errno);
            return false;
        }
    }
    return true;
}

bool umutexproc::lock()
{
    if (fd < 0) {
        debug::print("umutexproc try to lock invalid mutex");
        return false;
    }
    // lockf works from the current offset: the whole file from its start.
    lseek(fd, 0, SEEK_SET);
    // A signal can interrupt the wait, which then starts again.
    int r;
    do
        r = lockf(fd, F_LOCK, 0);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        debug::print("umutexproc lock failed error = %d", errno);
        return false;
    }
    return true;
}

bool umutexproc::trylock()
{
    if (fd < 0) {
        debug::print("umutexproc try to lock invalid mutex");
        return false;
    }
    lseek(fd, 0, SEEK_SET);
    // False covers both a held lock and an error; neither is logged.
    return lockf(fd, F_TLOCK, 0) == 0;
}

void umutexproc::unlock()
{
    if (fd < 0) {
        debug::print("umutexproc try to unlock invalid mutex");
        return;
    }
    lseek(fd, 0, SEEK_SET);
    if (lockf(fd, F_ULOCK, 0) != 0) debug::print("umutexproc unlock failed error = %d", errno);
}

bool umutexproc::islocked()
{
    if (fd < 0) {
        debug::print("umutexproc try to get status from invalid mutex");
        return false;
    }
    lseek(fd, 0, SEEK_SET);
    // Errors other than these two count as not locked. The answer can be outdated as soon as it is
    // returned.
    return lockf(fd, F_TEST, 0) != 0 && (errno == EACCES || errno == EAGAIN);
}

void umutexproc::close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    name = ustring();
}
