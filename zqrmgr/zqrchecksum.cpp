// The checksum calls of the API: thin calls of the library's running
// checksums on the caller's thread, with no session manager and no record.
#include "quillet/base/filebase.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapi_run.h"

#include <algorithm>
#include <vector>

namespace
{

bool answer(uint32_t *rc, int code)
{
    if (rc) *rc = (uint32_t)code;
    return code == 0;
}

// The largest raw read the session layer takes, and the grain at which a
// raw read lands straight in the caller's buffer (no bounce copy).
const uint64_t RAW_PIECE = 1 << 20;
const uint64_t RAW_GRAIN = 32768;
// Below this a region is read through the reader, whose cache fill then
// serves the small regions that follow it in the container.
const uint64_t RAW_FROM = 262144;

// Sums [offset, offset + length) of an appliance stream by aligned raw reads
// of up to a piece each: one hand-off to the session per piece instead of one
// per cache fill, and the bytes are summed where they landed.
int sum_raw(int32_t session, uint32_t stream, zqp_checksum_ctx_t *ctx, uint64_t offset, uint64_t length,
            void (*seen)(void *, const unsigned char *, uint32_t), void *arg)
{
    // No file reaches past the signed range; this also keeps the sums below from wrapping.
    if (offset > (uint64_t)INT64_MAX || length > (uint64_t)INT64_MAX - offset) return ZQR_RC_INVALID_LENGTH;
    // One buffer a thread for all its reads: a fresh one each region costs
    // page faults when a region is read in many pieces.
    thread_local fileref buffer;
    uint64_t at = offset, end = offset + length;
    while (at < end) {
        uint64_t base = at - at % RAW_GRAIN;
        uint64_t want = std::min(RAW_PIECE, (end - base + RAW_GRAIN - 1) / RAW_GRAIN * RAW_GRAIN);
        // A short read hands back a slice of the buffer: start a new one.
        if (buffer.isnull() || buffer.size() != RAW_PIECE) buffer.create_filemem((uint32_t)RAW_PIECE);
        uint64_t got = 0;
        bool eof = false;
        try {
            zqrapi::raw_read(session, stream, buffer, base, want, &got, &eof);
        } catch (const ZQRMgrException &e) {
            return e.code() != 0 ? (int)e.code() : (int)ZQR_RC_FAILED;
        }
        uint64_t skip = at - base;
        // A region that cannot be read whole is no proof of anything.
        if (got <= skip || got > buffer.size() || buffer.data() == nullptr) return ZQR_RC_INVALID_LENGTH;
        uint64_t n = std::min(got - skip, end - at);
        int code = zqp_checksum_update(ctx, buffer.data() + skip, (uint32_t)n);
        if (code != 0) return code;
        if (seen) seen(arg, buffer.data() + skip, (uint32_t)n);
        at += n;
    }
    return 0;
}

} // namespace

// The library's code as the layer's exception.
static void check(int code)
{
    if (code != 0) zqrapi::refuse((uint32_t)code);
}

zqp_checksum_ctx_t *zqrapi::checksum_alloc(uint32_t type)
{
    zqp_checksum_ctx_t *ctx = nullptr;
    check(zqp_checksum_alloc(type, &ctx));
    return ctx;
}

void zqrapi::checksum_init(zqp_checksum_ctx_t *ctx, uint32_t type)
{
    if (!ctx) refuse(ZQR_RC_INVALID_ARG);
    check(zqp_checksum_init(ctx, type));
}

void zqrapi::checksum_update(zqp_checksum_ctx_t *ctx, const fileref &buffer)
{
    if (!ctx) refuse(ZQR_RC_INVALID_ARG);
    check(zqp_checksum_update(ctx, buffer.get() ? buffer.data() : nullptr, buffer.size()));
}

void zqrapi::checksum_final(zqp_checksum_ctx_t *ctx, uint32_t *checksum)
{
    if (!ctx) refuse(ZQR_RC_INVALID_ARG);
    check(zqp_checksum_final(ctx, checksum));
}

void zqrapi::checksum_combine(zqp_checksum_ctx_t *ctx, uint32_t partial, uint64_t length)
{
    if (!ctx) refuse(ZQR_RC_INVALID_ARG);
    check(zqp_checksum_combine(ctx, partial, length));
}

