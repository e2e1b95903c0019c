// Sequential reader over a file object.
#include "quillet/base/filereader.h"

#include <string.h>

filereader::filereader(const fileref &whole) : f(whole.slice64(0, (fileoffset)whole.size64())), cursor(0) {}

void filereader::read(void *buf, uint32_t n)
{
    if (f && n > 0) {
        uint64_t avail = remaining();
        // With 10 bytes left and n 18, 10 are copied and 8 zeroed; the cursor still moves 18, so
        // later reads find nothing left.
        uint32_t take = avail < n ? (uint32_t)avail : n;
        if (take > 0) f->getslice64(cursor, take, buf);
        if (take < n) memset((char *)buf + take, 0, n - take);
    }
    cursor += n;
}

uint32_t filereader::read_u32()
{
    // The zero start matters for an empty handle, where read leaves the buffer untouched.
    uint32_t v = 0;
    read(&v, 4);
    return v;
}

int32_t filereader::read_int32()
{
    int32_t v = 0;
    read(&v, 4);
    return v;
}

uint64_t filereader::remaining() const
{
    uint64_t size = f.size64();
    return (uint64_t)cursor >= size ? 0 : size - (uint64_t)cursor;
}
