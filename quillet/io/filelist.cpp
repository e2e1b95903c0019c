// The growable, locked in-memory file object.
#include "quillet/io/filelist.h"

#include <string.h>

#include "quillet/base/memman.h"
#include "quillet/base/ustring.h"
#include "quillet/io/fileref.h"

// Keeps the content in one buffer that grows as data is written. The append and setslice methods
// take the mutex, let grow raise the size and, if needed, move the content to a larger buffer, and
// then copy the new bytes in. Between calls the size stays within cap, and cap is the exact byte
// count that the buffer was obtained with and must be freed with.
filelist::filelist(uint32_t capacity, bool geometric) : geometric(geometric)
{
    if (capacity == 0) capacity = 32768;
    step = cap = (int32_t)capacity;
    buf = (unsigned char *)memman::getspace((size_t)cap, "filelistdata");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

filelist::~filelist()
{
    memman::freespace(buf, (size_t)cap, "filelistdata");
    pthread_mutex_destroy(&mutex);
}

ustring filelist::desc() const
{
    return ustring::sprintf("filelist(%d of %d)", (int)len, (int)cap);
}

void filelist::lock() const
{
    pthread_mutex_lock(&mutex);
}

void filelist::unlock() const
{
    pthread_mutex_unlock(&mutex);
}

void filelist::grow(int32_t n)
{
    len += n;
    if (len <= cap) return;
    int32_t ncap = cap;
    if (geometric) {
        ncap = len + len / 2;
    } else {
        // With step and cap at 32768 and a new size of 72768, one step gives 65536, still too
        // small, so a second gives 98304.
        do ncap += step;
        while (ncap < len);
    }
    unsigned char *nbuf = (unsigned char *)memman::getspace((size_t)ncap, "filelistdata");
    memcpy(nbuf, buf, (size_t)cap);
    memman::freespace(buf, (size_t)cap, "filelistdata");
    buf = nbuf;
    cap = ncap;
}

void filelist::setslice(uint32_t off, uint32_t n, const void *src)
{
    lock();
    if ((int64_t)off + n > len) grow((int32_t)((int64_t)off + n - len));
    if (n > 0 && src != nullptr) memcpy(buf + off, src, n);
    unlock();
}

void filelist::append(const void *src, uint32_t n)
{
    lock();
    // The old size is where the new bytes go. The target address is formed after grow, which may
    // replace buf.
    int32_t old = len;
    grow((int32_t)n);
    if (n > 0 && src != nullptr) memcpy(buf + old, src, n);
    unlock();
}

void filelist::append(const fileref &src)
{
    uint32_t n = src.size();
    if (n == 0) return;
    lock();
    int32_t old = len;
    grow((int32_t)n);
    src->getdata(buf + old);
    unlock();
}

void *filelist::operator new(size_t size)
{
    return memman::getspace(size, "filelist");
}

void filelist::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filelist");
}
