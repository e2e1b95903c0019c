// Content operations of the in-memory file objects.
#include "quillet/io/filembase.h"

#include <string.h>

namespace {
// Holds the object's lock for one operation, also when it ends by an exception.
class scope {
public:
    explicit scope(const filembase *f) : f(f) { f->lock(); }
    ~scope() { f->unlock(); }

private:
    const filembase *f;
};
} // namespace

filembase::~filembase() = default;

void filembase::getdata(void *dst) const
{
    scope s(this);
    if (len > 0) memcpy(dst, buf, (size_t)len);
}

void filembase::setdata(const void *src)
{
    scope s(this);
    if (len > 0) memcpy(buf, src, (size_t)len);
}

void filembase::getslice(uint32_t off, uint32_t n, void *dst) const
{
    scope s(this);
    if (n > 0) memcpy(dst, buf + off, n);
}

void filembase::setslice(uint32_t off, uint32_t n, const void *src)
{
    scope s(this);
    if (n > 0) memcpy(buf + off, src, n);
}
