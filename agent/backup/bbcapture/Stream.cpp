// The base behaviour of the stream interface's operations that are not pure.
#include "agent/backup/bbcapture/Stream.h"

void Stream::Close() {}

void Stream::GetWriteStats(uint64_t &out)
{
    out = 0;
}

int64_t Stream::SeekInRegion(const StreamRegion &, int64_t, int32_t)
{
    return 0;
}

Stream::~Stream() = default;

std::vector<DiskExtent> &SparseStream::GetExtentList()
{
    static std::vector<DiskExtent> none;
    return none;
}

bool SparseStream::GetSectorBitmap(uint8_t *, uint32_t)
{
    return false;
}
