// readahead: sequential reads of a file object served from one buffer.
#include "quillet/io/readahead.h"

#include "quillet/base/ustring.h"

#include <algorithm>
#include <string.h>

// Serves sequential reads from a buffer that mirrors the source's bytes from end - filled up to
// end, with cursor marking the next one to hand out. readfilenext refills that window, and seek
// moves inside it or drops it. Since end starts at 0, the source has to stand at its start when
// handed over, and nothing else may move its position afterwards. A grain not smaller than the
// buffer is turned off.
readahead::readahead(const fileref &source, uint32_t buffersize, uint32_t grain)
    : source(source), buffer(buffersize > 0 ? buffersize : 1), grain(grain < buffer.size() ? grain : 0)
{
}

readahead::~readahead() = default;

ustring readahead::desc() const
{
    return ustring::sprintf("readahead(%s)", source->desc().c_str());
}

uint32_t readahead::size() const
{
    return source->size();
}

uint64_t readahead::size64() const
{
    return source->size64();
}

void readahead::getdata(void *dst) const
{
    source->getdata(dst);
}

void readahead::getslice(uint32_t off, uint32_t n, void *dst) const
{
    source->getslice(off, n, dst);
}

void readahead::getslice64(fileoffset off, uint32_t n, void *dst) const
{
    source->getslice64(off, n, dst);
}

int32_t readahead::readfile(uint32_t n, fileoffset offset, void *dst)
{
    return source->readfile(n, offset, dst);
}

void readahead::setdata(const void *)
{
    // Nothing is written; the flag also makes later calls of readfilenext return -1.
    failed = true;
}

void readahead::setslice(uint32_t, uint32_t, const void *)
{
    failed = true;
}

void readahead::zeroall()
{
    failed = true;
}

void readahead::zeroslice(uint32_t, uint32_t)
{
    failed = true;
}

int32_t readahead::readfilenext(uint32_t n, void *dst)
{
    if (failed) return -1;
    unsigned char *out = (unsigned char *)dst;
    uint32_t done = 0;
    while (done < n) {
        if (cursor < filled) {
            uint32_t m = std::min(n - done, filled - cursor);
            memcpy(out + done, buffer.data() + cursor, m);
            cursor += m;
            done += m;
            continue;
        }
        // A read as large as the buffer goes straight to its destination.
        const bool direct = n - done >= buffer.size();
        unsigned char *into = direct ? out + done : buffer.data();
        uint32_t want = direct ? n - done : (uint32_t)buffer.size();
        // With a buffer of 1048576, a grain of 65536 and end at 100, want becomes 1048476, so the
        // fill stops at 1048576, a multiple. As grain is smaller than the buffer, want stays above
        // 0.
        if (!direct && grain > 0) want -= (uint32_t)(end % grain);
        int32_t got = source->readfilenext(want, into);
        if (got < 0 || (got == 0 && source->iserror(0))) {
            failed = true;
            // Bytes already copied are handed out first; the sticky flag makes the next call
            // return -1.
            return done > 0 ? (int32_t)done : -1;
        }
        if (got == 0) break;
        end += got;
        if (direct) {
            // These bytes bypassed the buffer, so its old content no longer finishes at end and
            // must not be reached by a later seek.
            filled = cursor = 0;
            done += (uint32_t)got;
        } else {
            filled = (uint32_t)got;
            cursor = 0;
        }
    }
    return (int32_t)done;
}

fileoffset readahead::seek(fileoffset position)
{
    const fileoffset start = end - (fileoffset)filled;
    // With end at 1000 and 400 bytes filled, a seek to 700 sets cursor to 100. A seek to end
    // itself also stays here.
    if (position >= start && position <= end) {
        cursor = (uint32_t)(position - start);
        return position;
    }
    fileoffset landed = source->seek(position);
    if (landed < 0) return fileoffset_invalid;
    filled = cursor = 0;
    end = landed;
    return landed;
}

bool readahead::isseekable() const
{
    return source->isseekable();
}

bool readahead::iserror(uint32_t level) const
{
    return failed || source->iserror(level);
}

fileoffset readahead::gettotal() const
{
    return source->gettotal();
}

fileoffset readahead::tailoffset() const
{
    return source->tailoffset();
}
