// Content operations of the in-memory file objects.
#include "quillet/base/filembase.h"

#include <string.h>

#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"

// A content operation takes the lock through scope, checks that there is content and then works on
// the buffer directly. The slice operations first pass their range through within, which runs
// under the lock because it reads len. dataptr is the exception: it neither locks nor checks its
// offset, so the caller must do both.
filembase::~filembase() = default;

uint32_t filembase::within(const char *op, uint32_t off, uint32_t n) const
{
    uint32_t total = len > 0 ? (uint32_t)len : 0;
    // off is tested first so that total - off cannot wrap; with 100 bytes of content, offset 90
    // and length 20 are logged and cut to 10.
    if (off <= total && n <= total - off) return n;
    debug::error("filembase::%s range offset=%u length=%u beyond size=%d", op, off, n, (int)len);
    return off >= total ? 0 : total - off;
}

void filembase::addtohash(lowhashimpl *ctx) const
{
    scope s(this);
    if (len > 0 && buf != nullptr) lowhash_update(ctx, buf, (uint32_t)len);
}

void filembase::getdata(void *dst) const
{
    scope s(this);
    if (len > 0 && buf != nullptr) memcpy(dst, buf, (size_t)len);
}

void filembase::setdata(const void *src)
{
    scope s(this);
    if (len > 0 && buf != nullptr && src != nullptr) memcpy(buf, src, (size_t)len);
}

void filembase::zeroall()
{
    scope s(this);
    if (len > 0 && buf != nullptr) memset(buf, 0, (size_t)len);
}

void filembase::getslice(uint32_t off, uint32_t n, void *dst) const
{
    if (n == 0) return;
    scope s(this);
    uint32_t k = buf != nullptr ? within("getslice", off, n) : 0;
    if (k > 0) memcpy(dst, buf + off, k);
    // What within cut off is zeroed, so dst gets n defined bytes even without a buffer.
    if (k < n) memset((char *)dst + k, 0, n - k);
}

void filembase::setslice(uint32_t off, uint32_t n, const void *src)
{
    if (n == 0 || src == nullptr) return;
    scope s(this);
    uint32_t k = buf != nullptr ? within("setslice", off, n) : 0;
    if (k > 0) memcpy(buf + off, src, k);
}

void filembase::zeroslice(uint32_t off, uint32_t n)
{
    if (n == 0) return;
    scope s(this);
    uint32_t k = buf != nullptr ? within("zeroslice", off, n) : 0;
    if (k > 0) memset(buf + off, 0, k);
}

unsigned char *filembase::dataptr(uint32_t off)
{
    // A filelist that grows moves its buffer, and a pointer taken earlier is then dead.
    return buf != nullptr ? buf + off : emptybuffer();
}

bool filembase::iszero() const
{
    scope s(this);
    return len <= 0 || buf == nullptr || allzero(buf, (uint32_t)len);
}
