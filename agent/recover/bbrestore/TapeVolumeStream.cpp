// The volume of a save-set image read through the record stream and the image's table.
#include "agent/recover/bbrestore/TapeVolumeStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_funcname.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string.h>

namespace
{

constexpr uint64_t BLOCK = VHDX_BLOCK_SIZE; // the images' payload block
constexpr uint64_t CHUNK_RATIO = 2048;      // payload entries per sector bitmap entry

} // namespace

TapeVolumeStream::TapeVolumeStream(XdrMmdStream *source, const uint64_t *bat, uint64_t batCount,
                                   int64_t volumeOffset)
    : source(source), bat(bat), batCount(batCount), volumeOffset(volumeOffset)
{
}

uint64_t TapeVolumeStream::ImageOffset(int64_t p) const
{
    uint64_t q = uint64_t(p + volumeOffset);
    uint64_t block = q / BLOCK;
    uint64_t index = block + block / CHUNK_RATIO;
    if (index >= batCount) throw std::runtime_error("TapeVolumeStream: position past the _bat_buf\n");
    uint64_t entry = bat[index];
    return entry == 0 ? 0 : (entry & ~uint64_t(0xFFFFF)) + q % BLOCK;
}

void TapeVolumeStream::Close()
{
    throw std::runtime_error("Close Method is not supported in TapeVolumeStream\n");
}

void TapeVolumeStream::Flush()
{
    throw std::runtime_error("Flush Method is not supported in TapeVolumeStream\n");
}

int32_t TapeVolumeStream::Read(uint8_t *buffer, int32_t offset, int32_t count)
{
    if (bat == nullptr) throw std::runtime_error("TapeVolumeStream: _bat_buf invalid\n");
    try {
        if (position < 0 || count < 0) throw std::runtime_error("TapeVolumeStream: invalid read\n");
        int32_t done = 0;
        while (done < count) {
            // One image offset serves the bytes up to the end of their image block only.
            uint64_t q = uint64_t(position + volumeOffset);
            int32_t piece = int32_t(std::min<uint64_t>(uint64_t(count - done), BLOCK - q % BLOCK));
            uint64_t at = ImageOffset(position);
            if (at == 0) {
                memset(buffer + offset + done, 0, size_t(piece));
            } else {
                source->SeekRecords(int64_t(at), piece);
                source->Read(buffer, offset + done, piece);
            }
            Seek(piece, 1);
            done += piece;
        }
        return count;
    } catch (const std::exception &e) {
        BB_TRACE(3, "%s failed, %s\n", KP_FUNC, e.what());
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
}

int64_t TapeVolumeStream::Seek(int64_t offset, int32_t origin)
{
    if (origin != 1) throw std::runtime_error("TapeVolumeStream:Seek from otherthan begin is not supported");
    if (position + offset < 0)
        throw std::runtime_error("VolumeStream failure, Attempt to move before beginning of disk");
    position += offset;
    return position;
}

int32_t TapeVolumeStream::Write(const uint8_t *, int32_t, int32_t)
{
    throw std::runtime_error("TapeVolumeStream: Write() method not supported\n");
}

std::vector<DiskExtent> TapeVolumeStream::GetAllocatedExtents()
{
    if (extents.empty()) extents.push_back(DiskExtent(0, uint64_t(GetLength()), 0, 0));
    return extents;
}
