// NFS and cloud-gateway image streams. A short read advances the position
// by what was read, so that the next read continues where the data ended.
#include "iscsi/ImageStreams.h"

#include "bxr/lib/storage/libnm.h"
#include "libbqnfs/bq_nfs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"

#include <stdexcept>

#define TRACE(level, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(level)) debugprintf(__VA_ARGS__);                                                    \
    } while (0)

namespace
{

int error_number(const errinfo *e)
{
    return e != nullptr ? e->code % 1000 : 0;
}

} // namespace

void BQNFSStream::SetPosition(int64_t p)
{
    position = p;
    Seek(p, 0);
}

int64_t BQNFSStream::Seek(int64_t offset, int32_t origin)
{
    uint64_t result = 0;
    errinfo *e = bq_nfs_lseek(file, offset, origin, &result);
    if (e != nullptr) {
        err_free(e);
        throw std::runtime_error("Attempt to seek failed in BQNFSStream");
    }
    position = int64_t(result);
    return position;
}

int32_t BQNFSStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t got = 0;
    errinfo *e = bq_nfs_read(file, buffer + offset, uint64_t(count), &got);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, error_number(e), count, long(got));
        err_free(e);
        throw std::runtime_error("BQNFSStream::Read error.");
    }
    position += int64_t(got);
    return int32_t(got);
}

int32_t BQNFSStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t done = 0;
    errinfo *e = bq_nfs_write(file, buffer + offset, uint64_t(count), &done);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, error_number(e), count,
              long(done));
        err_free(e);
        throw std::runtime_error("BQNFSStream::WriteFile error");
    }
    position += int64_t(done);
    return int32_t(done);
}

void BQNFSStream::Flush()
{
    errinfo *e = bq_nfs_fsync(file);
    if (e != nullptr) {
        err_free(e);
        throw std::runtime_error("Attempt to fsync failed in BQNFSStream");
    }
}

void BQNFSStream::Close()
{
    if (file == -1) return;
    err_free(bq_nfs_close(file));
    file = -1;
}

void BQCloudStream::SetPosition(int64_t p)
{
    Seek(p, 0);
}

int64_t BQCloudStream::Seek(int64_t offset, int32_t origin)
{
    int64_t base = origin == 1 ? position : origin == 2 ? length : 0;
    int64_t to = base + offset;
    if (to < 0) throw std::runtime_error("Attempt to move before start of stream");
    position = to;
    return position;
}

int32_t BQCloudStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t got = 0;
    errinfo *e = bq_nmcl_read(mount, file, buffer + offset, uint64_t(count), uint64_t(position), &got);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes read = %ld\n", KP_FUNC, error_number(e), count, long(got));
        err_free(e);
        throw std::runtime_error("BQCloudStream::Read error.");
    }
    position += int64_t(got);
    return int32_t(got);
}

int32_t BQCloudStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    uint64_t done = 0;
    errinfo *e = bq_nmcl_write(mount, file, buffer + offset, uint64_t(count), uint64_t(position), &done);
    if (e != nullptr) {
        TRACE(1, "%s error %d, count = %d, bytes written = %ld\n", KP_FUNC, error_number(e), count,
              long(done));
        err_free(e);
        throw std::runtime_error("BQCloudStream::WriteFile error");
    }
    position += int64_t(done);
    return int32_t(done);
}

errinfo *BQCloudStream::FlushResult()
{
    return bq_nmcl_fsync(mount, file);
}

void BQCloudStream::Flush()
{
    errinfo *e = FlushResult();
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        msg_free(e);
        // The merge stream's flush must not pass as done.
        throw std::runtime_error("Attempt to fsync failed in BQCloudStream");
    }
}

errinfo *BQCloudStream::CloseResult()
{
    if (file == -1) return nullptr;
    errinfo *e = bq_nmcl_close(mount, file);
    file = -1;
    return e;
}

void BQCloudStream::Close()
{
    errinfo *e = CloseResult();
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        msg_free(e);
    }
}
