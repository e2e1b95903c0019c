// umutexproc: a mutex shared between the processes of one host. Its name is
// the path of a lock file; the lock is a POSIX record lock (lockf) on the
// whole file. Record locks belong to the process: the object excludes other
// processes only, so threads of one process guard it with a mutex of their own.
//
// The lock file is never removed (mode 0600, left for the next user): a
// process still waiting in lockf on a removed file would hold its lock on a
// file nobody else opens any more, while the next opener locks a new one.
//
// Failures are written to the diagnostic log and reported as false; nothing
// is thrown. Thread safety: one object per thread, under the caller's mutex.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

class umutexproc
{
  public:
    umutexproc();
    // Closes the descriptor when open; the file stays.
    ~umutexproc();
    umutexproc(const umutexproc &) = delete;
    umutexproc &operator=(const umutexproc &) = delete;

    // Opens (creating it, mode 0600) the lock file name; existed is set to
    // true when the file was there already (and left alone otherwise).
    bool create(const ustring &name, bool &existed);
    // Waits for the lock.
    bool lock();
    // Takes the lock only when it is free.
    bool trylock();
    void unlock();
    // True when another process holds the lock (false when this one does).
    bool islocked();
    // Closes the descriptor; the file stays for the next user.
    void close();

    const ustring &path() const { return name; }
    int32_t descriptor() const { return fd; }

  private:
    ustring name; // the lock file's path, empty when not created
    int32_t fd;   // open lock file, -1 when none
};
