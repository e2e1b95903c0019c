// The save session's XDR stream as a write-only stream.
#include "agent/backup/bbcapture/XdrDfaStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/fsys.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/errfailure.h"

#include <stdexcept>

// The XDR stream is handed the address of written and updates it from then on, so this object has
// to stay in place while the stream still counts. Write checks its puts against this counter.
XdrDfaStream::XdrDfaStream(XDR *x) : xdrs(x)
{
    if (xdrs->x_ops->x_control != nullptr) xdr_control(xdrs, XDR_CTL_BYTECOUNTER, &written);
}

void XdrDfaStream::GetWriteStats(uint64_t &out)
{
    out = 0;
    const dfile_info_t *rec = (const dfile_info_t *)xdrs->x_public;
    if (rec == nullptr) return;
    // The record's flags pick the storage handle: use_zq wins over use_nm, and with neither set
    // the AFTD handle stands.
    fsys_handle h = {DEV_TYPE_AFTD, rec->aftd};
    if (rec->use_zq)
        h = {DEV_TYPE_ZQ, rec->zq};
    else if (rec->use_nm)
        h = {DEV_TYPE_NM, rec->nm};
    try {
        errfailure::raise(fsys_write_stat(&h, (int)rec->fd, &out));
    } catch (const errfailure &x) {
        BB_TRACE(9, "fsys_write_stat() failed: %s\n", x.what());
        // Zeroed again, since the failed call was given out to fill.
        out = 0;
    }
}

void XdrDfaStream::Flush()
{
    if (xdrs->x_ops->x_control != nullptr) xdr_control(xdrs, XDR_CTL_FLUSH, nullptr);
}

int32_t XdrDfaStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (!canRead)
        throw std::runtime_error("XdrDfaStream::Read operation not supported on Write only stream.");
    if (!xdr_getbytes(xdrs, (char *)buffer + offset, (unsigned int)count)) {
        BB_TRACE(0, "xdrdfastream::getbytes encountered error.\n");
        throw std::runtime_error("xdrdfastream::getbytes encountered error.");
    }
    return count;
}

int64_t XdrDfaStream::Seek(int64_t, int32_t)
{
    throw std::runtime_error("XdrDfaStream::Seek operation not supported, stream continous.");
}

int32_t XdrDfaStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (!canWrite)
        throw std::runtime_error("XdrDfaStream::Write operation not supported on Read only stream.");
    // Only the low 32 bits are compared, and unsigned subtraction survives their wrap: with
    // written going from 4294967290 to 4294967300, 4 - 4294967290 gives 10, the count put.
    uint32_t before = (uint32_t)written;
    if (!xdr_putbytes(xdrs, (const char *)buffer + offset, (unsigned int)count)) {
        BB_TRACE(0, "xdrdfastream::putbytes encountered error.\n");
        throw std::runtime_error("xdrdfastream::putbytes encountered error.");
    }
    if ((uint32_t)written - before == (uint32_t)count) return count;
    // Bytes still buffered may not be counted yet, so a short count is measured again after a
    // flush before it is treated as an error.
    if (xdrs->x_ops->x_control != nullptr) xdr_control(xdrs, XDR_CTL_FLUSH, nullptr);
    uint32_t grew = (uint32_t)written - before;
    if (grew == (uint32_t)count) return count;
    BB_TRACE(0, "xdrdfastream::putbytes written %d instead of %d.\n", (int)grew, count);
    throw std::runtime_error("xdrdfastream::putbytes encountered error.");
}
