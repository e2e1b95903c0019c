// BuiltStream and StreamBuilder::Build: an image's extents sorted and read
// as one stream, with the gaps served by a zero stream.
#include "agent/backup/vhdx/BuiltStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/StreamBuilder.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_numtext.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

StreamBuilder::~StreamBuilder() = default;

DiskImageBuilder::~DiskImageBuilder() = default;

// Ownership of the extents changes hands here. CreateExtents fills a local list of raw pointers,
// which Build has to free itself until the BuiltStream constructor has finished; from then on the
// stream's destructor frees them.
BuiltStream *StreamBuilder::Build()
{
    int64_t length = 0;
    std::vector<BuilderExtent *> extents;
    BuiltStream *stream = nullptr;
    try {
        CreateExtents(length, extents);
        stream = new BuiltStream(length, extents);
    } catch (const std::exception &e) {
        BB_TRACE(0, "StreamBuilder unable to build the stream, exception msg %s.\n", e.what());
        // CreateExtents may have thrown after pushing some extents, and those are freed here. When
        // the BuiltStream constructor throws, its destructor does not run, so nothing is deleted
        // twice.
        for (BuilderExtent *x : extents)
            delete x;
        extents.clear();
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
    BB_TRACE(5, "StreamBuilder build the final stream success, builder extents count = %d\n",
             (int)stream->Extents().size());
    return stream;
}

BuiltStream::BuiltStream(int64_t length_, const std::vector<BuilderExtent *> &extents_)
    : zeroStream(std::make_unique<ZeroStream>(length_)), length(length_), extents(extents_)
{
    // Find and FindNext are binary searches and need this order. Builders push in any order:
    // GptVolumeBuilder adds the backup header at the disk's end before the entry table at sector
    // 2.
    std::stable_sort(extents.begin(), extents.end(), [](const BuilderExtent *a, const BuilderExtent *b) {
        return a->diskOffset < b->diskOffset;
    });
}

BuiltStream::~BuiltStream()
{
    for (BuilderExtent *x : extents)
        delete x;
}

// Binary search for the extent whose half-open range holds the position, which needs sorted
// extents that do not overlap. With extents [0, 512), [512, 1024) and [1024, 17408), position 512
// belongs to the second and 17408 gives null. An empty list makes hi -1 and skips the loop.
BuilderExtent *BuiltStream::Find(int64_t at)
{
    SearchExtent key(at);
    int64_t lo = 0, hi = (int64_t)extents.size() - 1;
    while (hi >= lo) {
        int64_t mid = (lo + hi) / 2;
        BuilderExtent *x = extents[mid];
        if (key.diskOffset >= x->diskOffset + x->length)
            lo = mid + 1;
        else if (key.diskOffset >= x->diskOffset)
            return x;
        else
            hi = mid - 1;
    }
    return nullptr;
}

BuilderExtent *BuiltStream::FindNext(int64_t at)
{
    // Past this check the last extent ends after the position, so the search below has an extent
    // to return. ReadLoop calls this only after Find has failed, so the position lies in a gap and
    // the result starts beyond it.
    if (extents.empty() || at >= extents.back()->diskOffset + extents.back()->length) {
        BB_TRACE(1, "Extents count is zero or the last extent is less than the input position, exiting "
                    "FindNext routine.\n");
        return nullptr;
    }
    if (extents.size() == 1) return extents[0];
    size_t lo = 0, hi = extents.size() - 1;
    // Finds the lowest start not below the position. With starts 0, 512, 1024 and 2097152 and
    // position 17408, lo moves to 2, then to 3, and the extent at 2097152 is returned.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (extents[mid]->diskOffset < at)
            lo = mid + 1;
        else if (extents[mid]->diskOffset == at)
            return extents[mid];
        else
            hi = mid;
    }
    return extents[lo];
}

