// Fuzz target of the VHDX file reader: an image from outside (carried in
// the compact form of vdfimage.h) is opened as the merge stream and the
// target server open it, and every lookup over its virtual disk must name
// a place inside the file or "not present".
#include "agent/backup/vhdx/VdfHandle.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/vdfimage.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *stream = new vdffuzz::SparseFileStream(data, size);
    VdfHandle *h = OpenVdf(stream, L"fuzz.vhdx");
    if (h == nullptr) {
        delete stream;
        return 0;
    }
    kpfuzz::check(h->blockSize >= (1u << 20) && (h->blockSize & (h->blockSize - 1)) == 0,
                  "block size in range");
    kpfuzz::check(h->chunkRatio != 0, "chunk ratio not zero");
    kpfuzz::check(h->bat.size() * 8 <= h->fileLength, "table inside the file");
    // At most 4096 probes spread over the virtual disk and just past it.
    uint64_t step = h->virtualDiskSize / 4096 + 1;
    for (uint64_t v = 0; v < h->virtualDiskSize + 2 * uint64_t(h->blockSize); v += step) {
        uint64_t at = VirtualToFileOffset(h, v);
        kpfuzz::check(at == 0 || (at >= (1u << 20) && at < h->fileLength + h->blockSize),
                      "block inside the file");
        uint64_t bit = SectorBitmapByteOffset(h, v);
        kpfuzz::check(bit == 0 || bit >= (1u << 20), "bitmap beyond the front");
        uint32_t state = 0;
        GetPayloadEntry(h, v / h->blockSize, &state);
        kpfuzz::check(state < 8, "state of three bits");
    }
    CloseVdf(h);
    return 0;
}
