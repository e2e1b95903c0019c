// Fuzz target of the merge stream: an image from outside (in the compact
// form of vdfimage.h) is read as a chain of its own and as base and
// increment of a chain of two, as the target server reads a backup chain;
// every read stays inside one chunk, and a source that ends early fails
// the read instead of handing back stale bytes.
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/vdfimage.h"

#include <exception>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace
{

constexpr uint64_t READ_BUDGET = uint64_t(16) << 20; // bytes read per chain at most

void read_chain(VdfHandle *h, size_t images)
{
    std::vector<const std::vector<uint64_t> *> bats(images, &h->bat);
    std::vector<Stream *> streams(images, h->stream);
    std::vector<const VdfHandle *> handles(images, h);
    MergeGeometry g{h->virtualDiskSize, h->blockSize, h->chunkRatio, h->logicalSectorSize};
    std::unique_ptr<VhdxMergeStream> m;
    try {
        m.reset(new VhdxMergeStream(bats, streams, handles, g, 0, 1));
    } catch (const std::exception &) {
        return;
    }
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t budget = READ_BUDGET;
    for (const DiskExtent &e : m->GetAllocatedExtents()) {
        kpfuzz::check(e.length % h->blockSize == 0, "whole blocks allocated");
        for (uint64_t p = e.offset; p < e.offset + e.length && budget > 0; p += m->ChunkSize()) {
            try {
                m->SetPosition(int64_t(p));
                int32_t n = m->Read(buffer.data(), 0, int32_t(buffer.size()));
                kpfuzz::check(n >= 0 && uint64_t(n) <= m->ChunkSize(), "a read inside one chunk");
                kpfuzz::check(uint64_t(n) <= m->GetLength() - std::min<uint64_t>(p, m->GetLength()),
                              "nothing past the disk");
                budget -= std::min<uint64_t>(budget, uint64_t(n) + 1);
                m->PositionForSynthesis(p, true);
            } catch (const std::exception &) {
                return;
            }
        }
    }
    m->GetSectorBitmap(buffer.data(), uint32_t(buffer.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *stream = new vdffuzz::SparseFileStream(data, size);
    VdfHandle *h = OpenVdf(stream, L"fuzz.vhdx");
    if (h == nullptr) {
        delete stream;
        return 0;
    }
    read_chain(h, 1);
    read_chain(h, 2);
    CloseVdf(h);
    return 0;
}
