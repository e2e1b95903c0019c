// The chain loader, the merged image's layout and its data extent.
#include "agent/recover/bbrestore/VhdxSaveSetMerge.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/vhdx/VHDxBATTable.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/recover/bbrestore/GetMetaData.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string.h>
#include <string>

const uint32_t recoverSectorSize = 512;
std::vector<std::unique_ptr<DfaFsysStream>> chainStreams;

namespace
{

constexpr uint64_t WINDOW = 64 * 1024;             // header, region table, metadata table and item reads
constexpr uint64_t BAT_PIECE = 512 * 1024;         // bytes of one BAT read
constexpr uint64_t METADATA_LENGTH = 2 * VHDX_MIB; // the merged image's metadata region
constexpr uint64_t VIRTUAL_SIZE_MAX = uint64_t(64) << 40;
constexpr uint64_t OFFSET_MASK = ~uint64_t(0xFFFFF);
constexpr uint32_t ENTRY_MAX = 2047; // region and metadata table entries the format allows

const char *const BAD_HEADER = "ERROR: Found invalid VHDx header.";
const char *const BAD_IMAGE = "ERROR: Found invalid VHDx file identifier.";
const char *const BAD_REGIONS = "ERROR: Found invalid VHDx region table.";
const char *const BAD_METADATA = "ERROR: Found invalid VHDx metadata.";
const char *const BAD_BAT = "ERROR: Found invalid VHDx block allocation table.";

// The handles the chain's streams go through; they live as long as the streams.
std::deque<fsys_handle> chainHandles;

// Reads count bytes at offset of stream, which must lie inside its length bytes.
void read_at(Stream *stream, uint64_t length, uint64_t offset, uint8_t *buffer, uint64_t count,
             const char *why)
{
    VdfReadExact(stream, length, offset, buffer, count, BAT_PIECE, why);
}

struct Region {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Region table 1: its signature and checksum, its BAT and metadata entries by GUID, each inside the file.
void read_regions(Stream *stream, uint64_t length, Region &bat, Region &metadata)
{
    std::vector<uint8_t> table(WINDOW);
    read_at(stream, length, VHDX_REGION_TABLE_OFFSET, table.data(), WINDOW, BAD_REGIONS);
    uint32_t stored = VhdxGet32(table.data(), 4);
    VhdxPut32(table.data(), 4, 0);
    uint32_t count = VhdxGet32(table.data(), 8);
    if (memcmp(table.data(), "regi", 4) != 0 || stored != Crc32c(table.data(), WINDOW) || count > ENTRY_MAX)
        throw std::runtime_error(BAD_REGIONS);
    bool haveBat = false, haveMetadata = false;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = table.data() + 16 + 32 * size_t(i);
        Region r{VhdxGet64(entry, 16), VhdxGet32(entry, 24)};
        bool isBat = VdfGuidIs(entry, VHDX_BAT_REGION_GUID),
             isMetadata = VdfGuidIs(entry, VHDX_METADATA_REGION_GUID);
        if (!isBat && !isMetadata) continue;
        // Regions lie on whole MiB past the header section, inside the file.
        if ((isBat ? haveBat : haveMetadata) || r.offset < VHDX_MIB || r.offset % VHDX_MIB != 0 ||
            r.length == 0 || r.offset > length || r.length > length - r.offset)
            throw std::runtime_error(BAD_REGIONS);
        (isBat ? bat : metadata) = r;
        (isBat ? haveBat : haveMetadata) = true;
    }
    if (!haveBat || !haveMetadata || metadata.length < WINDOW) throw std::runtime_error(BAD_REGIONS);
}

// The metadata table and the items the recover program takes, through the metadata reader.
void read_metadata(Stream *stream, uint64_t length, const Region &region, uint64_t &virtualDiskSize,
                   uint32_t &blockSize)
{
    std::vector<uint8_t> table(WINDOW);
    read_at(stream, length, region.offset, table.data(), WINDOW, BAD_METADATA);
    uint16_t count = VhdxGet16(table.data(), 10);
    if (memcmp(table.data(), "metadata", 8) != 0 || count == 0 || count > ENTRY_MAX)
        throw std::runtime_error(BAD_METADATA);
    std::vector<VhdxMetadataEntry> entries(count);
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *at = table.data() + 32 + 32 * size_t(i);
        memcpy(&entries[i].itemGuid, at, sizeof(Guid));
        entries[i].offset = VhdxGet32(at, 16);
        entries[i].length = VhdxGet32(at, 20);
        // An item lies past the table and inside its region.
        if (entries[i].length != 0 &&
            (entries[i].offset < WINDOW || uint64_t(entries[i].offset) + entries[i].length > region.length))
            throw std::runtime_error(BAD_METADATA);
    }
    uint64_t start = entries[0].offset;
    if (start < WINDOW || start >= region.length) throw std::runtime_error(BAD_METADATA);
    std::vector<uint8_t> window(std::min(WINDOW, region.length - start));
    read_at(stream, length, region.offset + start, window.data(), window.size(), BAD_METADATA);
    uint32_t hasParent = 0;
    GetMetaData reader;
    for (const VhdxMetadataEntry &e : entries)
        reader.did(window.data(), window.size(), start, e.offset, e, &virtualDiskSize, &blockSize,
                   &hasParent);
}