int32_t BuiltStream::ReadLoop(uint8_t *buffer, int32_t offset, int32_t count)
{
    int32_t total = 0;
    // Each pass serves one piece, from a single extent or a single gap, so a request may span
    // several extents and an extent may return less than asked. The length test makes the last
    // read of the image short.
    while (total < count && position < length) {
        BB_TRACE(5, "BuiltStream loop_start current stream position at %s.\n", kp_int64str(position));
        // The open extent is kept between calls, so sequential reads inside it need no search.
        // SetPosition and Seek leave it alone; a jump out of its range is noticed here.
        bool inside =
            current && current->diskOffset <= position && position < current->diskOffset + current->length;
        if (!inside && current) {
            BB_TRACE(5, "current builder extent out of scope, moving to next\n");
            current->Close();
            current = nullptr;
        }
        if (!inside) {
            BB_TRACE(5, "Finding next extent at designated position\n");
            if (BuilderExtent *hit = Find(position)) {
                BB_TRACE(5, "Found extent pos = %s, len = %s\n", kp_int64str(hit->diskOffset),
                         kp_int64str(hit->length));
                hit->Open();
                // Set only after Open returns, so an extent whose Open threw is never taken for
                // the open one.
                current = hit;
            }
        }
        int32_t n;
        if (current) {
            BB_TRACE(5, "BuiltStream: Reading from BuilderExtent extent %p at pos %d, len %d\n",
                     (void *)current, offset + total, count - total);
            n = current->Read(position, buffer, offset + total, count - total);
        } else {
            BB_TRACE(3, "No known extent, using ZeroStream\n");
            zeroStream->SetPosition(position);
            int64_t want = count - total;
            if (BuilderExtent *next = FindNext(position)) {
                BB_TRACE(3, "ZeroStream: Next valid extent pos = %s, len = %s\n",
                         kp_int64str(next->diskOffset), kp_int64str(next->length));
                // Zeros must stop where the next extent begins, or they would hide its first
                // bytes. From 17408 with the next extent at 2097152, at most 2079744 zeros are
                // served.
                want = std::min<int64_t>(want, next->diskOffset - position);
            } else {
                BB_TRACE(3, "ZeroStream: ext null filling zero's.\n");
            }
            n = want > 0 ? zeroStream->Read(buffer, offset + total, (int32_t)want) : 0;
        }
        // A piece that yields nothing where it should would leave the loop spinning in place.
        if (n <= 0) {
            BB_TRACE(1, "BuiltStream no bytes produced at pos %s.\n", kp_int64str(position));
            throw std::runtime_error("BuiltStream read made no progress");
        }
        // The position moves piece by piece. When a later piece throws, it stays after the last
        // complete one, although the caller gets no count.
        position += n;
        total += n;
        BB_TRACE(5, "BuiltStream loop_end: bytesRead = %d\n", n);
    }
    return total;
}

int32_t BuiltStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    // The end of the image is an error here, not a zero return, so callers must stop by GetLength.
    if (position >= length) {
        BB_TRACE(1, "BuiltStream reading beyond the length %s\n", kp_int64str(length));
        throw std::runtime_error("BuiltStream reading beyond the length");
    }
    BB_TRACE(5, "BuiltStream read request total bytes to read = %d\n", count);
    int32_t total;
    try {
        total = ReadLoop(buffer, offset, count);
    } catch (const std::exception &e) {
        if (current)
            BB_TRACE(1, "BuiltStream exception occured at pos %s len %s.\n", kp_int64str(current->diskOffset),
                     kp_int64str(current->length));
        else
            BB_TRACE(1, "BuiltStream exception occured.\n");
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
    BB_TRACE(5, "BuiltStream stream pos %s, totalBytesRead = %d\n", kp_int64str(position), total);
    return total;
}

int64_t BuiltStream::Seek(int64_t offset, int32_t origin)
{
    position = origin == 1 ? position + offset : origin == 2 ? length + offset : offset;
    return position;
}

int32_t BuiltStream::Write(const uint8_t *, int32_t, int32_t)
{
    throw std::runtime_error("Operation Notsupported");
}

std::vector<DiskExtent> BuiltStream::GetAllocatedExtents()
{
    std::vector<DiskExtent> out;
    for (BuilderExtent *x : extents) {
        BB_TRACE(5, "builder extent start = %s, extent length = %s\n", kp_int64str(x->diskOffset),
                 kp_int64str(x->length));
        for (const DiskExtent &r : x->GetAllocatedRanges())
            out.push_back(r);
    }
    return out;
}

std::vector<DiskExtent> &BuiltStream::GetExtentList()
{
    // A flag is used because an empty list is a valid result, which would otherwise be gathered
    // again on each call. Callers share the returned reference, so their changes to the list
    // persist.
    if (!cached) {
        extentListCache = GetAllocatedExtents();
        cached = true;
    }
    return extentListCache;
}
