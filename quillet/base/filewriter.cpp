// Sequential writer over a file object.
#include "quillet/base/filewriter.h"

filewriter::filewriter(uint32_t capacity) : cursor(0)
{
    f.create_filelist(capacity);
}

int64_t filewriter::write(const void *buf, uint32_t n)
{
    if (f) f->setslice64(cursor, n, buf);
    cursor += n;
    return cursor;
}