// Payload entries plus sector bitmap entries a disk of blocks payload blocks needs.
uint64_t entry_count(uint64_t blocks, uint64_t chunkRatio)
{
    return blocks == 0 ? 0 : blocks + (blocks - 1) / chunkRatio;
}

} // namespace

void ReadSaveSetChain(const std::vector<Stream *> &streams, SaveSetChain &chain)
{
    SaveSetChain loaded;
    for (size_t i = 0; i < streams.size(); i++) {
        Stream *stream = streams[i];
        int64_t size = stream->GetLength();
        uint64_t length = size > 0 ? uint64_t(size) : 0;
        uint8_t identifier[8];
        read_at(stream, length, 0, identifier, sizeof identifier, BAD_IMAGE);
        if (memcmp(identifier, "vhdxfile", 8) != 0) throw std::runtime_error(BAD_IMAGE);

        std::vector<uint8_t> buffer(WINDOW);
        read_at(stream, length, VHDX_SECTION_SIZE, buffer.data(), WINDOW, BAD_HEADER);
        VhdxHeader header = VhdxHeader::Parse(buffer.data(), 0);
        if (memcmp(buffer.data(), "head", 4) != 0 || !header.IsChecksumValid())
            throw std::runtime_error(BAD_HEADER);

        Region bat, metadata;
        read_regions(stream, length, bat, metadata);
        uint64_t virtualDiskSize = 0;
        uint32_t blockSize = 0;
        read_metadata(stream, length, metadata, virtualDiskSize, blockSize);
        // The merge lays out 2 MiB slots of 512-byte sectors; every table of the chain is read by
        // the full backup's geometry, so a save set of another one would be misread.
        if (blockSize != VHDX_BLOCK_SIZE || virtualDiskSize == 0 || virtualDiskSize > VIRTUAL_SIZE_MAX)
            throw std::runtime_error(BAD_METADATA);
        if (i == 0) {
            loaded.blockSize = blockSize;
            loaded.virtualDiskSize = virtualDiskSize;
            loaded.chunkRatio = recoverSectorSize * uint32_t((8 * VHDX_MIB) / blockSize);
        } else if (blockSize != loaded.blockSize || virtualDiskSize != loaded.virtualDiskSize) {
            throw std::runtime_error(BAD_METADATA);
        }
        uint64_t blocks = (loaded.virtualDiskSize + loaded.blockSize - 1) / loaded.blockSize;
        if (bat.length / 8 < entry_count(blocks, loaded.chunkRatio)) throw std::runtime_error(BAD_BAT);

        std::vector<uint8_t> bytes(bat.length);
        read_at(stream, length, bat.offset, bytes.data(), bytes.size(), BAD_BAT);
        std::vector<uint64_t> entries(bat.length / 8);
        for (size_t k = 0; k < entries.size(); k++)
            entries[k] = VhdxGet64(bytes.data(), 8 * k);
        loaded.bats.push_back(std::move(entries));
        loaded.streams.push_back(stream);
        loaded.fileLengths.push_back(length);
    }
    if (loaded.streams.empty()) throw std::runtime_error("ERROR: No VHDx save set to merge.");
    for (size_t i = 0; i < loaded.streams.size(); i++) {
        chain.bats.push_back(std::move(loaded.bats[i]));
        chain.streams.push_back(loaded.streams[i]);
        chain.fileLengths.push_back(loaded.fileLengths[i]);
    }
    chain.blockSize = loaded.blockSize;
    chain.virtualDiskSize = loaded.virtualDiskSize;
    chain.chunkRatio = loaded.blockSize == 0 ? 0 : loaded.chunkRatio;
}

