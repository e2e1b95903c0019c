// The storage-layer file stream: reads and writes at its position through
// the access handle, and the file's size.
#include "agent/backup/bbcapture/DfaFsysStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <stdexcept>
#include <string.h>

// Passes each operation to the storage layer through the borrowed access handle, with the stream's
// own position handed over explicitly for reads and writes. Read advances that position, Write
// leaves it alone, and SetPosition and SeekInRegion set it, so a caller writing several pieces has
// to position before each one. Failures of size, read, write and Seek leave as std::runtime_error,
// while errors from closing and flushing are freed and not reported.
DfaFsysStream::~DfaFsysStream()
{
    if (ownership == 1 && fd != -1) err_free(fsys_close(access, (int)fd));
}

int64_t DfaFsysStream::GetFileSize()
{
    kpstat st;
    try {
        // A failed fstat lands in the handler below, which posts the error and throws a
        // runtime_error instead, so callers handle one kind of exception.
        errfailure::raise(fsys_fstat(access, (int)fd, &st));
    } catch (const errfailure &x) {
        BB_TRACE(3, "DfaFsysStream::Could not find the size of fsystream.\n");
        // A ring copy (msg_post takes no const errinfo); its slot is taken again later.
        msg_post(2, err_dup(x.info()));
        throw std::runtime_error("DfaFsysStream::Could not find the size of fsystream. \n");
    }
    return (int64_t)st.kp_st_size64;
}

void DfaFsysStream::SetPosition(int64_t p)
{
    position = p;
    (void)fsys_lseek(access, position, (int)fd, p, SEEK_SET);
}

void DfaFsysStream::Close()
{
    err_free(fsys_close(access, (int)fd));
}

void DfaFsysStream::Flush()
{
    err_free(fsys_fsync(access, (int)fd));
}

int32_t DfaFsysStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    int64_t got = -1;
    bool failed = false;
    try {
        errfailure::raise(fsys_read(access, (int)fd, buffer + offset, count, position, &got));
    } catch (const errfailure &) {
        failed = true;
    }
    // A short read counts as a failure and throws before position moves: 1000 bytes got of 4096
    // leave position as it was.
    if (failed || got != count) {
        BB_TRACE(3, "%s error %s, count = %d, bytes read = %d\n", KP_FUNC, strerror(errno), count, (int)got);
        throw std::runtime_error("DfaFsysStream::Read Incomplete read");
    }
    position += count;
    return count;
}

int64_t DfaFsysStream::Seek(int64_t offset, int32_t origin)
{
    int64_t to = fsys_lseek(access, position, (int)fd, offset, origin);
    if (to != position) throw std::runtime_error("DfaFsysStream::Seek failed");
    return to;
}

int64_t DfaFsysStream::SeekInRegion(const StreamRegion &region, int64_t offset, int32_t origin)
{
    // With imageStart 1048576 and sourceStart 4096, image offset 1049600 becomes source offset
    // 5120.
    position = fsys_lseek(access, position, (int)fd, offset - region.imageStart + region.sourceStart, origin);
    return position;
}

int32_t DfaFsysStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    int written = fsys_write(access, (int)fd, buffer + offset, count, position);
    if (written != count) {
        BB_TRACE(3, "%s error %s, count = %d, bytes written = %d\n", KP_FUNC, strerror(errno), count,
                 written);
        throw std::runtime_error("DfaFsysStream::WriteFile Incomplete write.");
    }
    return count;
}