void zqrapi::checksum_free(zqp_checksum_ctx_t *&ctx)
{
    if (!ctx) refuse(ZQR_RC_INVALID_ARG);
    check(zqp_checksum_free(ctx));
    ctx = nullptr;
}

bool ZQR_ChecksumAlloc(uint32_t type, zqp_checksum_ctx_t **ctx, uint32_t *rc)
{
    if (!ctx) return answer(rc, ZQR_RC_INVALID_ARG);
    return zqrapi::face(rc, [&] { *ctx = zqrapi::checksum_alloc(type); });
}

bool ZQR_ChecksumInit(zqp_checksum_ctx_t *ctx, uint32_t type, uint32_t *rc)
{
    return zqrapi::face(rc, [&] { zqrapi::checksum_init(ctx, type); });
}

bool ZQR_ChecksumUpdate(zqp_checksum_ctx_t *ctx, const fileref &buffer, uint32_t *rc)
{
    return zqrapi::face(rc, [&] { zqrapi::checksum_update(ctx, buffer); });
}

bool ZQR_ChecksumFinal(zqp_checksum_ctx_t *ctx, uint32_t *checksum, uint32_t *rc)
{
    return zqrapi::face(rc, [&] { zqrapi::checksum_final(ctx, checksum); });
}

bool ZQR_ChecksumCombine(zqp_checksum_ctx_t *ctx, uint32_t partial, const uint64_t *length, uint32_t *rc)
{
    if (!length) return answer(rc, ZQR_RC_INVALID_ARG);
    return zqrapi::face(rc, [&] { zqrapi::checksum_combine(ctx, partial, *length); });
}

bool ZQR_ChecksumFree(zqp_checksum_ctx_t **ctx, uint32_t *rc)
{
    if (!ctx) return answer(rc, ZQR_RC_INVALID_ARG);
    return zqrapi::face(rc, [&] { zqrapi::checksum_free(*ctx); });
}

bool ZQR_ChecksumBuf(const fileref &buffer, uint32_t type, uint32_t *checksum, uint32_t *rc)
{
    return answer(rc,
                  zqp_checksum_buf(buffer.get() ? buffer.data() : nullptr, buffer.size(), type, checksum));
}

bool ZQR_ChecksumRegion(const fileref &file, uint64_t offset, uint64_t length, uint32_t type,
                        uint32_t *checksum, uint32_t *rc,
                        void (*seen)(void *, const unsigned char *, uint32_t), void *arg)
{
    if (!checksum || file.isnull()) return answer(rc, ZQR_RC_INVALID_ARG);
    zqp_checksum_ctx_t *ctx = nullptr;
    int code = zqp_checksum_alloc(type, &ctx);
    if (code != 0) return answer(rc, code);
    int32_t session = 0;
    uint32_t stream = 0;
    const filezqrread *zqr = dynamic_cast<const filezqrread *>(file.get());
    try {
        if (length >= RAW_FROM && zqr != nullptr && zqr->rawstream(session, stream)) {
            code = sum_raw(session, stream, ctx, offset, length, seen, arg);
        } else {
            const uint64_t piece = RAW_PIECE;
            std::vector<unsigned char> buffer((size_t)std::min(piece, std::max<uint64_t>(length, 1)));
            uint64_t at = 0;
            while (code == 0 && at < length) {
                uint32_t n = (uint32_t)std::min<uint64_t>(buffer.size(), length - at);
                int32_t got = file.get()->readfile(n, (fileoffset)(offset + at), buffer.data());
                // A region that cannot be read whole is no proof of anything.
                if (got <= 0) {
                    code = ZQR_RC_INVALID_LENGTH;
                    break;
                }
                code = zqp_checksum_update(ctx, buffer.data(), (uint32_t)got);
                if (code == 0 && seen) seen(arg, buffer.data(), (uint32_t)got);
                at += (uint64_t)got;
            }
        }
    } catch (...) { // whatever the read raises, the region is unproved
        // A read of the appliance raises; the region is then unproved.
        code = ZQR_RC_FAILED;
    }
    if (code == 0) code = zqp_checksum_final(ctx, checksum);
    zqp_checksum_free(ctx);
    return answer(rc, code);
}
