// Fuzz target of the image restore of a full block-based backup from the
// recover stream: the image parameters of the save set's attributes, the
// save set's stored segments and its bytes (an image in the compact form of
// vdfimage.h) are all from outside. The allocation table is read through the
// record stream, the volume's used blocks taken from it and written through
// the volume stream onto a target file. A refused restore is an answer;
// writing past the volume is not, and a restore that succeeded alone must
// hold, at every volume offset, the byte its table places there.
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agent/recover/bbrestore/XdrMmdStream.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/vdfimage.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint64_t BLOCK = 2 << 20;                // the images' payload block
constexpr uint64_t MAX_VOLUME = uint64_t(8) << 20; // longest volume an input restores
constexpr uint64_t CHUNK_RATIO = 2048;             // payload entries per sector bitmap entry

// The media layer: the bytes a record list names, from the save set's segments, on a memory stream.
struct Media {
    vdffuzz::SparseFileStream *image = nullptr;
    std::vector<uint64_t> bases; // of each segment in the save set, by its record source
    std::string served;
    XDR xdr{};

    bool serve(const rlist_t *list)
    {
        served.clear();
        for (const rlist_t *e = list; e != nullptr; e = e->next) {
            uint8_t source = e->ssid.bytes[19];
            if (source >= bases.size()) return false;
            for (const rchnk_t *n = e->chunks; n != nullptr; n = n->next)
                for (uint32_t i = 0; i < n->chunks_len; i++) {
                    const clist_t &c = n->chunks_val[i];
                    if (c.end > MAX_VOLUME + (uint64_t(64) << 20)) return false;
                    size_t at = served.size();
                    served.resize(at + size_t(c.end));
                    image->SetPosition(int64_t(bases[source] + c.start));
                    image->Read(reinterpret_cast<uint8_t *>(&served[0]), int32_t(at), int32_t(c.end));
                }
        }
        __krzm_xdrmem_create(&xdr, served.empty() ? nullptr : &served[0], unsigned(served.size()),
                             XDR_DECODE);
        return true;
    }
};
Media media;

errinfo *start(mm_handle *, recstream_info *request, XDR **out)
{
    if (!media.serve(request->rlist)) return msg_create(1, 5000, "refused");
    *out = &media.xdr;
    return nullptr;
}

errinfo *next(mm_handle *, rlist_t **list, uint32_t, XDR *)
{
    return media.serve(*list) ? nullptr : msg_create(1, 5000, "refused");
}

void detach(XDR *) {}

const XdrMmdRetrieve RETRIEVE = {start, next, detach};

int file_size(int fd, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    *size = uint64_t(st.st_size);
    return 0;
}

void free_rlist(rlist_t *list)
{
    if (list == nullptr) return;
    XDR fx{};
    fx.x_op = XDR_FREE;
    xdr_rlist_t(&fx, list);
    free(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    int64_t batOffset = int64_t(in.u64());
    int64_t batLength = int64_t(in.u32());
    int64_t start = int64_t(in.u64());
    int64_t volumeLength = int64_t(in.u32());
    int32_t tasks = int32_t(in.byte() % 4) + 1;
    int32_t task = int32_t(in.byte() % 5);
    int32_t prefetch = in.byte() & 1;
    size_t count = size_t(in.byte() % 4) + 1;
    std::vector<uint64_t> lengths;
    for (size_t i = 0; i + 1 < count; i++)
        lengths.push_back(in.u32());
    if (uint64_t(volumeLength) > MAX_VOLUME) return 0;
    vdffuzz::SparseFileStream image(data + (size - in.left()), in.left());

    // The segments in data order, each on a record source of its own; the last takes the rest.
    std::vector<XdrMmdSegment> segments;
    media = Media();
    media.image = &image;
    uint64_t at = 0, total = uint64_t(image.GetLength());
    for (size_t i = 0; i < count; i++) {
        uint64_t n = i + 1 < count ? std::min(lengths[i], total - at) : total - at;
        XdrMmdSegment s;
        s.ssid.bytes[19] = uint8_t(i);
        s.first = 1000 + int64_t(i);
        s.length = n;
        segments.push_back(s);
        media.bases.push_back(at);
        at += n;
    }

    int fd = memfd_create("target", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (ftruncate(fd, volumeLength) != 0) {
        close(fd);
        return 0;
    }
    bbb_volume_restore_methods host = {file_size, nullptr, nullptr, &RETRIEVE, nullptr};
    bbb_volume_restore_config(&host);
    recstream_info binding{};
    binding.w[1] = 42;
    bbb_recover_ctx *ctx = bbb_recover_ctx_new();
    ctx->batOffset = batOffset;
    ctx->batLength = batLength;
    ctx->startVolumeOffset = start;
    ctx->volumeLength = volumeLength;
    ctx->streamCount = tasks;
    ctx->streamIndex = task;
    ctx->prefetch = prefetch;
    ctx->targetHandle = fd;
    int restored = bbb_destructive_restore_from_stream(&binding, &segments, nullptr, "/target", ctx);
    free_rlist(binding.rlist);
    bbb_recover_ctx_free(ctx);
    bbb_volume_restore_config(nullptr);

    struct stat st;
    kpfuzz::check(fstat(fd, &st) == 0 && st.st_size == volumeLength, "nothing written past the volume");
    if (restored && tasks == 1 && batOffset >= 0 && start >= 0) {
        // The table as the save set holds it, and every volume byte where it places it.
        std::vector<uint8_t> table(static_cast<size_t>(batLength));
        image.SetPosition(batOffset);
        image.Read(table.data(), 0, int32_t(table.size()));
        std::vector<uint8_t> want(static_cast<size_t>(volumeLength)), got(want.size());
        for (uint64_t p = 0; p < uint64_t(volumeLength);) {
            uint64_t q = p + uint64_t(start), block = q / BLOCK, index = block + block / CHUNK_RATIO;
            uint64_t n = std::min(BLOCK - q % BLOCK, uint64_t(volumeLength) - p);
            kpfuzz::check(8 * index + 8 <= table.size(), "a restored volume lies inside its table");
            uint64_t entry = 0;
            for (int i = 7; i >= 0; i--)
                entry = entry << 8 | table[size_t(8 * index) + size_t(i)];
            if (entry != 0) {
                image.SetPosition(int64_t((entry & ~uint64_t(0xFFFFF)) + q % BLOCK));
                image.Read(want.data(), int32_t(p), int32_t(n));
            }
            p += n;
        }
        kpfuzz::check(pread(fd, got.data(), got.size(), 0) == ssize_t(got.size()), "the target reads back");
        kpfuzz::check(got == want, "every volume byte is the one its table places there");
    }
    close(fd);
    return 0;
}