bool LoadSaveSetChain(const int64_t *descriptors, int count, const drfile_info_t *target, SaveSetChain &chain)
{
    if (target == nullptr) {
        BB_TRACE(1, "BBB merge: xdr.public not valid");
        return false;
    }
    BB_TRACE(1, "BBB merge: xdr.public valid");
    fsys_handle handle;
    if (target->use_zq) {
        handle = {DEV_TYPE_ZQ, target->zq};
    } else if (target->use_nm) {
        handle = {DEV_TYPE_NM, target->nm};
    } else {
        handle = {DEV_TYPE_AFTD, target->aftd};
    }
    size_t handlesBefore = chainHandles.size();
    std::vector<std::unique_ptr<DfaFsysStream>> made;
    try {
        if (descriptors == nullptr && count > 0)
            throw std::runtime_error("ERROR: No VHDx save set to merge.");
        if (handle.info == nullptr)
            throw std::runtime_error("ERROR: The recover stream names no data target.");
        chainHandles.push_back(handle);
        std::vector<Stream *> streams;
        for (int i = 0; i < count; i++) {
            made.emplace_back(new DfaFsysStream(&chainHandles.back(), descriptors[i], 0));
            made.back()->SetLength(made.back()->GetFileSize());
            made.back()->SetPosition(int64_t(VHDX_SECTION_SIZE));
            streams.push_back(made.back().get());
        }
        ReadSaveSetChain(streams, chain);
    } catch (const std::exception &e) {
        BB_TRACE(1, "do_bbb_ssc failure. Exception messsage %s\n", e.what());
        chainHandles.resize(handlesBefore);
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
    for (auto &s : made)
        chainStreams.push_back(std::move(s));
    return true;
}

VHDxMergeDynamicDiskBuilder::VHDxMergeDynamicDiskBuilder(
    const std::vector<const std::vector<uint64_t> *> &bats, const std::vector<Stream *> &streams,
    uint32_t blockSize, int64_t virtualDiskSize, int32_t chunkRatio)
    : blockSize(blockSize), virtualDiskSize(virtualDiskSize), chunkRatio(chunkRatio), bats(bats),
      streams(streams)
{
}

VHDxMergeDynamicDiskBuilder::VHDxMergeDynamicDiskBuilder(const SaveSetChain &chain)
    : blockSize(chain.blockSize), virtualDiskSize(int64_t(chain.virtualDiskSize)),
      chunkRatio(int32_t(chain.chunkRatio)), streams(chain.streams)
{
    for (const std::vector<uint64_t> &b : chain.bats)
        bats.push_back(&b);
}

void VHDxMergeDynamicDiskBuilder::CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents)
{
    if (blockSize != VHDX_BLOCK_SIZE ||
        chunkRatio != int32_t(recoverSectorSize * ((8 * VHDX_MIB) / blockSize)) || virtualDiskSize <= 0 ||
        uint64_t(virtualDiskSize) > VIRTUAL_SIZE_MAX || bats.empty() || bats.size() != streams.size())
        throw std::runtime_error("Merge of VHDx BBB save sets: unsupported geometry.");
    uint64_t n = (uint64_t(virtualDiskSize) + blockSize - 1) / blockSize;
    uint64_t count = entry_count(n, uint64_t(chunkRatio));
    uint64_t batLength = VHDxBATTable::LengthFor(count);
    dataStart = int64_t(2 * VHDX_MIB + batLength + METADATA_LENGTH);
    blockList.clear();
    uint64_t dataLength = 0, bitmaps = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (i % (uint64_t(chunkRatio) + 1) == uint64_t(chunkRatio)) {
            bitmaps++;
            continue;
        }
        bool present = false;
        for (const std::vector<uint64_t> *bat : bats)
            if (i < bat->size() && (*bat)[i] != 0) {
                present = true;
                break;
            }
        if (!present) continue;
        blockList.push_back(uint32_t(i - bitmaps));
        dataLength += blockSize;
    }
    extents.push_back(new VhdxMergeDataBlockExtent(dataStart, int64_t(dataLength), bats, streams, blockList,
                                                   blockSize, uint32_t(chunkRatio)));
    length = dataStart + int64_t(2 * VHDX_MIB * blockList.size());
}

