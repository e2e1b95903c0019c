// The sector bitmap extent of a differencing image being built.

#include "agent/backup/vhdx/VhdxSectorBitmapExtent.h"

#include "agent/backup/vhdx/VhdxRecords.h"

#include <algorithm>
#include <string.h>

VhdxSectorBitmapExtent::VhdxSectorBitmapExtent(int64_t fileOffset, uint32_t chunkIndex, uint32_t chunkRatio,
                                               uint32_t blockSize, SparseStream *source, uint32_t *resume)
    : VhdxSectorBitmapExtent(fileOffset, chunkIndex, chunkRatio, blockSize, source, 0, resume)
{
}

VhdxSectorBitmapExtent::VhdxSectorBitmapExtent(int64_t fileOffset, uint32_t chunkIndex, uint32_t chunkRatio,
                                               uint32_t blockSize, SparseStream *source, int mode,
                                               uint32_t *resume)
    : BuilderExtent(fileOffset, int64_t(VHDX_SECTOR_BITMAP_SIZE)), chunkIndex(chunkIndex),
      chunkRatio(chunkRatio), blockSize(blockSize), source(source), mode(mode), resume(resume)
{
}

void VhdxSectorBitmapExtent::Compute(uint8_t *bits)
{
    uint64_t chunkBytes = uint64_t(blockSize) * chunkRatio;
    uint64_t chunkStart = chunkIndex * chunkBytes;
    uint64_t chunkEnd = chunkStart + chunkBytes;
    // A chunk's bitmap holds 2^23 bits, one per sector of the chunk.
    uint64_t sector = chunkBytes >> 23;
    const std::vector<DiskExtent> &list = source->GetExtentList();
    if (list.empty() || sector == 0) return;
    size_t i = *resume > 0 ? *resume - 1 : 0;
    size_t last = i;
    uint64_t runFirst = 0, runEnd = 0;
    bool run = false;
    auto flush = [&]() {
        for (uint64_t s = runFirst; s < runEnd && s < (uint64_t(1) << 23); s++)
            bits[s / 8] |= uint8_t(1u << (s % 8));
    };
    for (; i < list.size(); i++) {
        last = i;
        uint64_t start = list[i].offset;
        uint64_t end = list[i].offset + list[i].length;
        if (end <= chunkStart) continue;
        uint64_t from = std::max(start, chunkStart);
        uint64_t to = std::min(end, chunkEnd);
        if (from < to) {
            uint64_t first = (from - chunkStart) / sector;
            uint64_t past = (to - chunkStart + sector - 1) / sector;
            if (run && first <= runEnd) {
                runEnd = std::max(runEnd, past);
            } else {
                if (run) flush();
                runFirst = first;
                runEnd = past;
                run = true;
            }
        }
        if (end >= chunkEnd) break;
    }
    if (run) flush();
    *resume = uint32_t(last + 1);
}

void VhdxSectorBitmapExtent::Open()
{
    uint8_t *bitmap = new uint8_t[VHDX_SECTOR_BITMAP_SIZE]();
    stream.reset(new MemoryStream(true, true, true, int64_t(VHDX_SECTOR_BITMAP_SIZE), bitmap, 1));
    if (mode != 0)
        source->GetSectorBitmap(bitmap, uint32_t(VHDX_SECTOR_BITMAP_SIZE));
    else
        Compute(bitmap);
}

int32_t VhdxSectorBitmapExtent::Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count)
{
    stream->SetPosition(position - diskOffset);
    return stream->Read(buffer, offset, count);
}

void VhdxSectorBitmapExtent::Close()
{
    stream.reset();
}
