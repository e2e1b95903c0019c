// The appliance file stream: reads and writes at the stream's position
// through the appliance wrapper, and the write statistics of its descriptor.
#include "agent/backup/bbcapture/BQZQStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_funcname.h"
#include "quillet/base/errfailure.h"

#include <stdexcept>

namespace
{

// The wrapper's error code as the debug lines show it.
int shortCode(const errfailure &x)
{
    return x.info()->code % 1000;
}

} // namespace

bool BQZQStream::Open(const char *path, int flags, mode_t mode)
{
    try {
        errfailure::raise(bq_zqcl_open(cd, path, flags, mode, &fd));
    } catch (const errfailure &) {
        return false;
    }
    return true;
}

bool BQZQStream::OpenEx(const char *path, int flags, mode_t mode)
{
    return Open(path, flags | 0x100, mode);
}

bool BQZQStream::GetApplianceWriteStats(uint64_t &out)
{
    out = 0;
    uint64_t stats[6] = {};
    try {
        errfailure::raise(bq_zqcl_write_stat(fd, stats));
    } catch (const errfailure &x) {
        BB_TRACE(1, "BQZQStream::Write stats error occurred. Error code: %d.", shortCode(x));
        return false;
    }
    out = stats[5];
    return true;
}

void BQZQStream::SetPosition(int64_t p)
{
    position = p;
    Seek(p, 0);
}

void BQZQStream::Close()
{
    if (fd != -1) err_free(bq_zqcl_close(fd));
}

void BQZQStream::GetWriteStats(uint64_t &out)
{
    fsys_handle h = {DEV_TYPE_ZQ, nullptr};
    try {
        errfailure::raise(fsys_write_stat(&h, fd, &out));
    } catch (const errfailure &x) {
        BB_TRACE(9, "fsys_write_stat() failed: %s\n", x.what());
        out = 0;
    }
}

void BQZQStream::Flush()
{
    err_free(bq_zqcl_fsync(fd));
}

int32_t BQZQStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    uint64_t done = 0;
    try {
        errfailure::raise(
            bq_zqcl_read(fd, buffer + offset, (uint64_t)(count > 0 ? count : 0), (uint64_t)position, &done));
    } catch (const errfailure &x) {
        BB_TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, shortCode(x), count, (long)done);
        throw std::runtime_error("BQZQStream::Read error.");
    }
    // A short read moves the position by what it delivered, so the next read
    // goes on where this one stopped and no byte is skipped.
    position += (int64_t)done;
    return (int32_t)done;
}

int64_t BQZQStream::Seek(int64_t offset, int32_t origin)
{
    int64_t to = origin == 1 ? position + offset : origin == 2 ? length + offset : offset;
    if (to < 0) throw std::runtime_error("Attempt to move before start of stream");
    position = to;
    return to;
}

int32_t BQZQStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    uint64_t done = 0;
    bool failed = false;
    int code = 0; // none for a short write
    try {
        errfailure::raise(
            bq_zqcl_write(fd, buffer + offset, (uint64_t)(count > 0 ? count : 0), (uint64_t)position, &done));
    } catch (const errfailure &x) {
        failed = true;
        code = shortCode(x);
    }
    // A write that took fewer bytes than asked is a failure too: reporting
    // it as done would leave a hole in the appliance file.
    if (failed || done != (uint64_t)(count > 0 ? count : 0)) {
        BB_TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, code, count, (long)done);
        throw std::runtime_error("BQZQStream::WriteFile error");
    }
    position += count;
    return count;
}
