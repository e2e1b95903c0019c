// Extent maps built from block masks, and their dump.
#include "quillet/cycles/extentmask.h"

#include "quillet/base/fileref.h"

namespace {

// The diagnostic's sizes are 32-bit products, widened afterwards.
int64_t blocks(int s, int32_t blocksize)
{
    return (int64_t)(int32_t)((int64_t)s * blocksize);
}

} // namespace

dataextents extents_from_mask(uint64_t mask, int32_t blocksize)
{
    dataextents map;
    map.set_filesize(blocks(64, blocksize));
    int i = 0;
    while (i < 64) {
        if (((mask >> i) & 1) == 0) {
            i++;
            continue;
        }
        int start = i;
        while (i < 64 && ((mask >> i) & 1) != 0)
            i++;
        map.enter(blocks(start, blocksize), blocks(i - start, blocksize));
    }
    return map;
}

void dump_extents(const dataextents &map)
{
    fileref scratch;
    scratch.create_filelist(0, true);
    map.image(scratch);
}
