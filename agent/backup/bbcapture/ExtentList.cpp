// Extent trimming and the cutting of extent lists into shares.
#include "agent/backup/bbcapture/ExtentList.h"

bool DiskExtent::TrimFront(const DiskExtent &extent, int64_t n, DiskExtent &out)
{
    out = extent;
    if (n < 0 || (uint64_t)n > extent.length) return false;
    out.offset = extent.offset + (uint64_t)n;
    out.length = extent.length - (uint64_t)n;
    return true;
}

void TakeExtentBytes(const std::vector<DiskExtent> &list, std::vector<DiskExtent> &out, int64_t wanted,
                     size_t &index, int64_t &offset)
{
    while (wanted > 0 && index < list.size()) {
        DiskExtent rest;
        DiskExtent::TrimFront(list[index], offset, rest);
        if (rest.length > (uint64_t)wanted) {
            out.emplace_back(rest.offset, (uint64_t)wanted);
            offset += wanted;
            return;
        }
        out.push_back(rest);
        wanted -= (int64_t)rest.length;
        offset = 0;
        index++;
    }
}

void SplitExtentList(const std::vector<DiskExtent> &list, std::vector<std::vector<DiskExtent>> &out,
                     int parts)
{
    if (parts <= 0) return;
    out.reserve(out.size() + (size_t)parts);
    uint64_t total = 0;
    for (const DiskExtent &e : list)
        total += e.length;
    int64_t share = (int64_t)((total + (uint64_t)parts - 1) / (uint64_t)parts);
    size_t index = 0;
    int64_t offset = 0;
    for (int i = 0; i < parts; i++) {
        std::vector<DiskExtent> piece;
        piece.reserve(list.size());
        TakeExtentBytes(list, piece, share, index, offset);
        out.push_back(std::move(piece));
    }
}