BuiltStream *VHDxMergeDynamicDiskBuilder::BuildMergedStream()
{
    std::vector<BuilderExtent *> extents;
    try {
        int64_t length = 0;
        CreateExtents(length, extents);
        BuiltStream *built = new BuiltStream(length, extents);
        BB_TRACE(5, "StreamBuilder build the final stream success, builder extents count = %d\n",
                 int(extents.size()));
        return built;
    } catch (const std::exception &e) {
        BB_TRACE(0, "StreamBuilder unable to build the stream, exception msg %s.\n", e.what());
        for (BuilderExtent *x : extents)
            delete x;
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
}

VhdxMergeDataBlockExtent::VhdxMergeDataBlockExtent(int64_t diskOffset, int64_t length,
                                                   const std::vector<const std::vector<uint64_t> *> &bats,
                                                   const std::vector<Stream *> &streams,
                                                   const std::vector<uint32_t> &blockList, uint32_t blockSize,
                                                   uint32_t chunkRatio)
    : BuilderExtent(diskOffset, length), bats(bats), streams(streams), blockList(blockList),
      blockSize(blockSize), chunkRatio(chunkRatio), bitmapBuffer(VHDX_MIB)
{
}

uint64_t VhdxMergeDataBlockExtent::Entry(size_t source, uint64_t index) const
{
    const std::vector<uint64_t> &bat = *bats[source];
    return index < bat.size() ? bat[index] : 0;
}

void VhdxMergeDataBlockExtent::ReadFully(int32_t source, uint64_t offset, uint8_t *buffer, uint64_t count)
{
    Stream *stream = streams[size_t(source)];
    int64_t size = stream->GetLength();
    if (size < 0 || offset > uint64_t(size) || count > uint64_t(size) - offset)
        throw std::runtime_error("Merge of VHDx BBB save sets: data past the end of a save set.");
    stream->SetPosition(int64_t(offset));
    uint64_t done = 0;
    while (done < count) {
        int32_t n = stream->Read(buffer, int32_t(done), int32_t(count - done));
        if (n <= 0) throw std::runtime_error("Merge of VHDx BBB save sets: incomplete read.");
        done += uint64_t(n);
    }
}

void VhdxMergeDataBlockExtent::Resolve()
{
    uint64_t b = blockList[size_t(currentSlot)];
    uint64_t k = b % chunkRatio;
    sectorTable.clear();
    for (uint64_t o = 0; o < blockSize; o += recoverSectorSize)
        sectorTable.push_back({o, recoverSectorSize, 0, 0});
    // A later save set overrides what an earlier one set, sector by sector.
    for (size_t i = 1; i < bats.size(); i++) {
        uint64_t e = Entry(i, chunkRatio + (b / chunkRatio) * (uint64_t(chunkRatio) + 1)) & OFFSET_MASK;
        if (e == 0) continue;
        ReadFully(int32_t(i), e + k * recoverSectorSize, bitmapBuffer.data(), recoverSectorSize);
        std::vector<DiskExtent> marked;
        BitmapToExtents(bitmapBuffer.data(), recoverSectorSize, recoverSectorSize, marked);
        for (const DiskExtent &m : marked)
            for (uint64_t s = m.offset / recoverSectorSize; s < (m.offset + m.length) / recoverSectorSize;
                 s++)
                if (s < sectorTable.size()) sectorTable[s].source = int32_t(i);
    }
    for (const MergeRun &r : sectorTable) {
        if (!currentRuns.empty() && currentRuns.back().offset + currentRuns.back().length == r.offset &&
            currentRuns.back().source == r.source)
            currentRuns.back().length += r.length;
        else
            currentRuns.push_back(r);
    }
    for (MergeRun &r : currentRuns) {
        uint64_t u = Entry(size_t(r.source), b + b / chunkRatio);
        if (u != 0 && u >= VHDX_MIB)
            r.offset += u & OFFSET_MASK;
        else
            r.source = -1;
    }
    sectorTable.clear();
    resolvedRuns = currentRuns;
}

void VhdxMergeDataBlockExtent::Open()
{
    currentRuns.clear();
    runIndex = 0;
    delivered = 0;
    if (size_t(currentSlot) >= blockList.size()) return;
    try {
        Resolve();
    } catch (const std::exception &e) {
        BB_TRACE(1, "%s failed, %s\n", KP_FUNC, e.what());
        currentRuns.clear();
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
}

bool VhdxMergeDataBlockExtent::Skip(uint64_t n)
{
    while (n > 0) {
        if (size_t(runIndex) >= currentRuns.size()) return false;
        MergeRun &r = currentRuns[size_t(runIndex)];
        uint64_t step = std::min(r.length, n);
        r.offset += step;
        r.length -= step;
        n -= step;
        delivered += step;
        if (r.length == 0) runIndex++;
    }
    return true;
}

int32_t VhdxMergeDataBlockExtent::Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count)
{
    if (position < diskOffset || count < 0)
        throw ReportedFailure("The merged block read lies before its extent.");
    uint64_t into = uint64_t(position - diskOffset);
    int64_t slot = int64_t(into / blockSize);
    uint64_t inBlock = into % blockSize;
    if (size_t(slot) >= blockList.size())
        throw ReportedFailure("The merged block read lies beyond its blocks.");
    // A read elsewhere than where the last one stopped resolves its block afresh.
    if (slot != currentSlot || inBlock != delivered) {
        currentSlot = int32_t(slot);
        Open();
        if (!Skip(inBlock))
            throw ReportedFailure("The merged block cannot be skipped to the read's position.");
    }
    uint64_t done = 0;
    try {
        while (done < uint64_t(count)) {
            if (size_t(runIndex) >= currentRuns.size()) {
                msg_print(115886, 5000, MSG_DEST_STDERR, "Unable to merge VHDx payload block %u completely.",
                          STX_KIND_UINT, std::to_string(blockList[size_t(currentSlot)]).c_str());
                throw std::runtime_error("Merge of VHDx BBB save sets incomplete.");
            }
            MergeRun &r = currentRuns[size_t(runIndex)];
            uint64_t n = std::min(r.length, uint64_t(count) - done);
            if (r.source < 0)
                memset(buffer + offset + done, 0, n);
            else
                ReadFully(r.source, r.offset, buffer + offset + done, n);
            r.offset += n;
            r.length -= n;
            done += n;
            delivered += n;
            if (r.length == 0) runIndex++;
        }
    } catch (const std::runtime_error &e) {
        if (strcmp(e.what(), "Merge of VHDx BBB save sets incomplete.") == 0) throw;
        BB_TRACE(1, "%s failed, %s\n", KP_FUNC, e.what());
        throw ReportedFailure(ReportedFailure::textOf(e));
    } catch (const std::exception &e) {
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
    return count;
}
