// Whole-file copies between the appliance and the local disk, in blocks of
// 65536 bytes over the run's appliance session: the metadata file and the
// crawl databases live on the appliance between runs and as local SQLite
// files while a run uses them.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/lebytes.h"
#include "quillet/base/output.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrapi.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const uint32_t BLOCK = 65536;
// The unit of space the appliance stand-in shares: a block of its folder's file system.
// Every run of equal blocks is shared, however short: a shared run costs the
// appliance a line of its record, a written block its 4 KiB.
const uint32_t SHAREBLOCK = 4096;

void error(const char *fmt, const char *text, int code)
{
    if (output::global() != nullptr) output::global()->print(1, fmt, text, code);
}

// An error of a named file: its path, then the reason.
void fileerror(const char *fmt, const ustring &path, const char *text, int code)
{
    if (output::global() != nullptr) output::global()->print(1, fmt, path.c_str(), text, code);
}

} // namespace

bool context::copy_file_local_to_zq(const ustring &l, const ustring &r, const ustring &like)
{
    debug::print("%s", KP_FUNC);
    int32_t handle = zqconn != nullptr ? zqconn->handle() : 0;
    std::map<ustring, ustring> attrs;
    attrs["ZQ_PLACEMENT_TAG"] = flags->zqr_tag;
    uint32_t stream = (uint32_t)-1, rc = 0;
    if (!ZQR_OpenStream(handle, zqrpath{flags->zqr_storageunit, r}, 1, 1, attrs, &stream, &rc) || rc != 0) {
        fileerror("Could not open data target stream '%s', error: %s(%d)", r, ZQR_GetErrorString(rc),
                  (int)rc);
        return false;
    }
    // Blocks equal to those of the file like names at the same place are
    // copied from it inside the appliance, which stores them once: an
    // incremental's metadata file differs from its parent's in a few pages.
    // The parent is read as it lies on the appliance, so a damaged block of
    // it is never shared but written from the local file.
    // The parent is compared through a read stream of its own; the copies
    // come from a second one on the worker of the write stream.
    uint32_t source = (uint32_t)-1, reader = (uint32_t)-1;
    if (!like.empty()) {
        uint32_t code = 0;
        zqrpath from{flags->zqr_storageunit, like};
        if (!ZQR_OpenStream(handle, from, 2, 0, std::map<ustring, ustring>(), &reader, &code) || code != 0) {
            reader = (uint32_t)-1;
        } else if (!ZQR_OpenMStreamRead(handle, stream, from, &source, &code) || code != 0) {
            source = (uint32_t)-1;
        }
        if (source == (uint32_t)-1)
            debug::print("The metadata file '%s' is stored whole: '%s' cannot be read to share with (%u)",
                         r.c_str(), like.c_str(), code);
    }
    bool result = false;
    uint64_t sharedbytes = 0;
    int fd = ::open(l.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        fileerror("Could not open local file '%s', error: %s(%d)", l, strerror(e), e);
    } else {
        bool ok = true;
        int readerrno = 0;
        std::vector<unsigned char> block(BLOCK);
        uint64_t offset = 0;
        // A run of blocks equal to the parent's, not yet copied: [runstart, offset).
        uint64_t runstart = 0;
        bool inrun = false;
        bool parentdone = false; // the parent's end was read
        auto write = [&](const unsigned char *data, uint32_t n) {
            fileref buf;
            buf.create_filemem_copy(data, n);
            if (!ZQR_Write(handle, stream, buf, &rc)) {
                error("Error writing into remote file, error: %s(%d)", ZQR_GetErrorString(rc), (int)rc);
                return false;
            }
            return true;
        };
        auto share = [&](uint64_t end) {
            if (!inrun) return true;
            inrun = false;
            zqr_region region = {runstart, end - runstart, 0, 0};
            uint64_t at = runstart, length = end - runstart;
            uint32_t code = 0;
            if (!ZQR_SynthesizeFile(handle, stream, source, 1, &region, &at, &length, 0, &code) ||
                code != 0) {
                // A write queued before it that failed (a full appliance) is
                // the cause; the copy then only found the file short.
                uint32_t earlier = 0;
                if (!ZQR_Write(handle, stream, fileref(), &earlier) && earlier != 0) code = earlier;
                rc = code != 0 ? code : rc;
                error("Error copying file to ZQ, error: %s(%d)", ZQR_GetErrorString(code), (int)code);
                return false;
            }
            sharedbytes += length;
            return true;
        };
        // Read until the file gives nothing more: a short read is not taken
        // as the end, so an interrupted read cannot cut the copy short.
        for (;;) {
            ssize_t n = pread(fd, block.data(), BLOCK, (off_t)offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                readerrno = errno;
                ok = false;
                break;
            }
            if (n == 0) break;
            fileref theirs;
            uint64_t got = 0;
            // Not read past its end: the appliance takes that for a fault.
            if (source != (uint32_t)-1 && !parentdone) {
                bool end = false;
                uint32_t code = 0;
                theirs.create_filemem(BLOCK);
                if (!ZQR_RawRead(handle, reader, theirs, offset, (uint64_t)n, &got, &end, &code) || code != 0)
                    got = 0;
                parentdone = end || got < (uint64_t)n;
            }
            // Whole blocks of the stand-in's size are shared; the rest is written.
            auto equal = [&](uint32_t pos) {
                return pos + SHAREBLOCK <= (uint64_t)got &&
                       memcmp(block.data() + pos, theirs.data() + pos, SHAREBLOCK) == 0;
            };
            uint32_t pos = 0;
            while (ok && pos < (uint32_t)n) {
                if (equal(pos)) {
                    if (!inrun) runstart = offset + pos;
                    inrun = true;
                    pos += SHAREBLOCK;
                    continue;
                }
                ok = share(offset + pos);
                // The differing blocks that follow go in one write.
                uint32_t upto = pos + std::min<uint32_t>(SHAREBLOCK, (uint32_t)n - pos);
                while (upto < (uint32_t)n && !equal(upto))
                    upto += std::min<uint32_t>(SHAREBLOCK, (uint32_t)n - upto);
                if (ok) ok = write(block.data() + pos, upto - pos);
                pos = upto;
            }
            if (!ok) break;
            offset += (uint64_t)n;
        }
        if (ok) ok = share(offset);
        ::close(fd);
        if (rc != 0 || !ok) {
            if (rc == 0 && readerrno != 0)
                error("Error copying file to ZQ, error: %s(%d)", strerror(readerrno), readerrno);
            else
                error("Error copying file to ZQ, error: %s(%d)", ZQR_GetErrorString(rc), (int)rc);
        } else {
            debug::print("File copied successfully to zq in '%s' (%llu of %llu bytes shared with '%s')",
                         r.c_str(), (unsigned long long)sharedbytes, (unsigned long long)offset,
                         like.c_str());
            result = true;
        }
    }
    if (source != (uint32_t)-1) {
        uint32_t code = 0;
        if (!ZQR_CloseMStreamRead(handle, stream, source, nullptr, &code) || code != 0) {
            error("Error copying file to ZQ, error: %s(%d)", ZQR_GetErrorString(code), (int)code);
            result = false;
        }
    }
    if (reader != (uint32_t)-1) {
        uint32_t code = 0;
        ZQR_CloseStream(handle, reader, &code);
    }
    uint32_t crc = 0;
    if (!ZQR_CloseStream(handle, stream, &crc)) {
        error(" CloseStream on zq failed, error: %s(%d)", ZQR_GetErrorString(crc), (int)crc);
        result = false;
    }
    return result;
}

