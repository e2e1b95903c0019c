// MemoryStream: reads and writes of a memory buffer at a set position.
#include "agent/backup/vhdx/MemoryStream.h"

#include <algorithm>
#include <stdexcept>
#include <string.h>

// Serves reads and writes from one block of memory that the caller supplies. The length bounds
// Read and anchors a Seek from the end, and the owned flag decides who frees the block.
MemoryStream::MemoryStream(bool canRead_, bool canWrite_, bool canSeek_, int64_t length_, uint8_t *data_,
                           int32_t owned_)
    : canRead(canRead_), canWrite(canWrite_), canSeek(canSeek_), length(length_), data(data_), owned(owned_)
{
}

MemoryStream::~MemoryStream()
{
    if (owned == 1) delete[] data;
}

void MemoryStream::Close()
{
    throw std::runtime_error("Operation not implemented");
}

void MemoryStream::Flush()
{
    throw std::runtime_error("Operation not implemented");
}

int32_t MemoryStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    // With length 10 and position 8, a count of 5 gives 2. Past the end n is negative and must not
    // reach the size_t cast.
    int64_t n = std::min<int64_t>(count, length - position);
    if (n <= 0) return 0;
    memcpy(buffer + offset, data + position, (size_t)n);
    return (int32_t)n;
}

int64_t MemoryStream::Seek(int64_t offset, int32_t origin)
{
    // Origin 1 counts from the position, 2 from the length; any other value takes offset as
    // absolute.
    int64_t to = origin == 1 ? position + offset : origin == 2 ? length + offset : offset;
    if (to < 0) throw std::runtime_error("Attempt to move before start of stream");
    position = to;
    return to;
}

int32_t MemoryStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count <= 0) return 0;
    memcpy(data + position, buffer + offset, (size_t)count);
    return count;
}
