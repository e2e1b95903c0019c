// The appliance file stream: reads and writes at the stream's position
// through the appliance wrapper, and the write statistics of its descriptor.
#include "agent/backup/bbcapture/BQZQStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_funcname.h"

#include <stdexcept>

namespace
{

// The wrapper's error code as the debug lines show it.
int shortCode(const errinfo *e)
{
    return e != nullptr ? e->code % 1000 : 0;
}

} // namespace

bool BQZQStream::Open(const char *path, int flags, mode_t mode)
{
    errinfo *e = bq_zqcl_open(cd, path, flags, mode, &fd);
    bool ok = e == nullptr;
    err_free(e);
    return ok;
}

bool BQZQStream::OpenEx(const char *path, int flags, mode_t mode)
{
    return Open(path, flags | 0x100, mode);
}

bool BQZQStream::GetApplianceWriteStats(uint64_t &out)
{
    out = 0;
    uint64_t stats[6] = {};
    errinfo *e = bq_zqcl_write_stat(fd, stats);
    if (e != nullptr) {
        BB_TRACE(1, "BQZQStream::Write stats error occurred. Error code: %d.", shortCode(e));
        err_free(e);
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
    errinfo *e = fsys_write_stat(&h, fd, &out);
    if (e != nullptr) {
        BB_TRACE(9, "fsys_write_stat() failed: %s\n", e->text != nullptr ? e->text : "");
        err_free(e);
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
    errinfo *e =
        bq_zqcl_read(fd, buffer + offset, (uint64_t)(count > 0 ? count : 0), (uint64_t)position, &done);
    if (e != nullptr) {
        BB_TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, shortCode(e), count, (long)done);
        err_free(e);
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
    errinfo *e =
        bq_zqcl_write(fd, buffer + offset, (uint64_t)(count > 0 ? count : 0), (uint64_t)position, &done);
    // A write that took fewer bytes than asked is a failure too: reporting
    // it as done would leave a hole in the appliance file.
    if (e != nullptr || done != (uint64_t)(count > 0 ? count : 0)) {
        BB_TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, shortCode(e), count,
                 (long)done);
        err_free(e);
        throw std::runtime_error("BQZQStream::WriteFile error");
    }
    position += count;
    return count;
}