bool context::copy_file_zq_to_local(const ustring &r, const ustring &l)
{
    debug::print("%s", KP_FUNC);
    int32_t handle = zqconn != nullptr ? zqconn->handle() : 0;
    uint32_t stream = (uint32_t)-1, rc = 0;
    if (!ZQR_OpenStream(handle, zqrpath{flags->zqr_storageunit, r}, 0, 0, std::map<ustring, ustring>(),
                        &stream, &rc) ||
        rc != 0)
        throw ZQRMgrException(rc, std::string("Unable to open the ZQR stream '") + r.c_str() + "'.", __FILE__,
                              __LINE__);
    // The copy goes to a new file beside the target and replaces it only when
    // complete: writing over an existing file would leave its stale tail.
    ustring tmp = l;
    tmp += ".tmp";
    bool result = false;
    // The copies are metadata files: their owner's alone.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        fileerror("Could not create local file '%s', error: %s(%d)", tmp, strerror(e), e);
    } else {
        bool ok = true;
        int e = 0;
        uint64_t offset = 0;
        for (;;) {
            fileref buf;
            buf.create_filemem(BLOCK);
            if (!ZQR_Read(handle, stream, buf, &rc) || buf.get() == nullptr || buf.size() == 0) break;
            ssize_t n = pwrite(fd, buf.data(), buf.size(), (off_t)offset);
            if (n < 0 || (size_t)n < buf.size()) {
                e = n < 0 ? errno : ENOSPC;
                fileerror("Error writing into local file '%s', error: %s(%d)", tmp, strerror(e), e);
                ok = false;
                break;
            }
            offset += (uint64_t)n;
        }
        if (ok && fsync(fd) != 0) {
            e = errno;
            ok = false;
        }
        if (::close(fd) != 0 && ok) {
            e = errno;
            ok = false;
        }
        if (ok && rc == 0 && rename(tmp.c_str(), l.c_str()) != 0) {
            e = errno;
            ok = false;
        }
        if (rc != 0) {
            error("Error copying file to local, error: %s(%d)", ZQR_GetErrorString(rc), (int)rc);
        } else if (ok) {
            debug::print("File copied successfully to host in '%s'", l.c_str());
            result = true;
        } else {
            error("Error copying file to local, error: %s(%d)", strerror(e), e);
        }
        if (!result) unlink(tmp.c_str());
    }
    uint32_t crc = 0;
    if (!ZQR_CloseStream(handle, stream, &crc))
        debug::print(" CloseStream on zq failed. error: %s(%d)", ZQR_GetErrorString(crc), (int)crc);
    return result;
}

