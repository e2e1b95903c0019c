// KpStream: read, write, seek and truncate of a local descriptor, every
// failure thrown with its fixed text after a debug line with errno.
#include "agent/backup/bbcapture/KpStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_funcname.h"

#include <errno.h>
#include <stdexcept>
#include <unistd.h>

KpStream::~KpStream()
{
    // Close leaves fd at -1, so a stream closed earlier is not closed a second time here, when the
    // number may already belong to another file.
    if (fd != -1) kp_close(fd);
}

bool KpStream::Open(const char *path, int flags, mode_t mode)
{
    fd = kp_open(path, flags, mode, 0);
    return fd != -1;
}

bool KpStream::Create(const char *path, mode_t mode)
{
    fd = kp_creat(path, mode);
    return fd != -1;
}

void KpStream::SetPosition(int64_t p)
{
    // Only the field and the descriptor's offset are set here; a later Read or Write moves the
    // offset and leaves the field, so GetPosition keeps answering p.
    position = p;
    Seek(p, 0);
}

void KpStream::Close()
{
    if (fd != -1) kp_close(fd);
    fd = -1;
}

void KpStream::Flush()
{
    kp_fsync(fd);
}

int32_t KpStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    ssize_t got = ::read(fd, buffer + offset, count);
    // One read call must deliver everything. With 1000 bytes left in the file, a request for 4096
    // throws instead of returning 1000, so callers ask for no more than the file still holds.
    if (got == count) return count;
    if (got <= 0)
        BB_TRACE(3, "%s error %d, count = %d, bytes read = %d, handle = %d\n", KP_FUNC, errno, count,
                 (int)got, fd);
    else
        BB_TRACE(3, "%s incomplete error return code = %d, count = %d, bytes read = %d\n", KP_FUNC, errno,
                 count, (int)got);
    throw std::runtime_error("KpStream::Read error");
}

int64_t KpStream::Seek(int64_t offset, int32_t origin)
{
    // A failed lseek answers -1, which a seek to -1 would otherwise take for success.
    off_t at = kp_lseek(fd, offset, origin);
    if (at < 0 || at != offset) throw std::runtime_error("kp_stream seek failed.\n");
    return offset;
}

void KpStream::SetLength(int64_t n)
{
    kp_ftruncate(fd, n);
}

int32_t KpStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    ssize_t n = ::write(fd, buffer + offset, count);
    // A short write throws as well, yet the n bytes it took are already in the file and the
    // descriptor's offset has moved past them.
    if (n == count) return count;
    if (n <= 0)
        BB_TRACE(3, "%s error %d, count = %d, bytes read = %d\n", KP_FUNC, errno, count, (int)n);
    else
        BB_TRACE(3, "%s incomplete error return code = %d, count = %d, bytes read = %d\n", KP_FUNC, errno,
                 count, (int)n);
    throw std::runtime_error("KpStream::Write error.");
}
