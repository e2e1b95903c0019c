// ZeroStream: zeros up to its length, and the end reported once.
#include "agent/backup/vhdx/ZeroStream.h"

#include <algorithm>
#include <stdexcept>
#include <string.h>

// The count is cut to what is left before the length: with length 10 and position 8, a request for
// 4 clears 2 bytes, returns 2 and leaves the position at 10.
int32_t ZeroStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (position > length) {
        endReached = true;
        throw std::runtime_error("Attempt to read beyond end of stream");
    }
    if (position < length) {
        int64_t n = std::min<int64_t>(count, length - position);
        if (n <= 0) return 0;
        memset(buffer + offset, 0, (size_t)n);
        position += n;
        return (int32_t)n;
    }
    // The flag outlives a seek back, so reading up to the length a second time throws at once
    // instead of returning 0.
    if (endReached) throw std::runtime_error("Attempt to read beyond end of stream");
    endReached = true;
    return 0;
}

int64_t ZeroStream::Seek(int64_t offset, int32_t origin)
{
    // An origin other than 1 or 2 counts from the start. A target past the length is accepted
    // here; the next Read throws.
    int64_t to = origin == 1 ? position + offset : origin == 2 ? length + offset : offset;
    if (to < 0) throw std::runtime_error("Attempt to move before beginning of disk");
    position = to;
    return to;
}

void ZeroStream::SetLength(int64_t)
{
    throw std::runtime_error("Operation Notsupported");
}

int32_t ZeroStream::Write(const uint8_t *, int32_t, int32_t)
{
    throw std::runtime_error("Operation Notsupported");
}
