// Fuzz target of the destructive restore's extent computations: an image's
// block allocation table from outside (little-endian 64-bit entries, as
// the restore reads it from the recover stream) becomes the volume's used
// extents, and one to three such tables, as the members of a merged chain,
// become the target's extents and the merged image position they start at.
// A refusal is an answer; reading outside a table is not, nor an extent
// outside the volume, out of order or longer than a block.
//
// Input: start block (u32), volume length (u64), virtual disk size (u64),
// table count (byte), then the tables' bytes, split evenly.
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "fuzz/fuzzinput.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t BLOCK = 2 << 20;
constexpr uint64_t DATA_START = 5 << 20;

void check_extents(const std::vector<DiskExtent> &out, int64_t length)
{
    uint64_t end = 0;
    for (const DiskExtent &e : out) {
        kpfuzz::check(e.offset >= end, "extents ascend without overlapping");
        kpfuzz::check(e.length > 0 && e.length <= BLOCK, "an extent holds at most one block");
        kpfuzz::check(e.offset + e.length <= uint64_t(length), "every extent lies inside the volume");
        end = e.offset + e.length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int64_t start = int64_t(in.u32() % 8192) * int64_t(BLOCK);
    int64_t length = int64_t(in.u64() % (uint64_t(64) << 30)); // at most 32768 blocks are walked
    uint64_t virtualSize = in.u64() % (uint64_t(1) << 42);
    size_t count = size_t(in.byte() % 3) + 1;
    std::string rest = in.rest();
    std::vector<std::vector<uint64_t>> tables(count);
    size_t each = rest.size() / count / 8;
    for (size_t t = 0; t < count; t++)
        for (size_t i = 0; i < each; i++)
            tables[t].push_back(VhdxGet64(reinterpret_cast<const uint8_t *>(rest.data()), (t * each + i) * 8));

    std::vector<DiskExtent> used = {{1, 1}};
    if (getVolumeUsedBlocksFromBat(tables[0].data(), tables[0].size(), start, length, used) == 1) {
        used.erase(used.begin());
        check_extents(used, length);
    } else {
        kpfuzz::check(used.size() == 1, "a refusal leaves the list as it was");
    }

    // The merged layout walks every block of the disk: keep it to what a table of this input can name.
    if (virtualSize / BLOCK > 8 * each + 64) virtualSize = (8 * each + 64) * BLOCK;
    std::vector<const std::vector<uint64_t> *> members;
    for (const std::vector<uint64_t> &t : tables)
        members.push_back(&t);
    std::vector<DiskExtent> out;
    int64_t from = map_merged_blocks_to_volume(members, 2048, out, int64_t(DATA_START), virtualSize,
                                               uint32_t(BLOCK), start, length);
    if (from < 0) {
        kpfuzz::check(out.empty(), "nothing to write without a start");
        return 0;
    }
    kpfuzz::check(!out.empty(), "a start has something to write");
    kpfuzz::check(from >= int64_t(DATA_START) && (from - int64_t(DATA_START)) % int64_t(BLOCK) == 0,
                  "the start is a slot");
    check_extents(out, length);
    return 0;
}
