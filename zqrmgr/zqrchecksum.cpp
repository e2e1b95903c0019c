// The checksum calls of the API: thin calls of the library's running
// checksums on the caller's thread, with no session manager and no record.
#include "quillet/io/filebase.h"
#include "zqrmgr/zqrapi.h"

#include <algorithm>
#include <vector>

namespace
{

bool answer(uint32_t *rc, int code)
{
    if (rc) *rc = (uint32_t)code;
    return code == 0;
}

} // namespace

bool ZQR_ChecksumAlloc(uint32_t type, zqp_checksum_ctx_t **ctx, uint32_t *rc)
{
    if (!ctx) return answer(rc, ZQR_RC_INVALID_ARG);
    return answer(rc, zqp_checksum_alloc(type, ctx));
}

bool ZQR_ChecksumInit(zqp_checksum_ctx_t *ctx, uint32_t type, uint32_t *rc)
{
    if (!ctx) return answer(rc, ZQR_RC_INVALID_ARG);
    return answer(rc, zqp_checksum_init(ctx, type));
}

bool ZQR_ChecksumUpdate(zqp_checksum_ctx_t *ctx, const fileref &buffer, uint32_t *rc)
{
    if (!ctx) return answer(rc, ZQR_RC_INVALID_ARG);
    return answer(rc, zqp_checksum_update(ctx, buffer.get() ? buffer.data() : nullptr, buffer.size()));
}

bool ZQR_ChecksumFinal(zqp_checksum_ctx_t *ctx, uint32_t *checksum, uint32_t *rc)
{
    if (!ctx) return answer(rc, ZQR_RC_INVALID_ARG);
    return answer(rc, zqp_checksum_final(ctx, checksum));
}

bool ZQR_ChecksumCombine(zqp_checksum_ctx_t *ctx, uint32_t partial, const uint64_t *length, uint32_t *rc)
{
    if (!ctx || !length) return answer(rc, ZQR_RC_INVALID_ARG);
    return answer(rc, zqp_checksum_combine(ctx, partial, *length));
}

bool ZQR_ChecksumFree(zqp_checksum_ctx_t **ctx, uint32_t *rc)
{
    if (!ctx || !*ctx) return answer(rc, ZQR_RC_INVALID_ARG);
    int code = zqp_checksum_free(*ctx);
    if (code == 0) *ctx = nullptr;
    return answer(rc, code);
}

bool ZQR_ChecksumBuf(const fileref &buffer, uint32_t type, uint32_t *checksum, uint32_t *rc)
{
    return answer(rc,
                  zqp_checksum_buf(buffer.get() ? buffer.data() : nullptr, buffer.size(), type, checksum));
}

bool ZQR_ChecksumRegion(const fileref &file, uint64_t offset, uint64_t length, uint32_t type,
                        uint32_t *checksum, uint32_t *rc)
{
    if (!checksum || file.isnull()) return answer(rc, ZQR_RC_INVALID_ARG);
    zqp_checksum_ctx_t *ctx = nullptr;
    int code = zqp_checksum_alloc(type, &ctx);
    if (code != 0) return answer(rc, code);
    const uint64_t piece = 1 << 20;
    std::vector<unsigned char> buffer((size_t)std::min(piece, std::max<uint64_t>(length, 1)));
    uint64_t at = 0;
    try {
        while (code == 0 && at < length) {
            uint32_t n = (uint32_t)std::min<uint64_t>(buffer.size(), length - at);
            int32_t got = file.get()->readfile(n, (fileoffset)(offset + at), buffer.data());
            // A region that cannot be read whole is no proof of anything.
            if (got <= 0) {
                code = ZQR_RC_INVALID_LENGTH;
                break;
            }
            code = zqp_checksum_update(ctx, buffer.data(), (uint32_t)got);
            at += (uint64_t)got;
        }
    } catch (...) {
        // A read of the appliance raises; the region is then unproved.
        code = ZQR_RC_FAILED;
    }
    if (code == 0) code = zqp_checksum_final(ctx, checksum);
    zqp_checksum_free(ctx);
    return answer(rc, code);
}