namespace
{

// The checksum of kind type (ZQP_CKSUM_XOR or ZQP_CKSUM_CRC32) of the whole
// local file fd, computed as the appliance computes it; false when it cannot be.
bool local_checksum(int fd, uint32_t type, uint32_t &sum)
{
    zqp_checksum_ctx_t *ctx = nullptr;
    uint32_t rc = 0;
    if (!ZQR_ChecksumAlloc(type, &ctx, &rc) || rc != 0) return false;
    bool ok = ZQR_ChecksumInit(ctx, type, &rc) && rc == 0;
    std::vector<unsigned char> chunk(BLOCK);
    for (off_t at = 0; ok;) {
        ssize_t n = pread(fd, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        fileref buf;
        buf.create_filemem_copy(chunk.data(), (uint32_t)n);
        ok = ZQR_ChecksumUpdate(ctx, buf, &rc) && rc == 0;
        at += n;
    }
    if (ok) ok = ZQR_ChecksumFinal(ctx, &sum, &rc) && rc == 0;
    ZQR_ChecksumFree(&ctx, &rc);
    return ok;
}

} // namespace

bool context::same_as_stored(const ustring &l, const ustring &r)
{
    if (zqconn == nullptr) return false;
    int32_t handle = zqconn->handle();
    int fd = ::open(l.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    zqrpath where{flags->zqr_storageunit, r};
    // Of another size, the stored file is not the copy's: nothing is read.
    struct stat mine;
    zqp_stat_t st;
    memset(&st, 0, sizeof st);
    uint32_t rc = 0;
    if (fstat(fd, &mine) != 0 || !ZQR_GetFileStats(handle, where, &st, nullptr, &rc) || rc != 0 ||
        (uint64_t)mine.st_size != st.size) {
        ::close(fd);
        return false;
    }
    // The appliance sums the bytes it serves for the file (refusing those it
    // finds damaged), so no byte of it crosses: the copy is summed alike.
    unsigned char stored[4] = {0};
    ustring kind;
    rc = 0;
    bool summed = ZQR_ChecksumFile(handle, where, stored, &kind, sizeof stored, &rc);
    if (!summed && rc != 0) {
        ::close(fd);
        return false;
    }
    // A CRC-32 alone tells the two apart: in an XOR sum a change repeated in
    // one byte lane (any 8 bytes XORed with one byte) cancels out.
    if (summed && kind == "crc32") {
        uint32_t sum = 0;
        bool same = local_checksum(fd, ZQP_CKSUM_CRC32, sum) && sum == getle32(stored);
        ::close(fd);
        return same;
    }
    // An appliance that keeps no checksum of it, or a weak one: the stored bytes are read and compared.
    uint32_t stream = (uint32_t)-1;
    rc = 0;
    if (!ZQR_OpenStream(handle, where, 0, 0, std::map<ustring, ustring>(), &stream, &rc) || rc != 0) {
        ::close(fd);
        return false;
    }
    bool same = true;
    std::vector<unsigned char> copy(BLOCK);
    uint64_t offset = 0;
    for (;;) {
        fileref buf;
        buf.create_filemem(BLOCK);
        if (!ZQR_Read(handle, stream, buf, &rc) || rc != 0 || buf.get() == nullptr || buf.size() == 0) break;
        size_t want = buf.size(), got = 0;
        while (got < want) {
            ssize_t n = pread(fd, copy.data() + got, want - got, (off_t)(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (size_t)n;
        }
        if (got != want || memcmp(copy.data(), buf.data(), want) != 0) {
            same = false;
            break;
        }
        offset += want;
    }
    // Both end at the same place, and the stored file was read whole.
    unsigned char more = 0;
    if (same) same = rc == 0 && pread(fd, &more, 1, (off_t)offset) == 0;
    uint32_t crc = 0;
    ZQR_CloseStream(handle, stream, &crc);
    ::close(fd);
    return same;
}
