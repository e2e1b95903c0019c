// SparseWrapperStream: the allocation of a wrapped stream as the extent list
// it was given, or as the wrapped stream reports it.
#include "agent/backup/bbcapture/SparseWrapperStream.h"

SparseWrapperStream::SparseWrapperStream(Stream *wrapped_, int32_t reserved_,
                                         const std::vector<DiskExtent> &extents_)
    : wrapped(wrapped_), reserved(reserved_), extents(extents_)
{
}

std::vector<DiskExtent> SparseWrapperStream::GetAllocatedExtents()
{
    if (!extents.empty()) return extents;
    if (auto *sparse = dynamic_cast<SparseStream *>(wrapped))
        extents = sparse->GetAllocatedExtents();
    else
        extents.push_back(DiskExtent(0, (uint64_t)wrapped->GetLength()));
    return extents;
}
