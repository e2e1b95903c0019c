// SubStream: a window onto a parent stream.
#include "agent/backup/vhdx/SubStream.h"

#include <algorithm>
#include <stdexcept>

SubStream::SubStream(Stream *parent_, int64_t start_, int64_t length_)
    : start(start_), length(length_), parent(parent_)
{
    if (parent->GetLength() < start + length)
        throw std::runtime_error("Substream extends beyond end of parent stream");
}

int32_t SubStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count < 0) throw std::runtime_error("Attempt to read negative bytes");
    if (position > length) return 0;
    parent->SetPosition(start + position);
    int64_t want = std::min<int64_t>({(int64_t)count, length - position, (int64_t)INT32_MAX});
    int32_t n = parent->Read(buffer, offset, (int32_t)want);
    position += n;
    return n;
}

int64_t SubStream::Seek(int64_t offset, int32_t origin)
{
    int64_t to = origin == 1 ? position + offset : origin == 2 ? length + offset : offset;
    if (to < 0) throw std::runtime_error("Attempt to move before start of stream");
    position = to;
    return to;
}

void SubStream::SetLength(int64_t)
{
    throw std::runtime_error("Attempt to change length of a substream");
}

int32_t SubStream::Write(const uint8_t *buffer, int32_t offset, int32_t count)
{
    if (count < 0) throw std::runtime_error("Attempt to write negative bytes");
    if (position + count > length) throw std::runtime_error("Attempt to write beyond end of substream");
    parent->SetPosition(start + position);
    parent->Write(buffer, offset, count);
    position += count;
    return count;
}

std::vector<DiskExtent> SubStream::GetAllocatedExtents()
{
    auto *sparse = dynamic_cast<SparseStream *>(parent);
    if (sparse == nullptr) return {DiskExtent(0, (uint64_t)length, 0, 0)};
    std::vector<DiskExtent> out;
    uint64_t lo = (uint64_t)start, hi = (uint64_t)(start + length);
    for (const DiskExtent &e : sparse->GetAllocatedExtents()) {
        uint64_t from = std::max(e.offset, lo), to = std::min(e.offset + e.length, hi);
        if (from < to) out.push_back(DiskExtent(from - lo, to - from, 0, 0));
    }
    return out;
}

bool SubStream::GetSectorBitmap(uint8_t *buffer, uint32_t size)
{
    auto *sparse = dynamic_cast<SparseStream *>(parent);
    if (sparse == nullptr) return false;
    sparse->SetPosition(start);
    return sparse->GetSectorBitmap(buffer, size);
}

std::vector<DiskExtent> SubStream::MapRange(int64_t offset, int64_t count)
{
    return {DiskExtent((uint64_t)(start + offset), (uint64_t)count, 0, 0)};
}
