// Fuzz target of the recover program's merge of VHDX save sets: one to
// three images from outside (each in the compact form of vdfimage.h) are
// loaded as a chain, the full backup first, and the merged data region is
// read slot by slot as a volume restore reads it. A refused chain or a
// failed read is an answer; reading outside a table or a buffer is not, and
// a loaded chain must hold a table that covers the disk for every save set.
#include "agent/recover/bbrestore/VhdxSaveSetMerge.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/vdfimage.h"

#include <exception>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace
{

constexpr uint64_t READ_BUDGET = uint64_t(16) << 20; // bytes of the data region read per input

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    size_t count = size_t(in.byte() % 3) + 1;
    std::vector<std::unique_ptr<vdffuzz::SparseFileStream>> files;
    for (size_t i = 0; i < count && in.left() > 0; i++) {
        size_t n = std::min<size_t>(in.u32(), in.left());
        const uint8_t *at = data + (size - in.left());
        files.emplace_back(new vdffuzz::SparseFileStream(at, n));
        for (size_t k = 0; k < n; k++)
            in.byte();
    }
    std::vector<Stream *> streams;
    for (auto &f : files)
        streams.push_back(f.get());
    SaveSetChain chain;
    try {
        ReadSaveSetChain(streams, chain);
    } catch (const std::exception &) {
        kpfuzz::check(chain.bats.empty(), "a refused chain leaves nothing loaded");
        return 0;
    }
    kpfuzz::check(chain.bats.size() == streams.size(), "one table per save set");
    uint64_t blocks = (chain.virtualDiskSize + chain.blockSize - 1) / chain.blockSize;
    for (const std::vector<uint64_t> &bat : chain.bats)
        kpfuzz::check(bat.size() >= blocks, "every table covers the disk");
    std::unique_ptr<BuiltStream> image;
    VHDxMergeDynamicDiskBuilder builder(chain);
    try {
        image.reset(builder.BuildMergedStream());
    } catch (const std::exception &) {
        return 0;
    }
    kpfuzz::check(image->GetLength() == builder.DataStart() + int64_t(builder.BlockList().size()) * (2 << 20),
                  "one slot per present block");
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t budget = READ_BUDGET;
    for (int64_t at = builder.DataStart(); at < image->GetLength() && budget > 0; at += 2 << 20) {
        try {
            image->SetPosition(at);
            for (int half = 0; half < 2; half++) {
                int32_t n = image->Read(buffer.data(), 0, int32_t(buffer.size()));
                kpfuzz::check(n == int32_t(buffer.size()), "whole pieces of a block");
                budget -= std::min<uint64_t>(budget, uint64_t(n));
            }
        } catch (const std::exception &) {
        }
    }
    return 0;
}
