// The builder extent base and its generic members over a buffer, a stream
// and a sparse stream.
#include "agent/backup/vhdx/BuilderExtent.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "liblocal/kp_numtext.h"

#include <algorithm>
#include <stdexcept>
#include <string.h>

// Serves the bytes of image pieces from three kinds of source: a memory buffer, a whole stream and
// a sparse stream. Positions come in as image offsets, and each Read subtracts diskOffset to find
// the place in its source; the sparse extent adds it back when it reports ranges. An owned buffer
// is gone after Close, so its reads must come before that.
BuilderExtent::~BuilderExtent() = default;

std::vector<DiskExtent> BuilderExtent::GetAllocatedRanges()
{
    return {DiskExtent((uint64_t)diskOffset, (uint64_t)length, 0, 0)};
}

BuilderBufferExtent::BuilderBufferExtent(int64_t diskOffset_, int64_t length_, uint8_t *buffer_,
                                         int32_t owned_)
    : BuilderExtent(diskOffset_, length_), buffer(buffer_), owned(owned_)
{
}

BuilderBufferExtent::~BuilderBufferExtent()
{
    if (owned == 1) delete[] buffer;
}

int32_t BuilderBufferExtent::Read(int64_t position, uint8_t *out, int32_t offset, int32_t count)
{
    // The built streams read a piece once, front to back; a second pass has nothing to read from.
    if (buffer == nullptr) throw std::runtime_error("BuilderBufferExtent buffer already released");
    int64_t inside = position - diskOffset;
    // A piece of 100 bytes asked for 64 at inside 90 gives 10; from inside 100 on, nothing is left
    // and the result is 0.
    int64_t n = std::min<int64_t>(count, length - inside);
    if (n <= 0) return 0;
    memcpy(out + offset, buffer + inside, (size_t)n);
    return (int32_t)n;
}

// Clearing the pointer keeps the destructor from deleting an owned buffer twice and lets Read
// notice the release. A borrowed buffer stays readable after Close.
void BuilderBufferExtent::Close()
{
    if (owned == 1) {
        delete[] buffer;
        buffer = nullptr;
    }
}

BuilderStreamExtent::BuilderStreamExtent(int64_t diskOffset_, Stream *stream_)
    : BuilderExtent(diskOffset_, stream_->GetLength()), stream(stream_)
{
}

int32_t BuilderStreamExtent::Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count)
{
    // count is passed on uncut: the piece is as long as the stream was at construction, so the
    // stream's own end limits the read.
    stream->SetPosition(position - diskOffset);
    int32_t n = stream->Read(buffer, offset, count);
    BB_TRACE(5, "source position = %s, diskOffset = %s, count = %d, bytesRead = %d\n",
             kp_int64str(stream->GetPosition()), kp_int64str(position), count, n);
    return n;
}

BuilderSparseStreamExtent::BuilderSparseStreamExtent(int64_t diskOffset_, SparseStream *stream_)
    : BuilderExtent(diskOffset_, stream_->GetLength()), stream(stream_)
{
}

std::vector<DiskExtent> BuilderSparseStreamExtent::GetAllocatedRanges()
{
    std::vector<DiskExtent> ranges = stream->GetAllocatedExtents();
    for (DiskExtent &r : ranges)
        r.offset += (uint64_t)diskOffset;
    return ranges;
}

int32_t BuilderSparseStreamExtent::Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count)
{
    BB_TRACE(3, "volume builder sparse stream read source position %s.\n",
             kp_int64str(position - diskOffset));
    stream->SetPosition(position - diskOffset);
    return stream->Read(buffer, offset, count);
}
